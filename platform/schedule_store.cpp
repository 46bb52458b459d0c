// The machine-wide list of scheduled power events, kept in a SQLite
// database. Each operation opens the store, does its work in one
// transaction and closes it again: the list is shared with every other
// process, and a committed change is on disk before the caller hears of it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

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
// 0644 whatever the umask. An empty file becomes a store on its first
// transaction.
std::optional<Failure> create_store_file(const std::string &path)
{
    std::string directory = parent_directory(path);
    if (mkdir(directory.c_str(), 0755) == 0) {
        if (chmod(directory.c_str(), 0755) != 0)
            return Failure{status_for_errno(), errno_text("cannot set the mode of", directory)};
    } else if (errno != EEXIST) {
        return Failure{status_for_errno(), errno_text("cannot create directory", directory)};
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return std::nullopt;
        return Failure{status_for_errno(), errno_text("cannot create", path)};
    }
    std::optional<Failure> failure;
    if (fchmod(fd, 0644) != 0)
        failure = Failure{status_for_errno(), errno_text("cannot set the mode of", path)};
    if (close(fd) != 0 && !failure)
        failure = Failure{kPowerEventStoreFailed, errno_text("cannot close", path)};
    return failure;
}

class Store {
public:
    explicit Store(std::string path) : path_(std::move(path)) {}

    const std::string &path() const { return path_; }

    std::optional<Failure> open(bool writing)
    {
        sqlite3 *db = nullptr;
        // One thread per connection: no need for SQLite's per-call locking.
        int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        db_.reset(db);
        if (rc != SQLITE_OK)
            return failure("cannot open");
        if (writing && sqlite3_db_readonly(db, "main") == 1) {
            if (faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0)
                return Failure{status_for_errno(), errno_text("cannot write", path_)};
            return Failure{kPowerEventNotPermitted, "cannot write " + path_};
        }
        if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK)
            return failure("cannot set the busy timeout");
        // EXTRA also syncs the directory once the journal is deleted, so a
        // commit survives a power cut that follows it closely.
        if (writing)
            return execute("PRAGMA synchronous = EXTRA");
        return std::nullopt;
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
            return std::nullopt;
        }
        int application_id = 0, version = 0;
        if (auto failure = pragma("PRAGMA application_id", application_id))
            return failure;
        if (auto failure = pragma("PRAGMA user_version", version))
            return failure;
        if (application_id == kApplicationId && version == kSchemaVersion) {
            content = Content::ours;
            return std::nullopt;
        }
        if (application_id == kApplicationId)
            return Failure{kPowerEventStoreFailed,
                           "schedule version " + std::to_string(version) + " is not version " +
                               std::to_string(kSchemaVersion) + " that this release reads"};
        return Failure{kPowerEventStoreFailed, "not a schedule database"};
    }

    std::optional<Failure> create_schema() { return execute(kSchema); }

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
    std::optional<Failure> pragma(const char *sql, int &value)
    {
        SqliteStatement statement;
        if (auto failure = prepare(sql, statement))
            return failure;
        if (sqlite3_step(statement.get()) != SQLITE_ROW)
            return failure(sql);
        value = sqlite3_column_int(statement.get(), 0);
        return std::nullopt;
    }

    std::string path_;
    SqliteConnection db_;
};

std::optional<std::string_view> text_column(sqlite3_stmt *row, int column)
{
    auto text = reinterpret_cast<const char *>(sqlite3_column_text(row, column));
    if (!text)
        return std::nullopt;
    return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

bool is_event_type(CFStringRef type)
{
    for (const PowerEventType &known : kPowerEventTypes)
        if (known.string->utf8() == type->utf8())
            return true;
    return false;
}

// Runs a statement whose parameters ?1, ?2 and ?3 are an event's time,
// name and type.
std::optional<Failure> run_with_event(Store &store, const char *sql, CFDateRef time, CFStringRef scheduled_by,
                                      CFStringRef event_type)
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
    if (sqlite3_step(statement.get()) != SQLITE_DONE)
        return store.failure("cannot change the list");
    return std::nullopt;
}

