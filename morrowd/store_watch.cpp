/*
 * Tells whether the store's files, the list, the rules or the log have changed, from inotify
 * events on directories rather than on the files, so a file replaced by a rename is still noticed.
 * The path is resolved link by link; the directory holding each link is watched along with the
 * store's own directory, or its nearest existing ancestor. Opening places these watches, and each
 * take drains the queue, sums it up as one notice, and resolves and watches again if a link or
 * directory moved. The map from watch descriptor to link names ties the two together: an event
 * whose descriptor is not in it is dropped.
 */
#include "morrowd/store_watch.h"

#include <errno.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "platform/store_file.h"

namespace morrow {
namespace {

// IN_ONLYDIR makes a path that is no directory fail with ENOTDIR, which the climb to an existing
// ancestor treats like a missing one.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// As the kernel allows on one path.
constexpr int kMostLinks = 40;

// A link that changes between resolving the path and watching its
// directory is seen by resolving again; this many times at most.
constexpr int kMostTries = 4;

// The parent of "/" is "/" itself, so ".." at the root stays there.
std::string parent_of(const std::string &path)
{
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Without a slash, npos + 1 wraps to 0 and the whole path is the name.
std::string base_of(const std::string &path)
{
    return path.substr(path.find_last_of('/') + 1);
}

std::string joined(const std::string &directory, const std::string &name)
{
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// Puts the parts in front of those still waiting, in their own order; empty parts, from doubled or
// trailing slashes, are left out.
void push_parts(const std::string &path, std::deque<std::string> &parts)
{
    std::vector<std::string> split;
    for (std::string::size_type at = 0; at <= path.size();) {
        std::string::size_type slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at)
            split.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    parts.insert(parts.begin(), split.begin(), split.end());
}

using Links = std::vector<std::pair<std::string, std::string>>;  // directory, name

// `path`, absolute, with every symbolic link in it followed as far as it
// exists, the rest as written; `links` gets where each link followed is.
// False, with the reason, when it cannot be resolved.
bool resolve(const std::string &path, std::string &resolved, Links &links, std::string &reason)
{
    std::deque<std::string> rest;
    push_parts(path, rest);
    if (!path.starts_with("/")) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            reason = std::string("cannot find the working directory: ") + std::strerror(errno);
            return false;
        }
        // Pushed second so that it comes first: "a/b" in "/srv" gives srv, a, b.
        push_parts(cwd, rest);
    }
    resolved = "/";
    links.clear();
    bool exists = true;
    int followed = 0;
    while (!rest.empty()) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == ".")
            continue;
        if (part == "..") {
            resolved = parent_of(resolved);
            continue;
        }
        std::string next = joined(resolved, part);
        struct stat status;
        if (exists && lstat(next.c_str(), &status) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                reason = "cannot look up " + next + ": " + std::strerror(errno);
                return false;
            }
            // From here on nothing is looked up and the remaining parts are only appended, so
            // `status` is never read unfilled.
            exists = false;
        }
        if (exists && S_ISLNK(status.st_mode)) {
            // Links that point at each other end here, at the 41st one followed.
            if (++followed > kMostLinks) {
                reason = "cannot resolve " + path + ": " + std::strerror(ELOOP);
                return false;
            }
            char target[PATH_MAX];
            ssize_t n = readlink(next.c_str(), target, sizeof target);
            // A full buffer may hold a target that was cut short, so it counts as too long.
            if (n < 0 || n == sizeof target) {
                reason = "cannot read the link " + next + ": " + std::strerror(n < 0 ? errno : ENAMETOOLONG);
                return false;
            }
            links.emplace_back(resolved, part);
            std::string to(target, static_cast<std::size_t>(n));
            // The target's parts go before what is left: with /data/cur pointing to v2,
            // /data/cur/db goes on as v2, db from /data. `resolved` does not yet include the
            // link's name, so a relative target starts from the link's directory.
            push_parts(to, rest);
            if (to.starts_with("/"))
                resolved = "/";
            continue;
        }
        resolved = next;
    }
    return true;
}

}  // namespace

StoreWatch::StoreWatch(const std::string &store_path) : path_(store_path) {}

StoreWatch::~StoreWatch()
{
    if (fd_ >= 0)
        close(fd_);
}

bool StoreWatch::open(std::string &reason)
{
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        reason = std::string("inotify_init1: ") + std::strerror(errno);
        return false;
    }
    return watch(reason);
}

