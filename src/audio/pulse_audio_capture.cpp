/*
 * Answers device queries and opens recording streams through the PulseAudio client libraries,
 * which are loaded on first use into one shared table of function pointers. A query makes its own
 * connection, starts an operation and pumps the main loop on the calling thread until it is done;
 * the callbacks meanwhile fill the caller's local variables through their userdata pointer, so
 * these are read after the wait. Recording takes the separate blocking "simple" API and needs no
 * main loop. Each recorder shares ownership of the table, so it stays valid for as long as a
 * stream uses it.
 */
#include "audio/pulse_audio_capture.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/shared_library.h"
#include "common/translator_logger.h"

namespace tolvira::audio {

// The Pulse functions the backend calls, with the libraries' own signatures,
// from the two libraries loaded when audio is first needed. Loading them at
// start-up would delay the first window: with their dependencies (sound file
// codecs, D-Bus) they are about a dozen of the program's shared libraries.
struct PulseLibrary {
  // Both libraries are opened before any name is looked up. Each name must match the member it is
  // bound to, as the member's type comes from the header and not from the library.
  PulseLibrary() : pulse("libpulse.so.0"), simple("libpulse-simple.so.0") {
    pulse.bind(mainloop_new, "pa_mainloop_new");
    pulse.bind(mainloop_free, "pa_mainloop_free");
    pulse.bind(mainloop_get_api, "pa_mainloop_get_api");
    pulse.bind(mainloop_prepare, "pa_mainloop_prepare");
    pulse.bind(mainloop_poll, "pa_mainloop_poll");
    pulse.bind(mainloop_dispatch, "pa_mainloop_dispatch");
    pulse.bind(context_new, "pa_context_new");
    pulse.bind(context_connect, "pa_context_connect");
    pulse.bind(context_disconnect, "pa_context_disconnect");
    pulse.bind(context_unref, "pa_context_unref");
    pulse.bind(context_errno, "pa_context_errno");
    pulse.bind(context_get_state, "pa_context_get_state");
    pulse.bind(context_get_server_info, "pa_context_get_server_info");
    pulse.bind(context_get_source_info_by_name, "pa_context_get_source_info_by_name");
    pulse.bind(context_get_source_info_list, "pa_context_get_source_info_list");
    pulse.bind(operation_get_state, "pa_operation_get_state");
    pulse.bind(operation_unref, "pa_operation_unref");
    pulse.bind(strerror, "pa_strerror");
    simple.bind(simple_new, "pa_simple_new");
    simple.bind(simple_read, "pa_simple_read");
    simple.bind(simple_free, "pa_simple_free");
  }

  SharedLibrary pulse;
  SharedLibrary simple;
  // decltype does not evaluate its operand, so naming a Pulse function here takes its signature
  // without making the program link against the library.
  decltype(&pa_mainloop_new) mainloop_new = nullptr;
  decltype(&pa_mainloop_free) mainloop_free = nullptr;
  decltype(&pa_mainloop_get_api) mainloop_get_api = nullptr;
  decltype(&pa_mainloop_prepare) mainloop_prepare = nullptr;
  decltype(&pa_mainloop_poll) mainloop_poll = nullptr;
  decltype(&pa_mainloop_dispatch) mainloop_dispatch = nullptr;
  decltype(&pa_context_new) context_new = nullptr;
  decltype(&pa_context_connect) context_connect = nullptr;
  decltype(&pa_context_disconnect) context_disconnect = nullptr;
  decltype(&pa_context_unref) context_unref = nullptr;
  decltype(&pa_context_errno) context_errno = nullptr;
  decltype(&pa_context_get_state) context_get_state = nullptr;
  decltype(&pa_context_get_server_info) context_get_server_info = nullptr;
  decltype(&pa_context_get_source_info_by_name) context_get_source_info_by_name = nullptr;
  decltype(&pa_context_get_source_info_list) context_get_source_info_list = nullptr;
  decltype(&pa_operation_get_state) operation_get_state = nullptr;
  decltype(&pa_operation_unref) operation_unref = nullptr;
  decltype(&pa_strerror) strerror = nullptr;
  decltype(&pa_simple_new) simple_new = nullptr;
  decltype(&pa_simple_read) simple_read = nullptr;
  decltype(&pa_simple_free) simple_free = nullptr;
};

namespace {

// RAII for the Pulse handles. The context is disconnected before its last
// reference goes, and always released before its main loop.
struct MainloopDeleter {
  // Not owned: the table must outlive every handle whose deleter points to it. The same holds for
  // the three deleters below.
  const PulseLibrary* pa;
  void operator()(pa_mainloop* mainloop) const noexcept { pa->mainloop_free(mainloop); }
};
struct ContextDeleter {
  const PulseLibrary* pa;
  void operator()(pa_context* context) const noexcept {
    pa->context_disconnect(context);
    pa->context_unref(context);
  }
};
struct OperationDeleter {
  const PulseLibrary* pa;
  void operator()(pa_operation* operation) const noexcept { pa->operation_unref(operation); }
};
struct SimpleDeleter {
  const PulseLibrary* pa;
  void operator()(pa_simple* simple) const noexcept { pa->simple_free(simple); }
};
using MainloopHandle = std::unique_ptr<pa_mainloop, MainloopDeleter>;
using ContextHandle = std::unique_ptr<pa_context, ContextDeleter>;
using OperationHandle = std::unique_ptr<pa_operation, OperationDeleter>;
using SimpleHandle = std::unique_ptr<pa_simple, SimpleDeleter>;

// A server that accepts the connection but stops answering must not hang a start.
constexpr auto kQueryTimeout = std::chrono::seconds(10);

// One short-lived connection for device queries, run on the caller's thread.
class PulseQuery {
 public:
  // The context starts empty because it needs the main loop's API, which may be asked for only
  // once the loop is known to exist. If either step throws, the destructor does not run and the
  // members are released in reverse order of declaration, context first.
  PulseQuery(const PulseLibrary& pa, const std::string& name)
      : pa_(pa), mainloop_(pa.mainloop_new(), {&pa}), context_(nullptr, {&pa}) {
    if (!mainloop_) throw std::runtime_error("cannot create the PulseAudio main loop");
    context_.reset(pa.context_new(pa.mainloop_get_api(mainloop_.get()), name.c_str()));
    if (!context_) throw std::runtime_error("cannot create the PulseAudio context");
  }
  ~PulseQuery() {
    context_.reset();  // before the main loop it was made on
    mainloop_.reset();
  }
  PulseQuery(const PulseQuery&) = delete;
  PulseQuery& operator=(const PulseQuery&) = delete;

