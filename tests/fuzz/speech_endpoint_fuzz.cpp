// The speech endpoint built from the region the account service hands out. A
// region decides where the microphone's audio and the speech token go, so the
// endpoint must stay on the template's host: either the configuration refuses
// the region (an exception), or the region is one DNS label and the endpoint's
// host, read the way the recogniser reads it, is the template's host with that
// label in place. The first line of the input picks the template (by name or
// by its bytes), the rest is the region.
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_input.h"
#include "speech/sdk/speech_sdk.h"

namespace {

using tolvira::fuzzing::check;

struct Template {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<Template, 3> kTemplates = {{
    {"cloud", "wss://{region}.stt.speech.microsoft.com"},
    {"cloud_port", "wss://{region}.stt.speech.microsoft.com:443/prefix"},
    {"local", "ws://127.0.0.1:8765"},
}};

// One DNS label: letters, digits and inner hyphens, 1 to 63 characters.
bool dns_label(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The host of a ws:// or wss:// address as the recogniser reads it: the
// authority runs to the first '/', the port follows its last ':'.
std::string host_of(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view authority = address.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return std::string(authority);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [name, region] =
      tolvira::fuzzing::split_first_line(tolvira::fuzzing::as_text(data, size));
  Template chosen = kTemplates[tolvira::fuzzing::pick(name, kTemplates.size())];
  for (const Template& candidate : kTemplates) {
    if (candidate.name == name) chosen = candidate;
  }

  std::string endpoint;
  try {
    endpoint = tolvira::speechsdk::SpeechConfig::from_authorization_token(
                   "speech-token", std::string(region), std::string(chosen.text))
                   .endpoint();
  } catch (const std::exception&) {
    return 0;  // the region was refused
  }
  std::string expected_host = host_of(chosen.text);
  const std::size_t placeholder = expected_host.find("{region}");
  if (placeholder == std::string::npos) {
    check(host_of(endpoint) == expected_host, "a region moved a fixed endpoint's host");
    return 0;
  }
  check(dns_label(region), "a region that is not one DNS label was put into the endpoint");
  expected_host.replace(placeholder, 8, region);
  check(host_of(endpoint) == expected_host, "the region moved the endpoint to another host");
  return 0;
}
