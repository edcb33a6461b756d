#include "audio/wasapi_audio_capture.h"

#include <windows.h>
// windows.h first: the audio headers use its types.
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propsys.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "audio/packet_blocks.h"
#include "common/windows_text.h"

namespace tolvira::audio {
namespace {

using Clock = std::chrono::steady_clock;

// The stream's buffer: room for several engine periods, so a recorder thread
// that is late by a block loses nothing.
constexpr REFERENCE_TIME kBufferDuration = 2'000'000;  // 200 ms in 100 ns units
// How long one wait for the next packet lasts before the recorder looks again.
constexpr DWORD kPacketWaitMs = 100;
// A loopback stream delivers nothing while nothing plays; after this long
// without a packet the quiet time is handed on as silence, so the reading loop
// (and the microphone mixed with it) keeps going.
constexpr auto kLoopbackQuiet = std::chrono::milliseconds(100);
// A capture endpoint that delivers nothing for this long has stopped working.
constexpr auto kCaptureStall = std::chrono::seconds(10);
// The endpoint's name as Windows shows it (PKEY_Device_FriendlyName), defined
// here so that no header has to be included for its definition.
constexpr PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT: 32-bit float samples.
constexpr GUID kFloatSubtype = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

std::string hresult_text(HRESULT result) {
  switch (result) {
    case AUDCLNT_E_DEVICE_INVALIDATED:
      return "the device was removed or disabled";
    case AUDCLNT_E_SERVICE_NOT_RUNNING:
      return "the Windows audio service is not running";
    case AUDCLNT_E_UNSUPPORTED_FORMAT:
      return "the device does not take the format";
    case AUDCLNT_E_DEVICE_IN_USE:
      return "another program uses the device exclusively";
    case E_ACCESSDENIED:
      return "access denied (the microphone privacy setting)";
    default:
      break;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

void check(HRESULT result, const std::string& what) {
  if (FAILED(result)) throw std::runtime_error(what + ": " + hresult_text(result));
}

// One reference to a COM object, released once.
template <typename Interface>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  Interface* operator->() const { return object_; }
  Interface* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // The place a COM call writes a new reference to.
  Interface** put() {
    reset();
    return &object_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }

 private:
  Interface* object_ = nullptr;
};

struct CoTaskMemDeleter {
  void operator()(void* memory) const noexcept { CoTaskMemFree(memory); }
};
struct HandleDeleter {
  void operator()(void* handle) const noexcept { CloseHandle(handle); }
};

// COM on the calling thread for the object's lifetime. A thread that already
// chose the single-threaded apartment (a UI thread) keeps it: the endpoint
// objects work in either.
class ComApartment {
 public:
  ComApartment() {
    const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(result)) {
      initialised_ = true;  // S_OK or S_FALSE: each is balanced by CoUninitialize
    } else if (result != RPC_E_CHANGED_MODE) {
      check(result, "cannot initialise COM for audio");
    }
  }
  ~ComApartment() {
    if (initialised_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialised_ = false;
};

ComRef<IMMDeviceEnumerator> device_enumerator() {
  ComRef<IMMDeviceEnumerator> enumerator;
  check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                         __uuidof(IMMDeviceEnumerator), enumerator.put_void()),
        "cannot list the audio endpoints");
  return enumerator;
}

std::string endpoint_id(IMMDevice& endpoint) {
  wchar_t* raw = nullptr;
  check(endpoint.GetId(&raw), "cannot read an audio endpoint's id");
  const std::unique_ptr<wchar_t, CoTaskMemDeleter> id(raw);
  return windows::to_utf8(id.get());
}

// The name Windows shows for the endpoint ("Microphone (USB Audio)"), or
// absent when it has none.
std::optional<std::string> friendly_name(IMMDevice& endpoint) {
  ComRef<IPropertyStore> properties;
  if (FAILED(endpoint.OpenPropertyStore(STGM_READ, properties.put()))) return std::nullopt;
  PROPVARIANT value;
  PropVariantInit(&value);
  std::optional<std::string> name;
  if (SUCCEEDED(properties->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal != nullptr) {
    name = windows::to_utf8(value.pwszVal);
  }
  PropVariantClear(&value);
  return name;
}

ComRef<IAudioClient> activate_client(IMMDevice& endpoint) {
  ComRef<IAudioClient> client;
  check(endpoint.Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void()),
        "cannot open the audio endpoint");
  return client;
}

using MixFormat = std::unique_ptr<WAVEFORMATEX, CoTaskMemDeleter>;

MixFormat mix_format(IAudioClient& client) {
  WAVEFORMATEX* raw = nullptr;
  check(client.GetMixFormat(&raw), "cannot read the audio endpoint's format");
  return MixFormat(raw);
}

AudioDevice device_from(IMMDevice& endpoint, bool loopback) {
  AudioDevice device;
  device.id = endpoint_id(endpoint);
  device.name = friendly_name(endpoint).value_or(device.id);
  device.isloopback = loopback;
  // An endpoint that cannot be opened now is listed with no channels, which
  // the device choice treats as unusable.
  try {
    device.channels = mix_format(*activate_client(endpoint).get())->nChannels;
  } catch (const std::runtime_error&) {
    device.channels = 0;
  }
  return device;
}

// The default endpoint of `flow`, or none when the system has none.
ComRef<IMMDevice> default_endpoint(IMMDeviceEnumerator& enumerator, EDataFlow flow) {
  ComRef<IMMDevice> endpoint;
  const HRESULT result = enumerator.GetDefaultAudioEndpoint(flow, eConsole, endpoint.put());
  if (result == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) return {};
  check(result, "cannot read the default audio endpoint");
  return endpoint;
}

std::vector<AudioDevice> active_endpoints(IMMDeviceEnumerator& enumerator, EDataFlow flow) {
  ComRef<IMMDeviceCollection> collection;
  check(enumerator.EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.put()),
        "cannot list the audio endpoints");
  UINT count = 0;
  check(collection->GetCount(&count), "cannot count the audio endpoints");
  std::vector<AudioDevice> devices;
  for (UINT i = 0; i < count; ++i) {
    ComRef<IMMDevice> endpoint;
    // An endpoint removed while listing is left out.
    if (FAILED(collection->Item(i, endpoint.put()))) continue;
    devices.push_back(device_from(*endpoint.get(), flow == eRender));
  }
  return devices;
}

DWORD default_channel_mask(WORD channels) {
  if (channels == 1) return SPEAKER_FRONT_CENTER;
  if (channels == 2) return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  return 0;  // the endpoint's own layout
}

// 32-bit float at `sample_rate` in the mix format's channels and layout.
WAVEFORMATEXTENSIBLE float_format(const WAVEFORMATEX& mix, int sample_rate) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = mix.nChannels;
  format.Format.nSamplesPerSec = static_cast<DWORD>(sample_rate);
  format.Format.wBitsPerSample = 32;
  format.Format.nBlockAlign = static_cast<WORD>(mix.nChannels * sizeof(float));
  format.Format.nAvgBytesPerSec = format.Format.nSamplesPerSec * format.Format.nBlockAlign;
  format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  format.Samples.wValidBitsPerSample = 32;
  format.dwChannelMask = default_channel_mask(mix.nChannels);
  if (mix.wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix.cbSize >= format.Format.cbSize) {
    format.dwChannelMask = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(mix).dwChannelMask;
  }
  format.SubFormat = kFloatSubtype;
  return format;
}

}  // namespace

