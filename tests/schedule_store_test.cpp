#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine_record.h"
#include "platform/power_event.h"
#include "platform/published_list.h"
#include "platform/schedule.h"
#include "platform/schema.h"
#include "platform/store_lock.h"
#include "platform_support.h"
#include "test_support.h"

namespace {

using morrow::test::insert_event_sql;
using morrow::test::read_file;
using morrow::test::TempDir;

using morrow::test::Owned;

struct Event {
    double time;
    std::optional<std::string> name;  // absent when the record has no "scheduledby"
    std::string type;

    bool operator==(const Event &other) const
    {
        return std::bit_cast<std::uint64_t>(time) == std::bit_cast<std::uint64_t>(other.time) &&
               name == other.name && type == other.type;
    }
};

void PrintTo(const Event &e, std::ostream *out)
{
    *out << "{" << std::hexfloat << e.time << std::defaultfloat << ", "
         << (e.name ? testing::PrintToString(*e.name) : "no name") << ", " << e.type << "}";
}

Owned<morrow::String> string(const char *bytes)
{
    return Owned<morrow::String>(CFStringCreateWithCString(kCFAllocatorDefault, bytes, kCFStringEncodingMacRoman));
}

IOReturn schedule(double time, const char *name, const char *type)
{
    Owned<morrow::Date> date(CFDateCreate(kCFAllocatorDefault, time));
    return IOPMSchedulePowerEvent(date.get(), string(name).get(), string(type).get());
}

IOReturn cancel(double time, const char *name, const char *type)
{
    Owned<morrow::Date> date(CFDateCreate(kCFAllocatorDefault, time));
    return IOPMCancelScheduledPowerEvent(date.get(), string(name).get(), string(type).get());
}

// The list as the platform copies it; nullopt when the copy is null.
std::optional<std::vector<Event>> list()
{
    Owned<morrow::Array> events(IOPMCopyScheduledPowerEvents());
    if (!events)
        return std::nullopt;
    std::vector<Event> result;
    for (CFIndex i = 0; i < CFArrayGetCount(events.get()); i++) {
        auto record = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(events.get(), i));
        auto time = static_cast<CFDateRef>(CFDictionaryGetValue(record, kPowerEventTimeKey));
        auto name = static_cast<CFStringRef>(CFDictionaryGetValue(record, kPowerEventScheduledByKey));
        auto type = static_cast<CFStringRef>(CFDictionaryGetValue(record, kPowerEventTypeKey));
        EXPECT_TRUE(time && type) << "record " << i;
        if (!time || !type)
            return std::nullopt;
        result.push_back({CFDateGetAbsoluteTime(time), name ? std::optional(name->utf8()) : std::nullopt,
                          type->utf8()});
    }
    return result;
}

void execute(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The entries of a directory, to see that a failed operation leaves no
// journal or other file behind.
std::vector<std::string> entries(const std::string &directory)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `body` in a child process and answers its exit status. A child
// exits without running anything of the test program's own.
int in_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ScheduleStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char *store = getenv("MORROW_STORE"))
            saved_store_ = store;
        use_store(store_);
    }

    void TearDown() override
    {
        if (saved_store_)
            setenv("MORROW_STORE", saved_store_->c_str(), 1);
        else
            unsetenv("MORROW_STORE");
    }

    static void use_store(const std::string &path) { setenv("MORROW_STORE", path.c_str(), 1); }

    // A real store, written by the platform, with enough events for several
    // pages; most are added directly so that building it is quick.
    void fill_store(int count)
    {
        ASSERT_EQ(schedule(1000.0, "first", "wake"), kIOReturnSuccess);
        std::string sql = "BEGIN;";
        for (int i = 0; i < count; i++)
            sql += insert_event_sql(2000 + i, 1, ("a name long enough to fill pages " + std::to_string(i)).c_str(),
                                    "sleep");
        // Everything in the database file itself, so that a copy of that
        // file is the whole store.
        execute(store_, sql + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    }

    TempDir dir_;
    std::string directory_ = dir_.file("var");
    std::string store_ = directory_ + "/schedule.db";

private:
    std::optional<std::string> saved_store_;
};

TEST_F(ScheduleStoreTest, MissingStoreIsAnEmptyListAndStaysMissing)
{
    std::optional<std::vector<Event>> events = list();
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->empty());
    EXPECT_NE(cancel(1000.0, "root", "wake"), kIOReturnSuccess);
    EXPECT_FALSE(std::filesystem::exists(directory_));
}

// An empty file is a store with nothing in it yet; one byte more and it is
// something else (see FileThatIsNotOurStoreIsLeftAlone).
TEST_F(ScheduleStoreTest, EmptyFileIsAnEmptyStore)
{
    std::filesystem::create_directory(directory_);
    write_file(store_, "");
    EXPECT_EQ(list(), std::vector<Event>());
    EXPECT_NE(cancel(1000.0, "root", "wake"), kIOReturnSuccess);
    EXPECT_EQ(std::filesystem::file_size(store_), 0u);
    EXPECT_EQ(schedule(1000.0, "root", "wake"), kIOReturnSuccess);
    EXPECT_EQ(list(), std::vector<Event>({{1000.0, "root", "wake"}}));
}

TEST_F(ScheduleStoreTest, FirstScheduleCreatesDirectoryAndFileWithFixedModes)
{
    for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0222}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        std::string directory = dir_.file("umask" + std::to_string(mask));
        use_store(directory + "/schedule.db");
        mode_t previous = umask(mask);
        IOReturn status = schedule(1000.0, "root", "wake");
        umask(previous);
        ASSERT_EQ(status, kIOReturnSuccess);
        struct stat info {};
        ASSERT_EQ(stat(directory.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        // The database and what is locked open to its owner alone; the
        // published list to all.
        for (auto [name, mode] : {std::pair{"schedule.db", 0600u}, {"schedule.db-wal", 0600u},
                                  {"schedule.db-shm", 0600u}, {"schedule.db-lock", 0600u},
                                  {"schedule.db-list", 0644u}}) {
            ASSERT_EQ(stat((directory + "/" + name).c_str(), &info), 0) << name;
            EXPECT_EQ(info.st_mode & 07777, mode) << name;
        }
        EXPECT_EQ(list(), std::vector<Event>({{1000.0, "root", "wake"}}));
    }
}

