// The machine-wide list of scheduled power events, kept in a SQLite
// database. Each operation is one transaction, and a committed change is on
// disk before the caller hears of it. The connection stays open for the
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
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/power_event.h"
#include "platform/sqlite.h"

namespace morrow {
namespace {

constexpr const char *kDefaultPath = "/var/lib/morrow/schedule.db";
// "Morw" in the database header marks the file as ours.
constexpr int kApplicationId = 0x4d6f7277;
constexpr int kSchemaVersion = 1;
// Writers queue behind each other; under heavy load a writer waits its
// turn instead of failing, up to this long.
constexpr int kBusyTimeoutMs = 60000;

// seq orders events of the same time by registration. The table is kept
// in (time, seq) order, so a copy reads it front to back with no sorting.
constexpr const char *kSchema =
    "CREATE TABLE event ("
    " time REAL NOT NULL,"
    " seq INTEGER NOT NULL,"
    " scheduledby TEXT,"
    " eventtype TEXT NOT NULL,"
    " PRIMARY KEY (time, seq)"
    ") WITHOUT ROWID;"
    "CREATE UNIQUE INDEX event_identity ON event (time, eventtype, scheduledby);"
    "PRAGMA application_id = 1299149431;"
    "PRAGMA user_version = 1;";
static_assert(kApplicationId == 1299149431);

struct Failure {
    IOReturn status;
    std::string reason;
};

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
    syslog(LOG_ERR, "schedule store %s: %s", path.c_str(), failure.reason.c_str());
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
// leave a narrower mode that no later run would repair. An empty file
// becomes a store on its first transaction.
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

// A copy of the list and what is needed to keep it in step with the
// file: the key of each record, and SQLite's data version, which changes
// when another connection commits.
struct Snapshot {
    std::shared_ptr<const EventList> list;
    std::vector<std::pair<double, sqlite3_int64>> keys;  // (time, seq)
    sqlite3_int64 data_version;
};

class Store {
public:
    Store(std::string path, const struct stat &file)
        : path_(std::move(path)), owner_(getpid()), device_(file.st_dev), inode_(file.st_ino) {}

    bool inherited() const { return owner_ != getpid(); }
    bool is(const std::string &path, const struct stat &file) const
    {
        return path == path_ && file.st_dev == device_ && file.st_ino == inode_;
    }

    std::optional<Failure> open()
    {
        sqlite3 *db = nullptr;
        // One thread per connection: no need for SQLite's per-call locking.
        // A user who may not write the file gets a read-only connection.
        int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        db_.reset(db);
        if (rc != SQLITE_OK)
            return failure("cannot open");
        if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK)
            return failure("cannot set the busy timeout");
        // EXTRA also syncs the directory once the journal is deleted, so a
        // commit survives a power cut that follows it closely.
        return execute("PRAGMA synchronous = EXTRA");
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

    std::optional<Failure> prepare(const char *sql, SqliteStatement &statement)
    {
        sqlite3_stmt *raw = nullptr;
        int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
        statement.reset(raw);
        if (rc != SQLITE_OK)
            return failure("cannot prepare a statement");
        return std::nullopt;
    }

    enum class Content { ours, empty };

    // Inside a transaction: whether the file is our schedule, an empty file
    // that is to become one, or something else, which is never touched.
    // Drops the kept copy when another connection changed the file.
    std::optional<Failure> examine(Content &content)
    {
        // The size as the file system has it, under the transaction's lock:
        // a write transaction already counts a page in an empty file, and
        // SQLite reports a file of one byte as empty.
        struct stat status {};
        if (stat(path_.c_str(), &status) != 0)
            return Failure{kPowerEventStoreFailed, errno_text("cannot stat", path_)};
        if (status.st_size == 0) {
            content = Content::empty;
            snapshot_.reset();
            return std::nullopt;
        }
        sqlite3_int64 application_id = 0, version = 0, data_version = 0;
        if (auto failure = pragma("PRAGMA application_id", application_id))
            return failure;
        if (auto failure = pragma("PRAGMA user_version", version))
            return failure;
        if (application_id != kApplicationId)
            return Failure{kPowerEventStoreFailed, "not a schedule database"};
        if (version != kSchemaVersion)
            return Failure{kPowerEventStoreFailed,
                           "schedule version " + std::to_string(version) + " is not version " +
                               std::to_string(kSchemaVersion) + " that this release reads"};
        if (auto failure = pragma("PRAGMA data_version", data_version))
            return failure;
        if (snapshot_ && snapshot_->data_version != data_version)
            snapshot_.reset();
        data_version_ = data_version;
        content = Content::ours;
        return std::nullopt;
    }

