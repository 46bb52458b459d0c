// The suspend and power-off commands: a fixed command line, split on
// blanks and started directly, never through a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace morrow {

// Words separated by spaces and tabs; empty when there are none.
std::vector<std::string> split_command(const std::string &line);

// Starts the command, found on PATH, with default signal handling and an
// empty signal mask whatever this process blocks. False, with the reason,
// when it could not be started.
bool start_command(const std::vector<std::string> &argv, pid_t &pid, std::string &reason);

// "exit status 0", "killed by signal 9", from a status of waitpid().
std::string describe_exit(int status);

}  // namespace morrow
