// The fuzz targets compiled into the replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvira::fuzzing {

using FuzzEntry = int (*)(const std::uint8_t* data, std::size_t size);

struct ReplayTarget {
  std::string name;
  FuzzEntry entry;
};

const std::vector<ReplayTarget>& replay_targets();

}  // namespace tolvira::fuzzing
