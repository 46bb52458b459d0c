// The built morrowd against a temporary store that morrowset fills, a fake
// sysfs tree of plain files, and suspend and power-off commands that only
// record when they ran. Events are placed a few seconds ahead of the real
// clock, or the clock of a run is frozen, and every wait has a limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// glibc 2.36 declares these without C++ linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morrowd_fixture.h"
#include "platform/schedule.h"
#include "process_control.h"
#include "test_support.h"

namespace {

using namespace morrow::test;

// Events a few seconds ahead are carried out once each, within a second of
// their time; a service started again right after does not repeat them,
// though they are still within the grace window.
TEST_F(MorrowdTest, CarriesOutEventsOnceOnTime)
{
    long long t0 = next_second();
    schedule({{"sleep", t0 + 2}, {"wake", t0 + 2}, {"shutdown", t0 + 3}, {"poweron", t0 + 3}});
    auto service = start("service");
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty() && !runs(powered_off_).empty(); }, 6s));
    // The wake and power-on events are done once their times pass, their
    // alarms having been set: the wake alarm only where this process may
    // set one.
    ASSERT_TRUE(eventually(
        [&] {
            auto now = states();
            return now.size() == 4 && now[3].second != EventState::pending;
        },
        2s));
    std::vector<double> slept = runs(suspended_), powered_off = runs(powered_off_);
    ASSERT_EQ(slept.size(), 1u);
    ASSERT_EQ(powered_off.size(), 1u);
    EXPECT_GE(slept[0], t0 + 2);
    EXPECT_LT(slept[0], t0 + 3);
    EXPECT_GE(powered_off[0], t0 + 3);
    EXPECT_LT(powered_off[0], t0 + 4);
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_TRUE(exit.ended_normally());
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_NE(exit.err.find("sleep at "), std::string::npos) << exit.err;

    morrow::test::Run again = run(morrowd({"--once"}), env());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(runs(suspended_).size(), 1u);
    EXPECT_EQ(runs(powered_off_).size(), 1u);
    using Pair = std::pair<std::string, EventState>;
    bool wake_alarm = exit.err.find("wake from suspend is unavailable") == std::string::npos;
    EXPECT_EQ(states(), (std::vector<Pair>{{"sleep", EventState::done},
                                           {"wake", wake_alarm ? EventState::done : EventState::missed},
                                           {"shutdown", EventState::done},
                                           {"poweron", EventState::done}}));
}

// Two services on one store: each event is carried out by one of them.
TEST_F(MorrowdTest, TwoInstancesCarryOutAnEventOnce)
{
    long long t0 = next_second();
    schedule("sleep", t0 + 2);
    auto first = start("first");
    auto second = std::make_unique<Child>(morrowd({}), env(), dir_.file("second"));
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 5s));
    // Time for a second run, were there to be one.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(runs(suspended_).size(), 1u);
    for (Child *child : {first.get(), second.get()}) {
        signal(*child, SIGTERM);
        EXPECT_EQ(child->wait(kLifetime).status, 0);
    }
}

struct Late {
    const char *type;
    long long late;       // seconds before the run
    const char *grace;    // --grace, or nullptr for the default of 60
    EventState expected;
};

class LateEvents : public MorrowdTest, public testing::WithParamInterface<Late> {};

// What a service that starts after an event's time does about it: a sleep
// or shutdown within the grace window is carried out, one beyond it is
// recorded as missed and its command never runs. A wake or power-on whose
// alarm this service never set is left pending within the grace window,
// for another instance that may have set it to settle, and missed beyond.
TEST_P(LateEvents, AreCarriedOutWithinTheGraceWindowOnly)
{
    const Late &c = GetParam();
    schedule(c.type, static_cast<long long>(std::floor(unix_now())) - c.late);
    std::vector<std::string> args = {"--once"};
    if (c.grace)
        args.insert(args.end(), {"--grace", c.grace});
    morrow::test::Run result = run(morrowd(args), env());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{c.type, c.expected}}));
    std::size_t expected_runs = c.expected == EventState::done ? 1 : 0;
    EXPECT_EQ(runs(suspended_).size(), std::string(c.type) == "sleep" ? expected_runs : 0u);
    EXPECT_EQ(runs(powered_off_).size(), std::string(c.type) == "shutdown" ? expected_runs : 0u);
    if (c.expected == EventState::missed) {
        // "sleep at <time> missed: 30 s late", a little later than
        // the event was placed.
        std::size_t event = result.err.find(std::string(c.type) + " at ");
        ASSERT_NE(event, std::string::npos) << result.err;
        std::string logged = result.err.substr(event);
        std::size_t at = logged.find(" missed: ");
        ASSERT_NE(at, std::string::npos) << result.err;
        long long minutes = 0, seconds = 0;
        std::istringstream late(logged.substr(at + 9));
        std::string unit;
        for (long long number; late >> number >> unit && unit != "late";)
            (unit == "min" ? minutes : seconds) = number;
        EXPECT_GE(minutes * 60 + seconds, c.late) << logged;
        EXPECT_LE(minutes * 60 + seconds, c.late + 10) << logged;
    }
}

