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
//   A dropped connection is reopened with the newest token (up to
//   max_reconnect_attempts failures in a row). A refused token, a refused request
//   or too many failures end the session with canceled, then session stopped.
//   stop ends the audio, waits for the turn's end (at most stop_timeout), closes
//   and raises session stopped. The push stream's close ends the session the same
//   way, with canceled (EndOfStream) before session stopped.
#pragma once

#include <chrono>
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
  int max_reconnect_attempts = 4;
  std::chrono::milliseconds reconnect_delay{250};
  std::chrono::milliseconds stop_timeout{5000};
  std::chrono::milliseconds connect_timeout{10000};
};

std::unique_ptr<RecognitionEngine> make_websocket_engine(WebSocketEngineOptions options);

}  // namespace tolvira::speechsdk
