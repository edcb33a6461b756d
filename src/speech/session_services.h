// What a listening session asks of the account service and the translation
// service. The program's implementation goes through the service client
// (HttpSessionServices); tests of the session engine script the answers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tolvira {

// The account service's answer to a speech-token request.
struct TranscribeTokenReply {
  bool success = false;
  std::optional<std::string> token;   // absent when the reply had none
  std::optional<std::string> region;  // absent when the reply had none
};

class SessionServices {
 public:
  virtual ~SessionServices() = default;

  // A fresh speech-service token and region. `session_start` is the start of a
  // listening session on its first fetch, 0 on the periodic refreshes. Throws
  // FeeError ("over due.") and TokenError (refused refresh token).
  virtual TranscribeTokenReply request_transcribe_token(double session_start) = 0;

  // Reports a running session, {"start": s, "current": t}; the answer tells
  // whether the account service accepted it. Throws FeeError and TokenError.
  virtual bool report_session(const nlohmann::ordered_json& session) = 0;

  // Translates `text` into every display language but "original": {"result":
  // "OK", "translation": <the Translator service's reply>} or {"result": "Err",
  // ...}. Throws FeeError, TokenError and parse failures.
  virtual nlohmann::ordered_json translate_v2(const std::string& text) = 0;
};

}  // namespace tolvira
