#include "morrowd/notices.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <limits.h>

#include "morrowd/terminals.h"
#include "platform/power_event.h"

namespace morrow {

Notices::Notices(Loop &loop, const Options &options)
    : loop_(loop),
      options_(options),
      warnings_(options.warn, options.sleep_mode->name),
      nologin_(options.runtime_dir + "/nologin", "The system is going down for a scheduled power-off.")
{
}

Notices::~Notices()
{
    inotify_source_ = Source();
    if (inotify_ >= 0)
        close(inotify_);
    if (lock_ >= 0)
        close(lock_);
}

bool Notices::open(std::string &reason)
{
    if (options_.once || options_.warn <= 0)
        return true;
    if (!loop_.deadline([this] { due(); }, Priority::normal, next_, reason))
        return false;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
        reason = std::string("inotify_init1: ") + std::strerror(errno);
        return false;
    }
    return loop_.watch(
        inotify_, EPOLLIN,
        [this](std::uint32_t) {
            alignas(inotify_event) char buffer[4096];
            bool nologin = false;
            ssize_t n;
            while ((n = read(inotify_, buffer, sizeof buffer)) > 0)
                for (char *at = buffer; at < buffer + n;) {
                    auto *event = reinterpret_cast<inotify_event *>(at);
                    nologin |= event->len > 0 && std::strcmp(event->name, "nologin") == 0;
                    at += sizeof(inotify_event) + event->len;
                }
            // The service's own removed, or another's gone.
            if (nologin)
                due();
        },
        Priority::normal, inotify_source_, reason);
}

// Another instance on this machine tells users as well: the one that
// holds the lock does, so that each message is said once.
bool Notices::speaking()
{
    if (lock_ >= 0)
        return true;
    std::string path = options_.runtime_dir + "/morrowd.notices.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        fault_.report(LOG_ERR, "cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            fault_.report(LOG_ERR, "cannot lock " + path + ": " + std::strerror(errno));
        close(fd);
        return false;
    }
    lock_ = fd;
    return true;
}

void Notices::watch_nologin(bool on)
{
    if (on == (nologin_watch_ >= 0) || inotify_ < 0)
        return;
    if (!on) {
        inotify_rm_watch(inotify_, nologin_watch_);
        nologin_watch_ = -1;
        return;
    }
    nologin_watch_ = inotify_add_watch(inotify_, options_.runtime_dir.c_str(),
                                       IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
    if (nologin_watch_ < 0)
        fault_.report(LOG_ERR, "cannot watch " + options_.runtime_dir + ": " + std::strerror(errno));
}

void Notices::due()
{
    if (on_due)
        on_due();
}

void Notices::tell(const std::string &text)
{
    std::vector<std::string> lines;
    std::string reason;
    if (!login_lines(options_.runtime_dir + "/utmp", lines, reason))
        fault_.report(LOG_WARNING, reason);
    std::size_t reached = tell_terminals(lines, text);
    syslog(LOG_INFO, "told %zu terminal%s: %s", reached, reached == 1 ? "" : "s", text.c_str());
}

// Logged-in users hear of a sleep or shutdown before it comes, and logins
// are refused in the last minutes before a shutdown. The text names the
// action and its time, never anything from the list.
void Notices::update(const std::vector<ScheduledEvent> &events)
{
    if (options_.once || options_.warn <= 0 || !speaking())
        return;
    double now = Loop::now();
    // An action that cannot happen is not announced (and, announced
    // before, is off): the list is copied without it only then.
    bool no_sleep = cannot && cannot(Action::suspend), no_power_off = cannot && cannot(Action::power_off);
    std::vector<ScheduledEvent> kept;
    if (no_sleep || no_power_off)
        std::copy_if(events.begin(), events.end(), std::back_inserter(kept), [&](const ScheduledEvent &event) {
            return !(no_sleep && is_type(event.event_type, EventType::sleep)) && !(no_power_off && is_type(event.event_type, EventType::shutdown));
        });
    const std::vector<ScheduledEvent> &told = no_sleep || no_power_off ? kept : events;
    for (const std::string &text : warnings_.take(told, now))
        tell(text);
    std::string reason;
    if (std::optional<double> next = warnings_.next(told, now)) {
        if (!next_.set(*next, reason))
            fault_.report(LOG_ERR, reason);
    } else {
        next_.clear();
    }
    bool refusing = Warnings::refuse_logins(told, now) || (powering_off && powering_off());
    watch_nologin(refusing);
    if (!(refusing ? nologin_.refuse(reason) : nologin_.allow(reason)))
        fault_.report(LOG_ERR, reason);
}

void Notices::given_up(Action action, double at)
{
    if (options_.once || !speaking())
        return;
    if (std::optional<std::string> text = warnings_.off(type_word(action == Action::power_off ? EventType::shutdown : EventType::sleep), at))
        tell(*text);
    // Logins are allowed again, unless another shutdown is near.
    due();
}

void Notices::stop()
{
    std::string reason;
    if (!nologin_.allow(reason))
        syslog(LOG_ERR, "%s", reason.c_str());
}

}  // namespace morrow
