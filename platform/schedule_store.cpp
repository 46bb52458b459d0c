// The machine-wide list of scheduled power events, kept in a SQLite
// database with a write-ahead log. Each operation is one transaction, and a
// committed change is on disk before the caller hears of it. The connection stays open for the
// life of the process, with the last copy of the list: a program that
// copies the list after each of its own changes (morrowclear does) gets,
// when no other process changed the file meanwhile, the last copy less its
// change instead of a fresh read of every event.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/power_event.h"
#include "platform/schedule.h"
#include "platform/sqlite.h"

namespace morrow {
namespace {

constexpr const char *kDefaultPath = "/var/lib/morrow/schedule.db";
// "Morw" in the database header marks the file as ours.
constexpr int kApplicationId = 0x4d6f7277;
// Writers queue behind each other; under heavy load a writer waits its
// turn instead of failing, up to this long. Readers never wait: the store
// keeps a write-ahead log, so a reader and the writer never block each
// other.
constexpr int kBusyTimeoutMs = 60000;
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

constexpr const char *kStateWords[] = {"pending", "done", "missed"};

std::string state_list()
{
    std::string list;
    for (const char *word : kStateWords)
        list += std::string(list.empty() ? "'" : ", '") + word + "'";
    return list;
}

// The schema as steps: step i takes the store from version i to i + 1, and
// version 0 is a new, empty file. A step only adds: a column or table that
// older readers do not name leaves them reading what they know, so a
// change to what an existing column means needs a new name, which older
// readers then fail to find.
std::vector<std::string> migrations()
{
    return {
        // seq orders events of the same time by registration. The table is
        // kept in (time, seq) order, so a copy reads it front to back with
        // no sorting.
        "CREATE TABLE event ("
        " time REAL NOT NULL,"
        " seq INTEGER NOT NULL,"
        " scheduledby TEXT,"
        " eventtype TEXT NOT NULL,"
        " PRIMARY KEY (time, seq)"
        ") WITHOUT ROWID;"
        "CREATE UNIQUE INDEX event_identity ON event (time, eventtype, scheduledby);"
        "PRAGMA application_id = " + std::to_string(kApplicationId) + ";",
        // What the service made of each event.
        "ALTER TABLE event ADD COLUMN state TEXT NOT NULL DEFAULT '" + std::string(kStateWords[0]) +
            "' CHECK (state IN (" + state_list() + "));",
        // The instant the RTC's wake alarm was last set for: the alarm
        // outlives the service that set it, across a power-off.
        "CREATE TABLE rtc_alarm (time REAL NOT NULL);",
    };
}

// The version this release writes, and the first ones that have the state
// and the RTC alarm.
constexpr sqlite3_int64 kSchemaVersion = 3;
constexpr sqlite3_int64 kStateVersion = 2;
constexpr sqlite3_int64 kAlarmVersion = 3;

struct Failure {
    IOReturn status;
    std::string reason;
    // Worth one more try on a new connection: another process removed the
    // log of a store that was still empty at the moment this one did.
    bool transient = false;
    // Nothing could be written where reading needed it.
    bool unwritable = false;
};

// The reason of this process's last failed operation on the store.
std::string &last_error = *new std::string;

std::string path_of_store()
{
    // secure_getenv: a setuid install always works on the machine-wide list.
    const char *path = secure_getenv("MORROW_STORE");
    return path && *path ? path : kDefaultPath;
}

std::string errno_text(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

IOReturn status_for_errno()
{
    return errno == EACCES || errno == EPERM || errno == EROFS ? kPowerEventNotPermitted
                                                               : kPowerEventStoreFailed;
}

IOReturn report(const std::string &path, const Failure &failure)
{
    last_error = path + ": " + failure.reason;
    syslog(LOG_ERR, "schedule store %s", last_error.c_str());
    return failure.status;
}

std::string parent_directory(const std::string &path)
{
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the directory and an empty store file the first time, 0755 and
// 0644 whatever the umask. They are made with the umask cleared rather
// than chmod-ed afterwards, so that a process killed in between cannot
// leave a narrower mode that no later run would repair. SQLite gives the
// log files the mode of the store itself.
std::optional<Failure> create_store_file(const std::string &path)
{
    struct UmaskCleared {
        mode_t saved = umask(0);
        ~UmaskCleared() { umask(saved); }
    } cleared;
    std::string directory = parent_directory(path);
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
        return Failure{status_for_errno(), errno_text("cannot create directory", directory)};
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return std::nullopt;
        return Failure{status_for_errno(), errno_text("cannot create", path)};
    }
    if (close(fd) != 0)
        return Failure{kPowerEventStoreFailed, errno_text("cannot close", path)};
    return std::nullopt;
}

// Whether the file begins as every SQLite database does. SQLite itself
// takes a file shorter than a page for an empty database, and would write
// over it.
std::optional<Failure> check_header(const std::string &path)
{
    static constexpr char kMagic[16] = "SQLite format 3";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Failure{status_for_errno(), errno_text("cannot open", path)};
    char header[sizeof kMagic];
    ssize_t got = pread(fd, header, sizeof header, 0);
    int saved = errno;
    close(fd);
    errno = saved;
    if (got < 0)
        return Failure{kPowerEventStoreFailed, errno_text("cannot read", path)};
    if (got != sizeof header || std::memcmp(header, kMagic, sizeof header) != 0)
        return Failure{kPowerEventStoreFailed, "not a schedule database"};
    return std::nullopt;
}

// One row of the event table. The strings point into SQLite's row and
// last until the next step.
struct Row {
    double time;
    sqlite3_int64 seq;
    std::optional<std::string_view> scheduled_by;
    std::optional<std::string_view> event_type;
    EventState state;
};

// A copy of the list, its records keyed by seq, and SQLite's data version
// then, which changes when another connection commits.
struct Snapshot {
    std::shared_ptr<const EventList> list;
    sqlite3_int64 data_version;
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

    Store(std::string path, const struct stat &file, Access access)
        : path_(std::move(path)), owner_(getpid()), device_(file.st_dev), inode_(file.st_ino), access_(access) {}

    bool inherited() const { return owner_ != getpid(); }
    bool is(const std::string &path, const struct stat &file, Access access) const
    {
        return path == path_ && file.st_dev == device_ && file.st_ino == inode_ && access == access_;
    }

    std::optional<Failure> open()
    {
        // Allocation statistics cost a process-wide mutex per allocation,
        // and a page cache allocated ahead in one block costs a short run,
        // which needs a few pages, a fault for each page of it. SQLite
        // refuses these settings once it is in use in the process (in
        // tests that use it themselves first), which changes nothing else.
        [[maybe_unused]] static const int statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        [[maybe_unused]] static const int cache_on_demand = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        sqlite3 *db = nullptr;
        // One thread per connection: no need for SQLite's per-call locking.
        // A user who may not write the file gets a read-only connection,
        // which reads a store in write-ahead-log mode as long as its log
        // files exist; they are never removed, so that it always can.
        int rc = access_ == Access::normal
                     ? sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
                     : sqlite3_open_v2(("file:" + uri_path(path_) + "?readonly_shm=1").c_str(), &db,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
        db_.reset(db);
        if (rc != SQLITE_OK)
            return failure("cannot open");
        if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK)
            return failure("cannot set the busy timeout");
        // FULL syncs the log at every commit, so a commit survives a power
        // cut that follows it closely. The list is read page after page in
        // key order and a change touches a few pages, so a small cache
        // does the work, and spares a short run the faults of the memory
        // a larger one would fill.
        std::string settings = "PRAGMA synchronous = FULL; PRAGMA cache_size = " + std::to_string(kCachePages) +
                               "; PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit);
        if (sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return failure("cannot open");
        sqlite3_wal_hook(db, note_log_length, this);
        return std::nullopt;
    }

    // After a commit. SQLite's own checkpoint lets the log start over only
    // for the connection that ran it, at its next commit: a process that
    // opens the store later rebuilds the log's index from the whole file
    // and counts every frame in it as not yet copied. Short-lived writers
    // would never see the log start over, and each would read all of it
    // and, past SQLite's threshold, copy all of it again. So a connection's
    // first commit empties a long log, which leaves the next process
    // nothing to read; later commits of a long-lived connection checkpoint
    // as SQLite does, reusing the log's blocks in place, whose syncs cost
    // less than those of a growing file. A reader that still needs the log
    // is not waited for: what it holds is copied the next time.
    void trim_log()
    {
        bool first = !committed_;
        committed_ = true;
        if (log_frames_ < (first ? kFirstCommitCheckpointFrames : kCheckpointFrames))
            return;
        log_frames_ = 0;
        sqlite3 *db = db_.get();
        int rc = sqlite3_busy_timeout(db, 0);
        if (rc == SQLITE_OK)
            rc = sqlite3_wal_checkpoint_v2(db, "main", first ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                           nullptr, nullptr);
        // The commit stands whatever happens here; the next one tries again.
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            syslog(LOG_WARNING, "schedule store %s: cannot checkpoint the log: %s", path_.c_str(), sqlite3_errmsg(db));
        if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK)
            syslog(LOG_WARNING, "schedule store %s: cannot set the busy timeout: %s", path_.c_str(), sqlite3_errmsg(db));
    }

    std::optional<Failure> writable() const
    {
        if (sqlite3_db_readonly(db_.get(), "main") != 1)
            return std::nullopt;
        if (faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0)
            return Failure{status_for_errno(), errno_text("cannot write", path_)};
        return Failure{kPowerEventNotPermitted, "cannot write " + path_};
    }

    std::optional<Failure> execute(const char *sql)
    {
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            return failure(sql);
        return std::nullopt;
    }

    // A statement is prepared once per connection and kept for its later
    // runs: a process that changes the list many times (morrowclear) would
    // otherwise spend much of each change compiling the same SQL.
    std::optional<Failure> prepare(const char *sql, Statement &statement)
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

    // One statement, run to its end.
    std::optional<Failure> run(const char *sql)
    {
        Statement statement;
        if (auto failure = prepare(sql, statement))
            return failure;
        if (sqlite3_step(statement.get()) != SQLITE_DONE)
            return failure(sql);
        return std::nullopt;
    }

    // Once the file is known to be ours: its log files are kept when the
    // connection closes, so that users who may not create them can still
    // read, and closing does not checkpoint, which would cost each short
    // run its syncs; the automatic checkpoint after a commit does that
    // work now and then. Another application's file is closed as SQLite
    // closes any file, leaving no log files behind.
    std::optional<Failure> adopt()
    {
        if (adopted_)
            return std::nullopt;
        int persist = 1;
        if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist) != SQLITE_OK)
            return failure("cannot keep the log files");
        if (sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
            return failure("cannot turn off the checkpoint on close");
        adopted_ = true;
        return std::nullopt;
    }

    enum class Content { ours, empty };

    // Inside a transaction: whether the file is our schedule, or an empty
    // file or database that is to become one; anything else is never
    // touched. An empty database is what a writer leaves that died between
    // turning on the log (which writes a header) and making the schema.
    // Drops the kept copy when another connection changed the file.
    std::optional<Failure> examine(Content &content, bool writing)
    {
        // A file this connection found to be ours stays ours: only its
        // version and what others changed in it are read again.
        sqlite3_int64 application_id = kApplicationId, data_version = 0;
        if (!known_ours_) {
            struct stat status {};
            if (stat(path_.c_str(), &status) != 0)
                return Failure{kPowerEventStoreFailed, errno_text("cannot stat", path_)};
            if (status.st_size == 0)
                return empty(content);
            if (auto failure = check_header(path_))
                return failure;
            if (auto failure = pragma("PRAGMA application_id", application_id))
                return failure;
        }
        if (application_id == 0) {
            sqlite3_int64 objects = 0;
            if (auto failure = pragma("SELECT count(*) FROM sqlite_master", objects))
                return failure;
            if (objects == 0)
                return empty(content);
        }
        if (application_id != kApplicationId)
            return Failure{kPowerEventStoreFailed, "not a schedule database"};
        // Ours, whatever its version or damage.
        if (auto failure = adopt())
            return failure;
        known_ours_ = true;
        if (auto failure = pragma("PRAGMA user_version", version_))
            return failure;
        if (version_ < 1)
            return Failure{kPowerEventStoreFailed, "schedule without a version"};
        if (writing && version_ > kSchemaVersion)
            return Failure{kPowerEventStoreFailed, "schedule version " + std::to_string(version_) +
                                                       " is newer than version " +
                                                       std::to_string(kSchemaVersion) +
                                                       " that this release writes"};
        if (auto failure = pragma("PRAGMA data_version", data_version))
            return failure;
        if (snapshot_ && snapshot_->data_version != data_version)
            snapshot_.reset();
        data_version_ = data_version;
        content = Content::ours;
        return std::nullopt;
    }

    // Inside the write transaction: brings the schema to this release's
    // version, from 0 for a new store.
    std::optional<Failure> migrate()
    {
        std::vector<std::string> steps = migrations();
        static_assert(kStateVersion <= kSchemaVersion && kAlarmVersion <= kSchemaVersion);
        if (steps.size() != static_cast<std::size_t>(kSchemaVersion))
            return Failure{kPowerEventStoreFailed, "the schema steps do not reach its version"};
        if (version_ == kSchemaVersion)
            return std::nullopt;
        for (sqlite3_int64 step = version_; step < kSchemaVersion; step++)
            if (auto failure = execute(steps[static_cast<std::size_t>(step)].c_str()))
                return failure;
        snapshot_.reset();
        version_ = kSchemaVersion;
        return execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    }

    // Inside a transaction: whether the file keeps a write-ahead log. An
    // earlier release kept a rollback journal.
    std::optional<Failure> logged(bool &wal)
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

    // Outside any transaction. The switch takes a read lock and then a
    // write lock, and SQLite answers busy at once rather than wait for the
    // second while holding the first, so the waiting is done here.
    std::optional<Failure> start_log()
    {
        bool wal = false;
        for (int waited_ms = 0;; waited_ms += 2) {
            if (sqlite3_exec(db_.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) == SQLITE_OK)
                break;
            if ((sqlite3_errcode(db_.get()) & 0xff) != SQLITE_BUSY || waited_ms >= kBusyTimeoutMs)
                return failure("cannot turn on the write-ahead log");
            usleep(2000);
        }
        if (auto failure = logged(wal))
            return failure;
        if (!wal)
            return Failure{kPowerEventStoreFailed, "cannot turn on the write-ahead log"};
        return std::nullopt;
    }

    // Inside a read transaction on our schedule: how many events it holds,
    // so that a copy of them is allocated once.
    std::optional<Failure> count(sqlite3_int64 &events) { return pragma("SELECT count(*) FROM event", events); }

    // Inside a read transaction on our schedule: each event in time order.
    template <typename Each>
    std::optional<Failure> scan(Each each)
    {
        // A store older than the state has every event pending; one newer
        // than this release is read by the columns it names, which a newer
        // release keeps.
        bool has_state = version_ >= kStateVersion;
        Statement select;
        const char *sql = has_state ? "SELECT time, seq, scheduledby, eventtype, state FROM event ORDER BY time, seq"
                                    : "SELECT time, seq, scheduledby, eventtype FROM event ORDER BY time, seq";
        if (auto failure = prepare(sql, select)) {
            if (version_ > kSchemaVersion)
                failure->reason = "schedule version " + std::to_string(version_) +
                                  " cannot be read by this release (version " +
                                  std::to_string(kSchemaVersion) + "): " + failure->reason;
            return failure;
        }
        int rc;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            sqlite3_stmt *row = select.get();
            EventState state = EventState::pending;
            if (has_state && !state_from_word(text_column(row, 4).value_or(""), state))
                return Failure{kPowerEventStoreFailed, "an event has an unknown state"};
            each(Row{sqlite3_column_double(row, 0), sqlite3_column_int64(row, 1), text_column(row, 2),
                     text_column(row, 3), state});
        }
        if (rc != SQLITE_DONE)
            return failure("cannot read the events");
        return std::nullopt;
    }

