// The WASAPI capture backend (Windows).
//
// Devices are audio endpoints: the default capture endpoint is the microphone,
// every active capture endpoint is listed as a microphone, and every active
// render endpoint is listed as a loopback device (isloopback), the default
// render endpoint first among them, so the loopback chosen (the first listed)
// is what the user hears. A device's channel count is its endpoint's own (the
// channels of the engine's mix format).
//
// A recorder is a shared-mode stream on one endpoint (a loopback stream on a
// render endpoint) in 32-bit float samples at the requested rate in the
// endpoint's own channel count: the engine converts the rate
// (AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM with its default-quality converter), so a
// 44.1 kHz endpoint still delivers 48 000 frames a second, and the recorder
// remixes to the session's channel count and gathers the packets into whole
// blocks.
//
// COM is initialised on each thread that calls in (a thread that already chose
// the single-threaded apartment, as a UI thread does, keeps it), and a
// recorder keeps COM initialised on the thread that opened it, the recorder
// thread, which also closes it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "audio/audio_capture.h"

namespace tolvira::audio {

class WasapiAudioCapture final : public AudioCapture {
 public:
  WasapiAudioCapture() = default;

  std::optional<AudioDevice> default_microphone() override;
  std::vector<AudioDevice> all_microphones(bool include_loopback) override;
  // Throws std::runtime_error naming the device when the endpoint is gone or
  // refuses the stream.
  std::unique_ptr<Recorder> open_recorder(const AudioDevice& device, int sample_rate,
                                          int channels) override;
};

}  // namespace tolvira::audio
