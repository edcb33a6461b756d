/*
 * Makes a uniquely named folder and deletes it on destruction, and switches the process-wide
 * working directory for a scope. Constructors throw on failure, while destructors discard errors
 * because an exception escaping them would end the program.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <random>
#include <string>
#include <system_error>

namespace tolvira::testing {

#ifdef _WIN32
// Windows has no mkdtemp: a random name, created only if it does not exist yet.
TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("tolvira-test-" + std::to_string(random()) + std::to_string(random()));
    // False means the name is already taken, so the next attempt draws another; other errors throw
    // at once.
    if (std::filesystem::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "temporary folder");
}
#else
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvira-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, which then holds the
  // real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedWorkingDir::ScopedWorkingDir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace tolvira::testing
