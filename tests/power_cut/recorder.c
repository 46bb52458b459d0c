/* Preloaded into the programs of the power-cut test: records every call
 * that changes a file in one directory (writes, sizes, syncs, names) to a
 * log, in the order the calls returned, so that the test can rebuild the
 * directory as a power cut at any point would leave it on a disk.
 *
 *   MORROW_POWER_CUT_DIR  the directory whose files are recorded
 *   MORROW_POWER_CUT_LOG  the log, appended to by every process
 *   MORROW_POWER_CUT_BOOT 32 hexadecimal digits: the kernel's boot id as
 *                         the programs are to read it (a later boot)
 *
 * Each record is one write() to the log opened with O_APPEND, so that the
 * records of concurrent processes never interleave. A call is recorded
 * after it returns, and only when it changed something: a process that
 * depends on another's change waits for it through a lock, which the
 * other releases only after its record is written. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "record.h"

/* Puts a wrapper in front of the C library's calls that open, write, resize, sync, rename, link,
   unlink or map files. A wrapper makes sure start() has run, makes the real call, and passes its
   result to a helper such as opened(), wrote() or renamed(), which hands it back to the program
   after recording what changed. Calls on a descriptor find their file through inode_of, which
   opened() and copied() fill and close() clears; calls on names go through name_in_directory().
   Both kinds end in put(), which uses the real write(), so the log's own writes are not recorded.
   Descriptors numbered MAX_FDS or above are not followed. */
#define MAX_FDS 4096
/* A path made of a directory's and a name's. */
#define FULL_MAX (2 * PATH_MAX + 2)

/* The watched directory as realpath() resolved it. Paths are compared with this text, so it must
   be complete before log_fd turns recording on. */
static char directory[PATH_MAX];
static size_t directory_length;
/* Doubles as the switch for recording: while it is -1, put(), followed() and name_in_directory()
   do nothing, and the wrappers only pass calls on. */
static int log_fd = -1;
static const char *boot;
/* The inode of each descriptor open on a file of the directory, else 0. */
static uint64_t inode_of[MAX_FDS];

/* The pointer to the library's own function. Being static it starts as NULL, which NEXT() and
   MAPPING() take to mean that it has not been looked up yet. */
#define REAL(name) real_##name
#define DECLARE(ret, name, ...) static ret (*REAL(name))(__VA_ARGS__)
DECLARE(int, open, const char *, int, ...);
DECLARE(int, open64, const char *, int, ...);
DECLARE(int, openat, int, const char *, int, ...);
DECLARE(int, openat64, int, const char *, int, ...);
DECLARE(int, __open_2, const char *, int);
DECLARE(int, __open64_2, const char *, int);
DECLARE(int, __openat_2, int, const char *, int);
DECLARE(int, __openat64_2, int, const char *, int);
DECLARE(int, creat, const char *, mode_t);
DECLARE(int, creat64, const char *, mode_t);
DECLARE(int, mkostemp, char *, int);
DECLARE(int, mkostemp64, char *, int);
DECLARE(int, mkstemp, char *);
DECLARE(int, mkstemp64, char *);
DECLARE(int, close, int);
DECLARE(int, dup, int);
DECLARE(int, dup2, int, int);
DECLARE(int, dup3, int, int, int);
DECLARE(ssize_t, write, int, const void *, size_t);
DECLARE(ssize_t, pwrite, int, const void *, size_t, off_t);
DECLARE(ssize_t, pwrite64, int, const void *, size_t, off_t);
DECLARE(ssize_t, writev, int, const struct iovec *, int);
DECLARE(ssize_t, pwritev, int, const struct iovec *, int, off_t);
DECLARE(ssize_t, pwritev64, int, const struct iovec *, int, off_t);
DECLARE(int, ftruncate, int, off_t);
DECLARE(int, ftruncate64, int, off_t);
DECLARE(int, fallocate, int, int, off_t, off_t);
DECLARE(int, fallocate64, int, int, off_t, off_t);
DECLARE(int, fsync, int);
DECLARE(int, fdatasync, int);
DECLARE(int, rename, const char *, const char *);
DECLARE(int, renameat, int, const char *, int, const char *);
DECLARE(int, renameat2, int, const char *, int, const char *, unsigned int);
DECLARE(int, link, const char *, const char *);
DECLARE(int, linkat, int, const char *, int, const char *, int);
DECLARE(int, unlink, const char *);
DECLARE(int, unlinkat, int, const char *, int);
DECLARE(void *, mmap, void *, size_t, int, int, int, off_t);
DECLARE(void *, mmap64, void *, size_t, int, int, int, off_t);

