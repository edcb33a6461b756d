/*
 * Runs speech WebSocket sessions in two halves: the connection's strand does the socket work, and
 * a task on the decoding pool does the recognition. Messages from the client become jobs in a
 * queue under a mutex; the pool task takes them in order, feeds the engine's stream and posts the
 * results back to the strand, which alone writes. A session comes in through serve(), which checks
 * path and token on the handlers' pool, then open(), which counts it against the cap. It ends when
 * the pending read fails: that stops the queue, and the object goes once no callback holds it.
 */
#include "server/speech/local_speech_service.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/bounded_json.h"
#include "common/url_text.h"
#include "protocol/speech_protocol.h"
#include "server/http/websocket_upgrade.h"
#include "server/http/worker_pool.h"

namespace tolvira::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace protocol = tolvira::speechsdk::protocol;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

// Audio waiting for the decoder beyond this (30 s of 16 kHz 16-bit mono) means
// it cannot keep up; the connection is ended instead of growing without bound.
constexpr std::size_t kMaxQueuedAudioBytes = 30 * 32'000;
// Beast fails the read of a message larger than this 1 MiB, and on_read() then ends the
// connection.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr std::uint64_t kTicksPerByte = 10'000'000 / 32'000;

// The "language" item of an upgrade's query, "" when there is none.
std::string query_language(const HttpRequest& request) {
  // Names are compared exactly, and the first match wins when the item is repeated.
  for (const auto& [name, value] : request.query_items()) {
    if (name == "language") return value;
  }
  return {};
}

