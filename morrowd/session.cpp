#include "morrowd/session.h"

#include <sys/epoll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "morrowd/iso_time.h"

namespace morrow {
namespace {

// The bus is tried again after these many seconds, doubled each time up to
// the last, until it answers.
constexpr double kFirstReconnect = 1.0;
constexpr double kLastReconnect = 30.0;

void close_lock(int &fd)
{
    if (fd >= 0)
        close(std::exchange(fd, -1));
}

}  // namespace

Session::~Session()
{
    drop_locks();
}

bool Session::open(std::string &reason)
{
    if (!loop_.deadline([this] { connect(); }, Priority::normal, reconnect_, reason) ||
        !loop_.deadline([this] { release_idle("its time is over"); }, Priority::normal, idle_end_, reason) ||
        !loop_.later(
            [this] {
                logind_.disconnect();
                drop_locks();
                if (present_)
                    reconnect_later();
                if (on_route)
                    on_route();
            },
            Priority::normal, lost_, reason) ||
        // After what the bus has queued (the answer to a request of the
        // service's own, sent after the signal).
        !loop_.later([this] { take_prepared(); }, Priority::last, prepared_later_, reason))
        return false;
    logind_.on_owner = [this](bool present, const std::string &why) { owner(present, why); };
    logind_.on_lost = [this](const std::string &why) { lost(why); };
    logind_.on_prepare = [this](bool shutdown, bool starting) { prepared(shutdown, starting); };
    logind_.on_blocks_changed = [this] {
        if (on_blocks_changed)
            on_blocks_changed();
    };
    connect();
    return true;
}

Session::Route Session::route(Action action) const
{
    if (options_.command_given(action) || absent_)
        return Route::command;
    return ready_ ? Route::logind : Route::waiting;
}

void Session::connect()
{
    std::string reason;
    generation_++;
    if (logind_.connect(reason))
        return;
    if (present_) {
        // The bus restarting: logind is still this machine's.
        fault_.report(LOG_WARNING, "the connection to logind was lost: " + reason + "; trying again");
        reconnect_later();
        return;
    }
    owner(false, reason);
}

void Session::owner(bool present, const std::string &why)
{
    bool commands = options_.suspend_given && options_.poweroff_given;
    if (present) {
        ready_ = present_ = true;
        absent_ = false;
        backoff_ = 0;
        fault_.clear();
        syslog(LOG_INFO, "logind answers%s", commands ? "" : ": sleep and shutdown events are asked of it");
        // Asked before the locks are taken: what users are told depends on it.
        for (Action action : {Action::suspend, Action::power_off})
            logind_.can(options_.mode_of(action).can,
                        [this, action](const Logind::Answer &answer, const std::string &said) {
                            if (answer.outcome == Logind::Outcome::ok)
                                heard_can(action, said);
                        });
        take_delay_lock();
        if (idle_until_)
            take_idle_lock();
    } else if (!why.empty() && !present_) {
        absent_ = true;
        fault_.report(LOG_WARNING, "no logind (" + why + "): " +
                                       (commands ? "no lock is taken"
                                                 : "sleep and shutdown events run " + options_.suspend + " and " +
                                                       options_.poweroff));
    } else {
        if (std::exchange(ready_, false))
            syslog(LOG_WARNING, "logind left the system bus; waiting for it to come back");
        drop_locks();
    }
    if (on_route)
        on_route();
}

void Session::lost(const std::string &why)
{
    ready_ = false;
    // Not from within the bus's own dispatch.
    lost_.ask();
    if (present_)
        fault_.report(LOG_WARNING, why);
    else
        owner(false, "the system bus closed the connection");
}

void Session::reconnect_later()
{
    backoff_ = backoff_ == 0 ? kFirstReconnect : std::min(backoff_ * 2, kLastReconnect);
    std::string reason;
    if (!reconnect_.set(Loop::now() + backoff_, reason))
        syslog(LOG_ERR, "%s", reason.c_str());
}

void Session::drop_locks()
{
    close_lock(delay_lock_);
    close_lock(idle_lock_);
    delay_asked_ = idle_asked_ = false;
}

// Before anyone's sleep or shutdown, the RTC is made to hold the next
// power-on: logind waits for this lock, which is let go once it does.
void Session::take_delay_lock()
{
    if (options_.once || options_.dry_run || !ready_ || delay_lock_ >= 0 || delay_asked_ || handled_[0] || handled_[1])
        return;
    delay_asked_ = true;
    logind_.inhibit("sleep:shutdown", "setting the RTC for the next power-on", "delay",
                    [this, generation = generation_](const Logind::Answer &answer, int fd) {
                        if (generation != generation_) {
                            close_lock(fd);
                            return;
                        }
                        delay_asked_ = false;
                        if (answer.outcome != Logind::Outcome::ok)
                            syslog(LOG_WARNING, "cannot take a delay lock: %s", answer.reason.c_str());
                        else if (handled_[0] || handled_[1])
                            close_lock(fd);  // a sleep or shutdown started meanwhile
                        else
                            delay_lock_ = fd;
                    });
}

void Session::take_idle_lock()
{
    if (idle_lock_ >= 0 || idle_asked_ || !ready_)
        return;
    idle_asked_ = true;
    logind_.inhibit("idle", "woken for a scheduled event", "block",
                    [this, generation = generation_](const Logind::Answer &answer, int fd) {
                        if (generation != generation_) {
                            close_lock(fd);
                            return;
                        }
                        idle_asked_ = false;
                        if (answer.outcome != Logind::Outcome::ok) {
                            syslog(LOG_WARNING, "cannot keep the machine awake: %s", answer.reason.c_str());
                        } else if (!idle_until_) {
                            close_lock(fd);  // let go before it came
                        } else {
                            idle_lock_ = fd;
                            syslog(LOG_INFO, "keeping the machine awake until %s", iso_time(*idle_until_).c_str());
                        }
                    });
}

// After a timed wake an idle policy must not put the machine straight back
// to sleep: an idle lock is held for a while, longer for a later wake.
void Session::stay_awake(double now)
{
    if (options_.stay_awake <= 0 || options_.once || !ready_)
        return;
    idle_until_ = now + options_.stay_awake;
    std::string reason;
    if (!idle_end_.set(*idle_until_, reason))
        syslog(LOG_ERR, "%s", reason.c_str());
    if (idle_lock_ >= 0)
        syslog(LOG_INFO, "keeping the machine awake until %s", iso_time(*idle_until_).c_str());
    else
        take_idle_lock();
}

void Session::release_idle(const std::string &why)
{
    idle_until_.reset();
    idle_end_.clear();
    if (idle_lock_ < 0)
        return;
    close_lock(idle_lock_);
    syslog(LOG_INFO, "no longer keeping the machine awake: %s", why.c_str());
}

void Session::prepared(bool shutdown, bool starting)
{
    latest_[shutdown] = starting;
    saw_start_[shutdown] |= starting;
    prepared_later_.ask();
}

// What logind said since the loop last looked, one change of state per
// kind however many signals said it.
void Session::take_prepared()
{
    for (bool shutdown : {false, true}) {
        bool start = std::exchange(saw_start_[shutdown], false);
        std::optional<bool> latest = std::exchange(latest_[shutdown], std::nullopt);
        if (start && !handled_[shutdown]) {
            handled_[shutdown] = true;
            if (on_prepare)
                on_prepare(shutdown, true);
            close_lock(delay_lock_);
        }
        if (latest == false && handled_[shutdown]) {
            handled_[shutdown] = false;
            take_delay_lock();
            if (on_prepare)
                on_prepare(shutdown, false);
        }
    }
}

}  // namespace morrow
