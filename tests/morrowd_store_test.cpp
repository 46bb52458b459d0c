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
#include "platform/date.h"

namespace {

using namespace morrow::test;

// Each event listed by morrowlist --json, run with the given argv prefix
// (as root, or as nobody): its type, and with `states` its state after it
// ("sleep done"); the status and the error where it fails.
std::vector<std::string> listed(const std::vector<std::string> &prefix, const std::vector<std::string> &env,
                                bool states = false)
{
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {MORROWLIST, "--json"});
    morrow::test::Run result = run(argv, env);
    if (result.status != 0)
        return {"status " + std::to_string(result.status) + ": " + result.err};
    std::vector<std::string> events;
    const std::string &all = result.out;
    for (std::size_t at = 0; (at = all.find("\"eventtype\":\"", at)) != std::string::npos;) {
        at += 13;
        std::string type = all.substr(at, all.find('"', at) - at);
        if (states) {
            std::size_t state = all.find("\"state\":\"", at) + 9;
            type += " " + all.substr(state, all.find('"', state) - state);
        }
        events.push_back(std::move(type));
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
    CFDateRef date = CFDateCreate(kCFAllocatorDefault, static_cast<double>(due) - kCFAbsoluteTimeIntervalSince1970);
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

namespace {

using namespace morrow::test;

// argv under strace with `inject` for the system calls on `path` alone.
// LeakSanitizer, in a sanitized build, cannot run under ptrace.
std::vector<std::string> under_strace(const std::string &path, const std::string &inject,
                                      const std::vector<std::string> &argv)
{
    std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", path, "-e", inject};
    traced.insert(traced.end(), argv.begin(), argv.end());
    return traced;
}

// The process that strace started: signals for the program go to it, not
// to strace.
pid_t traced_child(pid_t strace)
{
    std::string children = read_file("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) +
                                     "/children");
    return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
}

std::string without_leak_checks()
{
    const char *sanitizer = getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
}

}  // namespace

// The whole directory put back with cp -a under the running service, as
// the README names it: cp cuts each file to nothing and writes it again,
// in whatever order. The service, woken meanwhile, never takes a file
// being written for an emptied store, and every user lists the backup
// once cp is done; the service goes on carrying events out.
TEST_F(ServiceStore, ADirectoryPutBackWithCpUnderTheServiceIsTheSchedule)
{
    long long t0 = next_second();
    schedule({{"wake", t0 + 600}, {"poweron", t0 + 700}});
    auto service = start("service");
    std::string backup = dir_.file("backup");
    std::filesystem::create_directory(backup);
    ASSERT_EQ(run({"/bin/sh", "-c", "cp -a \"$0\"/schedule.db* \"$1\"/", dir_.path(), backup}).status, 0);
    schedule("shutdown", t0 + 800);
    const std::vector<std::string> saved = {"wake", "poweron"};
    // The log and its index first, then the database cut to nothing, long
    // enough for the service to look, then written.
    for (const char *file : {"-wal", "-shm", "-lock", "-list"})
        write_file(store_ + file, read_file(backup + "/schedule.db" + file));
    ASSERT_EQ(truncate(store_.c_str(), 0), 0);
    std::this_thread::sleep_for(500ms);
    write_file(store_, read_file(backup + "/schedule.db"));
    EXPECT_EQ(listed(as_root(), env()), saved)
        << read_file(dir_.file("service.err")) << run({"/bin/ls", "-la", dir_.path()}).out;
    if (!morrow::test::require_root("to list as nobody")) {
        EXPECT_TRUE(eventually([&] { return listed(as_nobody(), env()) == saved; }, 3s))
            << testing::PrintToString(listed(as_nobody(), env()));
    }

    schedule("shutdown", t0 + 800);
    morrow::test::Run restored = run({"/bin/cp", "-a", backup + "/.", dir_.path()});
    ASSERT_EQ(restored.status, 0) << restored.err << read_file(dir_.file("service.err"));
    EXPECT_EQ(listed(as_root(), env()), saved);
    long long t1 = next_second();
    schedule("sleep", t1 + 2);
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 4s));
    EXPECT_LT(runs(suspended_)[0], t1 + 3);
    EXPECT_TRUE(runs(powered_off_).empty());
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
}

// A sync of the log that fails (EIO) after the service recorded a due
// sleep done: the store holds it done, for every process, so the service
// carries it out, once.
TEST_F(ServiceStore, ASleepRecordedDoneWhoseSyncFailedIsCarriedOut)
{
    long long t0 = next_second();
    schedule("sleep", t0 + 3);
    auto service = std::make_unique<Child>(
        under_strace(store_ + "-wal", "inject=fdatasync:error=EIO:when=1", morrowd({})),
        env({"NOTIFY_SOCKET=" + notify_.path(), without_leak_checks()}), dir_.file("service"));
    ASSERT_TRUE(notify_.wait_for("READY=1", 10s)) << read_file(dir_.file("service.err"));
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 6s)) << read_file(dir_.file("service.err"));
    EXPECT_LT(runs(suspended_)[0], t0 + 5);
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"sleep", EventState::done}}));
    std::this_thread::sleep_for(1s);
    pid_t morrowd = traced_child(service->pid());
    ASSERT_GT(morrowd, 0);
    ASSERT_EQ(kill(morrowd, SIGTERM), 0);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(runs(suspended_).size(), 1u);
    EXPECT_NE(exit.err.find("Input/output error"), std::string::npos) << exit.err;
}

