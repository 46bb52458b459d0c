#include "platform/store_binding.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/published_list.h"
#include "platform/published_rules.h"
#include "platform/store_owner.h"

namespace morrow {
namespace {

// The log and its side files, as SQLite names them.
std::optional<Failure> set_aside_log(const StorePaths &paths, const std::string &why, const std::string &what)
{
    for (const std::string *file : {&paths.wal, &paths.shm, &paths.journal}) {
        if (access(file->c_str(), F_OK) != 0)
            continue;
        std::string moved;
        if (auto failure = set_aside(*file, why, moved))
            return failure;
        syslog(LOG_WARNING, "schedule store %s: %s: %s set aside as %s", paths.database.c_str(), what.c_str(),
               file->c_str(), moved.c_str());
    }
    return std::nullopt;
}

// An empty log where there is none, made here rather than by SQLite, so
// that the binding can name it before anything is written to it.
std::optional<Failure> make_log(const StorePaths &paths, FileIdentity &log)
{
    int fd = -1;
    struct stat status {};
    if (auto failure = open_checked(paths.wal, O_RDWR | O_CREAT | O_EXCL, kStoreMode, fd, status))
        return failure;
    log = identity_of(status, birth_of(fd));
    close(fd);
    return std::nullopt;
}

// An empty database in write-ahead-log mode: one page, its header marking
// the mode, no table yet. The first writer adds the schema in the log.
std::optional<Failure> initialise(const std::string &path)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    std::string reason = rc == SQLITE_OK ? "" : std::string(sqlite3_errmsg(db));
    // Closing the only connection checkpoints and removes this name's log.
    if (sqlite3_close(db) != SQLITE_OK && reason.empty())
        reason = "cannot close";
    if (!reason.empty())
        return Failure{kPowerEventStoreFailed, "cannot make a store in " + path + ": " + reason};
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno_failure("cannot open", path);
    int synced = fsync(fd);
    int error = errno;
    close(fd);
    errno = error;
    if (synced != 0)
        return errno_failure("cannot sync", path);
    return std::nullopt;
}

}  // namespace

std::optional<Failure> settle_log(const StoreLock &lock, const StorePaths &paths, int fd, const struct stat &file,
                                  bool &check)
{
    FileIdentity database = identity_of(file, birth_of(fd));
    std::optional<Binding> bound = lock.binding();
    std::optional<LockState> state = lock.state();
    std::optional<FileIdentity> log;
    struct stat log_status {};
    if (lstat(paths.wal.c_str(), &log_status) == 0) {
        if (auto failure = check_file(log_status, paths.wal))
            return failure;
        if (auto failure = identity_at(paths.wal, log))
            return failure;
    } else if (errno != ENOENT) {
        return errno_failure("cannot look at", paths.wal);
    }
    // A state of this boot that no writer left in the middle says what the
    // database and the log looked like when a writer of ours last wrote
    // them; only then can a change since be told apart from its own.
    bool known = state && !state->busy;
    bool written = !known || state->database != state_of(file);
    const char *why = nullptr, *what = nullptr;
    if (bound && bound->database == database) {
        if (written && known && log && bound->log == *log && state->log == state_of(log_status)) {
            why = "overwritten";
            what = "the database was written over in place, and its log belongs to what it was";
        }
    } else if (bound && log && bound->log == *log) {
        why = "replaced";
        what = "another database file was put in place, and the log belongs to the one it replaced";
    }
    check = !bound || bound->database != database || written;
    bool directory_changed = false;
    if (why) {
        if (auto failure = set_aside_log(paths, why, what))
            return failure;
        log.reset();
        directory_changed = true;
    }
    if (!log) {
        log.emplace();
        if (auto failure = make_log(paths, *log))
            return failure;
        directory_changed = true;
    }
    if (directory_changed)
        if (auto failure = sync_directory(paths.directory))
            return failure;
    Binding now{database, *log, bound ? bound->epoch : 0};
    if (check)
        now.epoch++;
    if (!bound || *bound != now)
        return lock.bind(now);
    return std::nullopt;
}

std::optional<Failure> make_store(const StoreLock &lock, const StorePaths &paths, const struct stat *empty_file)
{
    for (const std::string *path : {&paths.database, &paths.list, &paths.rules})
        remove_leftovers(*path);
    std::string temporary;
    int fd = -1;
    if (std::optional<Failure> failure = create_temporary(paths.database, kStoreMode, temporary, fd))
        return failure;
    struct stat made {};
    std::optional<Failure> failure = initialise(temporary);
    if (!failure && fstat(fd, &made) != 0)
        failure = errno_failure("cannot stat", temporary);
    FileIdentity database = identity_of(made, birth_of(fd));
    close(fd);
    // Its list first: a reader who finds the database finds its list.
    Publication publication;
    if (!failure)
        failure = publish_whole(paths.list, origin_of(database), 0, {}, publication);
    if (!failure)
        failure = publish_rules(paths.rules, origin_of(database), {});
    // Whatever log lies beside the name belongs to no file of this one.
    if (!failure && access(paths.wal.c_str(), F_OK) == 0)
        failure = set_aside_log(paths, empty_file ? "emptied" : "orphaned",
                                empty_file ? "the database was cut to nothing and is made anew"
                                           : "there was no database for this log");
    FileIdentity log;
    if (!failure)
        failure = make_log(paths, log);
    if (!failure)
        failure = sync_directory(paths.directory);
    bool placed = false;
    if (!failure) {
        if (!empty_file) {
            // A database that appeared meanwhile stands; the caller looks again.
            placed = link(temporary.c_str(), paths.database.c_str()) == 0;
            if (!placed && errno != EEXIST)
                failure = errno_failure("cannot create", paths.database);
        } else {
            // Only the same file, still empty, is replaced.
            struct stat now {};
            placed = stat(paths.database.c_str(), &now) == 0 && now.st_dev == empty_file->st_dev &&
                     now.st_ino == empty_file->st_ino && now.st_size == 0;
            if (placed && rename(temporary.c_str(), paths.database.c_str()) != 0)
                failure = errno_failure("cannot replace", paths.database);
        }
    }
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT && !failure)
        failure = errno_failure("cannot remove", temporary);
    if (!failure)
        failure = sync_directory(paths.directory);
    struct stat placed_status {};
    if (!failure && placed && stat(paths.database.c_str(), &placed_status) != 0)
        failure = errno_failure("cannot stat", paths.database);
    if (failure || !placed)
        return failure;
    std::optional<Binding> bound = lock.binding();
    if (auto failure = lock.bind({database, log, bound ? bound->epoch + 1 : 1}))
        return failure;
    LockState state;
    state.list_inode = publication.inode;
    state.list_length = publication.length;
    state.list_base = publication.base;
    state.list_checksum = publication.checksum;
    state.database = state_of(placed_status);
    struct stat log_status {};
    if (lstat(paths.wal.c_str(), &log_status) == 0)
        state.log = state_of(log_status);
    return lock.record(state);
}

}  // namespace morrow