TEST_F(ScheduleStoreTest, RefusesMissingArgumentsAndUnknownTypes)
{
    Owned<morrow::Date> date(CFDateCreate(kCFAllocatorDefault, 1000.0));
    Owned<morrow::Date> nan(CFDateCreate(kCFAllocatorDefault, std::nan("")));
    Owned<morrow::Date> infinite(CFDateCreate(kCFAllocatorDefault, std::numeric_limits<double>::infinity()));
    Owned<morrow::String> name = string("root"), wake = string("wake");
    struct Case {
        CFDateRef time;
        CFStringRef name;
        CFStringRef type;
    } const refused[] = {
        {nullptr, name.get(), wake.get()},
        {date.get(), nullptr, wake.get()},
        {date.get(), name.get(), nullptr},
        {nan.get(), name.get(), wake.get()},
        {infinite.get(), name.get(), wake.get()},
        {date.get(), name.get(), CFSTR("Wake")},
        {date.get(), name.get(), CFSTR("wake ")},
        {date.get(), name.get(), CFSTR("")},
        {date.get(), name.get(), CFSTR("reboot")},
        {date.get(), name.get(), CFSTR("time")},
    };
    auto refuse_all = [&] {
        for (const Case &c : refused)
            EXPECT_NE(IOPMSchedulePowerEvent(c.time, c.name, c.type), kIOReturnSuccess)
                << &c - refused << ": " << (c.type ? testing::PrintToString(c.type->utf8()) : "no type");
        for (const Case &c : refused) {
            if (!c.time || !c.name || !c.type) {
                EXPECT_NE(IOPMCancelScheduledPowerEvent(c.time, c.name, c.type), kIOReturnSuccess);
            }
        }
    };
    testing::internal::CaptureStderr();
    refuse_all();
    EXPECT_FALSE(std::filesystem::exists(directory_));
    EXPECT_EQ(schedule(2000.0, "root", "sleep"), kIOReturnSuccess);
    refuse_all();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(list(), std::vector<Event>({{2000.0, "root", "sleep"}}));
}

TEST_F(ScheduleStoreTest, EveryTypeWordIsAccepted)
{
    for (const PowerEventType &type : kPowerEventTypes)
        EXPECT_EQ(schedule(1000.0, "root", type.word), kIOReturnSuccess) << type.word;
    std::vector<Event> expected;
    for (const PowerEventType &type : kPowerEventTypes)
        expected.push_back({1000.0, "root", type.word});
    EXPECT_EQ(list(), expected);
}

TEST_F(ScheduleStoreTest, TimesAndNamesAreStoredExactly)
{
    const double times[] = {
        98096400.123456789,
        std::nextafter(98096400.123456789, 0.0),
        -0.3,
        5e-324,
        1e18,
        std::ldexp(1.0, 70) + std::ldexp(1.0, 18),
        std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(),
    };
    const char *name = "caf\x8E \xDB\xF0 'quoted'; --";
    for (double time : times)
        ASSERT_EQ(schedule(time, name, "wake"), kIOReturnSuccess) << std::hexfloat << time;
    std::vector<Event> expected;
    for (double time : times)
        expected.push_back({time, "caf\u00E9 \u20AC\uF8FF 'quoted'; --", "wake"});
    std::sort(expected.begin(), expected.end(), [](const Event &a, const Event &b) { return a.time < b.time; });
    EXPECT_EQ(list(), expected);
    // Each is found again by its exact time alone.
    for (double time : times)
        EXPECT_EQ(cancel(time, name, "wake"), kIOReturnSuccess) << std::hexfloat << time;
    EXPECT_EQ(list(), std::vector<Event>());
}

TEST_F(ScheduleStoreTest, AnIdenticalEventIsKeptOnce)
{
    ASSERT_EQ(schedule(1000.5, "root", "wake"), kIOReturnSuccess);
    EXPECT_EQ(schedule(1000.5, "root", "wake"), kIOReturnSuccess);
    EXPECT_EQ(schedule(1000.5, "root", "wake"), kIOReturnSuccess);
    // One that differs in time, name or type alone is an event of its own.
    EXPECT_EQ(schedule(1000.5, "Root", "wake"), kIOReturnSuccess);
    EXPECT_EQ(schedule(1000.5, "root", "poweron"), kIOReturnSuccess);
    EXPECT_EQ(schedule(std::nextafter(1000.5, 2000.0), "root", "wake"), kIOReturnSuccess);
    EXPECT_EQ(schedule(1000.5, "", "wake"), kIOReturnSuccess);
    EXPECT_EQ(list(), std::vector<Event>({
                          {1000.5, "root", "wake"},
                          {1000.5, "Root", "wake"},
                          {1000.5, "root", "poweron"},
                          {1000.5, "", "wake"},
                          {std::nextafter(1000.5, 2000.0), "root", "wake"},
                      }));
}

TEST_F(ScheduleStoreTest, ListIsInTimeOrderWithTiesInRegistrationOrder)
{
    const Event registered[] = {
        {300, "c", "wake"},   {100, "a", "sleep"}, {300, "a", "poweron"}, {-5, "x", "shutdown"},
        {200, "b", "wake"},   {100, "z", "wake"},  {300, "b", "wake"},    {1e12, "y", "wakepoweron"},
        {100, "m", "wake"},   {300, "a", "wake"},
    };
    for (const Event &e : registered)
        ASSERT_EQ(schedule(e.time, e.name->c_str(), e.type.c_str()), kIOReturnSuccess);
    std::vector<Event> expected(std::begin(registered), std::end(registered));
    auto by_time = [](const Event &a, const Event &b) { return a.time < b.time; };
    std::stable_sort(expected.begin(), expected.end(), by_time);
    EXPECT_EQ(list(), expected);

    // Cancelled and registered again, an event goes behind the others of its
    // time.
    ASSERT_EQ(cancel(300, "c", "wake"), kIOReturnSuccess);
    ASSERT_EQ(schedule(300, "c", "wake"), kIOReturnSuccess);
    std::rotate(expected.begin() + 5, expected.begin() + 6, expected.begin() + 9);
    EXPECT_EQ(list(), expected);
}

