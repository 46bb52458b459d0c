// The service against a store that others change under it: replaced,
// damaged, emptied, unreadable, slow to commit, held by a hostile user,
// and a burst of events due together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morrowd_fixture.h"
#include "platform/power_event.h"
#include "platform/schedule.h"
#include "process_control.h"
#include "test_support.h"

namespace {

using namespace morrow::test;

// The type and name of each event listed by morrowlist --json, run with
// the given argv prefix (as root, or as nobody).
std::vector<std::string> listed(const std::vector<std::string> &prefix, const std::vector<std::string> &env)
{
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {MORROWLIST, "--json"});
    morrow::test::Run result = run(argv, env);
    if (result.status != 0)
        return {"status " + std::to_string(result.status) + ": " + result.err};
    std::vector<std::string> events;
    std::istringstream json(result.out);
    std::string all = result.out;
    for (std::size_t at = 0; (at = all.find("\"eventtype\":\"", at)) != std::string::npos;) {
        at += 13;
        events.push_back(all.substr(at, all.find('"', at) - at));
    }
    return events;
}

// CPU time, user and system, that a process has used so far.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class ServiceStore : public MorrowdTest {
protected:
    std::vector<std::string> as_root() const { return {}; }
    std::vector<std::string> as_nobody() const { return morrow::test::as_nobody({"MORROW_STORE=" + store_, "TZ=UTC"}); }
};

// A backup put in place by rename, as an administrator restores one: every
// reader lists the backup's events at once, root from the file and every
// other user as soon as the service has seen it, and the service carries
// out the backup's event, never the events of the file it replaced, whose
// log is still next to it.
TEST_F(ServiceStore, AStoreRestoredByRenameIsReadAsThatFileSays)
{
    if (auto why = morrow::test::require_root("to list the schedule as nobody"))
        GTEST_SKIP() << *why;
    long long t0 = next_second();
    std::string backup = dir_.file("backup.db");
    schedule("shutdown", t0 + 4, {"MORROW_STORE=" + backup});
    ASSERT_EQ(execute_sql(backup, "PRAGMA wal_checkpoint(TRUNCATE)"), "");
    schedule({{"sleep", t0 + 4}, {"wake", t0 + 30}});
    auto service = start("service");
    ASSERT_EQ(listed(as_nobody(), env()), (std::vector<std::string>{"sleep", "wake"}));

    std::filesystem::copy_file(backup, dir_.file("new.db"));
    ASSERT_EQ(rename(dir_.file("new.db").c_str(), store_.c_str()), 0) << strerror(errno);
    EXPECT_EQ(listed(as_root(), env()), std::vector<std::string>{"shutdown"});
    EXPECT_TRUE(eventually([&] { return listed(as_nobody(), env()) == std::vector<std::string>{"shutdown"}; }, 2s));
    ASSERT_TRUE(eventually([&] { return !runs(powered_off_).empty(); }, 6s));
    EXPECT_LT(runs(powered_off_)[0], t0 + 5);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(runs(suspended_).empty()) << "carried out an event of the replaced file";
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"shutdown", EventState::done}}));
}

// Random bytes over a live store's header: the service never acts on the
// store or writes to it. Cut to nothing: it is an empty store for every
// program at once, and the next event scheduled into it is carried out.
TEST_F(ServiceStore, DamageWrittenIntoALiveStoreIsNeverActedOn)
{
    long long t0 = next_second();
    schedule("sleep", t0 + 3);
    auto service = start("service");
    std::string noise(4096, '\0');
    std::mt19937 random(7);
    for (char &c : noise)
        c = static_cast<char>(random());
    int fd = open(store_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(pwrite(fd, noise.data(), noise.size(), 0), static_cast<ssize_t>(noise.size()));
    close(fd);
    std::string damaged = read_file(store_);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>((t0 + 4.5 - unix_now()) * 1000)));
    EXPECT_TRUE(runs(suspended_).empty()) << "acted on a damaged store";
    EXPECT_TRUE(read_file(store_) == damaged) << "wrote into a damaged store";

    ASSERT_EQ(truncate(store_.c_str(), 0), 0) << strerror(errno);
    for (const auto &prefix : {as_root(), as_nobody()}) {
        if (!prefix.empty() && morrow::test::require_root("to run as nobody"))
            continue;
        EXPECT_EQ(listed(prefix, env()), std::vector<std::string>{});
    }
    long long t1 = next_second();
    morrow::test::Run set = run({MORROWSET, "sleep", morrow::test::utc_datetime(t1 + 2)}, env());
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.err, "");
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 4s));
    EXPECT_LT(runs(suspended_)[0], t1 + 3);
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
}

struct Unreadable {
    const char *what;
    std::function<void(const std::string &store)> make;
};

class UnreadableStore : public ServiceStore, public testing::WithParamInterface<Unreadable> {};