/* The call this library stands in front of, looked up when first made:
 * programs built with AddressSanitizer make some of these calls while its
 * runtime starts, before any constructor of this library would run. */
#define NEXT(name)                                                                                                     \
    ({                                                                                                                 \
        if (!REAL(name))                                                                                               \
            REAL(name) = dlsym(RTLD_NEXT, #name);                                                                      \
        REAL(name);                                                                                                    \
    })

/* Reads the settings once the program has started far enough to have its
 * environment and to open the log: until then, nothing is recorded. */
static void start(void)
{
    /* Set only once the log is open, so a call made too early, or without the settings, leaves it
       0 and the next wrapped call tries again. */
    static int started;
    if (started || !NEXT(open))
        return;
    /* Read before the directory and the log are checked, so a program can be given a later boot id
       even when nothing is recorded. */
    boot = getenv("MORROW_POWER_CUT_BOOT");
    const char *watched = getenv("MORROW_POWER_CUT_DIR"), *log = getenv("MORROW_POWER_CUT_LOG");
    if (!watched || !log || !realpath(watched, directory))
        return;
    directory_length = strlen(directory);
    /* Opened through the real open(), as the wrapper would come back into start(). O_CLOEXEC keeps
       the log out of programs started by exec; each opens it for itself, and O_APPEND lets them
       all add to the same file. */
    log_fd = NEXT(open)(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    /* Descriptors inherited across exec are not known: the programs open
     * their files themselves. */
    started = log_fd >= 0;
}

/* Builds one record in memory: the header, then name, name2 and the data, with no terminators,
   since the header holds their lengths. A rename of "a" to "bc" has lengths 1 and 2, so it takes
   sizeof header + 3 bytes. Either name may be NULL, and data is read only when length is not 0. */
static void put(uint32_t kind, uint64_t inode, uint64_t offset, const char *name, const char *name2, const void *data,
                uint64_t length)
{
    if (log_fd < 0)
        return;
    /* malloc() and write() may change errno, and the program must find it as its own call left it. */
    int saved = errno;
    struct record_header header = {kind, (uint32_t)getpid(), inode, offset, length,
                                   name ? (uint32_t)strlen(name) : 0, name2 ? (uint32_t)strlen(name2) : 0};
    /* The whole record has to go out in a single write(): in pieces, another process could append
       its record in between. */
    size_t total = sizeof header + header.name_length + header.name2_length + length;
    char *bytes = malloc(total);
    if (bytes) {
        char *at = bytes;
        memcpy(at, &header, sizeof header), at += sizeof header;
        if (name)
            memcpy(at, name, header.name_length), at += header.name_length;
        if (name2)
            memcpy(at, name2, header.name2_length), at += header.name2_length;
        if (length)
            memcpy(at, data, length);
        if (NEXT(write)(log_fd, bytes, total) != (ssize_t)total)
            abort(); /* a record lost would make the model wrong */
        free(bytes);
    }
    errno = saved;
}

/* The name in the directory that `path`, relative to `dirfd`, has; NULL
 * for a file elsewhere. */
static const char *name_in_directory(int dirfd, const char *path, char *full)
{
    if (log_fd < 0 || !path)
        return NULL;
    /* An absolute path is taken as it stands and dirfd is ignored, as the system calls do too. */
    if (path[0] == '/') {
        snprintf(full, FULL_MAX, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base))
                return NULL;
        } else {
            /* The kernel shows the path of an open directory as a link under /proc/self/fd, which
               gives the base that a relative path starts from. */
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            ssize_t n = readlink(link, base, sizeof base - 1);
            if (n < 0)
                return NULL;
            /* readlink() adds no terminator; the size passed to it left one byte free for this. */
            base[n] = 0;
        }
        snprintf(full, FULL_MAX, "%s/%s", base, path);
    }
    /* Only files directly in the directory match, so the last slash must stand exactly where the
       directory's path ends. With "/tmp/d" (length 6), "/tmp/d/x" has it at 6 and gives "x";
       "/tmp/d/sub/x" has it at 10 and gives NULL. The comparison is of text alone: links and dots
       in the path are not resolved. */
    const char *slash = strrchr(full, '/');
    if (!slash || (size_t)(slash - full) != directory_length || strncmp(full, directory, directory_length) != 0)
        return NULL;
    /* Points into the caller's buffer, so `full` must live as long as the name is used, and a
       caller with two names needs two buffers. */
    return slash + 1;
}

