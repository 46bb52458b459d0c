// The store's lock file, open to its owner only, like the database. Held
// briefly, it orders what SQLite's own locks do not cover: checking that
// the log beside the database belongs to it, and publishing the list in
// the order the changes were committed. It also records which database
// file the side files belong to and what was last published.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/store_failure.h"
#include "platform/store_file.h"

namespace morrow {

class StoreLock {
public:
    struct Record {
        // The database file that the log and its index belong to; 0 and 0
        // before any was recorded.
        FileIdentity database;
        // The published list: how many changes it has been told of, and
        // whether a writer that was to publish one has not finished (it
        // may have died after its commit: the list is then written whole).
        std::uint64_t generation = 0, pending = 0;
        std::uint64_t list_inode = 0, list_length = 0, list_room = 0;
    };

    // Opens the lock file, making it where there is none. Only a process
    // that may write the store's directory or the file itself gets one.
    static std::optional<Failure> open(const std::string &path, std::optional<StoreLock> &lock);

    StoreLock(StoreLock &&other) noexcept;
    StoreLock &operator=(StoreLock &&) = delete;
    ~StoreLock();

    // Holds the lock until the guard goes. A holder stalled for a minute
    // is a failure, as a busy store is.
    class Held {
    public:
        Held() = default;
        Held(Held &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
        Held &operator=(Held &&) = delete;
        ~Held() { release(); }
        // The StoreLock must outlive a guard that holds it.
        void release();

    private:
        friend class StoreLock;
        int fd_ = -1;
    };
    std::optional<Failure> hold(Held &held) const;
    // Holds it only if no other process does; `got` says whether.
    std::optional<Failure> try_hold(Held &held, bool &got) const;

    // A new file's record reads as a new one, as does a record copied from
    // another lock file.
    Record read() const;
    void write(const Record &record) const;

private:
    StoreLock(int fd, std::string path, void *record, FileIdentity self)
        : fd_(fd), path_(std::move(path)), record_(record), self_(self)
    {
    }

    int fd_;
    std::string path_;
    void *record_;  // the file's first bytes, mapped
    // The record names the lock file it was written into: one copied with
    // the rest of the store (cp -a, a backup put back whole) names another
    // file, and its database is the copy's, whatever that file's identity.
    FileIdentity self_;
};

// With the lock held: makes the log and its index belong to the database
// file as it is now. Those of another file (one renamed over it) or of a
// file cut to nothing are removed, as SQLite would apply them to this one;
// processes still using them work on the file they came with. The side
// files of a store kept by an earlier release, which recorded nothing, are
// taken as its own. `empty` for a file of no bytes, or none at all, which
// can have no log of its own.
std::optional<Failure> bind_side_files(const StoreLock &lock, const StorePaths &paths, const FileIdentity &database,
                                       bool empty);

}  // namespace morrow
