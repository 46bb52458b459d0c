// Helpers for tests that run the built programs: a temporary directory,
// a run of a program with its output, error output and status, and what
// tests share about users, dates and type words.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morrow::test {

// The five type words, as a user types them.
inline constexpr const char *kTypeWords[] = {"wake", "poweron", "wakepoweron", "sleep", "shutdown"};

// Why a test that needs root `purpose` (say, "to run a program as nobody")
// is skipped here, or nothing as root:
//     if (auto why = require_root("...")) GTEST_SKIP() << *why;
std::optional<std::string> require_root(const std::string &purpose);

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct Run {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with the test's environment, changed by `env`
// entries of the form NAME=VALUE (an empty VALUE after = sets it empty;
// NAME alone removes it).
Run run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// Environment entries that freeze the clock of a run at a Unix time, with
// libfaketime.
std::vector<std::string> fake_time(long long unix_seconds);

// argv prefix that runs a program as the user nobody, with `env` entries
// (NAME=VALUE) set only after the switch. libfaketime's entries belong
// there: loaded into setpriv, it keeps shared state that nobody cannot open.
std::vector<std::string> as_nobody(const std::vector<std::string> &env = {});

std::string read_file(const std::string &path);

// The test's environment changed by `changes`, as run() takes them.
std::vector<std::string> changed_environment(const std::vector<std::string> &changes);

// argv- or envp-style pointers into `strings`, ending with a null pointer.
std::vector<char *> c_strings(std::vector<std::string> &strings);

// "YYYY-MM-DD HH:MM:SS" of a Unix time in UTC, as morrowset reads a date
// and time.
std::string utc_datetime(long long unix_seconds);

// SQL that adds one row to a store's event table by naming its columns, so
// that tests keep working when the table gains a column. A null name is
// stored as NULL.
std::string insert_event_sql(double time, long long seq, const char *scheduled_by, const std::string &event_type);

}  // namespace morrow::test
