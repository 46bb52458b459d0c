// The files a schedule is kept in. The database and SQLite's side files
// (its write-ahead log and the log's index) are open to their owner only:
// SQLite's locks are advisory and taken on bytes of those files, so anyone
// who could open one could stall every writer. Everyone else reads the
// published list beside them (published_list.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/store_failure.h"

namespace morrow {

struct StorePaths {
    // Links on the way to the database are followed.
    explicit StorePaths(std::string database);

    std::string database;
    std::string wal, shm, journal;  // SQLite's
    std::string lock;               // store_lock.h
    std::string list;               // published_list.h
    std::string rules;              // published_rules.h
    std::string directory;
};

// The file the schedule is kept in: MORROW_STORE when set (not for a
// setuid program), else /var/lib/morrow/schedule.db.
std::string store_path();

std::string parent_directory(const std::string &path);

inline constexpr mode_t kStoreMode = 0600;
inline constexpr mode_t kListMode = 0644;
inline constexpr mode_t kDirectoryMode = 0755;

// Which file a path or descriptor is: its device and inode, and its birth
// time where the file system keeps one, as an inode freed with its file
// is soon given to a new one.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0, birth = 0;
    bool operator==(const FileIdentity &) const = default;
};
FileIdentity identity_of(const struct stat &status, std::uint64_t birth);
// The birth time of the file open as `fd` in nanoseconds, 0 where unknown.
std::uint64_t birth_of(int fd);
// The identity of the file at `path`, links not followed; none where
// there is no file.
std::optional<Failure> identity_at(const std::string &path, std::optional<FileIdentity> &identity);

// What any write to a file changes: its size and its change time, which
// no one can set back.
struct FileState {
    std::uint64_t size = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileState &) const = default;
};
FileState state_of(const struct stat &status);

// Makes the store's directory when missing.
std::optional<Failure> make_directory(const StorePaths &paths);

// Whether the file, open as `fd`, begins as every SQLite database does.
// SQLite itself takes a damaged or short header for an empty database and
// would write over it.
std::optional<Failure> check_header(int fd, const std::string &path);

// Takes group and other access away from the database and its side files,
// as an earlier release left them readable by all.
std::optional<Failure> restrict_modes(const StorePaths &paths, const struct stat &database);

std::optional<Failure> sync_directory(const std::string &directory);

// Creates the temporary file "<path>.new-XXXXXX" with `mode`, in which
// a new version of `path` is written before it is put in its place: its
// name in `temporary` and its descriptor, open for writing and closed on
// exec, in `fd`. Nothing is left behind when it fails.
std::optional<Failure> create_temporary(const std::string &path, mode_t mode, std::string &temporary, int &fd);

// Removes the temporary files "<path>.new-XXXXXX" (and their own side
// files) that writers of `path` who died left behind. The caller holds the
// store's lock, so that no live writer has one.
void remove_leftovers(const std::string &path);

// Moves a file that is not to be used aside, never deleting it: renamed to
// "<path>.<why>-<UTC time>", which `moved` gets. The caller syncs the
// directory.
std::optional<Failure> set_aside(const std::string &path, const std::string &why, std::string &moved);

}  // namespace morrow
