/*
 * Splits a command line into words, starts it through posix_spawnp() with default signal settings,
 * and describes the status it ended with.
 */
#include "morrowd/command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

extern char **environ;

namespace morrow {

// Quotes and backslashes mean nothing here: sh -c "a b" gives four words, with the quotes left in
// them.
std::vector<std::string> split_command(const std::string &line)
{
    std::vector<std::string> words;
    std::string::size_type at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
        std::string::size_type end = line.find_first_of(" \t", at);
        words.push_back(line.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    return words;
}

bool start_command(const std::vector<std::string> &argv, pid_t &pid, std::string &reason)
{
    // argv needs at least one word, as args[0] names the program. The pointers borrow argv's
    // strings, which posix_spawnp() does not change.
    std::vector<char *> args;
    for (const std::string &word : argv)
        args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attributes;
    int rc = posix_spawnattr_init(&attributes);
    if (rc != 0) {
        reason = std::string("cannot prepare to start ") + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    // The service blocks the signals it reads through a signalfd; the
    // command must not inherit that.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A signal that is ignored here would stay ignored in the started program unless it is put
    // back to its default.
    for (int signal : {SIGTERM, SIGINT, SIGCHLD, SIGHUP, SIGPIPE})
        sigaddset(&defaults, signal);
    // These calls return the error number rather than set errno. The first failure skips the rest,
    // so rc is both what the message explains and what decides the result.
    if ((rc = posix_spawnattr_setsigmask(&attributes, &none)) != 0 ||
        (rc = posix_spawnattr_setsigdefault(&attributes, &defaults)) != 0 ||
        (rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0 ||
        (rc = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ)) != 0)
        reason = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    posix_spawnattr_destroy(&attributes);
    return rc == 0;
}

std::string describe_exit(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

}  // namespace morrow