/* Looks at the name itself, not at what a symbolic link points to. 0 stands for no inode, as it
   does in inode_of. */
static uint64_t inode_at(int dirfd, const char *path)
{
    struct stat status;
    return fstatat(dirfd, path, &status, AT_SYMLINK_NOFOLLOW) == 0 ? (uint64_t)status.st_ino : 0;
}

/* After an open: the descriptor is followed when its file is in the
 * directory, or is the directory, and a file that the call made is
 * recorded. */
static int opened(int fd, int dirfd, const char *path, int existed)
{
    char full[FULL_MAX];
    const char *name = name_in_directory(dirfd, path, full);
    /* The directory opened by its own path has no name inside itself, but it must be followed too:
       an fsync() of that descriptor is what puts the directory's names on the disk. */
    int itself = log_fd >= 0 && path && strcmp(path, directory) == 0;
    if (fd < 0 || fd >= MAX_FDS || (!name && !itself))
        return fd;
    struct stat status;
    if (fstat(fd, &status) != 0)
        return fd;
    /* From here on, writes, size changes and syncs on this descriptor are recorded under this
       inode, which stays the same when the file is renamed. */
    inode_of[fd] = (uint64_t)status.st_ino;
    if (!existed && !itself)
        put(S_ISDIR(status.st_mode) ? RECORD_MKDIR : RECORD_CREATE, (uint64_t)status.st_ino, 0, name, NULL, NULL, 0);
    return fd;
}

/* Must be asked before the real open: afterwards the name exists either way, and a file just made
   could not be told from an old one. A symbolic link counts as existing even when its target does
   not. */
