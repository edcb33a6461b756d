/*
 * Checks the way from captured float blocks to 16-bit PCM bytes: converting samples, mixing two
 * sources, choosing devices and the loop that reads recorders into a sink. The conversion tests
 * call the functions directly; the later ones go through a fake capture backend whose recorders
 * return constant blocks and write their opens, reads and closes into one shared log. Most loop
 * tests run on the test's own thread and end through the running callback, often changed from
 * inside a read, so the number of blocks does not depend on timing. The recorders refer back to
 * the backend and its log, so the backend has to outlive them.
 */
#include "audio/audio_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>

#include "pcm_collector.h"
#include "support/log_capture.h"

namespace tolvira::audio {
namespace {

// The index counts samples, not bytes, and the low byte comes first: FF 1F reads as 0x1FFF, or
// 8191. The last cast turns 0xE001 into -8191. A buffer that is too short throws from at() instead
// of being read past its end.
std::int16_t pcm_at(const std::vector<std::uint8_t>& pcm, std::size_t index) {
  auto low = static_cast<std::uint16_t>(pcm.at(index * 2));
  auto high = static_cast<std::uint16_t>(pcm.at(index * 2 + 1));
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8U)));
}

// ---------------------------------------------------------------------------
// Conversion and mixing

struct ConversionCase {
  float sample;
  std::int16_t expected;
};

TEST(FloatToPcm16, ConvertsEachSampleAsTheTableSays) {
  // One output step. Just under it must give 0 on both sides of zero, which rounding to the
  // nearest value would not.
  const float tiny = 1.0F / 32767.0F;
  const ConversionCase cases[] = {
      {1.0F, 32767},
      {-1.0F, -32767},
      {0.5F, 16383},
      {-0.5F, -16383},
      {1.5F, 32767},
      {-1.5F, -32768},
      {0.0F, 0},
      {tiny * 0.999F, 0},
      {-tiny * 0.999F, 0},
      {-1.0001F, -32768},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    const float one[] = {c.sample};
    auto pcm = float_to_pcm16(one);
    ASSERT_EQ(pcm.size(), 2U);
    EXPECT_EQ(pcm_at(pcm, 0), c.expected) << "sample " << c.sample;
  }
  // The same cases through a block's whole length: the loop converts blocks in
  // vector steps and the last few samples one by one.
  std::vector<float> block(FRAME_BUF * 2 + 5);
  // The 13 cases repeat along the block. As 13 is odd, each case reaches every position of a
  // vector step whose width is a power of two.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = cases[i % std::size(cases)].sample;
  const auto pcm = float_to_pcm16(block);
  ASSERT_EQ(pcm.size(), block.size() * 2);
  for (std::size_t i = 0; i < block.size(); ++i) {
    ASSERT_EQ(pcm_at(pcm, i), cases[i % std::size(cases)].expected) << "sample " << i;
  }
}

TEST(FloatToPcm16, KeepsFrameAndChannelOrderLittleEndian) {
  std::vector<float> block(FRAME_BUF * 2, 0.0F);
  block[0] = 0.25F;   // frame 0, channel 0 -> 8191 = 0x1FFF
  block[1] = -0.25F;  // frame 0, channel 1 -> -8191 = 0xE001
  block[2] = 1.0F;    // frame 1, channel 0
  auto pcm = float_to_pcm16(block);
  // 4096 bytes are 1024 frames of two channels with two bytes per sample.
  ASSERT_EQ(pcm.size(), 4096U);
  // The bytes are compared one by one because pcm_at() assumes the very byte order that is under
  // test.
  EXPECT_EQ(pcm[0], 0xFF);
  EXPECT_EQ(pcm[1], 0x1F);
  EXPECT_EQ(pcm[2], 0x01);
  EXPECT_EQ(pcm[3], 0xE0);
  EXPECT_EQ(pcm_at(pcm, 2), 32767);
  EXPECT_EQ(pcm_at(pcm, 3), 0);
}