namespace {

// A shared-mode stream on one endpoint, opened, read and closed on the
// recorder thread.
class WasapiRecorder final : public Recorder {
 public:
  WasapiRecorder(const AudioDevice& device, int sample_rate, int channels)
      : name_(device.name), loopback_(device.isloopback), sample_rate_(sample_rate) {
    packet_ready_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!packet_ready_) throw std::runtime_error("cannot create the audio capture event");
    ComRef<IMMDevice> endpoint;
    if (FAILED(
            device_enumerator()->GetDevice(windows::to_wide(device.id).c_str(), endpoint.put()))) {
      throw std::runtime_error("cannot open the recorder on " + name_ + ": the device is gone");
    }
    client_ = activate_client(*endpoint.get());
    const auto mix = mix_format(*client_.get());
    device_channels_ = mix->nChannels;
    blocks_ = std::make_unique<PacketBlocks>(device_channels_, channels);
    const auto format = float_format(*mix, sample_rate);
    initialise(format);
    check(client_->SetEventHandle(packet_ready_.get()), "cannot open the recorder on " + name_);
    check(client_->GetService(__uuidof(IAudioCaptureClient), capture_.put_void()),
          "cannot open the recorder on " + name_);
    check(client_->Start(), "cannot start the recorder on " + name_);
    last_packet_ = Clock::now();
  }

  ~WasapiRecorder() override {
    client_->Stop();
    capture_.reset();  // before its client, on the thread that asked for it
    client_.reset();
  }
  WasapiRecorder(const WasapiRecorder&) = delete;
  WasapiRecorder& operator=(const WasapiRecorder&) = delete;

