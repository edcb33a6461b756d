// The speech service's server side: it accepts upgrades on the protocol's
// paths when the bearer token is one the account service handed out, speaks
// the speech WebSocket protocol (turn.start for every speech.context, hypotheses
// while speech goes on, a phrase at each pause, speech.endDetected and turn.end
// when the client ends the turn's audio) and hands the audio to a
// RecognitionEngine on the stack's decoding pool (one task per connection at a
// time, so a connection's decoder is used by one thread at a time), so a slow
// decode never stalls the sockets. At most `max_sessions` connections are
// recognised at once; one past that is answered 503. A client asking only for languages the engine
// lacks is closed with code 1007 and a reason naming the languages it has.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/speech/recognition_engine.h"

namespace tolvira::server {

struct StreamUpgrade;
class StackServer;
class WorkerPool;

// The languages asked for by an upgrade's query ("language=") and a
// speech.context body (languageId.languages, else phraseDetection.language).
std::vector<std::string> requested_languages(const std::string& query_language,
                                             std::string_view context_body);
// The first of `requested` that `available` has (compared without case), "" if none.
std::string pick_language(const std::vector<std::string>& requested,
                          const std::vector<std::string>& available);

class LocalSpeechService {
 public:
  // `engine` and `decoders` must outlive the service's connections (the
  // server stops the pool before it ends them); `log` may be empty.
  // `token_valid` decides whether a bearer token is one the account service
  // gave out; it may block (it reads the account database).
  LocalSpeechService(std::shared_ptr<RecognitionEngine> engine,
                     std::function<bool(const std::string&)> token_valid,
                     std::function<void(const std::string&)> log, WorkerPool& decoders,
                     std::size_t max_sessions);

  // Routes the protocol's upgrade paths of `server` to this service; the
  // service must outlive the server's connections.
  void attach(StackServer& server);
  // Takes the upgrade over: checks its path and token on the server's
  // handlers' pool, then serves it on the connection's strand. Returns at once.
  void serve(StreamUpgrade&& upgrade);

  // True for the protocol's upgrade paths.
  static bool is_speech_path(const std::string& path);

 private:
  void open(StreamUpgrade&& upgrade);

  std::shared_ptr<RecognitionEngine> engine_;
  std::function<bool(const std::string&)> token_valid_;
  std::function<void(const std::string&)> log_;
  WorkerPool& decoders_;
  std::size_t max_sessions_;
  std::shared_ptr<std::atomic<std::size_t>> sessions_;
};

}  // namespace tolvira::server
