// The session engine's view of the service client: speech tokens, session
// reports and text translation through the account service and the Translator
// service.
#pragma once

#include "speech/session_services.h"

namespace tolvira {

class ServiceClient;

class HttpSessionServices final : public SessionServices {
 public:
  // `client` must outlive this object.
  explicit HttpSessionServices(ServiceClient& client) : client_(client) {}

  TranscribeTokenReply request_transcribe_token(double session_start) override;
  bool report_session(const nlohmann::ordered_json& session) override;
  nlohmann::ordered_json translate_v2(const std::string& text) override;

 private:
  ServiceClient& client_;
};

}  // namespace tolvira
