// Feeds every seed and every past crash of every fuzz target to the target's
// entry function, as libFuzzer would, in the normal presets (debug, asan,
// tsan). A target's own checks abort on a wrong result, so a replayed input
// fails this test by crashing it: the file being replayed is named on stderr
// first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "replay_targets.h"

namespace tolvira::fuzzing {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::is_directory(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename().string().front() != '.') {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public ::testing::TestWithParam<ReplayTarget> {};

TEST_P(FuzzReplay, EverySeedAndPastCrashRunsCleanly) {
  const ReplayTarget& target = GetParam();
  const fs::path folder = fs::path(TOLVIRA_FUZZ_DIR) / target.name;
  const std::vector<fs::path> seeds = files_in(folder / "seeds");
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << (folder / "seeds");
  std::vector<fs::path> inputs = seeds;
  const std::vector<fs::path> crashes = files_in(folder / "crashes");
  inputs.insert(inputs.end(), crashes.begin(), crashes.end());
  for (const fs::path& file : inputs) {
    std::cerr << "replaying " << target.name << ": " << file.parent_path().filename().string()
              << "/" << file.filename().string() << std::endl;
    const std::string bytes = read_file(file);
    EXPECT_EQ(target.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
        << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(replay_targets()),
                         [](const ::testing::TestParamInfo<ReplayTarget>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tolvira::fuzzing