// Mixing takes the mean, not the sum: 0.5 with silence gives 0.25 and so 8191, and two full-scale
// sources stay at 32767 without clipping. The limit applies after the mean, so 2.0 with 2.0 still
// ends at 32767.
TEST(MixBlocks, AveragesThenConvertsAsTheTableSays) {
  struct MixCase {
    float mic;
    float loopback;
    std::int16_t expected;
  };
  const MixCase cases[] = {
      {1.0F, -1.0F, 0},       {1.0F, 1.0F, 32767}, {0.5F, 0.0F, 8191},
      {-1.0F, -1.0F, -32767}, {2.0F, 2.0F, 32767},
  };
  // Each case alone and through a whole block (vector steps, then a tail), both
  // in two steps and in the recorder's one pass.
  std::vector<float> mic(FRAME_BUF * 2 + 7);
  std::vector<float> loopback(mic.size());
  for (std::size_t i = 0; i < mic.size(); ++i) {
    mic[i] = cases[i % std::size(cases)].mic;
    loopback[i] = cases[i % std::size(cases)].loopback;
  }
  // Length 1 exercises only the sample-by-sample tail, the full length the vector steps and the
  // tail together.
  for (const std::size_t length : {std::size_t{1}, mic.size()}) {
    const std::span<const float> a(mic.data(), length);
    const std::span<const float> b(loopback.data(), length);
    std::vector<float> mixed;
    mix_blocks(a, b, mixed);
    const auto two_steps = float_to_pcm16(mixed);
    std::vector<std::uint8_t> one_pass;
    mix_to_pcm16(a, b, one_pass);
    ASSERT_EQ(two_steps.size(), length * 2);
    // Once the two results are known to be equal byte for byte, checking one of them against the
    // table covers both.
    ASSERT_EQ(one_pass, two_steps);
    for (std::size_t i = 0; i < length; ++i) {
      const auto& c = cases[i % std::size(cases)];
      ASSERT_EQ(pcm_at(two_steps, i), c.expected) << c.mic << " + " << c.loopback << " at " << i;
    }
  }
  std::vector<float> out;
  std::vector<std::uint8_t> pcm;
  const float two[] = {0.0F, 0.0F};
  const float one[] = {0.0F};
  // Blocks of different lengths are refused by both functions instead of being mixed up to the
  // shorter one.
  EXPECT_THROW(mix_blocks(two, one, out), std::invalid_argument);
  EXPECT_THROW(mix_to_pcm16(two, one, pcm), std::invalid_argument);
}

TEST(MixBlocks, OnePassGivesTheSameBytesAsMixingThenConverting) {
  // Noise with out-of-range peaks, and the values at the clamp edges.
  std::mt19937 generator(7);
  // The range goes beyond 1.0, so that some of the means need limiting as well. The fixed seed
  // keeps the noise the same from run to run.
  std::uniform_real_distribution<float> distribution(-1.2F, 1.2F);
  std::vector<float> mic(FRAME_BUF * 2);
  std::vector<float> loopback(mic.size());
  for (std::size_t i = 0; i < mic.size(); ++i) {
    mic[i] = distribution(generator);
    loopback[i] = distribution(generator);
  }
  // Equal values on both sides put the mean exactly on 1.0 here and on -1.0 in the next pair.
  mic[3] = 1.0F;
  loopback[3] = 1.0F;
  mic[4] = -1.0F;
  loopback[4] = -1.0F;
  // One bad side is enough: the mean of NaN and a finite value is NaN, and an infinity stays
  // infinite, so both ways have to treat these alike.
  mic[5] = std::numeric_limits<float>::quiet_NaN();
  mic[6] = std::numeric_limits<float>::infinity();
  loopback[7] = -std::numeric_limits<float>::infinity();
  std::vector<float> mixed;
  mix_blocks(mic, loopback, mixed);
  std::vector<std::uint8_t> one_pass;
  mix_to_pcm16(mic, loopback, one_pass);
  EXPECT_EQ(one_pass, float_to_pcm16(mixed));
}

// ---------------------------------------------------------------------------
// A synthetic capture backend

struct FakeLog {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Returns a copy, so the caller can go through the entries without holding the lock while a
  // recorder thread may still add to them.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// Returns blocks of one constant value, which makes the mixed result easy to work out. The
// callback runs inside the read, so a test can stop the session or throw at an exact point of a
// pass.
class FakeRecorder final : public Recorder {
 public:
  FakeRecorder(std::string id, float value, int channels, FakeLog& log,
               std::function<void()> on_record)
      : id_(std::move(id)),
        value_(value),
        channels_(channels),
        log_(log),
        on_record_(std::move(on_record)) {}
  // Closing is logged from the destructor, so the log shows the order in which the loop lets go of
  // its recorders.
  ~FakeRecorder() override { log_.add("close " + id_); }
  std::vector<float> record(int frames) override {
    // Logged before the callback, so a read that throws still leaves its entry.
    log_.add("record " + id_);
    if (on_record_) on_record_();
    return std::vector<float>(static_cast<std::size_t>(frames) * channels_, value_);
  }

