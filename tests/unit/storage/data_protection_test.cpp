#include "storage/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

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
  EXPECT_EQ(std::filesystem::file_size(key_file), 5u);
}

TEST(DataProtection, DefaultKeyFileFollowsXdgDataHome) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved = saved_xdg != nullptr ? saved_xdg : "";
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(DataProtection::default_key_file(), "/tmp/xdg-data/tolvira/key");
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  EXPECT_EQ(DataProtection::default_key_file(),
            std::filesystem::path(home != nullptr ? home : "") / ".local/share/tolvira/key");
  if (saved_xdg != nullptr) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tolvira
