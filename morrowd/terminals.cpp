#include "morrowd/terminals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <utmpx.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

namespace morrow {
namespace {

// Login records are small; a file larger than this is not a list of logins.
constexpr off_t kLargestRecords = 64 << 20;

std::string ascii_printable(const std::string &text)
{
    std::string shown = text;
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    return shown;
}

// A terminal's name as a login record gives it, kept under /dev.
bool terminal_name(const std::string &line)
{
    if (line.empty() || line.front() == '/' || line.find("..") != std::string::npos)
        return false;
    for (char c : line)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/')
            return false;
    return true;
}

// The devices logins use: virtual consoles and serial lines (4), the
// console (5, 1), pseudo-terminals (136-143), USB and ACM serial lines
// (188, 166), on-chip serial lines (204) and hypervisor consoles (229).
// Never /dev/tty (5, 0), which is whoever opens it, nor /dev/ptmx (5, 2),
// which makes a new terminal.
bool login_device(dev_t device)
{
    unsigned kind = major(device), number = minor(device);
    return kind == 4 || (kind == 5 && number == 1) || (kind >= 136 && kind <= 143) || kind == 188 || kind == 166 ||
           kind == 204 || kind == 229;
}

}  // namespace

bool login_lines(const std::string &utmp, std::vector<std::string> &lines, std::string &reason)
{
    lines.clear();
    int fd = open(utmp.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // No login records: no one to tell (a container, say).
        if (errno == ENOENT)
            return true;
        reason = "cannot open " + utmp + ": " + std::strerror(errno);
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kLargestRecords) {
        int error = errno;
        reason = utmp + (S_ISREG(status.st_mode) ? ": " + std::string(std::strerror(error)) : " is not a file");
        close(fd);
        return false;
    }
    std::string data;
    data.resize(static_cast<std::size_t>(status.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = "cannot read " + utmp + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    std::set<std::string> seen;
    for (std::size_t at = 0; at + sizeof(utmpx) <= got; at += sizeof(utmpx)) {
        utmpx entry;
        std::memcpy(&entry, data.data() + at, sizeof entry);
        if (entry.ut_type != USER_PROCESS)
            continue;
        std::string line(entry.ut_line, strnlen(entry.ut_line, sizeof entry.ut_line));
        if (seen.insert(line).second)
            lines.push_back(std::move(line));
    }
    return true;
}

std::size_t tell_terminals(const std::vector<std::string> &lines, const std::string &text)
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    time_t now = time(nullptr);
    char when[64] = "";
    tm local{};
    strftime(when, sizeof when, "%a %Y-%m-%d %H:%M:%S %Z", localtime_r(&now, &local));
    std::string message = "\r\n\aBroadcast message from morrowd@" + ascii_printable(host) + " (" + when + "):\r\n\r\n" +
                          ascii_printable(text) + "\r\n\r\n";

    std::set<dev_t> told;
    std::size_t reached = 0;
    for (const std::string &line : lines) {
        if (!terminal_name(line))
            continue;
        std::string path = "/dev/" + line;
        // Looked at before it is opened: opening some devices does
        // something (a watchdog starts, a tape rewinds).
        struct stat node;
        if (lstat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode) || !login_device(node.st_rdev) ||
            told.contains(node.st_rdev))
            continue;
        int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened;
        if (fstat(fd, &opened) == 0 && S_ISCHR(opened.st_mode) && opened.st_rdev == node.st_rdev && isatty(fd) &&
            write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size())) {
            told.insert(node.st_rdev);
            reached++;
        }
        close(fd);
    }
    return reached;
}

}  // namespace morrow