// A writer that stalls while it holds the store (its sync delayed, as a
// stopped or slow writer's would be) never stalls the service: it handles
// a signal at once, names the holder in its log, and carries out the sleep
// that came due once the writer is done. Another root writer fails within
// a few seconds, naming the holder, instead of waiting a minute.
TEST_F(ServiceStore, AStalledWriterNeverStallsTheService)
{
    long long t0 = next_second();
    schedule({{"sleep", t0 + 3}, {"wake", t0 + 600}});
    auto service = start("service");
    Child stalled(under_strace(store_ + "-wal", "inject=fdatasync:delay_enter=9000000:when=1", {MORROWCLEAR, "wake"}),
                  env({without_leak_checks()}), dir_.file("stalled"));
    // The sleep has come due meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>((t0 + 4 - unix_now()) * 1000)));
    const std::string log = dir_.file("service.err");
    std::size_t before = read_file(log).size();
    signal(*service, SIGHUP);
    EXPECT_TRUE(eventually([&] { return read_file(log).find("setting the alarms again", before) != std::string::npos; },
                           1s))
        << read_file(log);

    const std::string time = utc_datetime(t0 + 900);
    auto asked = std::chrono::steady_clock::now();
    morrow::test::Exit other = Child({MORROWSET, "shutdown", time}, env(), dir_.file("other")).wait(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
    EXPECT_EQ(other.err, "IOPMSchedulePowerEvent shutdown " + time + " failed\n");

    EXPECT_EQ(stalled.wait(30s).status, 0);
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 15s)) << read_file(log);
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"sleep", EventState::done}}));
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_EQ(exit.status, 0);
    EXPECT_NE(exit.err.find("store held by pid "), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find(" (morrowclear) for "), std::string::npos) << exit.err;
}

// The published list removed or replaced under the running service, and
// the lock file removed, with no other process of root to write the list
// again: every other user sees the schedule as the store holds it within a
// moment, states included, never an error or an old list.
TEST_F(ServiceStore, APublishedListRemovedOrReplacedIsWrittenAgain)
{
    if (auto why = morrow::test::require_root("to list as nobody"))
        GTEST_SKIP() << *why;
    long long t0 = next_second();
    schedule({{"sleep", t0 + 3}, {"wake", t0 + 600}});
    std::string old_list = read_file(store_ + "-list");
    auto service = start("service");
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 5s));
    auto seen = [&](const std::vector<std::string> &expected) {
        return eventually([&] { return listed(as_nobody(), env(), true) == expected; }, 3s);
    };
    const std::vector<std::string> done = {"sleep done", "wake pending"};
    ASSERT_TRUE(seen(done)) << testing::PrintToString(listed(as_nobody(), env(), true));

    ASSERT_EQ(unlink((store_ + "-list").c_str()), 0);
    EXPECT_TRUE(seen(done)) << testing::PrintToString(listed(as_nobody(), env(), true));

    write_file(dir_.file("old-list"), old_list);
    chmod(dir_.file("old-list").c_str(), 0644);
    ASSERT_EQ(rename(dir_.file("old-list").c_str(), (store_ + "-list").c_str()), 0);
    EXPECT_TRUE(seen(done)) << testing::PrintToString(listed(as_nobody(), env(), true));

    ASSERT_EQ(unlink((store_ + "-lock").c_str()), 0);
    long long t1 = next_second();
    schedule("sleep", t1 + 2);
    ASSERT_TRUE(eventually([&] { return runs(suspended_).size() == 2; }, 4s));
    EXPECT_TRUE(seen({"sleep done", "sleep done", "wake pending"}))
        << testing::PrintToString(listed(as_nobody(), env(), true));
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
}

// Temporary files of writers that died before renaming them into place are
// removed when the service starts; a file that only looks like one stays.
TEST_F(ServiceStore, TemporaryFilesOfWritersThatDiedGoAtStart)
{
    schedule("wake", next_second() + 600);
    const std::vector<std::string> left = {"schedule.db-list.new-Ab3dE9", "schedule.db-rules.new-x8YzQ1",
                                           "schedule.db.new-Qw7eR5", "schedule.db.new-Qw7eR5-wal"};
    for (const std::string &name : left)
        write_file(dir_.file(name), "left by a writer that died\n");
    write_file(dir_.file("schedule.db-list.new-kept-by-someone"), "not ours\n");
    auto service = start("service");
    for (const std::string &name : left)
        EXPECT_FALSE(std::filesystem::exists(dir_.file(name))) << name;
    EXPECT_TRUE(std::filesystem::exists(dir_.file("schedule.db-list.new-kept-by-someone")));
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
}
