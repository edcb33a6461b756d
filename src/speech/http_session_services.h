// The session engine's view of the service client: speech tokens, session
// reports and text translation through the account service and the Translator
// service.
#pragma once

#include "speech/session_services.h"

namespace tolvira {

class LocalStorage;
class ServiceClient;

class HttpSessionServices final : public SessionServices {
 public:
  // Both must outlive this object. Translations go to the display languages
  // `storage` holds at the time of each request.
  HttpSessionServices(ServiceClient& client, LocalStorage& storage)
      : client_(client), storage_(storage) {}

  TranscribeTokenReply request_transcribe_token(double session_start) override;
  bool report_session(const nlohmann::ordered_json& session) override;
  nlohmann::ordered_json translate_v2(const std::string& text) override;

 private:
  ServiceClient& client_;
  LocalStorage& storage_;
};

}  // namespace tolvira
