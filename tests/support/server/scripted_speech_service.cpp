/*
 * Plays a speech service that answers audio with scripted texts by counting bytes, not by
 * recognising speech. An upgrade goes from serve() to check() on the blocking pool, which records
 * it and decides its Opening, then back to the stream's executor, where open() refuses, closes,
 * holds or delays it, or starts a session thread. There a ScriptedConnection reads frames and
 * sends results. Script, faults and connection records are shared by all connections under mutex_;
 * each change to a record signals changed_, which wakes wait_until().
 */
#include "support/server/scripted_speech_service.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/bounded_json.h"
#include "common/url_text.h"
#include "protocol/speech_protocol.h"
#include "server/http/websocket_upgrade.h"
#include "server/speech/local_speech_service.h"
#include "support/server/blocking_sessions.h"

namespace tolvira::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace protocol = tolvira::speechsdk::protocol;
using Json = nlohmann::ordered_json;

// The division is done in integers and gives 312, so 3200 bytes of audio are reported as 998400
// ticks.
constexpr std::uint64_t kTicksPerByte = 10'000'000 / 32'000;  // 16 kHz 16-bit mono

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Largest magnitude among little-endian 16-bit samples (an odd last byte is ignored).
int peak_of_pcm16(const std::string& pcm) {
  int peak = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    // Both bytes go through unsigned char, so a low byte of 0x80 or more is not sign-extended into
    // the high one. Bytes 00 80 give -32768, whose magnitude fits since it is taken as an int.
    const auto low = static_cast<unsigned char>(pcm[i]);
    const auto high = static_cast<unsigned char>(pcm[i + 1]);
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  return peak;
}

}  // namespace

ScriptedSpeechService::ScriptedSpeechService(std::function<bool(const std::string&)> token_valid)
    : token_valid_(std::move(token_valid)) {}

void ScriptedSpeechService::set_texts(std::vector<ScriptedText> texts) {
  std::lock_guard lock(mutex_);
  texts_ = std::move(texts);
  // A new script starts at its first text, also for connections already open.
  next_text_ = 0;
}

void ScriptedSpeechService::set_repeat_texts(bool repeat) {
  std::lock_guard lock(mutex_);
  repeat_texts_ = repeat;
}

void ScriptedSpeechService::set_audio_bytes_per_text(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // At least 2, so that half of it, the threshold for a hypothesis, is at least one byte.
  audio_bytes_per_text_ = std::max<std::uint64_t>(bytes, 2);
}

// What the number means depends on the fault: for stop_answering, drop_connection and end_session
// it is the connection's audio bytes, for slow_upgrade a delay in milliseconds.
void ScriptedSpeechService::add_fault(SpeechFault fault, std::uint64_t after_audio_bytes) {
  std::lock_guard lock(mutex_);
  faults_.push_back({fault, after_audio_bytes});
}

