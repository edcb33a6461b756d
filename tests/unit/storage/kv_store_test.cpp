/*
 * Covers the storage layer from its text encoding up to the database file: obscure and unobscure,
 * the UTF-8 check, value binding in SqliteStatement, and KvStore above them. A KvStore keeps its
 * rows in runtime/datakv.db under the folder it is given, encoding each value on the way in and
 * decoding it on the way out. Several cases open that file directly with the sqlite3 API, to see
 * what is on disk or to plant rows. Failures are told apart by type: DecodeError for malformed
 * text, KeyNotFoundError for reading an absent key, StoreError for a file that is not a database.
 */
#include "storage/kv_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

using testing::TempDir;

TEST(Obscure, MatchesTheDocumentedEncoding) {
  // A round trip alone would still pass if the encoding changed, yet rows already on disk would no
  // longer read back. The literal pins the stored form.
  EXPECT_EQ(obscure("Light"), "eNrzyUzPKAEABZ4B-Q==");
  EXPECT_EQ(unobscure("eNrzyUzPKAEABZ4B-Q=="), "Light");
}

TEST(Obscure, RoundTripsBinaryAndUnicodeWithUrlSafeAlphabet) {
  // All 256 byte values, including zero and sequences that are not UTF-8: the encoding works on
  // raw bytes and must neither stop at a zero byte nor check the text.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  const std::vector<std::string> values = {
      "", "x", "original,Chinese", "中文 字幕 ✓", all_bytes, std::string(5000, 'a') + all_bytes};
  for (const auto& value : values) {
    auto encoded = obscure(value);
    // Base64 writes groups of four characters, padding included. The URL-safe alphabet has "-" and
    // "_" in place of "+" and "/".
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(encoded.find_first_of("+/"), std::string::npos) << encoded;
    EXPECT_EQ(unobscure(encoded), value);
  }
}

TEST(Obscure, RejectsBadBase64urlAndBadZlib) {
  // Cutting eight characters off this removes two whole base64 groups, so the rest still has a
  // valid length and it is the zlib stream that ends too early.
  const std::string valid = obscure("hello");
  const std::vector<std::string> bad = {
      "",                                          // no zlib stream at all
      "eNrzyUzPKAEABZ4B-Q=",                       // length not a multiple of four
      "eNrzyUzPKAEABZ4B+Q==",                      // standard alphabet, not base64url
      "eNrzyUzPKAEABZ4B-Q=A",                      // data after padding
      "eN=zyUzPKAEABZ4B-Q==",                      // padding in the middle
      "aGVsbG8gd29ybGQh",                          // valid base64url, not zlib ("hello world!")
      valid.substr(0, valid.size() - 8),           // truncated stream
      "eNrzyUzPKAEABZ4B-Q==eNrzyUzPKAEABZ4B-Q==",  // padding inside
  };
  for (const auto& text : bad) {
    EXPECT_THROW(unobscure(text), DecodeError) << text;
  }
}

