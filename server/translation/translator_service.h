// The translation endpoint of the local stack. It speaks the translate request
// and reply of the translation service over an engine (Apertium), and a target
// the engine cannot reach is answered as the service answers an unsupported
// target language.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/server.h"
#include "server/translation/apertium_translator.h"

namespace tolvira::server {

// The path part of an address such as "http://127.0.0.1:8765/translate".
std::string path_of_url(std::string_view url);

// How much one translate request may ask for, as the translation service
// limits it. A request past a limit is refused before any text is translated.
struct TranslatorLimits {
  // Elements of the request's array.
  std::size_t max_texts = 1000;
  // Characters (Unicode code points) of one text.
  std::size_t max_text_chars = 50'000;
  // Characters of all texts times the number of target languages; an empty
  // text counts as one character, so no request asks for more translations
  // than this either.
  std::size_t max_total_chars = 50'000;
};

// The number of Unicode code points of UTF-8 `text` (its bytes that do not
// continue a character).
std::size_t character_count(std::string_view text);

class TranslatorService {
 public:
  // Decides whether a bearer token is a translation token the account service
  // handed out.
  using TokenCheck = std::function<bool(std::string_view)>;
  // Serves POST `path`; requests must carry a token that `token_valid` accepts.
  // `engine` translates (it must outlive the service).
  TranslatorService(StackServer& server, TokenCheck token_valid, std::string path,
                    TextTranslator& engine, TranslatorLimits limits = {});

  const std::string& path() const { return path_; }

 private:
  struct Asked;
  HttpResponse translate(const HttpRequest& request);
  std::optional<HttpResponse> read_query(const HttpRequest& request, Asked& asked) const;
  std::optional<HttpResponse> read_texts(const HttpRequest& request, Asked& asked) const;

  StackServer& server_;
  TokenCheck token_valid_;
  std::string path_;
  TextTranslator& engine_;
  TranslatorLimits limits_;
};

}  // namespace tolvira::server