// A process keeps its last copy of the list and takes its own
// cancellations out of it; any change by another connection or process
// must make the next copy read the file.
TEST_F(ScheduleStoreTest, KeptCopyFollowsEveryChangeToTheFile)
{
    ASSERT_EQ(schedule(10, "a", "wake"), kIOReturnSuccess);
    ASSERT_EQ(schedule(20, "b", "wake"), kIOReturnSuccess);
    ASSERT_EQ(schedule(30, "c", "sleep"), kIOReturnSuccess);
    ASSERT_EQ(list()->size(), 3u);

    ASSERT_EQ(cancel(20, "b", "wake"), kIOReturnSuccess);
    EXPECT_EQ(list(), (std::vector<Event>{{10, "a", "wake"}, {30, "c", "sleep"}}));

    EXPECT_EQ(in_child([] {
                  return schedule(15, "d", "poweron") == kIOReturnSuccess &&
                                 cancel(30, "c", "sleep") == kIOReturnSuccess
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(list(), (std::vector<Event>{{10, "a", "wake"}, {15, "d", "poweron"}}));

    // Changed by another connection between the copy and our own
    // cancellation: the kept copy is stale and must not be edited.
    ASSERT_EQ(list()->size(), 2u);
    execute(store_, insert_event_sql(40, 1, "e", "shutdown"));
    ASSERT_EQ(cancel(10, "a", "wake"), kIOReturnSuccess);
    std::vector<Event> expected = {{15, "d", "poweron"}, {40, "e", "shutdown"}};
    EXPECT_EQ(list(), expected);

    EXPECT_EQ(cancel(15, "d", "wake"), kPowerEventNotFound);
    EXPECT_EQ(list(), expected);

    // The store replaced by another file at the same path.
    std::filesystem::remove(store_);
    EXPECT_EQ(list(), std::vector<Event>{});
    ASSERT_EQ(schedule(50, "f", "wake"), kIOReturnSuccess);
    EXPECT_EQ(list(), (std::vector<Event>{{50, "f", "wake"}}));
}

TEST_F(ScheduleStoreTest, CancelRemovesExactlyTheMatchingEvent)
{
    const Event listed[] = {
        {1000.25, "root", "wake"}, {1000.25, "root", "sleep"}, {1000.25, "admin", "wake"}, {2000.0, "root", "wake"}};
    for (const Event &e : listed)
        ASSERT_EQ(schedule(e.time, e.name->c_str(), e.type.c_str()), kIOReturnSuccess);
    const std::vector<Event> all(std::begin(listed), std::end(listed));
    const Event misses[] = {
        {std::nextafter(1000.25, 0.0), "root", "wake"},
        {1000.0, "root", "wake"},
        {1000.25, "Root", "wake"},
        {1000.25, "root ", "wake"},
        {1000.25, "", "wake"},
        {1000.25, "root", "poweron"},
        {1000.25, "root", "Wake"},
    };
    for (const Event &e : misses) {
        EXPECT_NE(cancel(e.time, e.name->c_str(), e.type.c_str()), kIOReturnSuccess) << testing::PrintToString(e);
        EXPECT_EQ(list(), all);
    }
    EXPECT_EQ(cancel(1000.25, "root", "wake"), kIOReturnSuccess);
    EXPECT_EQ(list(), std::vector<Event>(all.begin() + 1, all.end()));
    EXPECT_NE(cancel(1000.25, "root", "wake"), kIOReturnSuccess);
    EXPECT_EQ(list(), std::vector<Event>(all.begin() + 1, all.end()));
}

TEST_F(ScheduleStoreTest, RecordWithoutNameIsListedWithoutItAndCancelledByTheEmptyName)
{
    ASSERT_EQ(schedule(1000.0, "root", "wake"), kIOReturnSuccess);
    execute(store_, "INSERT INTO event (time, seq, scheduledby, eventtype) VALUES (1500.5, 1, NULL, 'sleep')");
    std::optional<std::vector<Event>> events = list();
    EXPECT_EQ(events, std::vector<Event>({{1000.0, "root", "wake"}, {1500.5, std::nullopt, "sleep"}}));

    Owned<morrow::Array> copy(IOPMCopyScheduledPowerEvents());
    ASSERT_TRUE(copy);
    ASSERT_EQ(CFArrayGetCount(copy.get()), 2);
    auto record = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(copy.get(), 1));
    EXPECT_EQ(CFDictionaryGetValue(record, kPowerEventScheduledByKey), nullptr);
    // Keys are found by their characters as well as by the constants: a
    // caller may make its own.
    EXPECT_NE(CFDictionaryGetValue(record, CFSTR("eventtype")), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(record, CFSTR("EventType")), nullptr);
    auto named = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(copy.get(), 0));
    auto time = static_cast<CFDateRef>(CFDictionaryGetValue(named, string("time").get()));
    auto name = static_cast<CFStringRef>(CFDictionaryGetValue(named, string("scheduledby").get()));
    auto type = static_cast<CFStringRef>(CFDictionaryGetValue(named, string("eventtype").get()));
    EXPECT_EQ(time ? CFDateGetAbsoluteTime(time) : -1.0, 1000.0);
    EXPECT_EQ(name ? name->utf8() : "no name", "root");
    EXPECT_EQ(type ? type->utf8() : "no type", "wake");
    EXPECT_EQ(CFArrayGetValueAtIndex(copy.get(), -1), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(copy.get(), 2), nullptr);

    EXPECT_NE(cancel(1500.5, "root", "sleep"), kIOReturnSuccess);
    EXPECT_EQ(cancel(1500.5, "", "sleep"), kIOReturnSuccess);
    EXPECT_EQ(list(), std::vector<Event>({{1000.0, "root", "wake"}}));
    EXPECT_NE(cancel(1500.5, "", "sleep"), kIOReturnSuccess);
}

// Schedule, cancel and copy all refuse the file, which keeps its bytes;
// nothing is written to standard error. A database in write-ahead-log
// mode may gain its log files, empty: a connection that read it never
// copies anything into it or out of it as it closes.
void expect_untouched(const std::string &path)
{
    std::string directory = std::filesystem::path(path).parent_path();
    std::string bytes = read_file(path);
    std::vector<std::string> names = entries(directory);
    testing::internal::CaptureStderr();
    EXPECT_NE(schedule(3000.0, "root", "wake"), kIOReturnSuccess);
    EXPECT_NE(cancel(1000.0, "first", "wake"), kIOReturnSuccess);
    EXPECT_EQ(list(), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(read_file(path) == bytes) << "the file changed";
    std::vector<std::string> after = entries(directory);
    // The store's lock file, which a writer makes whatever it finds.
    std::erase(after, "schedule.db-lock");
    std::erase(names, "schedule.db-lock");
    if (after != names) {
        std::erase(after, "schedule.db-shm");
        std::erase(names, "schedule.db-shm");
        if (std::filesystem::exists(path + "-wal") && std::find(names.begin(), names.end(), "schedule.db-wal") == names.end()) {
            EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u) << "the log holds writes";
            std::erase(after, "schedule.db-wal");
        }
    }
    EXPECT_EQ(after, names);
}

TEST_F(ScheduleStoreTest, FileThatIsNotOurStoreIsLeftAlone)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
    } const cases[] = {
        {"text", [](const std::string &path) { write_file(path, "1000 root wake\n"); }},
        {"a single byte", [](const std::string &path) { write_file(path, "\n"); }},
        {"a foreign database",
         [](const std::string &path) {
             execute(path, "CREATE TABLE event (time REAL, seq INTEGER, scheduledby TEXT, eventtype TEXT);"
                           "INSERT INTO event VALUES (1000, 1, 'first', 'wake');");
         }},
        {"a foreign database with an application id",
         [](const std::string &path) {
             execute(path, "PRAGMA application_id = 42; CREATE TABLE notes (body TEXT);");
         }},
        {"a foreign database in WAL mode",
         [](const std::string &path) {
             execute(path, "PRAGMA journal_mode = WAL; CREATE TABLE notes (body TEXT);"
                           "INSERT INTO notes VALUES ('x');");
         }},
        {"a store of a later version that renamed a column",
         [](const std::string &path) {
             ASSERT_EQ(schedule(1000.0, "first", "wake"), kIOReturnSuccess);
             execute(path, "ALTER TABLE event RENAME COLUMN eventtype TO kind; PRAGMA user_version = 99");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string directory = dir_.file(std::to_string(&c - cases));
        std::filesystem::create_directory(directory);
        use_store(directory + "/schedule.db");
        c.make(directory + "/schedule.db");
        expect_untouched(directory + "/schedule.db");
    }
}

TEST_F(ScheduleStoreTest, DamagedStoreIsLeftAlone)
{
    ASSERT_NO_FATAL_FAILURE(fill_store(400));
    std::string intact = read_file(store_);
    ASSERT_GE(intact.size(), 100u);
    // The page size, big-endian at offset 16 of the header.
    const std::size_t page = static_cast<unsigned char>(intact[16]) << 8 | static_cast<unsigned char>(intact[17]);
    ASSERT_EQ(intact.size() % page, 0u);
    ASSERT_GE(intact.size() / page, 8u);
    struct Case {
        const char *what;
        std::function<std::string(std::string)> damage;
    } const cases[] = {
        {"cut to half its pages", [&](std::string bytes) { return bytes.substr(0, bytes.size() / page / 2 * page); }},
        {"cut inside a page", [&](std::string bytes) { return bytes.substr(0, page + 100); }},
        {"header overwritten", [&](std::string bytes) { return bytes.replace(0, 100, 100, '\xA5'); }},
        {"first page's tree overwritten",
         [&](std::string bytes) { return bytes.replace(100, page - 100, page - 100, '\0'); }},
        {"every page after the first overwritten",
         [&](std::string bytes) { return bytes.replace(page, bytes.size() - page, bytes.size() - page, '\xA5'); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string directory = dir_.file(std::to_string(&c - cases));
        std::filesystem::create_directory(directory);
        use_store(directory + "/schedule.db");
        write_file(directory + "/schedule.db", c.damage(intact));
        expect_untouched(directory + "/schedule.db");
    }
}

TEST_F(ScheduleStoreTest, ConcurrentWritersLoseNothingAndReadersAreNotRefused)
{
    constexpr int kWriters = 30;
    constexpr int kEventsEach = 3;
    constexpr int kReaders = 4;
    const double at = 98096400.5;
    // Every child waits on the pipe until the parent closes it, so that all
    // start together, on a store that none of them has yet created.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    auto start = [&](const std::function<int()> &body) {
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char byte;
            _exit(read(gate[0], &byte, 1) == 0 ? body() : 100);
        }
        children.push_back(pid);
        return pid > 0;
    };
    for (int writer = 0; writer < kWriters; writer++)
        ASSERT_TRUE(start([&] {
            std::string name = "writer " + std::to_string(writer);
            for (int i = 0; i < kEventsEach; i++)
                if (IOReturn status = schedule(at, name.c_str(), kPowerEventTypes[i].word); status != kIOReturnSuccess)
                    return int{status};
            return 0;
        }));
    for (int reader = 0; reader < kReaders; reader++)
        ASSERT_TRUE(start([] {
            for (int i = 0; i < 10; i++)
                if (!list())
                    return 1;
            return 0;
        }));
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    std::optional<std::vector<Event>> events = list();
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), std::size_t{kWriters * kEventsEach});
    // The writers' turns interleave, but each one's events keep its order.
    for (int writer = 0; writer < kWriters; writer++) {
        std::vector<Event> own;
        for (const Event &e : *events)
            if (e.name == "writer " + std::to_string(writer))
                own.push_back(e);
        std::vector<Event> expected;
        for (int i = 0; i < kEventsEach; i++)
            expected.push_back({at, "writer " + std::to_string(writer), kPowerEventTypes[i].word});
        EXPECT_EQ(own, expected);
    }
}

