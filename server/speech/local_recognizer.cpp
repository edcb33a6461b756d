/*
 * Turns a stream of 16 kHz samples into speech hypotheses and finished phrases with PocketSphinx.
 * The engine lends a decoder from a shared pool to each turn, and the stream returns it when
 * destroyed. Within a turn, feed() follows the decoder's voice-activity state to open and close
 * utterances, and finish() closes what is still open. Times are worked out from a running count of
 * samples, so they depend on the audio and not on how fast it arrives.
 */
#include "server/speech/local_recognizer.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tolvira::server {
namespace {

// One second is 10,000,000 ticks and 16,000 samples, which divides exactly into 625 ticks per
// sample; a piece of 1,600 samples is 1,000,000 ticks.
constexpr std::uint64_t kTicksPerSample = 10'000'000 / 16'000;
// Audio is decoded in pieces of 0.1 s, so the voice-activity state is looked at
// ten times a second.
constexpr std::size_t kPieceSamples = 1'600;
// A new hypothesis at most every 0.3 s of speech.
constexpr std::uint64_t kHypothesisEverySamples = 4'800;
// The decoder's voice-activity detector reports speech about 0.3 s after it
// began (pre-speech and start frames) and its end after 0.5 s of silence.
constexpr std::uint64_t kSpeechStartLagSamples = 4'800;
constexpr std::uint64_t kSpeechEndLagSamples = 8'000;

struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

// The decoder's words, without fillers and silence markers.
std::string words_of(const char* hypothesis) {
  // The decoder gives a null hypothesis when it has recognized nothing.
  if (hypothesis == nullptr) return {};
  std::istringstream in(hypothesis);
  std::string text;
  for (std::string word; in >> word;) {
    if (word.front() == '<' || word.front() == '[' || word.front() == '+') continue;
    // Cuts the number off an alternative pronunciation: "<s> hello read(2) [NOISE] </s>" becomes
    // "hello read".
    if (const auto alternative = word.find('(');
        alternative != std::string::npos && alternative > 0)
      word.resize(alternative);
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// A phrase reads as a sentence: capital first letter and a full stop.
std::string as_sentence(std::string words) {
  // Without this, front() would be undefined on an empty string.
  if (words.empty()) return words;
  words.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(words.front())));
  return words + ".";
}

}  // namespace

struct PocketSphinxEngine::Pool {
  explicit Pool(PocketSphinxOptions options) : options(std::move(options)) {}

  // Throws when a model file is absent or the decoder cannot be built. The paths are checked first
  // so that the message can name the one that is missing.
  Decoder make() const {
    const auto hmm = (options.model_dir / "en-us").string();
    const auto lm = (options.model_dir / "en-us.lm.bin").string();
    const auto dict = (options.model_dir / "cmudict-en-us.dict").string();
    for (const auto& path : {hmm, lm, dict}) {
      if (!std::filesystem::exists(path)) {
        throw std::runtime_error("the English speech model is missing: " + path +
                                 " (install pocketsphinx-en-us)");
      }
    }
    // ps_init sets the library's process-wide log file, so decoders are made
    // one at a time.
    std::lock_guard lock(make_mutex);
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                   "-dict", dict.c_str(), "-logfn", "/dev/null", nullptr);
    if (config == nullptr) throw std::runtime_error("the speech decoder's settings were refused");
    Decoder decoder(ps_init(config));
    // ps_init keeps its own reference to the settings, so this one is released whether or not it
    // succeeded.
    cmd_ln_free_r(config);
    if (!decoder) {
      throw std::runtime_error("the speech decoder could not load its model from " +
                               options.model_dir.string());
    }
    return decoder;
  }

  // Loads a new decoder when none is idle. The lock is released before make(), so a slow load does
  // not hold up other turns that take or return theirs.
  Decoder take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Decoder decoder = std::move(idle.back());
        idle.pop_back();
        return decoder;
      }
    }
    return make();
  }

  void give_back(Decoder decoder) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(decoder));
  }

  const PocketSphinxOptions options;
  mutable std::mutex make_mutex;
  std::mutex mutex;
  std::vector<Decoder> idle;
};

namespace {

class PocketSphinxStream final : public RecognitionStream {
 public:
  // If starting fails, the destructor does not run, so the decoder is freed instead of going back
  // to the pool.
  PocketSphinxStream(std::shared_ptr<PocketSphinxEngine::Pool> pool, Decoder decoder)
      : pool_(std::move(pool)), decoder_(std::move(decoder)) {
    if (ps_start_utt(decoder_.get()) < 0)
      throw std::runtime_error("the speech decoder did not start");
  }

  ~PocketSphinxStream() override {
    if (!decoder_) return;
    // A turn dropped before finish() still has an utterance open; it is ended so that the next
    // turn can start one on this decoder.
    if (!finished_) ps_end_utt(decoder_.get());
    pool_->give_back(std::move(decoder_));
  }

