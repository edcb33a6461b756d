// A stand-in for the stack's speech service in tests: the server side of the
// speech WebSocket protocol with scripted results, served with blocking calls.
//
// It accepts upgrades on the protocol's paths when the bearer token is valid (as
// the account service handed it out), answers every turn with turn.start, and
// turns the scripted texts into results as audio arrives: after half of
// `audio_bytes_per_text` bytes of a turn's audio a hypothesis with the first half
// of the text's words, after all of them the phrase with the whole text; then the
// next text. An empty audio message ends the turn (speech.endDetected, turn.end).
// Faults are applied on demand. Deterministic: results depend only on the audio
// byte count, never on time.
#pragma once

#include <boost/beast/http/status.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/server/blocking_sessions.h"

namespace tolvira::server {

class StackServer;
struct StreamUpgrade;

struct ScriptedText {
  std::string text;
  // Reported as the detected language under language identification; "" means
  // the first language of the client's languageId list.
  std::string language;
};

enum class SpeechFault {
  refuse_token,     // the next upgrade is answered 401 whatever the token
  drop_connection,  // the connection is cut without a close frame (after `after_audio_bytes`)
  end_session,      // the service closes with code 4000 (after `after_audio_bytes`)
  end_turn,         // the service sends turn.end after the next phrase, without being asked
  // Faults of the connection's set-up and of a service that hangs (tests only):
  hold_upgrade,    // the next upgrade is never answered; held until the client goes away
  close_upgrade,   // the next upgrade request is read and the connection closed unanswered
  slow_upgrade,    // the next upgrade is answered after `after_audio_bytes` milliseconds
  stop_answering,  // the service keeps reading but answers nothing (after `after_audio_bytes`)
};

// What one connection looked like, for tests.
struct SpeechConnectionRecord {
  std::string target;  // path and query of the upgrade
  std::string token;   // bearer token presented
  std::string connection_id;
  bool accepted = false;
  // Text messages in order: path and body.
  std::vector<std::pair<std::string, std::string>> text_messages;
  // Request ids of the speech.context messages, in order.
  std::vector<std::string> turn_request_ids;
  std::uint64_t audio_bytes = 0;  // PCM bytes after the WAV headers
  int peak_sample = 0;            // largest magnitude of the 16-bit PCM samples received
  int wav_headers = 0;            // first audio messages with a valid 16 kHz mono header
  int bad_frames = 0;             // frames that did not follow the format
  bool closed_by_client = false;
  bool held = false;  // the upgrade is being held unanswered (hold_upgrade)
};

class ScriptedSpeechService {
 public:
  // `token_valid` decides whether a bearer token is one the account service gave out.
  explicit ScriptedSpeechService(std::function<bool(const std::string&)> token_valid);

  void set_texts(std::vector<ScriptedText> texts);
  // With `repeat` the texts start over after the last one instead of running out
  // (sessions longer than the script).
  void set_repeat_texts(bool repeat);
  void set_audio_bytes_per_text(std::uint64_t bytes);
  void add_fault(SpeechFault fault, std::uint64_t after_audio_bytes = 0);
  // Forgets the faults not yet applied.
  void clear_faults();

  // Takes one upgrade request over: checks its path and token on the server's
  // handlers' pool, then serves the scripted texts on a thread of its own.
  void serve(StreamUpgrade&& upgrade);

  // Every connection served so far.
  std::vector<SpeechConnectionRecord> connections() const;
  // Waits until `ready(connections())` holds or `timeout` passes; returns whether it held.
  bool wait_until(const std::function<bool(const std::vector<SpeechConnectionRecord>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Routes the protocol's upgrade paths of `server` to this service; the
  // service must outlive the server's connections (stop the server first).
  void attach(StackServer& server);

  // True for the protocol's upgrade paths.
  static bool is_speech_path(const std::string& path);

 private:
  struct PendingFault {
    SpeechFault fault;
    std::uint64_t after_audio_bytes;
  };
  // What the checks of an upgrade decided.
  struct Opening {
    std::size_t index;                   // of the connection's record
    boost::beast::http::status refusal;  // ok when not refused
    std::string refusal_body;
    bool close;
    bool hold;
    std::chrono::milliseconds delay;
  };
  void check(const std::shared_ptr<StreamUpgrade>& held);
  void open(const std::shared_ptr<StreamUpgrade>& held, const Opening& opening);
  void serve_scripted(WebSocketUpgrade& upgrade, std::size_t index);
  class ScriptedConnection;
  // The text the audio goes toward now and how many bytes of audio it takes;
  // nullopt when the texts have run out.
  std::optional<ScriptedText> current_text(std::uint64_t& audio_bytes_per_text);
  void next_text();
  std::optional<PendingFault> take_fault(SpeechFault kind);
  void update(std::size_t index, const std::function<void(SpeechConnectionRecord&)>& change);

  std::function<bool(const std::string&)> token_valid_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ScriptedText> texts_;
  std::size_t next_text_ = 0;
  bool repeat_texts_ = false;
  std::uint64_t audio_bytes_per_text_ = 32000;  // one second of 16 kHz mono
  std::deque<PendingFault> faults_;
  std::vector<SpeechConnectionRecord> connections_;
  BlockingSessions blocking_;
};

}  // namespace tolvira::server
