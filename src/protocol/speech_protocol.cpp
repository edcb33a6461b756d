/*
 * Builds and parses the text and binary frames of a speech connection and turns recognition bodies
 * into results. Both parsers share parse_headers, which lower-cases names so that Message can look
 * them up by lower-case key, and both refuse a frame without a path. The result builders read
 * absent or wrongly typed members as empty or zero and shift offsets by the caller's base. Nothing
 * is kept between calls: the request id, the first-frame flag and the base ticks are the caller's
 * to track.
 */
#include "protocol/speech_protocol.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "common/bounded_json.h"
#include "common/file_io.h"
#include "common/url_text.h"

namespace tolvira::speechsdk::protocol {
namespace {

using Json = nlohmann::ordered_json;

// Returns a view into the same characters, so it must not outlive them. A carriage return is
// removed at the end only.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Parses "Name: value" lines separated by CRLF; false on a line without ':'.
bool parse_headers(std::string_view block, std::map<std::string, std::string>& headers) {
  while (!block.empty()) {
    auto end = block.find("\r\n");
    // When no CRLF is left, end is npos and the rest of the block is the line. This happens for
    // the last header of a text frame, whose CRLF is part of the blank-line separator.
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    if (line.empty()) continue;
    auto colon = line.find(':');
    // Only the first colon splits, so a value such as "12:00:00" keeps its own colons. A line with
    // an empty name fails the whole block.
    if (colon == std::string_view::npos || colon == 0) return false;
    // A name that occurs twice keeps the later value, whatever the case it was written in.
    headers[ascii_lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return true;
}

// Writes the lowest byte first: 16000 is 0x3E80, so four bytes come out as 80 3E 00 00.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFU));
}

std::uint64_t ticks_of(const Json& body, const char* member) {
  // On a JSON value that is not an object, find returns end(), so such a body reads as 0 instead
  // of throwing.
  auto found = body.find(member);
  if (found == body.end() || !found->is_number()) return 0;
  // Unsigned counts skip the double below, which is exact only up to 2^53.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // A peer's number may be negative, fractional or past what 64 bits hold
  // (2^64 as a double): those read as 0 and the largest count.
  auto value = found->get<double>();
  if (!(value > 0)) return 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined in C++, so the limit is
  // tested before the cast. A value like 12.7 passes and is cut to 12.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::string language_of(const Json& body) {
  auto primary = body.find("PrimaryLanguage");
  if (primary == body.end() || !primary->is_object()) return "";
  auto language = primary->find("Language");
  return language != primary->end() && language->is_string() ? language->get<std::string>() : "";
}

std::string string_member(const Json& body, const char* member) {
  auto found = body.find(member);
  return found != body.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

std::string Message::header(const std::string& lower_name) const {
  auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

std::string new_id() {
  unsigned char bytes[16];
  // The system's random device fills all 16 bytes when OpenSSL's generator reports failure.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve(32);
  for (unsigned char byte : bytes) {
    id.push_back(kHex[byte >> 4U]);
    id.push_back(kHex[byte & 0x0FU]);
  }
  return id;
}

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // The milliseconds and the seconds come from the same clock reading; two readings could straddle
  // a second and give a time that is off by almost one.
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t seconds = system_clock::to_time_t(now);
  const std::tm utc = utc_time_parts(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char result[40];
  std::snprintf(result, sizeof result, "%s.%03dZ", text, static_cast<int>(millis));
  return result;
}

std::string text_message(std::string_view path, std::string_view request_id, std::string_view body,
                         std::string_view content_type) {
  std::string frame;
  frame.reserve(160 + body.size());
  frame.append("Path: ").append(path).append("\r\n");
  frame.append("X-RequestId: ").append(request_id).append("\r\n");
  frame.append("X-Timestamp: ").append(timestamp()).append("\r\n");
  // The second CRLF is the blank line at which parse_text_message cuts, so the content type has to
  // stay the last header.
  frame.append("Content-Type: ").append(content_type).append("\r\n\r\n");
  frame.append(body);
  return frame;
}

std::string binary_message(const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view payload) {
  std::string block;
  for (const auto& [name, value] : headers) block.append(name).append(": ").append(value) += "\r\n";
  // The length prefix has 16 bits, so a longer block could not be described and throws before a
  // frame is built.
  if (block.size() > 0xFFFF) throw std::length_error("binary message headers too long");
  std::string frame;
  frame.reserve(2 + block.size() + payload.size());
  // High byte first: a 300-byte block is 0x012C and gives the bytes 01 2C.
  frame.push_back(static_cast<char>((block.size() >> 8U) & 0xFFU));
  frame.push_back(static_cast<char>(block.size() & 0xFFU));
  frame.append(block);
  frame.append(payload);
  return frame;
}

std::string audio_message(std::string_view request_id, std::string_view payload, bool first) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Path", "audio"}, {"X-RequestId", std::string(request_id)}, {"X-Timestamp", timestamp()}};
  if (first) headers.emplace_back("Content-Type", "audio/x-wav");
  return binary_message(headers, payload);
}

std::optional<Message> parse_text_message(std::string_view frame) {
  // The first blank line ends the headers; later ones belong to the body and are kept.
  auto split = frame.find("\r\n\r\n");
  if (split == std::string_view::npos) return std::nullopt;
  Message message;
  if (!parse_headers(frame.substr(0, split), message.headers)) return std::nullopt;
  if (message.path().empty()) return std::nullopt;
  message.body = std::string(frame.substr(split + 4));
  return message;
}

std::optional<Message> parse_binary_message(std::string_view frame) {
  if (frame.size() < 2) return std::nullopt;
  // Each byte passes through unsigned char because plain char may be signed, and a byte from 0x80
  // up would otherwise widen to a huge length.
  std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(frame[0])) << 8U) |
                       static_cast<unsigned char>(frame[1]);
  // A frame of exactly 2 + length bytes is valid and has an empty payload.
  if (frame.size() < 2 + length) return std::nullopt;
  Message message;
  if (!parse_headers(frame.substr(2, length), message.headers)) return std::nullopt;
  if (message.path().empty()) return std::nullopt;
  message.body = std::string(frame.substr(2 + length));
  return message;
}

std::string wav_header() {
  std::string header;
  header.reserve(44);
  header.append("RIFF");
  put_le(header, 0, 4);  // size left open: the stream has no end
  header.append("WAVEfmt ");
  put_le(header, 16, 4);                      // fmt chunk size
  put_le(header, 1, 2);                       // PCM
  put_le(header, 1, 2);                       // mono
  put_le(header, kServiceSampleRate, 4);      // frames per second
  // Each mono frame takes two bytes, so this is 16000 * 2 = 32000.
  put_le(header, kServiceSampleRate * 2, 4);  // bytes per second
  put_le(header, 2, 2);                       // block align
  put_le(header, 16, 2);                      // bits per sample
  header.append("data");
  put_le(header, 0, 4);
  return header;
}

std::string speech_config_body() {
  // The JSON library reads a brace list as an object only if each element is a pair starting with
  // a text. One element of another shape would turn that level into an array.
  Json body = {
      {"context",
       {{"system", {{"name", "tolvira"}, {"version", "1.0"}, {"build", "C++"}, {"lang", "C++"}}},
        {"os", {{"platform", "Linux"}, {"name", "Debian"}, {"version", "12"}}},
        {"audio",
         {{"source",
           {{"manufacturer", "tolvira"},
            {"model", "push stream"},
            {"connectivity", "Unknown"},
            {"type", "Stream"},
            {"samplerate", kServiceSampleRate},
            {"bitspersample", 16},
            {"channelcount", 1}}}}}}},
      {"recognition", "conversation"}};
  return body.dump();
}

std::string speech_context_body(const std::string& language,
                                const std::optional<std::vector<std::string>>& languages) {
  Json body = Json::object();
  // The test is for presence, not content: an empty list still selects language identification,
  // and `language` is then ignored.
  if (languages) {
    body["languageId"] = {{"languages", *languages},
                          {"mode", "DetectContinuous"},
                          {"onSuccess", {{"action", "Recognize"}}},
                          {"onUnknown", {{"action", "None"}}},
                          {"priority", "PrioritizeLatency"}};
  }
  body["phraseOutput"] = {{"interimResults", {{"resultType", "Auto"}}},
                          {"phraseResults", {{"resultType", "Always"}}}};
  if (languages) {
    body["phraseDetection"] = {{"mode", "Conversation"}};
  } else {
    body["phraseDetection"] = {{"mode", "Conversation"}, {"language", language}};
  }
  return body.dump();
}

RecognitionResult hypothesis_result(const std::string& body, std::uint64_t base_ticks) {
  auto json = tolvira::parse_bounded_json(body);
  RecognitionResult result;
  result.reason = ResultReason::RecognizingSpeech;
  result.text = string_member(json, "Text");
  result.language = language_of(json);
  // The message counts from the start of its turn. With a base of 50000000 ticks, an Offset of
  // 12000000 becomes 62000000, or 6.2 seconds into the session. The duration is a length and is
  // not shifted.
  result.offset_ticks = base_ticks + ticks_of(json, "Offset");
  result.duration_ticks = ticks_of(json, "Duration");
  result.json = body;
  return result;
}

RecognitionResult phrase_result(const std::string& body, std::uint64_t base_ticks,
                                std::string& status) {
  auto json = tolvira::parse_bounded_json(body);
  status = string_member(json, "RecognitionStatus");
  RecognitionResult result;
  // Any status but "Success", a missing one included, gives NoMatch with empty text; the caller
  // tells these apart by `status`, which is set beforehand.
  result.reason = status == "Success" ? ResultReason::RecognizedSpeech : ResultReason::NoMatch;
  if (status == "Success") {
    result.text = string_member(json, "DisplayText");
    // Without a top-level DisplayText the first NBest entry supplies the text. If that has none
    // either, the result stays RecognizedSpeech with empty text.
    if (result.text.empty()) {
      auto nbest = json.find("NBest");
      if (nbest != json.end() && nbest->is_array() && !nbest->empty()) {
        result.text = string_member((*nbest)[0], "Display");
      }
    }
  }
  result.language = language_of(json);
  result.offset_ticks = base_ticks + ticks_of(json, "Offset");
  result.duration_ticks = ticks_of(json, "Duration");
  result.json = body;
  return result;
}

}  // namespace tolvira::speechsdk::protocol