void ScriptedSpeechService::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<ScriptedSpeechService::PendingFault> ScriptedSpeechService::take_fault(
    SpeechFault kind) {
  // The fault found is removed, so each one queued acts once; to hit two connections it must be
  // added twice.
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->fault == kind) {
      auto fault = *it;
      faults_.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

void ScriptedSpeechService::update(std::size_t index,
                                   const std::function<void(SpeechConnectionRecord&)>& change) {
  {
    std::lock_guard lock(mutex_);
    // `change` runs with the mutex held, so it must not call back into methods that lock it. An
    // index without a record throws.
    change(connections_.at(index));
  }
  changed_.notify_all();
}

std::vector<SpeechConnectionRecord> ScriptedSpeechService::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool ScriptedSpeechService::wait_until(
    const std::function<bool(const std::vector<SpeechConnectionRecord>&)>& ready,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `ready` is tested before the first wait and after each wakeup, with the mutex held, so it must
  // not call this object's locking methods. The result is false if it still does not hold at the
  // timeout.
  return changed_.wait_for(lock, timeout, [&] { return ready(connections_); });
}

void ScriptedSpeechService::attach(StackServer& server) {
  // The handler holds a bare `this`, so this object must outlive the connections the server passes
  // to it.
  auto handler = [this](StreamUpgrade&& upgrade) { serve(std::move(upgrade)); };
  server.add_stream_route("/speech/", handler);
  server.add_stream_route("/stt/", handler);
}

bool ScriptedSpeechService::is_speech_path(const std::string& path) {
  return LocalSpeechService::is_speech_path(path);
}

// The token check reads the account database, so it runs on the handlers'
// pool; the connection goes back to its strand with the outcome.
void ScriptedSpeechService::serve(StreamUpgrade&& upgrade) {
  // Shared, because the posted task and this function both need the upgrade: if the pool does not
  // take the task, it is still here to be refused.
  auto held = std::make_shared<StreamUpgrade>(std::move(upgrade));
  if (!held->server->post_blocking([this, held] { check(held); })) {
    refuse_upgrade(std::move(*held), http::status::service_unavailable, "The server is busy.");
  }
}

void ScriptedSpeechService::check(const std::shared_ptr<StreamUpgrade>& held) {
  SpeechConnectionRecord record;
  record.target = held->recorded.target;
  record.token = held->recorded.bearer_token();
  record.connection_id = held->recorded.header("X-ConnectionId").value_or("");
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // The index is the record's place in the list, 0 for the first connection, and is how later
    // steps find it. The record is added before the checks, so refused connections are listed too.
    index = connections_.size();
    connections_.push_back(record);
  }
  changed_.notify_all();
  // A refusal of `ok` stands for no refusal; open() tests for it.
  Opening opening{index, http::status::ok, "", false, false, std::chrono::milliseconds(0)};
  if (!is_speech_path(held->recorded.path)) {
    // This comes before the fault checks, so a wrong path uses up no fault.
    opening.refusal = http::status::not_found;
    opening.refusal_body = "no such speech path";
  } else if (take_fault(SpeechFault::refuse_token) || record.token.empty() ||
             !token_valid_(record.token)) {
    // The refuse_token fault is tried first, so it is used up even by a connection whose token
    // would have been refused anyway.
    opening.refusal = http::status::unauthorized;
    opening.refusal_body = "token not valid";
  } else {
    opening.close = take_fault(SpeechFault::close_upgrade).has_value();
    // Closing wins over holding; a hold fault then stays queued for a later connection.
    opening.hold = !opening.close && take_fault(SpeechFault::hold_upgrade).has_value();
    if (auto slow = take_fault(SpeechFault::slow_upgrade)) {
      // The byte field serves as milliseconds here: 500 delays the upgrade by half a second.
      opening.delay = std::chrono::milliseconds(slow->after_audio_bytes);
    }
  }
  // Back to the stream's executor, since open() works on the stream and this runs on a pool
  // thread.
  asio::post(held->stream.get_executor(), [this, held, opening] { open(held, opening); });
}

void ScriptedSpeechService::open(const std::shared_ptr<StreamUpgrade>& held,
                                 const Opening& opening) {
  if (opening.refusal != http::status::ok) {
    return refuse_upgrade(std::move(*held), opening.refusal, opening.refusal_body);
  }
  if (opening.close) {
    held->slot.reset();
    boost::system::error_code ignored;
    held->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    held->stream.close();
    return;
  }
  if (opening.hold) {
    // Never answered: the client's bytes are drained until it gives up (or the
    // server stops and closes the socket).
    const std::size_t index = opening.index;
    return blocking_.serve(std::move(*held), [this, index](WebSocketUpgrade& upgrade) {
      // True only while the client is kept waiting, so a test can wait for the hold to begin and,
      // later, for the client to give up.
      update(index, [](SpeechConnectionRecord& r) { r.held = true; });
      boost::system::error_code held_error;
      char sink[4096];
      while (!held_error) upgrade.socket.read_some(asio::buffer(sink), held_error);
      update(index, [](SpeechConnectionRecord& r) { r.held = false; });
    });
  }
  if (opening.delay.count() > 0) {
    // The handler captures the timer as well, since destroying it would cancel the wait. It calls
    // open() again with a copy whose delay is zero, so the second pass skips this branch and
    // serves the connection.
    auto timer = std::make_shared<asio::steady_timer>(held->stream.get_executor(), opening.delay);
    Opening now = opening;
    now.delay = std::chrono::milliseconds(0);
    timer->async_wait([this, held, timer, now](boost::system::error_code) { open(held, now); });
    return;
  }
  const std::size_t index = opening.index;
  blocking_.serve(std::move(*held),
                  [this, index](WebSocketUpgrade& upgrade) { serve_scripted(upgrade, index); });
}