TEST_F(ScheduleStoreTest, UnprivilegedUserCanReadButNotChange)
{
    if (auto why = morrow::test::require_root("to become nobody"))
        GTEST_SKIP() << *why;
    const passwd *nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    auto as_nobody = [&](const std::function<int()> &body) {
        return in_child([&] {
            if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                return 101;
            return body();
        });
    };
    testing::internal::CaptureStderr();
    // Not even the first schedule may create the store.
    EXPECT_EQ(as_nobody([] { return schedule(1000.0, "nobody", "wake"); }), kPowerEventNotPermitted);
    EXPECT_FALSE(std::filesystem::exists(directory_));

    ASSERT_EQ(schedule(1000.0, "root", "wake"), kIOReturnSuccess);
    ASSERT_EQ(schedule(2000.0, "root", "sleep"), kIOReturnSuccess);
    const std::vector<Event> before = {{1000.0, "root", "wake"}, {2000.0, "root", "sleep"}};
    std::string bytes = read_file(store_);
    EXPECT_EQ(as_nobody([] { return schedule(3000.0, "nobody", "wake"); }), kPowerEventNotPermitted);
    EXPECT_EQ(as_nobody([] { return cancel(1000.0, "root", "wake"); }), kPowerEventNotPermitted);
    EXPECT_EQ(as_nobody([&] { return list() == before ? 0 : 1; }), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(list(), before);
    EXPECT_TRUE(read_file(store_) == bytes) << "the file changed";
    // Nobody read the published list: nothing that a writer locks is open
    // to others.
    EXPECT_EQ(entries(directory_), (std::vector<std::string>{"schedule.db", "schedule.db-list", "schedule.db-lock",
                                                             "schedule.db-shm", "schedule.db-wal"}));
    for (const char *suffix : {"", "-shm", "-wal", "-lock", "-list"})
        EXPECT_EQ(std::filesystem::status(store_ + suffix).permissions(),
                  std::filesystem::perms(std::string(suffix) == "-list" ? 0644 : 0600))
            << suffix;
}

}  // namespace

