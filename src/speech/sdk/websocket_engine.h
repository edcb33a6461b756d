// The recognition engine that speaks the speech service's WebSocket protocol.
//
// One I/O thread per engine runs the connection and raises every event. Audio
// written into the push stream is turned into 16 kHz mono, sent in audio
// messages of the current turn and kept since the end of the last recognised
// phrase, so a new turn or a new connection replays what has not been
// recognised yet.
//
// Lifecycle of one session (start to stop):
//   start -> connect (bearer token of the moment) -> session started ->
//   speech.config, then per turn speech.context + WAV header + audio ->
//   hypotheses (recognizing) and phrases (recognized) -> turn.end -> next turn.
//   States: idle, connecting, running, waiting_to_reconnect, stopping. A
//   failed connect or a dropped connection (also a service that answers
//   nothing for idle_timeout while audio goes out) schedules the next
//   connection with the newest token, after the reconnecting link's
//   exponential, jittered and capped backoff; past max_reconnect_attempts
//   failures in a row the session is given
//   up. A refused token, a refused request, giving up or a failure on the I/O
//   thread end the session with canceled, then session stopped. stop while
//   running ends the audio, waits for the turn's end (at most stop_timeout),
//   closes and raises session stopped; stop in any other live state raises
//   session stopped at once. Every session start() began raises session stopped
//   exactly once. The push stream's close ends the session with canceled
//   (EndOfStream) before session stopped. Audio waiting to be sent is bounded
//   (max_pending_audio_bytes): the oldest is dropped and one WARNING says how much.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/sdk/speech_sdk.h"

namespace tolvira::speechsdk {

struct WebSocketEngineOptions {
  // "ws://host:port" or "wss://host[:port]", optionally with a path prefix.
  std::string endpoint;
  std::string token;
  // Recognition language; with `languages` the first of them.
  std::string language = "en-US";
  // Continuous language identification among these (absent: single language).
  std::optional<std::vector<std::string>> languages;
  std::shared_ptr<PushAudioInputStream> stream;
  // Failed connections in a row before the session is given up.
  int max_reconnect_attempts = 4;
  // First wait before a new connection, doubled after each further failure up
  // to the cap; each wait is jittered down to half of it.
  std::chrono::milliseconds reconnect_delay{250};
  std::chrono::milliseconds reconnect_delay_cap{8000};
  // A service that answers nothing this long while audio goes out to it is
  // treated as a dropped connection.
  std::chrono::milliseconds idle_timeout{30000};
  // 16 kHz mono audio kept for sending (unrecognised or waiting for a
  // connection); past it the oldest is dropped. A minute by default.
  std::size_t max_pending_audio_bytes = 16000 * 2 * 60;
  std::chrono::milliseconds stop_timeout{5000};
  std::chrono::milliseconds connect_timeout{10000};
};

std::unique_ptr<RecognitionEngine> make_websocket_engine(WebSocketEngineOptions options);

}  // namespace tolvira::speechsdk
