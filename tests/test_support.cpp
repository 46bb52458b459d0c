/*
 * Runs a program as a child process and gathers what it writes, and makes the arguments,
 * environment, dates and SQL for such runs. run() edits a copy of the test's environment with
 * changed_environment(), takes pointers into it with c_strings(), and empties both output pipes
 * before it waits for the child. fake_time() and as_nobody() start nothing: they return strings
 * for run()'s environment and for the front of its argv.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace morrow::test {

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. It makes the
    // directory with mode 0700, hence the wider permissions set below.
    char pattern[] = "/tmp/morrow-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
    // Readable by nobody, for tests that run as that user.
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

TempDir::~TempDir()
{
    // With an error code to fill, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> changed_environment(const std::vector<std::string> &changes)
{
    std::vector<std::string> entries;
    for (char **entry = environ; *entry; entry++)
        entries.emplace_back(*entry);
    for (const std::string &change : changes) {
        // "TZ" and "TZ=UTC" both give "TZ="; the equals sign keeps an entry such as TZDIR=... from
        // matching.
        std::string prefix = change.substr(0, change.find('=')) + "=";
        std::erase_if(entries, [&](const std::string &entry) { return entry.starts_with(prefix); });
        if (change.find('=') != std::string::npos)
            entries.push_back(change);
    }
    return entries;
}

// The pointers reach into the strings' own buffers, so `strings` must outlive them and stay
// unchanged meanwhile.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (std::string &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

std::optional<std::string> require_root(const std::string &purpose)
{
    if (geteuid() == 0)
        return std::nullopt;
    return "needs root " + purpose + "; running as uid " + std::to_string(geteuid());
}

std::string utc_datetime(long long unix_seconds)
{
    time_t t = unix_seconds;
    tm fields{};
    gmtime_r(&t, &fields);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

std::string insert_event_sql(double time, long long seq, const char *scheduled_by, const std::string &event_type)
{
    auto quoted = [](const std::string &text) {
        std::string out = "'";
        for (char c : text)
            out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    char number[64];
    // 17 significant digits read back as the same double: 0.1 is written 0.10000000000000001.
    snprintf(number, sizeof number, "%.17g", time);
    return std::string("INSERT INTO event (time, seq, scheduledby, eventtype) VALUES (") + number + ", " +
           std::to_string(seq) + ", " + (scheduled_by ? quoted(scheduled_by) : "NULL") + ", " + quoted(event_type) +
           ");";
}

Run run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    int out_pipe[2], err_pipe[2];
    // Close-on-exec leaves the child only the copies that dup2 makes at 1 and 2, not the pipes'
    // original descriptors.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = changed_environment(env);
    std::vector<char *> arg_pointers = c_strings(args);
    std::vector<char *> env_pointers = c_strings(environment);
    pid_t pid;
    // Searches no PATH, and returns the error number instead of setting errno.
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // If the parent kept a write end open, its reads would not reach end of file and the loop
    // below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("posix_spawn " + args[0] + ": " + std::strerror(rc));
    }
    Run result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // Both pipes are drained together: a child blocked on one full pipe could not finish while the
    // parent waited on the other.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            // A hangup can come without POLLIN; the read below then returns 0, which closes the
            // entry.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll passes over a negative descriptor.
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<std::string> fake_time(long long unix_seconds)
{
    // Frozen at that instant; %s keeps the zone of the run out of it.
    return {"LD_PRELOAD=" MORROW_FAKETIME_LIBRARY, "FAKETIME_FMT=%s",
            "FAKETIME=" + std::to_string(unix_seconds)};
}

std::vector<std::string> as_nobody(const std::vector<std::string> &env)
{
    // The caller appends the program and its arguments; env sets the entries once setpriv has
    // switched users.
    std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                       "--clear-groups", "--", "/usr/bin/env"};
    prefix.insert(prefix.end(), env.begin(), env.end());
    return prefix;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened gives an empty string, just as an empty file does.
    content << in.rdbuf();
    return content.str();
}

}  // namespace morrow::test