namespace {

std::string pragma_text(const std::string &path, const char *pragma)
{
    sqlite3 *db = nullptr;
    std::string value;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        auto collect = [](void *sink, int, char **values, char **) {
            *static_cast<std::string *>(sink) = values[0] ? values[0] : "NULL";
            return 0;
        };
        sqlite3_exec(db, pragma, collect, &value, nullptr);
    }
    sqlite3_close(db);
    return value;
}

std::vector<morrow::ScheduledEvent> read_or_fail()
{
    std::vector<morrow::ScheduledEvent> events;
    std::string reason;
    EXPECT_TRUE(morrow::read_schedule(events, reason)) << reason;
    return events;
}

}  // namespace

// A store of the first version, as its release left it (a rollback
// journal, no state): read as it is, by anyone, and carried through every
// step by the first writer, keeping every event.
TEST_F(ScheduleStoreTest, FirstVersionStoreIsReadAsItIsAndConvertedByTheFirstWriter)
{
    std::filesystem::create_directory(directory_);
    write_file(store_, "");
    execute(store_,
            "CREATE TABLE event (time REAL NOT NULL, seq INTEGER NOT NULL, scheduledby TEXT, eventtype TEXT NOT NULL,"
            " PRIMARY KEY (time, seq)) WITHOUT ROWID;"
            "CREATE UNIQUE INDEX event_identity ON event (time, eventtype, scheduledby);"
            "PRAGMA application_id = 1299149431; PRAGMA user_version = 1;" +
                insert_event_sql(1000, 1, "root", "wake") + insert_event_sql(1000, 2, nullptr, "sleep") +
                insert_event_sql(2000.5, 1, "\xc3\xa4", "shutdown"));
    const std::string bytes = read_file(store_);
    const std::vector<Event> stored = {{1000, "root", "wake"}, {1000, std::nullopt, "sleep"}, {2000.5, "\xc3\xa4", "shutdown"}};

    EXPECT_EQ(list(), stored);
    std::vector<morrow::ScheduledEvent> events = read_or_fail();
    ASSERT_EQ(events.size(), 3u);
    for (const morrow::ScheduledEvent &event : events)
        EXPECT_EQ(event.state, morrow::EventState::pending);
    EXPECT_TRUE(read_file(store_) == bytes) << "reading changed the file";
    EXPECT_EQ(pragma_text(store_, "PRAGMA journal_mode"), "delete");

    ASSERT_EQ(schedule(3000, "root", "poweron"), kIOReturnSuccess);
    EXPECT_EQ(pragma_text(store_, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma_text(store_, "PRAGMA user_version"), std::to_string(morrow::kSchemaVersion));
    std::vector<Event> now = stored;
    now.push_back({3000, "root", "poweron"});
    EXPECT_EQ(list(), now);
    EXPECT_EQ(read_or_fail().size(), 4u);
    EXPECT_EQ(cancel(1000, "", "sleep"), kIOReturnSuccess);
    EXPECT_EQ(pragma_text(store_, "PRAGMA integrity_check"), "ok");
}

// A later release's store that only added a column is read; it is never
// written, as this release does not know what the new column needs.
TEST_F(ScheduleStoreTest, LaterVersionThatAddedAColumnIsReadButNeverWritten)
{
    ASSERT_EQ(schedule(1000, "root", "wake"), kIOReturnSuccess);
    const std::string later = std::to_string(morrow::kSchemaVersion + 1);
    execute(store_, "ALTER TABLE event ADD COLUMN note TEXT; PRAGMA user_version = " + later);
    const std::string bytes = read_file(store_);
    EXPECT_EQ(list(), std::vector<Event>({{1000, "root", "wake"}}));
    EXPECT_EQ(read_or_fail().size(), 1u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(schedule(2000, "root", "wake"), kPowerEventStoreFailed);
    EXPECT_EQ(cancel(1000, "root", "wake"), kPowerEventStoreFailed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(std::string(PowerEventLastError()).find("version " + later + " is newer"), std::string::npos)
        << PowerEventLastError();
    EXPECT_EQ(list(), std::vector<Event>({{1000, "root", "wake"}}));
    EXPECT_TRUE(read_file(store_) == bytes);
}

// A writer that died between its commit and publishing it leaves the
// published list behind, and says so in the lock file: the next process
// of the store's owner that reads the store publishes it whole.
TEST_F(ScheduleStoreTest, AListLeftBehindByAWriterThatDiedIsPublishedAgain)
{
    ASSERT_EQ(schedule(1000, "root", "wake"), kIOReturnSuccess);
    std::string list = store_ + "-list";
    std::filesystem::copy_file(list, list + ".before");
    ASSERT_EQ(schedule(2000, "root", "sleep"), kIOReturnSuccess);
    // What the dead writer left: the list before its change, and its mark.
    ASSERT_EQ(rename((list + ".before").c_str(), list.c_str()), 0);
    std::optional<morrow::StoreLock> lock;
    ASSERT_FALSE(morrow::StoreLock::open(store_ + "-lock", false, lock));
    std::optional<morrow::LockState> state = lock->state();
    ASSERT_TRUE(state);
    state->busy = true;
    ASSERT_FALSE(lock->record(*state));

    auto published = [&] {
        std::vector<morrow::ScheduledEvent> events;
        bool missing = false;
        morrow::Origin origin;
        auto failure = morrow::read_published(list, events, origin, missing);
        EXPECT_FALSE(failure) << failure->reason;
        return events.size();
    };
    EXPECT_EQ(published(), 1u);
    // A fresh connection, as a new process has.
    EXPECT_EQ(in_child([] { return read_or_fail().size() == 2 ? 0 : 1; }), 0);
    EXPECT_EQ(published(), 2u);
    EXPECT_FALSE(lock->state()->busy);
}

// Every file of the store copied elsewhere together, as cp -a, tar or a
// backup tool copies a directory: the copy is the whole store, its log
// included, for a new process and for one that used the original.
TEST_F(ScheduleStoreTest, AStoreCopiedWholeIsReadWithItsLog)
{
    ASSERT_EQ(schedule(1000, "root", "wake"), kIOReturnSuccess);
    ASSERT_EQ(schedule(2000, "root", "sleep"), kIOReturnSuccess);
    ASSERT_GT(std::filesystem::file_size(store_ + "-wal"), 0u) << "the events are to be in the log only";
    std::string copy = dir_.file("copy");
    std::filesystem::copy(directory_, copy);
    use_store(copy + "/schedule.db");
    EXPECT_EQ(in_child([] { return read_or_fail().size() == 2 ? 0 : 1; }), 0);
    EXPECT_EQ(list(), (std::vector<Event>{{1000, "root", "wake"}, {2000, "root", "sleep"}}));
    ASSERT_EQ(schedule(3000, "root", "wake"), kIOReturnSuccess);
    EXPECT_EQ(list()->size(), 3u);
}

// Settling one event: taken or not, with what its row holds.
std::optional<morrow::ScheduledEvent> settle(double time, std::int64_t seq, morrow::EventState to)
{
    std::vector<morrow::ScheduledEvent> taken;
    std::string reason;
    EXPECT_TRUE(morrow::settle_events({{time, seq, to}}, taken, reason)) << reason;
    EXPECT_LE(taken.size(), 1u);
    if (taken.empty())
        return std::nullopt;
    return taken[0];
}

// The service's claim on an event: only one pending-to-settled change
// succeeds, whoever makes it, and a cancelled or missing event is nobody's.
TEST_F(ScheduleStoreTest, SettlingTakesAPendingEventExactlyOnce)
{
    EXPECT_FALSE(settle(1000, 1, morrow::EventState::done)) << "no store yet";
    EXPECT_FALSE(std::filesystem::exists(store_));

    ASSERT_EQ(schedule(1000, "root", "shutdown"), kIOReturnSuccess);
    ASSERT_EQ(schedule(1000, "root", "wake"), kIOReturnSuccess);
    ASSERT_EQ(schedule(2000, "root", "sleep"), kIOReturnSuccess);
    std::vector<morrow::ScheduledEvent> events = read_or_fail();
    ASSERT_EQ(events.size(), 3u);
    std::int64_t shutdown = events[0].seq, wake = events[1].seq, sleep = events[2].seq;

    struct Step {
        double time;
        std::int64_t seq;
        morrow::EventState to;
        const char *taken;  // the type of the event taken, or none
    } const steps[] = {
        {1000, shutdown, morrow::EventState::done, "shutdown"},
        {1000, shutdown, morrow::EventState::done, nullptr},
        {1000, shutdown, morrow::EventState::missed, nullptr},
        {1000, wake, morrow::EventState::missed, "wake"},
        {1000, sleep, morrow::EventState::done, nullptr},
        {2000.5, sleep, morrow::EventState::done, nullptr},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(std::to_string(step.time) + "/" + std::to_string(step.seq));
        std::optional<morrow::ScheduledEvent> taken = settle(step.time, step.seq, step.to);
        ASSERT_EQ(taken.has_value(), step.taken != nullptr);
        if (taken) {
            EXPECT_EQ(taken->event_type, step.taken);
            EXPECT_EQ(taken->scheduled_by, "root");
            EXPECT_EQ(taken->state, step.to);
        }
    }
    events = read_or_fail();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].state, morrow::EventState::done);
    EXPECT_EQ(events[1].state, morrow::EventState::missed);
    EXPECT_EQ(events[2].state, morrow::EventState::pending);
    // Settled events stay listed, and are cancelled as any other.
    EXPECT_EQ(list()->size(), 3u);
    EXPECT_EQ(cancel(1000, "root", "shutdown"), kIOReturnSuccess);
    EXPECT_TRUE(settle(2000, sleep, morrow::EventState::done));

    // Two processes settling the same event: exactly one takes it.
    ASSERT_EQ(schedule(3000, "root", "sleep"), kIOReturnSuccess);
    std::int64_t last = read_or_fail().back().seq;
    int winners = 0;
    for (int child = 0; child < 2; child++)
        winners += in_child([last] { return settle(3000, last, morrow::EventState::done) ? 1 : 0; });
    EXPECT_EQ(winners, 1);
}

// A key is never given twice: an event cancelled and another scheduled at
// the same time in its place has a key of its own, so a process that
// planned with the cancelled one takes nothing, and what is taken is the
// row's own type.
TEST_F(ScheduleStoreTest, ACancelledEventsKeyIsNeverGivenAgain)
{
    ASSERT_EQ(schedule(5000, "victim", "sleep"), kIOReturnSuccess);
    std::vector<morrow::ScheduledEvent> before = read_or_fail();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(cancel(5000, "victim", "sleep"), kIOReturnSuccess);
    ASSERT_EQ(schedule(5000, "other", "shutdown"), kIOReturnSuccess);
    std::vector<morrow::ScheduledEvent> after = read_or_fail();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].seq, before[0].seq);
    EXPECT_FALSE(settle(5000, before[0].seq, morrow::EventState::done));
    std::optional<morrow::ScheduledEvent> taken = settle(5000, after[0].seq, morrow::EventState::done);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->event_type, "shutdown");
    EXPECT_EQ(taken->scheduled_by, "other");
}

