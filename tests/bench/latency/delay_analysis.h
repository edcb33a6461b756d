// Turns the stamps of one listening run into delays: which caption updates
// belong to which played piece, when each word appeared for good, and where
// its time went between the stages of the path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "listening_rig.h"
#include "timed_player.h"

namespace tolvira::bench {

// One recording's place in the played stream.
struct Piece {
  std::string id;
  std::uint64_t first_sample = 0;  // in the stream
  std::uint64_t length = 0;        // samples
  bool timed = false;              // whether its words have end times
  std::vector<std::string> words;
  std::vector<double> word_end_ms;  // from the recording's start
  std::int16_t onset_level = 0;     // the loudness that marks its first sound
  std::uint64_t onset = 0;          // its first sample that loud, from its start
};

struct Schedule {
  std::vector<std::int16_t> samples;  // the whole stream, mono at 16 kHz
  std::vector<Piece> pieces;
  TimedPlayer player;
};

// Per word (or per final line): the milliseconds each stage took.
struct StageTimes {
  std::vector<double> capture_ms;      // sound ended -> its block handed out by the recorder
  std::vector<double> send_ms;         // -> the block's audio at the speech service
  std::vector<double> recogniser_ms;   // -> the result that shows it read by the speech client
  std::vector<double> translation_ms;  // -> the result map handed to the listeners
  std::vector<double> ui_ms;           // -> its display step run on the UI thread
};

struct DelayFigures {
  std::size_t matched = 0;  // words of the clips shown for good
  std::size_t total = 0;    // words of the clips played
  std::vector<double> partial_ms;
  std::vector<double> final_ms;
  std::vector<double> translated_final_ms;  // receipt of a final -> its lines shown
  std::size_t clip_errors = 0;
  std::size_t held_out_errors = 0;
  std::size_t held_out_words = 0;
  StageTimes partial_stages;
  StageTimes final_stages;  // receipt, translation and UI of final lines
};

DelayFigures analyse(const Schedule& schedule, ListeningRig& rig);

// Writes the matched words, errors and every stage's p50 and p95 to stdout.
void print_breakdown(const std::string& run, const DelayFigures& figures);

}  // namespace tolvira::bench
