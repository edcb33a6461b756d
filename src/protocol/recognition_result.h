// A recognition result as the speech service's messages describe it: shared by
// the client's recogniser and the frame codec the local speech service uses.
#pragma once

#include <cstdint>
#include <string>

namespace tolvira::speechsdk {

enum class ResultReason { RecognizingSpeech, RecognizedSpeech, NoMatch, Canceled };

struct RecognitionResult {
  ResultReason reason = ResultReason::NoMatch;
  std::string text;                  // recognised text ("" for none)
  std::string language;              // detected language ("en-US"), "" without detection
  std::uint64_t offset_ticks = 0;    // 100-ns ticks since the session's audio start
  std::uint64_t duration_ticks = 0;  // 100-ns ticks
  std::string json;                  // the service's message body as JSON text
};

}  // namespace tolvira::speechsdk