  // Connects without starting a server; false when no server answers.
  bool connect(const std::optional<std::string>& server) {
    // A null server name leaves the choice of server to the library's own defaults.
    if (pa_.context_connect(context_.get(), server ? server->c_str() : nullptr,
                            PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error_ = pa_.strerror(pa_.context_errno(context_.get()));
      return false;
    }
    // One deadline covers the whole connection, however many passes of the loop it takes.
    auto deadline = std::chrono::steady_clock::now() + kQueryTimeout;
    while (true) {
      auto state = pa_.context_get_state(context_.get());
      if (state == PA_CONTEXT_READY) return true;
      // The states on the way to ready count as good; failed and terminated do not, and no further
      // pass would change them.
      if (!PA_CONTEXT_IS_GOOD(state)) {
        error_ = pa_.strerror(pa_.context_errno(context_.get()));
        return false;
      }
      if (!iterate(deadline)) return false;
    }
  }

  // Runs the main loop until `operation` is done; false on a lost connection.
  bool wait(pa_operation* raw_operation) {
    // Takes ownership at once, so every way out drops the reference. A null operation means that
    // the request could not be sent.
    OperationHandle operation(raw_operation, {&pa_});
    if (!operation) {
      error_ = pa_.strerror(pa_.context_errno(context_.get()));
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + kQueryTimeout;
    while (pa_.operation_get_state(operation.get()) == PA_OPERATION_RUNNING) {
      // An answer can come only over a ready connection, so a lost one ends the wait here with the
      // context's own error instead of running on to the deadline.
      if (pa_.context_get_state(context_.get()) != PA_CONTEXT_READY) {
        error_ = pa_.strerror(pa_.context_errno(context_.get()));
        return false;
      }
      if (!iterate(deadline)) return false;
    }
    // A cancelled operation has stopped running too, but its answer never came in full, so it
    // counts as a failure.
    return pa_.operation_get_state(operation.get()) == PA_OPERATION_DONE;
  }

  pa_context* context() { return context_.get(); }
  const std::string& error() const { return error_; }

 private:
  // Prepare, poll and dispatch must run in this order, and the first failure skips the rest.
  // Callbacks run inside dispatch on the calling thread, so what they write needs no lock. As the
  // deadline is tested before each pass, a wait can overrun its 10 seconds by about one poll of
  // 100 ms.
  bool iterate(std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "the audio server did not answer in time";
      return false;
    }
    // One pass of the loop waiting at most 100 ms, so the deadline is noticed.
    if (pa_.mainloop_prepare(mainloop_.get(), 100'000) < 0 ||
        pa_.mainloop_poll(mainloop_.get()) < 0 || pa_.mainloop_dispatch(mainloop_.get()) < 0) {
      error_ = "the audio main loop failed";
      return false;
    }
    return true;
  }

  const PulseLibrary& pa_;
  // Declared before the context, so that automatic destruction also releases the loop last.
  MainloopHandle mainloop_;
  ContextHandle context_;
  std::string error_;
};

// Copies the strings, since Pulse keeps `info` valid only during the callback. A source that
// monitors no sink carries the invalid index, which makes it a plain microphone here; one without
// a description is shown by its id.
AudioDevice device_from(const pa_source_info& info) {
  AudioDevice device;
  device.id = info.name != nullptr ? info.name : "";
  device.name = info.description != nullptr ? info.description : device.id;
  device.channels = info.sample_spec.channels;
  device.isloopback = info.monitor_of_sink != PA_INVALID_INDEX;
  return device;
}

// The two vectors match index by index only until put_default_monitor_first() rotates `devices`,
// as it leaves `monitored_sinks` as it was.
struct SourceList {
  std::vector<AudioDevice> devices;
  // Beside each device: the sink it monitors, empty for a plain source.
  std::vector<std::string> monitored_sinks;
  bool failed = false;
};

// Called once per source with end_of_list 0, then once more without a source: positive at the end
// of the list, negative on an error. An error does not stop wait() from seeing the operation as
// done, so it is kept in `failed`.
void collect_source(pa_context* /*context*/, const pa_source_info* info, int end_of_list,
                    void* userdata) {
  auto* list = static_cast<SourceList*>(userdata);
  if (end_of_list < 0) {
    list->failed = true;
    return;
  }
  if (end_of_list > 0 || info == nullptr) return;
  list->devices.push_back(device_from(*info));
  // An entry is added for plain sources too, otherwise the indexes would drift apart.
  list->monitored_sinks.emplace_back(info->monitor_of_sink != PA_INVALID_INDEX &&
                                             info->monitor_of_sink_name != nullptr
                                         ? info->monitor_of_sink_name
                                         : "");
}

// The monitor of the default output moves to the place of the first loopback
// device, so the loopback chosen (the first listed) is what the user hears;
// every other device keeps its order.
void put_default_monitor_first(SourceList& list, const std::string& default_sink) {
  // A monitor whose sink name was missing is stored with an empty name, which an empty default
  // would match by mistake.
  if (default_sink.empty()) return;
  auto& devices = list.devices;
  const auto first_loopback = std::find_if(devices.begin(), devices.end(),
                                           [](const AudioDevice& d) { return d.isloopback; });
  for (std::size_t i = 0; i < devices.size() && i < list.monitored_sinks.size(); ++i) {
    if (!devices[i].isloopback || list.monitored_sinks[i] != default_sink) continue;
    const auto at = devices.begin() + static_cast<std::ptrdiff_t>(i);
    // Moves one element forward and shifts those between back by one: with [mic, monitor A,
    // monitor B] and B as default, the range from index 1 to 2 turns into [mic, monitor B, monitor
    // A]. A monitor already in first place stays there.
    std::rotate(first_loopback, at, at + 1);
    return;
  }
}

// Leaves the string untouched when the server names no default sink, so the caller's empty string
// means "none".
void collect_default_sink(pa_context* /*context*/, const pa_server_info* info, void* userdata) {
  auto* name = static_cast<std::string*>(userdata);
  if (info != nullptr && info->default_sink_name != nullptr) *name = info->default_sink_name;
}

void collect_default_source(pa_context* /*context*/, const pa_server_info* info, void* userdata) {
  auto* name = static_cast<std::string*>(userdata);
  if (info != nullptr && info->default_source_name != nullptr) {
    *name = info->default_source_name;
  }
}

void log_unreachable(const std::string& error) {
  get_logger()->warn("audio: no audio server reachable ({})", error);
}

class PulseRecorder final : public Recorder {
 public:
  PulseRecorder(std::shared_ptr<const PulseLibrary> pa, SimpleHandle simple, int channels)
      : pa_(std::move(pa)), simple_(std::move(simple)), channels_(channels) {}

  // Blocks until the whole buffer is filled; the read takes its size in bytes. For 1024 frames of
  // 2 channels that is 2048 floats or 8192 bytes. There is no timeout here, so a loop over this
  // recorder notices a stop request only between blocks.
  std::vector<float> record(int frames) override {
    std::vector<float> block(static_cast<std::size_t>(frames) *
                             static_cast<std::size_t>(channels_));
    int error = 0;
    if (pa_->simple_read(simple_.get(), block.data(), block.size() * sizeof(float), &error) < 0) {
      throw std::runtime_error(std::string("audio capture failed: ") + pa_->strerror(error));
    }
    return block;
  }

 private:
  std::shared_ptr<const PulseLibrary> pa_;  // outlives the stream's handle
  // Destroyed before pa_, because its deleter calls through the table that pa_ keeps alive.
  SimpleHandle simple_;
  int channels_;
};

}  // namespace

PulseAudioCapture::PulseAudioCapture(std::optional<std::string> server,
                                     std::string application_name)
    : server_(std::move(server)), application_name_(std::move(application_name)) {}

PulseAudioCapture::~PulseAudioCapture() = default;

std::shared_ptr<const PulseLibrary> PulseAudioCapture::library() {
  // If loading throws, the once flag stays unset: the exception reaches the caller and the next
  // call tries again.
  std::call_once(library_once_, [this] { library_ = std::make_shared<const PulseLibrary>(); });
  return library_;
}

std::optional<AudioDevice> PulseAudioCapture::default_microphone() {
  // Declared before the query, so the table is still there when the query's destructor calls
  // through it.
  const auto pa = library();
  PulseQuery query(*pa, application_name_);
  if (!query.connect(server_)) {
    log_unreachable(query.error());
    return std::nullopt;
  }
  std::string default_name;
  if (!query.wait(
          pa->context_get_server_info(query.context(), collect_default_source, &default_name))) {
    // A server that was reached but gives no answer is a failure and throws, unlike an unreachable
    // one, which just means no microphone.
    throw std::runtime_error("cannot read the audio server's defaults: " + query.error());
  }
  if (default_name.empty()) return std::nullopt;
  SourceList list;
  if (!query.wait(pa->context_get_source_info_by_name(query.context(), default_name.c_str(),
                                                      collect_source, &list))) {
    // The default names a source that has gone away meanwhile: no microphone.
    return std::nullopt;
  }
  // A lookup the server rejects arrives in collect_source() as an error and adds no device, so the
  // empty list stands for that case as well.
  if (list.devices.empty()) return std::nullopt;
  return list.devices.front();
}

std::vector<AudioDevice> PulseAudioCapture::all_microphones(bool include_loopback) {
  const auto pa = library();
  PulseQuery query(*pa, application_name_);
  if (!query.connect(server_)) {
    log_unreachable(query.error());
    return {};
  }
  SourceList list;
  // The wait covers a lost connection or a timeout, `failed` an error reported through the
  // callback; either way a partial list is not returned.
  if (!query.wait(pa->context_get_source_info_list(query.context(), collect_source, &list)) ||
      list.failed) {
    throw std::runtime_error("cannot list the audio sources: " + query.error());
  }
  std::string default_sink;
  // Without an answer the server's own order stays.
  if (query.wait(
          pa->context_get_server_info(query.context(), collect_default_sink, &default_sink))) {
    put_default_monitor_first(list, default_sink);
  }
  if (include_loopback) return list.devices;
  std::vector<AudioDevice> microphones;
  // Monitors are dropped after the reordering, which does not change the order of the microphones
  // among themselves.
  for (auto& device : list.devices) {
    if (!device.isloopback) microphones.push_back(std::move(device));
  }
  return microphones;
}

std::unique_ptr<Recorder> PulseAudioCapture::open_recorder(const AudioDevice& device,
                                                           int sample_rate, int channels) {
  // Checked before the casts below: the channel count is narrowed to 8 bits and the rate becomes
  // unsigned.
  if (sample_rate <= 0 || channels <= 0 || channels > static_cast<int>(PA_CHANNELS_MAX)) {
    throw std::invalid_argument("cannot record " + std::to_string(channels) + " channels at " +
                                std::to_string(sample_rate) + " Hz");
  }
  pa_sample_spec sample_format{};
  // This is the format delivered to the program, not the device's own; the server resamples and
  // remixes to it.
  sample_format.format = PA_SAMPLE_FLOAT32LE;
  sample_format.rate = static_cast<std::uint32_t>(sample_rate);
  sample_format.channels = static_cast<std::uint8_t>(channels);
  // Fragments of one block keep the latency at about a block.
  pa_buffer_attr attributes{};
  // The largest unsigned value asks the server for its default.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  // In bytes: 1024 frames * 2 channels * 4 bytes = 8192.
  attributes.fragsize = static_cast<std::uint32_t>(FRAME_BUF * channels * sizeof(float));
  // These three matter for playback only, so they stay at the default.
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
  int error = 0;
  auto pa = library();
  SimpleHandle simple(pa->simple_new(server_ ? server_->c_str() : nullptr,
                                     application_name_.c_str(), PA_STREAM_RECORD, device.id.c_str(),
                                     "live captions", &sample_format, nullptr, &attributes, &error),
                      {pa.get()});
  if (!simple) {
    throw std::runtime_error("cannot open the recorder on " + device.id + ": " +
                             pa->strerror(error));
  }
  // Moving the shared pointer does not move the table, so the raw pointer inside the stream's
  // deleter stays valid.
  return std::make_unique<PulseRecorder>(std::move(pa), std::move(simple), channels);
}

}  // namespace tolvira::audio
