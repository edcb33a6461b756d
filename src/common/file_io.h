// The few file and time calls whose form differs between Linux and Windows,
// for the program's own files (log, transcripts).
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>

namespace tolvira {

// Opens `path` for appending in binary mode, creating it when missing, and
// returns the descriptor (-1 with errno set when it cannot). Linux creates the
// file readable and writable by its user alone (mode 0600) and closes the
// descriptor in child programs. Windows has no such mode: who may read the file
// is the folder's access list (a user's folders are the user's); the
// descriptor is not inherited by child programs.
int open_private_append(const std::filesystem::path& path);

// When `path` was last modified, in seconds since the epoch; nullopt when it
// does not exist or cannot be read.
std::optional<double> modified_seconds(const std::filesystem::path& path);

// The calendar parts of `seconds` in local time and in UTC. Throw
// std::system_error for a time the C library cannot convert.
std::tm local_time_parts(std::time_t seconds);
std::tm utc_time_parts(std::time_t seconds);

}  // namespace tolvira
