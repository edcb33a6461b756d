/*
 * Turns a transcription file and the WAV files it names into samples paired with words, and counts
 * how many expected words turn up in another list. The word comparison is exact, so both lists
 * should come through words_of, which the loader also uses.
 */
#include "recordings.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace tolvira::testing {
namespace {

// The samples of a canonical 44-byte-header WAV file of 16-bit PCM.
std::vector<std::int16_t> read_wav_samples(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples;
  // A missing file or one with nothing past the header gives no samples; an odd last byte is
  // dropped.
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    // Low byte first; unsigned, so a low byte of 0x80 or more cannot sign-extend over the high
    // one. FF FF gives -1.
    samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return samples;
}

}  // namespace

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added space ends a word that runs to the end of the text.
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

std::vector<Recording> librivox_recordings() {
  std::vector<Recording> recordings;
  std::ifstream transcription(kLibriVoxDir / "transcription");
  for (std::string line; std::getline(transcription, line);) {
    // "<s> words </s> (name)"
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    Recording recording;
    recording.name = line.substr(open + 1, close - open - 1);
    std::string text = line.substr(0, open);
    // Left in, each marker would become a word "s".
    for (const char* marker : {"<s>", "</s>"}) {
      if (const auto at = text.find(marker); at != std::string::npos)
        text.erase(at, std::string(marker).size());
    }
    recording.words = words_of(text);
    recording.samples = read_wav_samples(kLibriVoxDir / (recording.name + ".wav"));
    // An entry whose WAV yields no samples is left out.
    if (!recording.samples.empty()) recordings.push_back(std::move(recording));
  }
  return recordings;
}

std::size_t words_found(const std::vector<std::string>& expected,
                        const std::vector<std::string>& found) {
  std::map<std::string, int> available;
  for (const auto& word : found) ++available[word];
  std::size_t count = 0;
  for (const auto& word : expected) {
    // Each found word is used up once: expected "the the" against found "the" counts 1.
    if (available[word] > 0) {
      --available[word];
      ++count;
    }
  }
  return count;
}

}  // namespace tolvira::testing
