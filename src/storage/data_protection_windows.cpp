// DataProtection on Windows: the Data Protection API for the current user.
#include <windows.h>
// windows.h first: dpapi.h uses its types.
#include <dpapi.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "storage/data_protection.h"

namespace tolvira {
namespace {

// Frees a buffer DPAPI allocated, wiping it first: it may hold a token.
struct BlobFree {
  DWORD size = 0;
  void operator()(BYTE* data) const noexcept {
    SecureZeroMemory(data, size);
    LocalFree(data);
  }
};
using DpapiBuffer = std::unique_ptr<BYTE, BlobFree>;

DATA_BLOB input_blob(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<DWORD>::max()) {
    throw std::length_error("data protection: value too large");
  }
  // DPAPI only reads its input, but its interface takes a non-const pointer.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string take(DATA_BLOB& output) {
  const DpapiBuffer owned(output.pbData, BlobFree{output.cbData});
  return {reinterpret_cast<const char*>(owned.get()), output.cbData};
}

}  // namespace

DataProtection::DataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

DataProtection::~DataProtection() = default;

std::filesystem::path DataProtection::default_key_file() {
  return {};
}

std::string DataProtection::protect(std::string_view plain) {
  DATA_BLOB input = input_blob(plain);
  DATA_BLOB output{};
  // No prompt: the program may be protecting a token on a worker thread.
  if (CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                       &output) == FALSE) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "data protection: CryptProtectData");
  }
  return take(output);
}

std::optional<std::string> DataProtection::unprotect(std::string_view data) {
  // DPAPI refuses what it did not make for this user (plain text, another
  // user's or machine's value, altered bytes); the caller then takes the
  // bytes as plain text.
  if (data.empty()) return std::nullopt;
  DATA_BLOB input = input_blob(data);
  DATA_BLOB output{};
  if (CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                         &output) == FALSE) {
    return std::nullopt;
  }
  return take(output);
}

}  // namespace tolvira