// Many events settled at once: one transaction, each taken once, those
// already settled or gone left out.
TEST_F(ScheduleStoreTest, EventsDueTogetherAreSettledInOneTransaction)
{
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(schedule(7000, ("n" + std::to_string(i)).c_str(), "sleep"), kIOReturnSuccess);
    std::vector<morrow::ScheduledEvent> events = read_or_fail();
    ASSERT_EQ(settle(7000, events[5].seq, morrow::EventState::missed)->state, morrow::EventState::missed);
    ASSERT_EQ(cancel(7000, "n7", "sleep"), kIOReturnSuccess);
    std::vector<morrow::Settlement> wanted;
    for (const morrow::ScheduledEvent &event : events)
        wanted.push_back({event.time, event.seq, morrow::EventState::done});
    std::vector<morrow::ScheduledEvent> taken;
    std::string reason;
    std::size_t frames_before = std::filesystem::file_size(store_ + "-wal");
    ASSERT_TRUE(morrow::settle_events(wanted, taken, reason)) << reason;
    EXPECT_EQ(taken.size(), 198u);
    // One commit: a few pages, not one commit's worth per event.
    EXPECT_LT(std::filesystem::file_size(store_ + "-wal") - frames_before, 40u * 4120);
    for (const morrow::ScheduledEvent &event : read_or_fail())
        EXPECT_EQ(event.state, event.scheduled_by == "n5" ? morrow::EventState::missed : morrow::EventState::done);
}

