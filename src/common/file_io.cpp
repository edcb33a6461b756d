/*
 * Wraps the append-open, modification-time and calendar calls of the C library in one set of
 * functions with a Windows body and a POSIX body, chosen at compile time, so callers need no
 * platform test.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#endif

namespace tolvira {

#ifdef _WIN32

int open_private_append(const std::filesystem::path& path) {
  // _O_BINARY keeps '\n' as one byte, so a caller's byte count matches the file's size.
  return ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

std::optional<double> modified_seconds(const std::filesystem::path& path) {
  struct _stat64 info {};
  if (::_wstat64(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtime);
}

std::tm local_time_parts(std::time_t seconds) {
  std::tm parts{};
  // localtime_s takes the result first and returns its error code directly, whereas the POSIX
  // branch reads errno.
  if (const errno_t error = ::localtime_s(&parts, &seconds); error != 0) {
    throw std::system_error(error, std::generic_category(), "localtime_s");
  }
  return parts;
}

std::tm utc_time_parts(std::time_t seconds) {
  std::tm parts{};
  if (const errno_t error = ::gmtime_s(&parts, &seconds); error != 0) {
    throw std::system_error(error, std::generic_category(), "gmtime_s");
  }
  return parts;
}

#else

int open_private_append(const std::filesystem::path& path) {
  // The mode counts only when this call creates the file; an existing one keeps its permissions.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

std::optional<double> modified_seconds(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // st_mtime holds whole seconds, so any fraction is lost.
  return static_cast<double>(info.st_mtime);
}

std::tm local_time_parts(std::time_t seconds) {
  std::tm parts{};
  if (::localtime_r(&seconds, &parts) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "localtime_r");
  }
  return parts;
}

std::tm utc_time_parts(std::time_t seconds) {
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "gmtime_r");
  }
  return parts;
}

#endif

}  // namespace tolvira
