// Per-user protection of the stored tokens.
// Linux: AES-256-GCM under a random 32-byte key kept in a file readable by the
// user alone (mode 0600). Protected bytes carry a magic prefix and a version
// byte, so anything else is recognised as unprotected.
// Windows (data_protection_windows.cpp): the Data Protection API for the
// current user (CryptProtectData), whose key Windows keeps with the user's
// profile; there is no key file, and bytes DPAPI does not accept as its own for
// this user are recognised as unprotected.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvira {

class DataProtection {
 public:
  // The key is read from `key_file` at first use, or created there (with any
  // missing parent folders, mode 0700) when the file does not exist. An
  // existing key file must be a regular file (not a symbolic link) of this
  // user with no group or other permissions, holding exactly the key.
  // Windows ignores `key_file`.
  explicit DataProtection(std::filesystem::path key_file);
  ~DataProtection();

  DataProtection(const DataProtection&) = delete;
  DataProtection& operator=(const DataProtection&) = delete;

  // $XDG_DATA_HOME/tolvira/key, or ~/.local/share/tolvira/key (the account's
  // home folder when HOME is unset). Empty on Windows, which needs no key file.
  static std::filesystem::path default_key_file();

  // Encrypts `plain`. Throws std::system_error when the key file cannot be read
  // or created (on Windows: when DPAPI refuses), std::runtime_error when
  // encryption fails.
  std::string protect(std::string_view plain);
  // The plain bytes, or nullopt when `data` was not protected with this key
  // (no magic prefix, unknown version, wrong key, altered bytes). Throws
  // std::system_error when an existing key file cannot be read.
  std::optional<std::string> unprotect(std::string_view data);

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
#ifndef _WIN32
  static constexpr std::size_t kKeySize = 32;
  using Key = std::array<unsigned char, kKeySize>;

  const Key& key();
  // Creates a new key file holding a fresh `key`; false when a file appeared at
  // the path first (the caller then reads that one).
  bool create_key_file(Key& key);

  std::mutex mutex_;
  std::optional<Key> key_;
#endif
  std::filesystem::path key_file_;
};

}  // namespace tolvira