// The RTC alarm the service set is kept with the schedule, and nothing is
// kept where there is no schedule yet.
TEST_F(ScheduleStoreTest, TheRtcAlarmIsKeptAcrossConnections)
{
    std::optional<double> kept = 1.0;
    std::string reason;
    EXPECT_TRUE(morrow::record_rtc_alarm(5000.5, reason)) << reason;
    EXPECT_FALSE(std::filesystem::exists(store_));
    EXPECT_TRUE(morrow::read_rtc_alarm(kept, reason)) << reason;
    EXPECT_FALSE(kept);

    ASSERT_EQ(schedule(5000.5, "root", "poweron"), kIOReturnSuccess);
    for (std::optional<double> time : {std::optional<double>(5000.5), std::optional<double>(), std::optional<double>(7000.25)}) {
        EXPECT_TRUE(morrow::record_rtc_alarm(time, reason)) << reason;
        EXPECT_EQ(in_child([&] {
                      std::optional<double> seen = -1.0;
                      std::string why;
                      return morrow::read_rtc_alarm(seen, why) && seen == time ? 0 : 1;
                  }),
                  0);
    }
    EXPECT_EQ(list(), std::vector<Event>({{5000.5, "root", "poweron"}}));
}

// Each run of a program is a new process, which rebuilds the log's index
// from the whole log and cannot tell which of its frames are already
// copied into the database: the log has to be emptied, or it grows with
// every run and each run reads all of it. A reader that holds the log
// keeps it from being emptied, and is not waited for.
TEST_F(ScheduleStoreTest, ShortLivedWritersKeepTheLogShort)
{
    // A frame is a page and its 24-byte header; the log starts with 32 bytes.
    auto frames_in_log = [&] {
        std::uintmax_t size = std::filesystem::file_size(store_ + "-wal");
        return size < 32 ? 0 : (size - 32) / (4096 + 24);
    };
    // One process per event, each bounded, as programs run from a script.
    int next = 0;
    auto schedule_in_children = [&](int count) {
        for (int i = 0; i < count; i++, next++)
            ASSERT_EQ(in_child([&] {
                          alarm(10);
                          return int{schedule(5000 + next, "script", "wake")};
                      }),
                      0)
                << "event " << next;
    };
    schedule_in_children(300);
    EXPECT_LT(frames_in_log(), 100u);

    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM event;", nullptr, nullptr, nullptr), SQLITE_OK);
    schedule_in_children(100);
    EXPECT_GT(frames_in_log(), 100u) << "the reader's snapshot is kept";
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    schedule_in_children(2);
    EXPECT_LT(frames_in_log(), 100u);
    EXPECT_EQ(read_or_fail().size(), 402u);
}