void PrintTo(const Late &c, std::ostream *out)
{
    *out << c.type << " " << c.late << " s late, grace " << (c.grace ? c.grace : "default");
}

INSTANTIATE_TEST_SUITE_P(Cases, LateEvents,
                         testing::Values(Late{"shutdown", 30, nullptr, EventState::done},
                                         Late{"shutdown", 120, nullptr, EventState::missed},
                                         Late{"sleep", 5, "10", EventState::done},
                                         Late{"sleep", 30, "10", EventState::missed},
                                         Late{"sleep", 3, "0", EventState::missed},
                                         Late{"wake", 5, nullptr, EventState::pending},
                                         Late{"poweron", 5, nullptr, EventState::pending},
                                         Late{"wakepoweron", 5, nullptr, EventState::pending},
                                         Late{"wakepoweron", 5, "3", EventState::missed},
                                         Late{"wake", 120, nullptr, EventState::missed},
                                         Late{"poweron", 120, nullptr, EventState::missed},
                                         Late{"wakepoweron", 120, nullptr, EventState::missed}),
                         [](const testing::TestParamInfo<Late> &info) {
                             return std::string(info.param.type) + "_" + std::to_string(info.param.late) +
                                    "s_late_grace_" + (info.param.grace ? info.param.grace : "default");
                         });

// While the service waits for an event a minute ahead, an event is added
// before it and another is cancelled: the added one is carried out at its
// own time, the cancelled one never.
TEST_F(MorrowdTest, ListChangesWhileItWaits)
{
    long long t0 = next_second();
    schedule({{"sleep", t0 + 60}, {"shutdown", t0 + 4}});
    auto service = start("service");
    schedule("sleep", t0 + 3);
    cancel("shutdown");
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 5s));
    std::vector<double> slept = runs(suspended_);
    EXPECT_GE(slept[0], t0 + 3);
    EXPECT_LT(slept[0], t0 + 4);
    EXPECT_FALSE(eventually([&] { return unix_now() > t0 + 5 && !runs(powered_off_).empty(); }, 3s));
    EXPECT_EQ(runs(suspended_).size(), 1u);
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_EQ(exit.status, 0) << exit.err;
}

// A store that is damaged when the service starts is logged, once however
// often it is read, and not acted on; the store made again in its place is
// picked up at the next try.
TEST_F(MorrowdTest, PicksUpARepairedStore)
{
    write_file(store_, std::string(4096, 'x'));
    auto service = start("service");
    // Replaced whole by another damaged file, which is read at the next try.
    write_file(dir_.file("damaged"), std::string(8192, 'x'));
    ASSERT_EQ(rename(dir_.file("damaged").c_str(), store_.c_str()), 0) << strerror(errno);
    std::this_thread::sleep_for(2s);
    long long t0 = next_second();
    ASSERT_EQ(unlink(store_.c_str()), 0) << strerror(errno);
    schedule("sleep", t0 + 2);
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 4s));
    EXPECT_LT(runs(suspended_)[0], t0 + 3);
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_EQ(exit.status, 0);
    std::size_t at = exit.err.find("cannot read the schedule: ");
    ASSERT_NE(at, std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find(store_, at), std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.find("cannot read the schedule: ", at + 1), std::string::npos) << exit.err;
}

// A store whose directory does not exist yet, then does.
TEST_F(MorrowdTest, PicksUpAStoreInANewDirectory)
{
    std::string store = dir_.file("later/schedule.db");
    auto service = std::make_unique<Child>(
        morrowd({}), env({"MORROW_STORE=" + store, "NOTIFY_SOCKET=" + notify_.path()}), dir_.file("service"));
    ASSERT_TRUE(notify_.wait_for("READY=1", 5s)) << read_file(dir_.file("service.err"));
    long long t0 = next_second();
    schedule("sleep", t0 + 2, {"MORROW_STORE=" + store});
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 4s));
    EXPECT_LT(runs(suspended_)[0], t0 + 3);
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
}

