// The service tells logged-in users of a sleep or shutdown to come, as the
// login records list them, and refuses logins before a shutdown: against
// a terminal of the test's own (a pseudo-terminal), its own login records
// and nologin file.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <fstream>
#include <regex>

#include "morrowd_fixture.h"

namespace {

using namespace morrow::test;

// As the service writes an instant with TZ=UTC.
std::string iso_utc(long long unix_seconds)
{
    return utc_datetime(unix_seconds).replace(10, 1, "T") + "+00:00";
}

class MorrowdWarningsTest : public MorrowdTest {
protected:
    void SetUp() override
    {
        MorrowdTest::SetUp();
        terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(terminal_, 0);
        ASSERT_EQ(grantpt(terminal_), 0);
        ASSERT_EQ(unlockpt(terminal_), 0);
        line_ = std::string(ptsname(terminal_)).substr(std::strlen("/dev/"));
        // A login on it, and a record that names a file outside /dev.
        write_file(dir_.file("utmp"), "");
        for (const std::string &name : {line_, std::string("../../tmp/x")})
            add_login(name);
    }

    void add_login(const std::string &name)
    {
        ASSERT_EQ(utmpxname(dir_.file("utmp").c_str()), 0);
        setutxent();
        utmpx entry{};
        entry.ut_type = USER_PROCESS;
        entry.ut_pid = getpid();
        name.copy(entry.ut_line, sizeof entry.ut_line - 1);
        // Each record its own id, so that none replaces another.
        std::to_string(logins_++).copy(entry.ut_id, sizeof entry.ut_id);
        std::string("user").copy(entry.ut_user, sizeof entry.ut_user - 1);
        ASSERT_NE(pututxline(&entry), nullptr);
        endutxent();
        utmpxname("/var/run/utmp");
    }

    // How many times the terminal has shown the text.
    std::size_t times_shown(const std::string &text)
    {
        std::string all = shown();
        std::size_t count = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            count++;
        return count;
    }
    void TearDown() override
    {
        close(terminal_);
        MorrowdTest::TearDown();
    }

    // What the terminal has shown so far.
    std::string shown()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = read(terminal_, buffer, sizeof buffer)) > 0)
            shown_.append(buffer, static_cast<std::size_t>(n));
        return shown_;
    }

    std::string nologin() const { return dir_.file("nologin"); }

    int terminal_ = -1;
    std::string line_;
    int logins_ = 0;
    std::string shown_;
};

// A shutdown within the warning time is announced at once and logins are
// refused; cancelled, it is said to be off and logins are allowed again.
// Nothing from the list reaches the terminal.
TEST_F(MorrowdWarningsTest, UsersAreToldAndLoginsRefusedBeforeAShutdown)
{
    long long t0 = next_second();
    morrow::test::Run set = run({MORROWSET, "-n", "\x1b]0;owned\x07", "shutdown", utc_datetime(t0 + 100)}, env());
    ASSERT_EQ(set.status, 0) << set.err;
    auto service = start("service", {"--warn", "2"});
    std::string power_off = "The system will power off at " + iso_utc(t0 + 100);
    ASSERT_TRUE(eventually([&] { return shown().find(power_off) != std::string::npos; }, 3s)) << shown();
    EXPECT_NE(shown().find("Broadcast message from morrowd@"), std::string::npos) << shown();
    EXPECT_EQ(shown().find("owned"), std::string::npos) << shown();
    EXPECT_EQ(shown().find('\x1b'), std::string::npos);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(nologin()); }, 2s));
    EXPECT_NE(read_file(nologin()).find("power-off"), std::string::npos);

    cancel("shutdown");
    std::string off = "The power-off scheduled for " + iso_utc(t0 + 100) + " is off.";
    ASSERT_TRUE(eventually([&] { return shown().find(off) != std::string::npos; }, 3s)) << shown();
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(nologin()); }, 2s));

    // A sleep: told, logins left alone; a nologin file the service did
    // not make is never removed.
    write_file(nologin(), "maintenance\n");
    schedule("sleep", t0 + 110);
    ASSERT_TRUE(eventually([&] { return shown().find("will go to sleep (suspend) at") != std::string::npos; }, 3s))
        << shown();
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
    EXPECT_EQ(read_file(nologin()), "maintenance\n");
    std::string log = read_file(dir_.file("service.err"));
    EXPECT_NE(log.find("told 1 terminal: The system will power off at "), std::string::npos) << log;
}

// --warn 0: nothing is said, no login refused.
TEST_F(MorrowdWarningsTest, NoWarnings)
{
    schedule("shutdown", next_second() + 100);
    auto service = start("service", {"--warn", "0"});
    std::this_thread::sleep_for(1s);
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
    EXPECT_EQ(shown(), "");
    EXPECT_FALSE(std::filesystem::exists(nologin()));
}

}  // namespace

namespace {

// The login records write-locked by another program, as the C library's
// writer holds them: the service reads them all the same, tells users,
// and carries out a wake and a sleep on time; SIGTERM ends it at once.
TEST_F(MorrowdWarningsTest, ALockedUtmpHoldsNothingUp)
{
    int utmp = open(dir_.file("utmp").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(utmp, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(utmp, F_SETLK, &lock), 0);
    // Scheduled once the service is up: a wake that passed before it
    // started would be left to whichever instance armed it.
    auto service = start("service", {"--warn", "1"});
    long long t0 = next_second();
    schedule({{"wake", t0 + 2}, {"sleep", t0 + 4}});
    ASSERT_TRUE(eventually([&] { return shown().find("will go to sleep (suspend) at") != std::string::npos; }, 3s))
        << read_file(dir_.file("service.err"));
    ASSERT_TRUE(eventually([&] { return !runs(suspended_).empty(); }, 6s)) << read_file(dir_.file("service.err"));
    EXPECT_LT(runs(suspended_)[0], t0 + 5);
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"wake", EventState::done},
                                                                          {"sleep", EventState::done}}));
    auto stopped = std::chrono::steady_clock::now();
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    close(utmp);
}

