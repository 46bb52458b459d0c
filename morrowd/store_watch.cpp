#include "morrowd/store_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace morrow {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string parent_of(const std::string &path)
{
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Absolute, so that the walk up to an existing parent ends at "/".
std::string absolute(const std::string &path)
{
    if (path.starts_with("/"))
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

StoreWatch::StoreWatch(const std::string &store_path) : directory_(parent_of(absolute(store_path)))
{
    std::string base = store_path.substr(store_path.find_last_of('/') + 1);
    names_[0] = base;
    names_[1] = base + "-journal";
    names_[2] = base + "-wal";
    names_[3] = base + "-shm";
}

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

bool StoreWatch::watch(std::string &reason)
{
    std::string target = directory_;
    for (;;) {
        int wd = inotify_add_watch(fd_, target.c_str(), kMask);
        if (wd >= 0) {
            if (wd_ >= 0 && wd_ != wd)
                inotify_rm_watch(fd_, wd_);
            wd_ = wd;
            watched_ = target;
            return true;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || target == "/" || target == ".") {
            reason = "cannot watch " + target + ": " + std::strerror(errno);
            return false;
        }
        target = parent_of(target);
    }
}

std::string StoreWatch::next_step() const
{
    std::string::size_type start = watched_ == "/" ? 1 : watched_.size() + 1;
    if (start >= directory_.size())
        return {};
    return directory_.substr(start, directory_.find('/', start) - start);
}

bool StoreWatch::take(std::string &reason)
{
    bool changed = false;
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
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                changed = rewatch = true;
                continue;
            }
            std::string_view name = event->len ? event->name : "";
            if (watched_ != directory_) {
                // Only the next directory on the way to the store's matters.
                if (name == next_step())
                    changed = rewatch = true;
                continue;
            }
            for (const std::string &ours : names_)
                if (name == ours)
                    changed = true;
        }
    }
    if (rewatch && !watch(reason))
        return true;
    return changed;
}

}  // namespace morrow
