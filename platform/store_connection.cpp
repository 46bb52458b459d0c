#include "platform/store_connection.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/schema.h"

namespace morrow {
namespace {

// Readers never wait: the store keeps a write-ahead log, so a reader and
// the writer never block each other. Writers queue on the store's lock
// (store_lock.h) before SQLite's; SQLite's own waits, for a checkpoint or
// a process that is not ours, last as long as this process may wait.
int busy_timeout_ms()
{
    return static_cast<int>(std::min(store_wait(), 60.0) * 1000);
}
// After a checkpoint the log is cut back to this size. It grows past it
// only while a reader holds a snapshot that a checkpoint cannot pass.
constexpr int kLogSizeLimit = 4 << 20;
// Pages of SQLite's cache per connection (128 KiB).
constexpr int kCachePages = 32;
// Frames in the log past which a commit is followed by a checkpoint (see
// trim_log). Every process that opens the store first reads the whole log,
// at a few microseconds a frame; a checkpoint costs two syncs. A run that
// schedules one event adds about three frames, so about one run in twenty
// checkpoints and the others read some 30 frames. A long-lived connection
// keeps SQLite's own threshold.
constexpr int kFirstCommitCheckpointFrames = 64;
constexpr int kCheckpointFrames = 1000;

std::optional<std::string_view> text_column(sqlite3_stmt *row, int column)
{
    auto text = reinterpret_cast<const char *>(sqlite3_column_text(row, column));
    if (!text)
        return std::nullopt;
    return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

std::string uri_path(const std::string &path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c))
            out += static_cast<char>(c);
        else
            out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

}  // namespace

bool state_from_word(std::string_view word, EventState &state)
{
    for (std::size_t i = 0; i < std::size(kStateWords); i++)
        if (word == kStateWords[i]) {
            state = static_cast<EventState>(i);
            return true;
        }
    return false;
}

RepeatRule rule_at(sqlite3_stmt *row)
{
    auto text = [&](int column) { return std::string(text_column(row, column).value_or("")); };
    return {sqlite3_column_int64(row, 0), text(1), text(2), text(3), text(4), sqlite3_column_double(row, 5)};
}

namespace {

// Forks of this process so far, counted in the child: asking the kernel for
// the process id at every operation would cost a system call each time.
std::uint64_t forks = 0;

std::uint64_t forks_so_far()
{
    [[maybe_unused]] static const int counting = pthread_atfork(nullptr, nullptr, [] { forks++; });
    return forks;
}

}  // namespace

Store::Store(const StorePaths &paths, int fd, const struct stat &file, int log_fd, Access access)
    : paths_(paths),
      owner_(forks_so_far()),
      fd_(fd),
      file_(file),
      identity_(identity_of(file, birth_of(fd))),
      log_fd_(log_fd),
      access_(access)
{
}

bool Store::inherited() const
{
    return owner_ != forks_so_far();
}

Store::~Store()
{
    // The file is closed last: closing any descriptor of it would drop the
    // locks SQLite holds on it.
    statements_.clear();
    db_.reset();
    close(fd_);
    if (log_fd_ >= 0)
        close(log_fd_);
}

bool Store::serves(const std::string &path, const struct stat &file, Access access) const
{
    return path == paths_.database && file.st_dev == file_.st_dev && file.st_ino == file_.st_ino &&
           file.st_size != 0 && access == access_ && !inherited();
}

std::optional<Failure> Store::open()
{
    // Allocation statistics cost a process-wide mutex per allocation,
    // and a page cache allocated ahead in one block costs a short run,
    // which needs a few pages, a fault for each page of it. SQLite
    // refuses these settings once it is in use in the process (in
    // tests that use it themselves first), which changes nothing else.
    [[maybe_unused]] static const int statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    [[maybe_unused]] static const int cache_on_demand = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    // SQLite reads the file, and opens its log, at the first statement;
    // a file whose header is not a database's is never opened.
    if (auto failure = check_header(fd_, paths_.database))
        return failure;
    sqlite3 *db = nullptr;
    // One thread per connection: no need for SQLite's per-call locking.
    const std::string &path = paths_.database;
    int rc = access_ == Access::normal
                 ? sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
                 : sqlite3_open_v2(("file:" + uri_path(path) + "?readonly_shm=1").c_str(), &db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK)
        return failure("cannot open");
    // Closing a connection never copies the log into the file: not into a
    // file found damaged or not ours, nor, for ours, at the cost of a short
    // run's syncs (the checkpoint after a commit does that work).
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
        return failure("cannot turn off the checkpoint on close");
    if (sqlite3_busy_timeout(db, busy_timeout_ms()) != SQLITE_OK)
        return failure("cannot set the busy timeout");
    // NORMAL: a commit is not synced by SQLite, but by sync_log. SQLite
    // still syncs the log before a checkpoint and the database after it,
    // and a log's header when the log starts over. The list is read page
    // after page in key order and a change touches a few pages, so a small
    // cache does the work, and spares a short run the faults of the memory
    // a larger one would fill.
    std::string settings = "PRAGMA synchronous = NORMAL; PRAGMA cache_size = " + std::to_string(kCachePages) +
                           "; PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit);
    if (sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return failure("cannot open");
    sqlite3_wal_hook(db, note_log_length, this);
    // A first read opens the log and its index.
    sqlite3_int64 application_id = 0;
    if (auto failure = pragma("PRAGMA application_id", application_id))
        return failure;
    return application_id == kApplicationId ? adopt() : std::nullopt;
}

int Store::note_log_length(void *store, sqlite3 *, const char *, int frames)
{
    static_cast<Store *>(store)->log_frames_ = frames;
    return SQLITE_OK;
}

// SQLite's own checkpoint lets the log start over only for the connection
// that ran it, at its next commit: a process that opens the store later
// rebuilds the log's index from the whole file and counts every frame in
// it as not yet copied. Short-lived writers would never see the log start
// over, and each would read all of it and, past SQLite's threshold, copy
// all of it again. So a connection's first commit empties a long log,
// which leaves the next process nothing to read; later commits of a
// long-lived connection checkpoint as SQLite does, reusing the log's
// blocks in place, whose syncs cost less than those of a growing file. A
// reader that still needs the log is not waited for: what it holds is
// copied the next time.
std::optional<Failure> Store::trim_log()
{
    bool first = !committed_;
    committed_ = true;
    if (log_frames_ < (first ? kFirstCommitCheckpointFrames : kCheckpointFrames))
        return std::nullopt;
    log_frames_ = 0;
    database_written_ = true;
    sqlite3 *db = db_.get();
    int rc = sqlite3_busy_timeout(db, 0);
    if (rc == SQLITE_OK)
        rc = sqlite3_wal_checkpoint_v2(db, "main", first ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                       nullptr, nullptr);
    // The commit stands whatever happens here; the next one tries again.
    std::optional<Failure> failed;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
        failed = failure("cannot checkpoint the log");
    if (sqlite3_busy_timeout(db, busy_timeout_ms()) != SQLITE_OK && !failed)
        failed = failure("cannot set the busy timeout");
    return failed;
}

std::optional<Failure> Store::sync_log()
{
    if (log_fd_ < 0 || fdatasync(log_fd_) == 0)
        return std::nullopt;
    return errno_failure("cannot sync", paths_.wal);
}

std::optional<Failure> Store::check()
{
    Statement statement;
    if (auto failure = prepare("PRAGMA integrity_check", statement))
        return failure;
    std::string problems;
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        auto line = reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), 0));
        std::string text = line ? line : "";
        if (text == "ok" || problems.size() >= 200)
            continue;
        // SQLite's report, on one line.
        for (char &c : text)
            if (static_cast<unsigned char>(c) < 0x20)
                c = ' ';
        problems += (problems.empty() ? "" : "; ") + text;
    }
    if (rc != SQLITE_DONE)
        return failure("damaged, cannot be checked");
    if (!problems.empty())
        return Failure{kPowerEventStoreFailed, "damaged: " + problems};
    return std::nullopt;
}