    // Inside a read transaction on our schedule.
    std::optional<Failure> copy(std::shared_ptr<const EventList> &list)
    {
        if (!snapshot_) {
            auto fresh = std::make_shared<EventList>();
            if (auto failure = scan([&](const Row &row) {
                    fresh->add(row.time, row.seq, row.scheduled_by, row.event_type);
                }))
                return failure;
            snapshot_ = Snapshot{std::move(fresh), data_version_};
        }
        list = snapshot_->list;
        return std::nullopt;
    }

    // Our own change, as the kept copy must learn of it: a removed record
    // is taken out, anything else makes the next copy read the file.
    void removed(double time, sqlite3_int64 seq)
    {
        if (!snapshot_)
            return;
        std::optional<std::size_t> at = snapshot_->list->position_of(time, seq);
        if (!at) {
            snapshot_.reset();
            return;
        }
        snapshot_->list = snapshot_->list->without(*at);
    }
    void changed() { snapshot_.reset(); }
    sqlite3_int64 version() const { return version_; }

    std::optional<Failure> failure(const std::string &what)
    {
        int code = sqlite3_errcode(db_.get()) & 0xff;
        IOReturn status = code == SQLITE_READONLY || code == SQLITE_PERM || code == SQLITE_AUTH
                              ? kPowerEventNotPermitted
                              : kPowerEventStoreFailed;
        int system_errno = sqlite3_system_errno(db_.get());
        return Failure{status, what + ": " + sqlite_error(db_.get()),
                       sqlite3_extended_errcode(db_.get()) == SQLITE_IOERR_DELETE_NOENT,
                       access_ == Access::normal && (code == SQLITE_IOERR || code == SQLITE_FULL) &&
                           (system_errno == ENOSPC || system_errno == EDQUOT)};
    }

