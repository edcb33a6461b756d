// The status values and events a Translator hands to its listeners, shared by
// the parts it is made of.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "speech/sdk/speech_sdk.h"

namespace tolvira {

// Translator status.
inline constexpr int STATUS_STOP = 0;
inline constexpr int STATUS_RUNNING = 1;
inline constexpr int STATUS_STOPPING = 2;

// Translator event types.
inline constexpr const char* EVENT_TYPE_RECOGNIZING = "RECOGNIZING";
inline constexpr const char* EVENT_TYPE_RECOGNIZED = "RECOGNIZED";
inline constexpr const char* EVENT_TYPE_SESSION_START = "SESSION_START";
inline constexpr const char* EVENT_TYPE_SESSION_STOP = "SESSION_STOP";
inline constexpr const char* EVENT_TYPE_SESSION_CANCEL = "SESSION_CANCEL";
inline constexpr const char* EVENT_TYPE_RUNTIME_ERROR = "RUNTIME_ERROR";

// Language code to text, in order: translations first (in the Translator
// service's order), then "original". Assigning an existing key keeps its place.
using ResultMap = nlohmann::ordered_map<std::string, std::string>;

// What a listener receives with an event: a result map for the two recognition
// events, the reason text for EVENT_TYPE_RUNTIME_ERROR, the recogniser's event
// for the session events (CanceledEventArgs for EVENT_TYPE_SESSION_CANCEL).
using TranslatorPayload =
    std::variant<ResultMap, std::string, speechsdk::SessionEventArgs, speechsdk::CanceledEventArgs>;

using TranslatorCallback =
    std::function<void(const std::string& event_type, const TranslatorPayload& payload)>;

// A listener that also receives the stored display languages (as stored,
// "original" included), read once for each recognition result and shared by
// every listener of that result; empty for the other events.
using TranslatorResultCallback =
    std::function<void(const std::string& event_type, const TranslatorPayload& payload,
                       const std::vector<std::string>& display_languages)>;

}  // namespace tolvira