 private:
  std::string id_;
  float value_;
  int channels_;
  FakeLog& log_;
  std::function<void()> on_record_;
};

// A backend set up through its public fields. A device without an entry in the values map records
// silence, since the lookup inserts 0. Its recorders call back through this object, so it must not
// go away before them.
class FakeCapture final : public AudioCapture {
 public:
  std::optional<AudioDevice> default_mic;
  std::vector<AudioDevice> devices;
  std::map<std::string, float> values;
  std::function<void(const std::string&)> on_record;
  bool fail_open = false;
  FakeLog log;

  std::optional<AudioDevice> default_microphone() override { return default_mic; }
  std::vector<AudioDevice> all_microphones(bool include_loopback) override {
    std::vector<AudioDevice> listed;
    for (const auto& device : devices) {
      if (include_loopback || !device.isloopback) listed.push_back(device);
    }
    return listed;
  }
  std::unique_ptr<Recorder> open_recorder(const AudioDevice& device, int sample_rate,
                                          int channels) override {
    // Logged before the failure check, so a refused open is visible too.
    log.add("open " + device.id + " " + std::to_string(sample_rate) + " " +
            std::to_string(channels));
    if (fail_open) throw std::runtime_error("device busy");
    // The recorder's callback keeps its own copy of the id, because it runs long after the device
    // reference passed in here may have ended.
    auto id = device.id;
    return std::make_unique<FakeRecorder>(id, values[id], channels, log, [this, id] {
      // The callback is looked up at each read, so it counts even if set after the recorder was
      // opened.
      if (on_record) on_record(id);
    });
  }
};

AudioDevice mic_device(int channels = 2) {
  return {"mic", "Microphone", channels, false};
}
AudioDevice loop_device(int channels = 2, std::string id = "cap.monitor") {
  return {std::move(id), "Monitor of Output", channels, true};
}

// ---------------------------------------------------------------------------
// Device choice

TEST(RetrieveMicChannel, ChoosesDevicesAndChannelCountForEachCase) {
  struct Case {
    const char* name;
    std::optional<AudioDevice> default_mic;
    std::vector<AudioDevice> devices;
    bool mic_wanted;
    bool loopback_wanted;
    std::optional<std::string> expected_mic;
    std::optional<std::string> expected_loopback;
    int expected_channels;
    bool expect_warning;
  };
  // The channel count is the smallest of 2 and the counts of the chosen devices: a 1-channel
  // microphone with a 2-channel loopback gives 1, a 6-channel loopback alone gives 2. With no
  // device it stays 2. A warning is expected just when loopback is wanted and none is listed.
  const Case cases[] = {
      {"microphone only",
       mic_device(),
       {mic_device(), loop_device()},
       true,
       false,
       "mic",
       std::nullopt,
       2,
       false},
      {"loopback only",
       mic_device(),
       {mic_device(), loop_device()},
       false,
       true,
       std::nullopt,
       "cap.monitor",
       2,
       false},
      {"both",
       mic_device(),
       {mic_device(), loop_device()},
       true,
       true,
       "mic",
       "cap.monitor",
       2,
       false},
      {"1-channel microphone with 2-channel loopback",
       mic_device(1),
       {mic_device(1), loop_device(2)},
       true,
       true,
       "mic",
       "cap.monitor",
       1,
       false},
      {"6-channel loopback alone",
       std::nullopt,
       {loop_device(6)},
       false,
       true,
       std::nullopt,
       "cap.monitor",
       2,
       false},
      {"first loopback in listed order",
       std::nullopt,
       {mic_device(), loop_device(2, "first.monitor"), loop_device(2, "second.monitor")},
       false,
       true,
       std::nullopt,
       "first.monitor",
       2,
       false},
      {"no loopback listed, microphone wanted too",
       mic_device(),
       {mic_device()},
       true,
       true,
       "mic",
       std::nullopt,
       2,
       true},
      {"no loopback listed, microphone not wanted",
       mic_device(),
       {mic_device()},
       false,
       true,
       std::nullopt,
       std::nullopt,
       2,
       true},
      {"no audio server: nothing at all",
       std::nullopt,
       {},
       true,
       true,
       std::nullopt,
       std::nullopt,
       2,
       true},
      {"nothing wanted",
       mic_device(),
       {loop_device()},
       false,
       false,
       std::nullopt,
       std::nullopt,
       2,
       false},
      {"device reporting no channels",
       mic_device(0),
       {},
       true,
       false,
       "mic",
       std::nullopt,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCapture capture;
    capture.default_mic = c.default_mic;
    capture.devices = c.devices;
    testing::LogCapture log;
    auto choice = retrieve_mic_channel(capture, c.mic_wanted, c.loopback_wanted);
    EXPECT_EQ(choice.microphone ? std::optional(choice.microphone->id) : std::nullopt,
              c.expected_mic);
    EXPECT_EQ(choice.loopback ? std::optional(choice.loopback->id) : std::nullopt,
              c.expected_loopback);
    EXPECT_EQ(choice.channels, c.expected_channels);
    EXPECT_EQ(log.has(spdlog::level::warn, "do not find the loopback mic."), c.expect_warning);
    // A choice needs both a device and at least one channel. "nothing wanted" has two channels but
    // no device, and the microphone reporting 0 channels has a device but nothing to record, so
    // neither is usable.
    EXPECT_EQ(choice.usable(), (c.expected_mic || c.expected_loopback) && c.expected_channels > 0);
  }
}

// ---------------------------------------------------------------------------
// Reading loop

TEST(ReadingLoop, MixesMicrophoneFirstAndWritesOneMoreBlockAfterAStop) {
  FakeCapture capture;
  capture.values = {{"mic", 1.0F}, {"cap.monitor", 0.5F}};
  std::atomic<bool> running{true};
  int passes = 0;
  // The stop lands in the middle of the third pass, between the two reads.
  capture.on_record = [&](const std::string& id) {
    // The count goes up only for microphone reads, so it counts passes. The flag falls during the
    // third one, before the loopback is read, and that pass must still be completed.
    if (id == "mic" && ++passes == 3) running = false;
  };
  testing::PcmCollector written;
  run_recorder(capture, written.sink(), mic_device(), loop_device(), 2,
               [&] { return running.load(); });

  auto pcm = written.take_available();
  ASSERT_EQ(pcm.size(), 3U * 4096U);  // the interrupted pass is written, nothing later
  // An odd stride lands on both channels in turn and on all three blocks without checking each
  // sample.
  for (std::size_t i = 0; i < pcm.size() / 2; i += 997) {
    EXPECT_EQ(pcm_at(pcm, i), 24575);  // (1.0 + 0.5) / 2 * 32767, truncated
  }
  // Both recorders are opened before the first read, the microphone is read first in each pass,
  // and closing runs in the reverse order of opening.
  const std::vector<std::string> expected = {"open mic 48000 2",  "open cap.monitor 48000 2",
                                             "record mic",        "record cap.monitor",
                                             "record mic",        "record cap.monitor",
                                             "record mic",        "record cap.monitor",
                                             "close cap.monitor", "close mic"};
  EXPECT_EQ(capture.log.get(), expected);
  EXPECT_EQ(written.blocks(), 3U);  // one block per pass, mixed
}

// The session's channel count decides, not the device's: the 6-channel loopback is opened with 1
// channel here. With a single source there is nothing to average, so -0.5 stays -16383 instead of
// being halved.
TEST(ReadingLoop, SingleSourceIsWrittenUnchangedInTheSessionChannelCount) {
  for (bool use_mic : {true, false}) {
    SCOPED_TRACE(use_mic ? "microphone alone" : "loopback alone");
    FakeCapture capture;
    capture.values = {{"mic", -0.5F}, {"cap.monitor", -0.5F}};
    int reads = 0;
    capture.on_record = [&](const std::string&) { ++reads; };
    testing::PcmCollector written;
    std::optional<AudioDevice> mic = use_mic ? std::optional(mic_device(1)) : std::nullopt;
    std::optional<AudioDevice> loop = use_mic ? std::nullopt : std::optional(loop_device(6));
    // The condition is checked before each pass, so two reads give two blocks of 1024 samples,
    // 2048 bytes each. Sample 2047 is the last one of the second block.
    run_recorder(capture, written.sink(), mic, loop, 1, [&] { return reads < 2; });
    auto pcm = written.take_available();
    ASSERT_EQ(pcm.size(), 2U * 2048U);
    EXPECT_EQ(pcm_at(pcm, 0), -16383);
    EXPECT_EQ(pcm_at(pcm, 2047), -16383);
    auto log = capture.log.get();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), use_mic ? "open mic 48000 1" : "open cap.monitor 48000 1");
  }
}

