#include "fuzz/support/fuzz_store.h"

#include "storage/sqlite_handle.h"

namespace tolvira::fuzzing {

testing::TestStore& empty_store() {
  // Made once: opening a store costs far more than one input.
  static testing::TestStore store;
  SqliteDatabase db(store.kv().database_path());
  db.prepare("DELETE FROM kv").step();
  return store;
}

}  // namespace tolvira::fuzzing