// Reads two bytes, low byte first: 0x34 0x12 gives 0x1234. The casts keep a byte of 0x80 or more
// from being sign-extended into the upper bits. The caller makes sure that at + 1 lies inside
// `bytes`.
std::uint16_t little16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Whether a turn's first audio message starts with a WAV header of 16 kHz
// 16-bit mono PCM, the only format the engines take.
bool is_pcm16_mono_16k(std::string_view wav) {
  // The length check comes first because it keeps all the fixed offsets read below inside the
  // string.
  if (wav.size() < 44 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return false;
  // The rate is a 32-bit field read as two halves: the bytes 80 3E 00 00 give 0x3E80 and 0,
  // together 16,000.
  const std::uint32_t rate =
      little16(wav, 24) | (static_cast<std::uint32_t>(little16(wav, 26)) << 16);
  // Offset 20 holds the format tag (1 is PCM), 22 the channel count and 34 the bits per sample.
  return little16(wav, 20) == 1 && little16(wav, 22) == 1 && rate == 16'000 &&
         little16(wav, 34) == 16;
}

// One step for the decoder. Turn starts and ends go through the same queue as the audio, so the
// decoder meets them in the order the client sent them.
struct Job {
  enum class Kind { start_turn, audio, end_turn };
  Kind kind = Kind::audio;
  std::string request_id;
  // Filled for audio jobs only; the other kinds leave it empty and so add nothing to queued_bytes.
  std::string pcm;
  // Set with start_turn: the language recognised and whether the client asked
  // for language identification (results then name the language).
  std::string language;
  bool identify_language = false;
};

// The jobs waiting for the decoder, shared between the strand and the
// decoding pool.
struct JobQueue {
  // Guards all the fields below. It is not held while decoding, so the strand can go on queueing
  // during a slow decode.
  std::mutex mutex;
  std::deque<Job> jobs;
  // The sum of pcm.size() over `jobs`: push() adds to it and drain() subtracts.
  std::size_t queued_bytes = 0;
  // A drain task is queued or running on the pool: at most one at a time, so
  // one connection's decoder is only ever used by one thread.
  bool draining = false;
  // Set when the socket's read fails or the decoder throws, and not cleared again; drain() then
  // leaves the remaining jobs undecoded.
  bool stopping = false;
};

// The decoding side of a connection; touched only by its drain task.
struct DecodeState {
  // Null before the first turn and after each end_turn; audio met in that state is dropped.
  std::unique_ptr<RecognitionStream> stream;
  Job turn;           // the start_turn job of the current turn
  std::string carry;  // an odd byte left from the last audio message
  // Counts PCM only: handle_binary() has cut off the WAV header before the job is queued.
  std::uint64_t turn_bytes = 0;
};

// How many jobs one drain task decodes before it lets other connections' tasks run.
constexpr int kJobsPerDrain = 8;

// One client session, kept alive by the shared_ptr that its pending callbacks and drain task hold.
// Reads, writes and closes run on the strand, drain() and decode() on the pool; queue_ is the
// state that both sides change, hence its mutex.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Moves the stream and the slot out of `upgrade`; the request and stop tokens are given to run()
  // separately. The engine and the pool are kept as references and must outlive the connection.
  Connection(StreamUpgrade& upgrade, RecognitionEngine& engine, WorkerPool& decoders,
             std::shared_ptr<void> ticket, const std::function<void(const std::string&)>& log)
      : ws_(std::move(upgrade.stream)),
        engine_(engine),
        decoders_(decoders),
        query_language_(query_language(upgrade.recorded)),
        log_(log),
        server_(*upgrade.server),
        ticket_(std::move(ticket)),
        slot_(std::move(upgrade.slot)) {}

  // Starts the session: limits and timeouts are set before the handshake, and reading begins once
  // it succeeds. A shared_ptr must own the object already, since shared_from_this() throws
  // otherwise. After a failed handshake nothing is pending, so the object is released.
  void run(std::shared_ptr<http::request<http::string_body>> request, std::stop_token stop,
           std::stop_token abort) {
    ws_.read_message_max(kMaxMessageBytes);
    ws_.set_option(websocket_timeouts(server_.limits()));
    // The handler's copy of the `request` pointer keeps the request alive until the accept is
    // done.
    ws_.async_accept(*request, [self = shared_from_this(), request, stop = std::move(stop),
                                abort = std::move(abort)](boost::system::error_code error) {
      if (error) return;
      // The hooks are a member of the connection, so a strong pointer inside them would form a
      // cycle that keeps it alive. Whatever thread a hook runs on, it only posts the real work to
      // the strand.
      std::weak_ptr<Connection> weak = self;
      auto on_strand = [weak](void (Connection::*what)()) {
        return [weak, what] {
          if (auto live = weak.lock()) {
            asio::post(live->ws_.get_executor(), [live, what] { ((*live).*what)(); });
          }
        };
      };
      // Armed after the handshake, since a close frame can only be sent on an open WebSocket.
      self->on_stop_.arm(stop, abort, on_strand(&Connection::going_away),
                         on_strand(&Connection::abort));
      self->read_next();
    });
  }

 private:
  void log(const std::string& line) const {
    if (log_) log_("speech service: " + line);
  }

  // ---- the connection's strand (all socket work) ----

  void read_next() {
    // The next read is asked for only after a message has been handled, so one read at a time uses
    // buffer_.
    ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code error,
                                                        std::size_t) { self->on_read(error); });
  }

  // Handles one finished read. An error of any sort, the client's normal close included, is where
  // the session ends; otherwise the message is dispatched and the next read started.
  void on_read(const boost::system::error_code& error) {
    if (error) {
      if (error == beast::error::timeout) {
        server_.log("closed a WebSocket connection silent for " +
                    std::to_string(server_.limits().websocket_idle_timeout.count()) + " ms");
      }
      // Makes write() and close_after_writes() do nothing for results that the decoder still
      // posts.
      closing_ = true;
      on_stop_.disarm();
      // The server's slot is given back here, while ticket_ stays until the object is destroyed,
      // which a running drain task can delay.
      slot_.reset();
      std::lock_guard lock(queue_.mutex);
      queue_.stopping = true;
      return;
    }
    try {
      const auto frame = beast::buffers_to_string(buffer_.data());
      // Emptied before the handlers run, so an exception from them does not leave this message in
      // front of the next one.
      buffer_.consume(buffer_.size());
      if (ws_.got_text()) {
        handle_text(frame);
      } else {
        handle_binary(frame);
      }
    } catch (const std::exception& failure) {
      log(std::string("a message could not be handled: ") + failure.what());
      // Ends this session only. The exception must not leave the handler, where it would reach the
      // thread that runs the executor.
      close_after_writes(websocket::close_code::internal_error, "internal error");
    }
    // Reading goes on even after a close was asked for, because it is the failing read that
    // disarms the hooks and stops the queue.
    read_next();
  }

  // Starts a turn from a speech.context message: picks the language, answers turn.start and queues
  // a start_turn job. Other text messages are ignored. The request id kept here is the one
  // handle_binary() compares audio messages with.
  void handle_text(const std::string& frame) {
    const auto message = protocol::parse_text_message(frame);
    if (!message || ascii_lower(message->path()) != "speech.context") return;
    const auto requested = requested_languages(query_language_, message->body);
    const auto available = engine_.languages();
    const auto language = pick_language(requested, available);
    // Nothing in common with the engine: the session is closed before any turn state changes, so
    // no job is queued.
    if (language.empty()) {
      std::string asked;
      for (const auto& code : requested) asked += (asked.empty() ? "" : ", ") + code;
      std::string offered;
      for (const auto& code : available) offered += (offered.empty() ? "" : ", ") + code;
      close_after_writes(websocket::close_code::bad_payload,
                         "The local speech service recognises only " + offered + ", not " +
                             (asked.empty() ? std::string("the language asked for") : asked) + ".");
      return;
    }
    request_id_ = message->request_id();
    turn_over_ = false;
    first_audio_ = true;
    // Queued for writing before the job is pushed, so turn.start goes out ahead of all results of
    // the turn.
    write(
        protocol::text_message("turn.start", request_id_, R"({"context":{"serviceTag":"local"}})"));
    Job job;
    job.kind = Job::Kind::start_turn;
    job.request_id = request_id_;
    job.language = language;
    const Json context = parse_bounded_json_or_discarded(message->body);
    // Only the presence of languageId counts here, not what it holds.
    job.identify_language = context.is_object() && context.contains("languageId");
    push(std::move(job));
  }

  // Takes audio for the current turn. Messages with another request id, before the first
  // speech.context or after the turn's end are dropped without an answer. An empty body marks the
  // end of the turn's audio.
  void handle_binary(const std::string& frame) {
    const auto message = protocol::parse_binary_message(frame);
    if (!message || ascii_lower(message->path()) != "audio" || request_id_.empty() ||
        message->request_id() != request_id_ || turn_over_) {
      return;
    }
    std::string pcm = message->body;
    // Only the first audio message of a turn is looked at for a WAV header; in later ones the
    // whole body is taken as samples.
    if (first_audio_ && ascii_lower(message->header("content-type")) == "audio/x-wav") {
      first_audio_ = false;
      if (!is_pcm16_mono_16k(pcm)) {
        close_after_writes(websocket::close_code::bad_payload,
                           "The local speech service takes 16 kHz 16-bit mono PCM only.");
        return;
      }
      pcm.erase(0, 44);
      // A message holding the header alone must stop here, or its now empty body would be read
      // below as the end of the turn.
      if (pcm.empty()) return;
    }
    first_audio_ = false;
    Job job;
    job.request_id = request_id_;
    if (pcm.empty()) {
      turn_over_ = true;
      job.kind = Job::Kind::end_turn;
    } else {
      job.pcm = std::move(pcm);
    }
    push(std::move(job));
  }

  // Queues a text frame. Beast allows one write at a time, so a frame that comes while another is
  // under way waits in outgoing_. Once a close is decided, new frames are dropped.
  void write(std::string frame) {
    if (closing_ || close_reason_) return;
    outgoing_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  // Sends the front frame and repeats until outgoing_ is empty, then starts a close that was
  // waiting. There must be a frame to send.
  void write_next() {
    writing_ = true;
    ws_.text(true);
    // The buffer only points at the frame, so it stays in the deque until the handler runs. A
    // push_back meanwhile is harmless: it leaves references to a deque's elements valid.
    ws_.async_write(asio::buffer(outgoing_.front()),
                    [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                      self->writing_ = false;
                      if (error) {
                        self->closing_ = true;
                        return;
                      }
                      self->outgoing_.pop_front();
                      if (!self->outgoing_.empty()) {
                        self->write_next();
                      } else if (self->close_reason_) {
                        self->close_now();
                      }
                    });
  }

  void going_away() {
    close_after_writes(websocket::close_code::going_away, "The speech service is stopping.");
  }

  // Closes the socket; the pending read then ends the connection.
  void abort() {
    // Unlike going_away(), this sends no close frame and does not wait for queued frames; with
    // closing_ set, no new ones are taken.
    closing_ = true;
    boost::system::error_code ignored;
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close();
  }

  // Closes once the frames already queued are out: at once when no write is under way, otherwise
  // write_next() does it. The first reason wins, so a later failure cannot replace it.
  void close_after_writes(websocket::close_code code, const std::string& reason) {
    if (closing_ || close_reason_) return;
    close_reason_ = websocket::close_reason(code, reason);
    if (!writing_) close_now();
  }

  // Needs close_reason_ to be set. The empty handler is there to hold the connection alive until
  // the close is done; cleaning up is left to on_read().
  void close_now() {
    closing_ = true;
    ws_.async_close(*close_reason_, [self = shared_from_this()](boost::system::error_code) {});
  }

  // ---- the decoding pool ----

  // Queues `job` for the decoder; ends the session when too much audio is
  // waiting already or the decoding pool has no room.
  void push(Job job) {
    // Decided under the mutex and acted on after it: only the push that turns `draining` from
    // false to true posts a task, so two tasks never decode side by side.
    bool start_drain = false;
    {
      std::lock_guard lock(queue_.mutex);
      // Only audio is held to the limit, so a turn's start or end still gets in. With 950,000
      // bytes waiting, a message of 10,000 just reaches the 960,000 allowed, and one of 10,002
      // ends the session.
      if (job.kind == Job::Kind::audio &&
          queue_.queued_bytes + job.pcm.size() > kMaxQueuedAudioBytes) {
        log("the recogniser fell behind the audio; ending the session");
        close_after_writes(static_cast<websocket::close_code>(4000),
                           "The local recogniser fell behind the audio.");
        return;
      }
      queue_.queued_bytes += job.pcm.size();
      queue_.jobs.push_back(std::move(job));
      start_drain = !queue_.draining;
      queue_.draining = true;
    }
    if (start_drain && !decoders_.try_post([self = shared_from_this()] { self->drain(); })) {
      log("every decoder is busy; ending the session");
      close_after_writes(websocket::close_code::try_again_later,
                         "The local speech service is busy.");
    }
  }

  // The way from the decoding thread to the socket, since write() may run on the strand only.
  // Frames keep the order in which they were posted.
  void post_write(std::string frame) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->write(std::move(frame));
    });
  }

  // Decodes up to kJobsPerDrain jobs, then queues itself again if more wait.
  void drain() {
    try {
      for (int done = 0; done < kJobsPerDrain; ++done) {
        Job job;
        {
          std::lock_guard lock(queue_.mutex);
          // Seeing the queue empty and clearing `draining` under one lock leaves no gap: a job
          // pushed before is found here, and one pushed after finds the flag false and posts a new
          // task.
          if (queue_.stopping || queue_.jobs.empty()) {
            queue_.draining = false;
            return;
          }
          job = std::move(queue_.jobs.front());
          queue_.jobs.pop_front();
          queue_.queued_bytes -= job.pcm.size();
        }
        decode(std::move(job));
      }
    } catch (const std::exception& failure) {
      log(std::string("recognition failed: ") + failure.what());
      // The close touches the socket, so it is posted to the strand; `stopping` below keeps later
      // jobs away from the failed decoder.
      asio::post(ws_.get_executor(), [self = shared_from_this()] {
        self->close_after_writes(websocket::close_code::internal_error, "Recognition failed.");
      });
      std::lock_guard lock(queue_.mutex);
      queue_.stopping = true;
      queue_.draining = false;
      return;
    }
    if (!decoders_.try_post([self = shared_from_this()] { self->drain(); })) {
      std::lock_guard lock(queue_.mutex);
      queue_.draining = false;
    }
  }

  // Runs one job on state_. Only drain() calls it, and one drain task runs at a time, so state_
  // needs no lock.
  void decode(Job job) {
    switch (job.kind) {
      case Job::Kind::start_turn:
        // Released first, so the old stream is gone before the engine is asked for a new one and a
        // connection never holds two.
        state_.stream.reset();
        state_.stream = engine_.start_turn();
        state_.turn = std::move(job);
        state_.carry.clear();
        state_.turn_bytes = 0;
        break;
      case Job::Kind::audio: {
        if (!state_.stream) break;
        state_.turn_bytes += job.pcm.size();
        // Messages may split a sample. A body of 5 bytes gives 2 samples and leaves 1 byte in
        // carry; a next body of 3 bytes makes 4, so 2 samples and nothing left.
        state_.carry += job.pcm;
        std::vector<std::int16_t> samples(state_.carry.size() / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
          samples[i] = static_cast<std::int16_t>(little16(state_.carry, 2 * i));
        }
        state_.carry.erase(0, samples.size() * 2);
        send_updates(state_.turn, state_.stream->feed(samples));
        break;
      }
      case Job::Kind::end_turn:
        // finish() comes before the two messages below, so the last phrase reaches the client
        // ahead of turn.end.
        if (state_.stream) send_updates(state_.turn, state_.stream->finish());
        state_.stream.reset();
        post_write(
            protocol::text_message("speech.endDetected", job.request_id,
                                   Json{{"Offset", state_.turn_bytes * kTicksPerByte}}.dump()));
        post_write(protocol::text_message("turn.end", job.request_id, "{}"));
        break;
    }
  }

  // Turns updates into JSON messages: a phrase carries RecognitionStatus and DisplayText, a
  // hypothesis Text. The request id comes from the stored start_turn job, not from request_id_,
  // which belongs to the strand and may have moved on to a newer turn.
  void send_updates(const Job& turn, const std::vector<RecognitionUpdate>& updates) {
    for (const auto& update : updates) {
      const bool phrase = update.kind == RecognitionUpdate::Kind::phrase;
      Json body = Json::object();
      if (phrase) body["RecognitionStatus"] = "Success";
      body[phrase ? "DisplayText" : "Text"] = update.text;
      body["Offset"] = update.offset_ticks;
      body["Duration"] = update.duration_ticks;
      if (turn.identify_language) {
        body["PrimaryLanguage"] = {{"Language", turn.language}, {"Confidence", "High"}};
      }
      post_write(protocol::text_message(phrase ? "speech.phrase" : "speech.hypothesis",
                                        turn.request_id, body.dump()));
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  RecognitionEngine& engine_;
  WorkerPool& decoders_;
  const std::string query_language_;
  // Refers to the service's own function, so the service must outlive this object.
  const std::function<void(const std::string&)>& log_;
  StackServer& server_;
  // Counts this session against the service's cap, and the connection against
  // the server's; both are given back when the connection ends.
  std::shared_ptr<void> ticket_;
  std::shared_ptr<void> slot_;
  StopHooks on_stop_;

  // The strand only.
  beast::flat_buffer buffer_;
  // While writing_ is true, the front element is the frame being sent.
  std::deque<std::string> outgoing_;
  bool writing_ = false;
  bool closing_ = false;
  // Set once a close is decided; until the queued frames are out, closing_ can still be false.
  std::optional<websocket::close_reason> close_reason_;
  // Empty until the first speech.context is accepted, which makes handle_binary() drop earlier
  // audio.
  std::string request_id_;
  bool turn_over_ = false;
  bool first_audio_ = true;

  JobQueue queue_;
  DecodeState state_;
};

}  // namespace