// A store that cannot be read is tried again after 1 s, then 2 s, 4 s...,
// however often it changes meanwhile, and its fault is logged once; once
// repaired it is read at the next try and acted on.
TEST_F(MorrowdTest, AStoreInFaultIsTriedWithBackOff)
{
    write_file(store_, std::string(4096, 'x'));
    auto service = start("service");
    // Each try opens the store and closes it again, and the test's own
    // changes below open nothing. The closes keep inotify from folding the
    // opens into one.
    int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0) << strerror(errno);
    ASSERT_GE(inotify_add_watch(opens, store_.c_str(), IN_OPEN | IN_CLOSE), 0) << strerror(errno);
    auto end = std::chrono::steady_clock::now() + 4s;
    for (mode_t mode = 0644; std::chrono::steady_clock::now() < end; mode ^= 0004) {
        ASSERT_EQ(chmod(store_.c_str(), mode), 0) << strerror(errno);
        std::this_thread::sleep_for(50ms);
    }
    std::size_t opened = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(opens, buffer, sizeof buffer)) > 0;)
        for (char *at = buffer; at < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            opened += (event->mask & IN_OPEN) != 0;
            at += sizeof(inotify_event) + event->len;
        }
    close(opens);
    // Tries 1 s and 3 s after the start, 80 changes later.
    EXPECT_GE(opened, 1u);
    EXPECT_LE(opened, 3u);
    // The next try comes at most 4 s later.
    long long t0 = next_second();
    ASSERT_EQ(unlink(store_.c_str()), 0) << strerror(errno);
    schedule("sleep", t0 + 5);
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 7s));
    EXPECT_GE(runs(suspended_)[0], t0 + 5);
    EXPECT_LT(runs(suspended_)[0], t0 + 6);
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_EQ(exit.status, 0);
    std::size_t at = exit.err.find("cannot read the schedule: ");
    ASSERT_NE(at, std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.find("cannot read the schedule: ", at + 1), std::string::npos) << exit.err;
}

struct LinkCase {
    const char *name;
    const char *first;  // where the store is made, before the links
    std::vector<std::pair<const char *, const char *>> links;  // link, target
    const char *store;  // MORROW_STORE for the service, through the links
    std::pair<const char *, const char *> swapped;  // a link moved once it runs, or none
};

class StoreThroughLinks : public MorrowdTest, public testing::WithParamInterface<LinkCase> {};

// A store reached through symbolic links is watched where it really is,
// and where a link leads when it is changed: an event added once the
// service runs is carried out at its time.
TEST_P(StoreThroughLinks, IsWatchedWhereItIs)
{
    const LinkCase &c = GetParam();
    for (const char *directory : {"real", "a", "b"})
        std::filesystem::create_directory(dir_.file(directory));
    schedule("sleep", next_second() + 3600, {"MORROW_STORE=" + dir_.file(c.first)});
    for (auto [link, target] : c.links)
        std::filesystem::create_symlink(target, dir_.file(link));
    std::string store = dir_.file(c.store);
    auto service = std::make_unique<Child>(
        morrowd({}), env({"MORROW_STORE=" + store, "NOTIFY_SOCKET=" + notify_.path()}), dir_.file("service"));
    ASSERT_TRUE(notify_.wait_for("READY=1", 5s)) << read_file(dir_.file("service.err"));
    if (c.swapped.first) {
        std::string link = dir_.file(c.swapped.first);
        std::filesystem::create_symlink(c.swapped.second, link + ".new");
        ASSERT_EQ(rename((link + ".new").c_str(), link.c_str()), 0) << strerror(errno);
    }
    long long t0 = next_second();
    schedule("sleep", t0 + 2, {"MORROW_STORE=" + store});
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 4s)) << read_file(dir_.file("service.err"));
    EXPECT_GE(runs(suspended_)[0], t0 + 2);
    EXPECT_LT(runs(suspended_)[0], t0 + 3);
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
}

