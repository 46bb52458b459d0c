/*
 * Finds a clock under sysfs and works it through its attribute files, turning their text into
 * numbers and back. The helpers open, transfer and close a file within one call, so no descriptor
 * is held between calls. Rtc::find comes first: it makes an Rtc only for a clock that has a
 * wakealarm file, and the other methods build their paths on the directory it stored. A failure
 * comes back as false or no value, with a reason that names the path.
 */
#include "morrowd/rtc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace morrow {
namespace {

std::string errno_reason(const std::string &what, const std::string &path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

// Reads to end of file, whatever the length, and strips trailing newlines and spaces. After a
// failed read `text` may hold a part, so it counts only when this returns true.
bool read_text(const std::string &path, std::string &text, std::string &reason)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = errno_reason("cannot open", path, errno);
        return false;
    }
    text.clear();
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The reason is built before close, which may overwrite errno.
            reason = errno_reason("cannot read", path, errno);
            close(fd);
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (close(fd) != 0) {
        reason = errno_reason("cannot close", path, errno);
        return false;
    }
    // "1700000000\n" becomes "1700000000", which parse_seconds takes; with the newline it would be
    // refused. An attribute holding only a newline becomes empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return true;
}

// One write(2) of the whole text: a sysfs attribute takes its value in a
// single call and answers with the driver's errno.
bool write_text(const std::string &path, const std::string &text, int &error, std::string &reason)
{
    // Without O_CREAT a missing attribute fails here instead of leaving an ordinary file in its
    // place.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        reason = errno_reason("cannot open", path, error);
        return false;
    }
    ssize_t n;
    while ((n = write(fd, text.data(), text.size())) < 0 && errno == EINTR) {
    }
    if (n < 0 || static_cast<std::size_t>(n) != text.size()) {
        // A short write sets no errno, so it is given as EIO. The rest is not sent after it, since
        // a second write would be taken as a value of its own.
        error = n < 0 ? errno : EIO;
        reason = "cannot write " + text + " to " + path + ": " + std::strerror(error);
        close(fd);
        return false;
    }
    if (close(fd) != 0) {
        error = errno;
        reason = errno_reason("cannot close", path, error);
        return false;
    }
    return true;
}

// Digits only: a sign, a space or an empty text is refused and `value` left alone. Eighteen digits
// always fit a long long, so stoll cannot throw.
bool parse_seconds(const std::string &text, long long &value)
{
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return false;
    value = std::stoll(text);
    return true;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// rtc0, rtc1, ... in numeric order.
std::vector<std::pair<long long, std::string>> numbered_clocks(const std::string &directory, std::string &reason)
{
    std::vector<std::pair<long long, std::string>> clocks;
    DIR *dir = opendir(directory.c_str());
    if (!dir) {
        reason = errno_reason("cannot open", directory, errno);
        return clocks;
    }
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // zeroed before each call.
    errno = 0;
    while (dirent *entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        long long number;
        if (name.starts_with("rtc") && parse_seconds(std::string(name.substr(3)), number))
            clocks.emplace_back(number, std::string(name));
        errno = 0;
    }
    if (errno != 0)
        reason = errno_reason("cannot read", directory, errno);
    closedir(dir);
    // Pairs compare by number first, so rtc2 comes before rtc10, which sorting by name would
    // reverse.
    std::sort(clocks.begin(), clocks.end());
    return clocks;
}

}  // namespace

// A clock asked for by name is the only one tried; there is no falling back to another.
std::optional<Rtc> Rtc::find(const std::string &sysfs, const std::string &name, std::string &reason)
{
    std::string classes = sysfs + "/class/rtc";
    if (!name.empty()) {
        std::string directory = classes + "/" + name;
        std::string alarm = directory + "/wakealarm";
        if (access(alarm.c_str(), F_OK) == 0)
            return Rtc(directory, name);
        reason = errno_reason("no wake alarm at", alarm, errno);
        return std::nullopt;
    }
    // Cleared so that an empty reason after the loop means the directory was read and no clock in
    // it qualified; an error from the listing is kept instead.
    reason.clear();
    for (const auto &[number, clock] : numbered_clocks(classes, reason))
        if (exists(classes + "/" + clock + "/wakealarm"))
            return Rtc(classes + "/" + clock, clock);
    if (reason.empty())
        reason = "no clock under " + classes + " has a wake alarm";
    return std::nullopt;
}

bool Rtc::read_now(long long &seconds, std::string &reason) const
{
    std::string path = directory_ + "/since_epoch";
    std::string text;
    if (!read_text(path, text, reason))
        return false;
    if (!parse_seconds(text, seconds)) {
        reason = path + " holds no count of seconds: \"" + text + "\"";
        return false;
    }
    return true;
}

// Clear, set, read back, in that order. When the second write fails the old alarm is already gone,
// so the clock is left with none.
bool Rtc::set_alarm(long long value, int &error, std::string &reason) const
{
    std::string path = directory_ + "/wakealarm";
    // The kernel refuses a new alarm over one that is set.
    if (!write_text(path, "0", error, reason))
        return false;
    if (value != 0 && !write_text(path, std::to_string(value), error, reason))
        return false;
    std::string text;
    if (!read_text(path, text, reason)) {
        error = 0;
        return false;
    }
    // A cleared alarm reads as nothing on a real clock.
    long long read_back = 0;
    // For 0, both an empty text and "0" pass. For any other value the same number must come back;
    // an empty text then fails, as parse_seconds refuses it.
    if (!(text.empty() && value == 0) && !(parse_seconds(text, read_back) && read_back == value)) {
        error = 0;
        reason = path + " reads \"" + text + "\" after writing " + std::to_string(value);
        return false;
    }
    return true;
}

bool Rtc::enable_wakeup(bool &changed, std::string &reason) const
{
    std::string path = directory_ + "/device/power/wakeup";
    std::string text;
    changed = false;
    if (!read_text(path, text, reason))
        return false;
    // Nothing is written when waking is already enabled, and `changed` stays false.
    if (text == "enabled")
        return true;
    int error;
    if (!write_text(path, "enabled", error, reason))
        return false;
    changed = true;
    return true;
}

}  // namespace morrow