    sqlite3 *db() const { return db_.get(); }

private:
    std::optional<Failure> empty(Content &content)
    {
        content = Content::empty;
        version_ = 0;
        snapshot_.reset();
        return adopt();
    }

    static bool state_from_word(std::string_view word, EventState &state)
    {
        for (std::size_t i = 0; i < std::size(kStateWords); i++)
            if (word == kStateWords[i]) {
                state = static_cast<EventState>(i);
                return true;
            }
        return false;
    }

    static std::optional<std::string_view> text_column(sqlite3_stmt *row, int column)
    {
        auto text = reinterpret_cast<const char *>(sqlite3_column_text(row, column));
        if (!text)
            return std::nullopt;
        return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
    }

    std::optional<Failure> pragma(const char *sql, sqlite3_int64 &value)
    {
        Statement statement;
        if (auto failure = prepare(sql, statement))
            return failure;
        if (sqlite3_step(statement.get()) != SQLITE_ROW)
            return failure(sql);
        value = sqlite3_column_int64(statement.get(), 0);
        return std::nullopt;
    }

    static std::string uri_path(const std::string &path)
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

    std::string path_;
    pid_t owner_;
    dev_t device_;
    ino_t inode_;
    Access access_;
    SqliteConnection db_;
    // Finalized before the connection closes, as members are destroyed in
    // reverse order.
    std::unordered_map<std::string, SqliteStatement> statements_;
    std::optional<Snapshot> snapshot_;
    sqlite3_int64 data_version_ = 0;
    sqlite3_int64 version_ = 0;
    bool adopted_ = false;
    bool known_ours_ = false;
    int log_frames_ = 0;
    bool committed_ = false;

