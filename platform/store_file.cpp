/*
 * Finds where a schedule's files lie and handles them as files: their identity, their modes, and
 * how they are created, synced and put aside. store_path picks the database, StorePaths resolves
 * it and derives the other names from it, and the rest work on such names or on descriptors the
 * caller has open. Descriptors opened here are closed before return, except the one that
 * create_temporary hands over.
 */
#include "platform/store_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace morrow {
namespace {

constexpr const char *kDefaultPath = "/var/lib/morrow/schedule.db";

// The database as SQLite names it, links followed: its side files lie
// beside the file itself, not beside a link to it.
std::string real_path(std::string path)
{
    if (char *real = realpath(path.c_str(), nullptr)) {
        path = real;
        free(real);
        return path;
    }
    // A file not made yet has no real path, so its directory is resolved and the name put back:
    // with /data a link to /srv/d, /data/s.db becomes /srv/d/s.db. If the directory does not
    // resolve either, the path stays as given.
    std::string directory = parent_directory(path);
    if (char *real = realpath(directory.c_str(), nullptr)) {
        std::string base = path.substr(path.find_last_of('/') + 1);
        path = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + base;
        free(real);
    }
    return path;
}

}  // namespace

// Members are initialized in the order the struct declares them, so `database` must stay its
// first: every other name is built from it. SQLite fixes the suffixes -wal, -shm and -journal, so
// they cannot be changed here.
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
    // The empty name with AT_EMPTY_PATH means the descriptor itself. The mask tells whether the
    // file system gave a birth time; a failed call also comes out as 0.
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &status) != 0 ||
        !(status.stx_mask & STATX_BTIME))
        return 0;
    return static_cast<std::uint64_t>(status.stx_btime.tv_sec) * 1000000000u + status.stx_btime.tv_nsec;
}

std::optional<Failure> identity_at(const std::string &path, std::optional<FileIdentity> &identity)
{
    identity.reset();
    struct statx status {};
    // A missing file is a success with `identity` left empty; any other error is a failure.
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME,
              &status) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(errno_failure("cannot look at", path));
    std::uint64_t birth = (status.stx_mask & STATX_BTIME) ? static_cast<std::uint64_t>(status.stx_btime.tv_sec) *
                                                                    1000000000u +
                                                                status.stx_btime.tv_nsec
                                                          : 0;
    // makedev joins the two halves into the form st_dev has, and the birth is computed as in
    // birth_of, so the result can be compared with one from identity_of.
    identity = FileIdentity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino, birth};
    return std::nullopt;
}

FileState state_of(const struct stat &status)
{
    return {static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

std::string store_path()
{
    // secure_getenv: a program run with more privilege than its caller
    // always works on the machine-wide list.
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
    // The mode is given whole, whatever the umask.
    mode_t saved = umask(0);
    // Only the last directory of the path is made; a missing one above it is a failure. One that
    // exists already keeps the mode it has.
    int rc = mkdir(paths.directory.c_str(), kDirectoryMode);
    int error = errno;
    umask(saved);
    errno = error;
    if (rc != 0 && errno != EEXIST)
        return errno_failure("cannot create directory", paths.directory);
    return std::nullopt;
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

// The database's mode stands for all four files: it is changed last, so a call that fails on a
// side file leaves it wide and the next call starts over. Closing a descriptor drops the POSIX
// locks this process has on that file, so SQLite must hold none here.
std::optional<Failure> restrict_modes(const StorePaths &paths, const struct stat &database)
{
    if ((database.st_mode & 077) == 0)
        return std::nullopt;
    // Each file as itself, never a link's target.
    for (const std::string *file : {&paths.wal, &paths.shm, &paths.journal, &paths.database}) {
        int fd = open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            return errno_failure("cannot open", *file);
        }
        int rc = fchmod(fd, kStoreMode);
        int error = errno;
        close(fd);
        errno = error;
        if (rc != 0)
            return errno_failure("cannot set the mode of", *file);
    }
    return std::nullopt;
}

std::optional<Failure> sync_directory(const std::string &directory)
{
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno_failure("cannot open", directory);
    int rc = fsync(fd);
    int error = errno;
    close(fd);
    errno = error;
    if (rc != 0)
        return errno_failure("cannot sync", directory);
    return std::nullopt;
}

std::optional<Failure> create_temporary(const std::string &path, mode_t mode, std::string &temporary, int &fd)
{
    temporary = path + ".new-XXXXXX";
    // Created with the mode it will have, whatever the umask.
    mode_t saved = umask(0);
    fd = mkostemp(temporary.data(), O_CLOEXEC);
    umask(saved);
    if (fd < 0)
        return errno_failure("cannot create", temporary);
    // mkostemp makes the file 0600, and fchmod then gives it exactly `mode`. The failure is built
    // before close and unlink, which may change errno.
    if (fchmod(fd, mode) != 0) {
        std::optional<Failure> failure = errno_failure("cannot set the mode of", temporary);
        close(fd);
        unlink(temporary.c_str());
        return failure;
    }
    return std::nullopt;
}

void remove_leftovers(const std::string &path)
{
    std::string prefix = path.substr(path.find_last_of('/') + 1) + ".new-";
    DIR *listing = opendir(parent_directory(path).c_str());
    if (!listing)
        return;
    while (dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        std::string rest = name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : "";
        // mkostemp puts six characters for the X's: a rest of Ab12Cd is removed, and so is its
        // side file Ab12Cd-journal, but Ab12Cd.bak stays.
        if (rest.size() == 6 || (rest.size() > 6 && rest[6] == '-'))
            unlinkat(dirfd(listing), name.c_str(), 0);
    }
    closedir(listing);
}

std::optional<Failure> set_aside(const std::string &path, const std::string &why, std::string &moved)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc {};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string base = path + "." + why + "-" + stamp;
    // Never over another file set aside in the same second.
    for (int attempt = 0; attempt < 100; attempt++) {
        moved = attempt == 0 ? base : base + "." + std::to_string(attempt);
        // RENAME_NOREPLACE tests and renames in one step, so a file that appears in between is not
        // overwritten. A taken name leads on to base.1, base.2 and so on up to base.99; any other
        // error ends the search.
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) == 0)
            return std::nullopt;
        if (errno != EEXIST)
            return errno_failure("cannot set aside", path);
    }
    return Failure{kPowerEventStoreFailed, "cannot set aside " + path + ": too many files set aside already"};
}

}  // namespace morrow