std::optional<Failure> Store::writable() const
{
    if (sqlite3_db_readonly(db_.get(), "main") != 1)
        return std::nullopt;
    if (faccessat(AT_FDCWD, paths_.database.c_str(), W_OK, AT_EACCESS) != 0)
        return Failure{status_for_errno(), errno_text("cannot write", paths_.database)};
    return Failure{kPowerEventNotPermitted, "cannot write " + paths_.database};
}

std::optional<Failure> Store::execute(const char *sql)
{
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return failure(sql);
    return std::nullopt;
}

// A statement is prepared once per connection and kept for its later
// runs: a process that changes the list many times (morrowclear) would
// otherwise spend much of each change compiling the same SQL.
std::optional<Failure> Store::prepare(const char *sql, Statement &statement)
{
    SqliteStatement &kept = statements_[sql];
    if (!kept) {
        sqlite3_stmt *raw = nullptr;
        int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
        kept.reset(raw);
        if (rc != SQLITE_OK) {
            statements_.erase(sql);
            return failure("cannot prepare a statement");
        }
    }
    statement = Statement(kept.get());
    return std::nullopt;
}

std::optional<Failure> Store::run(const char *sql)
{
    Statement statement;
    if (auto failure = prepare(sql, statement))
        return failure;
    if (sqlite3_step(statement.get()) != SQLITE_DONE)
        return failure(sql);
    return std::nullopt;
}

