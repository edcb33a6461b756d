/*
 * Joins the time stamps of one listening run into delays per word and per phrase, and prints them.
 * The caption updates are grouped into phrases that end with a final result, and each played piece
 * is scored against the phrases first shown during it. A word that stayed on screen is then looked
 * up in the capture and followed through its block, the speech service and the result to its
 * display step. Phrases point into the Stamps they were made from, which must outlive them
 * unchanged. Pieces must be visited in playing order, because the search positions in the capture
 * and in the phrases only move forward.
 */
#include "delay_analysis.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "audio/audio_capture.h"
#include "reference_clips.h"
#include "speech/sdk/resampler.h"
#include "word_alignment.h"

namespace tolvira::bench {
namespace {

constexpr int kCaptureRate = audio::SAMPLE_RATE;
constexpr int kRateRatio = kCaptureRate / kClipSampleRate;  // 3

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Everything the run stamped, and the steady-clock origin of the ms figures.
struct Stamps {
  Clock::time_point origin;
  std::vector<ShownUpdate> updates;
  std::vector<ResultEvent> events;
  std::vector<Receipt> receipts;
  // A block's first_frame is an index into loudness, which holds one value per captured frame, so
  // both must come from the same session.
  std::vector<CapturedBlock> blocks;
  std::vector<float> loudness;
  std::vector<SpeechRelay::Arrival> arrivals;
  std::vector<std::uint64_t> bytes_after;  // see bytes_after_blocks

