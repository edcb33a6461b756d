/*
 * Keeps settings as text under fixed keys and turns them back into typed values when read. Setters
 * build one string and hand it to the store; getters take the store lock, answer an absent key
 * with a default, and decode inside a try block so that a damaged value ends in the default too.
 * Tokens also pass through DataProtection on the way in and out. The conditional token methods
 * compare the stored refresh token inside the write transaction, so a slow renewal cannot
 * overwrite a newer login.
 */
#include "storage/local_storage.h"

#include <charconv>
#include <mutex>
#include <system_error>

#include "common/bounded_json.h"
#include "common/translator_logger.h"
#include "storage/local_config.h"

namespace tolvira {
namespace {

constexpr const char* kKeyAccess = "ac";
constexpr const char* kKeyRefresh = "re";
constexpr const char* kKeyUsername = "username";
constexpr const char* kKeyTempUsername = "temp_username";
constexpr const char* kKeyChannelId = "channel_id";
constexpr const char* kKeyChannelCode = "channel_code";
constexpr const char* kKeyUiMode = "ui_mode";
constexpr const char* kKeyFontSize = "font_size";
constexpr const char* kKeyDisplayLangs = "display_langs";
constexpr const char* kKeySourceLangs = "source_langs";
constexpr const char* kKeyAudioSource = "audio_source";
constexpr const char* kKeyBillDetail = "bill_detail";

// A stored value that cannot be decoded is reported once and replaced by the
// key's default, so a damaged store never stops the program. The message names
// the key and the fault, never the value (it may be a token).
void report_bad_value(const char* key, const std::exception& error) {
  get_logger()->error("stored setting '{}' cannot be read, using its default: {}", key,
                      error.what());
}

// Items are not escaped, so an item must not contain a comma itself; {"English", "French"} becomes
// "English,French".
std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    text += items[i];
  }
  return text;
}

// The result has at least one element: "" gives {""}, and "a,,b" gives {"a", "", "b"}. Empty parts
// are kept, so the number of parts is the number of commas plus one.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

int parse_int(const std::string& text) {
  int value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [next, error] = std::from_chars(begin, end, value);
  // from_chars stops quietly at the first character it cannot use, so "12x" is caught only by
  // comparing next with end. A number too large for int sets the error. A leading minus is
  // accepted, a leading plus or space is not. DecodeError lets the caller treat all of these like
  // a damaged stored value.
  if (error != std::errc() || next != end || text.empty()) {
    throw DecodeError("not a decimal integer");
  }
  return value;
}

}  // namespace

LocalStorage::LocalStorage(KvStore& store, DataProtection& protection)
    : store_(store), protection_(protection) {}

// The lock spans exist and getV: without it another thread could remove the key in between, and
// getV would throw KeyNotFoundError, which is not caught here. The store's own locking inside
// these calls is harmless because the mutex is recursive.
std::string LocalStorage::get_text(const char* key, const std::string& fallback) {
  std::lock_guard guard(store_.lock());
  if (!store_.exist(key)) return fallback;
  try {
    return store_.getV(key);
  } catch (const DecodeError& error) {
    report_bad_value(key, error);
    return fallback;
  }
}

std::string LocalStorage::read_protected(const std::string& key) {
  std::string bytes = store_.get_bytes(key);
  if (auto plain = protection_.unprotect(bytes)) bytes = std::move(*plain);
  // Without our header the bytes are the token itself, stored before tokens
  // were protected; the next save stores it protected.
  check_utf8(bytes);
  return bytes;
}

void LocalStorage::save_token(const std::string& access, const std::string& refresh) {
  // Both tokens are protected before the store is touched, so an exception here leaves the old
  // pair as it was. The single transaction below then keeps an access token from being stored
  // beside the refresh token of another login.
  std::string protected_access = protection_.protect(access);
  std::string protected_refresh = protection_.protect(refresh);
  store_.write_all(
      {{kKeyAccess, std::move(protected_access)}, {kKeyRefresh, std::move(protected_refresh)}});
}

