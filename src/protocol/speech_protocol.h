// The speech service's WebSocket message format, shared by the client engine
// and the local service stack.
//
// Text frame: "Name: value" header lines ending in CRLF, an empty line, then
// the body. Binary frame: a 2-byte big-endian header length N, N bytes of
// CRLF-terminated header lines, then the payload.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/recognition_result.h"

namespace tolvira::speechsdk::protocol {

inline constexpr std::string_view kConversationPath =
    "/speech/recognition/conversation/cognitiveservices/v1";
inline constexpr std::string_view kUniversalPath = "/speech/universal/v2";
inline constexpr std::uint32_t kServiceSampleRate = 16000;  // mono, 16-bit

struct Message {
  // Header names lower-cased; values as sent.
  std::map<std::string, std::string> headers;
  std::string body;  // text body or binary payload

  std::string header(const std::string& lower_name) const;
  std::string path() const { return header("path"); }
  std::string request_id() const { return header("x-requestid"); }
};

// 32 upper-case hexadecimal digits from a random source.
std::string new_id();
// Now in UTC as "2024-05-01T12:00:00.123Z".
std::string timestamp();

// Builds a text frame with Path, X-RequestId, X-Timestamp and Content-Type.
std::string text_message(std::string_view path, std::string_view request_id, std::string_view body,
                         std::string_view content_type = "application/json");
// Builds a binary frame; `headers` are written in the given order.
std::string binary_message(const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view payload);
// An audio frame of one turn; `first` adds Content-Type audio/x-wav.
std::string audio_message(std::string_view request_id, std::string_view payload, bool first);

// Parsing; absent for a frame that does not follow the format.
std::optional<Message> parse_text_message(std::string_view frame);
std::optional<Message> parse_binary_message(std::string_view frame);

// The 44-byte RIFF/WAVE header for 16 kHz 16-bit mono with zero size fields.
std::string wav_header();

// Bodies of the client's messages.
std::string speech_config_body();
// Without `languages`: single-language recognition in `language`. With them:
// continuous language identification among them.
std::string speech_context_body(const std::string& language,
                                const std::optional<std::vector<std::string>>& languages);

// The service's message bodies turned into results. `base_ticks` is the
// session-absolute offset of the current turn's audio start.
RecognitionResult hypothesis_result(const std::string& body, std::uint64_t base_ticks);
// A speech.phrase body; the status is returned in `status`.
RecognitionResult phrase_result(const std::string& body, std::uint64_t base_ticks,
                                std::string& status);

}  // namespace tolvira::speechsdk::protocol