// Once the file is known to be ours: its log files are kept when the log
// is emptied, so that no process has to make them again.
std::optional<Failure> Store::adopt()
{
    if (adopted_)
        return std::nullopt;
    int persist = 1;
    if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist) != SQLITE_OK)
        return failure("cannot keep the log files");
    adopted_ = true;
    return std::nullopt;
}

// The header is read from the file itself at every operation: SQLite reads
// the first page through its log and its cache, and would go on using a
// file whose header was written over.
std::optional<Failure> Store::examine(Content &content, bool writing)
{
    if (auto failure = check_header(fd_, paths_.database))
        return failure;
    sqlite3_int64 application_id = 0, data_version = 0;
    if (auto failure = pragma("PRAGMA application_id", application_id))
        return failure;
    if (application_id == 0) {
        sqlite3_int64 objects = 0;
        if (auto failure = pragma("SELECT count(*) FROM sqlite_master", objects))
            return failure;
        if (objects == 0) {
            content = Content::empty;
            version_ = 0;
            changed();
            return adopt();
        }
    }
    if (application_id != kApplicationId)
        return Failure{kPowerEventStoreFailed, "not a schedule database"};
    // Ours, whatever its version or damage.
    if (auto failure = adopt())
        return failure;
    if (auto failure = pragma("PRAGMA user_version", version_))
        return failure;
    if (version_ < 1)
        return Failure{kPowerEventStoreFailed, "schedule without a version"};
    if (writing && version_ > kSchemaVersion)
        return Failure{kPowerEventStoreFailed, "schedule version " + std::to_string(version_) +
                                                   " is newer than version " + std::to_string(kSchemaVersion) +
                                                   " that this release writes"};
    if (auto failure = pragma("PRAGMA data_version", data_version))
        return failure;
    if (records_ && records_->data_version != data_version)
        records_.reset();
    if (events_ && events_->data_version != data_version)
        events_.reset();
    data_version_ = data_version;
    content = Content::ours;
    return std::nullopt;
}

std::optional<Failure> Store::migrate()
{
    std::vector<std::string> steps = schema_steps();
    static_assert(kStateVersion <= kSchemaVersion && kAlarmVersion <= kSchemaVersion &&
                  kStoreRowVersion <= kSchemaVersion && kRuleVersion <= kSchemaVersion &&
                  kOutcomeVersion <= kSchemaVersion);
    if (steps.size() != static_cast<std::size_t>(kSchemaVersion))
        return Failure{kPowerEventStoreFailed, "the schema steps do not reach its version"};
    if (version_ == kSchemaVersion)
        return std::nullopt;
    for (sqlite3_int64 step = version_; step < kSchemaVersion; step++)
        if (auto failure = execute(steps[static_cast<std::size_t>(step)].c_str()))
            return failure;
    changed();
    version_ = kSchemaVersion;
    return execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
}

