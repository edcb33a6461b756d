/*
 * Makes one blocking HTTP POST through a libcurl easy handle and returns the outcome as a value.
 * post_outbound sets the handle up, then curl feeds the reply to collect, which appends it to the
 * reply's body through a Sink. Failures come back in the reply's result field.
 */
#include "server/outbound/outbound_post.h"

#include <memory>

namespace tolvira::server {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
  std::string* body;
  std::size_t limit;
};

// Returning fewer bytes than curl offered makes it stop with CURLE_WRITE_ERROR. A piece is kept
// whole or not at all: with a limit of 10 and 8 bytes held, a piece of 3 is refused and the 8
// remain.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto& sink = *static_cast<Sink*>(target);
  const std::size_t bytes = size * count;
  if (sink.body->size() + bytes > sink.limit) return 0;  // ends the transfer
  sink.body->append(data, bytes);
  return bytes;
}

}  // namespace

OutboundReply post_outbound(const std::string& url, const std::vector<std::string>& headers,
                            std::string_view body, std::size_t max_reply_bytes,
                            long timeout_seconds) {
  OutboundReply reply;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    reply.result = CURLE_FAILED_INIT;
    return reply;
  }
  std::unique_ptr<curl_slist, HeaderListDeleter> header_list;
  for (const std::string& line : headers) {
    curl_slist* list = curl_slist_append(header_list.get(), line.c_str());
    if (list == nullptr) {
      reply.result = CURLE_OUT_OF_MEMORY;
      return reply;
    }
    // Appending to a non-empty list returns the same head, so ownership is released first;
    // otherwise reset would free the list it is about to hold.
    static_cast<void>(header_list.release());
    header_list.reset(list);
  }
  Sink sink{&reply.body, max_reply_bytes};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so `body` must outlive the transfer. The explicit
  // size is needed because a string_view has no guaranteed terminator.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, timeout_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https,http");
  reply.result = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace tolvira::server