// One connection answered with the scripted texts, served with blocking calls
// on a thread of the server's blocking WebSocket handlers: one handler per
// message kind (speech.context, the other text messages, the turn's audio and
// its end), and the faults the test queued for it.
class ScriptedSpeechService::ScriptedConnection {
 public:
  ScriptedConnection(ScriptedSpeechService& service, WebSocketUpgrade& upgrade, std::size_t index)
      : service_(service), socket_(upgrade.socket), ws_(upgrade.socket), index_(index) {
    // These faults are taken as the connection starts and belong to it from then on, even if their
    // byte count is reached much later. One added afterwards is left for a later connection.
    faults_.silent = service_.take_fault(SpeechFault::stop_answering);
    faults_.drop = service_.take_fault(SpeechFault::drop_connection);
    faults_.end_session = service_.take_fault(SpeechFault::end_session);
  }

  void run(const http::request<http::string_body>& request) {
    ws_.accept(request, error_);
    if (error_) return;
    service_.update(index_, [](SpeechConnectionRecord& r) { r.accepted = true; });
    beast::flat_buffer buffer;
    while (true) {
      buffer.clear();
      ws_.read(buffer, error_);
      if (error_) {
        // Set only when the WebSocket was closed with a close frame; a connection that just broke
        // off ends the loop without it.
        if (error_ == websocket::error::closed) {
          service_.update(index_, [](SpeechConnectionRecord& r) { r.closed_by_client = true; });
        }
        return;
      }
      const std::string frame = beast::buffers_to_string(buffer.data());
      if (ws_.got_text()) {
        on_text(frame);
      } else if (!on_binary(frame)) {
        return;
      }
    }
  }

 private:
  // The turn under way: from one speech.context to the next.
  struct Turn {
    std::string request_id;
    std::vector<std::string> languages;
    // Drives the reported offsets, so it starts again at 0 with each turn.
    std::uint64_t audio = 0;
    std::uint64_t text_audio = 0;  // audio toward the current text
    std::uint64_t text_start = 0;  // turn offset (bytes) where the current text began
    bool hypothesis_sent = false;
    bool over = false;  // turn.end sent: the rest of this turn's audio is ignored
  };
  struct Faults {
    std::optional<PendingFault> silent;
    std::optional<PendingFault> drop;
    std::optional<PendingFault> end_session;
  };

  void on_text(const std::string& frame) {
    auto message = protocol::parse_text_message(frame);
    if (!message) return count_bad_frame();
    const std::string path = ascii_lower(message->path());
    // The context is handled before its message is recorded, so a test that sees speech.context in
    // text_messages can rely on the turn's request id being recorded too.
    if (path == "speech.context") on_context(*message);
    service_.update(index_, [&](SpeechConnectionRecord& r) {
      r.text_messages.emplace_back(path, message->body);
    });
  }

  void on_context(const protocol::Message& message) {
    // A new context drops all progress of the turn before. A text that was only partly covered
    // starts over, as the script moves on only at a complete phrase.
    turn_ = Turn{};
    turn_.request_id = message.request_id();
    try {
      auto context = tolvira::parse_bounded_json(message.body);
      if (context.contains("languageId")) {
        turn_.languages = context["languageId"]["languages"].get<std::vector<std::string>>();
      }
    } catch (const nlohmann::json::exception&) {
      // A context that cannot be read costs only the language list: the turn still starts, and its
      // results carry no PrimaryLanguage.
      count_bad_frame();
    }
    service_.update(
        index_, [&](SpeechConnectionRecord& r) { r.turn_request_ids.push_back(turn_.request_id); });
    send("turn.start", R"({"context":{"serviceTag":"local"}})");
  }

