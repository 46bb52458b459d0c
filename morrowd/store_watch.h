// Notice of changes to the store: inotify on the directory that holds it.
// A change is seen when it can be read: every writer publishes the list
// after its commit, and a database file replaced, damaged, cut or given
// other permissions is seen as well. A write to the log is only a sign of
// a commit to come, or of a writer that died before it published. The
// store's other side files change whenever any process opens the store,
// the service too, and are not watched. The directory is where the store
// really is, symbolic links followed, as SQLite opens it; the directory of
// each link on the way is watched too, and a link that changes moves the
// watch. While the directory does not exist, the nearest parent that does
// is watched instead.
#pragma once

#include <map>
#include <set>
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

    enum class Notice { none, changed, log_written };

    // Reads what inotify has. Moves the watch when the store's directory
    // comes to exist or a link on the way to it changes.
    Notice take(std::string &reason);

private:
    bool watch(std::string &reason);
    bool watch_once(std::string &resolved, std::string &reason);
    std::string next_step() const;

    std::string path_;       // as named
    std::string directory_;  // where the store really is
    std::string store_, list_, rules_, log_;  // their names in directory_
    int fd_ = -1;
    int store_wd_ = -1;      // on directory_, or the nearest parent that exists
    std::string watched_;    // the directory store_wd_ is on
    std::map<int, std::set<std::string>> links_;  // each watch and the links in its directory
};

}  // namespace morrow
