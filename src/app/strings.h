// The caption prompts and the fixed parts of caption messages.
#pragma once

namespace tolvira {

inline constexpr const char* LOGIN_OR_ACCOUNT = "Login or Join a channel to start.";
inline constexpr const char* SELECT_LANG = "Select the languages to be displayed.";

// Placed between a display language's name and the languages a followed
// channel offers when its results lack that language.
inline constexpr const char* NOT_AVAILABLE_IN_CHANNEL =
    " is not available in the channel, the options are: ";

}  // namespace tolvira