    std::optional<Failure> create_schema() { return execute(kSchema); }

    // Inside a read transaction on our schedule.
    std::optional<Failure> copy(std::shared_ptr<const EventList> &list)
    {
        if (!snapshot_) {
            SqliteStatement select;
            if (auto failure = prepare("SELECT time, seq, scheduledby, eventtype FROM event ORDER BY time, seq",
                                       select))
                return failure;
            auto fresh = std::make_shared<EventList>();
            Snapshot snapshot{nullptr, {}, data_version_};
            int rc;
            while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
                double time = sqlite3_column_double(select.get(), 0);
                snapshot.keys.emplace_back(time, sqlite3_column_int64(select.get(), 1));
                fresh->add(time, text_column(select.get(), 2), text_column(select.get(), 3));
            }
            if (rc != SQLITE_DONE)
                return failure("cannot read the events");
            snapshot.list = std::move(fresh);
            snapshot_ = std::move(snapshot);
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
        auto &keys = snapshot_->keys;
        auto at = std::lower_bound(keys.begin(), keys.end(), std::make_pair(time, seq));
        if (at == keys.end() || *at != std::make_pair(time, seq)) {
            snapshot_.reset();
            return;
        }
        snapshot_->list = snapshot_->list->without(static_cast<std::size_t>(at - keys.begin()));
        keys.erase(at);
    }
    void changed() { snapshot_.reset(); }

    std::optional<Failure> failure(const std::string &what)
    {
        int code = sqlite3_errcode(db_.get()) & 0xff;
        IOReturn status = code == SQLITE_READONLY || code == SQLITE_PERM || code == SQLITE_AUTH
                              ? kPowerEventNotPermitted
                              : kPowerEventStoreFailed;
        return Failure{status, what + ": " + sqlite_error(db_.get())};
    }

    sqlite3 *db() const { return db_.get(); }

private:
    static std::optional<std::string_view> text_column(sqlite3_stmt *row, int column)
    {
        auto text = reinterpret_cast<const char *>(sqlite3_column_text(row, column));
        if (!text)
            return std::nullopt;
        return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
    }

    std::optional<Failure> pragma(const char *sql, sqlite3_int64 &value)
    {
        SqliteStatement statement;
        if (auto failure = prepare(sql, statement))
            return failure;
        if (sqlite3_step(statement.get()) != SQLITE_ROW)
            return failure(sql);
        value = sqlite3_column_int64(statement.get(), 0);
        return std::nullopt;
    }