  std::vector<float> record(int frames) override {
    std::vector<float> block;
    while (!blocks_->take(static_cast<std::size_t>(frames), block)) {
      if (read_packets()) continue;
      wait_for_packets();
    }
    return block;
  }

 private:
  void initialise(const WAVEFORMATEXTENSIBLE& format) {
    DWORD flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                  AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    if (loopback_) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
    check(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, &format.Format,
                              nullptr),
          "cannot open the recorder on " + name_);
  }

  // Moves every packet the stream holds into the block buffer; true when
  // there was at least one.
  bool read_packets() {
    bool any = false;
    UINT32 next = 0;
    check(capture_->GetNextPacketSize(&next), "audio capture failed on " + name_);
    while (next > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      const HRESULT result = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      check(result, "audio capture failed on " + name_);
      if (result == AUDCLNT_S_BUFFER_EMPTY) break;
      if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
        blocks_->append_silence(frames);
      } else {
        blocks_->append({reinterpret_cast<const float*>(data),
                         static_cast<std::size_t>(frames) * device_channels_});
      }
      check(capture_->ReleaseBuffer(frames), "audio capture failed on " + name_);
      any = any || frames > 0;
      check(capture_->GetNextPacketSize(&next), "audio capture failed on " + name_);
    }
    if (any) last_packet_ = Clock::now();
    return any;
  }

  void wait_for_packets() {
    if (WaitForSingleObject(packet_ready_.get(), kPacketWaitMs) == WAIT_FAILED) {
      throw std::runtime_error("audio capture failed on " + name_ + ": " +
                               windows::system_message(GetLastError()));
    }
    const auto now = Clock::now();
    const auto quiet = now - last_packet_;
    if (loopback_ && quiet >= kLoopbackQuiet) {
      const auto quiet_us = std::chrono::duration_cast<std::chrono::microseconds>(quiet).count();
      blocks_->append_silence(static_cast<std::size_t>(quiet_us) *
                              static_cast<std::size_t>(sample_rate_) / 1'000'000U);
      last_packet_ = now;
    } else if (!loopback_ && quiet >= kCaptureStall) {
      throw std::runtime_error("audio capture failed: " + name_ + " delivered nothing for " +
                               std::to_string(kCaptureStall.count()) + " s");
    }
  }

  ComApartment com_;  // first in, last out: every COM object below is released before it
  std::string name_;
  bool loopback_;
  int sample_rate_;
  std::unique_ptr<void, HandleDeleter> packet_ready_;
  ComRef<IAudioClient> client_;
  ComRef<IAudioCaptureClient> capture_;
  int device_channels_ = 0;
  std::unique_ptr<PacketBlocks> blocks_;
  Clock::time_point last_packet_;
};

}  // namespace

std::optional<AudioDevice> WasapiAudioCapture::default_microphone() {
  ComApartment com;
  const auto enumerator = device_enumerator();
  const auto endpoint = default_endpoint(*enumerator.get(), eCapture);
  if (!endpoint) return std::nullopt;
  return device_from(*endpoint.get(), false);
}

std::vector<AudioDevice> WasapiAudioCapture::all_microphones(bool include_loopback) {
  ComApartment com;
  const auto enumerator = device_enumerator();
  auto devices = active_endpoints(*enumerator.get(), eCapture);
  if (!include_loopback) return devices;
  auto outputs = active_endpoints(*enumerator.get(), eRender);
  if (const auto output = default_endpoint(*enumerator.get(), eRender)) {
    const auto id = endpoint_id(*output.get());
    const auto found = std::find_if(outputs.begin(), outputs.end(),
                                    [&id](const AudioDevice& device) { return device.id == id; });
    if (found != outputs.end()) std::rotate(outputs.begin(), found, found + 1);
  }
  devices.insert(devices.end(), std::make_move_iterator(outputs.begin()),
                 std::make_move_iterator(outputs.end()));
  return devices;
}

std::unique_ptr<Recorder> WasapiAudioCapture::open_recorder(const AudioDevice& device,
                                                            int sample_rate, int channels) {
  if (sample_rate <= 0 || channels <= 0) {
    throw std::invalid_argument("cannot record " + std::to_string(channels) + " channels at " +
                                std::to_string(sample_rate) + " Hz");
  }
  return std::make_unique<WasapiRecorder>(device, sample_rate, channels);
}

}  // namespace tolvira::audio
