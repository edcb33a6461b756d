/*
 * Converts between UTF-8 and UTF-16 and turns Windows error codes into text. Both conversions call
 * the API twice, first with no buffer to learn the length, then to fill a string of that size;
 * system_message() passes its text through to_utf8().
 */
#include "common/windows_text.h"

#include <windows.h>

#include <limits>
#include <memory>
#include <stdexcept>

namespace tolvira::windows {
namespace {

int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error("text too long for the Windows API");
  }
  return static_cast<int>(size);
}

struct LocalFreeDeleter {
  void operator()(wchar_t* buffer) const noexcept { LocalFree(buffer); }
};

}  // namespace

std::wstring to_wide(std::string_view text) {
  // The API rejects a length of zero, so empty text returns before the calls.
  if (text.empty()) return {};
  const int length = checked_length(text.size());
  const int wide_length = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), wide_length);
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = checked_length(text.size());
  const int utf8_length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(utf8_length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), utf8_length, nullptr, nullptr);
  return utf8;
}

std::string system_message(unsigned long code) {
  wchar_t* raw = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address in
  // `raw`, hence the cast; on failure `raw` stays null.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalFreeDeleter> buffer(raw);
  std::wstring_view message(buffer.get(), buffer ? length : 0);
  // Strips the ending so that the code can follow: "Access is denied.\r\n" for code 5 becomes
  // "Access is denied (error 5)".
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.remove_suffix(1);
  }
  if (message.empty()) return "error " + std::to_string(code);
  return to_utf8(message) + " (error " + std::to_string(code) + ")";
}

}  // namespace tolvira::windows
