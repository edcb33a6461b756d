// One settings store per fuzz process (a real SQLite file in a temporary
// folder; scripts/fuzz points TMPDIR at /dev/shm so that its synchronous
// writes stay cheap), emptied before every input.
#pragma once

#include "support/test_store.h"

namespace tolvira::fuzzing {

// The process's store, every row removed.
testing::TestStore& empty_store();

}  // namespace tolvira::fuzzing
