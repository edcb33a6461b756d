/*
 * Checks how PacketBlocks turns device packets of any length into blocks of a requested frame
 * count. Tests append interleaved samples or silence, then call take, which either fills the block
 * and uses up those frames or refuses. Channel conversion, frame order, the count left in the
 * buffer and the rejected arguments are each checked this way.
 */
#include "audio/packet_blocks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "audio/audio_capture.h"

namespace tolvira::audio {
namespace {

// Samples are interleaved, so each packet holds 2 * device_channels values and each expected list
// 2 * channels. For stereo to mono, (0.2 + 0.4) / 2 gives 0.3 and (-1.0 + 0.5) / 2 gives -0.25.
struct RemixCase {
  const char* name;
  int device_channels;
  int channels;
  std::vector<float> packet;    // two frames
  std::vector<float> expected;  // the same two frames in the session's channels
};

TEST(PacketBlocks, RemixesEachFrameToTheSessionsChannelCount) {
  const RemixCase cases[] = {
      {"same count", 2, 2, {0.1F, 0.2F, 0.3F, 0.4F}, {0.1F, 0.2F, 0.3F, 0.4F}},
      {"stereo to mono: the mean", 2, 1, {0.2F, 0.4F, -1.0F, 0.5F}, {0.3F, -0.25F}},
      {"5.1 to mono: the mean of all six",
       6,
       1,
       {0.6F, 0.6F, 0.0F, 0.0F, 0.0F, 0.0F, 1.0F, 1.0F, 1.0F, 1.0F, 1.0F, 1.0F},
       {0.2F, 1.0F}},
      {"5.1 to stereo: front left and right",
       6,
       2,
       {0.1F, 0.2F, 0.9F, 0.9F, 0.9F, 0.9F, 0.3F, 0.4F, 0.9F, 0.9F, 0.9F, 0.9F},
       {0.1F, 0.2F, 0.3F, 0.4F}},
      {"mono to stereo: both sides", 1, 2, {0.5F, -0.5F}, {0.5F, 0.5F, -0.5F, -0.5F}},
  };
  for (const auto& c : cases) {
    PacketBlocks blocks(c.device_channels, c.channels);
    blocks.append(c.packet);
    EXPECT_EQ(blocks.frames_buffered(), 2U) << c.name;
    std::vector<float> block;
    ASSERT_TRUE(blocks.take(2, block)) << c.name;
    ASSERT_EQ(block.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < block.size(); ++i) {
      // Means are computed in floating point, so the comparison allows a few units of rounding.
      EXPECT_FLOAT_EQ(block[i], c.expected[i]) << c.name << ", sample " << i;
    }
  }
}

// Packets of the engine's period (480 frames at 48 kHz) and of odd sizes come
// out as whole 1024-frame blocks, every frame once and in order.
TEST(PacketBlocks, PacketsOfAnySizeLeaveAsWholeBlocksInOrder) {
  PacketBlocks blocks(2, 2);
  const std::size_t packet_sizes[] = {480, 480, 1, 63, 1024, 2048, 7, 480};
  // Left carries the running frame number and right its negative, so a lost, repeated or swapped
  // sample shows up. The numbers stay far below 2^24, where float still holds every integer
  // exactly.
  float next = 0.0F;
  std::size_t appended = 0;
  std::vector<float> taken;
  std::vector<float> block;
  for (std::size_t frames : packet_sizes) {
    std::vector<float> packet;
    for (std::size_t i = 0; i < frames; ++i, next += 1.0F) {
      packet.push_back(next);
      packet.push_back(-next);
    }
    blocks.append(packet);
    appended += frames;
    // One packet can complete several blocks or none: the first three leave 961 frames waiting,
    // the 63 after them complete 1024, and the packet of 2048 yields two blocks.
    while (blocks.take(FRAME_BUF, block)) {
      ASSERT_EQ(block.size(), static_cast<std::size_t>(FRAME_BUF * 2));
      taken.insert(taken.end(), block.begin(), block.end());
    }
    EXPECT_LT(blocks.frames_buffered(), static_cast<std::size_t>(FRAME_BUF));
  }
  // Nothing may vanish: of 4583 frames appended, 4096 leave in four blocks and 487 stay buffered.
  ASSERT_EQ(taken.size() / 2 + blocks.frames_buffered(), appended);
  for (std::size_t frame = 0; frame < taken.size() / 2; ++frame) {
    ASSERT_EQ(taken[frame * 2], static_cast<float>(frame)) << "frame " << frame;
    ASSERT_EQ(taken[frame * 2 + 1], -static_cast<float>(frame)) << "frame " << frame;
  }
}

TEST(PacketBlocks, SilenceFillsFramesBetweenPacketsAndShortBlocksAreNotTaken) {
  PacketBlocks blocks(2, 1);
  blocks.append(std::vector<float>{1.0F, 1.0F});
  blocks.append_silence(3);
  blocks.append(std::vector<float>{0.5F, 0.5F});
  std::vector<float> block{42.0F};
  // Only 1 + 3 + 1 = 5 frames are buffered, so asking for 6 is refused and the same five must
  // still be there for the next take.
  EXPECT_FALSE(blocks.take(6, block));
  EXPECT_EQ(block, std::vector<float>{42.0F}) << "a refused take leaves the block alone";
  ASSERT_TRUE(blocks.take(5, block));
  EXPECT_EQ(block, (std::vector<float>{1.0F, 0.0F, 0.0F, 0.0F, 0.5F}));
  EXPECT_EQ(blocks.frames_buffered(), 0U);
}

TEST(PacketBlocks, RefusesChannelCountsBelowOneAndPartialFrames) {
  EXPECT_THROW(PacketBlocks(0, 2), std::invalid_argument);
  EXPECT_THROW(PacketBlocks(2, 0), std::invalid_argument);
  EXPECT_THROW(PacketBlocks(-1, 1), std::invalid_argument);
  PacketBlocks blocks(2, 2);
  // Three samples are one and a half stereo frames; the whole packet is refused, so not even its
  // first frame is buffered.
  EXPECT_THROW(blocks.append(std::vector<float>{0.1F, 0.2F, 0.3F}), std::invalid_argument);
  EXPECT_EQ(blocks.frames_buffered(), 0U);
}

}  // namespace
}  // namespace tolvira::audio
