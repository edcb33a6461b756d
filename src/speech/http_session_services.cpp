/*
 * Forwards session requests to the service client, repacking the token result and reading the
 * display languages from storage for each translation.
 */
#include "speech/http_session_services.h"

#include "service/http_request.h"
#include "storage/local_storage.h"

namespace tolvira {

TranscribeTokenReply HttpSessionServices::request_transcribe_token(double session_start) {
  TranscribeTokenResult result = client_.request_transcribe_token(session_start);
  // Moving the strings is fine because the local result is not read again.
  return {result.success, std::move(result.token), std::move(result.region)};
}

bool HttpSessionServices::report_session(const nlohmann::ordered_json& session) {
  return client_.report_session(session);
}

nlohmann::ordered_json HttpSessionServices::translate_v2(const std::string& text) {
  return client_.translate_v2(text, storage_.get_display_languages());
}

}  // namespace tolvira
