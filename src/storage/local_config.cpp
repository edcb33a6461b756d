/*
 * Converts between language names and codes by map lookup, and the conversions differ in how they
 * treat an unknown entry: one throws, one passes it through, one drops it. The rest locates
 * shipped files: the executable's folder is read anew on each call, combined with the build-time
 * setting, and the requested relative path is appended. No state is kept between calls.
 */
#include "storage/local_config.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

#include "resource_config.h"

namespace tolvira {

std::vector<std::string> get_lang_complete_codes(const std::vector<std::string>& langs) {
  std::vector<std::string> codes;
  codes.reserve(langs.size());
  for (const auto& lang : langs) {
    auto found = LANG_CODE_COMPLETE_MAP.find(lang);
    if (found == LANG_CODE_COMPLETE_MAP.end()) {
      throw std::out_of_range("unsupported language: " + lang);
    }
    codes.push_back(found->second);
  }
  return codes;
}

std::vector<std::string> get_lang_simple_code(const std::vector<std::string>& langs) {
  std::vector<std::string> codes;
  codes.reserve(langs.size());
  for (const auto& lang : langs) {
    auto found = LANG_CODE_MAP.find(lang);
    codes.push_back(found == LANG_CODE_MAP.end() ? lang : found->second);
  }
  return codes;
}

std::vector<std::string> get_lang_from_code(const std::vector<std::string>& codes) {
  std::vector<std::string> names;
  for (const auto& code : codes) {
    auto found = CODE_LANG_MAP.find(code);
    if (found != CODE_LANG_MAP.end()) names.push_back(found->second);
  }
  // LANG_ORIGINAL is no key of CODE_LANG_MAP, so the loop has skipped it: {"original", "fr", "en"}
  // gives {"French", "English", "original"}.
  if (std::find(codes.begin(), codes.end(), LANG_ORIGINAL) != codes.end()) {
    names.push_back(LANG_ORIGINAL);
  }
  return names;
}

std::filesystem::path resolve_resource_dir(const std::filesystem::path& program_dir,
                                           std::string_view setting) {
  if (setting.empty()) return program_dir;
  // The normalisation works on the text alone, so the folder need not exist: "/opt/app/bin" with
  // "../share/tolvira" gives "/opt/app/share/tolvira".
  return (program_dir / std::filesystem::path(setting)).lexically_normal();
}

namespace {

// The folder of the running executable; the working directory where it cannot
// be read, where a build run from its own folder finds its images too.
std::filesystem::path program_dir() {
#ifdef _WIN32
  // The executable's own path, however long.
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::filesystem::current_path();
    // A path that does not fit is cut off and the returned length equals the buffer size, so only
    // a smaller length proves the path complete. Otherwise the buffer doubles, from 260 to 520
    // characters and so on.
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
#else
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : executable.parent_path();
#endif
}

}  // namespace

std::filesystem::path resource_dir() {
  return resolve_resource_dir(program_dir(), build_config::kResourceDir);
}

std::filesystem::path resource_path(std::string_view relative_path) {
  return resource_dir() / std::filesystem::path(relative_path);
}

}  // namespace tolvira