void PrintTo(const LinkCase &c, std::ostream *out)
{
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreThroughLinks,
                         testing::Values(LinkCase{"file_link", "real/store.db", {{"schedule.db", "real/store.db"}},
                                                  "schedule.db", {}},
                                         LinkCase{"swapped_directory_link", "a/schedule.db", {{"current", "a"}},
                                                  "current/schedule.db", {"current", "b"}}),
                         [](const testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

// With no grace window, a sleep and a shutdown that the running service
// waited for are carried out: waking up for them takes no time away.
TEST_F(MorrowdTest, NoGraceWindowStillCarriesOutWhatItWaitedFor)
{
    long long t0 = next_second();
    schedule({{"sleep", t0 + 2}, {"shutdown", t0 + 3}});
    auto service = start("service", {"--grace", "0"});
    // Each event is recorded before its command runs.
    ASSERT_TRUE(eventually([&] { return states().size() == 2 && states()[1].second != EventState::pending; }, 5s));
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"sleep", EventState::done},
                                                                          {"shutdown", EventState::done}}));
    EXPECT_TRUE(eventually([&] { return !runs(powered_off_).empty(); }, 1s));
    EXPECT_EQ(runs(suspended_).size(), 1u);
    EXPECT_EQ(runs(powered_off_).size(), 1u);
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_EQ(exit.status, 0) << exit.err;
}

struct RtcCase {
    const char *name;
    std::vector<std::pair<const char *, long long>> events;  // type, seconds from the frozen clock
    long long rtc_now;                                        // since_epoch
    const char *wakeup;                                       // device/power/wakeup before the run
    std::string expected;                                     // wakealarm after the run
};

class RtcAlarm : public MorrowdTest, public testing::WithParamInterface<RtcCase> {};

// The RTC's wake alarm after a run with the clock frozen: the RTC's own
// reading plus the seconds until the earliest power-on event, 0 when none
// is to come; and the RTC allowed to wake the machine.
TEST_P(RtcAlarm, HoldsTheEarliestPowerOnOnItsOwnClock)
{
    const RtcCase &c = GetParam();
    std::vector<std::pair<std::string, long long>> events;
    for (auto [type, offset] : c.events)
        events.emplace_back(type, kFrozen + offset);
    if (!events.empty())
        schedule(events);
    write_file(rtc_dir() + "/wakealarm", "1234\n");
    write_file(rtc_dir() + "/since_epoch", std::to_string(c.rtc_now) + "\n");
    write_file(rtc_dir() + "/device/power/wakeup", std::string(c.wakeup) + "\n");
    morrow::test::Run result = run(morrowd({"--once"}), env(morrow::test::fake_time(kFrozen)));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(wakealarm(), c.expected);
    // Enabled when an alarm was set; left as it was otherwise.
    std::string wakeup = c.expected != "0" ? "enabled" : c.wakeup;
    EXPECT_EQ(read_file(rtc_dir() + "/device/power/wakeup"), wakeup == c.wakeup ? wakeup + "\n" : wakeup);
}

