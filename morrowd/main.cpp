// morrowd: carry out the machine-wide schedule of power events.
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morrowd/command.h"
#include "morrowd/dry_run.h"
#include "morrowd/iso_time.h"
#include "morrowd/logind.h"
#include "morrowd/planner.h"
#include "morrowd/rtc.h"
#include "morrowd/rule_occurrences.h"
#include "morrowd/store_watch.h"
#include "morrowd/timer.h"
#include "morrowd/wall.h"
#include "morrowd/warnings.h"
#include "platform/date.h"
#include "platform/schedule.h"

namespace {

const char kUsage[] =
    "usage: morrowd [--once] [--dry-run] [--grace SECONDS] [--sysfs DIR] [--rtc NAME]\n"
    "               [--sleep-mode MODE] [--warn MINUTES] [--stay-awake MINUTES] [--runtime-dir DIR]\n"
    "               [--suspend-command CMD] [--poweroff-command CMD]\n"
    "\tcarry out the scheduled power events at their times\n"
    "\t--once                  carry out what is due, arm the RTC, and exit\n"
    "\t--dry-run               print what would be done and when; change nothing\n"
    "\t--grace SECONDS         how late a sleep or shutdown may still run (default 60)\n"
    "\t--sysfs DIR             where sysfs is (default /sys)\n"
    "\t--rtc NAME              the RTC to power on with (default: the first rtcN with a wake alarm)\n"
    "\t--sleep-mode MODE       suspend, hibernate, hybrid-sleep or suspend-then-hibernate\n"
    "\t                        for a sleep event (default suspend)\n"
    "\t--warn MINUTES          tell logged-in users this long before a sleep or shutdown, and a\n"
    "\t                        minute before (default 5; 0: never)\n"
    "\t--stay-awake MINUTES    after a timed wake, keep an idle policy from putting the\n"
    "\t                        machine back to sleep this long (default 10; 0: not at all)\n"
    "\t--runtime-dir DIR       where the login records (utmp) and nologin are (default /run)\n"
    "\t--suspend-command CMD   run for a sleep event (default: ask logind, else \"systemctl suspend\")\n"
    "\t--poweroff-command CMD  run for a shutdown event (default: ask logind, else \"systemctl poweroff\")\n"
    "\t-h, --help              show this text\n"
    "\t--version               show the version\n";

[[noreturn]] void usage(FILE *out, int status)
{
    fputs(kUsage, out);
    exit(status);
}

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

// A suspend or power-off whose command failed (another sleep or shutdown
// under way, say) is tried again this often while the grace window from
// its first try lasts.
constexpr double kActionRetry = 2.0;

// How a sleep event sleeps: logind's method for it, the question that
// tells whether the machine can, and systemctl's verb where no logind
// answers.
struct SleepMode {
    const char *name;
    const char *method;
    const char *can;
    const char *verb;
};
constexpr SleepMode kSleepModes[] = {
    {"suspend", "SuspendWithFlags", "CanSuspend", "suspend"},
    {"hibernate", "HibernateWithFlags", "CanHibernate", "hibernate"},
    {"hybrid-sleep", "HybridSleepWithFlags", "CanHybridSleep", "hybrid-sleep"},
    {"suspend-then-hibernate", "SuspendThenHibernateWithFlags", "CanSuspendThenHibernate", "suspend-then-hibernate"},
};
constexpr SleepMode kPowerOff = {"power-off", "PowerOffWithFlags", "CanPowerOff", "poweroff"};

struct Options {
    bool once = false;
    bool dry_run = false;
    double grace = 60.0;
    std::string sysfs = "/sys";
    std::string rtc;
    const SleepMode *sleep_mode = &kSleepModes[0];
    double stay_awake = 600;  // seconds
    double warn = 300;        // seconds
    std::string runtime_dir = "/run";
    // Given on the command line, the commands run whatever logind says;
    // else they are what runs where no logind answers.
    std::string suspend = "systemctl suspend";
    std::string poweroff = "systemctl poweroff";
    bool suspend_given = false, poweroff_given = false;
};

bool parse_seconds(const char *text, double &value)
{
    // strtod would also take leading blanks, a sign, "inf" and "nan".
    if (!std::isdigit(static_cast<unsigned char>(*text)) && *text != '.')
        return false;
    char *end = nullptr;
    errno = 0;
    value = strtod(text, &end);
    return *end == '\0' && errno == 0 && std::isfinite(value) && value >= 0 &&
           !std::strchr(text, 'x') && !std::strchr(text, 'X');
}

Options parse_options(int argc, char **argv)
{
    enum { kGrace = 256, kSysfs, kRtc, kSleepMode, kWarn, kStayAwake, kRuntimeDir, kSuspend, kPoweroff, kVersion };
    static const option kLong[] = {
        {"once", no_argument, nullptr, 'o'},
        {"dry-run", no_argument, nullptr, 'n'},
        {"grace", required_argument, nullptr, kGrace},
        {"sysfs", required_argument, nullptr, kSysfs},
        {"rtc", required_argument, nullptr, kRtc},
        {"sleep-mode", required_argument, nullptr, kSleepMode},
        {"warn", required_argument, nullptr, kWarn},
        {"stay-awake", required_argument, nullptr, kStayAwake},
        {"runtime-dir", required_argument, nullptr, kRuntimeDir},
        {"suspend-command", required_argument, nullptr, kSuspend},
        {"poweroff-command", required_argument, nullptr, kPoweroff},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;
    int c;
    // '+': options end at the first operand, and there must be none.
    while ((c = getopt_long(argc, argv, "+h", kLong, nullptr)) != -1) {
        switch (c) {
        case 'o': options.once = true; break;
        case 'n': options.dry_run = true; break;
        case kGrace:
            if (!parse_seconds(optarg, options.grace))
                usage(stderr, 2);
            break;
        case kSysfs: options.sysfs = optarg; break;
        case kRtc: options.rtc = optarg; break;
        case kSleepMode: {
            auto mode = std::find_if(std::begin(kSleepModes), std::end(kSleepModes),
                                     [](const SleepMode &mode) { return std::strcmp(mode.name, optarg) == 0; });
            if (mode == std::end(kSleepModes))
                usage(stderr, 2);
            options.sleep_mode = mode;
            if (!options.suspend_given)
                options.suspend = std::string("systemctl ") + mode->verb;
            break;
        }
        // Minutes, a fraction of one too.
        case kWarn:
        case kStayAwake: {
            double &seconds = c == kWarn ? options.warn : options.stay_awake;
            if (!parse_seconds(optarg, seconds))
                usage(stderr, 2);
            seconds *= 60;
            break;
        }
        case kRuntimeDir: options.runtime_dir = optarg; break;
        case kSuspend:
            options.suspend = optarg;
            options.suspend_given = true;
            break;
        case kPoweroff:
            options.poweroff = optarg;
            options.poweroff_given = true;
            break;
        case 'h': usage(stdout, 0);
        case kVersion:
            puts("morrowd " MORROW_VERSION);
            exit(0);
        default: usage(stderr, 2);
        }
    }
    if (optind != argc || options.sysfs.empty() || options.runtime_dir.empty() ||
        options.rtc.find('/') != std::string::npos ||
        options.rtc == "." || options.rtc == ".." || morrow::split_command(options.suspend).empty() ||
        morrow::split_command(options.poweroff).empty())
        usage(stderr, 2);
    return options;
}

// A fault that lasts is logged when it starts and when its reason changes,
// not at every plan.
class Fault {
public:
    void report(int priority, const std::string &reason)
    {
        reported_ = true;
        if (reason == last_)
            return;
        syslog(priority, "%s", reason.c_str());
        last_ = reason;
    }
    void clear() { last_.clear(); }

    // Whether anything was reported since the last round; a round without
    // a report ends the fault, whichever of several steps reported it.
    bool end_round()
    {
        if (!std::exchange(reported_, false)) {
            clear();
            return false;
        }
        return true;
    }

private:
    std::string last_;
    bool reported_ = false;
};

class Service {
public:
    explicit Service(const Options &options)
        : options_(options),
          suspend_(morrow::split_command(options.suspend)),
          poweroff_(morrow::split_command(options.poweroff)),
          warnings_(options.warn, options.sleep_mode->name),
          nologin_(options.runtime_dir + "/nologin"),
          watch_(morrow::schedule_path())
    {
    }

    int run();
    int dry_run();

private:
    bool start(std::string &reason);
    void find_rtc();
    void open_wake_alarm();
    void step();
    void back_off(double now);
    void set_deadline(double now);
    void arm_wake(const morrow::Plan &plan);
    bool arm_rtc(const morrow::Plan &plan, double now);
    void record_rtc(std::optional<double> target);
    void settle(const std::vector<morrow::ScheduledEvent> &events, const morrow::Plan &plan);
    // A suspend or power-off, the events recorded done for it (as they are
    // recorded missed if it never happens), and until when it may be tried
    // again.
    struct Attempt {
        morrow::Action action;
        std::string what;
        std::vector<morrow::Settlement> events;
        double until;
        double at = 0;  // when it is to be tried again
    };
    const std::string &command_line(morrow::Action action) const;
    const SleepMode &mode_of(morrow::Action action) const;
    bool command_given(morrow::Action action) const;
    bool through_logind(morrow::Action action);
    std::string route(morrow::Action action, bool connected);
    std::string blockers(morrow::Action action);
    void connect_logind();
    void take_logind();
    void hold_delay_lock();
    void stay_awake(double now);
    void warn(const std::vector<morrow::ScheduledEvent> &events, double now);
    void release_idle_lock(const char *why);
    void carry_out(Attempt attempt);
    void failed(Attempt attempt, const std::string &why);
    void give_up(const Attempt &attempt, const std::string &why);
    void retry_actions(double now);
    void stop();
    void reap(bool block);
    void announce(const std::vector<morrow::ScheduledEvent> &events, double now);
    bool read_store(std::shared_ptr<const std::vector<morrow::ScheduledEvent>> &events);
    bool read_rules();
    bool read_plan_list(std::shared_ptr<const std::vector<morrow::ScheduledEvent>> &events);
    morrow::Armed armed_before_plan();
    std::optional<long long> rtc_reading();
    bool take_signals(bool &reload);

    const Options &options_;
    std::vector<std::string> suspend_, poweroff_;
    morrow::Warnings warnings_;
    morrow::NoLogin nologin_;
    std::optional<double> warn_at_;  // when the next warning is due
    std::optional<morrow::Rtc> rtc_;
    morrow::Capabilities can_;
    morrow::Armed armed_;
    std::optional<long long> rtc_written_;
    std::optional<double> recorded_rtc_;  // the RTC alarm as the store keeps it
    bool rearm_ = true;
    std::optional<double> first_plan_;
    std::optional<double> watching_since_;
    double backoff_ = 0;
    std::optional<double> retry_at_;  // while the store is in fault
    std::set<int> ignored_;           // signals logged as ignored
    morrow::Timer wake_alarm_, deadline_;
    morrow::StoreWatch watch_;
    std::vector<morrow::RepeatRule> rules_;
    morrow::RuleCalendars calendars_;
    std::set<std::string> unreadable_rules_;  // logged
    morrow::Logind logind_;
    // PrepareForSleep and PrepareForShutdown as they arrived, handled once
    // the bus is done dispatching.
    std::vector<std::pair<bool, bool>> prepared_;
    bool blocks_changed_ = false;
    int delay_lock_ = -1;  // held while no sleep or shutdown is under way
    int idle_lock_ = -1;   // held for a while after a timed wake
    std::optional<double> idle_until_;
    Fault logind_fault_;
    int signals_ = -1;
    std::optional<double> plan_deadline_, follow_up_;
    std::map<pid_t, Attempt> children_;
    std::vector<Attempt> retries_;
    std::string status_;
    Fault store_fault_, rtc_fault_, rtc_read_fault_, wakeup_fault_, loop_fault_;
};

void Service::find_rtc()
{
    std::string reason;
    rtc_ = morrow::Rtc::find(options_.sysfs, options_.rtc, reason);
    can_.rtc = rtc_.has_value();
    if (!rtc_)
        syslog(LOG_WARNING, "no RTC, power-on events cannot be armed: %s", reason.c_str());
}

void Service::open_wake_alarm()
{
    std::string reason;
    can_.wake_alarm = wake_alarm_.open(CLOCK_REALTIME_ALARM, false, reason);
    if (!can_.wake_alarm)
        // The deadline timer still ends the wait at a wake event's time.
        syslog(LOG_WARNING, "wake from suspend is unavailable, wake events are kept on CLOCK_REALTIME: %s",
               reason.c_str());
}

bool Service::read_store(std::shared_ptr<const std::vector<morrow::ScheduledEvent>> &events)
{
    std::string reason;
    if (!morrow::read_schedule(events, reason)) {
        store_fault_.report(LOG_ERR, "cannot read the schedule: " + reason);
        return false;
    }
    return true;
}

bool Service::read_rules()
{
    std::string reason;
    if (!morrow::read_rules(rules_, reason)) {
        store_fault_.report(LOG_ERR, "cannot read the repeating rules: " + reason);
        return false;
    }
    return true;
}

// The events, with each repeating rule's next occurrence among them.
bool Service::read_plan_list(std::shared_ptr<const std::vector<morrow::ScheduledEvent>> &events)
{
    if (!read_store(events) || !read_rules())
        return false;
    if (rules_.empty())
        return true;
    std::vector<std::string> unreadable;
    std::vector<const morrow::RuleCalendar *> calendars = calendars_.read(rules_, unreadable);
    for (const std::string &text : unreadable)
        if (unreadable_rules_.insert(text).second)
            syslog(LOG_ERR, "%s", text.c_str());
    events = std::make_shared<const std::vector<morrow::ScheduledEvent>>(
        morrow::with_occurrences(*events, rules_, calendars));
    return true;
}

// The RTC holds one alarm, whichever instance or earlier run set it: an
// alarm the store says is set counts as armed here too, so that a power-on
// it powered the machine on for, or that another instance armed, is done.
morrow::Armed Service::armed_before_plan()
{
    std::string reason;
    std::optional<double> recorded;
    if (morrow::read_rtc_alarm(recorded, reason))
        armed_.rtc = recorded_rtc_ = recorded;
    else
        store_fault_.report(LOG_ERR, "cannot read the RTC alarm the store keeps: " + reason);
    return armed_;
}

std::optional<long long> Service::rtc_reading()
{
    if (!rtc_)
        return std::nullopt;
    long long seconds;
    std::string reason;
    if (!rtc_->read_now(seconds, reason)) {
        rtc_read_fault_.report(LOG_ERR, "RTC " + rtc_->name() + ": " + reason);
        return std::nullopt;
    }
    rtc_read_fault_.clear();
    return seconds;
}

int Service::dry_run()
{
    find_rtc();
    std::string reason;
    morrow::Timer probe;
    can_.wake_alarm = probe.open(CLOCK_REALTIME_ALARM, false, reason);
    std::vector<morrow::ScheduledEvent> events;
    if (!morrow::read_schedule(events, reason)) {
        fprintf(stderr, "morrowd: cannot read the schedule: %s\n", reason.c_str());
        return 1;
    }
    if (!morrow::read_rules(rules_, reason)) {
        fprintf(stderr, "morrowd: cannot read the repeating rules: %s\n", reason.c_str());
        return 1;
    }
    std::vector<std::string> unreadable;
    std::vector<const morrow::RuleCalendar *> calendars = calendars_.read(rules_, unreadable);
    for (const std::string &text : unreadable)
        fprintf(stderr, "morrowd: %s\n", text.c_str());
    events = morrow::with_occurrences(events, rules_, calendars);
    morrow::Armed armed;
    if (!morrow::read_rtc_alarm(armed.rtc, reason)) {
        fprintf(stderr, "morrowd: cannot read the RTC alarm the store keeps: %s\n", reason.c_str());
        return 1;
    }
    // As the service's first plan would be now.
    double now = CFAbsoluteTimeGetCurrent();
    morrow::Moment moment{now, options_.grace, rtc_reading(), std::nullopt, now};
    morrow::Plan plan = morrow::plan(events, moment, can_, armed);
    bool connected = false;
    if (!options_.suspend_given || !options_.poweroff_given)
        connected = logind_.connect(reason);
    morrow::print_dry_run(stdout, {events, rules_, moment, can_, plan, rtc_ ? rtc_->name() : "",
                                   route(morrow::Action::suspend, connected),
                                   route(morrow::Action::power_off, connected)});
    return fflush(stdout) == 0 ? 0 : 1;
}

bool Service::start(std::string &reason)
{
    find_rtc();
    open_wake_alarm();
    if (!deadline_.open(CLOCK_REALTIME, true, reason) || !watch_.open(reason))
        return false;
    if (!options_.once)
        connect_logind();
    // What other users read may have been left behind by a crash or torn
    // by a power cut; it is written whole from the store once per start.
    std::string why;
    if (!morrow::publish_schedule(why))
        store_fault_.report(LOG_ERR, "cannot publish the schedule: " + why);
    // Every signal that can be blocked is read here, so that none ends the
    // service without the RTC set. A fault of its own (SIGSEGV and the like)
    // is delivered by the kernel whatever the mask, and the C library keeps
    // its own signals out of a filled set.
    sigset_t mask;
    sigfillset(&mask);
    // A log copied to a standard error that was closed must not end the
    // service, nor count as a signal.
    sigdelset(&mask, SIGPIPE);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0 || sigprocmask(SIG_BLOCK, &mask, nullptr) != 0 ||
        (signals_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
        reason = std::string("cannot take signals: ") + strerror(errno);
        return false;
    }
    return true;
}

void Service::arm_wake(const morrow::Plan &plan)
{
    if (!can_.wake_alarm || (plan.wake_at == armed_.wake && !rearm_))
        return;
    std::string reason;
    std::optional<double> unix_time;
    if (plan.wake_at)
        unix_time = *plan.wake_at + kCFAbsoluteTimeIntervalSince1970;
    if (!wake_alarm_.set(unix_time, reason)) {
        syslog(LOG_ERR, "cannot set the wake alarm: %s", reason.c_str());
        armed_.wake.reset();
        return;
    }
    if (plan.wake_at)
        syslog(LOG_INFO, "wake alarm armed for %s", morrow::iso_time(*plan.wake_at).c_str());
    else if (armed_.wake)
        syslog(LOG_INFO, "wake alarm cleared: no wake event to come");
    armed_.wake = plan.wake_at;
}

// True when the RTC's reach was learnt anew and the plan must be made again.
bool Service::arm_rtc(const morrow::Plan &plan, double now)
{
    if (!rtc_ || !plan.rtc_value)
        return false;
    long long value = *plan.rtc_value;
    std::optional<double> target = value ? plan.poweron_at : std::nullopt;
    // The RTC counts whole seconds and is read apart from the system clock:
    // the same alarm may come out a second either way.
    if (!rearm_ && rtc_written_ && armed_.rtc == target && (value ? std::llabs(*rtc_written_ - value) <= 1
                                                                   : *rtc_written_ == 0))
        return false;
    std::string reason;
    if (value != 0) {
        bool changed = false;
        if (!rtc_->enable_wakeup(changed, reason))
            wakeup_fault_.report(LOG_WARNING, "RTC " + rtc_->name() + " may not wake the machine: " + reason);
        else if (changed)
            syslog(LOG_NOTICE, "RTC %s set to wake the machine (device/power/wakeup was not enabled)",
                   rtc_->name().c_str());
    }
    int error = 0;
    if (!rtc_->set_alarm(value, error, reason)) {
        // The old alarm was cleared before the new one was written.
        armed_.rtc.reset();
        rtc_written_.reset();
        record_rtc(std::nullopt);
        double ahead = target ? *target - now : 0;
        std::optional<double> reach = morrow::reach_after_refusal(ahead);
        if (error == EINVAL && target && reach) {
            can_.rtc_reach = reach;
            syslog(LOG_WARNING, "RTC %s refuses an alarm %s ahead (%s); arming it when %s ahead",
                   rtc_->name().c_str(), morrow::duration(ahead).c_str(), reason.c_str(),
                   morrow::duration(*can_.rtc_reach).c_str());
            return true;
        }
        rtc_fault_.report(LOG_ERR, "cannot arm RTC " + rtc_->name() + ": " + reason);
        return false;
    }
    rtc_fault_.clear();
    if (target)
        syslog(LOG_INFO, "RTC %s armed for %s: wakealarm %lld", rtc_->name().c_str(),
               morrow::iso_time(*target).c_str(), value);
    else if (rtc_written_ != 0)
        syslog(LOG_INFO, "RTC %s alarm cleared: no power-on event %s", rtc_->name().c_str(),
               plan.poweron_at ? "within its reach" : "to come");
    rtc_written_ = value;
    armed_.rtc = target;
    record_rtc(target);
    return false;
}

void Service::record_rtc(std::optional<double> target)
{
    if (target == recorded_rtc_)
        return;
    std::string reason;
    if (morrow::record_rtc_alarm(target, reason))
        recorded_rtc_ = target;
    else
        store_fault_.report(LOG_ERR, "cannot record the RTC alarm: " + reason);
}

const std::string &Service::command_line(morrow::Action action) const
{
    return action == morrow::Action::suspend ? options_.suspend : options_.poweroff;
}

const SleepMode &Service::mode_of(morrow::Action action) const
{
    return action == morrow::Action::suspend ? *options_.sleep_mode : kPowerOff;
}

bool Service::command_given(morrow::Action action) const
{
    return action == morrow::Action::suspend ? options_.suspend_given : options_.poweroff_given;
}

// A command given on the command line is run; else logind is asked where
// it answers, and the default command run where it does not.
bool Service::through_logind(morrow::Action action)
{
    if (command_given(action))
        return false;
    if (!logind_.connected())
        connect_logind();
    return logind_.connected();
}

std::string Service::route(morrow::Action action, bool connected)
{
    if (command_given(action) || !connected)
        return "run " + command_line(action);
    std::string text = std::string("ask logind (") + mode_of(action).method + ")";
    std::string blocked = blockers(action);
    return blocked.empty() ? text : text + ", blocked now by " + blocked;
}

// Who holds the block locks that stop the action, as logind lists them.
std::string Service::blockers(morrow::Action action)
{
    std::vector<morrow::Inhibitor> inhibitors;
    std::string reason;
    if (!logind_.inhibitors(inhibitors, reason))
        return "";
    std::string what = action == morrow::Action::suspend ? "sleep" : "shutdown", text;
    for (const morrow::Inhibitor &inhibitor : inhibitors) {
        std::string listed = ":" + inhibitor.what + ":";
        if (inhibitor.mode != "block" || listed.find(":" + what + ":") == std::string::npos)
            continue;
        text += (text.empty() ? "" : "; ") + inhibitor.who + " (" + inhibitor.why + ", pid " +
                std::to_string(inhibitor.pid) + ")";
    }
    return text;
}

void Service::connect_logind()
{
    std::string reason;
    bool commands = options_.suspend_given && options_.poweroff_given;
    if (!logind_.connect(reason)) {
        logind_fault_.report(LOG_WARNING, "no logind (" + reason + "): " +
                                              (commands ? "no lock is taken" :
                                                          "sleep and shutdown events run " + options_.suspend +
                                                              " and " + options_.poweroff));
        return;
    }
    logind_fault_.clear();
    logind_.on_prepare = [this](bool shutdown, bool starting) { prepared_.emplace_back(shutdown, starting); };
    logind_.on_blocks_changed = [this] { blocks_changed_ = true; };
    syslog(LOG_INFO, "logind answers%s", commands ? "" : ": sleep and shutdown events are asked of it");
    hold_delay_lock();
}

// Before anyone's sleep or shutdown, the RTC is made to hold the next
// power-on: logind waits for this lock, which is let go once it does.
void Service::hold_delay_lock()
{
    if (delay_lock_ >= 0)
        return;
    std::string reason;
    if (!logind_.inhibit("sleep:shutdown", "setting the RTC for the next power-on", "delay", delay_lock_, reason))
        syslog(LOG_WARNING, "cannot take a delay lock: %s", reason.c_str());
}

// What logind said since the loop last looked: a sleep or shutdown about
// to start gets the alarms set and the delay lock let go; after a resume or
// a cancelled shutdown the lock is taken again and the plan made anew.
// Messages that came during a call of the service's own (logind sends
// PrepareForShutdown before it answers PowerOffWithFlags) wait in the
// bus's queue, not on its socket, so this runs before every wait, not
// only when the socket has something.
void Service::take_logind()
{
    for (;;) {
        std::string reason;
        if (!logind_.process(reason)) {
            logind_fault_.report(LOG_WARNING, reason);
            if (delay_lock_ >= 0)
                close(std::exchange(delay_lock_, -1));
            if (idle_lock_ >= 0)
                close(std::exchange(idle_lock_, -1));
            idle_until_.reset();
        }
        if (prepared_.empty() && !blocks_changed_)
            return;
        for (auto [shutdown, starting] : std::exchange(prepared_, {})) {
            const char *what = shutdown ? "shutdown" : "sleep";
            if (starting) {
                syslog(LOG_INFO, "a %s is starting: setting the alarms", what);
                rearm_ = true;
                step();
                if (delay_lock_ >= 0)
                    close(std::exchange(delay_lock_, -1));
            } else {
                syslog(LOG_INFO, "the %s is over; planning again", what);
                rearm_ = true;
                watching_since_.reset();
                hold_delay_lock();
                step();
            }
        }
        if (std::exchange(blocks_changed_, false) && !retries_.empty()) {
            double now = CFAbsoluteTimeGetCurrent();
            for (Attempt &attempt : retries_)
                attempt.at = now;
            retry_actions(now);
        }
    }
}

// After a timed wake an idle policy must not put the machine straight back
// to sleep: an idle lock is held for a while, longer for a later wake.
void Service::stay_awake(double now)
{
    if (options_.stay_awake <= 0 || !logind_.connected())
        return;
    if (idle_lock_ < 0) {
        std::string reason;
        if (!logind_.inhibit("idle", "woken for a scheduled event", "block", idle_lock_, reason)) {
            syslog(LOG_WARNING, "cannot keep the machine awake: %s", reason.c_str());
            return;
        }
    }
    idle_until_ = now + options_.stay_awake;
    syslog(LOG_INFO, "keeping the machine awake until %s", morrow::iso_time(*idle_until_).c_str());
}

void Service::release_idle_lock(const char *why)
{
    idle_until_.reset();
    if (idle_lock_ < 0)
        return;
    close(std::exchange(idle_lock_, -1));
    syslog(LOG_INFO, "no longer keeping the machine awake: %s", why);
}

// Logged-in users hear of a sleep or shutdown before it comes, and logins
// are refused in the last minutes before a shutdown. The text names the
// action and its time, never anything from the list.
void Service::warn(const std::vector<morrow::ScheduledEvent> &events, double now)
{
    if (options_.once)
        return;
    for (const std::string &text : warnings_.take(events, now)) {
        std::size_t reached = morrow::wall(options_.runtime_dir + "/utmp", text);
        syslog(LOG_INFO, "told %zu terminal%s: %s", reached, reached == 1 ? "" : "s", text.c_str());
    }
    warn_at_ = warnings_.next(events, now);
    std::string reason;
    bool refusing = morrow::Warnings::refuse_logins(events, now);
    if (!(refusing ? nologin_.refuse("The system is going down for a scheduled power-off.", reason)
                   : nologin_.allow(reason)))
        loop_fault_.report(LOG_ERR, reason);
}

void Service::carry_out(Attempt attempt)
{
    if (through_logind(attempt.action)) {
        const SleepMode &mode = mode_of(attempt.action);
        std::string answer, reason;
        if (!logind_.can(mode.can, answer, reason)) {
            failed(std::move(attempt), reason);
        } else if (answer == "no" || answer == "na") {
            give_up(attempt, std::string("logind ") + mode.can + " says " + answer);
        } else if (std::string blocked = blockers(attempt.action); !blocked.empty()) {
            // logind lets a caller past the block locks of its own user, so
            // root's (an upgrade, a backup) are looked for here.
            failed(std::move(attempt), "held by " + blocked);
        } else if (!logind_.request(mode.method, reason)) {
            std::string blocked = blockers(attempt.action);
            failed(std::move(attempt), blocked.empty() ? reason : reason + "; held by " + blocked);
        } else {
            syslog(LOG_NOTICE, "%s: asked logind to %s", attempt.what.c_str(), mode.name);
        }
        return;
    }
    pid_t pid;
    std::string reason;
    if (!morrow::start_command(attempt.action == morrow::Action::suspend ? suspend_ : poweroff_, pid, reason)) {
        give_up(attempt, reason);
        return;
    }
    syslog(LOG_NOTICE, "%s: running %s", attempt.what.c_str(), command_line(attempt.action).c_str());
    children_[pid] = std::move(attempt);
}

// An action refused (another sleep or shutdown under way, a block lock) is
// tried again while the grace window from its first try lasts.
void Service::failed(Attempt attempt, const std::string &why)
{
    double now = CFAbsoluteTimeGetCurrent();
    if (!options_.once && now + kActionRetry <= attempt.until) {
        syslog(LOG_ERR, "%s: %s; trying again in %g s", attempt.what.c_str(), why.c_str(), kActionRetry);
        attempt.at = now + kActionRetry;
        retries_.push_back(std::move(attempt));
        set_deadline(now);
    } else {
        give_up(attempt, why);
    }
}

// Events recorded done whose action never happened are recorded missed, so
// that the list says what the machine did.
void Service::give_up(const Attempt &attempt, const std::string &why)
{
    std::vector<morrow::ScheduledEvent> taken;
    std::string reason;
    if (!morrow::settle_events(attempt.events, taken, reason))
        store_fault_.report(LOG_ERR, "cannot record " + attempt.what + " as missed: " + reason);
    syslog(LOG_ERR, "%s missed: %s", attempt.what.c_str(), why.c_str());
}

void Service::retry_actions(double now)
{
    std::vector<Attempt> due;
    std::erase_if(retries_, [&](Attempt &attempt) {
        if (attempt.at > now)
            return false;
        due.push_back(std::move(attempt));
        return true;
    });
    for (Attempt &attempt : due)
        carry_out(std::move(attempt));
}

// Whatever the plan found due or missed is recorded in one transaction,
// before anything is carried out, so that nothing is ever carried out
// twice. What is carried out is what the store's rows said when they were
// recorded, not the copy the plan was made from. Each action runs once
// however many events called for it, and a power-off stands for a sleep
// due with it.
void Service::settle(const std::vector<morrow::ScheduledEvent> &events, const morrow::Plan &plan)
{
    std::vector<morrow::Settlement> wanted;
    std::vector<morrow::RuleStep> steps;
    std::map<std::pair<double, std::int64_t>, double> late;
    // A rule's occurrence is settled by moving its rule on; how far says
    // whether it was carried out.
    std::map<std::int64_t, const morrow::ScheduledEvent *> occurrences;
    double now = CFAbsoluteTimeGetCurrent();
    auto want = [&](const morrow::ScheduledEvent &event, morrow::EventState to) {
        if (morrow::is_occurrence(event)) {
            steps.push_back(morrow::step_for(event, to, now, options_.grace));
            occurrences[morrow::rule_of(event)] = &event;
        } else {
            wanted.push_back({event.time, event.seq, to});
        }
    };
    for (const morrow::Missed &missed : plan.missed) {
        const morrow::ScheduledEvent &event = events[missed.index];
        want(event, morrow::EventState::missed);
        late[{event.time, event.seq}] = missed.late;
    }
    for (const morrow::Due &due : plan.due)
        want(events[due.index], morrow::EventState::done);
    if (wanted.empty() && steps.empty())
        return;
    std::vector<morrow::ScheduledEvent> taken;
    std::vector<morrow::RuleStep> steps_taken;
    std::string reason;
    if (!morrow::settle(wanted, steps, taken, steps_taken, reason)) {
        store_fault_.report(LOG_ERR, "cannot record the events that came due, so none is carried out: " + reason);
        return;
    }
    // In list order, as the events were planned.
    for (const morrow::RuleStep &step : steps_taken) {
        morrow::ScheduledEvent occurrence = *occurrences[step.id];
        occurrence.state = late.contains({occurrence.time, occurrence.seq}) ? morrow::EventState::missed
                                                                            : morrow::EventState::done;
        taken.push_back(std::move(occurrence));
    }
    std::stable_sort(taken.begin(), taken.end(),
                     [](const morrow::ScheduledEvent &a, const morrow::ScheduledEvent &b) { return a.time < b.time; });
    std::optional<std::string> suspend, power_off;
    std::size_t suspends = 0, power_offs = 0;
    std::vector<morrow::Settlement> sleeps, shutdowns;
    for (const morrow::ScheduledEvent &event : taken) {
        std::string what = event.event_type + " at " + morrow::iso_time(event.time);
        if (morrow::is_occurrence(event))
            what += " (repeating)";
        if (event.state == morrow::EventState::missed) {
            syslog(LOG_WARNING, "%s missed: %s late", what.c_str(),
                   morrow::duration(late[{event.time, event.seq}]).c_str());
            continue;
        }
        // An occurrence carried out leaves no row to record it missed by.
        std::vector<morrow::Settlement> &undo = event.event_type == "sleep" ? sleeps : shutdowns;
        if (event.event_type == "sleep") {
            suspends++;
            suspend = suspend.value_or(what);
        } else if (event.event_type == "shutdown") {
            power_offs++;
            power_off = power_off.value_or(what);
        } else {
            syslog(LOG_NOTICE, "%s done: its alarm was armed", what.c_str());
            stay_awake(now);
            continue;
        }
        if (!morrow::is_occurrence(event))
            undo.push_back({event.time, event.seq, morrow::EventState::missed, morrow::EventState::done});
    }
    auto and_more = [](const std::string &what, std::size_t count) {
        return count > 1 ? what + " and " + std::to_string(count - 1) + " more due with it" : what;
    };
    double until = now + options_.grace;
    if (power_off || suspend)
        release_idle_lock(power_off ? "a shutdown came due" : "a sleep came due");
    if (power_off) {
        if (suspend)
            syslog(LOG_NOTICE, "%s: done by the power-off due with it", and_more(*suspend, suspends).c_str());
        shutdowns.insert(shutdowns.end(), sleeps.begin(), sleeps.end());
        carry_out({morrow::Action::power_off, and_more(*power_off, power_offs), shutdowns, until});
    } else if (suspend) {
        carry_out({morrow::Action::suspend, and_more(*suspend, suspends), sleeps, until});
    }
}

void Service::announce(const std::vector<morrow::ScheduledEvent> &events, double now)
{
    auto next = std::find_if(events.begin(), events.end(), [&](const morrow::ScheduledEvent &event) {
        return event.state == morrow::EventState::pending && event.time > now;
    });
    std::string status = next == events.end()
                             ? "STATUS=No event to come"
                             : "STATUS=Next: " + next->event_type + " at " + morrow::iso_time(next->time);
    if (status == status_)
        return;
    status_ = status;
    sd_notify(0, status.c_str());
}

void Service::step()
{
    std::shared_ptr<const std::vector<morrow::ScheduledEvent>> list;
    double now = CFAbsoluteTimeGetCurrent();
    if (!first_plan_)
        first_plan_ = now;
    std::optional<double> deadline;
    if (read_plan_list(list)) {
        const std::vector<morrow::ScheduledEvent> &events = *list;
        // What was armed before this plan decides which passed events were
        // covered, however often the plan is made again below.
        morrow::Armed before = armed_before_plan();
        morrow::Plan plan;
        for (;;) {
            morrow::Moment moment{now, options_.grace, rtc_reading(), watching_since_, *first_plan_};
            plan = morrow::plan(events, moment, can_, before);
            // Alarms first: a shutdown carried out below must find the RTC set.
            if (!options_.once)
                arm_wake(plan);
            if (!arm_rtc(plan, now))
                break;
        }
        rearm_ = false;
        if (options_.once && plan.wake_at)
            syslog(LOG_NOTICE, "wake alarm for %s not set: it would end with this --once run",
                   morrow::iso_time(*plan.wake_at).c_str());
        settle(events, plan);
        warn(events, now);
        deadline = plan.deadline;
        announce(events, now);
    }
    retry_actions(now);
    if (idle_until_ && *idle_until_ <= now)
        release_idle_lock("its time is over");
    // Whatever passes from here on is seen at the next plan, unless the
    // clock is set or the machine sleeps in between.
    watching_since_ = now;
    back_off(now);
    follow_up_.reset();
    plan_deadline_ = deadline;
    set_deadline(now);
}

// The earliest of the plan's own deadline, the end of a back-off, a look
// at an unpublished write, and the longest wait.
void Service::set_deadline(double now)
{
    double bound = std::min({now + kLongestWait, retry_at_.value_or(now + kLongestWait),
                             follow_up_.value_or(now + kLongestWait)});
    for (const Attempt &attempt : retries_)
        bound = std::min(bound, attempt.at);
    if (idle_until_)
        bound = std::min(bound, *idle_until_);
    if (warn_at_)
        bound = std::min(bound, *warn_at_);
    std::string reason;
    if (!deadline_.set(std::min(plan_deadline_.value_or(bound), bound) + kCFAbsoluteTimeIntervalSince1970, reason))
        loop_fault_.report(LOG_ERR, "cannot set the deadline: " + reason);
}

// After a plan that could not read or write the store, the next is made
// when the back-off ends, not at the changes the store goes through.
void Service::back_off(double now)
{
    if (!store_fault_.end_round()) {
        backoff_ = 0;
        retry_at_.reset();
        return;
    }
    backoff_ = backoff_ == 0 ? kFirstRetry : std::min(backoff_ * 2, kLastRetry);
    retry_at_ = now + backoff_;
    follow_up_.reset();
}

void Service::reap(bool block)
{
    while (!children_.empty()) {
        int status;
        pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0) {
            if (pid < 0)
                syslog(LOG_ERR, "waitpid: %s", strerror(errno));
            return;
        }
        auto child = children_.find(pid);
        if (child == children_.end())
            continue;
        bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        Attempt attempt = std::move(child->second);
        children_.erase(child);
        std::string ran = command_line(attempt.action) + " " + (ok ? "finished" : "failed") + " with " +
                          morrow::describe_exit(status);
        if (ok)
            syslog(LOG_INFO, "%s: %s", attempt.what.c_str(), ran.c_str());
        else
            failed(std::move(attempt), ran);
    }
}

// False when a signal ends the service. SIGHUP, as systemctl reload sends
// it, has the schedule read and every alarm set again; a signal that has
// no meaning here is logged the first time and ignored.
bool Service::take_signals(bool &reload)
{
    signalfd_siginfo info;
    ssize_t n;
    while ((n = read(signals_, &info, sizeof info)) == sizeof info) {
        int number = static_cast<int>(info.ssi_signo);
        if (number == SIGCHLD)
            continue;
        if (number == SIGTERM || number == SIGINT || number == SIGQUIT) {
            syslog(LOG_INFO, "stopping on %s", strsignal(number));
            return false;
        }
        if (number == SIGHUP) {
            syslog(LOG_INFO, "%s: reading the schedule and setting the alarms again", strsignal(number));
            reload = true;
        } else if (ignored_.insert(number).second) {
            syslog(LOG_NOTICE, "ignoring %s (signal %d)", strsignal(number), number);
        }
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        loop_fault_.report(LOG_ERR, std::string("cannot read signals: ") + strerror(errno));
    return true;
}

// The RTC alarm outlives the service; nothing else is changed on the way out.
void Service::stop()
{
    sd_notify(0, "STOPPING=1");
    for (const Attempt &attempt : retries_)
        give_up(attempt, "the service stopped before trying again");
    release_idle_lock("the service is stopping");
    std::string reason;
    if (!nologin_.allow(reason))
        syslog(LOG_ERR, "%s", reason.c_str());
    std::shared_ptr<const std::vector<morrow::ScheduledEvent>> list;
    if (!read_plan_list(list))
        return;
    double now = CFAbsoluteTimeGetCurrent();
    rearm_ = true;
    for (;;) {
        morrow::Plan plan = morrow::plan(*list, {now, options_.grace, rtc_reading()}, can_, armed_);
        if (!arm_rtc(plan, now))
            break;
    }
}

int Service::run()
{
    std::string reason;
    if (!options_.once)
        morrow::set_store_wait(kStoreWait);
    if (!start(reason)) {
        syslog(LOG_ERR, "cannot start: %s", reason.c_str());
        return 1;
    }
    step();
    if (options_.once) {
        reap(true);
        return 0;
    }
    sd_notify(0, "READY=1");
    for (;;) {
        take_logind();
        // poll skips a negative descriptor: no wake alarm, no logind.
        pollfd fds[] = {{signals_, POLLIN, 0},
                        {deadline_.fd(), POLLIN, 0},
                        {watch_.fd(), POLLIN, 0},
                        {can_.wake_alarm ? wake_alarm_.fd() : -1, POLLIN, 0},
                        {logind_.fd(), logind_.events(), 0}};
        if (poll(fds, std::size(fds), -1) < 0) {
            if (errno == EINTR)
                continue;
            syslog(LOG_ERR, "poll: %s", strerror(errno));
            return 1;
        }
        bool replan = false;
        if (fds[0].revents) {
            bool reload = false;
            if (!take_signals(reload)) {
                stop();
                return 0;
            }
            reap(false);
            if (reload) {
                rearm_ = true;
                replan = true;
            }
        }
        reason.clear();
        if (fds[1].revents) {
            morrow::Timer::Event event = deadline_.take(reason);
            if (event == morrow::Timer::Event::clock_changed) {
                // A clock set by hand, stepped, or caught up after a resume:
                // the RTC's alarm is one-shot and may be gone, so it is set
                // again; and what passed meanwhile went unseen.
                syslog(LOG_INFO, "the wall clock changed or the machine resumed; planning again");
                rearm_ = true;
                watching_since_.reset();
            }
            replan |= event != morrow::Timer::Event::none;
        }
        if (can_.wake_alarm && fds[3].revents)
            replan |= wake_alarm_.take(reason) == morrow::Timer::Event::expired;
        // A store in fault is read again when its back-off ends, however
        // often it changes meanwhile.
        if (fds[2].revents) {
            morrow::StoreWatch::Notice notice = watch_.take(reason);
            if (notice == morrow::StoreWatch::Notice::changed && !retry_at_) {
                replan = true;
            } else if (notice == morrow::StoreWatch::Notice::log_written && !retry_at_ && !follow_up_ && !replan) {
                double now = CFAbsoluteTimeGetCurrent();
                follow_up_ = now + kUnpublishedCheck;
                set_deadline(now);
            }
        }
        if (!reason.empty())
            loop_fault_.report(LOG_ERR, reason);
        if (replan)
            step();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options options = parse_options(argc, argv);
    // Under systemd standard error is the journal already.
    openlog("morrowd", LOG_PID | (getenv("JOURNAL_STREAM") ? 0 : LOG_PERROR), LOG_DAEMON);
    Service service(options);
    if (options.dry_run)
        return service.dry_run();
    std::string reason;
    if (!morrow::may_write_schedule(reason)) {
        fprintf(stderr, "morrowd: cannot change the schedule %s: %s\n", morrow::schedule_path().c_str(),
                reason.c_str());
        return 1;
    }
    return service.run();
}
