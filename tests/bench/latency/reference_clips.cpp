/*
 * Turns WAVE files and their transcriptions into recordings, and finds where each word ends by
 * decoding the audio against a grammar built from its own sentence. Loading or synthesising fills
 * in the words and samples and leaves the times empty; the timing step then fills those from a
 * JSON cache or by running the aligner. The words go through the same normalisation on both
 * routes, and the aligner's output is matched to them by exact spelling. Input that cannot be
 * read, converted or aligned raises std::runtime_error.
 */
#include "reference_clips.h"

#include <pocketsphinx.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "word_alignment.h"

namespace tolvira::bench {
namespace {

// Starts at the last byte, which is the most significant: 80 3E 00 00 gives 0x3E80, that is 16000.
// `size` may be at most 4, the width of the result.
std::uint32_t little_endian(const char* bytes, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};

std::unique_ptr<ps_decoder_t, DecoderDeleter> make_decoder(const std::filesystem::path& model_dir) {
  const auto hmm = (model_dir / "en-us").string();
  const auto dict = (model_dir / "cmudict-en-us.dict").string();
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict",
                                 dict.c_str(), "-logfn", "/dev/null", nullptr);
  if (config == nullptr) throw std::runtime_error("the aligner's decoder settings were refused");
  std::unique_ptr<ps_decoder_t, DecoderDeleter> decoder(ps_init(config));
  // The decoder keeps its own reference to the settings, so this one is released whether or not
  // ps_init succeeded.
  cmd_ln_free_r(config);
  if (!decoder) throw std::runtime_error("the aligner cannot load " + model_dir.string());
  return decoder;
}

// A decoder word without its alternate-pronunciation mark: "the(2)" -> "the".
std::string plain_word(const char* word) {
  std::string plain(word);
  const auto mark = plain.find('(');
  if (mark != std::string::npos) plain.resize(mark);
  return plain;
}

}  // namespace

std::vector<std::int16_t> read_wav(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error(path.string() + " is not a WAVE file");
  }
  bool format_ok = false;
  // Walks the chunks, each a 4-byte name, a 4-byte size and a body, and skips the ones it does not
  // need. The loop condition guarantees that a whole chunk header can be read.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string chunk = bytes.substr(at, 4);
    const std::size_t size = little_endian(&bytes[at + 4], 4);
    const std::size_t body = at + 8;
    // A data chunk may claim more bytes than the file holds; its length is cut to what is there
    // further down.
    if (body + size > bytes.size() && chunk != "data") break;
    if (chunk == "fmt " && size >= 16) {
      format_ok = little_endian(&bytes[body], 2) == 1 && little_endian(&bytes[body + 2], 2) == 1 &&
                  little_endian(&bytes[body + 4], 4) == kClipSampleRate &&
                  little_endian(&bytes[body + 14], 2) == 16;
    } else if (chunk == "data") {
      // The samples are accepted only after a matching format chunk, so data that comes first is
      // refused.
      if (!format_ok) break;
      // Halving drops an odd last byte: 7 bytes give 3 samples.
      const std::size_t available = std::min(size, bytes.size() - body) / 2;
      std::vector<std::int16_t> samples(available);
      std::memcpy(samples.data(), &bytes[body], available * 2);
      return samples;
    }
    // Chunk bodies are padded to an even length: a 5-byte body at 20 puts the next chunk at 26.
    at = body + size + (size & 1);
  }
  throw std::runtime_error(path.string() + " is not 16-bit mono PCM at 16 kHz");
}

std::vector<Recording> load_transcribed_clips(const std::filesystem::path& folder) {
  std::vector<Recording> clips;
  std::ifstream ids(folder / "fileids");
  std::ifstream transcription(folder / "transcription");
  if (!ids || !transcription) throw std::runtime_error("no clips in " + folder.string());
  std::string id;
  std::string line;
  // Both files advance together, so line n of one belongs to line n of the other; a blank id still
  // uses up its transcription line.
  while (std::getline(ids, id) && std::getline(transcription, line)) {
    if (id.empty()) continue;
    // "<s> words </s> (id)"
    const auto open = line.rfind('(');
    if (open != std::string::npos) line.resize(open);
    for (const char* marker : {"<s>", "</s>"}) {
      // The replacement contains no marker, so searching again from the start comes to an end.
      for (auto at = line.find(marker); at != std::string::npos; at = line.find(marker)) {
        line.replace(at, std::strlen(marker), " ");
      }
    }
    clips.push_back({id, normalise_words(line), read_wav(folder / (id + ".wav")), {}});
  }
  return clips;
}

