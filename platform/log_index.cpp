#include "platform/log_index.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/store_owner.h"

namespace morrow {
namespace {

// From SQLite's file formats: the log begins with a 32-byte header (its
// salts at 16) and each frame with a 24-byte one; the index begins with
// two copies of a 48-byte header, in the machine's byte order (isInit at
// 12, the page size at 14, the last valid frame at 16, the log's salts at
// 32), and its locks are the bytes from 120 to 127.
constexpr std::size_t kLogHeader = 32, kFrameHeader = 24, kIndexHeader = 48;
constexpr off_t kIsInit = 12, kFirstLock = 120, kLocks = 8;

std::uint32_t big_endian(const unsigned char *bytes)
{
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

struct Log {
    bool valid = false;  // a header SQLite would read
    std::array<unsigned char, 8> salts{};
    std::uint32_t first_salt = 0;
    std::uint32_t page_size = 0;
    off_t size = 0;
};

std::optional<Failure> read_log(const std::string &path, Log &log)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == EACCES ? std::nullopt
                                                  : std::optional<Failure>(errno_failure("cannot open", path));
    unsigned char header[kLogHeader];
    struct stat status {};
    ssize_t got = pread(fd, header, sizeof header, 0);
    int error = errno;
    bool stated = fstat(fd, &status) == 0;
    if (!stated)
        error = errno;
    close(fd);
    errno = error;
    if (got < 0)
        return errno_failure("cannot read", path);
    if (!stated)
        return errno_failure("cannot stat", path);
    log.size = status.st_size;
    std::uint32_t magic = big_endian(header);
    if (got != static_cast<ssize_t>(sizeof header) || (magic != 0x377f0682 && magic != 0x377f0683))
        return std::nullopt;
    log.page_size = big_endian(header + 8);
    log.valid = log.page_size >= 512 && log.page_size <= 65536 && (log.page_size & (log.page_size - 1)) == 0;
    std::memcpy(log.salts.data(), header + 16, log.salts.size());
    log.first_salt = big_endian(header + 16);
    return std::nullopt;
}

// Whether the index, as its header says, describes another log than `log`.
// Frames it counts belong to the log whose salts it holds. One that counts
// none is stale only where the log holds a frame and the index has neither
// its salts (built from it) nor the next ones (the log about to start over,
// as SQLite does once every frame was copied into the database).
bool stale(const unsigned char *header, const Log &log)
{
    std::uint32_t frames = 0;
    std::uint16_t page = 0;
    std::memcpy(&frames, header + 16, sizeof frames);
    std::memcpy(&page, header + 14, sizeof page);
    const unsigned char *salts = header + 32;
    bool same = log.valid && std::memcmp(salts, log.salts.data(), log.salts.size()) == 0;
    if (frames > 0) {
        std::uint32_t page_size = page == 1 ? 65536 : page;
        off_t needed = static_cast<off_t>(kLogHeader + static_cast<off_t>(frames) * (kFrameHeader + page_size));
        return !same || log.size < needed;
    }
    bool holds_frame = log.valid && log.size >= static_cast<off_t>(kLogHeader + kFrameHeader + log.page_size);
    return holds_frame && !same && big_endian(salts) != log.first_salt + 1;
}

// Both copies of the header, where they agree and say the index was built;
// else SQLite rebuilds it anyway.
bool read_header(int fd, unsigned char (&header)[2 * kIndexHeader], bool &built)
{
    ssize_t got = pread(fd, header, sizeof header, 0);
    if (got < 0)
        return false;
    built = got == static_cast<ssize_t>(sizeof header) &&
            std::memcmp(header, header + kIndexHeader, kIndexHeader) == 0 && header[kIsInit] != 0;
    return true;
}

}  // namespace

std::optional<Failure> refresh_log_index(const StorePaths &paths)
{
    Log log;
    if (auto failure = read_log(paths.wal, log))
        return failure;
    int fd = -1;
    struct stat status {};
    errno = 0;
    if (auto failure = open_checked(paths.shm, O_RDWR | O_CLOEXEC, 0, fd, status))
        return errno == ENOENT || errno == EACCES || errno == EROFS ? std::nullopt : failure;
    unsigned char header[2 * kIndexHeader];
    bool built = false;
    std::optional<Failure> failure;
    if (!read_header(fd, header, built)) {
        failure = errno_failure("cannot read", paths.shm);
    } else if (built && stale(header, log)) {
        // SQLite's own locks, all of them: none is held while no connection
        // is in a transaction. A lock of the open file, so that SQLite's
        // locks in this process are never released by closing it.
        struct flock locks {};
        locks.l_type = F_WRLCK;
        locks.l_whence = SEEK_SET;
        locks.l_start = kFirstLock;
        locks.l_len = kLocks;
        if (fcntl(fd, F_OFD_SETLK, &locks) == 0) {
            // Read again under the locks: a writer may have come and gone.
            const unsigned char invalid = 0;
            if (auto again = read_log(paths.wal, log)) {
                failure = again;
            } else if (!read_header(fd, header, built)) {
                failure = errno_failure("cannot read", paths.shm);
            } else if (built && stale(header, log)) {
                if (pwrite(fd, &invalid, 1, kIsInit) != 1 || pwrite(fd, &invalid, 1, kIndexHeader + kIsInit) != 1)
                    failure = errno_failure("cannot write", paths.shm);
                else
                    syslog(LOG_WARNING,
                           "schedule store %s: SQLite's index of the log described another log (one put in place "
                           "while the store was open): it is rebuilt from the log in place",
                           paths.database.c_str());
            }
        } else if (errno != EAGAIN && errno != EACCES) {
            failure = errno_failure("cannot lock", paths.shm);
        }
    }
    close(fd);
    return failure;
}

}  // namespace morrow
