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

// Makes the store's directory when missing.
std::optional<Failure> make_directory(const StorePaths &paths);

// Makes a new, empty store in write-ahead log mode where there is no file,
// or in place of an empty file (one cut
// to nothing, or left by an earlier release that died while making it).
// The store is made whole under a temporary name and then linked or
// renamed into place, so no other process ever finds a file half made.
std::optional<Failure> make_store(const StorePaths &paths, const struct stat *empty_file);

// Whether the file, open as `fd`, begins as every SQLite database does.
// SQLite itself takes a damaged or short header for an empty database and
// would write over it.
std::optional<Failure> check_header(int fd, const std::string &path);

// Takes group and other access away from the database and its side files,
// as an earlier release left them readable by all.
std::optional<Failure> restrict_modes(const StorePaths &paths, const struct stat &database);

}  // namespace morrow
