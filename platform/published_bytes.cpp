/*
 * Moves bytes between memory and the published files. A new file is written in full under a
 * temporary name and then renamed over the old one, so a reader opens either the old contents or
 * the new, never a mixture. Loops around pwrite and read finish partial transfers and repeat
 * interrupted calls.
 */
#include "platform/published_bytes.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/store_owner.h"

namespace morrow {

void put_origin(std::string &out, const Origin &origin)
{
    out.append(reinterpret_cast<const char *>(origin.boot.data()), origin.boot.size());
    put_bytes(out, origin.database.device);
    put_bytes(out, origin.database.inode);
    put_bytes(out, origin.database.birth);
}

bool get_origin(ByteReader &reader, Origin &origin)
{
    for (std::uint8_t &byte : origin.boot)
        if (!reader.get(byte))
            return false;
    return reader.get(origin.database.device) && reader.get(origin.database.inode) &&
           reader.get(origin.database.birth);
}

bool write_all(int fd, const std::string &data, off_t at)
{
    for (std::size_t done = 0; done < data.size();) {
        // The offset moves on with done: if 60 of 100 bytes go out at 80, the next call writes 40
        // at 140.
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of nothing sets no errno, and the callers build their message from it.
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Failure> read_all(int fd, const std::string &path, std::string &data)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return errno_failure("cannot stat", path);
    data.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno_failure("cannot read", path);
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // The file may have shrunk since fstat, so the unread tail is cut off.
    data.resize(done);
    return std::nullopt;
}

std::optional<Failure> replace_file(const std::string &path, const std::string &data, std::uint64_t &inode)
{
    std::string temporary;
    int fd = -1;
    if (std::optional<Failure> failure = create_temporary(path, kListMode, temporary, fd))
        return failure;
    struct stat status {};
    std::optional<Failure> failure;
    if (!write_all(fd, data, 0))
        failure = errno_failure("cannot write", temporary);
    else if (fstat(fd, &status) != 0)
        failure = errno_failure("cannot stat", temporary);
    if (close(fd) != 0 && !failure)
        failure = errno_failure("cannot close", temporary);
    if (!failure && rename(temporary.c_str(), path.c_str()) != 0)
        failure = errno_failure("cannot rename into place", path);
    if (failure) {
        unlink(temporary.c_str());
        return failure;
    }
    // A rename keeps the inode, so the number read from the temporary file holds for path.
    inode = static_cast<std::uint64_t>(status.st_ino);
    return std::nullopt;
}

std::optional<Failure> read_published_file(const std::string &path, std::string &data, bool &missing)
{
    int fd = -1;
    struct stat status {};
    std::optional<Failure> failure = open_checked(path, O_RDONLY, 0, fd, status);
    // Taken from errno at once, before another call can change it.
    missing = failure && errno == ENOENT;
    if (failure)
        return failure;
    failure = read_all(fd, path, data);
    close(fd);
    return failure;
}

}  // namespace morrow