  double ms(Clock::time_point at) const { return ms_between(origin, at); }
};

// A caption update of a recognition result, with where it came from.
struct TaggedUpdate {
  const ShownUpdate* shown;
  const ResultEvent* event;
};

// phrase.updates and tagged are filled together, so one index names the same update in both;
// score_piece depends on that.
struct PhraseOfUpdates {
  Phrase phrase;
  std::vector<TaggedUpdate> tagged;
};

// The shown line that holds the recognised text: the last one, or the one
// before a translation.
std::string recognised_line(const ShownUpdate& update, const ResultEvent& event) {
  if (update.lines.empty()) return "";
  // With the lines "hello", "hola" and a translation, back is 2 and "hello" is returned; a single
  // line is taken as it is.
  const std::size_t back = event.translation.empty() || update.lines.size() < 2 ? 1 : 2;
  return update.lines[update.lines.size() - back];
}

// Updates grouped into phrases: intermediate ones up to a final one.
std::vector<PhraseOfUpdates> phrases_of(const Stamps& stamps) {
  std::vector<PhraseOfUpdates> phrases;
  PhraseOfUpdates current;
  for (const auto& update : stamps.updates) {
    if (!update.event || *update.event >= stamps.events.size()) continue;
    const ResultEvent& event = stamps.events[*update.event];
    current.phrase.updates.push_back({stamps.ms(update.shown), recognised_line(update, event)});
    current.tagged.push_back({&update, &event});
    // A final result closes the group even if its text is empty, so that the dropped updates don't
    // run into the next phrase. Intermediate updates after the last final are dropped too, so each
    // returned phrase ends with its final update.
    if (event.final) {
      if (!event.original.empty()) phrases.push_back(std::move(current));
      current = {};
    }
  }
  return phrases;
}

// The speech client's receipt of the result behind `event`: the latest read
// of that text, of that kind, before the event reached the listeners.
std::optional<Clock::time_point> receipt_of(const Stamps& stamps, const ResultEvent& event) {
  std::optional<Clock::time_point> found;
  for (const auto& receipt : stamps.receipts) {
    // Needs the receipts in time order. The same text may have been read more than once, so the
    // loop goes on after a match and the latest one wins.
    if (receipt.at > event.listener) break;
    if (receipt.final == event.final && receipt.text == event.original) found = receipt.at;
  }
  return found;
}

// Where a piece's first sound is in the capture, searched from `from`.
std::optional<std::uint64_t> capture_onset(const Stamps& stamps, const Piece& piece,
                                           std::uint64_t from) {
  // Pulse's resampling may round the level a little.
  const float level = 0.8F * static_cast<float>(piece.onset_level) / 32768.0F;
  // An onset level of 4000 makes the threshold 0.8 * 4000 / 32768, about 0.098. Any frame that
  // loud counts, so `from` must lie past the sound of the piece before.
  for (std::uint64_t frame = from; frame < stamps.loudness.size(); ++frame) {
    if (stamps.loudness[frame] >= level) return frame;
  }
  return std::nullopt;
}

// The block holding capture frame `frame`, and when it was handed out.
std::optional<std::pair<std::size_t, Clock::time_point>> block_of(const Stamps& stamps,
                                                                  std::uint64_t frame) {
  // With blocks starting at 0, 960 and 1920, frame 1000 finds the block at 1920 and steps back to
  // the one at 960, index 1. Block ends are not checked: a frame past the capture gives the last
  // block.
  auto after = std::upper_bound(
      stamps.blocks.begin(), stamps.blocks.end(), frame,
      [](std::uint64_t value, const CapturedBlock& block) { return value < block.first_frame; });
  if (after == stamps.blocks.begin()) return std::nullopt;
  --after;
  return std::make_pair(static_cast<std::size_t>(after - stamps.blocks.begin()), after->at);
}

// The 16 kHz PCM bytes the speech client has made of the first k+1 captured
// blocks (two channels at 48 kHz), by the client's own resampler: its output
// depends only on how much went in.
std::vector<std::uint64_t> bytes_after_blocks(std::size_t blocks) {
  speechsdk::MonoResampler resampler(kCaptureRate, kClipSampleRate, 2);
  const std::vector<std::uint8_t> block(audio::FRAME_BUF * 2 * 2);
  std::string out;
  std::vector<std::uint64_t> bytes;
  bytes.reserve(blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    // `out` is not cleared between blocks, so its size is taken as the total up to block k.
    resampler.process(block, out);
    bytes.push_back(out.size());
  }
  return bytes;
}

// When the speech service had received the audio of block `block`.
std::optional<Clock::time_point> received(const Stamps& stamps, std::size_t block) {
  if (stamps.arrivals.empty() || block >= stamps.bytes_after.size()) return std::nullopt;
  // The needed bytes are counted from the capture's first block, so they are compared with the
  // counts of one connection only, the one that received audio last.
  const std::size_t connection = stamps.arrivals.back().connection;
  const std::uint64_t needed = stamps.bytes_after[block];
  for (const auto& arrival : stamps.arrivals) {
    if (arrival.connection == connection && arrival.audio_bytes >= needed) return arrival.at;
  }
  return std::nullopt;
}

struct PieceContext {
  const Piece* piece;
  std::vector<ReferenceWord> reference;
  std::optional<std::uint64_t> onset_frame;  // its onset in the capture
};

// Splits a word's delay into five stages that meet end to end, so they add up to the time from the
// word's end to the display of `update`. If a stamp is missing it returns before adding anything,
// which keeps the five vectors equally long.
void add_word_stages(const Stamps& stamps, const PieceContext& context, std::size_t word,
                     const TaggedUpdate& update, StageTimes& stages) {
  const auto receipt = receipt_of(stamps, *update.event);
  if (!receipt || !context.onset_frame) return;
  const Piece& piece = *context.piece;
  // Counts from the first sound, which is known in both clip and capture. With the onset at sample
  // 3200 (200 ms), a word ending at 1200 ms ends 1000 ms later, 48000 frames after onset_frame. A
  // word timed before the onset gives a negative offset, hence the signed sum.
  const double from_onset_ms = piece.word_end_ms[word] - 1000.0 * piece.onset / kClipSampleRate;
  const auto frame = static_cast<std::int64_t>(*context.onset_frame) +
                     static_cast<std::int64_t>(from_onset_ms * kCaptureRate / 1000.0);
  if (frame < 0) return;
  const auto block = block_of(stamps, static_cast<std::uint64_t>(frame));
  if (!block) return;
  const auto at_service = received(stamps, block->first);
  if (!at_service) return;
  const double end_ms = context.reference[word].end_ms;
  stages.capture_ms.push_back(stamps.ms(block->second) - end_ms);
  stages.send_ms.push_back(ms_between(block->second, *at_service));
  stages.recogniser_ms.push_back(ms_between(*at_service, *receipt));
  stages.translation_ms.push_back(ms_between(*receipt, update.event->listener));
  stages.ui_ms.push_back(ms_between(update.event->listener, update.shown->shown));
}

}  // namespace

namespace {

// A piece without word times adds only to the held-out counts, so it can't change the delays or
// the share of words matched. A timed word that was not shown for good still counts in total.
void score_piece(const Stamps& stamps, const PieceContext& context,
                 const std::vector<const PhraseOfUpdates*>& own, DelayFigures& figures) {
  std::vector<Phrase> phrases;
  // Copied in the order of `own`, so the phrase index in shown_by is valid for `own` too.
  for (const auto* phrase : own) phrases.push_back(phrase->phrase);
  const PlayScore score = score_play(context.reference, phrases);
  if (!context.piece->timed) {
    figures.held_out_errors += score.errors;
    figures.held_out_words += context.reference.size();
    return;
  }
  figures.clip_errors += score.errors;
  figures.total += context.reference.size();
  figures.final_ms.insert(figures.final_ms.end(), score.final_delay_ms.begin(),
                          score.final_delay_ms.end());
  for (std::size_t word = 0; word < context.reference.size(); ++word) {
    if (!score.shown_ms[word]) continue;
    ++figures.matched;
    figures.partial_ms.push_back(*score.shown_ms[word] - context.reference[word].end_ms);
    const auto [phrase, update] = *score.shown_by[word];
    add_word_stages(stamps, context, word, own[phrase]->tagged[update], figures.partial_stages);
  }
}

// Every final line: receipt -> listeners -> shown.
void add_final_stages(const Stamps& stamps, const std::vector<PhraseOfUpdates>& phrases,
                      DelayFigures& figures) {
  for (const auto& phrase : phrases) {
    // phrases_of closes a phrase only at a final result, so back() exists and is the final line.
    const TaggedUpdate& last = phrase.tagged.back();
    const auto receipt = receipt_of(stamps, *last.event);
    if (!receipt) continue;
    figures.translated_final_ms.push_back(ms_between(*receipt, last.shown->shown));
    figures.final_stages.translation_ms.push_back(ms_between(*receipt, last.event->listener));
    figures.final_stages.ui_ms.push_back(ms_between(last.event->listener, last.shown->shown));
  }
}

// Puts the piece's words on the run's clock and finds its onset in the capture. Words without end
// times all get the time of the piece's first sample.
PieceContext context_of(const Stamps& stamps, const TimedPlayer& player, const Piece& piece,
                        std::uint64_t& capture_cursor) {
  PieceContext context{&piece, {}, std::nullopt};
  for (std::size_t i = 0; i < piece.words.size(); ++i) {
    const double end_ms = piece.timed ? piece.word_end_ms[i] : 0.0;
    const auto sample =
        piece.first_sample + static_cast<std::uint64_t>(end_ms * kClipSampleRate / 1000.0);
    context.reference.push_back({piece.words[i], stamps.ms(player.played_at(sample))});
  }
  context.onset_frame = capture_onset(stamps, piece, capture_cursor);
  // A piece of 48000 samples with its onset at 1600 moves the cursor 46400 * 3 + 24000 = 163200
  // frames past the onset, the last 24000 being half a second. Without an onset the cursor stays,
  // and the next piece is searched for from the same frame.
  if (context.onset_frame) {
    // Past this piece and half of the silence after it.
    capture_cursor =
        *context.onset_frame + (piece.length - piece.onset) * kRateRatio + kCaptureRate / 2;
  }
  return context;
}

}  // namespace

// Updates are copied before events, and the rig stores an event before tagging an update with its
// index, so the index of a copied update finds its event.
DelayFigures analyse(const Schedule& schedule, ListeningRig& rig) {
  Stamps stamps;
  stamps.origin = schedule.player.played_at(0);
  stamps.updates = rig.view().updates();
  stamps.events = rig.events();
  stamps.receipts = rig.receipts();
  stamps.blocks = rig.capture().blocks();
  stamps.loudness = rig.capture().loudness();
  stamps.arrivals = rig.relay().arrivals();
  stamps.bytes_after = bytes_after_blocks(stamps.blocks.size());
  const auto phrases = phrases_of(stamps);
  DelayFigures figures;
  add_final_stages(stamps, phrases, figures);
  std::uint64_t capture_cursor = 0;
  std::size_t next = 0;
  const auto& pieces = schedule.pieces;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const double start_ms = stamps.ms(schedule.player.played_at(pieces[i].first_sample));
    const double end_ms = i + 1 < pieces.size()
                              ? stamps.ms(schedule.player.played_at(pieces[i + 1].first_sample))
                              : std::numeric_limits<double>::infinity();
    // A phrase belongs to the piece during which its first update was shown.
    std::vector<const PhraseOfUpdates*> own;
    // A piece's end is the next one's start, so each phrase is handed out at most once. With
    // pieces starting at 1000 and 9000 ms, a phrase first shown at 8500 belongs to the first even
    // if its final line comes at 9500.
    for (; next < phrases.size() && phrases[next].phrase.updates.front().time_ms < end_ms; ++next) {
      if (phrases[next].phrase.updates.front().time_ms >= start_ms) own.push_back(&phrases[next]);
    }
    score_piece(stamps, context_of(stamps, schedule.player, pieces[i], capture_cursor), own,
                figures);
  }
  return figures;
}

