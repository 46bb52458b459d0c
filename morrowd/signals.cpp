#include "morrowd/signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

namespace morrow {

Signals::~Signals()
{
    source_ = Source();
    if (fd_ >= 0)
        close(fd_);
}

bool Signals::open(Loop &loop, std::string &reason)
{
    // A fault of its own (SIGSEGV and the like) is delivered by the kernel
    // whatever the mask, and the C library keeps its own signals out of a
    // filled set.
    sigset_t mask;
    sigfillset(&mask);
    // A log copied to a standard error that was closed must not end the
    // service, nor count as a signal.
    sigdelset(&mask, SIGPIPE);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0 || sigprocmask(SIG_BLOCK, &mask, nullptr) != 0 ||
        (fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
        reason = std::string("cannot take signals: ") + std::strerror(errno);
        return false;
    }
    // Before anything else that is ready: a stop is never kept waiting.
    return loop.watch(fd_, EPOLLIN, [this](std::uint32_t) { take(); }, Priority::first, source_, reason);
}

void Signals::take()
{
    signalfd_siginfo info;
    ssize_t n;
    while ((n = read(fd_, &info, sizeof info)) == sizeof info) {
        int number = static_cast<int>(info.ssi_signo);
        // Children are watched through their pidfds.
        if (number == SIGCHLD)
            continue;
        if (number == SIGTERM || number == SIGINT || number == SIGQUIT) {
            syslog(LOG_INFO, "stopping on %s", strsignal(number));
            if (on_stop)
                on_stop();
            return;
        }
        if (number == SIGHUP) {
            syslog(LOG_INFO, "%s: reading the schedule and setting the alarms again", strsignal(number));
            if (on_reload)
                on_reload();
        } else if (ignored_.insert(number).second) {
            syslog(LOG_NOTICE, "ignoring %s (signal %d)", strsignal(number), number);
        }
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        fault_.report(LOG_ERR, std::string("cannot read signals: ") + std::strerror(errno));
}

}  // namespace morrow
