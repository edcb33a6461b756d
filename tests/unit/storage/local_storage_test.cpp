/*
 * Checks LocalStorage, the typed settings layer above KvStore, which also passes the two tokens
 * through DataProtection. A save method writes one row per key, and the getter turns the row back
 * into a value, or into the key's default when the row is absent or damaged. Damage shows as one
 * ERROR line and not as an exception, so log lines are checked along with values. The access token
 * under "ac" and the refresh token under "re" count only as a pair. Many cases go past
 * LocalStorage to the key-value layer, to plant rows or to see what was stored.
 */
#include "storage/local_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "storage/local_config.h"
#include "support/log_capture.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::TestStore;
using Names = std::vector<std::string>;
using TokenPair = std::pair<std::string, std::string>;

TEST(LocalStorage, EmptyWorkingDirectoryYieldsTheDefaults) {
  testing::TempDir dir;
  // The parts are put together by hand so that the key path is known and nothing has been saved
  // before the getters run.
  DataProtection protection(dir.path() / "key");
  KvStore kv(dir.path());
  LocalStorage storage(kv, protection);
  LogCapture log;

  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "runtime" / "datakv.db"));
  EXPECT_EQ(storage.get_ui_mode(), "Light");
  EXPECT_EQ(storage.get_font_size(), "Medium");
  EXPECT_EQ(storage.get_display_languages(), Names{"original"});
  EXPECT_EQ(storage.get_source_languages(), Names{"English"});
  EXPECT_EQ(storage.get_audio_source(), std::make_pair(1, 1));
  EXPECT_EQ(storage.get_token(), TokenPair("", ""));
  EXPECT_EQ(storage.get_username(), "");
  EXPECT_EQ(storage.get_temp_username(), "");
  EXPECT_EQ(storage.get_channel_id(), "");
  EXPECT_EQ(storage.get_channel_code(), "");
  EXPECT_EQ(storage.get_bill_info(), std::nullopt);
  // Clearing an empty store changes nothing and fails nowhere.
  storage.clear_token();
  storage.clear_username();
  storage.clear_bill_info();
  EXPECT_FALSE(kv.exist("ac"));
  // An absent key is the normal state of a first run, so the defaults come without any log line;
  // errors are kept for damaged rows.
  EXPECT_TRUE(log.lines().empty()) << testing::describe(log.lines());
  // Reading never needed the protection key.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "key"));
}

TEST(LocalStorage, TextSettingsAreStoredUnchanged) {
  TestStore store;
  auto& s = store.storage();
  s.save_ui_mode("Dark");
  s.save_font_size("not an option");  // setters do not check against the options
  s.save_username("user@example.com");
  s.save_temp_username("guest-4711");
  s.save_channel_id("12345");
  s.save_channel_code("c0de");
  EXPECT_EQ(s.get_ui_mode(), "Dark");
  EXPECT_EQ(s.get_font_size(), "not an option");
  EXPECT_EQ(s.get_username(), "user@example.com");
  EXPECT_EQ(s.get_temp_username(), "guest-4711");
  EXPECT_EQ(s.get_channel_id(), "12345");
  EXPECT_EQ(s.get_channel_code(), "c0de");
  // The key-value layer gives back the same text, so LocalStorage adds no quoting or marker of its
  // own.
  EXPECT_EQ(store.kv().getV("ui_mode"), "Dark");
  s.clear_username();
  EXPECT_EQ(s.get_username(), "");
  // Clearing removes the row; it does not store an empty string.
  EXPECT_FALSE(store.kv().exist("username"));
}

TEST(LocalStorage, LanguageListsKeepOrderAndAnEmptyListRemovesTheKey) {
  TestStore store;
  auto& s = store.storage();
  s.save_display_languages({"original", "Chinese"});
  // A list is one row joined by commas, which works because none of the language names contains a
  // comma.
  EXPECT_EQ(store.kv().getV("display_langs"), "original,Chinese");
  EXPECT_EQ(s.get_display_languages(), (Names{"original", "Chinese"}));
  s.save_display_languages({});
  // With the row gone the next read gives the default, so saving an empty list amounts to a reset.
  EXPECT_FALSE(store.kv().exist("display_langs"));
  EXPECT_EQ(s.get_display_languages(), Names{"original"});
  s.save_display_languages({});  // removing an absent key is fine too
  EXPECT_EQ(s.get_display_languages(), Names{"original"});

  s.save_source_languages({"Japanese", "English", "German"});
  EXPECT_EQ(store.kv().getV("source_langs"), "Japanese,English,German");
  EXPECT_EQ(s.get_source_languages(), (Names{"Japanese", "English", "German"}));
  s.save_source_languages({});
  EXPECT_EQ(s.get_source_languages(), Names{"English"});
}