  // False once the connection is over.
  bool on_binary(const std::string& frame) {
    auto message = protocol::parse_binary_message(frame);
    if (!message || ascii_lower(message->path()) != "audio" ||
        message->request_id() != turn_.request_id || turn_.request_id.empty()) {
      // Counts frames that do not parse, are not audio, name another request, or come before the
      // first context. None of them ends the connection.
      count_bad_frame();
      return true;
    }
    if (message->header("content-type") == "audio/x-wav") {
      // The header has to match byte for byte. It is counted apart and adds nothing to the audio,
      // so offsets start at the first sample.
      const bool valid = message->body == protocol::wav_header();
      service_.update(index_,
                      [&](SpeechConnectionRecord& r) { valid ? ++r.wav_headers : ++r.bad_frames; });
      return true;
    }
    // After an end_turn fault this also swallows the client's empty last frame, so turn.end is not
    // sent twice.
    if (turn_.over) return true;
    if (message->body.empty()) {
      on_end_of_audio();
      return true;
    }
    on_audio(message->body);
    // error_ is tested first, as a failed write in on_audio() leaves no connection to apply a
    // fault to.
    return !error_ && !apply_due_fault();
  }

  void on_end_of_audio() {
    // A text still in progress gets no phrase; it is the first one of the next turn. The offset is
    // that of all the turn's audio: 32000 bytes give 9984000.
    turn_.over = true;
    send("speech.endDetected", Json{{"Offset", turn_.audio * kTicksPerByte}}.dump());
    send("turn.end", "{}");
  }

  void on_audio(const std::string& pcm) {
    const auto size = pcm.size();
    // Three counts with different lifetimes: connection_audio_ runs over all turns and decides
    // when faults are due, turn_.audio gives offsets, and turn_.text_audio measures progress
    // toward the current text.
    connection_audio_ += size;
    turn_.audio += size;
    turn_.text_audio += size;
    const int peak = peak_of_pcm16(pcm);
    service_.update(index_, [&](SpeechConnectionRecord& r) {
      r.audio_bytes += size;
      r.peak_sample = std::max(r.peak_sample, peak);
    });
    std::uint64_t per_text = 0;
    // The text and its byte count are read under one lock, so they belong together. With no text
    // left, audio is still counted but not answered.
    const auto text = service_.current_text(per_text);
    if (!text) return;
    // With 6400 bytes per text and frames of 3200, the first frame brings the hypothesis and the
    // second the phrase. One frame of 6400 brings both, in that order.
    if (!turn_.hypothesis_sent && turn_.text_audio >= per_text / 2) {
      auto words = words_of(text->text);
      std::string half;
      // Half the words, rounded up: 5 words show 3, and a single word is shown whole.
      for (std::size_t i = 0; i < (words.size() + 1) / 2; ++i) half += (i ? " " : "") + words[i];
      send("speech.hypothesis", result_body(*text, half, false));
      turn_.hypothesis_sent = true;
    }
    if (turn_.text_audio >= per_text) on_text_complete(*text);
  }

  void on_text_complete(const ScriptedText& text) {
    // Built before text_start moves on, since offset and duration are reckoned from it.
    send("speech.phrase", result_body(text, text.text, true));
    // The position in the script is shared, so another connection goes on with the following text.
    service_.next_text();
    // Bytes beyond the threshold are not carried over: with 6400 per text, a frame of 10000
    // completes one text and the next starts from zero.
    turn_.text_audio = 0;
    turn_.text_start = turn_.audio;
    turn_.hypothesis_sent = false;
    // Looked up at each completed phrase, so unlike the faults taken in the constructor it also
    // works when added while the connection is open.
    if (service_.take_fault(SpeechFault::end_turn)) {
      send("turn.end", "{}");
      turn_.over = true;
    }
  }

