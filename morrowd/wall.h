// Telling logged-in users, as wall(1) and shutdown(8) do: a message on the
// terminal of every login that the login records (utmp) list, and logins
// refused by a nologin file.
#pragma once

#include <cstddef>
#include <string>

namespace morrow {

// Writes the text to every terminal of a user process in the login
// records at `utmp`; how many it reached. A terminal that does not take it
// (closed, full) is passed over: a message never holds the service up.
// Anything but printable ASCII in the text is shown as '?'.
std::size_t wall(const std::string &utmp, const std::string &text);

// The nologin file: made, with a text saying why, where there is none, and
// removed only when this process made it, so that one made by shutdown(8)
// or logind is left as it is.
class NoLogin {
public:
    explicit NoLogin(std::string path) : path_(std::move(path)) {}
    bool refuse(const std::string &text, std::string &reason);
    bool allow(std::string &reason);

private:
    std::string path_;
    bool made_ = false;
};

}  // namespace morrow
