// SharedLibrary on Windows. A DLL is looked for beside the executable and in the
// system folder only, never in the working directory or on PATH, so a file
// planted in the folder the program was started from cannot be loaded in place
// of the program's own library.
#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "common/shared_library.h"
#include "common/windows_text.h"

namespace tolvira {
namespace {

constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

HMODULE module_of(void* handle) {
  return static_cast<HMODULE>(handle);
}

HMODULE load(const std::string& name) {
  HMODULE module = LoadLibraryExW(windows::to_wide(name).c_str(), nullptr, kSearchFlags);
  if (module == nullptr) {
    const DWORD code = GetLastError();
    throw std::runtime_error("could not load " + name + ": " + windows::system_message(code));
  }
  // Pin the module, as the loader on Linux keeps a library mapped: libraries
  // that register process-wide state (TLS callbacks, atexit handlers) cannot
  // be unloaded safely.
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(module), &pinned);
  return module;
}

}  // namespace

SharedLibrary::SharedLibrary(std::string soname)
    : soname_(std::move(soname)), handle_(load(soname_)) {}

SharedLibrary::~SharedLibrary() {
  FreeLibrary(module_of(handle_));
}

void* SharedLibrary::symbol(const char* name) const {
  const FARPROC address = GetProcAddress(module_of(handle_), name);
  if (address == nullptr) {
    const DWORD code = GetLastError();
    throw std::runtime_error(soname_ + " has no function " + name + ": " +
                             windows::system_message(code));
  }
  return reinterpret_cast<void*>(address);
}

}  // namespace tolvira
