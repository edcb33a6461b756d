/*
 * Serves one speech connection with two threads: the caller's thread does the socket work on a
 * private io_context, and a worker runs the recogniser. Incoming messages become Jobs, which push
 * queues and decode_loop takes in order. Results go back through post_write onto the io_context,
 * so the write queue and the closing state belong to one thread and need no lock. The job queue,
 * its byte count and the stopping flag are shared under jobs_mutex_.
 */
#include "server/local_speech_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/bounded_json.h"
#include "protocol/speech_protocol.h"
#include "server/websocket_upgrade.h"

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
// A larger message makes the read fail, which ends the connection. The limit is 1,048,576 bytes,
// about 32.8 s of audio, so a message near it is still more than the audio queue takes.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr std::uint64_t kTicksPerByte = 10'000'000 / 32'000;

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, hence the cast for bytes above
  // 127.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Returns the first value of that name as written, without percent-decoding. For
// "/x?a=1&language=en-US" the loop passes over "a=1", then matches "language" and returns "en-US".
// Items without '=' are skipped, and a missing name gives an empty string.
std::string query_value(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto item = rest.substr(0, amp);
    const auto equals = item.find('=');
    if (equals != std::string_view::npos && item.substr(0, equals) == name) {
      return std::string(item.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

// The caller must make sure that at + 1 lies inside bytes. The unsigned casts prevent sign
// extension: 0x80 0x3E gives 0x3E80, which is 16,000.
std::uint16_t little16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Whether a turn's first audio message starts with a WAV header of 16 kHz
// 16-bit mono PCM, the only format the engines take.
bool is_pcm16_mono_16k(std::string_view wav) {
  // The fixed offsets need all 44 bytes, with the format chunk first: format 1 (PCM) at 20,
  // channels at 22, the 32-bit rate at 24, bits per sample at 34.
  if (wav.size() < 44 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return false;
  const std::uint32_t rate =
      little16(wav, 24) | (static_cast<std::uint32_t>(little16(wav, 26)) << 16);
  return little16(wav, 20) == 1 && little16(wav, 22) == 1 && rate == 16'000 &&
         little16(wav, 34) == 16;
}

// One step of a turn, handed from the socket thread to the worker. pcm is filled for audio only.
struct Job {
  enum class Kind { start_turn, audio, end_turn };
  Kind kind = Kind::audio;
  std::string request_id;
  std::string pcm;
  // Set with start_turn: the language recognised and whether the client asked
  // for language identification (results then name the language).
  std::string language;
  bool identify_language = false;
};

// Keeps references to the io_context, the engine and the log function, so all three must outlive
// it. run is called once and returns when the socket work is over.
class Connection {
 public:
  Connection(asio::io_context& io, tcp::socket socket, RecognitionEngine& engine,
             std::string query_language, const std::function<void(const std::string&)>& log)
      : io_(io),
        ws_(std::move(socket)),
        engine_(engine),
        query_language_(std::move(query_language)),
        log_(log) {}

  // stopping_ is set under the mutex so that the worker cannot miss it between testing its
  // condition and going to sleep. A decode in progress is waited for, queued jobs are dropped.
  // After a failed handshake there is no thread to join.
  ~Connection() {
    {
      std::lock_guard lock(jobs_mutex_);
      stopping_ = true;
    }
    jobs_changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void run(const http::request<http::string_body>& request) {
    ws_.read_message_max(kMaxMessageBytes);
    boost::system::error_code error;
    ws_.accept(request, error);
    if (error) return;
    worker_ = std::thread([this] { decode_loop(); });
    read_next();
    io_.run();
  }

 private:
  // Called from both threads, so the function behind log_ must allow that.
  void log(const std::string& line) const {
    if (log_) log_("speech service: " + line);
  }

  // ---- the connection's thread (all socket work) ----

  void read_next() {
    // The handler asks for the next read itself, so one read is pending at a time. Reading goes on
    // after a close has begun, until a read reports an error; that ends the chain and lets io_.run
    // return.
    ws_.async_read(buffer_, [this](boost::system::error_code error, std::size_t) {
      if (error) {
        closing_ = true;
        return;
      }
      try {
        const auto frame = beast::buffers_to_string(buffer_.data());
        // A read appends to the buffer, so this message would otherwise stand in front of the next
        // one. The handlers work on the copy.
        buffer_.consume(buffer_.size());
        if (ws_.got_text()) {
          handle_text(frame);
        } else {
          handle_binary(frame);
        }
      } catch (const std::exception& failure) {
        log(std::string("a message could not be handled: ") + failure.what());
        close_after_writes(websocket::close_code::internal_error, "internal error");
      }
      read_next();
    });
  }

  // Opens a turn. The turn's state changes here at once, while the worker makes the recogniser's
  // stream later from the start_turn job; audio queued behind that job finds the stream ready. A
  // new context with another request id makes handle_binary drop late audio of the former turn.
  void handle_text(const std::string& frame) {
    const auto message = protocol::parse_text_message(frame);
    if (!message || lower(message->path()) != "speech.context") return;
    const auto requested = requested_languages(query_language_, message->body);
    const auto available = engine_.languages();
    const auto language = pick_language(requested, available);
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
    write(
        protocol::text_message("turn.start", request_id_, R"({"context":{"serviceTag":"local"}})"));
    Job job;
    job.kind = Job::Kind::start_turn;
    job.request_id = request_id_;
    job.language = language;
    const Json context = parse_bounded_json_or_discarded(message->body);
    job.identify_language = context.is_object() && context.contains("languageId");
    // The result can be ignored because push refuses audio jobs only.
    push(std::move(job));
  }

  void handle_binary(const std::string& frame) {
    const auto message = protocol::parse_binary_message(frame);
    if (!message || lower(message->path()) != "audio" || request_id_.empty() ||
        message->request_id() != request_id_ || turn_over_) {
      return;
    }
    std::string pcm = message->body;
    if (first_audio_ && lower(message->header("content-type")) == "audio/x-wav") {
      first_audio_ = false;
      if (!is_pcm16_mono_16k(pcm)) {
        close_after_writes(websocket::close_code::bad_payload,
                           "The local speech service takes 16 kHz 16-bit mono PCM only.");
        return;
      }
      // Left in, the header would be decoded as 22 samples. A message with nothing after the
      // header returns here, because an empty pcm further down means the end of the turn.
      pcm.erase(0, 44);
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
    if (!push(std::move(job))) {
      log("the recogniser fell behind the audio; ending the session");
      // The WebSocket protocol leaves codes 4000 to 4999 to private use.
      close_after_writes(static_cast<websocket::close_code>(4000),
                         "The local recogniser fell behind the audio.");
    }
  }

  // A stream allows one write at a time, so frames line up in outgoing_ and write_next works
  // through them. Once a close is asked for, new frames are dropped.
  void write(std::string frame) {
    if (closing_ || close_reason_) return;
    outgoing_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    // The buffer only points at the front string, which therefore stays queued until the write
    // completes; push_back on a deque leaves it in place.
    ws_.async_write(asio::buffer(outgoing_.front()),
                    [this](boost::system::error_code error, std::size_t) {
                      writing_ = false;
                      if (error) {
                        closing_ = true;
                        return;
                      }
                      outgoing_.pop_front();
                      if (!outgoing_.empty()) {
                        write_next();
                      } else if (close_reason_) {
                        close_now();
                      }
                    });
  }

  // The first reason given wins. Frames queued before it still go out: if a write is in progress,
  // its handler closes once the queue is empty.
  void close_after_writes(websocket::close_code code, const std::string& reason) {
    if (closing_ || close_reason_) return;
    close_reason_ = websocket::close_reason(code, reason);
    if (!writing_) close_now();
  }

  void close_now() {
    closing_ = true;
    ws_.async_close(*close_reason_, [](boost::system::error_code) {});
  }

  // ---- the decoding worker ----

  // False when too much audio is waiting already.
  bool push(Job job) {
    {
      std::lock_guard lock(jobs_mutex_);
      // With 950,000 bytes waiting, 12,800 more would make 962,800, over the 960,000 allowed, and
      // are refused. Start and end jobs go in at any fill, since losing one would break the turn.
      if (job.kind == Job::Kind::audio && queued_bytes_ + job.pcm.size() > kMaxQueuedAudioBytes) {
        return false;
      }
      queued_bytes_ += job.pcm.size();
      jobs_.push_back(std::move(job));
    }
    jobs_changed_.notify_one();
    return true;
  }

  // Called on the worker. write touches state without a lock, so the call is moved to the thread
  // that runs io_.
  void post_write(std::string frame) {
    asio::post(io_, [this, frame = std::move(frame)]() mutable { write(std::move(frame)); });
  }

  // Holds the lock only to take a job, not while decoding, so the socket thread can keep queueing.
  // An exception ends the worker for good: the connection is closed through io_, and an unfinished
  // turn gets no turn.end.
  void decode_loop() {
    std::unique_ptr<RecognitionStream> stream;
    Job turn;           // the start_turn job of the current turn
    std::string carry;  // an odd byte left from the last audio message
    std::uint64_t turn_bytes = 0;
    try {
      while (true) {
        Job job;
        {
          std::unique_lock lock(jobs_mutex_);
          jobs_changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
          if (stopping_) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
          queued_bytes_ -= job.pcm.size();
        }
        switch (job.kind) {
          case Job::Kind::start_turn:
            // The former stream is freed before the engine makes another. A turn replaced before
            // its end job is dropped without a turn.end.
            stream.reset();
            stream = engine_.start_turn();
            turn = std::move(job);
            carry.clear();
            turn_bytes = 0;
            break;
          case Job::Kind::audio: {
            if (!stream) break;
            turn_bytes += job.pcm.size();
            carry += job.pcm;
            // A message may end in the middle of a sample. Five bytes in carry give two samples
            // and leave one byte, which is joined to the next message.
            std::vector<std::int16_t> samples(carry.size() / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
              samples[i] = static_cast<std::int16_t>(little16(carry, 2 * i));
            }
            carry.erase(0, samples.size() * 2);
            send_updates(turn, stream->feed(samples));
            break;
          }
          case Job::Kind::end_turn:
            // finish gives the last results, which are posted before the messages that end the
            // turn.
            if (stream) send_updates(turn, stream->finish());
            stream.reset();
            post_write(protocol::text_message("speech.endDetected", job.request_id,
                                              Json{{"Offset", turn_bytes * kTicksPerByte}}.dump()));
            post_write(protocol::text_message("turn.end", job.request_id, "{}"));
            break;
        }
      }
    } catch (const std::exception& failure) {
      log(std::string("recognition failed: ") + failure.what());
      asio::post(io_, [this] {
        close_after_writes(websocket::close_code::internal_error, "Recognition failed.");
      });
    }
  }

  // A phrase is sent as speech.phrase with DisplayText and a status, other updates as
  // speech.hypothesis with Text. The request id and language come from the turn's start job.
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

  asio::io_context& io_;
  websocket::stream<tcp::socket> ws_;
  RecognitionEngine& engine_;
  const std::string query_language_;
  const std::function<void(const std::string&)>& log_;

  // The connection's thread only.
  beast::flat_buffer buffer_;
  std::deque<std::string> outgoing_;
  bool writing_ = false;
  // Set when the close is sent or the socket has failed; nothing is written afterwards.
  bool closing_ = false;
  // Set at the first request to close, which can be earlier than closing_ while frames are still
  // going out.
  std::optional<websocket::close_reason> close_reason_;
  // Empty until a speech.context is accepted; audio before that is dropped.
  std::string request_id_;
  bool turn_over_ = false;
  bool first_audio_ = true;

  // Shared with the worker.
  std::mutex jobs_mutex_;
  std::condition_variable jobs_changed_;
  std::deque<Job> jobs_;
  // The sum of the pcm sizes in jobs_, changed together with the queue.
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

// The sources are tried in order: the languageId list, the phraseDetection language, then the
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
          if (code.is_string()) languages.push_back(code.get<std::string>());
        }
        // An array that is present decides even if it holds no strings; the query is then not
        // used, and pick_language finds nothing.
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

// The order of requested decides, and the spelling of available is returned: "fr-FR", "EN-us"
// against "en-US" gives "en-US".
std::string pick_language(const std::vector<std::string>& requested,
                          const std::vector<std::string>& available) {
  for (const auto& code : requested) {
    for (const auto& offered : available) {
      if (lower(code) == lower(offered)) return offered;
    }
  }
  return {};
}

LocalSpeechService::LocalSpeechService(std::shared_ptr<RecognitionEngine> engine,
                                       std::function<void(const std::string&)> log)
    : engine_(std::move(engine)), log_(std::move(log)) {}

void LocalSpeechService::serve(WebSocketUpgrade& upgrade) {
  tcp::socket& socket = upgrade.socket;
  const http::request<http::string_body>& request = upgrade.request;
  // The socket belongs to the server's I/O context, which runs nothing; this
  // connection's asynchronous work runs on a context of its own over a
  // duplicate of the descriptor. The server's stop shuts the socket down, which
  // ends the duplicate's reads too.
  asio::io_context io;
  // The duplicate is closed on its own, so this connection can end while upgrade.socket keeps its
  // descriptor. CLOEXEC keeps the duplicate out of programs started by exec.
  const int descriptor = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return;
  tcp::socket own(io);
  boost::system::error_code error;
  // own takes over the descriptor only if this succeeds; otherwise it has to be closed by hand.
  own.assign(tcp::v4(), descriptor, error);
  if (error) {
    ::close(descriptor);
    return;
  }
  const std::string target(request.target());
  // Declared after io and so destroyed before it: the destructor joins the worker while io still
  // exists for its posts.
  Connection connection(io, std::move(own), *engine_, query_value(target, "language"), log_);
  connection.run(request);
}

}  // namespace tolvira::server
