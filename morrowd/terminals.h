// Telling logged-in users, as wall(1) and shutdown(8) do: a message on the
// terminal of every login that the login records (utmp) list. The records
// are read as a file, without the C library's lock (which another program
// may hold), and a terminal is written without waiting: one that does not
// take the message at once (full, stopped) is passed over.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace morrow {

// The terminal lines of the user processes that the login records list,
// as they name them. False, with why, when the file cannot be read.
bool login_lines(const std::string &utmp, std::vector<std::string> &lines, std::string &reason);

// Writes the text, framed as a broadcast message, once to each terminal
// that the lines name; how many it reached. Only a terminal device of the
// kinds logins use is opened (a pseudo-terminal, a virtual console, a
// serial line, the console), each once however many lines name it.
// Anything but printable ASCII in the text is shown as '?'.
std::size_t tell_terminals(const std::vector<std::string> &lines, const std::string &text);

}  // namespace morrow
