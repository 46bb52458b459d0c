// Programs run under the test's control: with a time limit, killed at a
// chosen moment, many at once; and scratch space in memory for their
// stores.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace morrow::test {

struct Exit {
    int status = -1;         // exit status when the program ended by itself
    int signal = 0;          // the signal that ended it, or 0
    bool timed_out = false;  // killed for running past its limit
    std::string out;
    std::string err;
    std::chrono::duration<double> elapsed{};

    bool ended_normally() const { return signal == 0 && !timed_out; }
};

// A started program. Its standard output and error go to files, so that
// no pipe fills up while many children run, and it is watched through a
// pidfd, so that a pid that is reused after its exit is never signalled.
class Child {
public:
    // argv[0] is a path; `env` changes the test's environment as run() does
    // (NAME=VALUE sets, NAME alone removes). Output goes to
    // <output_prefix>.out and <output_prefix>.err.
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &output_prefix);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    int pidfd() const { return pidfd_; }
    pid_t pid() const { return pid_; }
    void kill();
    // Kills the program when it runs past `limit`.
    Exit wait(std::chrono::milliseconds limit = std::chrono::minutes(10));

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    std::string output_prefix_;
    std::chrono::steady_clock::time_point start_;
};

// Blocks until one of the children has ended and returns its index.
std::size_t wait_for_any(const std::vector<Child *> &children);

// A fresh directory on /dev/shm, a tmpfs, where a commit waits on no disk;
// removed with everything in it at the end.
class RamDir {
public:
    RamDir();
    ~RamDir();
    RamDir(const RamDir &) = delete;
    RamDir &operator=(const RamDir &) = delete;

    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A hostile local user: a process running as nobody that opens every file
// of a directory that nobody can open, and the directory itself, and holds
// a read lock over every byte of each (fcntl, and flock besides) until it
// is destroyed, which is within a minute whatever happens.
class NobodyHoldingLocks {
public:
    explicit NobodyHoldingLocks(const std::string &directory);
    ~NobodyHoldingLocks();
    NobodyHoldingLocks(const NobodyHoldingLocks &) = delete;
    NobodyHoldingLocks &operator=(const NobodyHoldingLocks &) = delete;

    // The names it holds locks on, and those it could not open; empty
    // until it holds them all.
    const std::vector<std::string> &locked() const { return locked_; }
    const std::vector<std::string> &refused() const { return refused_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    std::vector<std::string> locked_, refused_;
};

void write_file(const std::string &path, const std::string &content);

}  // namespace morrow::test
