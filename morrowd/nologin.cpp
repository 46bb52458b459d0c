#include "morrowd/nologin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morrow {

// The same file as made, holding what was written.
bool NoLogin::ours() const
{
    int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    bool same = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_dev == device_ &&
                status.st_ino == inode_ && static_cast<std::size_t>(status.st_size) == text_.size();
    if (same) {
        std::string held(text_.size(), '\0');
        same = read(fd, held.data(), held.size()) == static_cast<ssize_t>(held.size()) && held == text_;
    }
    close(fd);
    return same;
}

bool NoLogin::refuse(std::string &reason)
{
    if (made_) {
        if (ours())
            return true;
        made_ = false;
    }
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        // Someone else's: it refuses logins as well, and is theirs to remove.
        if (errno == EEXIST)
            return true;
        reason = "cannot make " + path_ + ": " + std::strerror(errno);
        return false;
    }
    struct stat status;
    bool written = write(fd, text_.data(), text_.size()) == static_cast<ssize_t>(text_.size()) &&
                   fstat(fd, &status) == 0;
    int saved = errno;
    if (close(fd) != 0 || !written) {
        reason = "cannot write " + path_ + ": " + std::strerror(written ? errno : saved);
        unlink(path_.c_str());
        return false;
    }
    made_ = true;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    return true;
}

bool NoLogin::allow(std::string &reason)
{
    if (!made_)
        return true;
    if (ours() && unlink(path_.c_str()) != 0 && errno != ENOENT) {
        reason = "cannot remove " + path_ + ": " + std::strerror(errno);
        return false;
    }
    made_ = false;
    return true;
}

}  // namespace morrow
