// Typed accessors over the settings store: one group per stored key. No other
// unit names a store key. Every accessor holds the store lock from its first
// store operation to its last. A stored value that cannot be decoded is logged
// once at ERROR and read as the key's default; a store that cannot be opened,
// read or written throws to the caller.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/data_protection.h"
#include "storage/kv_store.h"

namespace tolvira {

class LocalStorage {
 public:
  // Both collaborators must outlive the accessors.
  LocalStorage(KvStore& store, DataProtection& protection);

  void save_token(const std::string& access, const std::string& refresh);
  // (access, refresh) when both are stored, otherwise ("", ""). A key file that
  // cannot be used also reads as ("", ""), with one ERROR line.
  std::pair<std::string, std::string> get_token();
  void clear_token();
  // A renewal's outcome, stored only while `used_refresh` is still the stored
  // refresh token (a logout or another login in the meantime wins): the new
  // access token next to it, or the pair deleted. Read, check and write are one
  // transaction. Return whether the store was changed.
  bool replace_access_token_if_current(const std::string& used_refresh, const std::string& access);
  bool clear_token_if_current(const std::string& used_refresh);

  void save_username(const std::string& username);
  std::string get_username();
  void clear_username();

  void save_temp_username(const std::string& username);
  std::string get_temp_username();

  void save_channel_id(const std::string& channel_id);
  std::string get_channel_id();
  void save_channel_code(const std::string& channel_code);
  std::string get_channel_code();

  void save_ui_mode(const std::string& ui_mode);
  std::string get_ui_mode();
  void save_font_size(const std::string& value);
  std::string get_font_size();

  // An empty list removes the key, so the next read yields the default.
  void save_display_languages(const std::vector<std::string>& langs);
  std::vector<std::string> get_display_languages();
  void save_source_languages(const std::vector<std::string>& langs);
  std::vector<std::string> get_source_languages();

  void save_audio_source(int mic, int speaker);
  // (mic, speaker); (1, 1) when absent.
  std::pair<int, int> get_audio_source();

  void save_bill_info(const std::string& bill_json_str);
  std::optional<nlohmann::ordered_json> get_bill_info();
  void clear_bill_info();

  // Removes `key` if present.
  void clearKV(const std::string& key);

  KvStore& store() { return store_; }

 private:
  // Whether the raw stored refresh bytes (protected or not) are `used_refresh`.
  bool is_stored_refresh(const std::optional<std::string>& stored, const std::string& used_refresh);
  std::string get_text(const char* key, const std::string& fallback);
  std::vector<std::string> get_list(const char* key, const std::vector<std::string>& fallback);
  void save_list(const char* key, const std::vector<std::string>& items);
  // The token stored under `key`: unprotected, or taken as plain text when it
  // was stored without protection. Throws DecodeError.
  std::string read_protected(const std::string& key);

  KvStore& store_;
  DataProtection& protection_;
};

}  // namespace tolvira
