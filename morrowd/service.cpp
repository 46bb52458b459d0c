#include "morrowd/service.h"

#include <sys/epoll.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdio>

#include "morrowd/dispatch.h"
#include "morrowd/dry_run.h"
#include "morrowd/inhibitors.h"
#include "morrowd/iso_time.h"
#include "morrowd/outcome.h"
#include "platform/schedule.h"

namespace morrow {
namespace {

// A wait never lasts longer than this, so that whatever was not noticed
// (a store on a file system without inotify, a lost event) is noticed late
// rather than never.
constexpr double kLongestWait = 300.0;

// A writer publishes its change once it is committed, which is the notice
// the service plans on. A write to the log that no publication follows
// within this long is looked at once more: its writer may have died
// between its commit and publishing it.
constexpr double kUnpublishedCheck = 2.0;

// A store that cannot be read or written is tried again after these many
// seconds, doubled at each failure up to the last: a fault that lasts, and
// the changes that failing commits themselves make, must not keep the
// service planning.
constexpr double kFirstRetry = 1.0;
constexpr double kLastRetry = 10.0;

// A writer of the store that is stopped or slow keeps the service waiting
// no longer than this: the operation fails, naming the holder, and is
// tried again after the back-off, so that signals and alarms never wait.
constexpr double kStoreWait = 0.2;

// A change to the store is read once the store has been quiet this long,
// but never later than the most after the first: files put back one by one
// (cp -a of the directory) are read together, not half copied, where a
// database written before its log would look like one put back alone.
constexpr double kStoreQuiet = 0.25;
constexpr double kStoreQuietMost = 2.0;

// How long a dry run waits for logind to say how it would go.
constexpr double kDryRunWait = 10.0;

}  // namespace

Service::Service(const Options &options)
    : options_(options),
      machine_(records_, options.sysfs),
      alarms_(records_, store_fault_),
      session_(loop_, options),
      actions_(loop_, options, session_, records_, store_fault_),
      notices_(loop_, options),
      watch_(schedule_path())
{
}

bool Service::read_inputs(std::shared_ptr<const std::vector<ScheduledEvent>> &events, double now,
                          std::string &reason)
{
    std::vector<std::string> unreadable, clock_back;
    bool read = records_.read_plan_list(events, now, true, unreadable, clock_back, reason);
    for (const std::string &text : unreadable)
        syslog(LOG_ERR, "%s", text.c_str());
    for (const std::string &text : clock_back)
        syslog(LOG_WARNING, "%s", text.c_str());
    return read;
}

bool Service::start(std::string &reason)
{
    if (!loop_.open(reason) || !signals_.open(loop_, reason))
        return false;
    alarms_.find_rtc(options_.sysfs, options_.rtc);
    machine_.set_rtc(alarms_.rtc_name());
    auto replan = [this] { plan_soon(); };
    if (!alarms_.open_wake_alarm(loop_, replan, reason) || !watch_.open(reason) ||
        !loop_.watch(watch_.fd(), EPOLLIN, [this](std::uint32_t) { take_store_notice(); }, Priority::normal,
                     watch_source_, reason) ||
        !loop_.later([this] { plan_now(); }, Priority::last, plan_, reason) ||
        !loop_.deadline(replan, Priority::normal, deadline_, reason) ||
        !loop_.deadline(replan, Priority::normal, retry_, reason) ||
        !loop_.deadline(replan, Priority::normal, follow_up_, reason) ||
        !loop_.deadline(replan, Priority::normal, quiet_, reason) || !actions_.open(reason) ||
        !notices_.open(reason))
        return false;
    signals_.on_stop = [this] { stop(); };
    signals_.on_reload = [this] { plan_soon(true); };
    loop_.on_clock_change([this] {
        // A clock set by hand, stepped, or caught up after a resume: the
        // RTC's alarm is one-shot and may be gone, so it is set again; and
        // what passed meanwhile went unseen.
        syslog(LOG_INFO, "the wall clock changed or the machine resumed; planning again");
        plan_soon(true, true);
    });
    session_.on_prepare = [this](bool shutdown, bool starting) { prepare(shutdown, starting); };
    session_.on_blocks_changed = [this] { actions_.blocks_changed(); };
    session_.on_route = [this] { actions_.route_changed(); };
    actions_.on_given_up = [this](Action action, double at) { notices_.given_up(action, at); };
    notices_.cannot = [this](Action action) {
        const std::string &said = session_.can(action);
        return !options_.command_given(action) && (said == "no" || said == "na");
    };
    notices_.powering_off = [this] { return actions_.powering_off(); };
    notices_.on_due = [this] { plan_soon(); };
    if (!session_.open(reason))
        return false;
    std::string why;
    if (!records_.publish(why))
        store_fault_.report(LOG_ERR, why);
    return true;
}

void Service::plan_soon(bool again, bool unseen)
{
    if (again)
        alarms_.set_again();
    unseen_ |= unseen;
    plan_.ask();
}

// A sleep or shutdown about to start gets the alarms set (the session lets
// its delay lock go after this); after a resume or a cancelled shutdown
// the plan is made anew.
void Service::prepare(bool shutdown, bool starting)
{
    const char *what = shutdown ? "shutdown" : "sleep";
    alarms_.set_again();
    if (starting) {
        syslog(LOG_INFO, "a %s is starting: setting the alarms", what);
        plan_now();
        // What ends it: the RTC for either, the wake alarm for a sleep.
        const Armed &armed = alarms_.armed();
        std::optional<double> first = armed.rtc;
        if (!shutdown && armed.wake && (!first || *armed.wake < *first))
            first = armed.wake;
        machine_.look(shutdown ? MachineRecord::Going::shutdown : MachineRecord::Going::sleep, first);
        actions_.started(shutdown);
    } else {
        machine_.look(MachineRecord::Going::running);
        syslog(LOG_INFO, "the %s is over; planning again", what);
        unseen_ = true;
        plan_now();
    }
}

void Service::plan_now()
{
    double now = Loop::now();
    if (!first_plan_)
        first_plan_ = now;
    if (std::exchange(unseen_, false))
        watching_since_.reset();
    std::optional<double> deadline;
    std::shared_ptr<const std::vector<ScheduledEvent>> list;
    std::string reason;
    if (read_inputs(list, now, reason)) {
        const std::vector<ScheduledEvent> &events = *list;
        // What was armed before this plan decides which passed events were
        // covered, however often the plan is made again below.
        Armed before = alarms_.armed_before_plan();
        Plan plan;
        for (;;) {
            Moment moment{now, options_.grace, alarms_.rtc_reading(), watching_since_, *first_plan_};
            plan = morrow::plan(events, moment, alarms_.can(), before);
            // Alarms first: a shutdown carried out below must find the RTC set.
            if (!options_.once)
                alarms_.arm_wake(plan);
            if (!alarms_.arm_rtc(plan, now))
                break;
        }
        alarms_.planned();
        if (options_.once && plan.wake_at)
            syslog(LOG_NOTICE, "wake alarm for %s not set: it would end with this --once run",
                   iso_time(*plan.wake_at).c_str());
        // After the alarms, which never wait for the record's write.
        machine_.look();
        dispatch(events, plan, now);
        // The status says an outcome once the list has it.
        if (machine_.decide(events, now))
            plan_soon();
        notices_.update(events);
        deadline = plan.deadline;
        announce(events, now);
    } else {
        store_fault_.report(LOG_ERR, reason);
    }
    // Whatever passes from here on is seen at the next plan, unless the
    // clock is set or the machine sleeps in between.
    watching_since_ = now;
    back_off(now);
    follow_up_.clear();
    quiet_.clear();
    first_change_.reset();
    if (!deadline_.set(std::min(deadline.value_or(now + kLongestWait), now + kLongestWait), reason))
        loop_fault_.report(LOG_ERR, reason);
}

// Whatever the plan found due or missed is recorded in one transaction,
// before anything is carried out, so that nothing is ever carried out
// twice; what is carried out is what the store's rows said.
void Service::dispatch(const std::vector<ScheduledEvent> &events, const Plan &plan, double now)
{
    std::vector<ScheduledEvent> taken;
    Lateness late;
    std::string reason;
    if (!records_.settle(events, plan, taken, late, reason)) {
        store_fault_.report(LOG_ERR, reason);
        return;
    }
    machine_.settled(taken);
    Dispatch what = morrow::dispatch(taken, late, records_.backlogs());
    for (const Dispatch::Line &line : what.lines) {
        syslog(line.priority, "%s", line.text.c_str());
        if (line.stay_awake)
            session_.stay_awake(now);
    }
    if (what.release_idle)
        session_.release_idle(*what.release_idle);
    if (what.stood_for)
        syslog(LOG_NOTICE, "%s", what.stood_for->c_str());
    if (what.carry)
        actions_.carry_out(std::move(*what.carry), now + options_.grace);
}

// A store in fault is read again when its back-off ends, however often it
// changes meanwhile.
void Service::take_store_notice()
{
    std::string reason;
    StoreWatch::Notice notice = watch_.take(reason);
    if (!reason.empty())
        loop_fault_.report(LOG_ERR, reason);
    if (retry_.at())
        return;
    if (notice == StoreWatch::Notice::changed) {
        double now = Loop::now();
        if (!first_change_)
            first_change_ = now;
        if (!quiet_.set(std::min(now + kStoreQuiet, *first_change_ + kStoreQuietMost), reason)) {
            loop_fault_.report(LOG_ERR, reason);
            plan_soon();
        }
    } else if (notice == StoreWatch::Notice::log_written && !follow_up_.at()) {
        if (!follow_up_.set(Loop::now() + kUnpublishedCheck, reason))
            loop_fault_.report(LOG_ERR, reason);
    }
}

// After a plan that could not read or write the store, the next is made
// when the back-off ends, not at the changes the store goes through.
void Service::back_off(double now)
{
    if (!store_fault_.end_round()) {
        backoff_ = 0;
        retry_.clear();
        return;
    }
    backoff_ = backoff_ == 0 ? kFirstRetry : std::min(backoff_ * 2, kLastRetry);
    std::string reason;
    if (!retry_.set(now + backoff_, reason))
        loop_fault_.report(LOG_ERR, reason);
}

void Service::announce(const std::vector<ScheduledEvent> &events, double now)
{
    auto next = std::find_if(events.begin(), events.end(), [&](const ScheduledEvent &event) {
        return event.state == EventState::pending && event.time > now;
    });
    std::string status = next == events.end() ? "No event to come"
                                              : "Next: " + next->event_type + " at " + iso_time(next->time);
    // A wake or power-on that failed is said until one succeeds.
    if (std::string failure = failure_status(events, records_.rules()); !failure.empty())
        status = failure + "; " + status;
    status = "STATUS=" + status;
    if (status == status_)
        return;
    status_ = status;
    sd_notify(0, status.c_str());
}

// The RTC alarm outlives the service; nothing else is changed on the way out.
void Service::stop()
{
    sd_notify(0, "STOPPING=1");
    machine_.look(MachineRecord::Going::stop);
    actions_.stop();
    session_.release_idle("the service is stopping");
    notices_.stop();
    loop_.exit(0);
    std::shared_ptr<const std::vector<ScheduledEvent>> list;
    std::string reason;
    double now = Loop::now();
    if (!read_inputs(list, now, reason)) {
        store_fault_.report(LOG_ERR, reason);
        return;
    }
    alarms_.set_again();
    for (;;) {
        Plan plan = morrow::plan(*list, {now, options_.grace, alarms_.rtc_reading()}, alarms_.can(), alarms_.armed());
        if (!alarms_.arm_rtc(plan, now))
            break;
    }
}

int Service::run()
{
    std::string reason;
    if (!options_.once)
        set_store_wait(kStoreWait);
    if (!start(reason)) {
        syslog(LOG_ERR, "cannot start: %s", reason.c_str());
        return 1;
    }
    if (options_.once) {
        // What came due is carried out, then the run ends.
        actions_.on_idle = [this] { loop_.exit(0); };
        plan_now();
        if (actions_.idle())
            return 0;
        return loop_.run() < 0 ? 1 : 0;
    }
    plan_now();
    sd_notify(0, "READY=1");
    int status = loop_.run();
    if (status < 0) {
        syslog(LOG_ERR, "the event loop failed: %s", strerror(-status));
        return 1;
    }
    return 0;
}

// How a sleep or shutdown would go, as the session can tell now.
std::string Service::route(Action action)
{
    const SleepMode &mode = options_.mode_of(action);
    if (session_.route(action) == Session::Route::command)
        return "run " + options_.command_line(action);
    std::string text = std::string("ask logind (") + mode.method + ")";
    if (session_.route(action) == Session::Route::waiting)
        return text + ", which does not answer now";
    const std::string &can = session_.can(action);
    if (can == "no" || can == "na")
        return text + ", but logind " + mode.can + " says " + can + ": it would be missed";
    return text;
}

int Service::dry_run()
{
    alarms_.find_rtc(options_.sysfs, options_.rtc);
    alarms_.probe_wake_alarm();
    // As the service's first plan would be now, with the rules the clock
    // is behind moved back to it.
    double now = Loop::now();
    std::shared_ptr<const std::vector<ScheduledEvent>> list;
    std::vector<std::string> unreadable, notes;
    std::string reason;
    bool read = records_.read_plan_list(list, now, false, unreadable, notes, reason);
    for (const std::string &text : unreadable)
        fprintf(stderr, "morrowd: %s\n", text.c_str());
    Armed armed;
    if (!read || !records_.read_rtc(armed.rtc, reason)) {
        fprintf(stderr, "morrowd: %s\n", reason.c_str());
        return 1;
    }
    Moment moment{now, options_.grace, alarms_.rtc_reading(), std::nullopt, now};
    Plan plan = morrow::plan(*list, moment, alarms_.can(), armed);

    // What logind would say: whether it is there, whether the machine can,
    // and who blocks each action now; waited for a while at most.
    std::vector<Inhibitor> locks;
    Deadline give_up;
    int asked = 0;
    auto answered = [&] {
        if (--asked == 0)
            loop_.exit(0);
    };
    bool ask = !options_.suspend_given || !options_.poweroff_given;
    if (ask && loop_.open(reason) && session_.open(reason) &&
        loop_.deadline([&] { loop_.exit(0); }, Priority::normal, give_up, reason) &&
        give_up.set(now + kDryRunWait, reason)) {
        session_.on_route = [&] {
            if (session_.route(Action::power_off) == Session::Route::waiting || asked > 0)
                return;
            if (session_.route(Action::power_off) == Session::Route::command &&
                session_.route(Action::suspend) == Session::Route::command)
                return loop_.exit(0);
            asked = 3;
            session_.logind().inhibitors([&](const Logind::Answer &answer, const std::vector<Inhibitor> &listed) {
                if (answer.outcome == Logind::Outcome::ok)
                    locks = listed;
                answered();
            });
            for (Action action : {Action::suspend, Action::power_off})
                session_.logind().can(options_.mode_of(action).can,
                                      [&, action](const Logind::Answer &answer, const std::string &said) {
                                          if (answer.outcome == Logind::Outcome::ok)
                                              session_.heard_can(action, said);
                                          answered();
                                      });
        };
        session_.on_route();
        loop_.run();
    }
    auto way = [&](Action action) {
        std::string text = route(action);
        std::string blocked = session_.route(action) == Session::Route::logind ? blocking(locks, action) : "";
        return blocked.empty() ? text : text + ", blocked now by " + blocked;
    };
    print_dry_run(stdout, {*list, records_.rules(), records_.backlogs(), notes, moment, alarms_.can(), plan,
                           alarms_.rtc_name(),
                           way(Action::suspend), way(Action::power_off)});
    return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace morrow
