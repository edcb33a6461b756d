// A translator for tests: the output only marks the text with the target
// code, so a test can see which text went to which language in which order.
#pragma once

#include <string>
#include <string_view>

#include "server/translation/apertium_translator.h"

namespace tolvira::server {

// The marking translator's whole behaviour: "[<to>] <text>".
inline std::string test_translate(std::string_view text, std::string_view to) {
  return "[" + std::string(to) + "] " + std::string(text);
}

class MarkingTranslator final : public TextTranslator {
 public:
  bool supports(std::string_view, std::string_view) const override { return true; }
  std::string translate(std::string_view text, std::string_view, std::string_view to) override {
    return test_translate(text, to);
  }
};

}  // namespace tolvira::server