bool LocalStorage::is_stored_refresh(const std::optional<std::string>& stored,
                                     const std::string& used_refresh) {
  // An absent refresh token matches nothing, not even an empty `used_refresh`, so a renewal that
  // finishes after a logout changes nothing.
  if (!stored) return false;
  std::string plain = *stored;
  // The comparison is made on plain text, so a token stored with or without protection can match.
  if (auto unprotected = protection_.unprotect(plain)) plain = std::move(*unprotected);
  return plain == used_refresh;
}

bool LocalStorage::replace_access_token_if_current(const std::string& used_refresh,
                                                   const std::string& access) {
  std::string protected_access = protection_.protect(access);
  // The guard reads the refresh key while the change touches only the access key. If a renewal
  // began with refresh token R1 and a new login has stored R2 since, the check fails, the call
  // returns false and the new login's access token stays.
  return store_.write_all_if(kKeyRefresh,
                             [&](const std::optional<std::string>& stored) {
                               return is_stored_refresh(stored, used_refresh);
                             },
                             {{kKeyAccess, std::move(protected_access)}});
}

bool LocalStorage::clear_token_if_current(const std::string& used_refresh) {
  // The same guard as for a replacement, but both keys are removed together, so a rejected renewal
  // signs out only the login it belonged to.
  return store_.write_all_if(kKeyRefresh,
                             [&](const std::optional<std::string>& stored) {
                               return is_stored_refresh(stored, used_refresh);
                             },
                             {{kKeyAccess, std::nullopt}, {kKeyRefresh, std::nullopt}});
}

std::pair<std::string, std::string> LocalStorage::get_token() {
  std::lock_guard guard(store_.lock());
  // Half a pair counts as no login, so callers never receive one token without the other.
  if (!store_.exist(kKeyAccess) || !store_.exist(kKeyRefresh)) return {"", ""};
  // Tracks which token is being read, so the error message in the handler names the key that
  // failed.
  const char* key = kKeyAccess;
  try {
    std::string access = read_protected(kKeyAccess);
    key = kKeyRefresh;
    std::string refresh = read_protected(kKeyRefresh);
    return {std::move(access), std::move(refresh)};
  } catch (const DecodeError& error) {
    report_bad_value(key, error);
    return {"", ""};
  } catch (const std::system_error& error) {
    // The key file is missing its mark (a folder, a link, another owner...):
    // the tokens cannot be read, and the user signs in again once it is mended.
    get_logger()->error("stored tokens cannot be read: {}", error.what());
    return {"", ""};
  }
}

void LocalStorage::clear_token() {
  store_.write_all({{kKeyAccess, std::nullopt}, {kKeyRefresh, std::nullopt}});
}

void LocalStorage::save_username(const std::string& username) {
  store_.writeKV(kKeyUsername, username);
}
std::string LocalStorage::get_username() {
  return get_text(kKeyUsername, "");
}
void LocalStorage::clear_username() {
  clearKV(kKeyUsername);
}

void LocalStorage::save_temp_username(const std::string& username) {
  store_.writeKV(kKeyTempUsername, username);
}
std::string LocalStorage::get_temp_username() {
  return get_text(kKeyTempUsername, "");
}

void LocalStorage::save_channel_id(const std::string& channel_id) {
  store_.writeKV(kKeyChannelId, channel_id);
}
std::string LocalStorage::get_channel_id() {
  return get_text(kKeyChannelId, "");
}

void LocalStorage::save_channel_code(const std::string& channel_code) {
  store_.writeKV(kKeyChannelCode, channel_code);
}
std::string LocalStorage::get_channel_code() {
  return get_text(kKeyChannelCode, "");
}

void LocalStorage::save_ui_mode(const std::string& ui_mode) {
  store_.writeKV(kKeyUiMode, ui_mode);
}
std::string LocalStorage::get_ui_mode() {
  return get_text(kKeyUiMode, UI_MODE_Light);
}