static int exists(int dirfd, const char *path)
{
    struct stat status;
    return fstatat(dirfd, path, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

/* Callers pass a mode only when the flags may create a file, and reading an argument that was not
   passed is undefined. O_TMPFILE is made of several bits, one of them shared with O_DIRECTORY, so
   all of them are compared. */
static mode_t mode_argument(int flags, va_list arguments)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

/* The boot id as a later boot would have it, for a program that reads
 * the directory as a power cut left it. */
static int boot_id(const char *path)
{
    /* -1 tells the caller to go on with an ordinary open. The length check matters because the
       format below reads at fixed places up to the 32nd digit. */
    if (!boot || !path || strcmp(path, "/proc/sys/kernel/random/boot_id") != 0 || strlen(boot) != 32)
        return -1;
    char text[40];
    /* Splits the digits 8-4-4-4-12, the layout of the kernel's file. 32 digits, 4 dashes and a
       newline make 37 characters, which with the terminator fit in text[40]. */
    snprintf(text, sizeof text, "%.8s-%.4s-%.4s-%.4s-%.12s\n", boot, boot + 8, boot + 12, boot + 16, boot + 20);
    /* A file in memory gives the program a real descriptor to read and close. It is rewound after
       the write, or the first read would find the end of the file. */
    int fd = memfd_create("boot_id", MFD_CLOEXEC);
    if (fd < 0 || NEXT(write)(fd, text, strlen(text)) != (ssize_t)strlen(text) || lseek(fd, 0, SEEK_SET) != 0)
        abort();
    return fd;
}

/* real_call is an expression, not a value: it is pasted in as the argument of opened(), so it runs
   after exists() and can use the path, flags and mode of the function being defined. */
#define OPEN(name, real_call)                                                                                          \
    int name(const char *path, int flags, ...)                                                                         \
    {                                                                                                                  \
        start();                                                                                                       \
        va_list arguments;                                                                                             \
        va_start(arguments, flags);                                                                                    \
        mode_t mode = mode_argument(flags, arguments);                                                                 \
        va_end(arguments);                                                                                             \
        int faked = boot_id(path);                                                                                     \
        if (faked >= 0)                                                                                                \
            return faked;                                                                                              \
        int existed = exists(AT_FDCWD, path);                                                                          \
        return opened(real_call, AT_FDCWD, path, existed);                                                             \
    }
OPEN(open, NEXT(open)(path, flags, mode))
OPEN(open64, NEXT(open64)(path, flags, mode))

#define OPENAT(name, real_call)                                                                                        \
    int name(int dirfd, const char *path, int flags, ...)                                                              \
    {                                                                                                                  \
        start();                                                                                                       \
        va_list arguments;                                                                                             \
        va_start(arguments, flags);                                                                                    \
        mode_t mode = mode_argument(flags, arguments);                                                                 \
        va_end(arguments);                                                                                             \
        int existed = exists(dirfd, path);                                                                             \
        return opened(real_call, dirfd, path, existed);                                                                \
    }
OPENAT(openat, NEXT(openat)(dirfd, path, flags, mode))
OPENAT(openat64, NEXT(openat64)(dirfd, path, flags, mode))

int __open_2(const char *path, int flags)
{
    start();
    int existed = exists(AT_FDCWD, path);
    return opened(NEXT(__open_2)(path, flags), AT_FDCWD, path, existed);
}
/* glibc's fortified headers call these _2 forms for opens written without a mode, so programs
   built that way would bypass open() and its relatives. There is no mode to pass on. */
int __open64_2(const char *path, int flags)
{
    start();
    int existed = exists(AT_FDCWD, path);
    return opened(NEXT(__open64_2)(path, flags), AT_FDCWD, path, existed);
}
int __openat_2(int dirfd, const char *path, int flags)
{
    start();
    int existed = exists(dirfd, path);
    return opened(NEXT(__openat_2)(dirfd, path, flags), dirfd, path, existed);
}
int __openat64_2(int dirfd, const char *path, int flags)
{
    start();
    int existed = exists(dirfd, path);
    return opened(NEXT(__openat64_2)(dirfd, path, flags), dirfd, path, existed);
}
int creat(const char *path, mode_t mode)
{
    start();
    int existed = exists(AT_FDCWD, path);
    return opened(NEXT(creat)(path, mode), AT_FDCWD, path, existed);
}
int creat64(const char *path, mode_t mode)
{
    start();
    int existed = exists(AT_FDCWD, path);
    return opened(NEXT(creat64)(path, mode), AT_FDCWD, path, existed);
}
/* Needs no exists(): the call succeeds only with a file it has newly made, hence the 0. The real
   call writes the chosen name into pattern before opened() reads it. */
int mkostemp(char *pattern, int flags)
{
    start();
    return opened(NEXT(mkostemp)(pattern, flags), AT_FDCWD, pattern, 0);
}
int mkostemp64(char *pattern, int flags)
{
    start();
    return opened(NEXT(mkostemp64)(pattern, flags), AT_FDCWD, pattern, 0);
}
int mkstemp(char *pattern)
{
    start();
    return opened(NEXT(mkstemp)(pattern), AT_FDCWD, pattern, 0);
}
int mkstemp64(char *pattern)
{
    start();
    return opened(NEXT(mkstemp64)(pattern), AT_FDCWD, pattern, 0);
}

/* The entry is cleared before the real close. Once the number is free, another thread's open may
   receive it, and clearing it then would wipe out the new file's inode. */
int close(int fd)
{
    start();
    if (fd >= 0 && fd < MAX_FDS)
        inode_of[fd] = 0;
    return NEXT(close)(fd);
}

/* Makes the new descriptor stand for the same file as the old one. Copying a descriptor that is
   not followed writes 0, which also removes what dup2() or dup3() replaced. A failed call returns
   -1 and touches nothing. */
static int copied(int from, int to)
{
    if (to >= 0 && to < MAX_FDS)
        inode_of[to] = from >= 0 && from < MAX_FDS ? inode_of[from] : 0;
    return to;
}
int dup(int fd)
{
    start();
    return copied(fd, NEXT(dup)(fd));
}
int dup2(int fd, int to)
{
    start();
    return copied(fd, NEXT(dup2)(fd, to));
}
int dup3(int fd, int to, int flags)
{
    start();
    return copied(fd, NEXT(dup3)(fd, to, flags));
}

/* The file's inode, or 0 when calls on this descriptor are not to be recorded. The range check
   makes it usable with whatever number the program passed. */
static uint64_t followed(int fd)
{
    return log_fd >= 0 && fd >= 0 && fd < MAX_FDS ? inode_of[fd] : 0;
}

/* Records what the real call reported, not what was asked for: if 4 of 10 bytes were written, only
   those 4 go into the log, and a failed or empty write leaves no record. */
static ssize_t wrote(int fd, const void *data, ssize_t n, off_t at)
{
    if (n > 0 && followed(fd))
        put(RECORD_WRITE, inode_of[fd], (uint64_t)at, NULL, NULL, data, (uint64_t)n);
    return n;
}

ssize_t write(int fd, const void *data, size_t size)
{
    start();
    /* The position has to be read before the write, which moves it on. */
    off_t at = followed(fd) ? lseek(fd, 0, SEEK_CUR) : 0;
    /* With O_APPEND the kernel writes at the end of the file whatever the position is: for a file
       of 100 bytes at position 0, the record's offset must be 100. */
    if (followed(fd) && (fcntl(fd, F_GETFL) & O_APPEND)) {
        struct stat status;
        at = fstat(fd, &status) == 0 ? status.st_size : 0;
    }
    return wrote(fd, data, NEXT(write)(fd, data, size), at);
}
ssize_t pwrite(int fd, const void *data, size_t size, off_t at)
{
    start();
    return wrote(fd, data, NEXT(pwrite)(fd, data, size, at), at);
}
ssize_t pwrite64(int fd, const void *data, size_t size, off_t at)
{
    start();
    return wrote(fd, data, NEXT(pwrite64)(fd, data, size, at), at);
}

/* Shares the n bytes written among the buffers in order, one record for each part. With buffers of
   10 and 20 bytes, n = 15 and at = 100, it records 10 bytes at 100 and 5 at 110. The result is
   what remains of n, so callers return their own n instead. */
static ssize_t wrote_vector(int fd, const struct iovec *vector, int count, ssize_t n, off_t at)
{
    for (int i = 0; i < count && n > 0; i++) {
        ssize_t part = (size_t)n < vector[i].iov_len ? n : (ssize_t)vector[i].iov_len;
        wrote(fd, vector[i].iov_base, part, at);
        at += part;
        n -= part;
    }
    return n;
}
ssize_t writev(int fd, const struct iovec *vector, int count)
{
    start();
    off_t at = followed(fd) ? lseek(fd, 0, SEEK_CUR) : 0;
    ssize_t n = NEXT(writev)(fd, vector, count);
    wrote_vector(fd, vector, count, n, at);
    return n;
}
ssize_t pwritev(int fd, const struct iovec *vector, int count, off_t at)
{
    start();
    ssize_t n = NEXT(pwritev)(fd, vector, count, at);
    wrote_vector(fd, vector, count, n, at);
    return n;
}
ssize_t pwritev64(int fd, const struct iovec *vector, int count, off_t at)
{
    start();
    ssize_t n = NEXT(pwritev64)(fd, vector, count, at);
    wrote_vector(fd, vector, count, n, at);
    return n;
}

/* Asks for the size after the call, because the arguments need not tell it: fallocate() of a range
   inside the file leaves the size as it was. */
static int sized(int fd, int rc)
{
    struct stat status;
    if (rc == 0 && followed(fd) && fstat(fd, &status) == 0)
        put(RECORD_SIZE, inode_of[fd], (uint64_t)status.st_size, NULL, NULL, NULL, 0);
    return rc;
}
int ftruncate(int fd, off_t size)
{
    start();
    return sized(fd, NEXT(ftruncate)(fd, size));
}
int ftruncate64(int fd, off_t size)
{
    start();
    return sized(fd, NEXT(ftruncate64)(fd, size));
}
int fallocate(int fd, int mode, off_t at, off_t size)
{
    start();
    return sized(fd, NEXT(fallocate)(fd, mode, at, size));
}
int fallocate64(int fd, int mode, off_t at, off_t size)
{
    start();
    return sized(fd, NEXT(fallocate64)(fd, mode, at, size));
}

/* Recorded only after the sync succeeded, since a failed one promises nothing about the disk. The
   inode may be a file's or the directory's own. */
static int synced(int fd, int rc)
{
    if (rc == 0 && followed(fd))
        put(RECORD_SYNC, inode_of[fd], 0, NULL, NULL, NULL, 0);
    return rc;
}
int fsync(int fd)
{
    start();
    return synced(fd, NEXT(fsync)(fd));
}
int fdatasync(int fd)
{
    start();
    return synced(fd, NEXT(fdatasync)(fd));
}

/* Looks at the move from inside the directory: both names in it make a RENAME, only the new one a
   CREATE under that name, only the old one an UNLINK, and neither makes no record. The inode is
   read at the new name, because the file is there by now. */
static int renamed(int from_dir, const char *from, int to_dir, const char *to, int rc)
{
    char full[FULL_MAX], full2[FULL_MAX];
    const char *name = name_in_directory(from_dir, from, full), *name2 = name_in_directory(to_dir, to, full2);
    if (rc == 0 && name2)
        put(name ? RECORD_RENAME : RECORD_CREATE, inode_at(to_dir, to), 0, name ? name : name2, name ? name2 : NULL,
            NULL, 0);
    else if (rc == 0 && name)
        put(RECORD_UNLINK, 0, 0, name, NULL, NULL, 0);
    return rc;
}
int rename(const char *from, const char *to)
{
    start();
    return renamed(AT_FDCWD, from, AT_FDCWD, to, NEXT(rename)(from, to));
}
int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    start();
    return renamed(from_dir, from, to_dir, to, NEXT(renameat)(from_dir, from, to_dir, to));
}
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
    start();
    return renamed(from_dir, from, to_dir, to, NEXT(renameat2)(from_dir, from, to_dir, to, flags));
}

