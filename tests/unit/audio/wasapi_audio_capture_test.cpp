// The WASAPI backend against the endpoints Wine shows for the PulseAudio daemon
// scripts/test starts: its sinks are render endpoints (the null sink "cap"),
// its sources capture endpoints (the null source "mic", the default, and the
// monitor of "cap", which carries what is played into the sink). Wine refuses
// loopback streams, so what a loopback device hears is checked through that
// monitor, an ordinary capture endpoint there.
#include <windows.h>
// windows.h first: objbase.h uses its types.
#include <gtest/gtest.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio/wasapi_audio_capture.h"
#include "common/windows_text.h"
#include "pcm_collector.h"

namespace tolvira::audio {
namespace {

#define REQUIRE_PULSE()                                                                        \
  if (const char* server = std::getenv("PULSE_SERVER"); server == nullptr || *server == 0) {   \
    GTEST_SKIP() << "PULSE_SERVER is not set: run through scripts/test windows, which starts " \
                    "a private PulseAudio daemon that Wine's audio driver talks to";           \
  }

bool is_monitor(const AudioDevice& device) {
  return device.name.rfind("Monitor of ", 0) == 0;
}

std::string names(const std::vector<AudioDevice>& devices) {
  std::string text;
  for (const auto& device : devices) {
    text += "[" + device.name + (device.isloopback ? ", loopback" : "") + ", " +
            std::to_string(device.channels) + " ch] ";
  }
  return text;
}

// The default render endpoint's id, asked of Windows directly.
std::string default_output_id() {
  EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  std::string id;
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDevice* output = nullptr;
  wchar_t* raw = nullptr;
  if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                 __uuidof(IMMDeviceEnumerator),
                                 reinterpret_cast<void**>(&enumerator))) &&
      SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &output)) &&
      SUCCEEDED(output->GetId(&raw))) {
    id = windows::to_utf8(raw);
  }
  CoTaskMemFree(raw);
  if (output != nullptr) output->Release();
  if (enumerator != nullptr) enumerator->Release();
  CoUninitialize();
  return id;
}

TEST(WasapiAudioCapture, ListsCaptureEndpointsThenOutputsAsLoopbackTheDefaultOutputFirst) {
  REQUIRE_PULSE();
  WasapiAudioCapture capture;
  const auto microphone = capture.default_microphone();
  ASSERT_TRUE(microphone.has_value());
  EXPECT_FALSE(microphone->isloopback);
  EXPECT_GT(microphone->channels, 0);
  EXPECT_FALSE(microphone->id.empty());

  const auto plain = capture.all_microphones(false);
  const auto all = capture.all_microphones(true);
  ASSERT_LT(plain.size(), all.size()) << names(all);
  EXPECT_TRUE(std::none_of(plain.begin(), plain.end(), [](auto& d) { return d.isloopback; }));
  EXPECT_NE(std::find(plain.begin(), plain.end(), *microphone), plain.end()) << names(plain);
  EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), is_monitor))
      << "the null sink's monitor is a capture endpoint under Wine: " << names(plain);
  // The capture endpoints first, in the same order, then the outputs.
  ASSERT_TRUE(std::equal(plain.begin(), plain.end(), all.begin())) << names(all);
  for (auto device = all.begin() + static_cast<std::ptrdiff_t>(plain.size()); device != all.end();
       ++device) {
    EXPECT_TRUE(device->isloopback) << device->name;
    EXPECT_GT(device->channels, 0) << device->name;
  }
  // The default output first among them (Wine's "PulseAudio" endpoint, which
  // follows the daemon's default sink), as Windows itself names it; every
  // output's monitor is among the capture endpoints.
  const auto& first_output = all[plain.size()];
  EXPECT_EQ(first_output.id, default_output_id()) << names(all);
  for (auto output = all.begin() + static_cast<std::ptrdiff_t>(plain.size()) + 1;
       output != all.end(); ++output) {
    EXPECT_NE(std::find_if(plain.begin(), plain.end(),
                           [&](auto& d) { return d.name == "Monitor of " + output->name; }),
              plain.end())
        << output->name << " has no monitor among " << names(plain);
  }

  const auto choice = retrieve_mic_channel(capture, true, true);
  ASSERT_TRUE(choice.microphone && choice.loopback);
  EXPECT_EQ(*choice.microphone, *microphone);
  EXPECT_EQ(*choice.loopback, first_output);
  EXPECT_EQ(choice.channels, std::min({2, microphone->channels, first_output.channels}));
}

// The program's UI thread runs in the single-threaded apartment; a device
// listing asked from there keeps it and works.
TEST(WasapiAudioCapture, ListsFromAThreadInTheSingleThreadedApartment) {
  REQUIRE_PULSE();
  WasapiAudioCapture capture;
  const auto expected = capture.all_microphones(true);
  std::vector<AudioDevice> listed;
  bool apartment_kept = false;
  std::thread ui_like([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    listed = capture.all_microphones(true);
    // Still single-threaded: asking again for it is answered "already so".
    apartment_kept = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_FALSE;
    CoUninitialize();
    CoUninitialize();
  });
  ui_like.join();
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(apartment_kept);
}