void PrintTo(const RtcCase &c, std::ostream *out)
{
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtcAlarm,
    testing::Values(
        RtcCase{"utc", {{"poweron", 600}}, kFrozen, "enabled", std::to_string(kFrozen + 600)},
        RtcCase{"local", {{"poweron", 600}}, kFrozen + 3600, "enabled", std::to_string(kFrozen + 4200)},
        RtcCase{"slow", {{"poweron", 600}}, kFrozen - 7, "enabled", std::to_string(kFrozen + 593)},
        RtcCase{"earliest", {{"wakepoweron", 900}, {"poweron", 300}, {"wake", 100}, {"sleep", 200}}, kFrozen,
                "enabled", std::to_string(kFrozen + 300)},
        RtcCase{"none to come", {{"sleep", 100}, {"wake", 200}, {"poweron", -100}}, kFrozen, "enabled", "0"},
        RtcCase{"wakeup enabled", {{"poweron", 60}}, kFrozen, "disabled", std::to_string(kFrozen + 60)},
        RtcCase{"nothing listed", {}, kFrozen, "disabled", "0"}),
    [](const testing::TestParamInfo<RtcCase> &info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// A running service keeps the alarm on the earliest power-on event, clears
// it when that is cancelled, and sets it again when it stops, as a boot
// clears it.
TEST_F(MorrowdTest, KeepsTheRtcSetAndSetsItAtStop)
{
    for (int number : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(number));
        long long start_time = next_second();
        schedule({{"poweron", start_time + 3600}, {"wakepoweron", start_time + 7200}});
        auto service = start("service" + std::to_string(number));
        // The RTC reads kFrozen throughout; the alarm was set between the
        // start and now.
        auto within = [&](long long target) {
            long long value = std::atoll(wakealarm().c_str());
            long long now = static_cast<long long>(std::ceil(unix_now()));
            return value >= kFrozen + target - now && value <= kFrozen + target - start_time + 1;
        };
        EXPECT_TRUE(eventually([&] { return within(start_time + 3600); }, 2s)) << wakealarm();
        EXPECT_NE(notify_.received().find("STATUS=Next: poweron at "), std::string::npos) << notify_.received();
        cancel("poweron");
        EXPECT_TRUE(eventually([&] { return within(start_time + 7200); }, 2s)) << wakealarm();
        write_file(rtc_dir() + "/wakealarm", "");
        signal(*service, number);
        morrow::test::Exit exit = service->wait(kLifetime);
        EXPECT_TRUE(exit.ended_normally());
        EXPECT_EQ(exit.status, 0) << exit.err;
        EXPECT_TRUE(within(start_time + 7200)) << wakealarm();
        cancel("all");
    }
}

// Signals other than those that stop it leave the service running: SIGHUP
// has it read the schedule and set every alarm again, as systemctl reload
// asks; the others are logged the first time and ignored. SIGTERM still
// stops it.
TEST_F(MorrowdTest, SignalsThatDoNotStopIt)
{
    long long start_time = next_second();
    schedule("poweron", start_time + 3600);
    auto service = start("service");
    ASSERT_TRUE(eventually([&] { return std::atoll(wakealarm().c_str()) > 0; }, 2s)) << wakealarm();
    for (int number : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ, SIGTSTP,
                       SIGRTMIN, SIGRTMAX, SIGUSR1}) {
        SCOPED_TRACE(strsignal(number));
        signal(*service, number);
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(running(*service));
    }
    // An alarm lost behind its back is set again on SIGHUP, and only then.
    std::string armed = wakealarm();
    write_file(rtc_dir() + "/wakealarm", "");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(wakealarm(), "");
    signal(*service, SIGHUP);
    EXPECT_TRUE(eventually([&] { return !wakealarm().empty(); }, 2s));
    EXPECT_LE(std::llabs(std::atoll(wakealarm().c_str()) - std::atoll(armed.c_str())), 1) << armed;
    ASSERT_TRUE(running(*service));
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_TRUE(exit.ended_normally());
    EXPECT_EQ(exit.status, 0) << exit.err;
    std::string usr1 = std::string("ignoring ") + strsignal(SIGUSR1);
    std::size_t at = exit.err.find(usr1);
    ASSERT_NE(at, std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.find(usr1, at + 1), std::string::npos) << exit.err;
}

struct UnreadableRtc {
    const char *name;
    std::function<void(const std::string &since_epoch)> spoil;
};

class RtcWithoutReading : public MorrowdTest, public testing::WithParamInterface<UnreadableRtc> {};

// An RTC whose clock cannot be read is still cleared when no power-on is to
// come: a cancelled power-on does not stay armed, on the RTC nor in the
// store's record of it.
TEST_P(RtcWithoutReading, IsClearedWhenNoPowerOnIsToCome)
{
    schedule("poweron", next_second() + 3600);
    auto service = start("service");
    ASSERT_TRUE(eventually([&] { return std::atoll(wakealarm().c_str()) > 0; }, 2s)) << wakealarm();
    GetParam().spoil(rtc_dir() + "/since_epoch");
    cancel("poweron");
    EXPECT_TRUE(eventually([&] { return wakealarm() == "0"; }, 2s)) << wakealarm();
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(wakealarm(), "0");
    std::optional<double> recorded;
    std::string reason;
    ASSERT_TRUE(morrow::read_rtc_alarm(recorded, reason)) << reason;
    EXPECT_EQ(recorded, std::nullopt);
    EXPECT_NE(exit.err.find("since_epoch"), std::string::npos) << exit.err;
}

void PrintTo(const UnreadableRtc &c, std::ostream *out)
{
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtcWithoutReading,
    testing::Values(UnreadableRtc{"missing", [](const std::string &path) { std::filesystem::remove(path); }},
                    UnreadableRtc{"a_directory",
                                  [](const std::string &path) {
                                      std::filesystem::remove(path);
                                      std::filesystem::create_directory(path);
                                  }},
                    UnreadableRtc{"no_count", [](const std::string &path) { write_file(path, "soon\n"); }}),
    [](const testing::TestParamInfo<UnreadableRtc> &info) { return std::string(info.param.name); });