  // Audio of any length is accepted: 4,000 samples are decoded as 1,600, 1,600 and 800. One call
  // can give several updates, and after finish() it gives none.
  std::vector<RecognitionUpdate> feed(std::span<const std::int16_t> samples) override {
    std::vector<RecognitionUpdate> updates;
    if (finished_) return updates;
    while (!samples.empty()) {
      const auto piece = samples.first(std::min(samples.size(), kPieceSamples));
      samples = samples.subspan(piece.size());
      if (ps_process_raw(decoder_.get(), piece.data(), piece.size(), FALSE, FALSE) < 0) {
        throw std::runtime_error("the speech decoder failed on its audio");
      }
      samples_ += piece.size();
      const bool in_speech = ps_get_in_speech(decoder_.get()) != 0;
      if (in_speech && !in_utterance_) {
        in_utterance_ = true;
        // Moves the start back by the detector's lag: speech noticed at sample 16,000 began at
        // about 11,200. The comparison keeps the unsigned subtraction from wrapping near the start
        // of the turn.
        utterance_start_ =
            samples_ > kSpeechStartLagSamples ? samples_ - kSpeechStartLagSamples : 0;
        last_hypothesis_at_ = samples_;
        // Cleared so that an utterance that begins with the same words as the last one is reported
        // again.
        last_hypothesis_.clear();
      }
      if (in_speech && samples_ - last_hypothesis_at_ >= kHypothesisEverySamples) {
        // The interval restarts even when the words turn out empty or unchanged, so the decoder is
        // not asked again on the next piece.
        last_hypothesis_at_ = samples_;
        auto words = words_of(ps_get_hyp(decoder_.get(), nullptr));
        if (!words.empty() && words != last_hypothesis_) {
          last_hypothesis_ = words;
          updates.push_back(
              update(RecognitionUpdate::Kind::hypothesis, std::move(words), samples_));
        }
      }
      if (!in_speech && in_utterance_) {
        end_utterance(updates,
                      samples_ > kSpeechEndLagSamples ? samples_ - kSpeechEndLagSamples : samples_);
        // The decoder takes audio only inside an utterance, so the next one is opened at once.
        // `samples_` carries on, which keeps offsets relative to the start of the turn.
        if (ps_start_utt(decoder_.get()) < 0)
          throw std::runtime_error("the speech decoder did not restart");
      }
    }
    return updates;
  }

  // An utterance cut off here ends at the last sample, since no closing silence was heard that
  // would have to be subtracted. A second call returns nothing.
  std::vector<RecognitionUpdate> finish() override {
    std::vector<RecognitionUpdate> updates;
    if (finished_) return updates;
    if (in_utterance_) {
      end_utterance(updates, samples_);
    } else {
      ps_end_utt(decoder_.get());
    }
    finished_ = true;
    return updates;
  }

 private:
  // Speech noticed at sample 16,000 and silence at 40,000 give a start of 11,200 and an end of
  // 32,000: an offset of 7,000,000 ticks and a duration of 13,000,000. An end before the start
  // gives a duration of 0.
  RecognitionUpdate update(RecognitionUpdate::Kind kind, std::string text,
                           std::uint64_t end_sample) const {
    RecognitionUpdate result;
    result.kind = kind;
    result.text = std::move(text);
    result.offset_ticks = utterance_start_ * kTicksPerSample;
    result.duration_ticks =
        (end_sample > utterance_start_ ? end_sample - utterance_start_ : 0) * kTicksPerSample;
    return result;
  }

  void end_utterance(std::vector<RecognitionUpdate>& updates, std::uint64_t end_sample) {
    // Ended before the words are read, so that they are the decoder's final result. If no words
    // are left there is no phrase, even when hypotheses were sent.
    ps_end_utt(decoder_.get());
    in_utterance_ = false;
    auto words = words_of(ps_get_hyp(decoder_.get(), nullptr));
    if (!words.empty()) {
      updates.push_back(
          update(RecognitionUpdate::Kind::phrase, as_sentence(std::move(words)), end_sample));
    }
  }

  // Shared ownership lets a stream outlive its engine and still return its decoder.
  std::shared_ptr<PocketSphinxEngine::Pool> pool_;
  Decoder decoder_;
  std::uint64_t samples_ = 0;
  bool in_utterance_ = false;
  bool finished_ = false;
  std::uint64_t utterance_start_ = 0;
  std::uint64_t last_hypothesis_at_ = 0;
  std::string last_hypothesis_;
};

}  // namespace

PocketSphinxEngine::PocketSphinxEngine(PocketSphinxOptions options)
    : pool_(std::make_shared<Pool>(std::move(options))) {
  // Loading one decoder now makes a missing model fail here and not in the first turn, which then
  // also starts without the wait.
  pool_->give_back(pool_->make());
}

PocketSphinxEngine::~PocketSphinxEngine() = default;

std::unique_ptr<RecognitionStream> PocketSphinxEngine::start_turn() {
  return std::make_unique<PocketSphinxStream>(pool_, pool_->take());
}

}  // namespace tolvira::server