TEST(CheckUtf8, AcceptsWellFormedAndRejectsMalformedText) {
  // One sample for each sequence length from one to four bytes, besides the empty string.
  for (const std::string good : {"", "plain", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}) {
    EXPECT_NO_THROW(check_utf8(good));
  }
  // In order: a byte that UTF-8 never uses, a lead byte alone, an overlong form, a surrogate
  // (U+D800), a code point above U+10FFFF, a stray continuation byte, and a three-byte sequence
  // cut after two.
  for (const std::string bad :
       {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\x80", "\xE4\xB8"}) {
    EXPECT_THROW(check_utf8(bad), DecodeError) << ::testing::PrintToString(bad);
  }
}

TEST(SqliteStatement, EmptyTextAndBlobsBindAsEmptyValuesNeverAsNull) {
  TempDir dir;
  SqliteDatabase db(dir.path() / "bind.db");
  struct Case {
    const char* name;
    void (*bind)(SqliteStatement&);
    const char* type;
  };
  // A default string_view has a null data pointer, and SQLite binds a null pointer as NULL. The
  // value column is NOT NULL, so such a binding would make storing an empty value fail.
  const Case cases[] = {
      {"text without data", [](SqliteStatement& s) { s.bind_text(1, std::string_view{}); }, "text"},
      {"empty text", [](SqliteStatement& s) { s.bind_text(1, ""); }, "text"},
      {"blob without data", [](SqliteStatement& s) { s.bind_blob(1, std::string_view{}); }, "blob"},
      {"empty blob", [](SqliteStatement& s) { s.bind_blob(1, ""); }, "blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // typeof separates an empty value from NULL, and length(NULL) would be NULL instead of 0. Both
    // uses of ?1 share one binding.
    auto statement = db.prepare("SELECT typeof(?1), length(?1)");
    c.bind(statement);
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.column_bytes(0), c.type);
    EXPECT_EQ(statement.column_bytes(1), "0");
  }
}

TEST(KvStore, CreatesTheFolderAndExactlyTheDocumentedTable) {
  TempDir dir;
  KvStore store(dir.path());
  EXPECT_FALSE(store.exist("anything"));
  auto database = dir.path() / "runtime" / "datakv.db";
  ASSERT_TRUE(std::filesystem::is_regular_file(database));

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.string().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  std::vector<std::string> tables;
  // sqlite_master lists every table and index, so a single expected row also proves that nothing
  // else was created. The callback returns 0 because any other result would abort the query.
  sqlite3_exec(
      raw, "SELECT name || '|' || sql FROM sqlite_master",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &tables, nullptr);
  sqlite3_close(raw);
  EXPECT_THAT(tables, ::testing::ElementsAre(
                          "kv|CREATE TABLE kv (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT "
                          "NULL) WITHOUT ROWID"));
}

TEST(KvStore, WriteReadReplaceRemove) {
  TempDir dir;
  KvStore store(dir.path());
  store.writeKV("ui_mode", "Dark");
  EXPECT_TRUE(store.exist("ui_mode"));
  EXPECT_EQ(store.getV("ui_mode"), "Dark");
  store.writeKV("ui_mode", "Light");
  EXPECT_EQ(store.getV("ui_mode"), "Light");
  store.removeKV("ui_mode");
  EXPECT_FALSE(store.exist("ui_mode"));
  // Reading an absent key throws but removing one does nothing, so a caller can clear a key
  // without asking exist first.
  EXPECT_THROW(store.getV("ui_mode"), KeyNotFoundError);
  EXPECT_NO_THROW(store.removeKV("ui_mode"));
  EXPECT_NO_THROW(store.removeKV("never_stored"));
}

TEST(KvStore, ValuesSurviveANewStoreAndAreStoredEncoded) {
  TempDir dir;
  {
    // The inner scope destroys this store before the next one opens, so the value can only come
    // from the file.
    KvStore store(dir.path());
    store.writeKV("ui_mode", "Light");
  }
  KvStore reopened(dir.path());
  EXPECT_EQ(reopened.getV("ui_mode"), "Light");

  // The row holds the key's bytes and the encoded text, both as blobs.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "runtime/datakv.db").string().c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT typeof(key), key, typeof(value), value FROM kv", -1,
                               &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "blob");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)), "ui_mode");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)), "blob");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)),
               "eNrzyUzPKAEABZ4B-Q==");
  // A second row would show here as SQLITE_ROW.
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(statement);
  sqlite3_close(raw);
}

