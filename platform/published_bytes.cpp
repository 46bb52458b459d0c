#include "platform/published_bytes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morrow {

bool write_all(int fd, const std::string &data, off_t at)
{
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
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
    data.resize(done);
    return std::nullopt;
}

}  // namespace morrow
