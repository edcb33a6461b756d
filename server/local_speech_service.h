// The speech service's server side with a real recogniser: it speaks the
// speech WebSocket protocol (turn.start for every speech.context, hypotheses
// while speech goes on, a phrase at each pause, speech.endDetected and turn.end
// when the client ends the turn's audio) and hands the audio to a
// RecognitionEngine on a worker thread of the connection, so a slow decode
// never stalls the socket. A client asking only for languages the engine lacks
// is closed with code 1007 and a reason naming the languages it has.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/recognition_engine.h"

namespace tolvira::server {

struct WebSocketUpgrade;

// The languages asked for by an upgrade's query ("language=") and a
// speech.context body (languageId.languages, else phraseDetection.language).
std::vector<std::string> requested_languages(const std::string& query_language,
                                             std::string_view context_body);
// The first of `requested` that `available` has (compared without case), "" if none.
std::string pick_language(const std::vector<std::string>& requested,
                          const std::vector<std::string>& available);

class LocalSpeechService {
 public:
  // `engine` must outlive the service's connections; `log` may be empty.
  LocalSpeechService(std::shared_ptr<RecognitionEngine> engine,
                     std::function<void(const std::string&)> log);

  // Serves one accepted upgrade request until the connection ends, on the
  // caller's thread (the decoding runs on a thread of its own).
  void serve(WebSocketUpgrade& upgrade);

 private:
  std::shared_ptr<RecognitionEngine> engine_;
  std::function<void(const std::string&)> log_;
};

}  // namespace tolvira::server