TEST(WasapiAudioCapture, RecordersDeliverWholeBlocksInTheRequestedChannelCount) {
  REQUIRE_PULSE();
  WasapiAudioCapture capture;
  const auto microphone = capture.default_microphone();
  ASSERT_TRUE(microphone.has_value());
  for (int channels : {1, 2}) {
    auto recorder = capture.open_recorder(*microphone, SAMPLE_RATE, channels);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(recorder->record(FRAME_BUF).size(), static_cast<std::size_t>(FRAME_BUF * channels))
          << channels << " channels, block " << i;
    }
  }
  AudioDevice gone{"{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}", "Gone", 2, false};
  try {
    capture.open_recorder(gone, SAMPLE_RATE, 2);
    ADD_FAILURE() << "a recorder opened on an endpoint that does not exist";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("Gone"), std::string::npos) << error.what();
  }
  EXPECT_THROW(capture.open_recorder(*microphone, SAMPLE_RATE, 0), std::invalid_argument);
  EXPECT_THROW(capture.open_recorder(*microphone, 0, 2), std::invalid_argument);
}

// Wine refuses loopback streams; a real Windows records from them. Either
// way the answer is whole blocks or an error that names the device, never a
// hang or a crash.
TEST(WasapiAudioCapture, ALoopbackDeviceRecordsBlocksOrRefusesNamingIt) {
  REQUIRE_PULSE();
  WasapiAudioCapture capture;
  const auto choice = retrieve_mic_channel(capture, false, true);
  ASSERT_TRUE(choice.loopback.has_value());
  try {
    auto recorder = capture.open_recorder(*choice.loopback, SAMPLE_RATE, 2);
    EXPECT_EQ(recorder->record(FRAME_BUF).size(), static_cast<std::size_t>(FRAME_BUF * 2));
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(choice.loopback->name), std::string::npos)
        << error.what();
  }
}

// A 16-bit stereo WAV file of a 440 Hz tone at half scale.
void write_tone(const std::string& path, int seconds) {
  const std::uint32_t frames = static_cast<std::uint32_t>(SAMPLE_RATE * seconds);
  const std::uint32_t data_bytes = frames * 4;
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&out](std::uint32_t value) { out.write(reinterpret_cast<char*>(&value), 4); };
  const auto u16 = [&out](std::uint16_t value) { out.write(reinterpret_cast<char*>(&value), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(2);
  u32(SAMPLE_RATE);
  u32(SAMPLE_RATE * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto value = static_cast<std::int16_t>(
        16000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / SAMPLE_RATE));
    u16(static_cast<std::uint16_t>(value));
    u16(static_cast<std::uint16_t>(value));
  }
}

// Starts a program of the machine Wine runs on (Wine starts a Linux program
// given by its path on drive Z:); Wine cannot wait for it, so nothing is kept.
bool start_linux_program(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &process) == FALSE) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// The working directory as the Linux side sees it ("Z:\work\x" is "/work/x").
std::wstring linux_working_directory() {
  wchar_t folder[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
  std::wstring path(folder, length);
  if (path.size() < 2 || (path[0] != L'Z' && path[0] != L'z') || path[1] != L':') return L"";
  path.erase(0, 2);
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return path;
}

int peak_of(const std::vector<std::uint8_t>& pcm) {
  int peak = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto sample =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[i] | (pcm[i + 1] << 8U)));
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  return peak;
}

TEST(WasapiAudioCapture, SoundPlayedIntoTheNullSinkArrivesInBlocksFromItsMonitor) {
  REQUIRE_PULSE();
  const std::wstring folder = linux_working_directory();
  if (folder.empty()) GTEST_SKIP() << "the working directory is not on drive Z:";
  write_tone("tone.wav", 3);

  WasapiAudioCapture capture;
  const auto devices = capture.all_microphones(false);
  const auto monitor = std::find_if(devices.begin(), devices.end(), is_monitor);
  ASSERT_NE(monitor, devices.end()) << names(devices);
  MicChoice choice;
  choice.microphone = *monitor;
  choice.channels = std::min(2, monitor->channels);
  testing::PcmCollector written;
  std::atomic<bool> running{true};
  auto thread = read_recorder(capture, written.sink(), choice, [&] { return running.load(); });

  // Play once capture is under way, so the tone is not missed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(written.wait_beyond(0, deadline)) << "no block arrived";
  ASSERT_TRUE(start_linux_program(L"Z:\\usr\\bin\\paplay -d cap " + folder + L"/tone.wav"));
  int peak = 0;
  while (peak <= 1000 && written.wait_beyond(written.bytes_written(), deadline)) {
    peak = std::max(peak, peak_of(written.take_available()));
  }
  running = false;
  thread.join();
  EXPECT_GT(peak, 1000) << "the monitor captured only silence";
  const auto block_bytes = static_cast<std::uint64_t>(FRAME_BUF * choice.channels * 2);
  EXPECT_EQ(written.bytes_written() % block_bytes, 0U) << "whole blocks of 1024 frames";
  EXPECT_GT(written.blocks(), 1U);
}

}  // namespace
}  // namespace tolvira::audio
