#include "platform/store_transaction.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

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

// The connection to the store at the path, made anew when the file there
// is not the one it serves; none, and no failure, when there is no store
// or an emptied one, unless `create` makes one. Everything from checking
// the side files to SQLite's first read of them is done with the store's
// lock held, where this process may open the lock file; a writer must.
std::optional<Failure> connect(const StorePaths &paths, bool create, Store::Access access, Store *&store)
{
    store = nullptr;
    if (current && current->inherited())
        parents_connections.push_back(std::move(current));
    // While the connection holds its file open, no other file can have its
    // inode: the same device and inode are the same file.
    struct stat file {};
    if (current && stat(paths.database.c_str(), &file) == 0 && current->serves(paths.database, file, access)) {
        store = current.get();
        return std::nullopt;
    }
    current.reset();
    for (int attempt = 0; attempt < 5; attempt++) {
        if (create)
            if (auto failure = make_directory(paths))
                return failure;
        std::optional<StoreLock> lock;
        // A user who may not write the store's directory reads without it,
        // as does anyone where there is no directory or no room for it; a
        // writer that may not have it is refused by SQLite below.
        if (auto failure = StoreLock::open(paths.lock, lock); failure && create)
            return failure;
        // What the file is, and so what becomes of its side files, is
        // decided with the lock held.
        StoreLock::Held held;
        if (lock)
            if (auto failure = lock->hold(held))
                return failure;
        int fd = open(paths.database.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            return errno_failure("cannot open", paths.database);
        if (fd >= 0 && fstat(fd, &file) != 0) {
            Failure failure = errno_failure("cannot stat", paths.database);
            close(fd);
            return failure;
        }
        bool empty = fd < 0 || file.st_size == 0;
        if (lock && access == Store::Access::normal) {
            if (auto failure = bind_side_files(*lock, paths, fd < 0 ? FileIdentity{} : identity_of(file, birth_of(fd)),
                                               empty)) {
                if (fd >= 0)
                    close(fd);
                return failure;
            }
        }
        if (empty) {
            if (fd >= 0)
                close(fd);
            if (!create)
                return std::nullopt;
            if (auto failure = make_store(paths, fd < 0 ? nullptr : &file))
                return failure;
            continue;
        }
        if (lock && access == Store::Access::normal)
            if (auto failure = restrict_modes(paths, file)) {
                close(fd);
                return failure;
            }
        auto fresh = std::make_unique<Store>(paths, fd, file, access, std::move(lock));
        if (auto failure = fresh->open())
            return failure;
        // Replaced between this process's look and SQLite's: again.
        struct stat now {};
        if (stat(paths.database.c_str(), &now) != 0 || now.st_dev != file.st_dev || now.st_ino != file.st_ino)
            continue;
        current = std::move(fresh);
        store = current.get();
        return std::nullopt;
    }
    return Failure{kPowerEventStoreFailed, "the file kept being replaced while it was opened"};
}

// Inside a read transaction of its own: the whole list as the file holds it
// now, published with its generation.
std::optional<Failure> publish_whole_list(Store &store, StoreLock::Record &record)
{
    std::shared_ptr<const std::vector<ScheduledEvent>> events = std::make_shared<std::vector<ScheduledEvent>>();
    std::uint64_t id = 0, generation = 0;
    Store::Content content;
    if (auto failure = store.run("BEGIN"))
        return failure;
    std::optional<Failure> failure = store.examine(content, false);
    if (!failure && content == Store::Content::ours && !(failure = store.events(events)))
        failure = store.store_row(id, generation);
    if (auto ended = store.run("COMMIT"); ended && !failure)
        failure = ended;
    if (failure)
        return failure;
    Publication publication;
    if ((failure = publish_whole(store.paths().list, id, generation, *events, publication)))
        return failure;
    record.store_id = id;
    record.generation = generation;
    record.list_inode = publication.inode;
    record.list_length = publication.length;
    record.list_whole = publication.whole;
    return std::nullopt;
}

// With the store's lock held, after the commit of `generation`: the
// changes appended where the published list is the one before it, else
// the whole list. A failure leaves the commit standing and is logged; the
// next writer, or the service, publishes the whole list again.
void publish(Store &store, std::uint64_t id, std::uint64_t generation, const std::vector<ListChange> *changes)
{
    const StoreLock &lock = *store.lock();
    StoreLock::Record record;
    std::optional<Failure> failure = lock.read(record);
    bool appended = false;
    if (!failure && changes && record.store_id == id && record.generation + 1 == generation) {
        Publication publication{record.list_inode, record.list_length, record.list_whole};
        failure = publish_changes(store.paths().list, generation, *changes, publication, appended);
        if (appended) {
            record.generation = generation;
            record.list_length = publication.length;
        }
    }
    if (!failure && !appended)
        failure = publish_whole_list(store, record);
    if (!failure)
        failure = lock.write(record);
    if (failure)
        log_once(LOG_ERR, "schedule store " + store.paths().database + ": cannot publish the list: " + failure->reason);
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

IOReturn write_once(bool create, const Change &change)
{
    StorePaths paths(store_path());
    const std::string &path = paths.database;
    Store *store = nullptr;
    if (auto failure = connect(paths, create, Store::Access::normal, store))
        return fail(path, *failure);
    if (!store)
        return kPowerEventNotFound;
    if (auto failure = store->writable())
        return report(path, *failure);
    Store::Content content;
    if (auto failure = begin_write(*store, create, content))
        return fail(path, *failure);
    if (content == Store::Content::empty && !create) {
        store->run("ROLLBACK");
        return kPowerEventNotFound;
    }
    if (auto failure = store->migrate())
        return fail(path, *failure);
    std::vector<ListChange> changes;
    IOReturn result = kIOReturnSuccess;
    if (auto failure = change(*store, changes, result))
        return fail(path, *failure);
    if (result != kIOReturnSuccess) {
        store->run("ROLLBACK");
        return result;
    }
    std::uint64_t id = 0, generation = 0;
    if (!changes.empty())
        if (auto failure = store->next_generation(id, generation))
            return fail(path, *failure);
    // Held from before the commit until the list is published, so that
    // the list is published in the order of the commits.
    StoreLock::Held held;
    bool publishing = !changes.empty() && store->lock();
    if (publishing)
        if (auto failure = store->lock()->hold(held))
            return fail(path, *failure);
    if (auto failure = store->run("COMMIT"))
        return fail(path, *failure);
    store->trim_log();
    if (publishing)
        publish(*store, id, generation, &changes);
    last_logged.clear();
    return result;
}

std::optional<Failure> read_once(std::string &path, const std::function<std::optional<Failure>(Store &)> &read,
                                 Store::Access access)
{
    StorePaths paths(store_path());
    path = paths.database;
    Store *store = nullptr;
    if (auto failure = connect(paths, false, access, store))
        return failure;
    if (!store)
        return std::nullopt;
    Store::Content content;
    std::uint64_t id = 0, generation = 0;
    std::optional<Failure> failure;
    if ((failure = store->run("BEGIN")) || (failure = store->examine(content, false)) ||
        (content == Store::Content::ours && ((failure = read(*store)) || (failure = store->store_row(id, generation)))) ||
        (failure = store->run("COMMIT")))
        return failure;
    // A writer that died between its commit and publishing it, or a file
    // that is not the published one: published again from here, by whoever
    // may.
    const StoreLock *lock = store->lock();
    if (!lock || access != Store::Access::normal)
        return std::nullopt;
    StoreLock::Record record;
    struct stat list {};
    if (lock->read(record) || (record.store_id == id && record.generation == generation && record.list_inode != 0 &&
                               stat(paths.list.c_str(), &list) == 0 &&
                               static_cast<std::uint64_t>(list.st_ino) == record.list_inode))
        return std::nullopt;
    StoreLock::Held held;
    if (auto failure = lock->hold(held)) {
        log_once(LOG_ERR, "schedule store " + path + ": cannot publish the list: " + failure->reason);
        return std::nullopt;
    }
    publish(*store, 0, 0, nullptr);
    return std::nullopt;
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

bool reads_database()
{
    std::string path = store_path();
    return faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

std::optional<Failure> read_published_schedule(std::string &path, std::vector<ScheduledEvent> &events)
{
    StorePaths paths(store_path());
    path = paths.database;
    events.clear();
    struct stat file {};
    if (stat(paths.database.c_str(), &file) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return Failure{kPowerEventStoreFailed, errno_text("cannot stat", paths.database)};
    }
    if (file.st_size == 0)
        return std::nullopt;
    bool missing = false;
    return read_published(paths.list, events, missing);
}

std::optional<Failure> publish_again(std::string &path)
{
    StorePaths paths(store_path());
    path = paths.database;
    Store *store = nullptr;
    if (auto failure = connect(paths, false, Store::Access::normal, store))
        return failure;
    if (!store || !store->lock())
        return std::nullopt;
    StoreLock::Held held;
    if (auto failure = store->lock()->hold(held))
        return failure;
    StoreLock::Record record;
    if (auto failure = store->lock()->read(record))
        return failure;
    if (auto failure = publish_whole_list(*store, record))
        return failure;
    return store->lock()->write(record);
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