    static int note_log_length(void *store, sqlite3 *, const char *, int frames)
    {
        static_cast<Store *>(store)->log_frames_ = frames;
        return SQLITE_OK;
    }
};

// The process's connection to the store, opened on first use and again
// whenever the store's path or file changes.
std::unique_ptr<Store> current;

// A connection inherited over fork belongs to the parent: it is never used
// or closed here, not even at exit, only kept out of the way.
std::vector<std::unique_ptr<Store>> &parents_connections = *new std::vector<std::unique_ptr<Store>>;

Store *connect(const std::string &path, const struct stat &file, std::optional<Failure> &failure,
              Store::Access access = Store::Access::normal)
{
    if (current && current->inherited())
        parents_connections.push_back(std::move(current));
    if (current && !current->is(path, file, access))
        current.reset();
    if (!current) {
        auto store = std::make_unique<Store>(path, file, access);
        if ((failure = store->open()))
            return nullptr;
        current = std::move(store);
    }
    return current.get();
}

// Whether the last failure was worth one more try.
bool failed_transiently = false;

// After a failure the connection is closed, so that nothing of a
// transaction that went wrong outlives it.
void close_after(const Failure &failure)
{
    failed_transiently = failure.transient;
    if (current) {
        sqlite3_exec(current->db(), "ROLLBACK", nullptr, nullptr, nullptr);
        current.reset();
    }
}

IOReturn fail(const std::string &path, const Failure &failure)
{
    close_after(failure);
    return report(path, failure);
}

// A failure the caller reports as it finds fit: the reason, with the path.
std::string unreported(const std::string &path, const Failure &failure)
{
    close_after(failure);
    return last_error = path + ": " + failure.reason;
}

bool bind_text(sqlite3_stmt *statement, int index, const std::string &text)
{
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) ==
           SQLITE_OK;
}

