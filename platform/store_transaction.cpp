#include "platform/store_transaction.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "platform/published_rules.h"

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

// The database file at the path, open for reading; -1 where there is none.
std::optional<Failure> look(const StorePaths &paths, int &fd, struct stat &file)
{
    fd = open(paths.database.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::nullopt : std::optional(errno_failure("cannot open", paths.database));
    if (fstat(fd, &file) != 0) {
        Failure failure = errno_failure("cannot stat", paths.database);
        close(fd);
        fd = -1;
        return failure;
    }
    return std::nullopt;
}

// The connection to the store at the path, made anew when the file there
// is not the one it serves; none, and no failure, when there is no store
// or an emptied one, unless `create` makes one. Where the lock file says
// that the side files belong to the file, SQLite opens them at once; else
// everything from deciding what the file is to SQLite's first read of its
// side files is done with the store's lock held.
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
        int fd = -1;
        if (auto failure = look(paths, fd, file))
            return failure;
        bool empty = fd < 0 || file.st_size == 0;
        bool binding = lock && access == Store::Access::normal;
        if (binding && !empty)
            binding = lock->read().database != identity_of(file, birth_of(fd));
        StoreLock::Held held;
        if (binding) {
            if (fd >= 0)
                close(fd);
            std::optional<Failure> failure = lock->hold(held);
            if (!failure)
                failure = look(paths, fd, file);
            empty = fd < 0 || file.st_size == 0;
            if (!failure)
                failure = bind_side_files(*lock, paths, fd < 0 ? FileIdentity{} : identity_of(file, birth_of(fd)),
                                          empty);
            if (!failure && !empty)
                failure = restrict_modes(paths, file);
            if (failure) {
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
        auto fresh = std::make_unique<Store>(paths, fd, file, access);
        if (auto failure = fresh->open())
            return failure;
        held.release();
        fresh->keep(std::move(lock));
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

// With the store's lock held, in a read transaction of its own: the rules
// as the file holds them now, and the events too when asked for.
std::optional<Failure> read_for_publishing(Store &store, std::shared_ptr<const std::vector<ScheduledEvent>> *events,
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
// published as the next generation, and the rules.
std::optional<Failure> publish_whole_list(Store &store, StoreLock::Record &record)
{
    std::shared_ptr<const std::vector<ScheduledEvent>> events = std::make_shared<std::vector<ScheduledEvent>>();
    std::vector<RepeatRule> rules;
    std::optional<Failure> failure = read_for_publishing(store, &events, rules);
    if (failure || (failure = publish_rules(store.paths().rules, rules)))
        return failure;
    Publication publication;
    if ((failure = publish_whole(store.paths().list, record.generation + 1, *events, publication)))
        return failure;
    record.generation++;
    record.pending = 0;
    record.list_inode = publication.inode;
    record.list_length = publication.length;
    record.list_room = publication.room;
    return std::nullopt;
}

// With the store's lock held: the rules as the file holds them now.
std::optional<Failure> publish_current_rules(Store &store)
{
    std::vector<RepeatRule> rules;
    std::optional<Failure> failure = read_for_publishing(store, nullptr, rules);
    return failure ? failure : publish_rules(store.paths().rules, rules);
}

// With the store's lock held: the changes of a commit appended where the
// published list is the one the commit followed, else the whole list, and
// the rules when the commit changed one. A failure leaves the list marked
// as pending for the next writer, or the service, to write whole, rules
// and all.
std::optional<Failure> publish(Store &store, StoreLock::Record &record, bool follows,
                               const std::vector<ListChange> &changes, bool rules)
{
    bool appended = false;
    std::optional<Failure> failure;
    if (follows && changes.empty()) {
        appended = true;
        record.pending = 0;
    } else if (follows) {
        Publication publication{record.list_inode, record.list_length, record.list_room};
        failure = publish_changes(store.paths().list, record.generation + 1, changes, publication, appended);
        if (appended) {
            record.generation++;
            record.pending = 0;
            record.list_length = publication.length;
        }
    }
    if (!failure && !appended)
        failure = publish_whole_list(store, record);
    else if (!failure && rules)
        failure = publish_current_rules(store);
    if (!failure)
        store.lock()->write(record);
    return failure;
}

// A list that could not be published stays behind; what was committed
// stands.
void log_unpublished(const std::string &path, const std::optional<Failure> &failure)
{
    if (failure)
        log_once(LOG_ERR, "schedule store " + path + ": cannot publish the list: " + failure->reason);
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
    const StorePaths &paths = current_paths();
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
    // Held from before the commit until the change is published, so that
    // changes are published in the order of their commits; marked pending
    // meanwhile, so that a writer that dies in between leaves word of it.
    StoreLock::Held held;
    StoreLock::Record record;
    bool rules = store->take_rules_changed();
    bool publishing = (!changes.empty() || rules) && store->lock(), follows = false;
    if (publishing) {
        if (auto failure = store->lock()->hold(held))
            return fail(path, *failure);
        record = store->lock()->read();
        follows = record.pending == 0 && record.list_inode != 0;
        record.pending = 1;
        store->lock()->write(record);
    }
    if (auto failure = store->run("COMMIT"))
        return fail(path, *failure);
    store->trim_log();
    if (publishing)
        log_unpublished(path, publish(*store, record, follows, changes, rules));
    last_logged.clear();
    return result;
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
    if (!lock || access != Store::Access::normal)
        return std::nullopt;
    StoreLock::Record record;
    struct stat list {};
    auto published = [&] {
        record = lock->read();
        return record.pending == 0 && record.list_inode != 0 &&
               (writing_to(paths.list, record.list_inode) ||
                (stat(paths.list.c_str(), &list) == 0 && static_cast<std::uint64_t>(list.st_ino) == record.list_inode));
    };
    if (published())
        return std::nullopt;
    StoreLock::Held held;
    bool got = false;
    std::optional<Failure> unpublished = lock->try_hold(held, got);
    if (!unpublished && got && !published())
        unpublished = publish(*store, record, false, {}, true);
    log_unpublished(path, unpublished);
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
    return geteuid() == 0 || faccessat(AT_FDCWD, current_paths().database.c_str(), R_OK, AT_EACCESS) == 0 ||
           errno == ENOENT;
}

namespace {

// Whether there is a store whose published files are to be read: none, or
// one cut to nothing, publishes nothing.
std::optional<Failure> store_is_there(const StorePaths &paths, bool &there)
{
    struct stat file {};
    there = false;
    if (stat(paths.database.c_str(), &file) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return Failure{kPowerEventStoreFailed, errno_text("cannot stat", paths.database)};
    }
    there = file.st_size != 0;
    return std::nullopt;
}

}  // namespace

std::optional<Failure> read_published_schedule(std::string &path, std::vector<ScheduledEvent> &events)
{
    const StorePaths &paths = current_paths();
    path = paths.database;
    events.clear();
    bool there = false, missing = false;
    if (auto failure = store_is_there(paths, there); failure || !there)
        return failure;
    return read_published(paths.list, events, missing);
}

std::optional<Failure> read_published_rules(std::string &path, std::vector<RepeatRule> &rules)
{
    const StorePaths &paths = current_paths();
    path = paths.database;
    rules.clear();
    bool there = false;
    if (auto failure = store_is_there(paths, there); failure || !there)
        return failure;
    return read_published_rules(paths.rules, rules);
}

std::optional<Failure> publish_again(std::string &path)
{
    const StorePaths &paths = current_paths();
    path = paths.database;
    Store *store = nullptr;
    if (auto failure = connect(paths, false, Store::Access::normal, store))
        return failure;
    if (!store || !store->lock())
        return std::nullopt;
    StoreLock::Held held;
    if (auto failure = store->lock()->hold(held))
        return failure;
    StoreLock::Record record = store->lock()->read();
    return publish(*store, record, false, {}, true);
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
