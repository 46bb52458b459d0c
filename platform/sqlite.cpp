/*
 * Formats the connection's current error state, so it must run before another call on that
 * connection replaces it.
 */
#include "platform/sqlite.h"

#include <cstring>

namespace morrow {

std::string sqlite_error(sqlite3 *db)
{
    std::string message = sqlite3_errmsg(db);
    // Keeps the primary code: 266, a failed read, becomes 10, SQLITE_IOERR.
    int code = sqlite3_errcode(db) & 0xff;
    // For other codes the errno may be left from an earlier failure.
    bool from_system = code == SQLITE_IOERR || code == SQLITE_CANTOPEN || code == SQLITE_FULL ||
                       code == SQLITE_READONLY;
    if (int system_errno = sqlite3_system_errno(db); from_system && system_errno)
        message += std::string(" (") + std::strerror(system_errno) + ")";
    return message;
}

}  // namespace morrow
