#include "platform/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace morrow {
namespace {

constexpr char kMagic[8] = {'m', 'o', 'r', 'r', 'o', 'w', 'k', '2'};
// As long as SQLite waits for another writer.
constexpr long kLongestHoldWaitMs = 60000;

struct Stored {
    char magic[8];
    std::uint64_t fields[11];
};

}  // namespace

std::optional<Failure> StoreLock::open(const std::string &path, std::optional<StoreLock> &lock)
{
    struct UmaskCleared {
        mode_t saved = umask(0);
        ~UmaskCleared() { umask(saved); }
    } cleared;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStoreMode);
    if (fd < 0)
        return errno_failure("cannot open", path);
    // The record is read and written in place, in memory shared with every
    // process that has the file open: a writer changes it twice per change
    // to the list, and a system call and a new modification time each time
    // would cost more than the rest of publishing.
    struct stat status {};
    void *record = MAP_FAILED;
    std::optional<Failure> failure;
    if (fstat(fd, &status) != 0)
        failure = errno_failure("cannot stat", path);
    else if (status.st_size < static_cast<off_t>(sizeof(Stored)) && ftruncate(fd, sizeof(Stored)) != 0)
        failure = errno_failure("cannot size", path);
    else if ((record = mmap(nullptr, sizeof(Stored), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED)
        failure = errno_failure("cannot map", path);
    if (failure) {
        close(fd);
        return failure;
    }
    lock.emplace(StoreLock(fd, path, record, identity_of(status, birth_of(fd))));
    return std::nullopt;
}

StoreLock::StoreLock(StoreLock &&other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), record_(other.record_), self_(other.self_)
{
    other.fd_ = -1;
    other.record_ = nullptr;
}

StoreLock::~StoreLock()
{
    if (record_)
        munmap(record_, sizeof(Stored));
    if (fd_ >= 0)
        close(fd_);
}

void StoreLock::Held::release()
{
    if (fd_ >= 0)
        flock(fd_, LOCK_UN);
    fd_ = -1;
}

std::optional<Failure> StoreLock::hold(Held &held) const
{
    timespec pause{0, 200000};
    for (long waited_ns = 0;;) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno_failure("cannot lock", path_);
        if (waited_ns / 1000000 >= kLongestHoldWaitMs)
            return Failure{kPowerEventStoreFailed, "cannot lock " + path_ + ": held by another process for a minute"};
        nanosleep(&pause, nullptr);
        waited_ns += pause.tv_nsec;
        pause.tv_nsec = std::min<long>(pause.tv_nsec * 2, 5000000);
    }
    held.fd_ = fd_;
    return std::nullopt;
}

std::optional<Failure> StoreLock::try_hold(Held &held, bool &got) const
{
    got = false;
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK || errno == EINTR ? std::nullopt
                                                      : std::optional(errno_failure("cannot lock", path_));
    held.fd_ = fd_;
    got = true;
    return std::nullopt;
}

StoreLock::Record StoreLock::read() const
{
    Stored stored;
    std::memcpy(&stored, record_, sizeof stored);
    if (std::memcmp(stored.magic, kMagic, sizeof kMagic) != 0)
        return {};
    const std::uint64_t *f = stored.fields;
    if (FileIdentity{f[8], f[9], f[10]} != self_)
        return {};
    return {{f[0], f[1], f[2]}, f[3], f[4], f[5], f[6], f[7]};
}

void StoreLock::write(const Record &record) const
{
    Stored stored{};
    std::memcpy(stored.magic, kMagic, sizeof kMagic);
    std::uint64_t fields[] = {record.database.device, record.database.inode, record.database.birth,
                              record.generation, record.pending,
                              record.list_inode, record.list_length, record.list_room,
                              self_.device, self_.inode, self_.birth};
    std::memcpy(stored.fields, fields, sizeof fields);
    std::memcpy(record_, &stored, sizeof stored);
}

std::optional<Failure> bind_side_files(const StoreLock &lock, const StorePaths &paths, const FileIdentity &database,
                                       bool empty)
{
    StoreLock::Record record = lock.read();
    if (!empty && record.database == database)
        return std::nullopt;
    if (empty || record.database != FileIdentity{}) {
        for (const std::string *file : {&paths.wal, &paths.shm, &paths.journal})
            if (unlink(file->c_str()) != 0 && errno != ENOENT)
                return errno_failure("cannot remove", *file);
        // What was published came from the other file.
        record.list_inode = 0;
    }
    record.database = empty ? FileIdentity{} : database;
    lock.write(record);
    return std::nullopt;
}

}  // namespace morrow
