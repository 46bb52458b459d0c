// The built morrowd against a temporary store that morrowset fills, a fake
// sysfs tree of plain files, and suspend and power-off commands that only
// record when they ran: what the service's tests share.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// glibc 2.36 declares these without C++ linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/date.h"
#include "platform/schedule.h"
#include "process_control.h"
#include "test_support.h"

namespace morrow::test {

using morrow::EventState;
using namespace std::chrono_literals;

// The frozen clock of runs that need exact values: 2026-12-16 08:00:00 UTC.
inline constexpr long long kFrozen = 1797408000;
// The longest a started service may live, from its start to its exit.
inline constexpr auto kLifetime = 20s;

// Runs SQL on a database file with SQLite itself; SQLite's message, or
// empty on success.
inline std::string execute_sql(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        answer = sqlite3_errmsg(db);
    sqlite3_close(db);
    return answer;
}

inline double unix_now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The next whole second after now: events are placed at whole seconds.
inline long long next_second()
{
    return static_cast<long long>(std::floor(unix_now())) + 1;
}

// Polls `done` every 20 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The NOTIFY_SOCKET that a service manager gives: the test reads what
// morrowd reports through sd_notify.
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : path_(std::move(path))
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error(std::string("notify socket: ") + strerror(errno));
    }
    ~NotifySocket() { close(fd_); }

    const std::string &path() const { return path_; }

    // Everything received so far, messages separated by newlines.
    const std::string &received()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0)
            received_.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
        return received_;
    }

    bool wait_for(const std::string &text, std::chrono::milliseconds limit)
    {
        return eventually([&] { return received().find(text) != std::string::npos; }, limit);
    }

private:
    std::string path_;
    int fd_ = -1;
    std::string received_;
};

class MorrowdTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The test process reads the store's states itself.
        setenv("MORROW_STORE", store_.c_str(), 1);
        std::filesystem::create_directories(rtc_dir() + "/device/power");
        write_file(rtc_dir() + "/wakealarm", "");
        write_file(rtc_dir() + "/since_epoch", std::to_string(kFrozen) + "\n");
        write_file(rtc_dir() + "/device/power/wakeup", "enabled\n");
        // Appends the time it ran to the file it is given.
        write_file(recorder_, "#!/bin/sh\ndate +%s.%N >> \"$1\"\n");
        chmod(recorder_.c_str(), 0755);
    }
    void TearDown() override { unsetenv("MORROW_STORE"); }

    std::string rtc_dir() const { return sysfs_ + "/class/rtc/rtc0"; }

    std::vector<std::string> env(std::vector<std::string> extra = {}) const
    {
        // No system bus: the machine's logind is never asked for anything.
        std::vector<std::string> entries = {"MORROW_STORE=" + store_, "TZ=UTC", "NOTIFY_SOCKET", "JOURNAL_STREAM",
                                            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_.file("no-bus")};
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    }

    std::vector<std::string> morrowd(std::vector<std::string> args) const
    {
        // Login records and nologin of the test's own, never the machine's.
        std::vector<std::string> argv = {MORROWD, "--sysfs", sysfs_, "--runtime-dir", dir_.path(),
                                         "--suspend-command", recorder_ + " " + suspended_,
                                         "--poweroff-command", recorder_ + " " + powered_off_};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // In one run of morrowset, so that events a few seconds ahead are
    // listed in good time.
    void schedule(const std::vector<std::pair<std::string, long long>> &events,
                  std::vector<std::string> extra_env = {})
    {
        std::vector<std::string> argv = {MORROWSET};
        for (const auto &[type, unix_time] : events)
            argv.insert(argv.end(), {type, utc_datetime(unix_time)});
        morrow::test::Run result = run(argv, env(extra_env));
        ASSERT_EQ(result.status, 0) << result.err;
    }
    void schedule(const std::string &type, long long unix_time, std::vector<std::string> extra_env = {})
    {
        schedule({{type, unix_time}}, extra_env);
    }

    void cancel(const std::string &type)
    {
        morrow::test::Run result = run({MORROWCLEAR, type}, env());
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // A started service, and the socket it reports readiness on.
    std::unique_ptr<Child> start(const std::string &label, std::vector<std::string> args = {})
    {
        auto child = std::make_unique<Child>(morrowd(args), env({"NOTIFY_SOCKET=" + notify_.path()}),
                                             dir_.file(label));
        EXPECT_TRUE(notify_.wait_for("READY=1", 5s)) << read_file(dir_.file(label + ".err"));
        return child;
    }

    static void signal(Child &child, int number) { ASSERT_EQ(pidfd_send_signal(child.pidfd(), number, nullptr, 0), 0); }

    // Whether the child has not ended, as its pidfd tells.
    static bool running(const Child &child)
    {
        pollfd ended = {child.pidfd(), POLLIN, 0};
        return poll(&ended, 1, 0) == 0;
    }

    // The times a command ran, from its record.
    static std::vector<double> runs(const std::string &record)
    {
        std::vector<double> times;
        std::istringstream lines(read_file(record));
        for (double at; lines >> at;)
            times.push_back(at);
        return times;
    }

    // Each event's type and state, in time order.
    static std::vector<std::pair<std::string, EventState>> states()
    {
        std::vector<morrow::ScheduledEvent> events;
        std::string reason;
        EXPECT_TRUE(morrow::read_schedule(events, reason)) << reason;
        std::vector<std::pair<std::string, EventState>> result;
        for (const morrow::ScheduledEvent &event : events)
            result.emplace_back(event.event_type, event.state);
        return result;
    }

    std::string wakealarm() const { return read_file(rtc_dir() + "/wakealarm"); }

    TempDir dir_;
    std::string store_ = dir_.file("schedule.db");
    std::string sysfs_ = dir_.file("sys");
    std::string recorder_ = dir_.file("record");
    std::string suspended_ = dir_.file("suspended");
    std::string powered_off_ = dir_.file("powered-off");
    NotifySocket notify_{dir_.file("notify")};
};

}  // namespace morrow::test