// Runs a statement whose parameters ?1, ?2 and ?3 are an event's time,
// name and type, handing each row it returns to `row`.
template <typename Row>
std::optional<Failure> run_with_event(Store &store, const char *sql, CFDateRef time, CFStringRef scheduled_by,
                                      CFStringRef event_type, Row row)
{
    Statement statement;
    if (auto failure = store.prepare(sql, statement))
        return failure;
    if (sqlite3_bind_double(statement.get(), 1, time->at()) != SQLITE_OK ||
        !bind_text(statement.get(), 2, scheduled_by->utf8()) || !bind_text(statement.get(), 3, event_type->utf8()))
        return store.failure("cannot bind the event");
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW)
        row(statement.get());
    if (rc != SQLITE_DONE)
        return store.failure("cannot change the list");
    return std::nullopt;
}

// Opens the write transaction on our store, turning on the write-ahead log
// first where an earlier release left a rollback journal, or where the
// store is to be made (`create`). `content` says whether the store is
// still to be made; when it is and `create` is false, nothing is written.
std::optional<Failure> begin_write(Store &store, bool create, Store::Content &content)
{
    for (bool switched = false;; switched = true) {
        if (auto failure = store.run("BEGIN IMMEDIATE"))
            return failure;
        if (auto failure = store.examine(content, true))
            return failure;
        if (content == Store::Content::empty && !create)
            return std::nullopt;
        bool wal = false;
        if (auto failure = store.logged(wal))
            return failure;
        if (wal)
            return std::nullopt;
        if (switched)
            return Failure{kPowerEventStoreFailed, "the write-ahead log went off"};
        // The log can only be turned on outside a transaction; the file is
        // examined again under the next one.
        if (auto failure = store.run("ROLLBACK"))
            return failure;
        if (auto failure = store.start_log())
            return failure;
    }
}

