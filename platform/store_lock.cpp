/*
 * Lets one process at a time hold the store, through a POSIX write lock on the first byte of a
 * lock file, and keeps two checksummed records in that file, the binding and the state. A
 * StoreLock is the open file; hold waits for the lock and try_hold does not, and both then make
 * sure that the file locked is still the one at the path. The Held they fill unlocks through a
 * pointer to the StoreLock, which must therefore outlive it and not be moved meanwhile. hold also
 * reads the state record, to tell how long the present holder has had the lock.
 */
#include "platform/store_lock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/published_bytes.h"
#include "platform/schedule.h"
#include "platform/store_owner.h"

namespace morrow {
namespace {

constexpr char kBindingMagic[8] = {'m', 'o', 'r', 'r', 'o', 'w', 'b', '1'};
constexpr char kStateMagic[8] = {'m', 'o', 'r', 'r', 'o', 'w', 's', '1'};
// The two records lie in separate sectors, so that writing the state,
// which is never synced, can never tear the binding, which is.
constexpr off_t kBindingAt = 0;
constexpr off_t kStateAt = 512;

// A holder that keeps the store this long, stopped or stuck, is not waited
// for: the writer that waits fails with its name instead.
constexpr std::int64_t kStallLimitNs = 5'000'000'000;
double wait_limit = 60.0;

// All processes share this clock, which hold needs to compare its own time with a start recorded
// by another. It begins again at each boot, so such times mean nothing after a restart.
std::int64_t now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A record is 8 bytes of magic, N fields and an 8-byte checksum over both: 72 bytes for the
// binding's 7 fields, 128 for the state's 14. A short read, as from a new file, a wrong magic or a
// wrong sum gives false and leaves `fields` unset.
template <std::size_t N>
bool read_record(int fd, off_t at, const char (&magic)[8], std::uint64_t (&fields)[N])
{
    char bytes[8 + 8 * N + 8];
    if (pread(fd, bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes) ||
        std::memcmp(bytes, magic, 8) != 0)
        return false;
    std::uint64_t sum = 0;
    std::memcpy(&sum, bytes + sizeof bytes - 8, 8);
    if (published_checksum(bytes, sizeof bytes - 8) != sum)
        return false;
    std::memcpy(fields, bytes + 8, 8 * N);
    return true;
}

template <std::size_t N>
bool write_record(int fd, off_t at, const char (&magic)[8], const std::uint64_t (&fields)[N])
{
    char bytes[8 + 8 * N + 8];
    std::memcpy(bytes, magic, 8);
    std::memcpy(bytes + 8, fields, 8 * N);
    std::uint64_t sum = published_checksum(bytes, sizeof bytes - 8);
    std::memcpy(bytes + sizeof bytes - 8, &sum, 8);
    ssize_t n = pwrite(fd, bytes, sizeof bytes, at);
    // A short write sets no errno, and the callers report errno, so one is set here.
    if (n >= 0 && n != static_cast<ssize_t>(sizeof bytes))
        errno = ENOSPC;
    return n == static_cast<ssize_t>(sizeof bytes);
}

// The command name of a process, as a log may show it: printable ASCII
// only, as short as the kernel keeps it.
std::string command_of(pid_t pid)
{
    int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "?";
    char name[32];
    ssize_t n = read(fd, name, 16);
    close(fd);
    std::string shown;
    for (ssize_t i = 0; i < n && name[i] != '\n'; i++)
        shown += name[i] >= 0x20 && name[i] < 0x7f ? name[i] : '?';
    return shown.empty() ? "?" : shown;
}

// A duration named coarsely, so that a fault that lasts is not logged
// again at every try: 30 s, 5 min, 2 h.
std::string coarse(std::int64_t ns)
{
    // The largest step not above the time is named: 42 s gives 30 s, and 450 s gives 300 and so 5
    // min. From a day on it stays at 24 h.
    static constexpr std::int64_t kSteps[] = {1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1200, 1800, 3600, 7200, 18000,
                                              36000, 86400};
    std::int64_t seconds = ns / 1000000000, step = 0;
    for (std::int64_t s : kSteps)
        if (s <= seconds)
            step = s;
    if (step == 0)
        return "less than a second";
    if (step < 60)
        return std::to_string(step) + " s";
    if (step < 3600)
        return std::to_string(step / 60) + " min";
    return std::to_string(step / 3600) + " h";
}

}  // namespace

double store_wait()
{
    return wait_limit;
}

void set_store_wait(double seconds)
{
    wait_limit = seconds;
}

std::optional<Failure> StoreLock::open(const std::string &path, bool create, std::optional<StoreLock> &lock)
{
    int fd = -1;
    struct stat status {};
    if (auto failure = open_checked(path, O_RDWR | (create ? O_CREAT : 0), kStoreMode, fd, status))
        return failure;
    lock.emplace(StoreLock(fd, path, status));
    return std::nullopt;
}

StoreLock::StoreLock(StoreLock &&other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_)
{
    other.fd_ = -1;
}

StoreLock::~StoreLock()
{
    if (fd_ >= 0)
        close(fd_);
}

void StoreLock::Held::release()
{
    if (!lock_)
        return;
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    unlock.l_len = 1;
    fcntl(lock_->fd_, F_SETLK, &unlock);
    lock_ = nullptr;
}

// POSIX record locks, unlike flock, tell a process that waits who holds
// them. They belong to the process, and closing any descriptor of the file
// drops them: this is the only one it opens.
std::optional<Failure> StoreLock::lock_once(bool &got) const
{
    // A lock held elsewhere, or a signal, is no failure: `got` is false and the caller may try
    // again. As the lock belongs to the process, a second try within the same process succeeds, so
    // it does not keep threads apart.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    got = fcntl(fd_, F_SETLK, &lock) == 0;
    if (!got && errno != EAGAIN && errno != EACCES && errno != EINTR)
        return errno_failure("cannot lock", path_);
    return std::nullopt;
}

std::optional<Failure> StoreLock::same_file(bool &same) const
{
    // A lock on a removed file does not exclude a process that opens the path anew, so device and
    // inode are compared with the path's. When they differ, the new file is opened but not locked,
    // and `same` stays false: the caller must lock again.
    struct stat named {};
    same = lstat(path_.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_;
    if (same)
        return std::nullopt;
    // Removed or replaced since it was opened: the file now at the path.
    int fd = -1;
    struct stat status {};
    if (auto failure = open_checked(path_, O_RDWR | O_CREAT, kStoreMode, fd, status))
        return failure;
    close(fd_);
    fd_ = fd;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    return std::nullopt;
}

std::optional<Failure> StoreLock::hold(Held &held) const
{
    std::int64_t start = now_ns();
    std::map<pid_t, std::int64_t> first_seen;
    timespec pause{0, 200000};
    for (;;) {
        bool got = false;
        if (auto failure = lock_once(got))
            return failure;
        if (got) {
            bool same = false;
            if (auto failure = same_file(same)) {
                // same_file failed before it changed the descriptor, so the lock is still on the
                // old file and is given back.
                held.lock_ = this;
                held.release();
                return failure;
            }
            if (same) {
                held.lock_ = this;
                return std::nullopt;
            }
            continue;  // the lock taken was on a file no longer in place
        }
        struct flock holder {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        holder.l_len = 1;
        if (fcntl(fd_, F_GETLK, &holder) != 0)
            return errno_failure("cannot look at the lock of", path_);
        // The holder let go between the two calls, so the lock is tried again at once.
        if (holder.l_type == F_UNLCK)
            continue;
        std::int64_t now = now_ns();
        // Time counts from when this call first met the pid, or from the start the holder recorded
        // if that is earlier: for a hold begun at 100 s and a wait begun at 104 s, the wait fails
        // just after 105 s, not 109 s. A new pid gets its own 5 s, while the wait limit bounds the
        // whole.
        std::int64_t since = first_seen.emplace(holder.l_pid, now).first->second;
        if (std::optional<LockState> recorded = state(); recorded && recorded->holder == holder.l_pid)
            since = std::min(since, recorded->holder_since_ns);
        if (now - since > kStallLimitNs || now - start > static_cast<std::int64_t>(wait_limit * 1e9))
            return Failure{kPowerEventStoreFailed, "store held by pid " + std::to_string(holder.l_pid) + " (" +
                                                       command_of(holder.l_pid) + ") for " + coarse(now - since)};
        nanosleep(&pause, nullptr);
        // The pauses run 0.2, 0.4, 0.8, 1.6, 3.2 and then 5 ms.
        pause.tv_nsec = std::min<long>(pause.tv_nsec * 2, 5000000);
    }
}

std::optional<Failure> StoreLock::try_hold(Held &held, bool &got) const
{
    if (auto failure = lock_once(got))
        return failure;
    if (!got)
        return std::nullopt;
    held.lock_ = this;
    bool same = false;
    std::optional<Failure> failure = same_file(same);
    // If the file was replaced, same_file has closed the old one and its lock went with it; the
    // caller gets `got` false and can try again on the new file.
    if (failure || !same) {
        held.release();
        got = false;
    }
    return failure;
}

std::optional<Binding> StoreLock::binding() const
{
    std::uint64_t f[7];
    if (!read_record(fd_, kBindingAt, kBindingMagic, f))
        return std::nullopt;
    return Binding{{f[0], f[1], f[2]}, {f[3], f[4], f[5]}, f[6]};
}

std::optional<Failure> StoreLock::bind(const Binding &binding) const
{
    const std::uint64_t f[7] = {binding.database.device, binding.database.inode, binding.database.birth,
                                binding.log.device,      binding.log.inode,      binding.log.birth,
                                binding.epoch};
    if (!write_record(fd_, kBindingAt, kBindingMagic, f))
        return errno_failure("cannot write", path_);
    if (fdatasync(fd_) != 0)
        return errno_failure("cannot sync", path_);
    return std::nullopt;
}

std::optional<LockState> StoreLock::state() const
{
    std::uint64_t f[14];
    if (!read_record(fd_, kStateAt, kStateMagic, f))
        return std::nullopt;
    LockState state;
    // The boot id lies ahead of f[2], so it has room for 16 bytes at most. A record from another
    // boot counts as none.
    std::memcpy(state.boot.data(), f, state.boot.size());
    if (!this_boot(state.boot))
        return std::nullopt;
    state.generation = f[2];
    state.busy = f[3] != 0;
    state.list_inode = f[4];
    state.list_length = f[5];
    state.list_base = f[6];
    state.holder = static_cast<std::int64_t>(f[7]);
    state.holder_since_ns = static_cast<std::int64_t>(f[8]);
    state.database = {f[9], static_cast<std::int64_t>(f[10])};
    state.log = {f[11], static_cast<std::int64_t>(f[12])};
    state.list_checksum = f[13];
    return state;
}

std::optional<Failure> StoreLock::record(LockState state) const
{
    std::uint64_t f[14];
    // Whatever boot the caller set is replaced by the present one, as state() gives back only
    // records of this boot.
    state.boot = boot_id();
    std::memcpy(f, state.boot.data(), state.boot.size());
    f[2] = state.generation;
    f[3] = state.busy;
    f[4] = state.list_inode;
    f[5] = state.list_length;
    f[6] = state.list_base;
    f[7] = static_cast<std::uint64_t>(state.holder);
    f[8] = static_cast<std::uint64_t>(state.holder_since_ns);
    f[9] = state.database.size;
    f[10] = static_cast<std::uint64_t>(state.database.changed_ns);
    f[11] = state.log.size;
    f[12] = static_cast<std::uint64_t>(state.log.changed_ns);
    f[13] = state.list_checksum;
    if (!write_record(fd_, kStateAt, kStateMagic, f))
        return errno_failure("cannot write", path_);
    return std::nullopt;
}

}  // namespace morrow