/* A link to a file from elsewhere appears as a new file, so it is a CREATE. A new name outside the
   directory changes nothing in it and is not recorded. */
static int linked(int from_dir, const char *from, int to_dir, const char *to, int rc)
{
    char full[FULL_MAX], full2[FULL_MAX];
    const char *name = name_in_directory(from_dir, from, full), *name2 = name_in_directory(to_dir, to, full2);
    if (rc == 0 && name2)
        put(name ? RECORD_LINK : RECORD_CREATE, inode_at(to_dir, to), 0, name ? name : name2, name ? name2 : NULL, NULL,
            0);
    return rc;
}
int link(const char *from, const char *to)
{
    start();
    return linked(AT_FDCWD, from, AT_FDCWD, to, NEXT(link)(from, to));
}
int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    start();
    return linked(from_dir, from, to_dir, to, NEXT(linkat)(from_dir, from, to_dir, to, flags));
}

/* The name is gone by the time this runs, so there is no inode to look up: the record carries 0
   and is known by its name. */
static int unlinked(int dirfd, const char *path, int rc)
{
    char full[FULL_MAX];
    const char *name = name_in_directory(dirfd, path, full);
    if (rc == 0 && name)
        put(RECORD_UNLINK, 0, 0, name, NULL, NULL, 0);
    return rc;
}
int unlink(const char *path)
{
    start();
    return unlinked(AT_FDCWD, path, NEXT(unlink)(path));
}
int unlinkat(int dirfd, const char *path, int flags)
{
    start();
    return unlinked(dirfd, path, NEXT(unlinkat)(dirfd, path, flags));
}