// One write transaction; the change is on disk when this returns success.
template <typename Change>
IOReturn write_once(bool create, Change &change)
{
    std::string path = path_of_store();
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) {
        if (errno != ENOENT)
            return fail(path, {kPowerEventStoreFailed, errno_text("cannot stat", path)});
        if (!create)
            return kPowerEventNotFound;
        if (auto failure = create_store_file(path))
            return fail(path, *failure);
        if (stat(path.c_str(), &file) != 0)
            return fail(path, {kPowerEventStoreFailed, errno_text("cannot stat", path)});
    }
    std::optional<Failure> failure;
    Store *store = connect(path, file, failure);
    if (!store)
        return fail(path, *failure);
    if ((failure = store->writable()))
        return report(path, *failure);
    Store::Content content;
    if ((failure = begin_write(*store, create, content)))
        return fail(path, *failure);
    if (content == Store::Content::empty && !create) {
        store->run("ROLLBACK");
        return kPowerEventNotFound;
    }
    if ((failure = store->migrate()))
        return fail(path, *failure);
    IOReturn result = kIOReturnSuccess;
    if ((failure = change(*store, result)))
        return fail(path, *failure);
    if (result != kIOReturnSuccess) {
        store->run("ROLLBACK");
        return result;
    }
    if ((failure = store->run("COMMIT")))
        return fail(path, *failure);
    store->trim_log();
    return result;
}

