// The loader of libraries used on first use, on Windows: where it looks for a
// DLL (beside the executable, the system folder, never the working directory)
// and how it reports what it cannot load.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/shared_library.h"
#include "support/temp_dir.h"

namespace tolvira {
namespace {

// Built into the test program's folder by tests/unit/common/CMakeLists.txt.
constexpr const char* kProbeBesideExecutable = "tolvira-probe.dll";

std::filesystem::path executable_folder() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return std::filesystem::path(path).parent_path();
}

std::string failure_of(const auto& action) {
  try {
    action();
  } catch (const std::runtime_error& failure) {
    return failure.what();
  }
  return "";
}

using ProbeFunction = int (*)();

TEST(SharedLibraryWindows, FindsADllBesideTheExecutable) {
  ASSERT_TRUE(std::filesystem::exists(executable_folder() / kProbeBesideExecutable));
  // From a working directory that holds no DLL.
  testing::TempDir elsewhere;
  testing::ScopedWorkingDir in_elsewhere(elsewhere.path());
  const SharedLibrary probe(kProbeBesideExecutable);
  ProbeFunction value = nullptr;
  probe.bind(value, "tolvira_probe_value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 42);
}

TEST(SharedLibraryWindows, FindsSystemDlls) {
  const SharedLibrary kernel("kernel32.dll");
  decltype(&GetCurrentProcessId) process_id = nullptr;
  kernel.bind(process_id, "GetCurrentProcessId");
  EXPECT_EQ(process_id(), GetCurrentProcessId());
}

TEST(SharedLibraryWindows, RefusesADllThatIsOnlyInTheWorkingDirectory) {
  testing::TempDir working;
  const char* planted = "tolvira-probe-planted.dll";
  std::filesystem::copy_file(executable_folder() / kProbeBesideExecutable,
                             working.path() / planted);
  testing::ScopedWorkingDir in_working(working.path());

  const std::string refused = failure_of([&] { const SharedLibrary library(planted); });
  EXPECT_NE(refused.find(std::string("could not load ") + planted + ": "), std::string::npos)
      << refused;

  // The default search would have taken it: the refusal is the loader's choice.
  const HMODULE default_search = LoadLibraryW(L"tolvira-probe-planted.dll");
  EXPECT_NE(default_search, nullptr) << "the planted DLL is where the default search looks";
  if (default_search != nullptr) FreeLibrary(default_search);
}

TEST(SharedLibraryWindows, AMissingLibraryOrFunctionIsRefusedWithTheSystemsReason) {
  const std::string missing_library =
      failure_of([] { const SharedLibrary absent("tolvira-absent-library.dll"); });
  EXPECT_NE(missing_library.find("could not load tolvira-absent-library.dll: "), std::string::npos)
      << missing_library;
  // The reason is the system's text for the error, with its number.
  EXPECT_NE(missing_library.find("(error 126)"), std::string::npos) << missing_library;
  EXPECT_GT(missing_library.find(" (error"), missing_library.find(": ") + 2) << missing_library;

  const SharedLibrary probe(kProbeBesideExecutable);
  ProbeFunction function = nullptr;
  const std::string missing_function =
      failure_of([&] { probe.bind(function, "tolvira_no_such_function"); });
  EXPECT_NE(missing_function.find("tolvira-probe.dll has no function tolvira_no_such_function: "),
            std::string::npos)
      << missing_function;
  EXPECT_EQ(function, nullptr);
}

}  // namespace
}  // namespace tolvira
