// Token protection on Windows: DPAPI for the current user, and the store's rule
// that a value DPAPI does not accept is read as plain text.
#include <windows.h>
// windows.h first: dpapi.h uses its types.
#include <dpapi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "storage/data_protection.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

using TokenPair = std::pair<std::string, std::string>;

// What DPAPI itself gives back for `data`, without the class under test.
std::optional<std::string> dpapi_unprotect(const std::string& data) {
  DATA_BLOB input{static_cast<DWORD>(data.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB output{};
  if (CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                         &output) == FALSE) {
    return std::nullopt;
  }
  std::string plain(reinterpret_cast<const char*>(output.pbData), output.cbData);
  LocalFree(output.pbData);
  return plain;
}

TEST(DataProtectionWindows, RoundTripThroughDpapiForThisUser) {
  DataProtection protection(DataProtection::default_key_file());
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.payload.signature";
  const std::string sealed = protection.protect(token);
  EXPECT_EQ(sealed.find(token), std::string::npos);
  EXPECT_EQ(protection.unprotect(sealed), token);
  EXPECT_EQ(dpapi_unprotect(sealed), token) << "made by DPAPI, readable by any program of the user";
  EXPECT_EQ(protection.unprotect(protection.protect("")), "");
  // Another instance (the next run, tolvira-sign-in) reads it too: the key is the user's.
  DataProtection next_run(DataProtection::default_key_file());
  EXPECT_EQ(next_run.unprotect(sealed), token);
}

TEST(DataProtectionWindows, PlainTextAndAlteredValuesAreRejected) {
  DataProtection protection(DataProtection::default_key_file());
  const std::string sealed = protection.protect("secret-token");
  EXPECT_EQ(protection.unprotect("plain-token-text"), std::nullopt);
  EXPECT_EQ(protection.unprotect(""), std::nullopt);
  EXPECT_EQ(protection.unprotect(sealed.substr(0, sealed.size() - 1)), std::nullopt);
  std::string altered = sealed;
  altered[altered.size() - 20] = static_cast<char>(altered[altered.size() - 20] ^ 0x01);
  EXPECT_EQ(protection.unprotect(altered), std::nullopt);
}

TEST(DataProtectionWindows, StoredPlainTokenIsReadAndTheNextWriteProtectsItWithDpapi) {
  testing::TestStore store;
  store.kv().writeKV("ac", "plain-access");
  store.kv().writeKV("re", "plain-refresh");
  EXPECT_EQ(store.storage().get_token(), TokenPair("plain-access", "plain-refresh"));

  store.storage().save_token("plain-access", "new-refresh");
  EXPECT_EQ(dpapi_unprotect(store.kv().get_bytes("ac")), "plain-access");
  EXPECT_EQ(dpapi_unprotect(store.kv().get_bytes("re")), "new-refresh");
  EXPECT_EQ(store.storage().get_token(), TokenPair("plain-access", "new-refresh"));
}

}  // namespace
}  // namespace tolvira