template <typename Change>
IOReturn write(bool create, Change change)
{
    failed_transiently = false;
    IOReturn status = write_once(create, change);
    if (status != kIOReturnSuccess && failed_transiently)
        status = write_once(create, change);
    return status;
}

// One read transaction on the store; `read` runs only when it holds our
// schedule. A store that does not exist, or is still empty, holds nothing.
template <typename Read>
std::optional<Failure> read_once(std::string &path, Read &read, Store::Access access)
{
    path = path_of_store();
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return Failure{kPowerEventStoreFailed, errno_text("cannot stat", path)};
    }
    std::optional<Failure> failure;
    Store *store = connect(path, file, failure, access);
    if (!store)
        return failure;
    Store::Content content;
    if ((failure = store->run("BEGIN")) || (failure = store->examine(content, false)) ||
        (content == Store::Content::ours && (failure = read(*store))) || (failure = store->run("COMMIT")))
        return failure;
    return std::nullopt;
}

// The caller reports a failure, which closes the connection. Where the
// index of the log cannot be written (a full disk), the store is read
// again without writing anything.
template <typename Read>
std::optional<Failure> read(std::string &path, Read read)
{
    std::optional<Failure> failure = read_once(path, read, Store::Access::normal);
    if (failure && failure->transient) {
        current.reset();
        failure = read_once(path, read, Store::Access::normal);
    }
    if (failure && failure->unwritable) {
        current.reset();
        failure = read_once(path, read, Store::Access::read_only);
    }
    return failure;
}

}  // namespace

const char *state_word(EventState state)
{
    return kStateWords[static_cast<std::size_t>(state)];
}

std::string schedule_path()
{
    return path_of_store();
}

bool read_schedule(std::vector<ScheduledEvent> &events, std::string &reason)
{
    events.clear();
    std::string path;
    auto failure = read(path, [&](Store &store) {
        sqlite3_int64 count = 0;
        if (auto failure = store.count(count))
            return failure;
        events.reserve(static_cast<std::size_t>(count));
        return store.scan([&](const Row &row) {
            events.push_back({row.time, row.seq,
                              row.scheduled_by ? std::optional<std::string>(*row.scheduled_by) : std::nullopt,
                              std::string(row.event_type.value_or("")), row.state});
        });
    });
    // The caller says what it could not read, as often as it finds fit: a
    // service that reads again at every change would fill the log.
    if (failure) {
        events.clear();
        reason = unreported(path, *failure);
        return false;
    }
    return true;
}

bool settle_event(double time, std::int64_t seq, EventState to, bool &taken, std::string &reason)
{
    taken = false;
    IOReturn status = write(false, [&](Store &store, IOReturn &) -> std::optional<Failure> {
        store.changed();
        Statement update;
        if (auto failure = store.prepare("UPDATE event SET state = ?3 WHERE time = ?1 AND seq = ?2 AND state = ?4",
                                         update))
            return failure;
        if (sqlite3_bind_double(update.get(), 1, time) != SQLITE_OK ||
            sqlite3_bind_int64(update.get(), 2, seq) != SQLITE_OK ||
            sqlite3_bind_text(update.get(), 3, state_word(to), -1, SQLITE_STATIC) != SQLITE_OK ||
            sqlite3_bind_text(update.get(), 4, state_word(EventState::pending), -1, SQLITE_STATIC) != SQLITE_OK)
            return store.failure("cannot bind the event");
        if (sqlite3_step(update.get()) != SQLITE_DONE)
            return store.failure("cannot change the event");
        taken = sqlite3_changes(store.db()) == 1;
        return std::nullopt;
    });
    if (status == kPowerEventNotFound)
        return true;
    if (status != kIOReturnSuccess) {
        reason = last_error;
        return false;
    }
    return true;
}

