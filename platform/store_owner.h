// Who may have a hold on the store. Its directory and every file in it are
// used only when owned by root, or by the user running the process (a
// store of one's own, named by MORROW_STORE), and writable by no one else,
// as sshd does with StrictModes: anyone else who could write there could
// plant a link, hold a lock file, or edit what a writer relies on. Files
// are opened without following links.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/store_failure.h"

namespace morrow {

// Refuses a directory that is not the store's owner's alone.
std::optional<Failure> check_directory(const struct stat &status, const std::string &path);

// Refuses a file that is not a regular file of the store's owner, or that
// another user may write.
std::optional<Failure> check_file(const struct stat &status, const std::string &path);

// Opens a file of the store, never through a link, and checks it;
// `status` gets its status. With O_CREAT a missing file is made with
// `mode`, whatever the umask. A missing file is a failure with errno set
// to ENOENT.
std::optional<Failure> open_checked(const std::string &path, int flags, mode_t mode, int &fd, struct stat &status);

}  // namespace morrow
