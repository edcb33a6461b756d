// A shared library opened while the program runs, for the libraries a feature
// needs only once it is used: each library linked into the program is loaded,
// relocated and initialised before the first window can show.
#pragma once

#include <string>

namespace tolvira {

class SharedLibrary {
 public:
  // Opens `soname` (for example "libcurl.so.4"; on Windows a DLL's file name,
  // looked for beside the executable and in the system folder only, never in
  // the working directory) and binds its symbols at once; throws
  // std::runtime_error with the loader's reason when it cannot. The library
  // stays mapped after the last handle closes: libraries that register
  // process-wide state (TLS, atexit handlers) cannot be unloaded safely.
  explicit SharedLibrary(std::string soname);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const std::string& soname() const { return soname_; }

  // Sets `function` to the library's function `name`, declared by the
  // library's own header (take the type with decltype(&name)); throws
  // std::runtime_error when the library has no such symbol.
  template <typename Function>
  void bind(Function& function, const char* name) const {
    function = reinterpret_cast<Function>(symbol(name));
  }

 private:
  void* symbol(const char* name) const;

  std::string soname_;
  void* handle_;
};

}  // namespace tolvira