bool record_rtc_alarm(std::optional<double> time, std::string &reason)
{
    IOReturn status = write(false, [&](Store &store, IOReturn &) -> std::optional<Failure> {
        if (auto failure = store.run("DELETE FROM rtc_alarm"))
            return failure;
        if (!time)
            return std::nullopt;
        Statement insert;
        if (auto failure = store.prepare("INSERT INTO rtc_alarm (time) VALUES (?1)", insert))
            return failure;
        if (sqlite3_bind_double(insert.get(), 1, *time) != SQLITE_OK)
            return store.failure("cannot bind the alarm");
        if (sqlite3_step(insert.get()) != SQLITE_DONE)
            return store.failure("cannot record the alarm");
        return std::nullopt;
    });
    // No store: no event, and nothing to remember.
    if (status == kIOReturnSuccess || status == kPowerEventNotFound)
        return true;
    reason = last_error;
    return false;
}

bool read_rtc_alarm(std::optional<double> &time, std::string &reason)
{
    time.reset();
    std::string path;
    auto failure = read(path, [&](Store &store) -> std::optional<Failure> {
        if (store.version() < kAlarmVersion)
            return std::nullopt;
        Statement select;
        if (auto failure = store.prepare("SELECT time FROM rtc_alarm", select))
            return failure;
        int rc = sqlite3_step(select.get());
        if (rc == SQLITE_ROW)
            time = sqlite3_column_double(select.get(), 0);
        else if (rc != SQLITE_DONE)
            return store.failure("cannot read the alarm");
        return std::nullopt;
    });
    if (failure) {
        reason = unreported(path, *failure);
        return false;
    }
    return true;
}

bool may_write_schedule(std::string &reason)
{
    std::string path = path_of_store();
    // The file when there is one, else the place it would be made in.
    std::string target = path;
    while (access(target.c_str(), F_OK) != 0) {
        if (errno != ENOENT) {
            reason = errno_text("cannot reach", target);
            return false;
        }
        std::string parent = parent_directory(target);
        if (parent == target)
            break;
        target = parent;
    }
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        reason = errno_text("cannot write", target);
        return false;
    }
    return true;
}

}  // namespace morrow

using morrow::Failure;
using morrow::SqliteStatement;
using morrow::Store;

IOReturn IOPMSchedulePowerEvent(CFDateRef time, CFStringRef scheduled_by, CFStringRef event_type)
{
    if (!time || !scheduled_by || !event_type || !std::isfinite(time->at()) ||
        !find_power_event_type(event_type->utf8()))
        return kPowerEventBadArgument;
    return morrow::write(true, [&](Store &store, IOReturn &) {
        store.changed();
        return morrow::run_with_event(store,
                                      "INSERT INTO event (time, seq, scheduledby, eventtype)"
                                      " SELECT ?1, coalesce(max(seq), 0) + 1, ?2, ?3 FROM event WHERE time = ?1"
                                      " ON CONFLICT DO NOTHING",
                                      time, scheduled_by, event_type, [](sqlite3_stmt *) {});
    });
}

IOReturn IOPMCancelScheduledPowerEvent(CFDateRef time, CFStringRef scheduled_by, CFStringRef event_type)
{
    if (!time || !scheduled_by || !event_type)
        return kPowerEventBadArgument;
    return morrow::write(false, [&](Store &store, IOReturn &result) {
        bool removed = false;
        std::optional<Failure> failure = morrow::run_with_event(
            store,
            "DELETE FROM event WHERE (time, seq) IN"
            " (SELECT time, seq FROM event"
            "  WHERE time = ?1 AND eventtype = ?3 AND coalesce(scheduledby, '') = ?2"
            "  ORDER BY seq LIMIT 1)"
            " RETURNING time, seq",
            time, scheduled_by, event_type, [&](sqlite3_stmt *row) {
                removed = true;
                store.removed(sqlite3_column_double(row, 0), sqlite3_column_int64(row, 1));
            });
        if (!failure && !removed)
            result = kPowerEventNotFound;
        return failure;
    });
}

CFArrayRef IOPMCopyScheduledPowerEvents()
{
    std::shared_ptr<const morrow::EventList> list = std::make_shared<morrow::EventList>();
    std::string path;
    if (auto failure = morrow::read(path, [&](Store &store) { return store.copy(list); })) {
        morrow::fail(path, *failure);
        return nullptr;
    }
    return new morrow::Array(std::move(list));
}

const char *PowerEventLastError()
{
    return morrow::last_error.c_str();
}
