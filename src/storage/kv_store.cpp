/*
 * Stores key-value pairs in a SQLite table, with each value zlib-compressed and written as
 * base64url text, and reverses both steps on reading. Calls that reach the database take lock_ and
 * run ensure_open first; apply and read_encoded do neither and rely on their caller for both.
 * Writes that need several statements run inside a Transaction, which rolls back on any exit
 * before commit. Malformed stored data surfaces as DecodeError, an absent key as KeyNotFoundError.
 */
#include "storage/kv_store.h"

#include <sqlite3.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <system_error>

namespace tolvira {
namespace {

constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a base64url digit, or -1.
int base64url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes becomes four characters: 3 bytes give 4, 4 bytes give 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte such as 0xFF would otherwise extend
    // its sign over the whole group.
    std::uint32_t group = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                          (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                          static_cast<std::uint8_t>(bytes[i + 2]);
    out += kBase64UrlAlphabet[(group >> 18) & 0x3F];
    out += kBase64UrlAlphabet[(group >> 12) & 0x3F];
    out += kBase64UrlAlphabet[(group >> 6) & 0x3F];
    out += kBase64UrlAlphabet[group & 0x3F];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte fills two digits: 0x66 becomes group 0x660000, digits 25 and 32, so "Zg==".
  // Two leftover bytes fill three digits and take a single "=".
  if (rest == 1) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += kBase64UrlAlphabet[(group >> 18) & 0x3F];
    out += kBase64UrlAlphabet[(group >> 12) & 0x3F];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t group = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                          (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out += kBase64UrlAlphabet[(group >> 18) & 0x3F];
    out += kBase64UrlAlphabet[(group >> 12) & 0x3F];
    out += kBase64UrlAlphabet[(group >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

// Strict decoding: the base64url alphabet only, whole groups of four, "="
// padding only at the very end.
std::string base64url_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw DecodeError("bad base64url: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last_group = i + 4 == text.size();
    std::array<int, 4> digits{};
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places, since a byte needs at least two digits. An "="
      // anywhere else falls through and is rejected, either as data after padding or as outside
      // the alphabet.
      if (c == '=' && last_group && j >= 2) {
        ++padding;
        digits[j] = 0;
        continue;
      }
      if (padding > 0) throw DecodeError("bad base64url: data after padding");
      digits[j] = base64url_digit(c);
      if (digits[j] < 0) throw DecodeError("bad base64url: character outside the alphabet");
    }
    std::uint32_t group = (static_cast<std::uint32_t>(digits[0]) << 18) |
                          (static_cast<std::uint32_t>(digits[1]) << 12) |
                          (static_cast<std::uint32_t>(digits[2]) << 6) |
                          static_cast<std::uint32_t>(digits[3]);
    // Padding digits count as zero and their bytes are dropped: "Zg==" gives 25 << 18 | 32 << 12 =
    // 0x660000, and with padding 2 only 0x66 is appended.
    out += static_cast<char>((group >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string zlib_compress(std::string_view data) {
  // compressBound gives the worst-case size, so one compress2 call is enough. That call overwrites
  // size with the real length, which the resize below depends on.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  int result = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                         reinterpret_cast<const Bytef*>(data.data()),
                         static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
  if (result != Z_OK) throw std::runtime_error("zlib compression failed");
  out.resize(size);
  return out;
}

// Ties inflateEnd to scope exit, so zlib's state is released when decompression throws as well.
// Copying is disabled because two copies would end the same state twice.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&stream_) != Z_OK) throw std::runtime_error("zlib initialisation failed");
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream& stream() { return stream_; }

 private:
  // Zeroed because inflateInit reads the allocator fields, where null selects zlib's default
  // allocators.
  z_stream stream_{};
};

// One complete zlib stream; bytes after its end are ignored.
std::string zlib_decompress(std::string_view data) {
  Inflater inflater;
  z_stream& stream = inflater.stream();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 4096> chunk{};
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    int result = inflate(&stream, Z_NO_FLUSH);
    // Appended before the result is examined, because the call that reports Z_STREAM_END can also
    // deliver the last bytes.
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    if (result == Z_STREAM_END) return out;
    if (result == Z_OK) continue;
    // Each round offers a fresh output chunk, so a lack of progress with no input left means the
    // stream stopped early. Empty input ends here too.
    if (result == Z_BUF_ERROR && stream.avail_in == 0) {
      throw DecodeError("bad zlib stream: truncated");
    }
    throw DecodeError(std::string("bad zlib stream: ") +
                      (stream.msg != nullptr ? stream.msg : "corrupt data"));
  }
}

// The key's UTF-8 bytes, also matched when another program stored it as TEXT.
constexpr std::string_view kSelectValue =
    "SELECT value FROM kv WHERE key IN (?1, CAST(?1 AS TEXT)) ORDER BY typeof(key) = 'blob' DESC "
    "LIMIT 1";
// No ordering is needed here, unlike in kSelectValue, where a BLOB key must win over a TEXT key
// with the same bytes.
constexpr std::string_view kSelectExists =
    "SELECT 1 FROM kv WHERE key IN (?1, CAST(?1 AS TEXT)) LIMIT 1";
// Removes both the BLOB and the TEXT form of a key. SQLite treats them as different keys, so a
// TEXT row would otherwise survive beside the newly inserted BLOB row.
constexpr std::string_view kDelete = "DELETE FROM kv WHERE key IN (?1, CAST(?1 AS TEXT))";
constexpr std::string_view kInsert = "INSERT INTO kv (key, value) VALUES (?1, ?2)";

// Rolls an open transaction back unless it was committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so no other connection can change a value between
  // the read and the write in write_all_if.
  explicit Transaction(SqliteDatabase& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!committed_) {
      // Calls SQLite directly and ignores the result, since a destructor must not throw. It also
      // runs when COMMIT itself throws, because committed_ is set only afterwards.
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    db_.exec("COMMIT");
    committed_ = true;
  }

 private:
  SqliteDatabase& db_;
  bool committed_ = false;
};

}  // namespace

// Even an empty value yields a non-empty zlib stream, so a stored empty value stays distinct from
// an absent key.
std::string obscure(std::string_view data) {
  return base64url_encode(zlib_compress(data));
}

std::string unobscure(std::string_view obscured) {
  return zlib_decompress(base64url_decode(obscured));
}

// Assembles each code point and then checks its range. E2 82 AC starts as 2, becomes 0x82, then
// 0x20AC, which passes the three-byte minimum of 0x800. C0 80 yields 0, below 0x80, and is
// rejected as overlong; ED A0 80 yields the surrogate 0xD800.
void check_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    std::uint32_t code_point = 0;
    std::uint32_t minimum = 0;
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code_point = byte & 0x1F;
      minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code_point = byte & 0x0F;
      minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code_point = byte & 0x07;
      minimum = 0x10000;
    } else {
      throw DecodeError("bad UTF-8: invalid start byte");
    }
    if (i + static_cast<std::size_t>(length) > text.size()) {
      throw DecodeError("bad UTF-8: truncated sequence");
    }
    for (int j = 1; j < length; ++j) {
      auto next = static_cast<std::uint8_t>(text[i + j]);
      if ((next & 0xC0) != 0x80) throw DecodeError("bad UTF-8: invalid continuation byte");
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < minimum) throw DecodeError("bad UTF-8: overlong sequence");
    if (code_point > 0x10FFFF) throw DecodeError("bad UTF-8: code point out of range");
    if (code_point >= 0xD800 && code_point <= 0xDFFF) throw DecodeError("bad UTF-8: surrogate");
    i += static_cast<std::size_t>(length);
  }
}

// The paths are made absolute once, so a later change of the process's working folder does not
// move the store.
KvStore::KvStore(std::filesystem::path working_dir)
    : runtime_dir_(std::filesystem::absolute(working_dir) / RUNTIME),
      database_path_(std::filesystem::absolute(working_dir) /
                     (std::string(DATA_FILE) + DATA_FILE_EXTENSION)) {
  std::lock_guard guard(lock_);
  ensure_open();
}

KvStore::~KvStore() = default;

void KvStore::ensure_open() {
  // The folder and the file are checked at every call: if either was removed
  // while the program runs, the store is created afresh instead of writing
  // into a file nobody can see any more.
  if (!std::filesystem::is_directory(runtime_dir_)) {
    db_ = SqliteDatabase();
    // Creates one level only: a missing working folder makes this throw.
    std::filesystem::create_directory(runtime_dir_);
  } else if (db_.is_open() && !std::filesystem::exists(database_path_)) {
    db_ = SqliteDatabase();
  }
  if (db_.is_open()) return;
  // Prepared in a local and moved into db_ last, so a failure during setup leaves db_ closed and
  // the next call tries again.
  SqliteDatabase db(database_path_);
  // Waits up to 5000 milliseconds for another connection's lock before reporting the database as
  // busy.
  sqlite3_busy_timeout(db.get(), 5000);
  db.exec("PRAGMA synchronous=FULL");
  db.exec(
      "CREATE TABLE IF NOT EXISTS kv (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT "
      "ROWID");
  db_ = std::move(db);
}

void KvStore::writeKV(const std::string& k, const std::string& v) {
  std::lock_guard guard(lock_);
  ensure_open();
  // Encoded before the transaction begins, which keeps compression outside the database write
  // lock.
  std::string encoded = obscure(v);
  Transaction transaction(db_);
  auto remove = db_.prepare(kDelete);
  remove.bind_blob(1, k);
  remove.step();
  auto insert = db_.prepare(kInsert);
  insert.bind_blob(1, k);
  insert.bind_blob(2, encoded);
  insert.step();
  transaction.commit();
}

void KvStore::removeKV(const std::string& k) {
  std::lock_guard guard(lock_);
  ensure_open();
  auto remove = db_.prepare(kDelete);
  remove.bind_blob(1, k);
  remove.step();
}

// The caller must hold lock_ and an open transaction. Changes apply in order and each deletes its
// key first, so the last one for a repeated key wins; a change without a value only deletes.
void KvStore::apply(const std::vector<Change>& changes) {
  for (const auto& [key, value] : changes) {
    auto remove = db_.prepare(kDelete);
    remove.bind_blob(1, key);
    remove.step();
    if (!value) continue;
    const std::string encoded = obscure(*value);
    auto insert = db_.prepare(kInsert);
    insert.bind_blob(1, key);
    insert.bind_blob(2, encoded);
    insert.step();
  }
}

void KvStore::write_all(const std::vector<Change>& changes) {
  std::lock_guard guard(lock_);
  ensure_open();
  Transaction transaction(db_);
  apply(changes);
  transaction.commit();
}

// Applies the changes only if accept approves the guard key's decoded value, or nullopt when the
// key is absent. accept runs with lock_ and the write transaction held, so other writers wait for
// it. A refusal, or a guard value that cannot be decoded, leaves the store unchanged through the
// rollback.
bool KvStore::write_all_if(const std::string& guard_key,
                           const std::function<bool(const std::optional<std::string>&)>& accept,
                           const std::vector<Change>& changes) {
  std::lock_guard guard(lock_);
  ensure_open();
  Transaction transaction(db_);
  std::optional<std::string> current = read_encoded(guard_key);
  if (current) current = unobscure(*current);
  if (!accept(current)) return false;
  apply(changes);
  transaction.commit();
  return true;
}

// Returns the value still encoded; callers pass it to unobscure.
std::optional<std::string> KvStore::read_encoded(const std::string& k) {
  auto select = db_.prepare(kSelectValue);
  select.bind_blob(1, k);
  if (!select.step()) return std::nullopt;
  return select.column_bytes(0);
}

std::string KvStore::get_bytes(const std::string& k) {
  std::lock_guard guard(lock_);
  ensure_open();
  std::optional<std::string> encoded = read_encoded(k);
  if (!encoded) throw KeyNotFoundError("key not found: " + k);
  return unobscure(*encoded);
}

// Adds a UTF-8 check to get_bytes, which returns the same value unchecked. The lock is already
// released when the check runs.
std::string KvStore::getV(const std::string& k) {
  std::string text = get_bytes(k);
  check_utf8(text);
  return text;
}

// Looks only for the row, so it can return true for a value that get_bytes fails to decode.
bool KvStore::exist(const std::string& k) {
  std::lock_guard guard(lock_);
  ensure_open();
  auto select = db_.prepare(kSelectExists);
  select.bind_blob(1, k);
  return select.step();
}

}  // namespace tolvira