std::optional<Failure> Store::logged(bool &wal)
{
    Statement statement;
    if (auto failure = prepare("PRAGMA journal_mode", statement))
        return failure;
    if (sqlite3_step(statement.get()) != SQLITE_ROW)
        return failure("cannot read the journal mode");
    auto mode = reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), 0));
    wal = mode && std::strcmp(mode, "wal") == 0;
    return std::nullopt;
}

// The switch takes a read lock and then a write lock, and SQLite answers
// busy at once rather than wait for the second while holding the first,
// so the waiting is done here.
std::optional<Failure> Store::start_log()
{
    bool wal = false;
    for (int waited_ms = 0;; waited_ms += 2) {
        if (sqlite3_exec(db_.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) == SQLITE_OK)
            break;
        if ((sqlite3_errcode(db_.get()) & 0xff) != SQLITE_BUSY || waited_ms >= busy_timeout_ms())
            return failure("cannot turn on the write-ahead log");
        usleep(2000);
    }
    database_written_ = true;
    if (auto failure = logged(wal))
        return failure;
    if (!wal)
        return Failure{kPowerEventStoreFailed, "cannot turn on the write-ahead log"};
    return std::nullopt;
}

std::optional<Failure> Store::count(sqlite3_int64 &events)
{
    return pragma("SELECT count(*) FROM event", events);
}

std::optional<Failure> Store::scan(const std::function<void(const Row &)> &each)
{
    // A store older than the state has every event pending; one newer
    // than this release is read by the columns it names, which a newer
    // release keeps.
    bool has_state = version_ >= kStateVersion, has_outcome = version_ >= kOutcomeVersion;
    Statement select;
    const char *sql =
        has_outcome ? "SELECT time, seq, scheduledby, eventtype, state, outcome, came_up, outcome_reason FROM event"
                      " ORDER BY time, seq"
        : has_state ? "SELECT time, seq, scheduledby, eventtype, state FROM event ORDER BY time, seq"
                    : "SELECT time, seq, scheduledby, eventtype FROM event ORDER BY time, seq";
    if (auto failure = prepare(sql, select)) {
        if (version_ > kSchemaVersion)
            failure->reason = "schedule version " + std::to_string(version_) +
                              " cannot be read by this release (version " + std::to_string(kSchemaVersion) +
                              "): " + failure->reason;
        return failure;
    }
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        sqlite3_stmt *row = select.get();
        EventState state = EventState::pending;
        if (has_state && !state_from_word(text_column(row, 4).value_or(""), state))
            return Failure{kPowerEventStoreFailed, "an event has an unknown state"};
        Row read{sqlite3_column_double(row, 0), sqlite3_column_int64(row, 1), text_column(row, 2),
                 text_column(row, 3), state, std::nullopt, std::nullopt, {}};
        if (has_outcome && sqlite3_column_type(row, 5) != SQLITE_NULL) {
            if (!outcome_from_word(text_column(row, 5).value_or(""), read.outcome.emplace()))
                return Failure{kPowerEventStoreFailed, "an event has an unknown outcome"};
            if (sqlite3_column_type(row, 6) != SQLITE_NULL)
                read.came_up = sqlite3_column_double(row, 6);
            read.outcome_reason = text_column(row, 7).value_or("");
        }
        each(read);
    }
    if (rc != SQLITE_DONE)
        return failure("cannot read the events");
    return std::nullopt;
}

std::optional<Failure> Store::take_key(sqlite3_int64 &seq)
{
    Statement update;
    if (auto failure = prepare("UPDATE store SET next_seq = next_seq + 1 RETURNING next_seq - 1", update))
        return failure;
    if (sqlite3_step(update.get()) != SQLITE_ROW)
        return failure("cannot take a key");
    seq = sqlite3_column_int64(update.get(), 0);
    return std::nullopt;
}

std::optional<Failure> Store::copy(std::shared_ptr<const EventList> &list)
{
    if (!records_) {
        auto fresh = std::make_shared<EventList>();
        if (auto failure = scan([&](const Row &row) {
                fresh->add(row.time, row.seq, row.scheduled_by, row.event_type);
            }))
            return failure;
        records_ = Records{std::move(fresh), data_version_};
    }
    list = records_->list;
    return std::nullopt;
}