TEST(LocalStorage, AudioSourceIsStoredAsTwoDecimalIntegers) {
  TestStore store;
  auto& s = store.storage();
  // The two numbers differ, so swapping them would show, and neither 0,1 nor 1,0 could pass by
  // falling back to the default 1,1.
  s.save_audio_source(0, 1);
  EXPECT_EQ(store.kv().getV("audio_source"), "0,1");
  EXPECT_EQ(s.get_audio_source(), std::make_pair(0, 1));
  s.save_audio_source(1, 0);
  EXPECT_EQ(s.get_audio_source(), std::make_pair(1, 0));
}

TEST(LocalStorage, BillInfoIsParsedInMemberOrder) {
  TestStore store;
  auto& s = store.storage();
  s.save_bill_info(R"({"remaining": 120.5, "email": "a@b.c", "plan": "basic"})");
  auto bill = s.get_bill_info();
  ASSERT_TRUE(bill.has_value());
  EXPECT_EQ((*bill)["remaining"], 120.5);
  // The members were given in non-alphabetical order. A JSON object that sorts its keys would list
  // "email" first.
  std::vector<std::string> keys;
  for (const auto& [key, value] : bill->items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("remaining", "email", "plan"));
  s.clear_bill_info();
  EXPECT_EQ(s.get_bill_info(), std::nullopt);
}

TEST(LocalStorage, TokenPairIsProtectedAndNeedsBothKeys) {
  TestStore store;
  auto& s = store.storage();
  s.save_token("access-token-1", "refresh-token-1");
  EXPECT_EQ(s.get_token(), TokenPair("access-token-1", "refresh-token-1"));
  // On disk the tokens are neither in the clear nor merely encoded.
  for (const char* key : {"ac", "re"}) {
    // get_bytes has already undone the text encoding, so the search below looks at the sealed
    // value itself.
    auto bytes = store.kv().get_bytes(key);
    EXPECT_EQ(bytes.find("token-1"), std::string::npos);
    EXPECT_TRUE(store.protection().unprotect(bytes).has_value());
  }

  // Half a pair is treated as no login: both tokens read as empty although the access token is
  // still stored.
  store.kv().removeKV("re");
  EXPECT_EQ(s.get_token(), TokenPair("", ""));
  // Saving writes both rows again, so the opposite half can be taken away from a complete pair.
  s.save_token("a2", "r2");
  store.kv().removeKV("ac");
  EXPECT_EQ(s.get_token(), TokenPair("", ""));

  s.save_token("a3", "r3");
  s.clear_token();
  EXPECT_FALSE(store.kv().exist("ac"));
  EXPECT_FALSE(store.kv().exist("re"));
  EXPECT_EQ(s.get_token(), TokenPair("", ""));
}

// A renewal's outcome reaches the store only while the refresh token it used
// is still the stored one; a logout or another login in the meantime wins.
TEST(LocalStorage, RenewalOutcomeIsStoredOnlyOverThePairItRenewed) {
  TestStore store;
  auto& s = store.storage();
  s.save_token("a1", "r1");
  // The stored refresh token is "r1" and matches, so "a1" becomes "a1-renewed" while "r1" stays as
  // it was.
  EXPECT_TRUE(s.replace_access_token_if_current("r1", "a1-renewed"));
  EXPECT_EQ(s.get_token(), TokenPair("a1-renewed", "r1"));

  // Another login stored a new pair: the late renewal and the late clearing
  // of the old pair both leave it alone.
  s.save_token("a2", "r2");
  // The stored refresh token is now "r2". "r1" does not match, so both calls return false and
  // write nothing.
  EXPECT_FALSE(s.replace_access_token_if_current("r1", "a1-late"));
  EXPECT_FALSE(s.clear_token_if_current("r1"));
  EXPECT_EQ(s.get_token(), TokenPair("a2", "r2"));

  // After a logout, a late renewal stores nothing.
  s.clear_token();
  // "r2" was current until the logout, but an absent row matches nothing. Storing the token here
  // would bring back part of an ended session.
  EXPECT_FALSE(s.replace_access_token_if_current("r2", "a2-late"));
  EXPECT_FALSE(store.kv().exist("ac"));

  // The current pair is cleared as a whole.
  s.save_token("a3", "r3");
  // The refresh token alone decides, yet both rows go; leaving "ac" behind would break the pair.
  EXPECT_TRUE(s.clear_token_if_current("r3"));
  EXPECT_FALSE(store.kv().exist("ac"));
  EXPECT_FALSE(store.kv().exist("re"));
}

