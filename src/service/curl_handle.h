// libcurl, loaded when the first request is made, and RAII owners of its C
// handles (copies deleted, moves noexcept). Loading it at start-up would delay
// the first window: with its TLS, LDAP and Kerberos dependencies it is a
// quarter of the program's shared libraries.
#pragma once

#include <curl/curl.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "common/shared_library.h"

namespace tolvira::curl {

#ifdef _WIN32
// curl's own build names its DLL libcurl.dll; it is shipped beside the program,
// where the loader looks for it.
inline constexpr const char* kLibrarySoname = "libcurl.dll";
#else
// The library the program is built against; its SONAME has been stable since
// libcurl 7.16.
inline constexpr const char* kLibrarySoname = "libcurl.so.4";
#endif

// The libcurl functions the program calls, with the library's own signatures.
struct Api {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_global_cleanup) global_cleanup = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_easy_escape) easy_escape = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The loaded library holding one reference on libcurl's process-wide state
// (libcurl counts them). Throws std::runtime_error when the library cannot be
// loaded, lacks a function or cannot be initialised.
class Library {
 public:
  explicit Library(std::string soname = kLibrarySoname) : library_(std::move(soname)) {
    library_.bind(api_.global_init, "curl_global_init");
    library_.bind(api_.global_cleanup, "curl_global_cleanup");
    library_.bind(api_.easy_init, "curl_easy_init");
    library_.bind(api_.easy_cleanup, "curl_easy_cleanup");
    library_.bind(api_.easy_setopt, "curl_easy_setopt");
    library_.bind(api_.easy_perform, "curl_easy_perform");
    library_.bind(api_.easy_strerror, "curl_easy_strerror");
    library_.bind(api_.easy_escape, "curl_easy_escape");
    library_.bind(api_.free, "curl_free");
    library_.bind(api_.slist_append, "curl_slist_append");
    library_.bind(api_.slist_free_all, "curl_slist_free_all");
    if (api_.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
  }
  ~Library() { api_.global_cleanup(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const Api& api() const { return api_; }

 private:
  SharedLibrary library_;
  Api api_;
};

class Easy {
 public:
  explicit Easy(const Api& api) : api_(&api), handle_(api.easy_init()) {
    if (handle_ == nullptr) throw std::runtime_error("libcurl could not create a request");
  }
  ~Easy() {
    if (handle_ != nullptr) api_->easy_cleanup(handle_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  Easy(Easy&& other) noexcept : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
  Easy& operator=(Easy&& other) noexcept {
    std::swap(api_, other.api_);
    std::swap(handle_, other.handle_);
    return *this;
  }

  CURL* get() const { return handle_; }

  // Sets one option; throws std::runtime_error with libcurl's reason when it
  // is refused.
  template <typename Value>
  void set(CURLoption option, Value value) const {
    const CURLcode code = api_->easy_setopt(handle_, option, value);
    if (code != CURLE_OK) throw std::runtime_error(api_->easy_strerror(code));
  }

  // Percent-encodes `text` for a query string.
  std::string escape(const std::string& text) const {
    char* escaped = api_->easy_escape(handle_, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) throw std::runtime_error("libcurl could not encode a query value");
    std::string result(escaped);
    api_->free(escaped);
    return result;
  }

 private:
  const Api* api_;
  CURL* handle_;
};

class HeaderList {
 public:
  explicit HeaderList(const Api& api) : api_(&api) {}
  ~HeaderList() {
    if (list_ != nullptr) api_->slist_free_all(list_);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  HeaderList(HeaderList&& other) noexcept
      : api_(other.api_), list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    std::swap(api_, other.api_);
    std::swap(list_, other.list_);
    return *this;
  }

  void append(const std::string& line) {
    curl_slist* extended = api_->slist_append(list_, line.c_str());
    if (extended == nullptr) throw std::runtime_error("libcurl could not add a header");
    list_ = extended;
  }
  curl_slist* get() const { return list_; }

 private:
  const Api* api_;
  curl_slist* list_ = nullptr;
};

}  // namespace tolvira::curl
