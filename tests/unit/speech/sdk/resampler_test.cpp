// Turning captured PCM into the recogniser's 16 kHz mono.
#include "speech/sdk/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvira::speechsdk {
namespace {

TEST(MonoResampler, TurnsStereo48kIntoMono16kAcrossOddChunks) {
  MonoResampler resampler(48000, 16000, 2);
  std::string out;
  // One second of a constant stereo frame (1000, 3000) written in chunks that
  // split frames; the mono average is 2000.
  std::vector<std::uint8_t> second;
  for (int i = 0; i < 48000; ++i) {
    for (std::int16_t value : {std::int16_t{1000}, std::int16_t{3000}}) {
      second.push_back(static_cast<std::uint8_t>(value & 0xFF));
      second.push_back(static_cast<std::uint8_t>(value >> 8));
    }
  }
  std::size_t at = 0;
  for (std::size_t chunk : {3U, 4093U, 5U, 100000U}) {
    auto size = std::min(chunk, second.size() - at);
    resampler.process(std::span(second).subspan(at, size), out);
    at += size;
  }
  resampler.process(std::span(second).subspan(at), out);
  EXPECT_GT(out.size(), 31800U);
  EXPECT_LE(out.size(), 32000U);
  auto middle = static_cast<std::int16_t>(static_cast<std::uint16_t>(
      static_cast<unsigned char>(out[16000]) | (static_cast<unsigned char>(out[16001]) << 8U)));
  EXPECT_NEAR(middle, 2000, 20);
  EXPECT_THROW(MonoResampler(48000, 16000, 0), std::invalid_argument);
}

}  // namespace
}  // namespace tolvira::speechsdk
