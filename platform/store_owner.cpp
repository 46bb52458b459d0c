/*
 * Judges a directory or file by its stat result: type first, then owner, then write bits, the
 * first mismatch giving the failure. Opening runs the same file check on the descriptor it has
 * just opened.
 */
#include "platform/store_owner.h"

#include <fcntl.h>
#include <unistd.h>

namespace morrow {
namespace {

// For a process running as root both tests come to uid 0, so another user's file is refused.
bool trusted_owner(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

std::optional<Failure> refuse(const std::string &what, const std::string &path, const std::string &why)
{
    return Failure{kPowerEventStoreFailed, "refusing " + what + " " + path + ": " + why};
}

std::optional<Failure> check(const struct stat &status, const std::string &what, const std::string &path)
{
    if (!trusted_owner(status.st_uid))
        return refuse(what, path, "owned by uid " + std::to_string(status.st_uid));
    // Mode 0640 passes and 0660 does not; read bits are not looked at.
    if (status.st_mode & (S_IWGRP | S_IWOTH))
        return refuse(what, path, "writable by group or others");
    return std::nullopt;
}

}  // namespace

std::optional<Failure> check_directory(const struct stat &status, const std::string &path)
{
    if (!S_ISDIR(status.st_mode))
        return refuse("directory", path, "not a directory");
    return check(status, "directory", path);
}

std::optional<Failure> check_file(const struct stat &status, const std::string &path)
{
    if (!S_ISREG(status.st_mode))
        return refuse("file", path, "not a regular file");
    return check(status, "file", path);
}

std::optional<Failure> open_checked(const std::string &path, int flags, mode_t mode, int &fd, struct stat &status)
{
    // With the mask cleared, a mode of 0644 stays 0644 even under umask 077.
    mode_t saved = umask(0);
    // O_NONBLOCK keeps a FIFO at the path from blocking the open before its type is checked.
    fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    int error = errno;
    umask(saved);
    errno = error;
    if (fd < 0) {
        if (errno == ELOOP)
            return refuse("file", path, "a symbolic link");
        return errno_failure("cannot open", path);
    }
    std::optional<Failure> failure;
    if (fstat(fd, &status) != 0)
        failure = errno_failure("cannot stat", path);
    else
        failure = check_file(status, path);
    if (failure) {
        close(fd);
        // The caller gets -1 and has nothing to close.
        fd = -1;
    }
    return failure;
}

}  // namespace morrow