// Each terminal is told once, however many records name it or however
// they spell it, and only a terminal of a login is opened: a record naming
// /dev/ptmx would make a new terminal, and counted as told.
TEST_F(MorrowdWarningsTest, EachTerminalIsToldOnce)
{
    std::string slash = line_;
    slash.insert(slash.find('/'), "/");
    for (const std::string &name : {slash, std::string("ptmx"), std::string("tty"), line_})
        add_login(name);
    schedule("shutdown", next_second() + 100);
    auto service = start("service", {"--warn", "2"});
    ASSERT_TRUE(eventually([&] { return times_shown("will power off at") > 0; }, 3s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(times_shown("will power off at"), 1u) << shown();
    signal(*service, SIGTERM);
    morrow::test::Exit exit = service->wait(kLifetime);
    EXPECT_NE(exit.err.find("told 1 terminal: The system will power off at"), std::string::npos) << exit.err;
}

// Two instances on one machine: each message is said once.
TEST_F(MorrowdWarningsTest, TwoInstancesTellUsersOnce)
{
    schedule("shutdown", next_second() + 100);
    auto first = start("first", {"--warn", "2"});
    auto second = start("second", {"--warn", "2"});
    ASSERT_TRUE(eventually([&] { return times_shown("will power off at") > 0; }, 3s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(times_shown("will power off at"), 1u) << shown();
    signal(*first, SIGTERM);
    signal(*second, SIGTERM);
    EXPECT_EQ(first->wait(kLifetime).status, 0);
    EXPECT_EQ(second->wait(kLifetime).status, 0);
}

// A sleep due with a shutdown is done by the power-off: users hear of the
// power-off alone.
TEST_F(MorrowdWarningsTest, ASleepDueWithAShutdownIsNotAnnounced)
{
    long long t = next_second() + 100;
    schedule({{"sleep", t}, {"shutdown", t}});
    auto service = start("service", {"--warn", "2"});
    ASSERT_TRUE(eventually([&] { return times_shown("will power off at") > 0; }, 3s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(times_shown("go to sleep"), 0u) << shown();
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
}

// nologin is the service's own by its inode and text: one that another
// program wrote over it (a temporary file renamed into place, as logind
// writes its own) is never removed, and its own, removed by someone else
// while logins are to be refused, is made again.
TEST_F(MorrowdWarningsTest, NologinIsTheServicesOwn)
{
    schedule("shutdown", next_second() + 100);
    auto service = start("service", {"--warn", "2"});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(nologin()); }, 3s));
    std::filesystem::remove(nologin());
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(nologin()); }, 2s)) << "not made again";
    write_file(nologin() + ".tmp", "shutting down for maintenance\n");
    std::filesystem::rename(nologin() + ".tmp", nologin());
    cancel("shutdown");
    ASSERT_TRUE(eventually([&] { return shown().find("is off.") != std::string::npos; }, 3s)) << shown();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_file(nologin()), "shutting down for maintenance\n");
    signal(*service, SIGTERM);
    EXPECT_EQ(service->wait(kLifetime).status, 0);
    EXPECT_EQ(read_file(nologin()), "shutting down for maintenance\n");
}

// The capabilities the shipped unit allows.
std::string unit_bounding_set()
{
    std::ifstream unit(MORROWD_UNIT);
    std::string line, set = "-all";
    const std::regex capability("CAP_(\\w+)");
    while (std::getline(unit, line))
        if (line.starts_with("CapabilityBoundingSet="))
            for (std::sregex_iterator it(line.begin(), line.end(), capability), end; it != end; ++it) {
                std::string name = (*it)[1];
                for (char &c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                set += ",+" + name;
            }
    return set;
}

// Under the unit's capabilities, a login of another user is told, though
// its terminal is that user's alone (mode 0600, as Debian's login makes it).
TEST_F(MorrowdWarningsTest, AnotherUsersLoginIsToldUnderTheUnitsLimits)
{
    if (auto why = require_root("to give a terminal to nobody"))
        GTEST_SKIP() << *why;
    passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string slave = "/dev/" + line_;
    ASSERT_EQ(chown(slave.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(slave.c_str(), 0600), 0);
    std::string set = unit_bounding_set();
    ASSERT_NE(set.find("+wake_alarm"), std::string::npos) << set;
    schedule("shutdown", next_second() + 100);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--bounding-set", set, "--"};
    for (const std::string &arg : morrowd({"--warn", "2"}))
        argv.push_back(arg);
    Child service(argv, env({"NOTIFY_SOCKET=" + notify_.path()}), dir_.file("service"));
    ASSERT_TRUE(notify_.wait_for("READY=1", 5s)) << read_file(dir_.file("service.err"));
    EXPECT_TRUE(eventually([&] { return times_shown("will power off at") > 0; }, 3s))
        << set << "\n" << read_file(dir_.file("service.err"));
    signal(service, SIGTERM);
    EXPECT_EQ(service.wait(kLifetime).status, 0);
}

}  // namespace