    std::string path_;
    pid_t owner_;
    dev_t device_;
    ino_t inode_;
    SqliteConnection db_;
    std::optional<Snapshot> snapshot_;
    sqlite3_int64 data_version_ = 0;
};

// The process's connection to the store, opened on first use and again
// whenever the store's path or file changes.
std::unique_ptr<Store> current;

// A connection inherited over fork belongs to the parent: it is never used
// or closed here, not even at exit, only kept out of the way.
std::vector<std::unique_ptr<Store>> &parents_connections = *new std::vector<std::unique_ptr<Store>>;

Store *connect(const std::string &path, const struct stat &file, std::optional<Failure> &failure)
{
    if (current && current->inherited())
        parents_connections.push_back(std::move(current));
    if (current && !current->is(path, file))
        current.reset();
    if (!current) {
        auto store = std::make_unique<Store>(path, file);
        if ((failure = store->open()))
            return nullptr;
        current = std::move(store);
    }
    return current.get();
}

// After a failure the connection is closed, so that nothing of a
// transaction that went wrong outlives it.
IOReturn fail(const std::string &path, const Failure &failure)
{
    if (current) {
        sqlite3_exec(current->db(), "ROLLBACK", nullptr, nullptr, nullptr);
        current.reset();
    }
    return report(path, failure);
}

bool is_event_type(CFStringRef type)
{
    for (const PowerEventType &known : kPowerEventTypes)
        if (known.string->utf8() == type->utf8())
            return true;
    return false;
}

// Runs a statement whose parameters ?1, ?2 and ?3 are an event's time,
// name and type, handing each row it returns to `row`.
template <typename Row>
std::optional<Failure> run_with_event(Store &store, const char *sql, CFDateRef time, CFStringRef scheduled_by,
                                      CFStringRef event_type, Row row)
{
    SqliteStatement statement;
    if (auto failure = store.prepare(sql, statement))
        return failure;
    const std::string &name = scheduled_by->utf8();
    const std::string &type = event_type->utf8();
    if (sqlite3_bind_double(statement.get(), 1, time->at()) != SQLITE_OK ||
        sqlite3_bind_text(statement.get(), 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(statement.get(), 3, type.data(), static_cast<int>(type.size()), SQLITE_STATIC) != SQLITE_OK)
        return store.failure("cannot bind the event");
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW)
        row(statement.get());
    if (rc != SQLITE_DONE)
        return store.failure("cannot change the list");
    return std::nullopt;
}

// One write transaction; the change is on disk when this returns success.
template <typename Change>
IOReturn write(bool create, Change change)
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
    if ((failure = store->execute("BEGIN IMMEDIATE")))
        return fail(path, *failure);
    Store::Content content;
    if ((failure = store->examine(content)))
        return fail(path, *failure);
    if (content == Store::Content::empty) {
        if (!create) {
            store->execute("ROLLBACK");
            return kPowerEventNotFound;
        }
        if ((failure = store->create_schema()))
            return fail(path, *failure);
    }
    IOReturn result = kIOReturnSuccess;
    if ((failure = change(*store, result)))
        return fail(path, *failure);
    if (result != kIOReturnSuccess) {
        store->execute("ROLLBACK");
        return result;
    }
    if ((failure = store->execute("COMMIT")))
        return fail(path, *failure);
    return result;
}

}  // namespace
}  // namespace morrow

using morrow::Failure;
using morrow::SqliteStatement;
using morrow::Store;

IOReturn IOPMSchedulePowerEvent(CFDateRef time, CFStringRef scheduled_by, CFStringRef event_type)
{
    if (!time || !scheduled_by || !event_type || !std::isfinite(time->at()) ||
        !morrow::is_event_type(event_type))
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
    std::string path = morrow::path_of_store();
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) {
        if (errno == ENOENT)
            return new morrow::Array(std::make_shared<morrow::EventList>());
        morrow::fail(path, {kPowerEventStoreFailed, morrow::errno_text("cannot stat", path)});
        return nullptr;
    }
    std::optional<Failure> failure;
    Store *store = morrow::connect(path, file, failure);
    if (!store) {
        morrow::fail(path, *failure);
        return nullptr;
    }
    std::shared_ptr<const morrow::EventList> list = std::make_shared<morrow::EventList>();
    Store::Content content;
    if ((failure = store->execute("BEGIN")) || (failure = store->examine(content)) ||
        (content == Store::Content::ours && (failure = store->copy(list))) ||
        (failure = store->execute("COMMIT"))) {
        morrow::fail(path, *failure);
        return nullptr;
    }
    return new morrow::Array(std::move(list));
}