std::vector<double> force_align(const std::vector<std::int16_t>& samples,
                                const std::vector<std::string>& words,
                                const std::filesystem::path& model_dir) {
  auto decoder = make_decoder(model_dir);
  // For the words "the" and "cat" the rule becomes "public <sentence> = the cat;".
  std::string grammar = "#JSGF V1.0;\ngrammar sentence;\npublic <sentence> =";
  for (const auto& word : words) grammar += " " + word;
  grammar += ";\n";
  if (ps_set_jsgf_string(decoder.get(), "sentence", grammar.c_str()) < 0 ||
      ps_set_search(decoder.get(), "sentence") < 0) {
    throw std::runtime_error("the aligner refused the grammar of: " + grammar);
  }
  // The last two arguments ask for a full search and say that the whole clip is passed in this one
  // call.
  if (ps_start_utt(decoder.get()) < 0 ||
      ps_process_raw(decoder.get(), samples.data(), samples.size(), FALSE, TRUE) < 0 ||
      ps_end_utt(decoder.get()) < 0) {
    throw std::runtime_error("the aligner could not decode the clip");
  }
  std::vector<double> ends;
  // ps_seg_next frees the iterator once it runs out, so the loop has to run to the end; leaving it
  // early would need ps_seg_free.
  for (ps_seg_t* segment = ps_seg_iter(decoder.get()); segment != nullptr;
       segment = ps_seg_next(segment)) {
    const std::string word = plain_word(ps_seg_word(segment));
    // ends.size() is also the index of the next expected word, so segments are matched strictly in
    // sentence order.
    if (ends.size() >= words.size() || word != words[ends.size()]) continue;  // silence, fillers
    int first_frame = 0;
    int last_frame = 0;
    ps_seg_frames(segment, &first_frame, &last_frame);
    // last_frame is inclusive, hence the + 1: a word whose last frame is 49 ends at 500 ms.
    ends.push_back(10.0 * (last_frame + 1));  // 100 frames a second
  }
  if (ends.size() != words.size()) {
    throw std::runtime_error("the aligner fitted " + std::to_string(ends.size()) + " of " +
                             std::to_string(words.size()) + " words");
  }
  return ends;
}

void time_words(std::vector<Recording>& recordings, const std::filesystem::path& cache,
                const std::filesystem::path& model_dir) {
  nlohmann::json stored = nlohmann::json::object();
  if (std::ifstream file(cache); file) {
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object,
    // so a damaged cache counts as empty.
    stored = nlohmann::json::parse(file, nullptr, false);
    if (!stored.is_object()) stored = nlohmann::json::object();
  }
  bool changed = false;
  for (auto& recording : recordings) {
    const auto found = stored.find(recording.id);
    if (found != stored.end() && found->value("words", nlohmann::json()) == recording.words &&
        found->value("samples", std::size_t{0}) == recording.samples.size()) {
      recording.word_end_ms = found->at("word_end_ms").get<std::vector<double>>();
      continue;
    }
    recording.word_end_ms = force_align(recording.samples, recording.words, model_dir);
    // Replaces an outdated entry of the same id; entries for recordings not in this run stay in
    // the cache.
    stored[recording.id] = {{"words", recording.words},
                            {"samples", recording.samples.size()},
                            {"word_end_ms", recording.word_end_ms}};
    changed = true;
  }
  // Written once, after the loop, so an alignment that throws leaves the cache file as it was.
  if (changed) std::ofstream(cache) << stored.dump(1) << '\n';
}

Recording synthesise(const std::string& id, const std::string& text,
                     const std::filesystem::path& scratch) {
  const auto spoken = scratch / (id + "-espeak.wav");
  const auto converted = scratch / (id + ".wav");
  const auto text_file = scratch / (id + ".txt");
  // The text travels in a file, so quotes in it do not reach the shell. The temporary stream
  // closes at the end of this statement, before the command reads the file.
  std::ofstream(text_file) << text << '\n';
  // sox runs only if espeak-ng succeeded, so one exit status covers both.
  const std::string command = "espeak-ng -v en-us -s 150 -f '" + text_file.string() + "' -w '" +
                              spoken.string() + "' && sox '" + spoken.string() +
                              "' -r 16000 -c 1 -b 16 '" + converted.string() + "'";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("espeak-ng or sox failed: " + command);
  }
  return {id, normalise_words(text), read_wav(converted), {}};
}

}  // namespace tolvira::bench
