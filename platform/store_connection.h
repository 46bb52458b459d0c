// A connection to the schedule's database: SQLite's settings, the policy
// that keeps its write-ahead log short, statements kept for reuse, the
// check that the file is a schedule, the schema steps, and the copies of
// the list that the connection keeps between operations.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/array.h"
#include "platform/schedule.h"
#include "platform/sqlite.h"
#include "platform/store_failure.h"
#include "platform/store_file.h"
#include "platform/store_lock.h"

namespace morrow {

// One row of the event table. The strings point into SQLite's row and
// last until the next step.
struct Row {
    double time;
    sqlite3_int64 seq;
    std::optional<std::string_view> scheduled_by;
    std::optional<std::string_view> event_type;
    EventState state;
    std::optional<Outcome> outcome;
    std::optional<double> came_up;
    std::string_view outcome_reason;
};

// A kept statement in use, made ready for its next run when done with.
class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt *statement) : statement_(statement) {}
    Statement(Statement &&other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    Statement &operator=(Statement &&other) noexcept
    {
        std::swap(statement_, other.statement_);
        return *this;
    }
    ~Statement()
    {
        if (statement_) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
        }
    }

    sqlite3_stmt *get() const { return statement_; }

private:
    sqlite3_stmt *statement_ = nullptr;
};

class Store {
public:
    // A read-only store writes nothing at all, not even the shared index
    // of the log, which it reads from the log itself when no writer keeps
    // the index; it serves readers where nothing can be written, as on a
    // full disk.
    enum class Access { normal, read_only };

    // `fd` is the database file, open for reading, which the store keeps
    // to check its header at every operation, and `log_fd` its log (-1 for
    // none), kept to sync it; the store closes both.
    Store(const StorePaths &paths, int fd, const struct stat &file, int log_fd, Access access);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Whether this process is a child forked since the connection was made.
    bool inherited() const;
    // Whether this connection still serves the file now at its path.
    bool serves(const std::string &path, const struct stat &file, Access access) const;

    const StorePaths &paths() const { return paths_; }
    const FileIdentity &identity() const { return identity_; }
    int database_fd() const { return fd_; }
    int log_fd() const { return log_fd_; }
    const StoreLock *lock() const { return lock_ ? &*lock_ : nullptr; }
    void keep(std::optional<StoreLock> lock)
    {
        lock_.reset();
        if (lock)
            lock_.emplace(std::move(*lock));
    }
    const struct stat &file() const { return file_; }

    // Opens the connection and, through its first read, the log and its
    // index: the caller has made the log beside the file its own
    // (store_binding.h).
    std::optional<Failure> open();

    // After a commit: makes it durable. SQLite commits without a sync
    // (synchronous=NORMAL), so that a commit is in the log and seen by
    // every process as soon as COMMIT returns, or not at all; the sync
    // then decides only whether it survives a power cut. A sync that fails
    // leaves the change in the store, for every process to act on.
    std::optional<Failure> sync_log();

    // After a commit: keeps the log short (see the source). A checkpoint
    // that failed leaves the commit standing, and the log as it was.
    std::optional<Failure> trim_log();
    // Whether the database file itself was written (a checkpoint, the log
    // turned on) since this was last asked.
    bool take_database_written() { return std::exchange(database_written_, false); }

    // Inside no transaction: SQLite's own check of every page and of each
    // index against its table, for a file that someone else may have
    // written (a database and a log from two different backups can each be
    // sound page by page); a damaged one is refused.
    std::optional<Failure> check();

    // What the database file looked like when this process last found it
    // as the store's state says, and the binding's epoch then.
    FileState seen;
    std::uint64_t epoch = 0;

    std::optional<Failure> writable() const;
    std::optional<Failure> execute(const char *sql);
    std::optional<Failure> prepare(const char *sql, Statement &statement);
    std::optional<Failure> run(const char *sql);

    enum class Content { ours, empty };

    // Inside a transaction: whether the file is our schedule, or an empty
    // database that is to become one; anything else is never touched.
    // Drops the kept copies when another connection changed the file.
    std::optional<Failure> examine(Content &content, bool writing);

    // Inside the write transaction: brings the schema to this release's
    // version, from 0 for a new store.
    std::optional<Failure> migrate();

    // Inside a transaction: whether the file keeps a write-ahead log.
    std::optional<Failure> logged(bool &wal);
    // Outside any transaction: turns the write-ahead log on.
    std::optional<Failure> start_log();

    // Inside a read transaction on our schedule: how many events it holds,
    // and each event in time order.
    std::optional<Failure> count(sqlite3_int64 &events);
    std::optional<Failure> scan(const std::function<void(const Row &)> &each);

    // Inside the write transaction: the next key, which is then used up.
    std::optional<Failure> take_key(sqlite3_int64 &seq);

    // Inside a read transaction: the list as records, or as events; a
    // copy kept from an earlier operation when nothing changed since.
    std::optional<Failure> copy(std::shared_ptr<const EventList> &list);
    std::optional<Failure> events(std::shared_ptr<const std::vector<ScheduledEvent>> &events);
    // The same into the caller's list, for a process that reads it once.
    std::optional<Failure> events(std::vector<ScheduledEvent> &events);

    // Our own change, as the kept copies must learn of it: a removed
    // record is taken out of the records, anything else makes the next
    // copy read the file.
    void removed(double time, sqlite3_int64 seq);
    void changed();
    sqlite3_int64 version() const { return version_; }

    // Inside a read transaction: the rules, in the order they were added.
    std::optional<Failure> rules(std::vector<RepeatRule> &rules);
    // Inside the write transaction: a rule was changed, so the published
    // rules are written again after the commit.
    void rules_changed() { rules_changed_ = true; }
    bool take_rules_changed() { return std::exchange(rules_changed_, false); }

    std::optional<Failure> failure(const std::string &what);

    sqlite3 *db() const { return db_.get(); }

private:
    std::optional<Failure> adopt();
    std::optional<Failure> pragma(const char *sql, sqlite3_int64 &value);

    StorePaths paths_;
    std::uint64_t owner_;  // forks before the connection was made
    int fd_;
    struct stat file_;
    FileIdentity identity_;
    int log_fd_;
    Access access_;
    std::optional<StoreLock> lock_;
    SqliteConnection db_;
    // Finalized before the connection closes, as members are destroyed in
    // reverse order.
    std::unordered_map<std::string, SqliteStatement> statements_;
    struct Records {
        std::shared_ptr<const EventList> list;
        sqlite3_int64 data_version;
    };
    std::optional<Records> records_;
    struct Events {
        std::shared_ptr<const std::vector<ScheduledEvent>> events;
        sqlite3_int64 data_version;
    };
    std::optional<Events> events_;
    sqlite3_int64 data_version_ = 0;
    sqlite3_int64 version_ = 0;
    bool adopted_ = false;
    int log_frames_ = 0;
    bool committed_ = false;
    bool rules_changed_ = false;
    bool database_written_ = false;

    static int note_log_length(void *store, sqlite3 *, const char *, int frames);
};

// "pending", "done" or "missed" read back into a state.
bool state_from_word(std::string_view word, EventState &state);

// A rule from a row of the columns id, eventtype, scheduledby, calendar,
// zone and since, in that order.
RepeatRule rule_at(sqlite3_stmt *row);

}  // namespace morrow
