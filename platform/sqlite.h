// Owning handles for SQLite connections and statements, with the error
// text of a failed call.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace morrow {

struct SqliteCloser {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalizer {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};

using SqliteConnection = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// SQLite's message for the last failed call, with the operating system's
// reason where there is one.
std::string sqlite_error(sqlite3 *db);

}  // namespace morrow
