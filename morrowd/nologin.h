// The nologin file that refuses logins before a shutdown, as shutdown(8)
// makes it. The service's own is known by its inode and its text: one that
// another program made, or wrote over the service's (logind writes its own
// through a temporary file renamed into place), is never removed, and the
// service's own, removed by someone else while logins are still to be
// refused, is made again.
#pragma once

#include <sys/types.h>

#include <string>

namespace morrow {

class NoLogin {
public:
    NoLogin(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text) + "\n") {}

    const std::string &path() const { return path_; }
    // Makes it where there is none. False, with why, when it cannot.
    bool refuse(std::string &reason);
    // Removes it if it is still the one this process made.
    bool allow(std::string &reason);

private:
    bool ours() const;

    std::string path_;
    std::string text_;
    bool made_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace morrow
