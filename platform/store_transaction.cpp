#include "platform/store_transaction.h"

#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "platform/log_index.h"
#include "platform/published_rules.h"
#include "platform/store_binding.h"
#include "platform/store_owner.h"

namespace morrow {
namespace {

// The reason of this process's last failed operation on the store.
std::string &last_error = *new std::string;
// What was last logged: a fault that lasts is logged once, and again only
// when its reason changes or after an operation succeeded.
std::string &last_logged = *new std::string;

// The process's connection to the store.
std::unique_ptr<Store> current;

// A connection inherited over fork belongs to the parent: it is never used
// or closed here, not even at exit, only kept out of the way.
std::vector<std::unique_ptr<Store>> &parents_connections = *new std::vector<std::unique_ptr<Store>>;

// Whether the last failure was worth one more try.
bool failed_transiently = false;

// How long a reader of the published list waits for it to be written
// again for the database in place: by the service as soon as it sees the
// change, or by the next command of root.
constexpr double kPublishedWait = 2.0;

// The store's paths, links followed. Following them costs a look at each
// part of the path, so the answer is kept while the store's directory, as
// the path names it, is the same directory and the path is no link.
const StorePaths &current_paths()
{
    static std::optional<StorePaths> paths;
    static std::string named;
    static struct stat directory {};
    static bool linked = false;
    std::string path = store_path();
    struct stat now {};
    bool same = paths && path == named && !linked && stat(parent_directory(path).c_str(), &now) == 0 &&
                now.st_dev == directory.st_dev && now.st_ino == directory.st_ino;
    if (!same) {
        paths.emplace(path);
        named = path;
        if (stat(parent_directory(path).c_str(), &directory) != 0)
            directory = {};
        struct stat link {};
        linked = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    }
    return *paths;
}

void log_once(int priority, const std::string &text)
{
    if (text == last_logged)
        return;
    syslog(priority, "%s", text.c_str());
    last_logged = text;
}

IOReturn report(const std::string &path, const Failure &failure)
{
    last_error = path + ": " + failure.reason;
    log_once(LOG_ERR, "schedule store " + last_error);
    return failure.status;
}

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

std::int64_t boot_time_ns()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A descriptor closed when it goes, unless released.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The store's directory, where there is one, is its owner's alone.
std::optional<Failure> trusted_directory(const StorePaths &paths)
{
    struct stat status {};
    if (stat(paths.directory.c_str(), &status) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(errno_failure("cannot look at", paths.directory));
    return check_directory(status, paths.directory);
}

// The database file at the path, open for reading and checked; -1 where
// there is none.
std::optional<Failure> look(const StorePaths &paths, Descriptor &database, struct stat &file)
{
    int fd = -1;
    std::optional<Failure> failure = open_checked(paths.database, O_RDONLY, 0, fd, file);
    if (failure && errno == ENOENT)
        failure.reset();
    database.reset(fd);
    return failure;
}

// Whether the connection still serves the files at the path, as they are
// now: the same database file, and every change to it since the
// connection last looked made by a writer of ours (its state says so), or
// being made by one now, with the lock `held` or not. Anything else (a file
// put back in place of it or written over it, the binding settled anew)
// has the connection made again.
bool explained(Store &store, const StorePaths &paths, Store::Access access, bool held)
{
    struct stat file {};
    if (stat(paths.database.c_str(), &file) != 0 || !store.serves(paths.database, file, access))
        return false;
    FileState now = state_of(file);
    const StoreLock *lock = store.lock();
    if (now == store.seen || !lock)
        return true;
    std::optional<Binding> bound = lock->binding();
    if (!bound || bound->epoch != store.epoch || bound->database != store.identity())
        return false;
    std::optional<LockState> state = lock->state();
    if (state && !state->busy && state->database == now) {
        store.seen = now;
        return true;
    }
    if (held || !state || !state->busy)
        return false;
    // A writer at work: what changes meanwhile is its own.
    StoreLock::Held probe;
    bool got = false;
    return !lock->try_hold(probe, got) && !got;
}

// With the lock held, after checking the database: the state as the files
// are now, with nothing published for them yet.
std::optional<Failure> record_checked(const StoreLock &lock, const Store &store)
{
    LockState state = lock.state().value_or(LockState{});
    state.busy = false;
    state.holder = 0;
    state.list_inode = state.list_length = state.list_base = state.list_checksum = 0;
    struct stat status {};
    if (fstat(store.database_fd(), &status) != 0)
        return errno_failure("cannot stat", store.paths().database);
    state.database = state_of(status);
    if (store.log_fd() >= 0 && fstat(store.log_fd(), &status) == 0)
        state.log = state_of(status);
    return lock.record(state);
}

// The connection to the store at the path, made anew when the files there
// are not the ones it serves; none, and no failure, when there is no store
// or an emptied one, unless `create` makes one. Which log belongs to the
// database is settled with the store's lock held, and only when the
// binding and this boot's state do not already say (store_binding.h).
std::optional<Failure> connect(const StorePaths &paths, bool create, Store::Access access, Store *&store)
{
    store = nullptr;
    if (current && current->inherited())
        parents_connections.push_back(std::move(current));
    if (current && explained(*current, paths, access, false)) {
        store = current.get();
        return std::nullopt;
    }
    current.reset();
    if (auto failure = trusted_directory(paths))
        return failure;
    for (int attempt = 0; attempt < 5; attempt++) {
        if (create) {
            if (auto failure = make_directory(paths))
                return failure;
            if (auto failure = trusted_directory(paths))
                return failure;
        }
        Descriptor database;
        struct stat file {};
        if (auto failure = look(paths, database, file))
            return failure;
        bool empty = database.get() < 0 || file.st_size == 0;
        if (empty && !create)
            return std::nullopt;
        // SQLite takes a damaged or short header for an empty database.
        if (!empty)
            if (auto failure = check_header(database.get(), paths.database))
                return failure;
        // A user who may read the database but not write beside it (a store
        // of an earlier release, readable by all) reads it as it is.
        std::optional<StoreLock> lock;
        if (auto failure = StoreLock::open(paths.lock, true, lock);
            failure && (create || failure->status != kPowerEventNotPermitted))
            return failure;
        StoreLock::Held held;
        if (empty) {
            if (auto failure = lock->hold(held))
                return failure;
            if (auto failure = look(paths, database, file))
                return failure;
            if (database.get() < 0 || file.st_size == 0)
                if (auto failure = make_store(*lock, paths, database.get() < 0 ? nullptr : &file))
                    return failure;
            continue;
        }
        std::optional<FileIdentity> log;
        if (auto failure = identity_at(paths.wal, log))
            return failure;
        std::optional<Binding> bound = lock ? lock->binding() : std::nullopt;
        std::optional<LockState> state = lock ? lock->state() : std::nullopt;
        bool own_log = bound && log && bound->database == identity_of(file, birth_of(database.get())) &&
                       bound->log == *log;
        bool busy = state.has_value() && state->busy;
        bool as_left = state.has_value() && !busy && state->database == state_of(file);
        bool settled = !lock || (own_log && as_left);
        if (!settled && own_log && busy) {
            // A writer at work: what changes meanwhile is its own.
            bool got = false;
            if (auto failure = lock->try_hold(held, got))
                return failure;
            settled = !got;
        }
        bool check = false;
        if (!settled) {
            if (!held.held())
                if (auto failure = lock->hold(held))
                    return failure;
            if (auto failure = look(paths, database, file))
                return failure;
            if (database.get() < 0 || file.st_size == 0)
                continue;
            if (auto failure = check_header(database.get(), paths.database))
                return failure;
            if (auto failure = settle_log(*lock, paths, database.get(), file, check))
                return failure;
            if (auto failure = restrict_modes(paths, file))
                return failure;
        }
        // Whether settled or not: an index left by a copy under a connection
        // describes another log while the files agree with each other.
        if (auto failure = refresh_log_index(paths))
            return failure;
        // Kept to sync the log after a commit; a reader that may not open
        // it syncs nothing.
        int log_fd = open(paths.wal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (log_fd < 0 && errno != ENOENT && errno != EACCES)
            return errno_failure("cannot open", paths.wal);
        auto fresh = std::make_unique<Store>(paths, database.release(), file, log_fd, access);
        if (auto failure = fresh->open())
            return failure;
        if (check) {
            if (auto failure = fresh->check())
                return failure;
            if (auto failure = record_checked(*lock, *fresh))
                return failure;
        }
        struct stat now {};
        if (fstat(fresh->database_fd(), &now) != 0)
            return errno_failure("cannot stat", paths.database);
        fresh->seen = state_of(now);
        if (lock)
            if (std::optional<Binding> binding = lock->binding())
                fresh->epoch = binding->epoch;
        held.release();
        fresh->keep(std::move(lock));
        // Replaced between this process's look and SQLite's: again.
        if (stat(paths.database.c_str(), &now) != 0 || now.st_dev != file.st_dev || now.st_ino != file.st_ino)
            continue;
        current = std::move(fresh);
        store = current.get();
        return std::nullopt;
    }
    return Failure{kPowerEventStoreFailed, "the file kept being replaced while it was opened"};
}

// With the store's lock held, in a read transaction of its own: the rules
// as the file holds them now, and the events too when asked for.
std::optional<Failure> read_for_publishing(Store &store, std::vector<ScheduledEvent> *events,
                                           std::vector<RepeatRule> &rules)
{
    if (auto failure = store.run("BEGIN"))
        return failure;
    Store::Content content;
    std::optional<Failure> failure = store.examine(content, false);
    if (!failure && content == Store::Content::ours && !(events && (failure = store.events(*events))))
        failure = store.rules(rules);
    if (auto ended = store.run("COMMIT"); ended && !failure)
        failure = ended;
    return failure;
}

// With the store's lock held: the whole list as the file holds it now,
// published as the next generation, and the rules. Temporary files that
// writers who died left behind go first.
std::optional<Failure> publish_whole_list(Store &store, LockState &state)
{
    for (const std::string *path : {&store.paths().database, &store.paths().list, &store.paths().rules})
        remove_leftovers(*path);
    std::vector<ScheduledEvent> events;
    std::vector<RepeatRule> rules;
    Origin origin = origin_of(store.identity());
    std::optional<Failure> failure = read_for_publishing(store, &events, rules);
    if (failure || (failure = publish_rules(store.paths().rules, origin, rules)))
        return failure;
    Publication publication;
    if ((failure = publish_whole(store.paths().list, origin, state.generation + 1, events, publication)))
        return failure;
    state.generation++;
    state.list_inode = publication.inode;
    state.list_length = publication.length;
    state.list_base = publication.base;
    state.list_checksum = publication.checksum;
    return std::nullopt;
}

// With the store's lock held: the rules as the file holds them now.
std::optional<Failure> publish_current_rules(Store &store)
{
    std::vector<RepeatRule> rules;
    std::optional<Failure> failure = read_for_publishing(store, nullptr, rules);
    return failure ? failure : publish_rules(store.paths().rules, origin_of(store.identity()), rules);
}

// With the store's lock held: the changes of a commit appended to the list
// where the state names the file, else the whole list, and the rules when
// the commit changed one. A list that could not be published is no longer
// named, so that the next writer, or any root process that reads, writes
// it whole.
std::optional<Failure> publish(Store &store, LockState &state, const std::vector<ListChange> &changes, bool rules)
{
    bool appended = state.list_inode != 0 && changes.empty();
    std::optional<Failure> failure;
    if (state.list_inode != 0 && !changes.empty()) {
        Publication publication{state.list_inode, state.list_length, state.list_base, state.list_checksum};
        failure = publish_changes(store.paths().list, state.generation + 1, changes, publication, appended);
        if (appended) {
            state.generation++;
            state.list_length = publication.length;
        }
    }
    if (!failure && !appended)
        failure = publish_whole_list(store, state);
    else if (!failure && rules)
        failure = publish_current_rules(store);
    if (failure)
        state.list_inode = 0;
    return failure;
}

// A list that could not be published stays behind; what was committed
// stands.
void log_unpublished(const std::string &path, const std::optional<Failure> &failure)
{
    if (failure)
        log_once(LOG_ERR, "schedule store " + path + ": cannot publish the list: " + failure->reason);
}

// With the lock held, at the end of a write: the state as the files are
// now, no longer busy. The log's state tells a database written over in
// place from a directory put back whole, so only a process that wrote the
// log records it: were a list published again by a reader to record it, a
// log a restore had just put back would pass for the one a writer left,
// and be set aside once the restore wrote the database.
std::optional<Failure> end_write(Store &store, LockState &state, bool log_written)
{
    struct stat status {};
    state.busy = false;
    state.holder = 0;
    state.holder_since_ns = 0;
    // Only a checkpoint, or turning the log on, writes the database file;
    // else it is as the connection found it under the lock.
    state.database = store.seen;
    if (store.take_database_written() && fstat(store.database_fd(), &status) == 0)
        state.database = store.seen = state_of(status);
    if (log_written && store.log_fd() >= 0 && fstat(store.log_fd(), &status) == 0)
        state.log = state_of(status);
    return store.lock()->record(state);
}

// Opens the write transaction on our store, turning on the write-ahead log
// first where an earlier release left a rollback journal. `content` says
// whether the store is still to be made; when it is and `create` is
// false, nothing is written.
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

// The store connected to and its lock held, for one write: made again
// when the store was settled anew, or changed by someone else, while this
// process waited for the lock.
std::optional<Failure> hold_for_writing(const StorePaths &paths, bool create, Store *&store, StoreLock::Held &held)
{
    // A kept connection to the file still in place is looked at closely
    // once, with the lock held.
    struct stat file {};
    if (current && current->lock() && stat(paths.database.c_str(), &file) == 0 &&
        current->serves(paths.database, file, Store::Access::normal) && !current->writable()) {
        if (auto failure = current->lock()->hold(held))
            return failure;
        if (explained(*current, paths, Store::Access::normal, true)) {
            store = current.get();
            return std::nullopt;
        }
        held.release();
        current.reset();
    }
    for (int attempt = 0; attempt < 3; attempt++) {
        if (auto failure = connect(paths, create, Store::Access::normal, store); failure || !store)
            return failure;
        if (auto failure = store->writable())
            return failure;
        if (!store->lock())
            return Failure{kPowerEventNotPermitted, "cannot write " + paths.lock};
        if (auto failure = store->lock()->hold(held))
            return failure;
        if (explained(*store, paths, Store::Access::normal, true))
            return std::nullopt;
        held.release();
        current.reset();
    }
    return Failure{kPowerEventStoreFailed, "the store kept changing while this change waited", true};
}

IOReturn write_once(bool create, const Change &change)
{
    const StorePaths &paths = current_paths();
    const std::string &path = paths.database;
    Store *store = nullptr;
    StoreLock::Held held;
    auto failed = [&](const Failure &failure) {
        held.release();
        return fail(path, failure);
    };
    if (auto failure = hold_for_writing(paths, create, store, held))
        return failure->status == kPowerEventNotPermitted ? (held.release(), report(path, *failure)) : failed(*failure);
    if (!store)
        return kPowerEventNotFound;
    const StoreLock &lock = *store->lock();
    // Marked busy before anything is written, so that a writer that dies
    // in the middle leaves word of it; and the state can be written, so
    // that no commit precedes a write that could fail unseen.
    LockState state = lock.state().value_or(LockState{});
    state.busy = true;
    state.holder = getpid();
    state.holder_since_ns = boot_time_ns();
    if (auto failure = lock.record(state))
        return failed(*failure);
    auto abandon = [&](IOReturn result) {
        store->run("ROLLBACK");
        if (auto unrecorded = end_write(*store, state, true)) {
            held.release();
            current.reset();
        }
        return result;
    };
    Store::Content content;
    if (auto failure = begin_write(*store, create, content))
        return failed(*failure);
    if (content == Store::Content::empty && !create)
        return abandon(kPowerEventNotFound);
    if (auto failure = store->migrate())
        return failed(*failure);
    std::vector<ListChange> changes;
    IOReturn result = kIOReturnSuccess;
    if (auto failure = change(*store, changes, result))
        return failed(*failure);
    if (result != kIOReturnSuccess)
        return abandon(result);
    bool rules = store->take_rules_changed();
    if (auto failure = store->run("COMMIT"))
        return failed(*failure);
    // From here on the change is in the store for every process to act on,
    // and the caller hears of it as made, whatever fails next: a failure is
    // logged, and the connection that saw it is not used again.
    std::optional<Failure> unsynced = store->sync_log();
    std::optional<Failure> unchecked = store->trim_log();
    // Put back by rename while this change was made: the change went into
    // the file that was replaced, and is made again in the one in place.
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || now.st_dev != store->file().st_dev || now.st_ino != store->file().st_ino)
        return failed(Failure{kPowerEventStoreFailed, "the store was replaced while a change was made", true});
    log_unpublished(path, publish(*store, state, changes, rules));
    std::optional<Failure> unrecorded = end_write(*store, state, true);
    held.release();
    if (unsynced)
        log_once(LOG_ERR, "schedule store " + path + ": a change was made, but " + unsynced->reason +
                              ": it may not survive a power cut");
    else if (unchecked || unrecorded)
        log_once(LOG_WARNING, "schedule store " + path + ": " + (unchecked ? unchecked : unrecorded)->reason);
    else
        last_logged.clear();
    if (unsynced || unchecked || unrecorded)
        current.reset();
    return result;
}

// Whether the published list is the one the state names, for the database
// as it is, with no writer in the middle of a change.
bool published(const StorePaths &paths, const StoreLock &lock)
{
    std::optional<LockState> state = lock.state();
    struct stat list {};
    return state && !state->busy && state->list_inode != 0 && stat(paths.list.c_str(), &list) == 0 &&
           static_cast<std::uint64_t>(list.st_ino) == state->list_inode &&
           static_cast<std::uint64_t>(list.st_size) >= state->list_length;
}

std::optional<Failure> read_once(std::string &path, const std::function<std::optional<Failure>(Store &)> &read,
                                 Store::Access access)
{
    const StorePaths &paths = current_paths();
    path = paths.database;
    Store *store = nullptr;
    if (auto failure = connect(paths, false, access, store))
        return failure;
    if (!store)
        return std::nullopt;
    Store::Content content;
    std::optional<Failure> failure;
    if ((failure = store->run("BEGIN")) || (failure = store->examine(content, false)) ||
        (content == Store::Content::ours && (failure = read(*store))) || (failure = store->run("COMMIT")))
        return failure;
    // A writer that died between its commit and publishing it, or a list
    // file that is not the published one: written whole from here, by
    // whoever may, unless a writer holds the lock, which then publishes.
    const StoreLock *lock = store->lock();
    if (!lock || access != Store::Access::normal || published(paths, *lock))
        return std::nullopt;
    StoreLock::Held held;
    bool got = false;
    std::optional<Failure> unpublished = lock->try_hold(held, got);
    if (!unpublished && got && explained(*store, paths, access, true) && !published(paths, *lock)) {
        LockState state = lock->state().value_or(LockState{});
        unpublished = publish_whole_list(*store, state);
        if (unpublished)
            state.list_inode = 0;
        if (auto recorded = end_write(*store, state, false); recorded && !unpublished)
            unpublished = recorded;
    }
    log_unpublished(path, unpublished);
    return std::nullopt;
}

// What the published files were derived from must be the database now in
// place, in this boot: else they are of a file that was replaced, or from
// before a power cut, and are not shown.
std::optional<Failure> origin_now(const StorePaths &paths, std::optional<Origin> &origin)
{
    origin.reset();
    struct stat file {};
    if (stat(paths.database.c_str(), &file) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return Failure{kPowerEventStoreFailed, errno_text("cannot stat", paths.database)};
    }
    // None, or one cut to nothing, publishes nothing.
    if (file.st_size == 0)
        return std::nullopt;
    std::optional<FileIdentity> database;
    if (auto failure = identity_at(paths.database, database))
        return failure;
    if (database)
        origin = origin_of(*database);
    return std::nullopt;
}

// Reads a published file with `read` until it is of the database in
// place, for a while: a restore, a new boot or a removed file has it
// written again soon.
std::optional<Failure> read_current(const StorePaths &paths, const std::string &file,
                                    const std::function<std::optional<Failure>(std::optional<Origin> &, bool &)> &read)
{
    if (auto failure = trusted_directory(paths))
        return failure;
    timespec pause{0, 50000000};
    for (double waited = 0;; waited += 0.05) {
        std::optional<Origin> expected, found;
        if (auto failure = origin_now(paths, expected); failure || !expected)
            return failure;
        bool missing = false;
        std::optional<Failure> failure = read(found, missing);
        if (failure && !missing)
            return failure;
        if (!failure && (!found || *found == *expected))
            return std::nullopt;
        if (waited >= kPublishedWait)
            return failure ? failure
                           : Failure{kPowerEventStoreFailed,
                                     file + ": published for another database file, or before the last boot, "
                                            "and not published again yet"};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

IOReturn write_schedule(bool create, const Change &change)
{
    failed_transiently = false;
    IOReturn status = write_once(create, change);
    if (status != kIOReturnSuccess && failed_transiently)
        status = write_once(create, change);
    return status;
}

// Where the index of the log cannot be written (a full disk), the store
// is read again without writing anything.
std::optional<Failure> read_database(std::string &path, const std::function<std::optional<Failure>(Store &)> &read)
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
    if (!failure)
        last_logged.clear();
    return failure;
}

// Where there is no database yet, another user reads the published list,
// which says the same (nothing) and stays right when root makes the store
// meanwhile: opening a database that appeared since would be refused.
bool reads_database()
{
    return geteuid() == 0 || faccessat(AT_FDCWD, current_paths().database.c_str(), R_OK, AT_EACCESS) == 0;
}

std::optional<Failure> read_published_schedule(std::string &path, std::vector<ScheduledEvent> &events)
{
    const StorePaths &paths = current_paths();
    path = paths.database;
    events.clear();
    return read_current(paths, paths.list, [&](std::optional<Origin> &origin, bool &missing) {
        origin.emplace();
        return read_published(paths.list, events, *origin, missing);
    });
}

std::optional<Failure> read_published_rules(std::string &path, std::vector<RepeatRule> &rules)
{
    const StorePaths &paths = current_paths();
    path = paths.database;
    rules.clear();
    return read_current(paths, paths.rules, [&](std::optional<Origin> &origin, bool &missing) {
        missing = false;
        return read_published_rules(paths.rules, rules, origin);
    });
}

std::optional<Failure> publish_again(std::string &path)
{
    const StorePaths &paths = current_paths();
    path = paths.database;
    Store *store = nullptr;
    StoreLock::Held held;
    if (auto failure = hold_for_writing(paths, false, store, held); failure || !store)
        return failure;
    LockState state = store->lock()->state().value_or(LockState{});
    std::optional<Failure> failure = publish_whole_list(*store, state);
    if (auto recorded = end_write(*store, state, false); recorded && !failure)
        failure = recorded;
    return failure;
}

std::string unreported(const std::string &path, const Failure &failure)
{
    close_after(failure);
    return last_error = path + ": " + failure.reason;
}

IOReturn report_failure(const std::string &path, const Failure &failure)
{
    return fail(path, failure);
}

const std::string &last_store_error()
{
    return last_error;
}

}  // namespace morrow