// The README names the schema version this release writes.
TEST(Schema, TheReadmeNamesTheVersionThisReleaseWrites)
{
    std::string readme = read_file(MORROW_SOURCE_DIR "/README.md");
    ASSERT_FALSE(readme.empty());
    std::string words;
    for (char c : readme)
        if (!(c == '\n' && !words.empty() && words.back() == ' '))
            words += c == '\n' ? ' ' : c;
    EXPECT_NE(words.find("(`PRAGMA user_version`, now " + std::to_string(morrow::kSchemaVersion) + ")"),
              std::string::npos);
}

// An outcome is recorded once, by whichever instance comes first, and
// every user reads it with its event: the root reading the database and
// the others reading the published list, whole or as an appended change.
TEST_F(ScheduleStoreTest, AnOutcomeIsRecordedOnceAndPublishedWithItsEvent)
{
    ASSERT_EQ(schedule(1000.0, "check", "poweron"), kIOReturnSuccess);
    std::vector<morrow::ScheduledEvent> events;
    std::string reason;
    ASSERT_TRUE(morrow::read_schedule(events, reason)) << reason;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].outcome);

    morrow::OutcomeRecord late{1000.0, events[0].seq, std::nullopt, morrow::EventState::done,
                               {morrow::Outcome::not_powered_on, 1180.5, "came up 3 min 0 s after its time"}};
    morrow::OutcomeRecord other = late;
    other.outcome = {morrow::Outcome::powered_on, 1001, ""};
    morrow::OutcomeRecord gone{2000.0, 99, std::nullopt, morrow::EventState::done, {morrow::Outcome::woke, 2001, ""}};
    std::vector<morrow::OutcomeRecord> taken;
    ASSERT_TRUE(morrow::record_outcomes({late, gone}, taken, reason)) << reason;
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_TRUE(morrow::record_outcomes({other}, taken, reason)) << reason;
    EXPECT_TRUE(taken.empty()) << "an outcome was recorded twice";

    ASSERT_TRUE(morrow::read_schedule(events, reason)) << reason;
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].outcome);
    EXPECT_EQ(events[0].outcome->outcome, morrow::Outcome::not_powered_on);
    EXPECT_EQ(events[0].outcome->came_up, std::optional<double>(1180.5));
    EXPECT_EQ(events[0].outcome->reason, "came up 3 min 0 s after its time");

    std::vector<morrow::ScheduledEvent> published;
    morrow::Origin origin;
    bool missing = false;
    ASSERT_FALSE(morrow::read_published(store_ + "-list", published, origin, missing));
    ASSERT_EQ(published.size(), 1u);
    ASSERT_TRUE(published[0].outcome);
    EXPECT_EQ(published[0].outcome->outcome, morrow::Outcome::not_powered_on);
    EXPECT_EQ(published[0].outcome->came_up, std::optional<double>(1180.5));
    EXPECT_EQ(published[0].outcome->reason, late.outcome.reason);
    ASSERT_TRUE(morrow::publish_schedule(reason)) << reason;
    ASSERT_FALSE(morrow::read_published(store_ + "-list", published, origin, missing));
    ASSERT_EQ(published.size(), 1u);
    ASSERT_TRUE(published[0].outcome);
    EXPECT_EQ(published[0].outcome->came_up, std::optional<double>(1180.5));
}

// The service's record of the machine comes back as it was written.
TEST_F(ScheduleStoreTest, TheMachineRecordComesBackAsWritten)
{
    std::optional<morrow::MachineRecord> read;
    std::string reason;
    ASSERT_TRUE(morrow::read_machine(read, reason)) << reason;
    EXPECT_FALSE(read);
    ASSERT_EQ(schedule(1000.0, "check", "wake"), kIOReturnSuccess);
    morrow::MachineRecord record;
    record.since = {10, 1.5, "a"};
    record.seen = {900, 120.25, "b"};
    record.asleep = 33.5;
    record.going = morrow::MachineRecord::Going::shutdown;
    record.armed = 950;
    record.spans = {{morrow::MachineSpan::Kind::sleep, {100, 50, "a"}, {400, 60, "a"}, "woken by the RTC (rtc0)",
                     std::nullopt},
                    {morrow::MachineSpan::Kind::off, {500, 160, "a"}, {880, 0, "b"}, "", 870.5}};
    ASSERT_TRUE(morrow::record_machine(record, reason)) << reason;
    ASSERT_TRUE(morrow::read_machine(read, reason)) << reason;
    ASSERT_TRUE(read);
    EXPECT_EQ(read->seen.boottime, 120.25);
    EXPECT_EQ(read->seen.boot, "b");
    EXPECT_EQ(read->since.wall, 10);
    EXPECT_EQ(read->asleep, 33.5);
    EXPECT_EQ(read->going, morrow::MachineRecord::Going::shutdown);
    ASSERT_EQ(read->spans.size(), 2u);
    EXPECT_EQ(read->spans[0].reason, "woken by the RTC (rtc0)");
    EXPECT_EQ(read->spans[1].kind, morrow::MachineSpan::Kind::off);
    EXPECT_EQ(read->spans[1].up.wall, 880);
    EXPECT_EQ(read->armed, std::optional<double>(950));
    EXPECT_EQ(read->spans[0].armed, std::nullopt);
    EXPECT_EQ(read->spans[1].armed, std::optional<double>(870.5));
}
