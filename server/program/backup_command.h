// tolvira-server backup DEST: a consistent copy of the account database made
// through SQLite's online backup while the stack may be serving from it. The
// copy is one self-contained file (no WAL beside it), readable by its owner
// only, checked with PRAGMA integrity_check, and put in place under DEST's
// name only once it is complete.
#pragma once

#include <filesystem>
#include <iosfwd>

namespace tolvira::server {

// Returns the program's exit status: 0 with a line on `out` when the copy is
// in place, 1 with the reason on `err` when it is not (DEST is then untouched).
int run_backup(const std::filesystem::path& data_dir, const std::filesystem::path& destination,
               std::ostream& out, std::ostream& err);

}  // namespace tolvira::server
