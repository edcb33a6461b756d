// The PulseAudio backend against a real daemon: scripts/test starts one with a
// null sink "cap" (its monitor "cap.monitor" is the loopback device) and a null
// source "mic" as the default source, and exports PULSE_SERVER.
#include "audio/pulse_audio_capture.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pcm_collector.h"
#include "support/log_capture.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives the children this
// process's environment, PULSE_SERVER included, so paplay reaches the same daemon.
extern char** environ;

namespace tolvira::audio {
namespace {

bool have_pulse_server() {
  const char* server = std::getenv("PULSE_SERVER");
  return server != nullptr && *server != '\0';
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body, before anything that needs the daemon.
#define REQUIRE_PULSE()                                                                          \
  if (!have_pulse_server()) {                                                                    \
    GTEST_SKIP() << "PULSE_SERVER is not set: run through scripts/test, which starts a private " \
                    "PulseAudio daemon with the null sink 'cap' and the null source 'mic'";      \
  }

// Runs a program with arguments; returns its pid (or -1).
pid_t spawn(std::vector<std::string> args) {
  // The pointers refer into args, which is taken by value and stays unchanged until the spawn is
  // done. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  // A child killed by a signal gives -1 just like a failed wait, so a result of 0 means the
  // program really exited with success.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PulseAudioCapture, ListsSourcesWithMonitorsAsLoopbackAndTheDefaultSourceAsMicrophone) {
  REQUIRE_PULSE();
  PulseAudioCapture capture;
  auto microphone = capture.default_microphone();
  ASSERT_TRUE(microphone.has_value());
  EXPECT_EQ(microphone->id, "mic");
  EXPECT_FALSE(microphone->isloopback);
  EXPECT_EQ(capture.channel_count(*microphone), 2);

  auto all = capture.all_microphones(true);
  auto monitor = std::find_if(all.begin(), all.end(),
                              [](const AudioDevice& d) { return d.id == "cap.monitor"; });
  ASSERT_NE(monitor, all.end());
  EXPECT_TRUE(monitor->isloopback);
  EXPECT_GT(monitor->channels, 0);
  auto plain = capture.all_microphones(false);
  EXPECT_TRUE(
      std::none_of(plain.begin(), plain.end(), [](const AudioDevice& d) { return d.isloopback; }));

  // With both devices asked for, the choice must agree with the listings above: the default source
  // as microphone and a monitor as loopback.
  auto choice = retrieve_mic_channel(capture, true, true);
  ASSERT_TRUE(choice.microphone && choice.loopback);
  EXPECT_EQ(choice.microphone->id, "mic");
  EXPECT_TRUE(choice.loopback->isloopback);
  EXPECT_EQ(choice.channels, 2);
}

// Runs `command` through the shell and returns what it printed, trimmed.
std::string output_of(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

// "Speaker" captures the output the user listens to: the default sink's monitor
// comes first among the loopback devices, whichever the server lists first.
TEST(PulseAudioCapture, TheDefaultOutputsMonitorIsTheFirstLoopbackDevice) {
  REQUIRE_PULSE();
  // pactl prints the new module's index, which is needed to unload it at the end. Error text is
  // discarded, so a failed load leaves an empty string.
  const std::string module =
      output_of("pactl load-module module-null-sink sink_name=second 2>/dev/null");
  ASSERT_FALSE(module.empty()) << "could not add a second null sink";
  PulseAudioCapture capture;
  const auto first_loopback = [&capture] {
    for (const auto& device : capture.all_microphones(true)) {
      if (device.isloopback) return device.id;
    }
    return std::string("<none>");
  };
  struct Case {
    const char* default_sink;
    const char* expected;
  };
  // The same capture object is used throughout, and "second" comes up twice, so a default sink
  // remembered from an earlier query would fail the later cases.
  for (const Case& c : {Case{"second", "second.monitor"}, Case{"cap", "cap.monitor"},
                        Case{"second", "second.monitor"}}) {
    // "ok" is printed only if pactl succeeds, which makes the text double as an exit status check.
    ASSERT_EQ(output_of(std::string("pactl set-default-sink ") + c.default_sink + " && echo ok"),
              "ok");
    EXPECT_EQ(first_loopback(), c.expected) << "default sink " << c.default_sink;
    const auto choice = retrieve_mic_channel(capture, false, true);
    ASSERT_TRUE(choice.loopback.has_value());
    EXPECT_EQ(choice.loopback->id, c.expected);
    // The microphones keep their own order and the default source stays the microphone.
    EXPECT_EQ(capture.default_microphone()->id, "mic");
  }
  // The daemon is shared with the other tests, and the playback test expects "cap.monitor" as its
  // loopback device, so the default goes back before the extra sink is removed.
  output_of("pactl set-default-sink cap");
  output_of("pactl unload-module " + module);
}

TEST(PulseAudioCapture, RecordersDeliverWholeBlocksInTheRequestedChannelCount) {
  REQUIRE_PULSE();
  PulseAudioCapture capture;
  auto microphone = capture.default_microphone();
  ASSERT_TRUE(microphone.has_value());
  for (int channels : {1, 2}) {
    auto recorder = capture.open_recorder(*microphone, SAMPLE_RATE, channels);
    for (int i = 0; i < 3; ++i) {
      // record counts frames but returns interleaved samples, so the size grows with the channel
      // count. Three reads in a row show that later blocks are whole too.
      EXPECT_EQ(recorder->record(FRAME_BUF).size(), static_cast<std::size_t>(FRAME_BUF * channels));
    }
  }
  EXPECT_THROW(capture.open_recorder({"no.such.source", "", 2, false}, SAMPLE_RATE, 2),
               std::runtime_error);
}

TEST(PulseAudioCapture, NoAudioServerMeansNoDevicesAndNoCrash) {
  // The socket path does not exist, so this test needs no daemon and runs without REQUIRE_PULSE.
  PulseAudioCapture capture(std::string("unix:/nonexistent/tolvira/pulse/native"));
  testing::LogCapture log;
  EXPECT_FALSE(capture.default_microphone().has_value());
  EXPECT_TRUE(capture.all_microphones(true).empty());
  auto choice = retrieve_mic_channel(capture, true, true);
  EXPECT_FALSE(choice.usable());
  // The channel count still has a value when no device was found.
  EXPECT_EQ(choice.channels, 2);
  EXPECT_TRUE(log.has(spdlog::level::warn, "do not find the loopback mic."));
}

TEST(PulseAudioCapture, SpeechPlayedIntoTheNullSinkIsCapturedFromItsMonitor) {
  REQUIRE_PULSE();
  const auto wav = std::filesystem::current_path() / "speech.wav";
  pid_t speaker = spawn({"espeak-ng", "-w", wav.string(), "Testing the caption capture path."});
  if (speaker < 0) GTEST_SKIP() << "espeak-ng is not installed";
  ASSERT_EQ(wait_exit(speaker), 0);
  // A plain PCM WAV header takes 44 bytes, so a larger file has samples in it.
  ASSERT_GT(std::filesystem::file_size(wav), 44U);

  PulseAudioCapture capture;
  auto choice = retrieve_mic_channel(capture, false, true);
  ASSERT_TRUE(choice.loopback.has_value());
  ASSERT_EQ(choice.loopback->id, "cap.monitor");
  testing::PcmCollector written;
  std::atomic<bool> running{true};
  // The recorder thread calls the lambda to learn whether to go on, hence the atomic flag. It
  // writes into the collector, so it must be joined before written goes out of scope.
  auto thread = read_recorder(capture, written.sink(), choice, [&] { return running.load(); });

  // An idle monitor's first block comes 1-2 s after the stream opens: start the
  // playback once capture is under way so the speech is not missed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(written.wait_beyond(0, deadline));
  pid_t player = spawn({"paplay", "-d", "cap", wav.string()});
  ASSERT_GT(player, 0);
  ASSERT_EQ(wait_exit(player), 0);  // returns once the sink has played it all

  int peak = 0;
  // Takes what has arrived since the last call and returns the highest level so far, because peak
  // lives outside the lambda.
  auto loudest = [&] {
    const auto captured = written.take_available();
    for (std::size_t i = 0; i + 1 < captured.size(); i += 2) {
      // Samples are 16-bit little-endian: bytes 0x10 0xFF join to 0xFF10, which reads as -240 once
      // signed. Widening to int before abs keeps -32768 representable.
      auto sample = static_cast<std::int16_t>(
          static_cast<std::uint16_t>(captured[i] | (captured[i + 1] << 8U)));
      peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
  };
  // Playback may finish before its samples have come through the monitor, so this keeps waiting
  // for new bytes. It ends when a sample exceeds 1000 or the deadline passes; silent blocks just
  // lead to another round.
  while (loudest() <= 1000 && written.wait_beyond(written.bytes_written(), deadline)) {
  }
  // Cleared before the join, since the thread runs for as long as the lambda returns true.
  running = false;
  thread.join();
  EXPECT_GT(peak, 1000) << "the monitor captured only silence";
  // 1024 frames * 2 channels * 2 bytes make 4096, so a remainder would mean a partial block was
  // written.
  EXPECT_EQ(written.bytes_written() % 4096U, 0U) << "blocks of 1024 two-channel frames";
  std::filesystem::remove(wav);
}

}  // namespace
}  // namespace tolvira::audio
