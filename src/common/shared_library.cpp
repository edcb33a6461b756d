/*
 * Loads a library with dlopen and looks its functions up with dlsym, turning each failure into an
 * exception that carries dlerror's text.
 */
#include "common/shared_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <utility>

namespace tolvira {
namespace {

std::string loader_error() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

SharedLibrary::SharedLibrary(std::string soname)
    : soname_(std::move(soname)),
      handle_(dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
  if (handle_ == nullptr) {
    throw std::runtime_error("could not load " + soname_ + ": " + loader_error());
  }
}

SharedLibrary::~SharedLibrary() {
  dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  // Clears any older error, so a symbol that resolves to null reports "unknown reason" and not a
  // stale message.
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    throw std::runtime_error(soname_ + " has no function " + name + ": " + loader_error());
  }
  return address;
}

}  // namespace tolvira
