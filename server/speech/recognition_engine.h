// What the local speech service needs of a speech recogniser: turns of 16 kHz
// 16-bit mono PCM in, hypotheses while speech goes on and a phrase at each
// pause out. Engines sit behind this interface so the service's WebSocket side
// knows no recogniser library.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tolvira::server {

struct RecognitionUpdate {
  enum class Kind { hypothesis, phrase };
  Kind kind = Kind::hypothesis;
  std::string text;
  // 100-ns ticks from the start of the turn's audio.
  std::uint64_t offset_ticks = 0;
  std::uint64_t duration_ticks = 0;
};

// One turn's decoding. Used by one thread at a time.
class RecognitionStream {
 public:
  virtual ~RecognitionStream() = default;
  // Decodes the next samples of the turn; returns what became known.
  virtual std::vector<RecognitionUpdate> feed(std::span<const std::int16_t> samples) = 0;
  // The turn's audio has ended: the phrase of any speech still going on.
  virtual std::vector<RecognitionUpdate> finish() = 0;
};

class RecognitionEngine {
 public:
  virtual ~RecognitionEngine() = default;
  // Complete language codes it recognises, such as "en-US".
  virtual std::vector<std::string> languages() const = 0;
  // A new turn, offsets counted from its first sample. Safe from any thread.
  virtual std::unique_ptr<RecognitionStream> start_turn() = 0;
};

}  // namespace tolvira::server