// One write transaction; the change is on disk when this returns success.
template <typename Change>
IOReturn write(bool create, Change change)
{
    Store store(path_of_store());
    struct stat status {};
    if (stat(store.path().c_str(), &status) != 0) {
        if (errno != ENOENT)
            return report(store.path(), {kPowerEventStoreFailed, errno_text("cannot stat", store.path())});
        if (!create)
            return kPowerEventNotFound;
        if (auto failure = create_store_file(store.path()))
            return report(store.path(), *failure);
    }
    if (auto failure = store.open(true))
        return report(store.path(), *failure);
    if (auto failure = store.execute("BEGIN IMMEDIATE"))
        return report(store.path(), *failure);
    IOReturn result = kIOReturnSuccess;
    std::optional<Failure> failure;
    Store::Content content;
    failure = store.examine(content);
    if (!failure && content == Store::Content::empty) {
        if (create)
            failure = store.create_schema();
        else
            result = kPowerEventNotFound;
    }
    if (!failure && result == kIOReturnSuccess)
        failure = change(store, result);
    if (!failure && result == kIOReturnSuccess)
        failure = store.execute("COMMIT");
    if (failure || result != kIOReturnSuccess) {
        // A failed COMMIT may leave the transaction open; this ends it and
        // puts every page back as it was.
        sqlite3_exec(store.db(), "ROLLBACK", nullptr, nullptr, nullptr);
        if (failure)
            return report(store.path(), *failure);
    }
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
        return morrow::run_with_event(store,
                                      "INSERT INTO event (time, seq, scheduledby, eventtype)"
                                      " SELECT ?1, coalesce(max(seq), 0) + 1, ?2, ?3 FROM event WHERE time = ?1"
                                      " ON CONFLICT DO NOTHING",
                                      time, scheduled_by, event_type);
    });
}

IOReturn IOPMCancelScheduledPowerEvent(CFDateRef time, CFStringRef scheduled_by, CFStringRef event_type)
{
    if (!time || !scheduled_by || !event_type)
        return kPowerEventBadArgument;
    return morrow::write(false, [&](Store &store, IOReturn &result) {
        std::optional<Failure> failure =
            morrow::run_with_event(store,
                                   "DELETE FROM event WHERE (time, seq) IN"
                                   " (SELECT time, seq FROM event"
                                   "  WHERE time = ?1 AND eventtype = ?3 AND coalesce(scheduledby, '') = ?2"
                                   "  ORDER BY seq LIMIT 1)",
                                   time, scheduled_by, event_type);
        if (!failure && sqlite3_changes(store.db()) == 0)
            result = kPowerEventNotFound;
        return failure;
    });
}

CFArrayRef IOPMCopyScheduledPowerEvents()
{
    Store store(morrow::path_of_store());
    struct stat status {};
    if (stat(store.path().c_str(), &status) != 0) {
        if (errno == ENOENT)
            return new morrow::Array();
        morrow::report(store.path(), {kPowerEventStoreFailed, morrow::errno_text("cannot stat", store.path())});
        return nullptr;
    }
    auto list = std::make_unique<morrow::Array>();
    auto read = [&]() -> std::optional<Failure> {
        if (auto failure = store.open(false))
            return failure;
        if (auto failure = store.execute("BEGIN"))
            return failure;
        Store::Content content;
        if (auto failure = store.examine(content))
            return failure;
        if (content == Store::Content::ours) {
            SqliteStatement select;
            if (auto failure = store.prepare(
                    "SELECT time, scheduledby, eventtype FROM event ORDER BY time, seq", select))
                return failure;
            int rc;
            while ((rc = sqlite3_step(select.get())) == SQLITE_ROW)
                list->add(sqlite3_column_double(select.get(), 0), morrow::text_column(select.get(), 1),
                          morrow::text_column(select.get(), 2));
            if (rc != SQLITE_DONE)
                return store.failure("cannot read the events");
        }
        return store.execute("COMMIT");
    };
    if (auto failure = read()) {
        morrow::report(store.path(), *failure);
        return nullptr;
    }
    return list.release();
}
