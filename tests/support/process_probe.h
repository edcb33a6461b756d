// What this process holds right now, for tests that check a run leaves no
// thread, handle or memory behind.
#pragma once

#include <cstddef>

namespace tolvira::testing {

// The threads of this process.
std::size_t thread_count();
// Its open file descriptors (Windows: kernel handles).
std::size_t open_handle_count();
// Its resident memory in bytes (Windows: the working set).
std::size_t resident_bytes();

}  // namespace tolvira::testing
