// The translation endpoint of the local stack. It speaks the translate request
// and reply of the translation service, but its translator is a TEST
// translator: the output only marks the text with the target code, so tests
// can see which text went to which language in which order. A real local
// engine can take its place behind the same endpoint.
#pragma once

#include <string>
#include <string_view>

#include "devserver/account_service.h"
#include "devserver/server.h"

namespace tolvira::devserver {

// The test translator's whole behaviour: "[<to>] <text>".
std::string test_translate(std::string_view text, std::string_view to);

// The path part of an address such as "http://127.0.0.1:8765/translator/translate".
std::string path_of_url(std::string_view url);

class TranslatorService {
 public:
  // Serves POST `path`; requests must carry a translation token that `accounts`
  // handed out.
  TranslatorService(DevServer& server, AccountService& accounts, std::string path);

  const std::string& path() const { return path_; }

 private:
  HttpResponse translate(const HttpRequest& request);

  AccountService& accounts_;
  std::string path_;
};

}  // namespace tolvira::devserver