// The first source that is present decides: the languageId list, then phraseDetection, then the
// query. A body that is not a JSON object leaves only the query.
std::vector<std::string> requested_languages(const std::string& query_language,
                                             std::string_view context_body) {
  const Json context = parse_bounded_json_or_discarded(context_body);
  std::vector<std::string> languages;
  if (context.is_object()) {
    const auto id = context.find("languageId");
    if (id != context.end() && id->is_object()) {
      const auto list = id->find("languages");
      if (list != id->end() && list->is_array()) {
        for (const auto& code : *list) {
          // Entries that are not strings are skipped: ["de-DE", 5] gives just "de-DE".
          if (code.is_string()) languages.push_back(code.get<std::string>());
        }
        // A list that is present settles the matter even when empty; the other two sources are
        // then not consulted.
        return languages;
      }
    }
    const auto detection = context.find("phraseDetection");
    if (detection != context.end() && detection->is_object()) {
      const auto language = detection->find("language");
      if (language != detection->end() && language->is_string()) {
        return {language->get<std::string>()};
      }
    }
  }
  if (!query_language.empty()) languages.push_back(query_language);
  return languages;
}

// The client's order decides, and the engine's spelling is returned: "de-DE", "EN-us" against an
// engine with "en-US" gives "en-US".
std::string pick_language(const std::vector<std::string>& requested,
                          const std::vector<std::string>& available) {
  for (const auto& code : requested) {
    for (const auto& offered : available) {
      if (ascii_lower(code) == ascii_lower(offered)) return offered;
    }
  }
  return {};
}

