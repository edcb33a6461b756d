// The hub connection string the stack reads from a file or an environment
// variable. Either the reader refuses it with ConnectionStringError, whose
// text is one of its own fixed messages (never a piece of the input, which may
// hold the key), or it yields an http or https endpoint of scheme and host
// only, and a key without ';' or surrounding blanks. Writing that result back
// as a connection string reads the same again, and the client access URL
// built from it stays on the endpoint's host.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "fuzz/support/fuzz_input.h"
#include "server/messaging/messaging_hub.h"

namespace {

using tolvira::fuzzing::check;
namespace server = tolvira::server;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolvira::fuzzing::as_text(data, size);
  server::HubConnection connection;
  try {
    connection = server::parse_connection_string(text);
  } catch (const server::ConnectionStringError& error) {
    check(std::string_view(error.what()).starts_with("the connection string"),
          "a refusal's text is not one of the reader's own messages");
    return 0;
  }

  const std::string& endpoint = connection.endpoint;
  const std::string_view scheme = endpoint.starts_with("https://") ? "https://" : "http://";
  check(endpoint.starts_with(scheme), "the endpoint is not an http or https address");
  const std::string_view host = std::string_view(endpoint).substr(scheme.size());
  check(!host.empty(), "the endpoint has no host");
  check(host.find_first_of("/?#@; \t\r\n") == std::string_view::npos,
        "the endpoint holds more than scheme and host");
  const std::string& key = connection.access_key;
  check(!key.empty(), "an accepted connection string has an empty key");
  check(key.find(';') == std::string::npos, "the key holds a ';'");
  check(!blank(key.front()) && !blank(key.back()), "the key has surrounding blanks");

  const auto again = server::parse_connection_string("Endpoint=" + endpoint + ";AccessKey=" + key);
  check(again.endpoint == endpoint && again.access_key == key,
        "the connection string written back reads differently");

  const tolvira::ManualClock clock;
  server::HubOptions options;
  options.connection = connection;
  options.hub = "captions";
  server::HubMessagingBackend hub(clock, options);
  const std::string url = hub.client_access_url("user-1", {"webpubsub.joinLeaveGroup"});
  const std::string prefix = (scheme == "https://" ? "wss://" : "ws://") + std::string(host) + "/";
  check(url.starts_with(prefix), "the client access URL leaves the endpoint's host");
  check(url.find("?access_token=") != std::string::npos, "the client access URL has no token");
  return 0;
}
