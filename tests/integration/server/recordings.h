// The LibriVox recordings of pocketsphinx-testdata: real English speech with
// its transcription, as 16 kHz 16-bit mono samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvira::testing {

struct Recording {
  std::string name;
  std::vector<std::int16_t> samples;  // 16 kHz mono
  std::vector<std::string> words;     // the transcription, lower case
};

inline const std::filesystem::path kLibriVoxDir = "/usr/share/pocketsphinx/test/data/librivox";

// Every recording listed in the folder's transcription, in its order; empty when
// the folder is missing.
std::vector<Recording> librivox_recordings();

// Lower-case words of `text`, letters and apostrophes only.
std::vector<std::string> words_of(const std::string& text);

// How many of `expected` (as a multiset) occur in `found`.
std::size_t words_found(const std::vector<std::string>& expected,
                        const std::vector<std::string>& found);

}  // namespace tolvira::testing
