/*
 * Plays a speech service from a script: it counts audio bytes instead of recognising them, and
 * sends the next set text whenever enough have come in. An upgrade passes through serve(), check()
 * on the handlers' pool and open() on the strand, then goes to a recogniser if one is set, else to
 * serve_scripted(), which talks to the client with blocking calls. Faults queued beforehand are
 * taken along this path and make a connection fail in a chosen way. Records of what connections
 * did sit under mutex_ with the script and faults, and changed_ wakes those waiting on them.
 */
#include "server/speech/speech_service.h"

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
#include "protocol/speech_protocol.h"
#include "server/http/websocket_upgrade.h"

namespace tolvira::server {
namespace {

// The index of a connection that is not recorded.
constexpr std::size_t kNotRecorded = static_cast<std::size_t>(-1);

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace protocol = tolvira::speechsdk::protocol;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t kTicksPerByte = 10'000'000 / 32'000;  // 16 kHz 16-bit mono

std::string lower(std::string text) {
  // The inner cast matters: std::tolower is undefined for a negative char value.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Splits at runs of whitespace, so a blank text gives no words.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Largest magnitude among little-endian 16-bit samples (an odd last byte is ignored).
int peak_of_pcm16(const std::string& pcm) {
  int peak = 0;
  // Written as i + 1 < size because size - 1 would wrap round for an empty string.
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto low = static_cast<unsigned char>(pcm[i]);
    const auto high = static_cast<unsigned char>(pcm[i + 1]);
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    // The magnitude is taken as int because that of -32,768 does not fit 16 bits; the peak can
    // thus be 32,768.
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  return peak;
}

}  // namespace

SpeechService::SpeechService(std::function<bool(const std::string&)> token_valid)
    : token_valid_(std::move(token_valid)) {}

// Starts the script over from its first text. Running connections follow at their next audio
// message, since they look the text up each time.
void SpeechService::set_texts(std::vector<ScriptedText> texts) {
  std::lock_guard lock(mutex_);
  texts_ = std::move(texts);
  next_text_ = 0;
}

// With repeat on, the first text follows the last; without it, audio after the last text is
// counted but gets no results.
void SpeechService::set_repeat_texts(bool repeat) {
  std::lock_guard lock(mutex_);
  repeat_texts_ = repeat;
}

void SpeechService::set_audio_bytes_per_text(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // At least 2, so the halfway mark at which serve_scripted() sends a hypothesis stays above zero.
  audio_bytes_per_text_ = std::max<std::uint64_t>(bytes, 2);
}

// Queues a fault for one use by whichever connection first asks for its kind. Not all kinds look
// at `after_audio_bytes`.
void SpeechService::add_fault(SpeechFault fault, std::uint64_t after_audio_bytes) {
  std::lock_guard lock(mutex_);
  faults_.push_back({fault, after_audio_bytes});
}

// Drops the faults still waiting; those a running connection has already taken stay in force
// there.
void SpeechService::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Removes and returns the oldest fault of this kind, so one added twice strikes twice. The byte
// count is not compared here; that is left to the caller.
std::optional<SpeechService::PendingFault> SpeechService::take_fault(SpeechFault kind) {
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

// Changes one record under the mutex, then wakes wait_until(). `change` must not call a method
// that takes the mutex again. Connections without a record are passed over.
void SpeechService::update(std::size_t index,
                           const std::function<void(SpeechConnectionRecord&)>& change) {
  if (index == kNotRecorded) return;
  {
    std::lock_guard lock(mutex_);
    change(connections_.at(index));
  }
  changed_.notify_all();
}

// Returns a copy, because the serving threads go on changing the originals.
std::vector<SpeechConnectionRecord> SpeechService::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// `ready` is tested at once and after each wake-up, with the mutex held, so it should look only at
// its argument and not call connections(). The result is false if the time runs out with `ready`
// still false.
bool SpeechService::wait_until(
    const std::function<bool(const std::vector<SpeechConnectionRecord>&)>& ready,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ready(connections_); });
}

void SpeechService::set_recognizer(Recognizer recognizer) {
  std::lock_guard lock(mutex_);
  recognizer_ = std::move(recognizer);
}

void SpeechService::attach(StackServer& server) {
  auto handler = [this](StreamUpgrade&& upgrade) { serve(std::move(upgrade)); };
  server.add_stream_route("/speech/", handler);
  server.add_stream_route("/stt/", handler);
}

bool SpeechService::is_speech_path(const std::string& path) {
  return path == protocol::kConversationPath || path == protocol::kUniversalPath ||
         path == "/stt" + std::string(protocol::kUniversalPath) ||
         path == "/speech/recognition/interactive/cognitiveservices/v1" ||
         path == "/speech/recognition/dictation/cognitiveservices/v1";
}

// The token check reads the account database, so it runs on the handlers'
// pool; the connection goes back to its strand with the outcome.
void SpeechService::serve(StreamUpgrade&& upgrade) {
  // Shared so that the upgrade is still here to be refused when the pool does not take the task.
  auto held = std::make_shared<StreamUpgrade>(std::move(upgrade));
  if (!held->server->post_blocking([this, held] { check(held); })) {
    refuse_upgrade(std::move(*held), http::status::service_unavailable, "The server is busy.");
  }
}

// Notes the connection, then decides its fate in an Opening without touching the stream, which
// belongs to the strand. The record is made before the checks, so refused connections show up too.
void SpeechService::check(const std::shared_ptr<StreamUpgrade>& held) {
  SpeechConnectionRecord record;
  record.target = held->recorded.target;
  record.token = held->recorded.bearer_token();
  record.connection_id = held->recorded.header("X-ConnectionId").value_or("");
  std::size_t index = kNotRecorded;
  {
    std::lock_guard lock(mutex_);
    if (record_connections_) {
      // An index rather than a pointer, since a later push_back may move the records.
      index = connections_.size();
      connections_.push_back(record);
    }
  }
  changed_.notify_all();
  Opening opening{index, http::status::ok, "", false, false, std::chrono::milliseconds(0)};
  if (!is_speech_path(held->recorded.path)) {
    opening.refusal = http::status::not_found;
    opening.refusal_body = "no such speech path";
  } else if (take_fault(SpeechFault::refuse_token) || record.token.empty() ||
             !token_valid_(record.token)) {
    // The fault is asked for first in the condition, so a waiting refuse_token is used up even
    // when the token would have failed anyway.
    opening.refusal = http::status::unauthorized;
    opening.refusal_body = "token not valid";
  } else {
    opening.close = take_fault(SpeechFault::close_upgrade).has_value();
    // Not asked for when the connection is to be closed, so a hold_upgrade then stays queued for a
    // later one.
    opening.hold = !opening.close && take_fault(SpeechFault::hold_upgrade).has_value();
    if (auto slow = take_fault(SpeechFault::slow_upgrade)) {
      // For this kind the byte count is read as milliseconds: 500 delays the answer by half a
      // second.
      opening.delay = std::chrono::milliseconds(slow->after_audio_bytes);
    }
  }
  asio::post(held->stream.get_executor(), [this, held, opening] { open(held, opening); });
}

// Carries out what check() decided, on the strand. The order of the tests matters: a refusal goes
// before a close, a close before a hold, and a hold before a delay.
void SpeechService::open(const std::shared_ptr<StreamUpgrade>& held, const Opening& opening) {
  if (opening.refusal != http::status::ok) {
    return refuse_upgrade(std::move(*held), opening.refusal, opening.refusal_body);
  }
  if (opening.close) {
    // The socket is cut without any HTTP answer, so the slot is given back by hand here.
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
    return held->server->serve_blocking(std::move(*held), [this, index](WebSocketUpgrade& upgrade) {
      update(index, [](SpeechConnectionRecord& r) { r.held = true; });
      boost::system::error_code held_error;
      char sink[4096];
      while (!held_error) upgrade.socket.read_some(asio::buffer(sink), held_error);
      update(index, [](SpeechConnectionRecord& r) { r.held = false; });
    });
  }
  if (opening.delay.count() > 0) {
    // The handler holds the timer too; without that, it would be destroyed on return and its wait
    // cancelled.
    auto timer = std::make_shared<asio::steady_timer>(held->stream.get_executor(), opening.delay);
    Opening now = opening;
    // Cleared so that the second pass through open() goes on instead of waiting again.
    now.delay = std::chrono::milliseconds(0);
    timer->async_wait([this, held, timer, now](boost::system::error_code) { open(held, now); });
    return;
  }
  Recognizer recognizer;
  {
    std::lock_guard lock(mutex_);
    // Copied out so the recogniser is called without the mutex, and set_recognizer() can replace
    // it meanwhile.
    recognizer = recognizer_;
  }
  // The recogniser takes over the whole upgrade; faults that serve_scripted() would take stay in
  // the queue.
  if (recognizer) return recognizer(std::move(*held));
  const std::size_t index = opening.index;
  held->server->serve_blocking(std::move(*held), [this, index](WebSocketUpgrade& upgrade) {
    serve_scripted(upgrade, index);
  });
}

// Serves one session from handshake to close in a single read loop. Each speech.context starts a
// turn, and its audio moves the script along. The position in the script is shared by all
// connections, so a client that reconnects goes on with the next text.
void SpeechService::serve_scripted(WebSocketUpgrade& upgrade, std::size_t index) {
  boost::asio::ip::tcp::socket& socket = upgrade.socket;
  const http::request<http::string_body>& request = upgrade.request;
  SpeechConnectionRecord record;
  record.target = upgrade.recorded.target;
  // Taken before the handshake, so these faults are used up even if it fails.
  auto silent = take_fault(SpeechFault::stop_answering);
  auto drop = take_fault(SpeechFault::drop_connection);
  auto end_session = take_fault(SpeechFault::end_session);

  websocket::stream<boost::asio::ip::tcp::socket&> ws(socket);
  boost::system::error_code error;
  ws.accept(request, error);
  if (error) return;
  update(index, [](SpeechConnectionRecord& r) { r.accepted = true; });

  std::vector<std::string> languages;
  std::string query_language;
  if (auto at = record.target.find("language="); at != std::string::npos) {
    // In "/x?language=en-US&a=b" the name is at 3 and the '&' at 17, so 17 - 3 - 9 = 5 characters
    // are taken. With no '&' the count comes out huge, and substr stops at the end of the string.
    query_language = record.target.substr(at + 9, record.target.find('&', at) - at - 9);
  }
  std::string request_id;
  std::uint64_t turn_audio = 0;
  std::uint64_t text_audio = 0;  // audio toward the current text in this connection
  std::uint64_t text_start = 0;  // turn offset (bytes) where the current text began
  bool hypothesis_sent = false;
  bool turn_over = false;  // turn.end sent: the rest of this turn's audio is ignored

  // Runs across turns, unlike the counters above, because the byte counts of the faults are
  // measured over the whole connection.
  std::uint64_t connection_audio = 0;
  auto send = [&](const std::string& message_path, const std::string& body) {
    // The session goes on but the answers stop; with a count of 0 not even turn.start is sent.
    if (silent && connection_audio >= silent->after_audio_bytes) return;
    ws.text(true);
    ws.write(boost::asio::buffer(protocol::text_message(message_path, request_id, body)), error);
  };
  auto language_for = [&](const ScriptedText& text) {
    if (!text.language.empty()) return text.language;
    return languages.empty() ? query_language : languages.front();
  };
  auto result_body = [&](const ScriptedText& text, const std::string& shown, bool phrase) {
    Json body = Json::object();
    if (phrase) body["RecognitionStatus"] = "Success";
    body[phrase ? "DisplayText" : "Text"] = shown;
    body["Offset"] = text_start * kTicksPerByte;
    body["Duration"] = (turn_audio - text_start) * kTicksPerByte;
    // The language is named only when the last speech.context listed some, and a language set on
    // the scripted text outranks that list.
    if (!languages.empty()) {
      body["PrimaryLanguage"] = {{"Language", language_for(text)}, {"Confidence", "High"}};
    }
    return body.dump();
  };

  beast::flat_buffer buffer;
  while (true) {
    // read() appends, so the last message has to go first.
    buffer.clear();
    ws.read(buffer, error);
    if (error) {
      if (error == websocket::error::closed) {
        update(index, [](SpeechConnectionRecord& r) { r.closed_by_client = true; });
      }
      return;
    }
    auto frame = beast::buffers_to_string(buffer.data());
    if (ws.got_text()) {
      auto message = protocol::parse_text_message(frame);
      if (!message) {
        update(index, [](SpeechConnectionRecord& r) { ++r.bad_frames; });
        continue;
      }
      auto message_path = lower(message->path());
      if (message_path == "speech.context") {
        request_id = message->request_id();
        turn_over = false;
        // Audio heard toward a text that was not finished is forgotten; the new turn begins that
        // same text again.
        turn_audio = text_audio = text_start = 0;
        hypothesis_sent = false;
        languages.clear();
        try {
          auto context = tolvira::parse_bounded_json(message->body);
          if (context.contains("languageId")) {
            // A languageId without a proper list makes this throw; it is counted as a bad frame
            // and the turn still starts, without languages.
            languages = context["languageId"]["languages"].get<std::vector<std::string>>();
          }
        } catch (const nlohmann::json::exception&) {
          update(index, [](SpeechConnectionRecord& r) { ++r.bad_frames; });
        }
        update(index, [&](SpeechConnectionRecord& r) { r.turn_request_ids.push_back(request_id); });
        send("turn.start", R"({"context":{"serviceTag":"local"}})");
      }
      update(index, [&](SpeechConnectionRecord& r) {
        // Noted for any readable text message, and after the turn handling, so whoever sees a
        // speech.context here also finds its request id recorded.
        r.text_messages.emplace_back(message_path, message->body);
      });
      continue;
    }

    auto message = protocol::parse_binary_message(frame);
    if (!message || lower(message->path()) != "audio" || message->request_id() != request_id ||
        request_id.empty()) {
      update(index, [](SpeechConnectionRecord& r) { ++r.bad_frames; });
      continue;
    }
    if (message->header("content-type") == "audio/x-wav") {
      // The header must be a message of its own, equal byte for byte to the protocol's; it does
      // not count as audio.
      bool valid = message->body == protocol::wav_header();
      update(index, [&](SpeechConnectionRecord& r) { valid ? ++r.wav_headers : ++r.bad_frames; });
      continue;
    }
    if (turn_over) continue;
    if (message->body.empty()) {  // end of this turn's audio
      turn_over = true;
      send("speech.endDetected", Json{{"Offset", turn_audio * kTicksPerByte}}.dump());
      send("turn.end", "{}");
      continue;
    }
    auto size = message->body.size();
    // Counted by whole messages. With 32,000 bytes per text and messages of 3,200, the hypothesis
    // follows the fifth message and the phrase the tenth.
    connection_audio += size;
    turn_audio += size;
    text_audio += size;
    const int peak = peak_of_pcm16(message->body);
    update(index, [&](SpeechConnectionRecord& r) {
      r.audio_bytes += size;
      r.peak_sample = std::max(r.peak_sample, peak);
    });

    std::optional<ScriptedText> text;
    std::uint64_t per_text = 0;
    {
      std::lock_guard lock(mutex_);
      per_text = audio_bytes_per_text_;
      // Wraps the shared position: with 3 texts, 3 becomes 0. The check for an empty script avoids
      // a modulo by zero.
      if (repeat_texts_ && !texts_.empty()) next_text_ %= texts_.size();
      if (next_text_ < texts_.size()) text = texts_[next_text_];
    }
    if (text && !hypothesis_sent && text_audio >= per_text / 2) {
      auto words = words_of(text->text);
      std::string half;
      // Takes the first half of the words, rounded up: 3 words give (3 + 1) / 2 = 2, and a single
      // word is shown whole.
      for (std::size_t i = 0; i < (words.size() + 1) / 2; ++i) half += (i ? " " : "") + words[i];
      send("speech.hypothesis", result_body(*text, half, false));
      hypothesis_sent = true;
    }
    if (text && text_audio >= per_text) {
      // A message large enough to pass both marks sends the hypothesis and the phrase one after
      // the other.
      send("speech.phrase", result_body(*text, text->text, true));
      {
        std::lock_guard lock(mutex_);
        ++next_text_;
      }
      // Bytes beyond the mark are not carried over to the next text, so one message completes one
      // text at most.
      text_audio = 0;
      text_start = turn_audio;
      hypothesis_sent = false;
      // Ends the turn from the server's side right after a phrase; the byte count of this fault is
      // not looked at.
      if (take_fault(SpeechFault::end_turn)) {
        send("turn.end", "{}");
        turn_over = true;
      }
    }
    // Catches a write that failed in send(), which reports through the shared `error`.
    if (error) return;
    if (drop && connection_audio >= drop->after_audio_bytes) {
      // Cut without a close frame. The send side goes first and the rest is
      // drained, so what was sent still arrives (an abortive close could make
      // the client's system discard it) and the test stays deterministic.
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
      char sink[4096];
      while (!error) socket.read_some(boost::asio::buffer(sink), error);
      socket.close(error);
      return;
    }
    if (end_session && connection_audio >= end_session->after_audio_bytes) {
      websocket::close_reason reason;
      reason.code = 4000;
      reason.reason = "session ended";
      ws.close(reason, error);
      // Let the client answer the close before the server drops the socket.
      while (!error) {
        buffer.clear();
        // Reads until an error, which is also how Beast reports that the close is complete.
        ws.read(buffer, error);
      }
      return;
    }
  }
}

}  // namespace tolvira::server