// The running check comes after the opening and before the first read, so a session that has
// already stopped still opens and closes its devices but writes nothing.
TEST(ReadingLoop, NotRunningAtTheStartOpensAndClosesWithoutReading) {
  FakeCapture capture;
  testing::PcmCollector written;
  run_recorder(capture, written.sink(), mic_device(), loop_device(), 2, [] { return false; });
  EXPECT_EQ(written.bytes_written(), 0U);
  const std::vector<std::string> expected = {"open mic 48000 2", "open cap.monitor 48000 2",
                                             "close cap.monitor", "close mic"};
  EXPECT_EQ(capture.log.get(), expected);
}

TEST(ReadingLoop, FailureIsLoggedAtErrorAndClosesTheRecorders) {
  FakeCapture capture;
  // The microphone read of the pass succeeds and the loopback read fails, so half a pass is at
  // hand. It must be dropped, which the zero byte count below confirms.
  capture.on_record = [](const std::string& id) {
    if (id == "cap.monitor") throw std::runtime_error("stream lost");
  };
  testing::PcmCollector written;
  testing::LogCapture log;
  // The session never asks to stop, so only the failure can end the loop. The exception is logged
  // and does not reach the caller.
  run_recorder(capture, written.sink(), mic_device(), loop_device(), 2, [] { return true; });
  EXPECT_TRUE(log.has(spdlog::level::err, "stream lost"));
  auto entries = capture.log.get();
  ASSERT_GE(entries.size(), 2U);
  EXPECT_EQ(entries[entries.size() - 2], "close cap.monitor");
  EXPECT_EQ(entries.back(), "close mic");
  EXPECT_EQ(written.bytes_written(), 0U);

  // Here the opening itself fails, so there is no recorder to close; the error has to end in the
  // log just the same.
  FakeCapture refusing;
  refusing.fail_open = true;
  run_recorder(refusing, written.sink(), mic_device(), std::nullopt, 2, [] { return true; });
  EXPECT_TRUE(log.has(spdlog::level::err, "device busy"));

  // A sink that cannot take a block ends the thread the same way.
  FakeCapture writing;
  // The first block is accepted and the second throws. A count of exactly 2 shows that the loop
  // does not try the sink again.
  int blocks = 0;
  audio::PcmSink failing_sink = [&](std::span<const std::uint8_t>) {
    if (++blocks == 2) throw std::runtime_error("consumer gone");
  };
  run_recorder(writing, failing_sink, mic_device(), std::nullopt, 2, [] { return true; });
  EXPECT_EQ(blocks, 2);
  EXPECT_TRUE(log.has(spdlog::level::err, "consumer gone"));
  EXPECT_EQ(writing.log.get().back(), "close mic");
}

