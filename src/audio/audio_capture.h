// Audio capture for a listening session: the capture interface (implemented by
// the PulseAudio backend, pulse_audio_capture.h, and by synthetic backends in
// tests), the device choice, the recorder thread's reading loop with its mixing,
// and the conversion of float blocks to 16-bit PCM. The recorder writes every
// PCM block into a sink, a plain function: this layer knows no recogniser.
//
// How a session uses it:
//   auto choice = audio::retrieve_mic_channel(capture, mic_wanted, loopback_wanted);
//   if (!choice.usable()) -> "failed to init audio. channel=<choice.channels>", no start
//   ... build whatever consumes choice.channels-channel PCM ...
//   recorder_thread = audio::read_recorder(capture, sink, choice, is_running);
// The thread ends by itself within one pass once is_running() answers false;
// destroying the RecorderThread waits for that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tolvira::audio {

inline constexpr int SAMPLE_RATE = 48000;  // frames per second of every recorder and stream
inline constexpr int FRAME_BUF = 1024;     // frames per captured block

struct AudioDevice {
  std::string id;    // the backend's name for the device (Pulse: the source name)
  std::string name;  // human-readable description
  int channels = 0;  // the device's own channel count
  bool isloopback = false;
  bool operator==(const AudioDevice&) const = default;
};

// An open recorder on one device. Destruction closes it.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Waits until `frames` frames have been captured and returns them: frames in
  // time order, each holding one float sample per channel of the session
  // (frames * channels values). Throws on a capture failure.
  virtual std::vector<float> record(int frames) = 0;
};

// The platform's audio capture. Members may throw on a failure of the platform;
// "no audio server" is not a failure: no default microphone and no devices.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // The system's default recording device, or absent when there is none.
  virtual std::optional<AudioDevice> default_microphone() = 0;
  // Every capture device; with `include_loopback` also the loopback devices
  // (Pulse: monitors of the outputs), each marked by isloopback.
  virtual std::vector<AudioDevice> all_microphones(bool include_loopback) = 0;
  // The device's channel count (a whole number, 0 when it reports none).
  virtual int channel_count(const AudioDevice& device) { return device.channels; }
  // Opens a recorder at `sample_rate` frames per second that delivers blocks with
  // `channels` channels whatever the device's own count (the backend remixes).
  virtual std::unique_ptr<Recorder> open_recorder(const AudioDevice& device, int sample_rate,
                                                  int channels) = 0;
};

// The session's devices and channel count.
struct MicChoice {
  std::optional<AudioDevice> microphone;
  std::optional<AudioDevice> loopback;
  int channels = 2;
  // A session can start: at least one device and a channel count above 0.
  bool usable() const { return (microphone || loopback) && channels > 0; }
};

// Device choice. Takes the default microphone when `mic_enabled`, the first
// device marked as loopback when `loopback_mic_enabled` (WARNING "do not find
// the loopback mic." when none is listed). The channel count is the smallest of 2
// and the chosen devices' counts. Failures of the capture interface propagate.
MicChoice retrieve_mic_channel(AudioCapture& capture, bool mic_enabled, bool loopback_mic_enabled);

// Converts samples to signed 16-bit little-endian PCM: multiply by 32767, drop
// the fraction toward zero, clamp to -32768..32767; order kept.
std::vector<std::uint8_t> float_to_pcm16(std::span<const float> audio);
// The same into `out` (resized to 2 bytes per sample), so a loop reuses one buffer.
void float_to_pcm16(std::span<const float> audio, std::vector<std::uint8_t>& out);

// Mixes two blocks of equal length: each sample is (a + b) / 2. Throws
// std::invalid_argument when the lengths differ.
void mix_blocks(std::span<const float> a, std::span<const float> b, std::vector<float>& out);

// Mixes two blocks of equal length and converts the mix to 16-bit PCM in one
// pass: the same bytes as mix_blocks then float_to_pcm16, without the mixed
// block in between. Throws std::invalid_argument when the lengths differ.
void mix_to_pcm16(std::span<const float> a, std::span<const float> b,
                  std::vector<std::uint8_t>& out);

// True while the session is running; read before every pass.
using StatusPredicate = std::function<bool()>;

// Takes one PCM block (signed 16-bit little-endian, interleaved by frame) on the
// recorder thread; a failure it throws ends the recorder thread.
using PcmSink = std::function<void(std::span<const std::uint8_t>)>;

// The reading loop over already-open recorders (either may be null, not both).
// Before each pass it asks `is_running` and leaves as soon as it answers false;
// each pass records a block from the microphone first, then from the loopback,
// mixes two blocks by the plain average while converting to PCM (mix_to_pcm16)
// and hands the block to `sink`. Failures propagate.
void internal_read_recorder(const PcmSink& sink, Recorder* mic_recorder,
                            Recorder* loopback_mic_recorder, const StatusPredicate& is_running);

// The body of the recorder thread: opens a recorder on the microphone (if any)
// and one on the loopback device (if any) at SAMPLE_RATE with `channels`
// channels, runs internal_read_recorder, then closes the loopback recorder first,
// then the microphone's. A failure anywhere is logged at ERROR and ends the
// thread (recorders closed); it never escapes.
void run_recorder(AudioCapture& capture, const PcmSink& sink,
                  const std::optional<AudioDevice>& microphone,
                  const std::optional<AudioDevice>& loopback, int channels,
                  const StatusPredicate& is_running) noexcept;

// Owns the recorder thread; destruction (or join()) waits for it to end.
class RecorderThread {
 public:
  RecorderThread() = default;
  explicit RecorderThread(std::thread thread) : thread_(std::move(thread)) {}
  ~RecorderThread() { join(); }
  RecorderThread(RecorderThread&&) noexcept = default;
  RecorderThread& operator=(RecorderThread&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  RecorderThread(const RecorderThread&) = delete;
  RecorderThread& operator=(const RecorderThread&) = delete;

  bool joinable() const { return thread_.joinable(); }
  // Waits for the thread; from the thread itself it lets the thread go instead.
  void join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  std::thread thread_;
};

// Starts the recorder thread (run_recorder) over the chosen devices and returns
// at once. `capture`, and whatever `sink` and `is_running` refer to, must
// outlive the thread (a sink may own what it writes into).
RecorderThread read_recorder(AudioCapture& capture, PcmSink sink, const MicChoice& choice,
                             StatusPredicate is_running);

}  // namespace tolvira::audio
