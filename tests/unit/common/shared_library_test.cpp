/*
 * Checks loading a shared library by name and binding its functions to typed pointers, with the C
 * library as the one known to exist. Failures must arrive as a std::runtime_error that names the
 * library or function.
 */
#include "common/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace tolvira {
namespace {

std::string failure_of(const auto& action) {
  try {
    action();
  } catch (const std::runtime_error& failure) {
    return failure.what();
  }
  // An empty result means nothing was thrown; the searches for the expected message then fail.
  return "";
}

TEST(SharedLibrary, BindsAFunctionThatThenRunsFromTheLoadedLibrary) {
  const SharedLibrary c_library("libc.so.6");
  decltype(&std::strlen) length = nullptr;
  c_library.bind(length, "strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("seven c"), 7U);
  EXPECT_EQ(c_library.soname(), "libc.so.6");
}

TEST(SharedLibrary, AMissingLibraryOrFunctionIsRefusedWithItsName) {
  const std::string missing_library =
      failure_of([] { const SharedLibrary absent("libtolvira-absent.so.9"); });
  EXPECT_NE(missing_library.find("could not load libtolvira-absent.so.9: "), std::string::npos)
      << missing_library;

  const SharedLibrary c_library("libc.so.6");
  decltype(&std::strlen) function = nullptr;
  const std::string missing_function =
      failure_of([&] { c_library.bind(function, "tolvira_no_such_function"); });
  EXPECT_NE(missing_function.find("libc.so.6 has no function tolvira_no_such_function"),
            std::string::npos)
      << missing_function;
  // A failed bind must leave the caller's pointer null.
  EXPECT_EQ(function, nullptr);
}

}  // namespace
}  // namespace tolvira