// A power-on that another instance armed, as the store records, is done for
// an instance that did not arm it (here one without an RTC), though it was
// running before the other armed it.
TEST_F(MorrowdTest, APowerOnArmedByAnotherInstanceIsDone)
{
    long long t0 = next_second();
    schedule("poweron", t0 + 3);
    auto unarmed = start("unarmed", {"--sysfs", dir_.file("no-sysfs")});
    morrow::test::Run armed = run(morrowd({"--once"}), env());
    ASSERT_EQ(armed.status, 0) << armed.err;
    ASSERT_NE(armed.err.find("RTC rtc0 armed for "), std::string::npos) << armed.err;
    ASSERT_TRUE(eventually([&] { return states()[0].second != EventState::pending; }, 5s));
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"poweron", EventState::done}}));
    signal(*unarmed, SIGTERM);
    morrow::test::Exit exit = unarmed->wait(kLifetime);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_NE(exit.err.find("done: its alarm was armed"), std::string::npos) << exit.err;
}

// --once ends before a wake alarm it set could fire, so it sets none and
// says so rather than claim one.
TEST_F(MorrowdTest, OnceSetsNoWakeAlarm)
{
    schedule("wake", next_second() + 3600);
    morrow::test::Run result = run(morrowd({"--once"}), env());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("wake alarm armed"), std::string::npos) << result.err;
    if (result.err.find("wake from suspend is unavailable") == std::string::npos) {
        EXPECT_NE(result.err.find("not set: it would end with this --once run"), std::string::npos) << result.err;
    }
}

// The RTC's alarm outlives the service that set it: a power-on event that
// an earlier run armed, and whose time passed while no service ran (the
// machine was off), was carried out; one that no run armed was missed
// (with no grace window, at once).
TEST_F(MorrowdTest, APowerOnArmedByAnEarlierRunIsDone)
{
    long long now = static_cast<long long>(std::ceil(unix_now()));
    schedule({{"poweron", now + 2}, {"poweron", now + 3}});
    morrow::test::Run armed = run(morrowd({"--once"}), env());
    ASSERT_EQ(armed.status, 0) << armed.err;
    ASSERT_NE(wakealarm(), "0\n") << "the first run did not arm the RTC";
    // The second event was never armed: the RTC takes one alarm.
    ASSERT_TRUE(eventually([&] { return unix_now() > static_cast<double>(now + 4); }, 6s));
    morrow::test::Run after = run(morrowd({"--once", "--grace", "0"}), env());
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"poweron", EventState::done},
                                                                          {"poweron", EventState::missed}}));
}

// Without an RTC the service runs, says once that power-on events cannot be
// armed, and records a power-on event past the grace window as missed.
TEST_F(MorrowdTest, WithoutAnRtc)
{
    std::filesystem::remove_all(sysfs_ + "/class");
    long long now = static_cast<long long>(unix_now());
    schedule({{"poweron", now - 120}, {"poweron", now + 600}});
    morrow::test::Run result = run(morrowd({"--once"}), env());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"poweron", EventState::missed},
                                                                          {"poweron", EventState::pending}}));
    EXPECT_NE(result.err.find("no RTC, power-on events cannot be armed"), std::string::npos) << result.err;
}

// A command that fails, or cannot be started, is logged with its status;
// the event stays done and the service goes on.
TEST_F(MorrowdTest, FailingCommandsAreLogged)
{
    struct Command {
        std::string line;
        std::string logged;
    };
    for (const Command &command : {Command{"/bin/false", "failed with exit status 1"},
                                   Command{dir_.file("killed"), "killed by signal 9"},
                                   Command{dir_.file("absent") + " now", "cannot start " + dir_.file("absent")}}) {
        SCOPED_TRACE(command.line);
        write_file(dir_.file("killed"), "#!/bin/sh\nkill -9 $$\n");
        chmod(dir_.file("killed").c_str(), 0755);
        schedule("sleep", static_cast<long long>(unix_now()));
        morrow::test::Run result = run(morrowd({"--once", "--suspend-command", command.line}), env());
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.err.find(command.logged), std::string::npos) << result.err;
        // The list says what the machine did.
        EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"sleep", EventState::missed}}));
        cancel("all");
    }
}

