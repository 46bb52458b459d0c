// SQLite's index of the write-ahead log (the -shm file) describes the log it
// was built from, and every connection trusts it while one keeps the store
// open. A log put in place under an open connection (cp -a of the whole
// directory under the running service) can leave an index of another log:
// cp writes the index before the log, and a connection that looks in
// between rebuilds the index from the log as it still is. Readers then see
// none of the log's changes, and the next writer would write over them.
#pragma once

#include <optional>

#include "platform/store_failure.h"
#include "platform/store_file.h"

namespace morrow {

// Before a connection of this process opens the store: where the index
// describes another log than the one in place, marks it invalid, so that
// every connection rebuilds it from the log in place at its next read, as
// SQLite does after a crash; logged. Left as it is while any connection is
// in a transaction, and for a user who may not write it (the next process
// that opens the store looks again).
std::optional<Failure> refresh_log_index(const StorePaths &paths);

}  // namespace morrow