// A store that cannot be read costs the service next to no CPU and a few
// lines of log, however long it stays so: its own opening of the store
// does not wake it, and it tries again after a bounded back-off.
TEST_P(UnreadableStore, CostsNoCpuAndFewLogLines)
{
    GetParam().make(store_);
    auto service = start("service");
    std::this_thread::sleep_for(500ms);
    double before = cpu_seconds(service->pid());
    std::this_thread::sleep_for(3s);
    double used = cpu_seconds(service->pid()) - before;
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_LT(used, 0.3) << "seconds of CPU in 3 s";
    std::size_t lines = 0;
    std::istringstream log(exit.err);
    for (std::string line; std::getline(log, line);)
        lines += line.find("schedule") != std::string::npos;
    EXPECT_LE(lines, 3u) << exit.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableStore,
    testing::Values(
        Unreadable{"version_0",
                   [](const std::string &store) {
                       ASSERT_EQ(execute_sql(store, "PRAGMA journal_mode = WAL; CREATE TABLE t (x);"
                                                                  "PRAGMA application_id = 1299149431"),
                                 "");
                   }},
        Unreadable{"another_programs_database",
                   [](const std::string &store) {
                       ASSERT_EQ(execute_sql(store, "PRAGMA journal_mode = WAL; CREATE TABLE t (x)"), "");
                   }},
        Unreadable{"damaged_page",
                   [](const std::string &store) {
                       ASSERT_EQ(execute_sql(
                                     store, "PRAGMA journal_mode = WAL; PRAGMA application_id = 1299149431;"
                                            "PRAGMA user_version = 4; CREATE TABLE event (x);"
                                            "CREATE TABLE store (id, next_seq, generation);"),
                                 "");
                       std::string bytes = read_file(store);
                       ASSERT_GE(bytes.size(), 8192u);
                       bytes.replace(4096, 4096, std::string(4096, 'x'));
                       write_file(store, bytes);
                   }}),
    [](const testing::TestParamInfo<Unreadable> &info) { return std::string(info.param.what); });

// A writer whose commit takes seconds to reach the disk, as on a slow SD
// card: its event is noticed once the commit is there, and carried out on
// time.
TEST_F(ServiceStore, ACommitThatSyncsSlowlyIsNoticed)
{
    schedule("wake", next_second() + 600);
    auto service = start("service");
    long long t0 = next_second();
    // LeakSanitizer, in a sanitized build, cannot run under ptrace.
    const char *sanitizer = getenv("ASAN_OPTIONS");
    Child slow({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=fdatasync:delay_enter=2500000",
                MORROWSET, "sleep", morrow::test::utc_datetime(t0 + 9)},
               env({"ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0"}),
               dir_.file("slow"));
    morrow::test::Exit set = slow.wait(20s);
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_LT(unix_now(), t0 + 8) << "the commit took too long for the test";
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, std::chrono::milliseconds(
        static_cast<long long>((t0 + 10.5 - unix_now()) * 1000))));
    EXPECT_LT(runs(suspended_)[0], t0 + 10);
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
}

// Another user holds read locks on every byte of every file of the store's
// directory it can open: the service still carries a due event out on
// time, and stops within 3 s of SIGTERM.
TEST_F(ServiceStore, LocksHeldByAnotherUserNeverStallIt)
{
    if (auto why = morrow::test::require_root("to become nobody"))
        GTEST_SKIP() << *why;
    long long t0 = next_second();
    schedule({{"wake", t0 + 600}, {"poweron", t0 + 600}});
    auto service = start("service");
    morrow::test::NobodyHoldingLocks locks(dir_.path());
    EXPECT_EQ(std::count(locks.locked().begin(), locks.locked().end(), "schedule.db-list"), 1);
    for (const char *name : {"schedule.db", "schedule.db-wal", "schedule.db-shm", "schedule.db-lock"})
        EXPECT_EQ(std::count(locks.refused().begin(), locks.refused().end(), name), 1) << name;
    long long t1 = next_second();
    schedule("sleep", t1 + 2);
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 4s));
    EXPECT_LT(runs(suspended_)[0], t1 + 3);
    auto asked = std::chrono::steady_clock::now();
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(states()[0], (std::pair<std::string, EventState>{"sleep", EventState::done}));
}

// A thousand sleeps due in the same second: recorded done in one
// transaction, carried out by one suspend, all within a second of their
// time.
TEST_F(ServiceStore, EventsDueTogetherAreOneCommitAndOneAction)
{
    // A thousand commits, each synced, take seconds on a busy machine:
    // under a parallel build here, more than seven.
    long long due = next_second() + 20;
    CFDateRef date = CFDateCreate(kCFAllocatorDefault, static_cast<double>(due) - 978307200.0);
    for (int i = 0; i < 1000; i++) {
        std::string name = "burst " + std::to_string(i);
        CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), 0);
        ASSERT_EQ(IOPMSchedulePowerEvent(date, string, CFSTR("sleep")), kIOReturnSuccess) << PowerEventLastError();
        CFRelease(string);
    }
    CFRelease(date);
    ASSERT_LT(unix_now(), due - 1) << "scheduling took too long for the test";
    auto service = start("service");
    auto until_due = std::chrono::milliseconds(static_cast<long long>((due + 2 - unix_now()) * 1000));
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, until_due));
    std::this_thread::sleep_for(500ms);
    std::vector<double> slept = runs(suspended_);
    ASSERT_EQ(slept.size(), 1u);
    RecordProperty("suspend_started_after_ms", std::to_string(static_cast<int>((slept[0] - due) * 1000)));
    EXPECT_LT(slept[0], due + 1);
    std::vector<std::pair<std::string, EventState>> now = states();
    ASSERT_EQ(now.size(), 1000u);
    for (const auto &[type, state] : now)
        EXPECT_EQ(state, EventState::done);
    signal(*service, SIGTERM);
    // The limit counts from the service's start, 20 s before the burst.
    morrow::test::Exit exit = service->wait(until_due + kLifetime);
    EXPECT_EQ(exit.status, 0) << "signal " << exit.signal << ", timed out " << exit.timed_out << "\n"
                              << exit.err.substr(0, 2000);
    EXPECT_NE(exit.err.find("and 999 more due with it: running"), std::string::npos) << exit.err.substr(0, 2000);
}

}  // namespace