void LocalStorage::save_font_size(const std::string& value) {
  store_.writeKV(kKeyFontSize, value);
}
std::string LocalStorage::get_font_size() {
  return get_text(kKeyFontSize, FONT_OPTION_MEDIUM);
}

void LocalStorage::save_list(const char* key, const std::vector<std::string>& items) {
  // An empty list cannot be stored as joined text: it would become "", which split reads back as
  // one empty name instead of the default.
  if (items.empty()) {
    clearKV(key);
  } else {
    store_.writeKV(key, join(items));
  }
}

// Uses the same lock span and fallback as get_text. The names come back in the order they were
// saved and are not checked against the supported languages.
std::vector<std::string> LocalStorage::get_list(const char* key,
                                                const std::vector<std::string>& fallback) {
  std::lock_guard guard(store_.lock());
  if (!store_.exist(key)) return fallback;
  try {
    return split(store_.getV(key));
  } catch (const DecodeError& error) {
    report_bad_value(key, error);
    return fallback;
  }
}

void LocalStorage::save_display_languages(const std::vector<std::string>& langs) {
  save_list(kKeyDisplayLangs, langs);
}
std::vector<std::string> LocalStorage::get_display_languages() {
  return get_list(kKeyDisplayLangs, {LANG_ORIGINAL});
}

void LocalStorage::save_source_languages(const std::vector<std::string>& langs) {
  save_list(kKeySourceLangs, langs);
}
std::vector<std::string> LocalStorage::get_source_languages() {
  return get_list(kKeySourceLangs, {"English"});
}

void LocalStorage::save_audio_source(int mic, int speaker) {
  // The order is fixed, microphone first: mic 1 and speaker 0 are stored as "1,0", and
  // get_audio_source relies on that order.
  store_.writeKV(kKeyAudioSource, std::to_string(mic) + "," + std::to_string(speaker));
}

std::pair<int, int> LocalStorage::get_audio_source() {
  const std::pair<int, int> fallback{1, 1};
  std::lock_guard guard(store_.lock());
  if (!store_.exist(kKeyAudioSource)) return fallback;
  try {
    auto parts = split(store_.getV(kKeyAudioSource));
    // "1" gives one part and "1,0,1" gives three; both are rejected. If either number fails to
    // parse, the whole pair falls back to (1, 1), so a stored half is never mixed with a default
    // half.
    if (parts.size() != 2) throw DecodeError("not two integers joined with ','");
    return {parse_int(parts[0]), parse_int(parts[1])};
  } catch (const DecodeError& error) {
    report_bad_value(kKeyAudioSource, error);
    return fallback;
  }
}

// The text is stored as given, without parsing; its form is checked when get_bill_info reads it.
void LocalStorage::save_bill_info(const std::string& bill_json_str) {
  store_.writeKV(kKeyBillDetail, bill_json_str);
}

std::optional<nlohmann::ordered_json> LocalStorage::get_bill_info() {
  std::lock_guard guard(store_.lock());
  if (!store_.exist(kKeyBillDetail)) return std::nullopt;
  try {
    // Text that decodes but is not valid JSON raises a JSON exception rather than DecodeError,
    // hence the two handlers below. Both log and fall through to the nullopt at the end, so the
    // caller sees a damaged record as an absent one. A valid array or number is turned away by the
    // object check.
    auto bill = parse_bounded_json(store_.getV(kKeyBillDetail));
    if (!bill.is_object()) throw DecodeError("billing record is not a JSON object");
    return bill;
  } catch (const DecodeError& error) {
    report_bad_value(kKeyBillDetail, error);
  } catch (const nlohmann::json::exception& error) {
    report_bad_value(kKeyBillDetail, error);
  }
  return std::nullopt;
}

void LocalStorage::clear_bill_info() {
  clearKV(kKeyBillDetail);
}

// The lock makes the check and the removal one step, and an absent key causes no write.
void LocalStorage::clearKV(const std::string& key) {
  std::lock_guard guard(store_.lock());
  if (store_.exist(key)) store_.removeKV(key);
}

}  // namespace tolvira