// Resolves the path, watches where it leads, and resolves it again: the
// same answer twice means no link changed before its watch was in place.
bool StoreWatch::watch(std::string &reason)
{
    std::string resolved;
    for (int tries = 0; tries < kMostTries; tries++) {
        std::string before = resolved;
        if (!watch_once(resolved, reason))
            return false;
        // The first pass compares with an empty string and cannot match, so there are at least two
        // passes.
        if (resolved == before)
            return true;
    }
    return true;
}

bool StoreWatch::watch_once(std::string &resolved, std::string &reason)
{
    Links links;
    std::string again;
    if (!resolve(path_, again, links, reason))
        return false;
    directory_ = parent_of(again);
    StorePaths paths(again);
    store_ = base_of(paths.database);
    list_ = base_of(paths.list);
    rules_ = base_of(paths.rules);
    log_ = base_of(paths.wal);

    std::map<int, std::set<std::string>> watches;
    for (const auto &[directory, name] : links) {
        // inotify gives the same descriptor for a directory already watched, so several links in
        // one directory gather their names under one entry.
        int wd = inotify_add_watch(fd_, directory.c_str(), kMask);
        if (wd < 0) {
            reason = "cannot watch " + directory + ": " + std::strerror(errno);
            return false;
        }
        watches[wd].insert(name);
    }
    std::string target = directory_;
    int store_wd;
    for (;;) {
        // A directory that does not exist yet is awaited from its nearest existing ancestor; the
        // climb ends at "/" at the latest.
        store_wd = inotify_add_watch(fd_, target.c_str(), kMask);
        if (store_wd >= 0)
            break;
        if ((errno != ENOENT && errno != ENOTDIR) || target == "/") {
            reason = "cannot watch " + target + ": " + std::strerror(errno);
            return false;
        }
        target = parent_of(target);
    }
    // Makes an entry even with no link names, or take() would drop the store directory's events as
    // stale.
    watches[store_wd];
    // Old watches go only once the new ones are in place, and a descriptor used by both is kept.
    for (const auto &[wd, names] : links_)
        if (!watches.contains(wd))
            inotify_rm_watch(fd_, wd);
    links_ = std::move(watches);
    store_wd_ = store_wd;
    watched_ = target;
    resolved = again;
    return true;
}

std::string StoreWatch::next_step() const
{
    // With /var watched for /var/lib/morrow, start is 5 and the next slash is at 8, which gives
    // "lib". For the last part find returns npos, and the count runs to the end.
    std::string::size_type start = watched_ == "/" ? 1 : watched_.size() + 1;
    if (start >= directory_.size())
        return {};
    return directory_.substr(start, directory_.find('/', start) - start);
}

// Reads until the queue is empty. A failed read sets `reason`, yet what was gathered before it
// still counts.
StoreWatch::Notice StoreWatch::take(std::string &reason)
{
    bool changed = false, written = false;
    bool rewatch = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                reason = std::string("cannot read inotify events: ") + std::strerror(errno);
            break;
        }
        for (char *at = buffer; at < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            at += sizeof(inotify_event) + event->len;
            // Checked before the lookup, since an overflow belongs to no watch; events were lost,
            // so everything is taken as changed.
            if (event->mask & IN_Q_OVERFLOW) {
                changed = rewatch = true;
                continue;
            }
            auto watch = links_.find(event->wd);
            // Removing a watch queues an IN_IGNORED for it; without this check that event would
            // cause another round of watching.
            if (watch == links_.end())
                continue;  // from a watch given up since
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                changed = rewatch = true;
                continue;
            }
            std::string name = event->len ? event->name : "";
            if (watch->second.contains(name))
                changed = rewatch = true;
            // Comes after the link check, because the store's directory may hold a followed link
            // too.
            if (event->wd != store_wd_)
                continue;
            if (watched_ != directory_) {
                // Only the next directory on the way to the store's matters.
                if (name == next_step())
                    changed = rewatch = true;
                continue;
            }
            // Every connection that closes the database, the service's own
            // too, says it closed a file open for writing; a writer that
            // published a change to the list or the rules says so.
            if ((name == store_ && !(event->mask & IN_CLOSE_WRITE)) || name == list_ || name == rules_)
                changed = true;
            else if (name == log_ && (event->mask & IN_MODIFY))
                written = true;
        }
    }
    // Done once, after the queue is drained, so `links_` stays the same while events are matched
    // against it.
    if (rewatch && !watch(reason))
        return Notice::changed;
    // A change outranks a log write when one batch holds both.
    return changed ? Notice::changed : written ? Notice::log_written : Notice::none;
}

}  // namespace morrow
