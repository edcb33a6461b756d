#include "storage/local_config.h"

#include <algorithm>
#include <stdexcept>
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
  if (std::find(codes.begin(), codes.end(), LANG_ORIGINAL) != codes.end()) {
    names.push_back(LANG_ORIGINAL);
  }
  return names;
}

std::filesystem::path resolve_resource_dir(const std::filesystem::path& program_dir,
                                           std::string_view setting) {
  if (setting.empty()) return program_dir;
  return (program_dir / std::filesystem::path(setting)).lexically_normal();
}

std::filesystem::path resource_dir() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // No /proc: fall back to the working directory, where a build run from its
  // own folder finds its images too.
  const auto program_dir = error ? std::filesystem::current_path() : executable.parent_path();
  return resolve_resource_dir(program_dir, build_config::kResourceDir);
}

std::filesystem::path resource_path(std::string_view relative_path) {
  return resource_dir() / std::filesystem::path(relative_path);
}

}  // namespace tolvira