// A suspend or power-off refused for a while (another sleep or shutdown
// under way) is tried again every 2 s and happens once it is accepted; one
// refused until the grace window from its first try ends is recorded
// missed, with the sleep that the power-off stood for.
TEST_F(MorrowdTest, ARefusedActionIsTriedAgainWithinTheGraceWindow)
{
    // Fails until it has run `$2` times, then records.
    std::string flaky = dir_.file("flaky");
    write_file(flaky, "#!/bin/sh\nn=$(cat \"$1.count\" 2>/dev/null || echo 0)\necho $((n + 1)) > \"$1.count\"\n"
                      "[ \"$n\" -ge \"$2\" ] || exit 1\ndate +%s.%N >> \"$1\"\n");
    chmod(flaky.c_str(), 0755);
    long long t0 = next_second();
    schedule("shutdown", t0 + 2);
    auto service = start("accepted", {"--poweroff-command", flaky + " " + powered_off_ + " 2"});
    ASSERT_TRUE(eventually([&] { return !runs(powered_off_).empty(); }, 9s));
    EXPECT_GE(runs(powered_off_)[0], t0 + 6);
    EXPECT_LT(runs(powered_off_)[0], t0 + 7.5);
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(read_file(powered_off_ + ".count"), "3\n");
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"shutdown", EventState::done}}));
    std::string retried = "failed with exit status 1; trying again in 2 s";
    EXPECT_NE(exit.err.find(retried), exit.err.rfind(retried)) << "tried three times: " << exit.err;

    cancel("all");
    long long t1 = next_second();
    schedule({{"sleep", t1 + 2}, {"shutdown", t1 + 2}});
    service = start("refused", {"--grace", "3", "--poweroff-command", "/bin/false"});
    ASSERT_TRUE(eventually([&] { return states()[1].second == EventState::missed; }, 8s)) << "not given up";
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"sleep", EventState::missed},
                                                                          {"shutdown", EventState::missed}}));
    signal(*service, SIGTERM);
    exit = service->wait(kLifetime);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_NE(exit.err.find("missed: /bin/false failed with exit status 1"), std::string::npos) << exit.err;
    EXPECT_TRUE(runs(suspended_).empty());
}

// A command line is split on blanks and run without a shell, and nothing
// from the list (the name an event was registered under) reaches it.
TEST_F(MorrowdTest, CommandsAreSplitOnBlanksAndRunWithoutAShell)
{
    std::string args = dir_.file("args"), listed = dir_.file("args-listed"), touched = dir_.file("touched");
    write_file(args, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + listed + "\n");
    chmod(args.c_str(), 0755);
    morrow::test::Run set = run({MORROWSET, "-n", "$(touch " + touched + "); `touch " + touched + "`", "shutdown",
                                 utc_datetime(static_cast<long long>(unix_now()))},
                                env());
    ASSERT_EQ(set.status, 0) << set.err;
    morrow::test::Run result =
        run(morrowd({"--once", "--poweroff-command", " " + args + "\t one  'two three' $HOME\t"}), env());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(listed), "4\none\n'two\nthree'\n$HOME\n");
    EXPECT_FALSE(std::filesystem::exists(touched));
}