#ifndef _WIN32
// With the key file unusable the tokens read as absent, with one ERROR line.
// (Windows keeps the key with the user's profile: there is no key file.)
TEST(LocalStorage, UnusableKeyFileReadsAsNoTokens) {
  TestStore store;
  // Saving makes the key file, which is then replaced by a folder so that loading the key fails.
  store.storage().save_token("a1", "r1");
  std::filesystem::remove(store.protection().key_file());
  std::filesystem::create_directory(store.protection().key_file());
  // A new instance, so that reading cannot rely on a key loaded during the save above.
  DataProtection fresh(store.protection().key_file());
  LocalStorage reader(store.kv(), fresh);
  LogCapture log;
  EXPECT_EQ(reader.get_token(), TokenPair("", ""));
  EXPECT_EQ(log.count(spdlog::level::err), 1u) << testing::describe(log.lines());
  // Reading falls back to empty tokens, but writing has no such fallback: the exception tells the
  // caller that the new pair was not stored.
  EXPECT_THROW(reader.save_token("a2", "r2"), std::system_error);
}
#endif

TEST(LocalStorage, PlainTextTokenIsReadAndTheNextWriteProtectsIt) {
  TestStore store;
  auto& s = store.storage();
  // Written without protection, in the usual encoding.
  store.kv().writeKV("ac", "plain-access");
  store.kv().writeKV("re", "plain-refresh");
  EXPECT_EQ(s.get_token(), TokenPair("plain-access", "plain-refresh"));

  // The access token is unchanged, but its row still has to be rewritten in sealed form.
  s.save_token("plain-access", "new-refresh");
  EXPECT_FALSE(store.protection().unprotect(store.kv().get_bytes("ac")) == std::nullopt);
  EXPECT_NE(store.kv().get_bytes("ac"), "plain-access");
  EXPECT_EQ(s.get_token(), TokenPair("plain-access", "new-refresh"));
}

TEST(LocalStorage, TokensNeverReachTheLog) {
  TestStore store;
  // Capture starts before the save and takes all levels, so a debug line that quoted a token would
  // be caught as well.
  LogCapture log(/*all_levels=*/true);
  auto& s = store.storage();
  s.save_token("secret-access-xyz", "secret-refresh-xyz");
  // "!" is outside the base64url alphabet, so this row cannot be decoded. That drives get_token
  // into its error path, where a message could easily quote the value. The sound "ac" row is not
  // returned on its own.
  store.put_raw("re", "corrupt!");
  EXPECT_EQ(s.get_token(), TokenPair("", ""));
  EXPECT_EQ(log.count(spdlog::level::err), 1u) << testing::describe(log.lines());
  // Both tokens begin with this text, so one search covers the two.
  EXPECT_FALSE(log.contains("secret-"));
}

// Wraps chosen bytes in a valid encoding, so that the damage lies in the content and is met only
// after decoding has succeeded.
std::string encode_bytes(std::string_view bytes) {
  return obscure(bytes);
}

