// How an operation on the store fails: the status the power manager's
// calls return, and the reason, which names the file or SQLite's message.
#pragma once

#include <errno.h>

#include <cstring>
#include <string>

#include "platform/power_event.h"

namespace morrow {

struct Failure {
    IOReturn status;
    std::string reason;
    // Worth one more try on a new connection: another process removed the
    // log of a store that was still empty at the moment this one did.
    bool transient = false;
    // Nothing could be written where reading needed it.
    bool unwritable = false;
};

inline std::string errno_text(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

inline IOReturn status_for_errno()
{
    return errno == EACCES || errno == EPERM || errno == EROFS ? kPowerEventNotPermitted : kPowerEventStoreFailed;
}

// A failure of a system call on a file, with errno's text.
inline Failure errno_failure(const std::string &what, const std::string &path)
{
    IOReturn status = status_for_errno();
    return Failure{status, errno_text(what, path)};
}

}  // namespace morrow
