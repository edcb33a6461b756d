/*
 * Runs DataProtection against real files in a temporary folder: sealing and unsealing tokens, the
 * key file made along the way, and the failures when that file is unusable. Two outcomes are kept
 * apart: a value that this key did not seal gives nullopt, while a key path that cannot be used
 * throws std::system_error. The constructor does not report a bad key path, so the error cases
 * expect the throw from protect or unprotect. The last case changes the process environment and
 * puts it back.
 */
#include "storage/data_protection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace tolvira {
namespace {

using testing::TempDir;

TEST(DataProtection, RoundTripCreatesAPrivateKeyFile) {
  TempDir dir;
  auto key_file = dir.path() / "data" / "tolvira" / "key";
  DataProtection protection(key_file);
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.payload.signature";
  auto sealed = protection.protect(token);
  EXPECT_EQ(sealed.find(token), std::string::npos);
  EXPECT_NE(protection.protect(token), sealed) << "a fresh nonce for every call";
  EXPECT_EQ(protection.unprotect(sealed), token);
  EXPECT_EQ(protection.unprotect(protection.protect("")), "");

  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for anyone else.
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(info.st_size, 32);

  // Another instance (the next run) reads the same key.
  DataProtection next_run(key_file);
  EXPECT_EQ(next_run.unprotect(sealed), token);
}

TEST(DataProtection, RejectsPlainTextForeignKeysAndAlteredBytes) {
  TempDir dir;
  DataProtection protection(dir.path() / "key");
  DataProtection other_user(dir.path() / "other-key");
  auto sealed = protection.protect("secret-token");

  EXPECT_EQ(protection.unprotect("plain-token-text"), std::nullopt);
  EXPECT_EQ(protection.unprotect(""), std::nullopt);
  EXPECT_EQ(other_user.unprotect(sealed), std::nullopt);
  // Steps of seven (bytes 0, 7, 14 and so on) spread the changes over the whole sealed value.
  // Flipping one bit is enough for nullopt; altered plain text is never handed back.
  for (std::size_t i = 0; i < sealed.size(); i += 7) {
    std::string altered = sealed;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_EQ(protection.unprotect(altered), std::nullopt) << "byte " << i;
  }
  EXPECT_EQ(protection.unprotect(sealed.substr(0, sealed.size() - 1)), std::nullopt);
}

TEST(DataProtection, KeyFileOfTheWrongSizeIsAnErrorNotReplaced) {
  TempDir dir;
  auto key_file = dir.path() / "key";
  { std::ofstream(key_file) << "short"; }
  DataProtection protection(key_file);
  EXPECT_THROW(protection.protect("x"), std::system_error);
  // Still the five bytes of "short". Writing a new key over the file would make every value sealed
  // under the old one unreadable.
  EXPECT_EQ(std::filesystem::file_size(key_file), 5u);
}

// Whatever sits at the key path, the first use ends at once with an error and
// leaves the thing in place: nothing is followed, replaced or retried forever.
TEST(DataProtection, KeyPathThatIsNotAPrivateRegularFileIsAnError) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* error_text;
  };
  const std::vector<Case> cases = {
      {"folder", [](const auto& path) { std::filesystem::create_directory(path); },
       "not a regular file"},
      {"dangling link",
       [](const auto& path) { std::filesystem::create_symlink(path.string() + ".gone", path); },
       "symbolic link"},
      {"link to a good key file",
       [](const auto& path) {
         // The link's target is a valid key file, so the link itself is the only ground for
         // refusing it.
         DataProtection(path.string() + ".real").protect("x");
         std::filesystem::create_symlink(path.string() + ".real", path);
       },
       "symbolic link"},
      {"readable by others",
       [](const auto& path) {
         // protect makes a proper key first; the added read bit is then the only difference from
         // an accepted file.
         DataProtection(path).protect("x");
         std::filesystem::permissions(path, std::filesystem::perms::others_read,
                                      std::filesystem::perm_options::add);
       },
       "other users"},
  };
  for (const auto& test_case : cases) {
    TempDir dir;
    const auto key_file = dir.path() / "key";
    test_case.make(key_file);
    // symlink_status looks at the link itself, where status would follow it and find nothing
    // behind the dangling one.
    const auto before = std::filesystem::symlink_status(key_file).type();
    DataProtection protection(key_file);
    // EXPECT_THROW could not look at the message, so the exception is caught by hand, and
    // ADD_FAILURE covers a call that returns normally.
    try {
      protection.protect("token");
      ADD_FAILURE() << test_case.name << ": no error";
    } catch (const std::system_error& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(test_case.error_text)) << test_case.name;
    }
    // With this prefix and 40 filler bytes unprotect has to load the key, so the unusable path
    // surfaces as an exception and not as nullopt.
    EXPECT_THROW(protection.unprotect(std::string("\xFFTVDP\x01") + std::string(40, 'x')),
                 std::system_error)
        << test_case.name;
    EXPECT_EQ(std::filesystem::symlink_status(key_file).type(), before) << test_case.name;
  }
}

TEST(DataProtection, DefaultKeyFileFollowsXdgDataHome) {
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards the
  // pointer only tells an unset variable from an empty one.
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved = saved_xdg != nullptr ? saved_xdg : "";
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(DataProtection::default_key_file(), "/tmp/xdg-data/tolvira/key");
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  EXPECT_EQ(DataProtection::default_key_file(),
            std::filesystem::path(home != nullptr ? home : "") / ".local/share/tolvira/key");
  // Without HOME, the account's home folder: never a relative path.
  const std::string saved_home = home != nullptr ? home : "";
  ::unsetenv("HOME");
  EXPECT_TRUE(DataProtection::default_key_file().is_absolute());
  // The environment belongs to the whole process, so later tests would see the changes. A variable
  // that was unset at the start stays unset.
  if (home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
  if (saved_xdg != nullptr) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tolvira
