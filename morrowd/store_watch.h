// Notice of changes to the store: inotify on the directory that holds it,
// so that a new store, its journal or write-ahead log, a change of its
// permissions and a file renamed over it are all seen. While the directory
// does not exist, the nearest parent that does is watched instead.
#pragma once

#include <string>

namespace morrow {

class StoreWatch {
public:
    explicit StoreWatch(const std::string &store_path);
    ~StoreWatch();
    StoreWatch(const StoreWatch &) = delete;
    StoreWatch &operator=(const StoreWatch &) = delete;

    bool open(std::string &reason);
    int fd() const { return fd_; }

    // Reads what inotify has; true when the store may have changed. Moves
    // the watch to the store's directory once it exists.
    bool take(std::string &reason);

    // Where the watch is, for the log.
    const std::string &watched() const { return watched_; }

private:
    bool watch(std::string &reason);
    std::string next_step() const;

    std::string directory_;
    std::string names_[4];  // the store, its -journal, -wal and -shm
    int fd_ = -1;
    int wd_ = -1;
    std::string watched_;
};

}  // namespace morrow