// A damaged value reads as its key's default with exactly one ERROR line.
TEST(LocalStorage, CorruptValuesYieldTheDefaultAndOneErrorLine) {
  struct Case {
    const char* key;
    std::string stored;  // the raw text in the value column
    std::function<void(LocalStorage&)> check;
  };
  // 0xC3 announces a two-byte character, but 0x28 is no continuation byte: the row decodes well
  // and then fails the UTF-8 check.
  const std::string bad_utf8 = encode_bytes("\xC3\x28");
  // The rows fail at different stages: base64url, zlib, UTF-8, or the meaning of the text. An
  // audio source must be exactly two plain integers, so "1" has too few, "1,0,1" too many, "0, 1"
  // a space, and 99999999999 exceeds the int limit of 2147483647. "[1, 2]" is valid JSON but not
  // an object, so it is no billing record.
  const Case cases[] = {
      {"ui_mode", "not base64url!", [](auto& s) { EXPECT_EQ(s.get_ui_mode(), "Light"); }},
      {"font_size", "aGVsbG8=", [](auto& s) { EXPECT_EQ(s.get_font_size(), "Medium"); }},
      {"username", bad_utf8, [](auto& s) { EXPECT_EQ(s.get_username(), ""); }},
      {"temp_username", "====", [](auto& s) { EXPECT_EQ(s.get_temp_username(), ""); }},
      {"channel_id", bad_utf8, [](auto& s) { EXPECT_EQ(s.get_channel_id(), ""); }},
      {"channel_code", "eNrzyUzPKAEAB", [](auto& s) { EXPECT_EQ(s.get_channel_code(), ""); }},
      {"display_langs", bad_utf8,
       [](auto& s) { EXPECT_EQ(s.get_display_languages(), Names{"original"}); }},
      {"source_langs", "@@@@",
       [](auto& s) { EXPECT_EQ(s.get_source_languages(), Names{"English"}); }},
      {"audio_source", encode_bytes("1"),
       [](auto& s) { EXPECT_EQ(s.get_audio_source(), std::make_pair(1, 1)); }},
      {"audio_source", encode_bytes("1,0,1"),
       [](auto& s) { EXPECT_EQ(s.get_audio_source(), std::make_pair(1, 1)); }},
      {"audio_source", encode_bytes("on,off"),
       [](auto& s) { EXPECT_EQ(s.get_audio_source(), std::make_pair(1, 1)); }},
      {"audio_source", encode_bytes("0, 1"),
       [](auto& s) { EXPECT_EQ(s.get_audio_source(), std::make_pair(1, 1)); }},
      {"audio_source", encode_bytes("99999999999,0"),
       [](auto& s) { EXPECT_EQ(s.get_audio_source(), std::make_pair(1, 1)); }},
      {"audio_source", "%%%%",
       [](auto& s) { EXPECT_EQ(s.get_audio_source(), std::make_pair(1, 1)); }},
      {"bill_detail", encode_bytes("{\"remaining\": "),
       [](auto& s) { EXPECT_EQ(s.get_bill_info(), std::nullopt); }},
      {"bill_detail", encode_bytes("<html>502</html>"),
       [](auto& s) { EXPECT_EQ(s.get_bill_info(), std::nullopt); }},
      {"bill_detail", encode_bytes("[1, 2]"),
       [](auto& s) { EXPECT_EQ(s.get_bill_info(), std::nullopt); }},
      {"ac", "corrupt", [](auto& s) { EXPECT_EQ(s.get_token(), TokenPair("", "")); }},
  };
  TestStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + c.stored);
    // The last case damages only "ac", so a valid "re" must stand beside it. Without one the pair
    // would be incomplete anyway, and the damaged row might never be looked at.
    if (!store.kv().exist("ac")) store.storage().save_token("a", "r");
    store.put_raw(c.key, c.stored);
    // Made anew for each case and after the setup, so the counts below belong to this one getter
    // call.
    LogCapture log;
    c.check(store.storage());
    EXPECT_EQ(log.count(spdlog::level::err), 1u) << testing::describe(log.lines());
    // Together with the count above, this rules out an extra captured line at another level, such
    // as a warning for the same damage.
    EXPECT_EQ(log.lines().size(), 1u) << testing::describe(log.lines());
    // The damaged row stays as it is for the user to repair; a save replaces it.
    EXPECT_TRUE(store.kv().exist(c.key));
    // Some keys occur in several cases; removing the row lets the next one start without it.
    store.kv().removeKV(c.key);
  }
}

TEST(LocalStorage, AnotherProgramsRowsInTheDocumentedEncodingAreRead) {
  TestStore store;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(store.kv().database_path().c_str(), &raw), SQLITE_OK);
  // The third row holds key and value as blobs, the others as text literals, and both forms have
  // to be found. The tokens are encoded but not sealed, so they take the plain-text route.
  const std::string sql =
      "INSERT INTO kv VALUES ('ui_mode', 'eNrzyUzPKAEABZ4B-Q==');"
      "INSERT INTO kv VALUES ('display_langs', '" +
      obscure("original,Chinese") + "');" + "INSERT INTO kv VALUES (X'" +
      "617564696f5f736f75726365" + "', CAST('" + obscure("0,1") +
      "' AS BLOB));"
      "INSERT INTO kv VALUES ('ac', '" +
      obscure("plain-a") +
      "');"
      "INSERT INTO kv VALUES ('re', '" +
      obscure("plain-r") + "');";
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  auto& s = store.storage();
  EXPECT_EQ(s.get_ui_mode(), "Light");
  EXPECT_EQ(s.get_display_languages(), (Names{"original", "Chinese"}));
  // This differs from the default 1,1, so the blob row really was read.
  EXPECT_EQ(s.get_audio_source(), std::make_pair(0, 1));
  EXPECT_EQ(s.get_token(), TokenPair("plain-a", "plain-r"));
}

TEST(LocalStorage, AWriteIsSeenByTheNextReadThroughAnotherStore) {
  TestStore store;
  store.storage().save_font_size("Large");
  // A second store and a second key reader on the same files stand for another running program.
  KvStore second(store.dir());
  DataProtection protection(store.protection().key_file());
  LocalStorage other(second, protection);
  // The value comes from the shared database, since this storage object has never saved anything
  // itself.
  EXPECT_EQ(other.get_font_size(), "Large");
  other.save_token("a", "r");
  // The pair was sealed by the other instance. It opens here because both take the key from the
  // same key file, and it is found because the getter reads the database again.
  EXPECT_EQ(store.storage().get_token(), TokenPair("a", "r"));
}

}  // namespace
}  // namespace tolvira
