// The service tells logged-in users of a sleep or shutdown to come, as the
// login records list them, and refuses logins before a shutdown: against
// a terminal of the test's own (a pseudo-terminal), its own login records
// and nologin file.
#include <fcntl.h>
#include <stdlib.h>
#include <utmpx.h>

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
        std::string line = std::string(ptsname(terminal_)).substr(std::strlen("/dev/"));
        // A login on it, and a record that names a file outside /dev.
        write_file(dir_.file("utmp"), "");
        ASSERT_EQ(utmpxname(dir_.file("utmp").c_str()), 0);
        setutxent();
        for (const std::string &name : {line, std::string("../../tmp/x")}) {
            utmpx entry{};
            entry.ut_type = USER_PROCESS;
            entry.ut_pid = getpid();
            name.copy(entry.ut_line, sizeof entry.ut_line - 1);
            name.substr(name.size() - 2).copy(entry.ut_id, sizeof entry.ut_id);
            std::string("user").copy(entry.ut_user, sizeof entry.ut_user - 1);
            ASSERT_NE(pututxline(&entry), nullptr);
        }
        endutxent();
        utmpxname("/var/run/utmp");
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