LocalSpeechService::LocalSpeechService(std::shared_ptr<RecognitionEngine> engine,
                                       std::function<bool(const std::string&)> token_valid,
                                       std::function<void(const std::string&)> log,
                                       WorkerPool& decoders, std::size_t max_sessions)
    : engine_(std::move(engine)),
      token_valid_(std::move(token_valid)),
      log_(std::move(log)),
      decoders_(decoders),
      max_sessions_(max_sessions),
      sessions_(std::make_shared<std::atomic<std::size_t>>(0)) {}

// The handler keeps a plain `this`. Both prefixes let more paths through than the protocol has, so
// serve() checks the exact path afterwards.
void LocalSpeechService::attach(StackServer& server) {
  auto handler = [this](StreamUpgrade&& upgrade) { serve(std::move(upgrade)); };
  server.add_stream_route("/speech/", handler);
  server.add_stream_route("/stt/", handler);
}

// An exact, case-sensitive comparison, so `path` must come without its query.
bool LocalSpeechService::is_speech_path(const std::string& path) {
  return path == protocol::kConversationPath || path == protocol::kUniversalPath ||
         path == "/stt" + std::string(protocol::kUniversalPath) ||
         path == "/speech/recognition/interactive/cognitiveservices/v1" ||
         path == "/speech/recognition/dictation/cognitiveservices/v1";
}

