/*
 * Runs programs for the tests and gives them scratch space and a process that holds locks against
 * them. A Child is spawned by its constructor with its output going to files; wait() polls its
 * pidfd, kills it at the deadline, reaps it and only then reads the files back. Whatever wait()
 * did not reap, the destructor kills and reaps. A second wait() on the same Child throws, because
 * there is nothing left to reap.
 */
#include "process_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C++ linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support.h"

namespace morrow::test {
namespace {

// Takes the reason from errno, so call it before anything else can change that.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             const std::string &output_prefix)
    : output_prefix_(output_prefix)
{
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = changed_environment(env);
    std::vector<char *> arg_pointers = c_strings(args);
    std::vector<char *> env_pointers = c_strings(environment);
    std::string out = output_prefix + ".out", err = output_prefix + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    start_ = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, which is where fail() looks.
        errno = rc;
        fail("posix_spawn " + args[0]);
    }
    // The child stays a zombie until wait4, so its pid cannot be reused
    // before the pidfd refers to it.
    pidfd_ = pidfd_open(pid_, 0);
    if (pidfd_ < 0) {
        ::kill(pid_, SIGKILL);
        // The destructor does not run when the constructor throws, so the child is reaped here.
        waitpid(pid_, nullptr, 0);
        fail("pidfd_open");
    }
}

Child::~Child()
{
    if (!reaped_) {
        // Without the kill, waitpid would block until the program ended by itself.
        kill();
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(pidfd_);
}

void Child::kill()
{
    pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
}

Exit Child::wait(std::chrono::milliseconds limit)
{
    Exit result;
    pollfd watch = {pidfd_, POLLIN, 0};
    // The limit counts from the spawn, not from this call: with a limit of 30 s, a call made 10 s
    // after the start waits at most 20 s.
    auto deadline = start_ + limit;
    for (;;) {
        // Rounded up, so that 0.4 ms left becomes 1 and not 0, which would report a timeout before
        // the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait forever. With 0, a child that has already ended
        // is still seen as ended, even past the deadline.
        int ready = poll(&watch, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0)
            break;
        if (ready == 0) {
            result.timed_out = true;
            kill();
            break;
        }
        if (errno != EINTR)
            fail("poll");
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR)
            fail("waitpid");
    }
    reaped_ = true;
    result.elapsed = std::chrono::steady_clock::now() - start_;
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else
        result.signal = WTERMSIG(status);
    result.out = read_file(output_prefix_ + ".out");
    result.err = read_file(output_prefix_ + ".err");
    return result;
}

std::size_t wait_for_any(const std::vector<Child *> &children)
{
    std::vector<pollfd> watches;
    for (const Child *child : children)
        watches.push_back({child->pidfd(), POLLIN, 0});
    for (;;) {
        if (poll(watches.data(), watches.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        // The lowest index wins when several have ended. An ended child stays readable, so a
        // caller that passes it again gets it again; an empty list blocks forever.
        for (std::size_t i = 0; i < watches.size(); i++)
            if (watches[i].revents)
                return i;
    }
}

RamDir::RamDir()
{
    char pattern[] = "/dev/shm/morrow-test-XXXXXX";
    if (!mkdtemp(pattern))
        fail("mkdtemp");
    path_ = pattern;
    // Readable by nobody, for tests that run as that user.
    if (chmod(path_.c_str(), 0755) != 0)
        fail("chmod");
}

RamDir::~RamDir()
{
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

NobodyHoldingLocks::NobodyHoldingLocks(const std::string &directory)
{
    int report[2], release[2];
    if (pipe(report) != 0 || pipe(release) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        close(report[0]);
        // If the child kept this write end, its read below would never see end of file when the
        // parent closes its own.
        close(release[1]);
        alarm(60);  // never outlives a test that lost track of it
        // The user goes last: once it is nobody, the process may no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        std::vector<std::string> names = {"."};
        for (const auto &entry : std::filesystem::directory_iterator(directory))
            names.push_back(entry.path().filename());
        std::string said;
        for (const std::string &name : names) {
            // The descriptor is left open because closing it would drop the locks; they last until
            // the process exits.
            int fd = open((directory + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;  // from 0 to the end of any file there may ever be
            bool held = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 && flock(fd, LOCK_SH | LOCK_NB) == 0;
            said += (held ? "+" : "-") + name + "\n";
        }
        // An empty line ends the report; the parent reads until it sees one.
        said += "\n";
        if (write(report[1], said.data(), said.size()) != static_cast<ssize_t>(said.size()))
            _exit(2);
        char byte;
        // Blocks until the parent closes its end, which reads as 0 bytes. _exit skips the exit
        // handlers inherited from the test program.
        _exit(read(release[0], &byte, 1) == 0 ? 0 : 3);
    }
    close(report[1]);
    close(release[0]);
    release_ = release[1];
    std::string said;
    char buffer[4096];
    // Also stops when the child exits early and the pipe closes, leaving both lists empty if
    // nothing was reported.
    for (ssize_t n; !said.ends_with("\n\n") && (n = read(report[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    close(report[0]);
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line) && !line.empty();)
        (line[0] == '+' ? locked_ : refused_).push_back(line.substr(1));
}

NobodyHoldingLocks::~NobodyHoldingLocks()
{
    if (pid_ <= 0)
        return;
    // Has to come before waitpid: this close is what lets the child exit, and otherwise only its
    // alarm would end the wait.
    close(release_);
    int status;
    waitpid(pid_, &status, 0);
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushed here so that a failed write throws; the stream's destructor would hide it.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

}  // namespace morrow::test
