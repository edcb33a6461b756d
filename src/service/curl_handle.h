// RAII owners of libcurl's C handles: copies deleted, moves noexcept.
#pragma once

#include <curl/curl.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace tolvira::curl {

// Holds one reference on libcurl's process-wide state (libcurl counts them).
class GlobalInit {
 public:
  GlobalInit() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
  }
  ~GlobalInit() { curl_global_cleanup(); }
  GlobalInit(const GlobalInit&) = delete;
  GlobalInit& operator=(const GlobalInit&) = delete;
};

class Easy {
 public:
  Easy() : handle_(curl_easy_init()) {
    if (handle_ == nullptr) throw std::runtime_error("libcurl could not create a request");
  }
  ~Easy() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  Easy(Easy&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Easy& operator=(Easy&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }

  CURL* get() const { return handle_; }

  // Percent-encodes `text` for a query string.
  std::string escape(const std::string& text) const {
    char* escaped = curl_easy_escape(handle_, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) throw std::runtime_error("libcurl could not encode a query value");
    std::string result(escaped);
    curl_free(escaped);
    return result;
  }

 private:
  CURL* handle_;
};

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() {
    if (list_ != nullptr) curl_slist_free_all(list_);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }

  void append(const std::string& line) {
    curl_slist* extended = curl_slist_append(list_, line.c_str());
    if (extended == nullptr) throw std::runtime_error("libcurl could not add a header");
    list_ = extended;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace tolvira::curl