  // Ends the connection when a drop or end-of-session fault is due; true then.
  bool apply_due_fault() {
    // Tested after the frame's audio was answered, so results due for it are sent before the cut.
    // With a threshold of 0 the first audio frame triggers it.
    if (faults_.drop && connection_audio_ >= faults_.drop->after_audio_bytes) {
      // Cut without a close frame. The send side goes first and the rest is
      // drained, so what was sent still arrives (an abortive close could make
      // the client's system discard it) and the test stays deterministic.
      socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error_);
      char sink[4096];
      while (!error_) socket_.read_some(boost::asio::buffer(sink), error_);
      socket_.close(error_);
      return true;
    }
    if (faults_.end_session && connection_audio_ >= faults_.end_session->after_audio_bytes) {
      websocket::close_reason reason;
      reason.code = 4000;
      reason.reason = "session ended";
      ws_.close(reason, error_);
      // Let the client answer the close before the server drops the socket.
      beast::flat_buffer buffer;
      while (!error_) ws_.read(buffer, error_);
      return true;
    }
    return false;
  }

  void send(const std::string& message_path, const std::string& body) {
    // The frame being handled is already counted, so the one that reaches the threshold gets no
    // answer. A threshold of 0 silences even turn.start, while frames are still read and recorded.
    if (faults_.silent && connection_audio_ >= faults_.silent->after_audio_bytes) return;
    ws_.text(true);
    ws_.write(boost::asio::buffer(protocol::text_message(message_path, turn_.request_id, body)),
              error_);
  }

  std::string result_body(const ScriptedText& text, const std::string& shown, bool phrase) const {
    Json body = Json::object();
    if (phrase) body["RecognitionStatus"] = "Success";
    // A phrase carries its text as DisplayText, a hypothesis as Text.
    body[phrase ? "DisplayText" : "Text"] = shown;
    body["Offset"] = turn_.text_start * kTicksPerByte;
    // The text's audio so far: if it began at byte 6400 and the turn is at 12800, offset and
    // duration are both 6400 * 312 = 1996800.
    body["Duration"] = (turn_.audio - turn_.text_start) * kTicksPerByte;
    // A client that listed no languages gets none back, even if the text names one.
    if (!turn_.languages.empty()) {
      // The text's own language, else the first one the client listed.
      const std::string& language = text.language.empty() ? turn_.languages.front() : text.language;
      body["PrimaryLanguage"] = {{"Language", language}, {"Confidence", "High"}};
    }
    return body.dump();
  }

  void count_bad_frame() {
    service_.update(index_, [](SpeechConnectionRecord& r) { ++r.bad_frames; });
  }

  ScriptedSpeechService& service_;
  boost::asio::ip::tcp::socket& socket_;
  // Works on the same socket as socket_, which is used directly only to cut the connection without
  // a close frame.
  websocket::stream<boost::asio::ip::tcp::socket&> ws_;
  const std::size_t index_;
  Faults faults_;
  Turn turn_;
  // Not reset by a new turn, so a fault's threshold can span several turns.
  std::uint64_t connection_audio_ = 0;
  boost::system::error_code error_;
};

std::optional<ScriptedText> ScriptedSpeechService::current_text(
    std::uint64_t& audio_bytes_per_text) {
  std::lock_guard lock(mutex_);
  audio_bytes_per_text = audio_bytes_per_text_;
  // Wraps the shared position: with 3 texts, 3 becomes 0. An empty script is left out because the
  // modulo would divide by zero.
  if (repeat_texts_ && !texts_.empty()) next_text_ %= texts_.size();
  if (next_text_ < texts_.size()) return texts_[next_text_];
  return std::nullopt;
}

void ScriptedSpeechService::next_text() {
  std::lock_guard lock(mutex_);
  // May run past the end; current_text() then wraps it or reports that no text is left.
  ++next_text_;
}

void ScriptedSpeechService::serve_scripted(WebSocketUpgrade& upgrade, std::size_t index) {
  // Blocks the session's thread until the connection is over.
  ScriptedConnection(*this, upgrade, index).run(upgrade.request);
}

}  // namespace tolvira::server
