#include "platform/store_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace morrow {
namespace {

constexpr const char *kDefaultPath = "/var/lib/morrow/schedule.db";

// Modes are given whole, whatever the umask, and never chmod-ed after the
// fact: a process killed in between would leave a mode no later run fixes.
struct UmaskCleared {
    mode_t saved = umask(0);
    ~UmaskCleared() { umask(saved); }
};

// A file, or with O_DIRECTORY a directory, synced to the disk.
std::optional<Failure> sync(const std::string &path, int flags)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return errno_failure("cannot open", path);
    int rc = fsync(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    if (rc != 0)
        return errno_failure("cannot sync", path);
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
    return sync(path, 0);
}

// The database as SQLite names it, links followed: its side files lie
// beside the file itself, not beside a link to it.
std::string real_path(std::string path)
{
    if (char *real = realpath(path.c_str(), nullptr)) {
        path = real;
        free(real);
        return path;
    }
    std::string directory = parent_directory(path);
    if (char *real = realpath(directory.c_str(), nullptr)) {
        std::string base = path.substr(path.find_last_of('/') + 1);
        path = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + base;
        free(real);
    }
    return path;
}

}  // namespace

StorePaths::StorePaths(std::string path)
    : database(real_path(std::move(path))),
      wal(database + "-wal"),
      shm(database + "-shm"),
      journal(database + "-journal"),
      lock(database + "-lock"),
      list(database + "-list"),
      rules(database + "-rules"),
      directory(parent_directory(database))
{
}

FileIdentity identity_of(const struct stat &status, std::uint64_t birth)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), birth};
}

std::uint64_t birth_of(int fd)
{
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &status) != 0 ||
        !(status.stx_mask & STATX_BTIME))
        return 0;
    return static_cast<std::uint64_t>(status.stx_btime.tv_sec) * 1000000000u + status.stx_btime.tv_nsec;
}

std::string store_path()
{
    // secure_getenv: a setuid install always works on the machine-wide list.
    const char *path = secure_getenv("MORROW_STORE");
    return path && *path ? path : kDefaultPath;
}

std::string parent_directory(const std::string &path)
{
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<Failure> make_directory(const StorePaths &paths)
{
    UmaskCleared cleared;
    if (mkdir(paths.directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST)
        return errno_failure("cannot create directory", paths.directory);
    return std::nullopt;
}

std::optional<Failure> make_store(const StorePaths &paths, const struct stat *empty_file)
{
    std::string temporary = paths.database + ".new-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errno_failure("cannot create", temporary);
    std::optional<Failure> failure;
    if (fchmod(fd, kStoreMode) != 0)
        failure = errno_failure("cannot set the mode of", temporary);
    if (close(fd) != 0 && !failure)
        failure = errno_failure("cannot close", temporary);
    if (!failure)
        failure = initialise(temporary);
    if (!failure) {
        if (!empty_file) {
            // Another process may have made one meanwhile: that one stands.
            if (link(temporary.c_str(), paths.database.c_str()) != 0 && errno != EEXIST)
                failure = errno_failure("cannot create", paths.database);
        } else {
            // Only the same file, still empty, is replaced; the caller holds
            // the store's lock, so no other of our processes is doing this.
            struct stat now {};
            if (stat(paths.database.c_str(), &now) == 0 && now.st_dev == empty_file->st_dev &&
                now.st_ino == empty_file->st_ino && now.st_size == 0 &&
                rename(temporary.c_str(), paths.database.c_str()) != 0)
                failure = errno_failure("cannot replace", paths.database);
        }
    }
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT && !failure)
        failure = errno_failure("cannot remove", temporary);
    if (!failure)
        failure = sync(paths.directory, O_DIRECTORY);
    return failure;
}

std::optional<Failure> check_header(int fd, const std::string &path)
{
    static constexpr char kMagic[16] = "SQLite format 3";
    char header[sizeof kMagic];
    ssize_t got = pread(fd, header, sizeof header, 0);
    if (got < 0)
        return Failure{kPowerEventStoreFailed, errno_text("cannot read", path)};
    if (got != sizeof header || std::memcmp(header, kMagic, sizeof header) != 0)
        return Failure{kPowerEventStoreFailed, "not a schedule database"};
    return std::nullopt;
}

std::optional<Failure> restrict_modes(const StorePaths &paths, const struct stat &database)
{
    if ((database.st_mode & 077) == 0)
        return std::nullopt;
    for (const std::string *file : {&paths.wal, &paths.shm, &paths.journal, &paths.database})
        if (chmod(file->c_str(), kStoreMode) != 0 && errno != ENOENT)
            return errno_failure("cannot set the mode of", *file);
    return std::nullopt;
}

}  // namespace morrow