/* A write through a shared mapping reaches the file without a call that
 * could be recorded: the model would miss it. SQLite's index of its log
 * is rebuilt from the log after a crash, and is the only one allowed. */
static void *mapped(void *at, int protection, int flags, int fd)
{
    /* Private mappings are left out because their writes never reach the file, and read-only ones
       because they make none. */
    if (at != MAP_FAILED && (protection & PROT_WRITE) && (flags & MAP_SHARED) && followed(fd)) {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        /* A failed readlink() gives -1 and so an empty name, which the length check below still
           turns into a record. That check also keeps the comparison from starting before the
           buffer. */
        target[n > 0 ? n : 0] = 0;
        if (n < 4 || strcmp(target + n - 4, "-shm") != 0)
            put(RECORD_MAPPED, inode_of[fd], 0, target, NULL, NULL, 0);
    }
    return at;
}
/* Looking a call up may map memory: meanwhile, mappings are made directly. */
static int looking_up;
/* Goes straight to the kernel, without a function that would need looking up. On failure syscall()
   returns -1, which is MAP_FAILED. */
static void *map(void *at, size_t size, int protection, int flags, int fd, off_t offset)
{
    return (void *)syscall(SYS_mmap, at, size, protection, flags, fd, offset);
}
/* Does not use NEXT(): if dlsym() maps memory it comes back here with the pointer still NULL, and
   would look it up again without end. looking_up sends that inner call to map() and keeps it out
   of start(), which makes lookups of its own. */
#define MAPPING(name)                                                                                                  \
    void *name(void *at, size_t size, int protection, int flags, int fd, off_t offset)                                \
    {                                                                                                                  \
        if (!REAL(name) && !looking_up) {                                                                              \
            looking_up = 1;                                                                                            \
            REAL(name) = dlsym(RTLD_NEXT, #name);                                                                      \
            looking_up = 0;                                                                                            \
        }                                                                                                              \
        void *mapped_at = (REAL(name) ? REAL(name) : map)(at, size, protection, flags, fd, offset);                    \
        if (!looking_up)                                                                                               \
            start();                                                                                                   \
        return mapped(mapped_at, protection, flags, fd);                                                               \
    }
MAPPING(mmap)
MAPPING(mmap64)
