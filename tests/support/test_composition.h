// The program's composition over a test's own working folder: the store and
// the protection key live under `dir` (<dir>/runtime/datakv.db and
// <dir>/key/tolvira-key, as TestStore keeps them) and no log file is opened,
// so tests capture log lines themselves. Callers set the remaining seams.
#pragma once

#include <filesystem>

#include "composition/composition.h"

namespace tolvira::testing {

inline CompositionOptions composition_options(const std::filesystem::path& dir) {
  CompositionOptions options;
  options.working_dir = dir;
  options.key_file = dir / "key" / "tolvira-key";
  options.open_log = false;
  return options;
}

}  // namespace tolvira::testing
