// The caption prompts and the fixed parts of caption messages.
#pragma once

namespace tolvira {

inline constexpr const char* LOGIN_OR_ACCOUNT = "Login or Join a channel to start.";
inline constexpr const char* SELECT_LANG = "Select the languages to be displayed.";

// Placed between a display language's name and the languages a followed
// channel offers when its results lack that language.
inline constexpr const char* NOT_AVAILABLE_IN_CHANNEL =
    " is not available in the channel, the options are: ";

// Caption lines of the start/stop button.
inline constexpr const char* PLEASE_LOGIN_FIRST = "Please login first.";
inline constexpr const char* SERVICE_UNAVAILABLE = "Service unavailable, Please try again later";
inline constexpr const char* TOKEN_EXPIRED = "Token expired, Please login again";
inline constexpr const char* TIME_USED_UP = "The time has been used up";
// A button action met a failure of its own (the settings store, the key file);
// the description is in the log.
inline constexpr const char* ACTION_FAILED = "Something went wrong, Please try again";

// The warning before listening starts while the user follows a channel: the
// prefix, the channel id, then the suffix.
inline constexpr const char* CHANNEL_WARNING_PREFIX = "You are currently in channel ";
inline constexpr const char* CHANNEL_WARNING_SUFFIX = ", quit the channel and start ?";

}  // namespace tolvira
