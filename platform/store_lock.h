// The store's lock file, open to its owner only, like the database. Every
// writer holds its lock from before its transaction until its change is
// published, so that changes are published in the order of their commits,
// and whoever decides which log belongs to the database holds it too. A
// process that waits for it names the holder when it gives up.
//
// The file also keeps two records, read and written whole with pread and
// pwrite, each with a checksum, so that one torn by a crash reads as none:
// - the binding: which database file the log beside it belongs to, synced
//   before anything relies on it (store_binding.h);
// - the state: what was published, whether a writer is in the middle of a
//   change, and what the database and its log looked like when a writer
//   of ours last wrote them. It is not synced, and holds for the boot it
//   was written in only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/boot.h"
#include "platform/store_failure.h"
#include "platform/store_file.h"

namespace morrow {

struct Binding {
    FileIdentity database;
    FileIdentity log;
    // Counts the times the store was found changed by someone else: a
    // process that keeps a connection reads the files again when it moves.
    std::uint64_t epoch = 0;
    bool operator==(const Binding &) const = default;
};

struct LockState {
    BootId boot{};
    // Changes published since the list was written whole; a writer between
    // its first change and its end (one that died there leaves it set).
    std::uint64_t generation = 0;
    bool busy = false;
    // The published list: which file, where its last change ends, where
    // the whole list in it ends, and the whole list's checksum.
    std::uint64_t list_inode = 0, list_length = 0, list_base = 0, list_checksum = 0;
    // Who holds the lock and since when (CLOCK_BOOTTIME), for those who wait.
    std::int64_t holder = 0, holder_since_ns = 0;
    // The database and its log as a writer of ours last left them.
    FileState database, log;
};

class StoreLock {
public:
    // Opens the lock file, making it when `create`; only its owner gets one.
    static std::optional<Failure> open(const std::string &path, bool create, std::optional<StoreLock> &lock);

    StoreLock(StoreLock &&other) noexcept;
    StoreLock &operator=(StoreLock &&) = delete;
    ~StoreLock();

    // Holds the lock until the guard goes.
    class Held {
    public:
        Held() = default;
        Held(Held &&other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Held &operator=(Held &&) = delete;
        ~Held() { release(); }
        // The StoreLock must outlive a guard that holds it.
        void release();
        bool held() const { return lock_ != nullptr; }

    private:
        friend class StoreLock;
        const StoreLock *lock_ = nullptr;
    };
    // Waits for the lock as long as store_wait() allows, and never for a
    // holder that has kept it past the stall limit: the failure names the
    // holder ("held by pid 123 (morrowclear) for 30 s"). A lock file that
    // was removed or replaced meanwhile is opened again at its path, so
    // that every process locks the same file.
    std::optional<Failure> hold(Held &held) const;
    // Holds it only if no other process does; `got` says whether.
    std::optional<Failure> try_hold(Held &held, bool &got) const;

    // None where there is no record, or it is torn.
    std::optional<Binding> binding() const;
    // Written and synced: the caller relies on it after a power cut.
    std::optional<Failure> bind(const Binding &binding) const;

    // None where there is no record, it is torn, or it is of another boot.
    std::optional<LockState> state() const;
    // With the lock held; recorded for this boot.
    std::optional<Failure> record(LockState state) const;

    const std::string &path() const { return path_; }

private:
    StoreLock(int fd, std::string path, const struct stat &file)
        : fd_(fd), path_(std::move(path)), device_(file.st_dev), inode_(file.st_ino)
    {
    }

    std::optional<Failure> lock_once(bool &got) const;
    std::optional<Failure> same_file(bool &same) const;

    mutable int fd_;
    std::string path_;
    // The file open as fd_.
    mutable dev_t device_;
    mutable ino_t inode_;
};

// How long this process waits for a store that another process holds
// (set_store_wait, schedule.h).
double store_wait();

}  // namespace morrow