TEST(ReadingLoop, RecorderThreadEndsByItselfOnceTheSessionStops) {
  FakeCapture capture;
  capture.values = {{"mic", 0.25F}};
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool running = true;
  // Runs on the recorder thread, so the read count and the running flag share one mutex with the
  // test thread.
  capture.on_record = [&](const std::string&) {
    std::lock_guard lock(mutex);
    ++reads;
    changed.notify_all();
  };
  testing::PcmCollector written;
  MicChoice choice{mic_device(), std::nullopt, 2};
  auto thread = read_recorder(capture, written.sink(), choice, [&] {
    std::lock_guard lock(mutex);
    return running;
  });
  {
    // The lock is given up at the end of this block, before the join. Held any longer, it would
    // block the recorder thread in its callbacks, and the join would never return.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return reads >= 5; }));
    running = false;
  }
  thread.join();
  std::lock_guard lock(mutex);
  // The number of reads depends on timing, but each one must have been written, including one
  // under way when the flag fell: 1024 frames of two channels at two bytes are 4096 bytes per
  // read.
  EXPECT_EQ(written.bytes_written(), static_cast<std::uint64_t>(reads) * 4096U);
  EXPECT_EQ(capture.log.get().back(), "close mic");
}

}  // namespace
}  // namespace tolvira::audio
