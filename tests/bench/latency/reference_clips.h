// The recordings the caption-delay benchmark plays and what is said in them:
// the LibriVox clips of the PocketSphinx test data with their transcriptions,
// each force-aligned offline to its own sentence (a grammar that accepts only
// that sentence) so every word has the time its sound ends, and spoken
// passages synthesised with espeak-ng, whose text is known but not timed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvira::bench {

inline constexpr int kClipSampleRate = 16000;  // the clips: 16-bit mono at 16 kHz

struct Recording {
  std::string id;
  std::vector<std::string> words;     // normalised
  std::vector<std::int16_t> samples;  // mono at kClipSampleRate
  std::vector<double> word_end_ms;    // from the recording's start; empty when not timed
};

// The samples of a RIFF/WAVE file of 16-bit mono PCM at kClipSampleRate;
// throws for anything else.
std::vector<std::int16_t> read_wav(const std::filesystem::path& path);

// The clips listed in <folder>/fileids with their words from
// <folder>/transcription, untimed.
std::vector<Recording> load_transcribed_clips(const std::filesystem::path& folder);

// Each word's end (ms from the start) in `samples`, from the segmentation of a
// decoder whose only grammar is `words` in order, in 10 ms frames. Throws when
// the decoder cannot fit the sentence to the audio.
std::vector<double> force_align(const std::vector<std::int16_t>& samples,
                                const std::vector<std::string>& words,
                                const std::filesystem::path& model_dir);

// Sets word_end_ms of every recording, from `cache` when it holds an alignment
// of the same words over the same number of samples, otherwise by force_align,
// and then rewrites `cache`.
void time_words(std::vector<Recording>& recordings, const std::filesystem::path& cache,
                const std::filesystem::path& model_dir);

// `text` spoken by espeak-ng, as 16-bit mono at kClipSampleRate (sox converts
// the rate); `scratch` holds the intermediate files.
Recording synthesise(const std::string& id, const std::string& text,
                     const std::filesystem::path& scratch);

}  // namespace tolvira::bench