TEST(KvStore, ReadsRowsWrittenByAnotherProgram) {
  TempDir dir;
  KvStore store(dir.path());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "runtime/datakv.db").string().c_str(), &raw), SQLITE_OK);
  // One row as blobs, one as plain SQL text literals (as the sqlite3 shell would write).
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO kv VALUES (CAST('font_size' AS BLOB), "
                         "CAST('eNpzrSgpSlTwSSxKTwUAGEYEEA==' AS BLOB));"
                         "INSERT INTO kv VALUES ('ui_mode', 'eNpzSSzKBgADhgGD');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(store.getV("font_size"), "Extra Large");
  // SQLite treats text and a blob as different values even when their bytes match, and a BLOB
  // column keeps each as inserted. A lookup by blob key alone would miss this row.
  EXPECT_EQ(store.getV("ui_mode"), "Dark");
  // Our next write replaces the text-typed row rather than adding a second one.
  store.writeKV("ui_mode", "Light");
  EXPECT_EQ(store.getV("ui_mode"), "Light");
  // Had the write left the text row beside a new blob row, removing just one of them would let
  // exist find the other.
  store.removeKV("ui_mode");
  EXPECT_FALSE(store.exist("ui_mode"));
}

TEST(KvStore, RecreatesTheFolderWhenItVanishes) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not let an open database file be removed";
#endif
  TempDir dir;
  KvStore store(dir.path());
  store.writeKV("username", "a@b.c");
  // On POSIX systems a deleted file stays usable through an open handle. A store that kept its old
  // connection would go on writing to a file nobody else can open.
  std::filesystem::remove_all(dir.path() / "runtime");
  EXPECT_FALSE(store.exist("username"));
  store.writeKV("username", "d@e.f");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "runtime/datakv.db"));
  // A second store opens the file by its path, so it sees the value only if the write went to the
  // recreated database.
  KvStore other(dir.path());
  EXPECT_EQ(other.getV("username"), "d@e.f");
}

TEST(KvStore, FolderThatCannotBeCreatedIsAnErrorToTheCaller) {
  TempDir dir;
  // "runtime" cannot be made inside a missing working directory, nor inside a file.
  EXPECT_ANY_THROW(KvStore(dir.path() / "missing"));
  std::filesystem::create_directory(dir.path() / "blocked");
  { std::ofstream(dir.path() / "blocked" / "runtime") << "not a folder"; }
  EXPECT_ANY_THROW(KvStore(dir.path() / "blocked"));
}

TEST(KvStore, DatabaseThatCannotBeOpenedIsAStoreError) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "runtime");
  { std::ofstream(dir.path() / "runtime" / "datakv.db") << "this is not an SQLite database file"; }
  // Construction and first lookup share one expression, so the case holds whichever of them meets
  // the bad file.
  EXPECT_THROW(KvStore(dir.path()).exist("x"), StoreError);
}

TEST(KvStore, ConcurrentWritersUnderTheStoreLockAreNotInterleaved) {
  TempDir dir;
  KvStore store(dir.path());
  // Both writes happen under one hold of the lock, so whenever it is free "a" and "b" carry the
  // same text, such as "x3". Locking each write separately would let the other thread in between
  // them.
  auto writer = [&](const std::string& tag) {
    for (int i = 0; i < 10; ++i) {
      std::lock_guard guard(store.lock());
      store.writeKV("a", tag + std::to_string(i));
      store.writeKV("b", tag + std::to_string(i));
    }
  };
  auto reader = [&] {
    for (int i = 0; i < 20; ++i) {
      std::lock_guard guard(store.lock());
      // The reader may get the lock before the first write, when there is nothing to compare. The
      // check and both reads share one hold for the same reason as the writes.
      if (store.exist("a")) {
        EXPECT_EQ(store.getV("a"), store.getV("b"));
      }
    }
  };
  std::thread first(writer, "x");
  std::thread second(writer, "y");
  std::thread third(reader);
  first.join();
  second.join();
  third.join();
  // With all threads joined no lock is needed. The surviving pair is "x9" or "y9", depending on
  // which writer finished last.
  EXPECT_EQ(store.getV("a"), store.getV("b"));
}

}  // namespace
}  // namespace tolvira