// Indented lines split up the line above them. Their percentiles are taken separately, so they
// need not add up to the whole's.
void print_breakdown(const std::string& run, const DelayFigures& figures) {
  std::printf(
      "%s: %zu/%zu words matched, %zu final lines, clips %zu wrong words, held out %zu "
      "wrong of %zu words\n",
      run.c_str(), figures.matched, figures.total, figures.final_ms.size(), figures.clip_errors,
      figures.held_out_errors, figures.held_out_words);
  const auto line = [](const char* name, const std::vector<double>& values) {
    std::printf("  %-34s n=%-5zu p50 %8.1f ms  p95 %8.1f ms\n", name, values.size(),
                percentile(values, 0.5), percentile(values, 0.95));
  };
  line("word end -> shown for good", figures.partial_ms);
  line("  capture buffering", figures.partial_stages.capture_ms);
  line("  send (block -> speech service)", figures.partial_stages.send_ms);
  line("  recogniser (-> result read)", figures.partial_stages.recogniser_ms);
  line("  translation (-> listeners)", figures.partial_stages.translation_ms);
  line("  UI (-> display step run)", figures.partial_stages.ui_ms);
  line("last word end -> final line", figures.final_ms);
  line("final read -> lines shown", figures.translated_final_ms);
  line("  translation (-> listeners)", figures.final_stages.translation_ms);
  line("  UI (-> display step run)", figures.final_stages.ui_ms);
  std::fflush(stdout);
}

}  // namespace tolvira::bench