// A dry run says what it would do, when, and what it would write to the
// RTC, and changes nothing.
TEST_F(MorrowdTest, DryRunChangesNothing)
{
    schedule({{"sleep", kFrozen - 30}, {"shutdown", kFrozen - 600}, {"poweron", kFrozen - 10}, {"wake", kFrozen + 60},
              {"poweron", kFrozen + 120}});
    write_file(rtc_dir() + "/since_epoch", std::to_string(kFrozen + 3600) + "\n");
    write_file(rtc_dir() + "/device/power/wakeup", "disabled\n");
    morrow::test::Run result = run(morrowd({"--dry-run"}), env(morrow::test::fake_time(kFrozen)));
    ASSERT_EQ(result.status, 0) << result.err;
    for (const std::string &line : std::vector<std::string>{
             "2026-12-16T07:50:00+00:00 shutdown    missed, 10 min 0 s ago\n",
          "2026-12-16T07:59:30+00:00 sleep       now: run " + recorder_ + " " + suspended_ + ", 30 s ago\n",
          std::string("2026-12-16T07:59:50+00:00 poweron     left to any instance that armed it, 10 s ago\n"),
          std::string("2026-12-16T08:02:00+00:00 poweron     power on by the RTC, in 2 min 0 s\n"),
          "RTC rtc0: would write wakealarm " + std::to_string(kFrozen + 3720) + ", for 2026-12-16T08:02:00+00:00"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\nin\n" << result.out;
    EXPECT_NE(result.out.find("2026-12-16T08:01:00+00:00 wake        "), std::string::npos) << result.out;
    EXPECT_EQ(wakealarm(), "");
    EXPECT_EQ(read_file(rtc_dir() + "/device/power/wakeup"), "disabled\n");
    EXPECT_FALSE(std::filesystem::exists(suspended_));
    EXPECT_FALSE(std::filesystem::exists(powered_off_));
    for (const auto &[type, state] : states())
        EXPECT_EQ(state, EventState::pending) << type;
}

// A user who may not change the store cannot start the service, but may
// ask it for a dry run.
TEST_F(MorrowdTest, RefusesToStartWithoutWriteAccess)
{
    if (auto why = morrow::test::require_root("to run morrowd as nobody"))
        GTEST_SKIP() << *why;
    std::vector<std::string> settings;
    for (const std::string &entry : env())
        if (entry.find('=') != std::string::npos)
            settings.push_back(entry);
    std::vector<std::string> argv = morrow::test::as_nobody(settings);
    std::vector<std::string> once = morrowd({"--once"});
    morrow::test::Run refused = run([&] { auto a = argv; a.insert(a.end(), once.begin(), once.end()); return a; }());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("morrowd: cannot change the schedule " + store_), std::string::npos) << refused.err;
    std::vector<std::string> dry = morrowd({"--dry-run"});
    argv.insert(argv.end(), dry.begin(), dry.end());
    morrow::test::Run dry_run = run(argv);
    EXPECT_EQ(dry_run.status, 0) << dry_run.err;
    EXPECT_FALSE(std::filesystem::exists(store_));
}

struct Misuse {
    std::vector<std::string> args;
    int status;
};

void PrintTo(const Misuse &c, std::ostream *out)
{
    for (const std::string &arg : c.args)
        *out << "'" << arg << "' ";
}

class CommandLine : public MorrowdTest, public testing::WithParamInterface<Misuse> {};

// Help and version on standard output with status 0; any misuse prints the
// usage on standard error, status 2, and touches nothing.
TEST_P(CommandLine, Answers)
{
    const Misuse &c = GetParam();
    // The fake sysfs tree and recording commands come first, so that even a
    // case that were taken for a valid command line could act on nothing real.
    morrow::test::Run result = run(morrowd(c.args), env());
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.args[0] == "--version") {
        EXPECT_EQ(result.out, "morrowd " MORROW_VERSION "\n");
    } else if (c.status == 0) {
        EXPECT_TRUE(result.out.starts_with("usage: morrowd [--once] [--dry-run]")) << result.out;
    } else {
        EXPECT_TRUE(result.err.starts_with("usage: morrowd [--once] [--dry-run]")) << result.err;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(store_));
    EXPECT_EQ(wakealarm(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine,
                         testing::Values(Misuse{{"--help"}, 0}, Misuse{{"-h"}, 0}, Misuse{{"--version"}, 0},
                                         Misuse{{"--grace"}, 2}, Misuse{{"--grace", "-1"}, 2},
                                         Misuse{{"--grace", "soon"}, 2}, Misuse{{"--grace", "nan"}, 2},
                                         Misuse{{"--grace", "inf"}, 2}, Misuse{{"--grace", "0x10"}, 2},
                                         Misuse{{"--grace", "10s"}, 2}, Misuse{{"--grace", ""}, 2},
                                         Misuse{{"--grace", " 5"}, 2}, Misuse{{"--grace", "\t5"}, 2},
                                         Misuse{{"--bogus"}, 2}, Misuse{{"-x"}, 2}, Misuse{{"now"}, 2},
                                         Misuse{{"--once", "now"}, 2}, Misuse{{"--rtc", "../rtc0"}, 2},
                                         Misuse{{"--rtc", ".."}, 2}, Misuse{{"--sysfs", ""}, 2},
                                         Misuse{{"--suspend-command", " \t"}, 2},
                                         Misuse{{"--poweroff-command", ""}, 2},
                                         Misuse{{"--sleep-mode", "nap"}, 2}, Misuse{{"--sleep-mode", ""}, 2},
                                         Misuse{{"--sleep-mode", "Suspend"}, 2}, Misuse{{"--warn", "-1"}, 2},
                                         Misuse{{"--warn", "5m"}, 2}, Misuse{{"--stay-awake", "ten"}, 2},
                                         Misuse{{"--stay-awake", ""}, 2}, Misuse{{"--runtime-dir", ""}, 2}),
                         [](const testing::TestParamInfo<Misuse> &info) {
                             std::string name = "case" + std::to_string(info.index);
                             for (const std::string &arg : info.param.args)
                                 for (char c : "_" + arg)
                                     name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
