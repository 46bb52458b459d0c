#include "morrowd/wall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utmpx.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

namespace morrow {
namespace {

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

}  // namespace

std::size_t wall(const std::string &utmp, const std::string &text)
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    time_t now = time(nullptr);
    char when[64] = "";
    tm local{};
    strftime(when, sizeof when, "%a %Y-%m-%d %H:%M:%S %Z", localtime_r(&now, &local));
    std::string message = "\r\n\aBroadcast message from morrowd@" + ascii_printable(host) + " (" + when + "):\r\n\r\n" +
                          ascii_printable(text) + "\r\n\r\n";

    std::set<std::string> lines;
    if (utmpxname(utmp.c_str()) != 0)
        return 0;
    setutxent();
    while (const utmpx *entry = getutxent())
        if (entry->ut_type == USER_PROCESS)
            lines.insert(std::string(entry->ut_line, strnlen(entry->ut_line, sizeof entry->ut_line)));
    endutxent();

    std::size_t reached = 0;
    for (const std::string &line : lines) {
        if (!terminal_name(line))
            continue;
        std::string path = "/dev/" + line;
        int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (isatty(fd) && write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size()))
            reached++;
        close(fd);
    }
    return reached;
}

bool NoLogin::refuse(const std::string &text, std::string &reason)
{
    if (made_)
        return true;
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return true;
        reason = "cannot make " + path_ + ": " + std::strerror(errno);
        return false;
    }
    made_ = true;
    std::string body = ascii_printable(text) + "\n";
    bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    int saved = errno;
    if (close(fd) != 0 || !written) {
        reason = "cannot write " + path_ + ": " + std::strerror(written ? errno : saved);
        return false;
    }
    return true;
}

bool NoLogin::allow(std::string &reason)
{
    if (!made_)
        return true;
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
        reason = "cannot remove " + path_ + ": " + std::strerror(errno);
        return false;
    }
    made_ = false;
    return true;
}

}  // namespace morrow