std::optional<Failure> Store::events(std::shared_ptr<const std::vector<ScheduledEvent>> &events)
{
    if (!events_) {
        auto fresh = std::make_shared<std::vector<ScheduledEvent>>();
        if (auto failure = this->events(*fresh))
            return failure;
        events_ = Events{std::move(fresh), data_version_};
    }
    events = events_->events;
    return std::nullopt;
}

std::optional<Failure> Store::events(std::vector<ScheduledEvent> &events)
{
    events.clear();
    sqlite3_int64 total = 0;
    if (auto failure = count(total))
        return failure;
    events.reserve(static_cast<std::size_t>(total));
    return scan([&](const Row &row) {
        events.push_back({row.time, row.seq,
                          row.scheduled_by ? std::optional<std::string>(*row.scheduled_by) : std::nullopt,
                          std::string(row.event_type.value_or("")), row.state});
        if (row.outcome)
            events.back().outcome = EventOutcome{*row.outcome, row.came_up, std::string(row.outcome_reason)};
    });
}

std::optional<Failure> Store::rules(std::vector<RepeatRule> &rules)
{
    rules.clear();
    if (version_ < kRuleVersion)
        return std::nullopt;
    // Each with its latest occurrence that has an outcome, once the store
    // keeps them.
    Statement select;
    if (auto failure = prepare(version_ >= kOutcomeVersion
                                   ? "SELECT id, eventtype, scheduledby, calendar, zone, since, o.time, o.state,"
                                     " o.outcome, o.came_up, o.outcome_reason"
                                     " FROM rule LEFT JOIN rule_outcome AS o ON o.rule = id ORDER BY id"
                                   : "SELECT id, eventtype, scheduledby, calendar, zone, since FROM rule ORDER BY id",
                               select))
        return failure;
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        sqlite3_stmt *row = select.get();
        rules.push_back(rule_at(row));
        if (sqlite3_column_count(row) <= 6 || sqlite3_column_type(row, 6) == SQLITE_NULL)
            continue;
        RepeatRule::Last last{sqlite3_column_double(row, 6), EventState::pending, {Outcome::unknown, {}, {}}};
        if (!state_from_word(text_column(row, 7).value_or(""), last.state) ||
            !outcome_from_word(text_column(row, 8).value_or(""), last.outcome.outcome))
            return Failure{kPowerEventStoreFailed, "a rule's occurrence has an unknown outcome"};
        if (sqlite3_column_type(row, 9) != SQLITE_NULL)
            last.outcome.came_up = sqlite3_column_double(row, 9);
        last.outcome.reason = std::string(text_column(row, 10).value_or(""));
        rules.back().last = std::move(last);
    }
    if (rc != SQLITE_DONE)
        return failure("cannot read the rules");
    return std::nullopt;
}

void Store::removed(double time, sqlite3_int64 seq)
{
    events_.reset();
    if (!records_)
        return;
    std::optional<std::size_t> at = records_->list->position_of(time, seq);
    if (!at) {
        records_.reset();
        return;
    }
    records_->list = records_->list->without(*at);
}

void Store::changed()
{
    records_.reset();
    events_.reset();
}

std::optional<Failure> Store::failure(const std::string &what)
{
    int code = sqlite3_errcode(db_.get()) & 0xff;
    IOReturn status = code == SQLITE_READONLY || code == SQLITE_PERM || code == SQLITE_AUTH ? kPowerEventNotPermitted
                                                                                           : kPowerEventStoreFailed;
    int system_errno = sqlite3_system_errno(db_.get());
    return Failure{status, what + ": " + sqlite_error(db_.get()),
                   sqlite3_extended_errcode(db_.get()) == SQLITE_IOERR_DELETE_NOENT,
                   access_ == Access::normal && (code == SQLITE_IOERR || code == SQLITE_FULL) &&
                       (system_errno == ENOSPC || system_errno == EDQUOT)};
}

std::optional<Failure> Store::pragma(const char *sql, sqlite3_int64 &value)
{
    Statement statement;
    if (auto failure = prepare(sql, statement))
        return failure;
    if (sqlite3_step(statement.get()) != SQLITE_ROW)
        return failure(sql);
    value = sqlite3_column_int64(statement.get(), 0);
    return std::nullopt;
}

}  // namespace morrow