// The token check reads the account database, so it runs on the handlers'
// pool; the connection goes back to its strand with the outcome.
void LocalSpeechService::serve(StreamUpgrade&& upgrade) {
  // Shared between the pool task and this function: if posting fails, the upgrade is still here to
  // be refused.
  auto held = std::make_shared<StreamUpgrade>(std::move(upgrade));
  const bool posted = held->server->post_blocking([this, held] {
    http::status refusal = http::status::ok;
    std::string why;
    const std::string token = held->recorded.bearer_token();
    if (!is_speech_path(held->recorded.path)) {
      refusal = http::status::not_found;
      why = "no such speech path";
    } else if (token.empty() || !token_valid_(token)) {
      refusal = http::status::unauthorized;
      why = "token not valid";
    }
    // The stream may be used on its strand only, so the refusal or the start of the session is
    // posted there.
    asio::post(held->stream.get_executor(), [this, held, refusal, why] {
      if (refusal != http::status::ok) return refuse_upgrade(std::move(*held), refusal, why);
      open(std::move(*held));
    });
  });
  if (!posted) {
    refuse_upgrade(std::move(*held), http::status::service_unavailable, "The server is busy.");
  }
}

void LocalSpeechService::open(StreamUpgrade&& upgrade) {
  // A session counts against the cap until its connection object is gone.
  if (sessions_->fetch_add(1) >= max_sessions_) {
    // The counter was raised before the comparison, so two sessions opening together cannot both
    // take the last place. With a cap of 2 and 2 running, it goes to 3, and this puts it back to
    // 2.
    sessions_->fetch_sub(1);
    if (log_)
      log_("speech service: refused a session: " + std::to_string(max_sessions_) +
           " sessions are being recognised");
    return refuse_upgrade(std::move(upgrade), http::status::service_unavailable,
                          "The local speech service is busy.");
  }
  // A shared_ptr made with a deleter runs it even for a null pointer, so dropping the last copy
  // lowers the count. The deleter owns the counter jointly with the service.
  std::shared_ptr<void> ticket(nullptr, [sessions = sessions_](void*) { sessions->fetch_sub(1); });
  auto request = std::make_shared<http::request<http::string_body>>(std::move(upgrade.request));
  auto stop = upgrade.stop;
  auto abort = upgrade.abort;
  auto connection =
      std::make_shared<Connection>(upgrade, *engine_, decoders_, std::move(ticket), log_);
  connection->run(std::move(request), std::move(stop), std::move(abort));
}

}  // namespace tolvira::server
