// The PulseAudio capture backend (also serves PipeWire's Pulse server).
//
// Devices are Pulse sources: the default source is the microphone, and a
// monitor source (the sound an output plays) is a loopback device. A recorder is
// a record stream on one source in 32-bit float samples at the requested rate and
// channel count; Pulse resamples and remixes, so a six-channel monitor gives the
// two-channel blocks a session asks for.
//
// The Pulse libraries are loaded when a device is first asked for, not at
// start-up; a failure to load them throws from that call.
//
// Without a reachable audio server the backend lists nothing and has no default
// microphone; it never starts a server itself.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_capture.h"

namespace tolvira::audio {

struct PulseLibrary;

class PulseAudioCapture final : public AudioCapture {
 public:
  // `server` as Pulse spells it ("unix:/run/user/1000/pulse/native"); absent
  // means the usual lookup (PULSE_SERVER, client.conf, the user's socket).
  explicit PulseAudioCapture(std::optional<std::string> server = std::nullopt,
                             std::string application_name = "tolvira");
  ~PulseAudioCapture() override;
  PulseAudioCapture(const PulseAudioCapture&) = delete;
  PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

  std::optional<AudioDevice> default_microphone() override;
  std::vector<AudioDevice> all_microphones(bool include_loopback) override;
  std::unique_ptr<Recorder> open_recorder(const AudioDevice& device, int sample_rate,
                                          int channels) override;

 private:
  // Loads the libraries on the first call; a failed load is tried again by the
  // next one.
  std::shared_ptr<const PulseLibrary> library();

  std::optional<std::string> server_;
  std::string application_name_;
  std::once_flag library_once_;
  std::shared_ptr<const PulseLibrary> library_;
};

}  // namespace tolvira::audio
