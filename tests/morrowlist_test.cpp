// The built morrowlist, run against temporary stores that morrowset filled,
// that the platform added repeating rules to, or that SQLite wrote
// directly, with its clock frozen.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "civil_time.h"
#include "platform/calendar_expression.h"
#include "platform/repeat_rule.h"
#include "platform/schedule.h"
#include "test_support.h"

namespace {

using morrow::test::fake_time;
using morrow::test::read_file;
using morrow::test::TempDir;
using morrow::test::utc_absolute;
using morrow::test::utc_unix;
using Outcome = morrow::test::Run;

// 2030-03-17 17:46:40 UTC, 18:46:40 in Berlin.
constexpr long long kNow = 1900000000;

// What a listing with no events and no rules prints: the bare titles, two spaces apart, since no
// row widens a column. It is compared as a whole, so a changed gap or a trailing space fails the
// empty-list test.
const std::string kHeader = "TIME  TYPE  STATUS  NAME\n";


// Each test gets its own directory and store path, and nothing creates the store until a test
// does. The helpers reach that store in three ways: morrowlist and morrowset run as child
// processes that find it through MORROW_STORE, execute and insert open it with SQLite, and
// add_rule and remove_rules call the platform inside this process.
class MorrowlistTest : public testing::Test {
protected:
    // The child's clock, store and zone are all fixed here, so a listing depends on nothing from
    // the machine's own time or zone. A test that varies the zone or the instant passes them here;
    // the others see kNow in Berlin.
    std::vector<std::string> environment(const char *zone = "Europe/Berlin", long long now = kNow) const
    {
        std::vector<std::string> env = fake_time(now);
        env.push_back("MORROW_STORE=" + store_);
        env.push_back(std::string("TZ=") + zone);
        return env;
    }

    // MORROWLIST is the program to run and becomes argv[0]; the caller's arguments follow
    // unchanged, without a shell, so they need no quoting.
    Outcome morrowlist(const std::vector<std::string> &args, const std::vector<std::string> &env) const
    {
        std::vector<std::string> argv = {MORROWLIST};
        argv.insert(argv.end(), args.begin(), args.end());
        return morrow::test::run(argv, env);
    }

    Outcome morrowlist(const std::vector<std::string> &args) const { return morrowlist(args, environment()); }

    // Times are read with the clock at kNow and the zone at Berlin, whichever zone the listing is
    // later made in: "5" is 18:51:40 there, and "2030-7-1 6:30:15" is 04:30:15 UTC. A failed
    // ASSERT returns from this helper alone; the test goes on with the failure recorded.
    void morrowset(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {MORROWSET};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome result = morrow::test::run(argv, environment());
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // Records that morrowset never writes (no name, any instant) go in
    // through SQLite itself.
    void execute(const std::string &sql, std::optional<double> time = {}, const char *name = nullptr,
                 const char *type = nullptr) const
    {
        // Opened without SQLITE_OPEN_CREATE, so the file must be there already: a test first runs
        // morrowset or makes an empty file, which SQLite takes as an empty database.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(store_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_stmt *statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // Parameters are bound just for the INSERT that insert passes: ?1 is the time, ?2 the name
        // and ?3 the type. A null name is left unbound, which SQLite reads as NULL, so it stays
        // distinct from an empty name.
        if (time) {
            sqlite3_bind_double(statement, 1, *time);
            sqlite3_bind_text(statement, 3, type, -1, SQLITE_TRANSIENT);
            if (name)
                sqlite3_bind_text(statement, 2, name, -1, SQLITE_TRANSIENT);
        }
        // EXPECT rather than ASSERT, so that a failed step still reaches finalize and close.
        // SQLITE_DONE also means the statement must not return rows.
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }

    // The time is in seconds since 2001-01-01 00:00:00 UTC, so 0.1 is a tenth of a second into
    // 2001 and a negative value lies before it.
    void insert(double time, const char *name, const char *type) const
    {
        // The SELECT gives the event the next seq among those at the same time. An aggregate
        // without GROUP BY yields one row even when nothing matches, and coalesce turns its NULL
        // into 0: the first event at an instant gets 1, the second 2.
        execute("INSERT INTO event (time, seq, scheduledby, eventtype)"
                " SELECT ?1, coalesce(max(seq), 0) + 1, ?2, ?3 FROM event WHERE time = ?1",
                time, name, type);
    }

    // Rules go in as morrowrepeat adds them: through the platform, in this
    // process, which also publishes them for users who may not open the
    // store.
    void add_rule(const char *type, const char *name, const char *calendar, const char *zone,
                  double since = 0) const
    {
        // The calendar is parsed and stored in its normalized form, so "19:00" goes in as "*-*-*
        // 19:00:00". A calendar that does not parse stops here; a test that needs an unreadable
        // rule has to write it with execute.
        std::string what;
        std::optional<morrow::CalendarExpression> expression = morrow::parse_calendar_expression(calendar, what);
        ASSERT_TRUE(expression) << what;
        // The last field is the moment up to which the rule counts as settled, in seconds since
        // 2001. The default 0 lies so far before kNow that the clock alone decides which
        // occurrence comes next.
        morrow::RepeatRule rule{0, type, name, morrow::normalized(*expression), zone, since};
        bool added = false, denied = false;
        std::string reason;
        // Both results must hold, the call's own success and the flag that the rule was added;
        // otherwise a later listing would lack the rule and fail for a less obvious reason.
        bool done = on_store([&] { return morrow::add_rule(rule, added, denied, reason); });
        ASSERT_TRUE(done && added) << reason;
    }

    // Both filters are left empty, which takes out the rules whatever their type or name.
    void remove_rules() const
    {
        std::vector<morrow::RepeatRule> removed;
        bool denied = false;
        std::string reason;
        ASSERT_TRUE(on_store([&] { return morrow::remove_rules({}, {}, removed, denied, reason); })) << reason;
    }

    // Runs a platform call against this test's store. The platform finds its store through the
    // environment of the process it runs in, which here is the test program itself, so the
    // variable is set for the call and put back afterwards.
    bool on_store(const std::function<bool()> &change) const
    {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        // The optional tells an unset variable from an empty one, so that the former is unset
        // again and not left empty.
        std::optional<std::string> saved;
        if (const char *store = getenv("MORROW_STORE"))
            saved = store;
        setenv("MORROW_STORE", store_.c_str(), 1);
        bool done = change();
        if (saved)
            setenv("MORROW_STORE", saved->c_str(), 1);
        else
            unsetenv("MORROW_STORE");
        return done;
    }

    // Runs morrowlist as an unprivileged user. The environment goes in through the command prefix
    // that as_nobody builds, so run is given none of its own. Callers check require_root first.
    Outcome as_nobody(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = morrow::test::as_nobody(environment());
        argv.push_back(MORROWLIST);
        argv.insert(argv.end(), args.begin(), args.end());
        return morrow::test::run(argv);
    }

    // Must stay above store_: members are initialized in order of declaration, and store_ asks
    // dir_ for its path.
    TempDir dir_;
    std::string store_ = dir_.file("schedule.db");
};

// Three ways to have nothing to list must look the same: no file at all, a file of zero bytes, and
// a real store whose event table has been emptied. None of them is an error, and JSON still gives
// an array.
TEST_F(MorrowlistTest, EmptyListIsHeaderOrEmptyArray)
{
    const std::pair<const char *, std::function<void()>> setups[] = {
        {"no store", [] {}},
        {"empty file", [&] { std::ofstream{store_}; }},
        {"every event gone",
         [&] {
             morrowset({"wake", "5"});
             execute("DELETE FROM event");
         }},
    };
    for (const auto &[label, setup] : setups) {
        SCOPED_TRACE(label);
        // Each case starts without the file the one before it left, or "no store" and "empty file"
        // would hold only through their place in the array.
        std::filesystem::remove(store_);
        setup();
        Outcome plain = morrowlist({});
        EXPECT_EQ(plain.out, kHeader);
        EXPECT_EQ(plain.err, "");
        EXPECT_EQ(plain.status, 0);
        Outcome json = morrowlist({"--json"});
        EXPECT_EQ(json.out, "[]\n");
        EXPECT_EQ(json.err, "");
        EXPECT_EQ(json.status, 0);
    }
}

TEST_F(MorrowlistTest, JsonHoldsEveryFieldAndTheExactInstant)
{
    // The events go in out of time order, while the expected array is in ascending order, so the
    // sorting is tested too.
    morrowset({"-n", "x", "wake", "2030-7-1 6:30:15"});
    insert(0.1, nullptr, "sleep");
    // Half a second before 2001 tests the rounding: the epoch is 978307200 - 0.5 = 978307199.5,
    // and the time shows the second that holds the instant, 00:59:59 in Berlin. The next event, at
    // Unix time -0.25, must likewise go down to 00:59:59 and not towards zero, to 01:00:00.
    insert(-0.5, "", "poweron");
    insert(-978307200.25, "n", "shutdown");
    // 2^-30 of a second cannot survive an addition in doubles: near 978307200 they are 2^-23 s
    // apart, about 0.12 microseconds. The expected digits appear only if the offset from 2001 to
    // 1970 is added exactly, outside a double.
    insert(std::ldexp(1.0, -30), "tiny", "wake");
    insert(utc_absolute({1800, 1, 1}), "lmt", "sleep");

    // The epoch is held as text, because the digits themselves are compared. A name of nullopt
    // stands for an event stored without one.
    struct Expected {
        const char *type;
        std::optional<std::string> name;
        const char *time;
        std::string epoch;
    };
    // Berlin's local mean time is 0:53:28 ahead of UTC; RFC 3339 has no
    // room for the seconds, so that instant is written in UTC.
    const Expected expected[] = {
        {"sleep", "lmt", "1800-01-01T00:00:00Z", std::to_string(utc_unix({1800, 1, 1}))},
        {"shutdown", "n", "1970-01-01T00:59:59+01:00", "-0.25"},
        {"poweron", "", "2001-01-01T00:59:59+01:00", "978307199.5"},
        {"wake", "tiny", "2001-01-01T01:00:00+01:00", "978307200.000000000931322574615478515625"},
        {"sleep", std::nullopt, "2001-01-01T01:00:00+01:00",
         "978307200.1000000000000000055511151231257827021181583404541015625"},
        {"wake", "x", "2030-07-01T06:30:15+02:00", std::to_string(utc_unix({2030, 7, 1, 4, 30, 15}))},
    };

    Outcome result = morrowlist({"--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    nlohmann::json list = nlohmann::json::parse(result.out);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), std::size(expected));

    // The decimal as written, before any parser rounds it to a double.
    std::vector<std::string> epochs;
    const std::string key = "\"epoch\":";
    // Takes each value from behind its key up to the comma or brace that ends it. The search goes
    // on from the value, so the texts come out in the order of the records and can be compared by
    // index.
    for (auto at = result.out.find(key); at != std::string::npos; at = result.out.find(key, at)) {
        at += key.size();
        epochs.push_back(result.out.substr(at, result.out.find_first_of(",}", at) - at));
    }
    // Checked before the loop below, which indexes epochs and the parsed list alike by the
    // position in expected.
    ASSERT_EQ(epochs.size(), std::size(expected));

    for (std::size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE(i);
        const nlohmann::json &record = list[i];
        std::set<std::string> keys;
        for (const auto &item : record.items())
            keys.insert(item.key());
        // The sets are compared whole, so a key that is added, dropped or renamed fails here. A
        // program that reads this output depends on these names.
        EXPECT_EQ(keys, (std::set<std::string>{"eventtype", "scheduledby", "time", "epoch", "state", "outcome", "came_up"}));
        // No service ran: no outcome yet.
        EXPECT_TRUE(record["outcome"].is_null());
        EXPECT_TRUE(record["came_up"].is_null());
        // Only the last one is still to come at the frozen instant.
        EXPECT_EQ(record["state"], i + 1 == std::size(expected) ? "pending" : "past");
        EXPECT_EQ(record["eventtype"], expected[i].type);
        // A missing name must come out as null and an empty one as "", since the store keeps the
        // two apart.
        if (expected[i].name)
            EXPECT_EQ(record["scheduledby"], *expected[i].name);
        else
            EXPECT_TRUE(record["scheduledby"].is_null());
        EXPECT_EQ(record["time"], expected[i].time);
        // The digits below would also match inside a quoted string without its quotes; this makes
        // sure that the epoch is a JSON number.
        EXPECT_TRUE(record["epoch"].is_number());
        EXPECT_EQ(epochs[i], expected[i].epoch);
    }
}

TEST_F(MorrowlistTest, TimeCarriesTheOffsetOfTheZone)
{
    morrowset({"wake", "2030-7-1 6:30:15"});
    // One instant, 04:30:15 UTC, in three zones. Two have offsets that are not whole hours, one on
    // each side of UTC: 04:30:15 less 2:30 is 02:00:15, and plus 5:45 it is 10:15:15. UTC itself
    // is written +00:00; the Z form in the test above is for an offset that has seconds.
    const std::pair<const char *, const char *> zones[] = {
        {"UTC", "2030-07-01T04:30:15+00:00"},
        {"America/St_Johns", "2030-07-01T02:00:15-02:30"},
        {"Asia/Kathmandu", "2030-07-01T10:15:15+05:45"},
    };
    for (const auto &[zone, time] : zones) {
        Outcome result = morrowlist({"--json"}, environment(zone));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(nlohmann::json::parse(result.out).at(0).at("time"), time) << zone;
    }
}

// Rows line up under the header; an event not later than now has passed.
TEST_F(MorrowlistTest, PlainRowsMarkPastEvents)
{
    // The three events lie 60 seconds before kNow, exactly at it and 300 seconds after it.
    // morrowset's own clock stands at kNow, so "0" and "5" count minutes from there.
    morrowset({"wake", "2030-3-17 18:45:40"});
    morrowset({"-n", "a\nb", "sleep", "0"});
    morrowset({"poweron", "5"});
    const std::vector<std::string> times = {"2030-03-17 18:45:40 CET", "2030-03-17 18:46:40 CET",
                                            "2030-03-17 18:51:40 CET"};
    const std::vector<std::string> types = {"wake", "sleep", "poweron"};
    // A control character in a name would start a line of its own.
    const std::vector<std::string> names = {"morrowset", "a?b", "morrowset"};

    // The clocks test the boundary from both sides. At kNow - 61 the first event is one second
    // away, so all three are pending; at kNow the second event falls due at that very second and
    // counts as past; at kNow + 300 the same holds for the third.
    const struct {
        long long now;
        std::vector<std::string> statuses;
    } clocks[] = {
        {kNow - 61, {"pending", "pending", "pending"}},
        {kNow, {"past", "past", "pending"}},
        {kNow + 300, {"past", "past", "past"}},
    };
    for (const auto &clock : clocks) {
        SCOPED_TRACE(clock.now);
        Outcome result = morrowlist({}, environment("Europe/Berlin", clock.now));
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<std::string> lines;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // One header and three rows. A newline let through from the name "a\nb" would make a fifth
        // line and fail here, before a cell is cut.
        ASSERT_EQ(lines.size(), 4u) << result.out;
        const std::string &header = lines[0];
        // The column starts come from the header and not from fixed numbers, so the test holds
        // whatever widths the rows call for.
        const std::size_t columns[] = {0, header.find("TYPE"), header.find("STATUS"), header.find("NAME")};
        // The last character before TYPE that is not a space must be the final E of TIME, at index
        // 3, so the first column's title is TIME followed by padding alone.
        ASSERT_EQ(header.substr(0, columns[1]).find_last_not_of(' '), 3u) << header;
        // Cuts a cell between two column starts, or up to the end of the line for NAME, and drops
        // the padding. For a cell of spaces alone find_last_not_of gives npos, and npos + 1 wraps
        // to 0, which leaves an empty string.
        auto cell = [&](const std::string &line, int column) {
            std::string text = column == 3 ? line.substr(columns[3]) : line.substr(columns[column], columns[column + 1] - columns[column]);
            return text.substr(0, text.find_last_not_of(' ') + 1);
        };
        for (std::size_t row = 0; row < 3; row++) {
            const std::string &line = lines[row + 1];
            EXPECT_EQ(cell(line, 0), times[row]) << line;
            EXPECT_EQ(cell(line, 1), types[row]) << line;
            EXPECT_EQ(cell(line, 2), clock.statuses[row]) << line;
            EXPECT_EQ(cell(line, 3), names[row]) << line;
        }
    }
}

TEST_F(MorrowlistTest, HelpGoesToStandardOutput)
{
    Outcome short_help = morrowlist({"-h"});
    Outcome long_help = morrowlist({"--help"});
    for (const Outcome *help : {&short_help, &long_help}) {
        EXPECT_EQ(help->status, 0);
        EXPECT_EQ(help->err, "");
        // rfind with position 0 can match just at the start, so a result of 0 means that the text
        // begins with the prefix. The error checks further down use the same form.
        EXPECT_EQ(help->out.rfind("usage: morrowlist", 0), 0u) << help->out;
    }
    EXPECT_EQ(short_help.out, long_help.out);
}

TEST_F(MorrowlistTest, MisuseEndsWithUsageOnStandardError)
{
    // The usage text is taken from the program itself, so rewording the help does not break this
    // test; what counts is that misuse repeats it on the other stream.
    const std::string usage = morrowlist({"--help"}).out;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-x"}, {"--bogus"}, {"--json=yes"}, {"extra"}, {"--json", "extra"}, {"extra", "--json"}}) {
        SCOPED_TRACE(args[0]);
        Outcome result = morrowlist(args);
        // Misuse ends with 2 and an unreadable schedule with 1, so a script can tell the two
        // apart.
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // Guards the subtraction below: with a shorter message the unsigned difference would wrap,
        // and substr would throw instead of reporting a failure.
        ASSERT_GE(result.err.size(), usage.size());
        // Only the end is compared, which leaves room for a message about the bad argument ahead
        // of the usage text.
        EXPECT_EQ(result.err.substr(result.err.size() - usage.size()), usage);
    }
}

TEST_F(MorrowlistTest, UnreadableStoreIsAnErrorAndLeftAlone)
{
    // Each setup leaves something at the store's path that opens or reads differently: text, a
    // directory, a valid database without an event table, and a store whose event table lacks a
    // column the listing needs.
    const std::pair<const char *, std::function<void()>> setups[] = {
        {"not a database", [&] { std::ofstream{store_} << "not a schedule\n"; }},
        {"a directory", [&] { std::filesystem::create_directory(store_); }},
        {"another application's database",
         [&] {
             // The empty file has to come first, because execute does not create one.
             std::ofstream{store_};
             execute("CREATE TABLE notes (body TEXT)");
         }},
        {"a later schema that renamed a column",
         [&] {
             morrowset({"wake", "5"});
             execute("ALTER TABLE event RENAME COLUMN eventtype TO kind; PRAGMA user_version = 99");
         }},
    };
    for (const auto &[label, setup] : setups) {
        SCOPED_TRACE(label);
        std::filesystem::remove_all(store_);
        setup();
        // Read after the setup, so the comparison at the end covers what the two listings did and
        // nothing else. A directory has no bytes to read and gets an empty string that is not
        // compared.
        const std::string before = std::filesystem::is_regular_file(store_) ? read_file(store_) : "";
        for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
            Outcome result = morrowlist(args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            // The reason itself, with the file it concerns.
            EXPECT_EQ(result.err.rfind("morrowlist: cannot read the schedule: " + store_ + ": ", 0), 0u) << result.err;
            // One newline means one line: the reason is not followed by the usage text, which
            // belongs to misuse.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
        if (std::filesystem::is_regular_file(store_)) {
            EXPECT_EQ(read_file(store_), before);
        }
    }
}

// RFC 3339 has four-digit years: an instant whose local year is outside
// 0000 to 9999 has no text, while its epoch stays exact.
TEST_F(MorrowlistTest, JsonTimeIsNullOutsideFourDigitYears)
{
    // morrowset is used here for the tables it creates; its event is deleted at once, and each
    // case then inserts its own.
    morrowset({"wake", "5"});
    execute("DELETE FROM event");
    struct Case {
        const char *zone;
        double unix_time;
        std::optional<std::string> time;
    };
    // The limits are tested a second apart: 253402300799 is the last second of the year 9999 in
    // UTC, and the next has no text. Berlin is an hour ahead, so its last second comes 3600
    // earlier, at 253402297199; 253402299000 is still in 9999 in UTC but has no text in Berlin.
    const Case cases[] = {
        {"UTC", 253402300799.0, "9999-12-31T23:59:59+00:00"},
        {"UTC", 253402300800.0, std::nullopt},
        {"UTC", -62167219200.0, "0000-01-01T00:00:00+00:00"},
        {"UTC", -62167219201.0, std::nullopt},
        {"UTC", 1e300, std::nullopt},
        {"UTC", -1e300, std::nullopt},
        {"Europe/Berlin", 253402297199.0, "9999-12-31T23:59:59+01:00"},
        {"Europe/Berlin", 253402299000.0, std::nullopt},  // 10000-01-01 00:30 in Berlin
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unix_time));
        execute("DELETE FROM event");
        // The cases are in Unix time and the store counts from 2001, so the offset comes off here.
        // The whole-second cases stay exact in a double, and for 1e300 the offset is too small to
        // change the value.
        insert(c.unix_time - kUnixSecondsAtReference, "edge", "wake");
        Outcome result = morrowlist({"--json"}, environment(c.zone));
        ASSERT_EQ(result.status, 0) << result.err;
        nlohmann::json list = nlohmann::json::parse(result.out);
        ASSERT_EQ(list.size(), 1u);
        if (c.time)
            EXPECT_EQ(list[0]["time"], *c.time);
        else
            EXPECT_TRUE(list[0]["time"].is_null()) << list[0]["time"];
        // The epoch as written: a whole decimal, as exact as the stored instant.
        std::string::size_type at = result.out.find("\"epoch\":") + 8;
        std::string epoch = result.out.substr(at, result.out.find_first_of(",}", at) - at);
        // No "e" is allowed, so 1e300 has to be written out in full digits. Reading the text back
        // must then give the same double.
        EXPECT_EQ(epoch.find_first_not_of("-0123456789."), std::string::npos) << epoch;
        EXPECT_EQ(std::stod(epoch), c.unix_time) << epoch;
    }
}

TEST_F(MorrowlistTest, ReadableByEveryone)
{
    // Only root can switch to another user, so without it the test is skipped and not failed.
    if (auto why = morrow::test::require_root("to run morrowlist as nobody"))
        GTEST_SKIP() << *why;
    morrowset({"wake", "5"});
    morrowset({"-n", "other", "sleep", "+1 9:0:0"});
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--json"}, std::vector<std::string>{}}) {
        Outcome as_root = morrowlist(args);
        std::vector<std::string> argv = morrow::test::as_nobody(environment());
        argv.push_back(MORROWLIST);
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome as_nobody = morrow::test::run(argv);
        EXPECT_EQ(as_nobody.status, 0) << as_nobody.err;
        EXPECT_EQ(as_nobody.err, "");
        EXPECT_EQ(as_nobody.out, as_root.out);
        // Two empty listings would also be equal, so the named event must really be there.
        EXPECT_NE(as_root.out.find("other"), std::string::npos);
    }
}

// The cells of a table's lines, cut where the header's columns start.
std::vector<std::vector<std::string>> cells(const std::string &table)
{
    // Turns a table into rows of trimmed cells, the header first. The cuts are made at byte
    // positions, so it suits tables whose cells are ASCII; the test with a non-ASCII name compares
    // the whole text instead.
    std::vector<std::string> lines;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<std::size_t> starts = {0};
    // Two spaces in a row end a title, and the next column starts at the first character after the
    // gap. The titles thus decide how many cells each row has, whichever optional columns are
    // shown.
    for (std::size_t at = lines.at(0).find("  "); at != std::string::npos; at = lines[0].find("  ", at)) {
        at = lines[0].find_first_not_of(' ', at);
        starts.push_back(at);
    }
    std::vector<std::vector<std::string>> rows;
    for (const std::string &line : lines) {
        std::vector<std::string> row;
        for (std::size_t column = 0; column < starts.size(); column++) {
            // The start is held to the line's length because substr throws when it lies beyond the
            // end; a line that stops early gives empty cells.
            std::string text = line.substr(std::min(starts[column], line.size()),
                                           column + 1 < starts.size() ? starts[column + 1] - starts[column]
                                                                      : std::string::npos);
            // A cell of spaces alone becomes empty, as npos + 1 is 0 and the erase takes the whole
            // text.
            text.erase(text.find_last_not_of(' ') + 1);
            row.push_back(text);
        }
        rows.push_back(row);
    }
    return rows;
}

// Rules beside the events, each at its next occurrence after both now and
// the moment it was added; ties go to the event, and a rule with no
// occurrence left comes last.
TEST_F(MorrowlistTest, RulesAreListedAmongEventsInTimeOrder)
{
    morrowset({"-n", "x", "sleep", "2030-3-17 18:40", "wake", "2030-3-17 18:50", "shutdown", "2030-3-18 7:0"});
    // kNow falls on a Sunday, so the next weekday occurrence is Monday the 18th at 07:00. That is
    // the same second as the shutdown event, which must be listed first.
    add_rule("poweron", "alarm", "Mon..Fri 07:00", "Europe/Berlin");
    add_rule("wake", "evening", "19:00", "Europe/Berlin");
    // Settled up to today's 18:50 in Berlin, minutes ahead of the clock:
    // tomorrow's is next.
    add_rule("wake", "tomorrow", "18:50", "Europe/Berlin", utc_absolute({2030, 3, 17, 17, 50}));
    // Its last occurrence was in 2029. With none left it has no time to sort by: the table shows
    // "-", JSON gives null, and the state is past.
    add_rule("sleep", "over", "2029-*-* 06:00", "UTC");
    // The zone stands both in the expression and in the rule, yet appears once in the REPEAT
    // column. 09:00 in Tokyo is midnight UTC, 01:00 in Berlin, which puts this rule ahead of
    // Monday's 07:00 entries.
    add_rule("wake", "tokyo", "09:00 Asia/Tokyo", "Asia/Tokyo");
    add_rule("wake", "", "06:00", "America/New_York");

    // One row serves both outputs: the table and JSON are checked against the same order, state
    // and name, and differ in how they write the time. A row without a repeat is an event.
    struct Row {
        const char *table_time;
        std::optional<std::string> time;
        const char *type;
        const char *state;
        const char *name;
        std::optional<std::string> repeat;
    };
    const Row expected[] = {
        {"2030-03-17 18:40:00 CET", "2030-03-17T18:40:00+01:00", "sleep", "past", "x", {}},
        {"2030-03-17 18:50:00 CET", "2030-03-17T18:50:00+01:00", "wake", "pending", "x", {}},
        {"2030-03-17 19:00:00 CET", "2030-03-17T19:00:00+01:00", "wake", "pending", "evening",
         "*-*-* 19:00:00 Europe/Berlin"},
        {"2030-03-18 01:00:00 CET", "2030-03-18T01:00:00+01:00", "wake", "pending", "tokyo",
         "*-*-* 09:00:00 Asia/Tokyo"},
        {"2030-03-18 07:00:00 CET", "2030-03-18T07:00:00+01:00", "shutdown", "pending", "x", {}},
        {"2030-03-18 07:00:00 CET", "2030-03-18T07:00:00+01:00", "poweron", "pending", "alarm",
         "Mon..Fri *-*-* 07:00:00 Europe/Berlin"},
        // 06:00 EDT: New York's clocks went forward a week before Berlin's.
        {"2030-03-18 11:00:00 CET", "2030-03-18T11:00:00+01:00", "wake", "pending", "",
         "*-*-* 06:00:00 America/New_York"},
        {"2030-03-18 18:50:00 CET", "2030-03-18T18:50:00+01:00", "wake", "pending", "tomorrow",
         "*-*-* 18:50:00 Europe/Berlin"},
        {"-", std::nullopt, "sleep", "past", "over", "2029-*-* 06:00:00 UTC"},
    };

    Outcome table = morrowlist({});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.err, "");
    std::vector<std::vector<std::string>> rows = cells(table.out);
    ASSERT_EQ(rows.size(), std::size(expected) + 1) << table.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"TIME", "TYPE", "STATUS", "NAME", "REPEAT"}));
    for (std::size_t i = 0; i < std::size(expected); i++) {
        const Row &row = expected[i];
        EXPECT_EQ(rows[i + 1], (std::vector<std::string>{row.table_time, row.type, row.state, row.name,
                                                         row.repeat.value_or("-")}))
            << "row " << i;
    }

    Outcome json = morrowlist({"--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    nlohmann::json list = nlohmann::json::parse(json.out);
    ASSERT_EQ(list.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE(i);
        const Row &row = expected[i];
        const nlohmann::json &record = list[i];
        std::set<std::string> keys;
        for (const auto &item : record.items())
            keys.insert(item.key());
        // Events and rules share five keys. An event adds its own outcome and came_up, while a
        // rule adds its calendar and, under last, what became of its latest occurrence.
        std::set<std::string> event_keys = {"eventtype", "scheduledby", "time", "epoch", "state"};
        if (!row.repeat)
            event_keys.insert({"outcome", "came_up"});
        if (row.repeat)
            event_keys.insert({"repeat", "last"});
        EXPECT_EQ(keys, event_keys);
        EXPECT_EQ(record["eventtype"], row.type);
        EXPECT_EQ(record["scheduledby"], row.name);
        EXPECT_EQ(record["state"], row.state);
        if (row.repeat) {
            EXPECT_EQ(record["repeat"], *row.repeat);
            // No service ran: no occurrence has an outcome.
            EXPECT_TRUE(record["last"].is_null());
        }
        if (row.time) {
            EXPECT_EQ(record["time"], *row.time);
        } else {
            EXPECT_TRUE(record["time"].is_null());
            EXPECT_TRUE(record["epoch"].is_null());
        }
    }
    // The exact instant, as for events: 06:00 in New York.
    EXPECT_NE(json.out.find("\"epoch\":" + std::to_string(utc_unix({2030, 3, 18, 10})) + ","), std::string::npos);
}

// A rule settled up to an occurrence after 2038, whose stored time holds
// it only to within a microsecond, lists the next one, as the service
// goes on with it: never the occurrence already carried out.
TEST_F(MorrowlistTest, ARuleListsTheOccurrenceAfterTheOneSettled)
{
    // Microseconds since 1970. Counted in seconds from 2001 this is about 1169178019.63, beyond
    // 2^30, where doubles lie about 0.24 microseconds apart. The stored value can therefore fall
    // slightly before the occurrence, and a plain comparison would then find that occurrence still
    // to come.
    constexpr std::int64_t kSettled = 2147485219629955;  // 2038-01-19 03:40:19.629955 UTC
    add_rule("wake", "settled", "*-*-* 03:40:19.629955", "UTC", morrow::event_time(kSettled));
    // The clock stands a minute before the settled occurrence, so the clock alone would still
    // allow it; only the rule's settled moment can move the listing on to the 20th.
    Outcome json = morrowlist({"--json"}, environment("UTC", 2147485219 - 60));
    ASSERT_EQ(json.status, 0) << json.err;
    nlohmann::json list = nlohmann::json::parse(json.out);
    ASSERT_EQ(list.size(), 1u) << json.out;
    EXPECT_EQ(list[0]["time"], "2038-01-20T03:40:19.629955+00:00");
}

// A name's bytes are not its width: "café" takes four columns, and the
// column after it starts where the header's does.
TEST_F(MorrowlistTest, TableColumnsLineUpAfterNonAsciiNames)
{
    // The é takes two bytes in UTF-8, so padding by bytes would make the column five wide and
    // shift REPEAT away from the rows beneath it.
    add_rule("wake", "caf\u00e9", "07:00", "UTC");
    add_rule("sleep", "x", "08:00", "UTC");
    Outcome table = morrowlist({}, environment("UTC"));
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out,
              "TIME                     TYPE   STATUS   NAME  REPEAT\n"
              "2030-03-18 07:00:00 UTC  wake   pending  caf\u00e9  *-*-* 07:00:00 UTC\n"
              "2030-03-18 08:00:00 UTC  sleep  pending  x     *-*-* 08:00:00 UTC\n");
}

// A rule's next occurrence is a calendar's exact instant: its time has
// the fraction, as morrowrepeat --list shows it; a stored event keeps the
// second that holds it, its epoch exact.
TEST_F(MorrowlistTest, RuleTimeKeepsItsFractionOfASecond)
{
    add_rule("wake", "half", "*-*-* 07:00:00.5", "UTC");
    // The same half second as in the rule, but on a stored event: the time is cut to 08:00:00, and
    // the fraction is left to the epoch.
    insert(utc_absolute({2030, 3, 18, 8}) + 0.5, "stored", "wake");
    Outcome json = morrowlist({"--json"}, environment("UTC"));
    ASSERT_EQ(json.status, 0) << json.err;
    nlohmann::json list = nlohmann::json::parse(json.out);
    ASSERT_EQ(list.size(), 2u) << json.out;
    EXPECT_EQ(list[0]["time"], "2030-03-18T07:00:00.5+00:00");
    EXPECT_EQ(list[1]["time"], "2030-03-18T08:00:00+00:00");
    // The comma after ".5" is part of the search, so further digits behind the fraction would
    // fail. A half is exact in binary, so none are due.
    EXPECT_NE(json.out.find("\"epoch\":" + std::to_string(utc_unix({2030, 3, 18, 7})) + ".5,"), std::string::npos);
    EXPECT_NE(json.out.find("\"epoch\":" + std::to_string(utc_unix({2030, 3, 18, 8})) + ".5,"), std::string::npos);
}

// Without rules the listing is what it was before there were any: no
// REPEAT column, no repeat key, no VTIMEZONE.
TEST_F(MorrowlistTest, StoreWithoutRulesListsAsBefore)
{
    morrowset({"-n", "x", "sleep", "2030-3-17 18:40", "wake", "2030-3-18 7:0"});
    const std::vector<std::string> formats[] = {{}, {"--json"}, {"--ical"}};
    std::vector<std::string> before;
    // Taken while the store holds just the two events. The clock is frozen, so these texts can be
    // compared byte for byte with later runs.
    for (const auto &args : formats)
        before.push_back(morrowlist(args).out);
    add_rule("wake", "daily", "07:30", "Europe/Berlin");
    for (std::size_t i = 0; i < std::size(formats); i++) {
        Outcome with_rule = morrowlist(formats[i]);
        ASSERT_EQ(with_rule.status, 0) << with_rule.err;
        // The rule must change each format; otherwise finding the old output again after its
        // removal would prove nothing.
        EXPECT_NE(with_rule.out, before[i]);
    }
    remove_rules();
    for (std::size_t i = 0; i < std::size(formats); i++) {
        Outcome after = morrowlist(formats[i]);
        EXPECT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(after.out, before[i]);
    }
    EXPECT_EQ(before[0].rfind("TIME                     TYPE   STATUS   NAME\n", 0), 0u) << before[0];
}

// A rule that cannot be read is named and the rest listed, with status 1;
// rules that cannot be read at all fail the listing as the events do.
TEST_F(MorrowlistTest, UnreadableRulesAreReported)
{
    struct Case {
        const char *label;
        const char *sql;
        std::optional<std::string> named;  // the line for a rule left out; none when nothing is listed
    };
    // The first two cases spoil one rule, which is named on standard error while the rest is
    // listed. In the third the table lacks a column that every rule needs, so there is nothing to
    // single out and the listing fails as a whole.
    const Case cases[] = {
        {"a calendar of a later release",
         "INSERT INTO rule (eventtype, scheduledby, calendar, zone, since)"
         " VALUES ('wake', 'later', 'Mon *-*-* 25:00:00', 'Europe/Berlin', 0)",
         "morrowlist: wake rule 'Mon *-*-* 25:00:00' in Europe/Berlin cannot be read: bad hour \"25\"\n"},
        {"a zone the machine does not have",
         "INSERT INTO rule (eventtype, scheduledby, calendar, zone, since)"
         " VALUES ('sleep', 'far', '*-*-* 22:00:00', 'Mars/Base', 0)",
         "morrowlist: sleep rule '*-*-* 22:00:00' in Mars/Base cannot be read: unknown time zone \"Mars/Base\"\n"},
        {"a rule table without its calendar", "ALTER TABLE rule RENAME COLUMN calendar TO expression", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The whole directory is cleared, not just the store, because adding a rule also leaves a
        // published copy beside it.
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
        morrowset({"-n", "x", "wake", "2030-3-18 7:0"});
        // A readable rule stands beside the bad one, to show that one failure does not take the
        // others along.
        add_rule("poweron", "kept", "08:00", "Europe/Berlin");
        execute(c.sql);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{}, std::vector<std::string>{"--json"}, std::vector<std::string>{"--ical"}}) {
            Outcome result = morrowlist(args);
            EXPECT_EQ(result.status, 1);
            // The message must match completely, so one bad rule gives one line. The exit status
            // is 1 although a listing was printed, which lets a script notice that it is not
            // complete.
            if (c.named) {
                EXPECT_EQ(result.err, *c.named);
                EXPECT_NE(result.out.find("kept"), std::string::npos) << result.out;
                EXPECT_NE(result.out.find("x"), std::string::npos) << result.out;
            } else {
                EXPECT_EQ(result.out, "");
                EXPECT_EQ(result.err.rfind("morrowlist: cannot read the schedule: " + store_ + ": ", 0), 0u)
                    << result.err;
                EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            }
        }
    }
}

// Users who may not open the store read the rules from their published
// copy, and see what root sees.
// What became of a wake or power-on once the service decided it: an
// event's outcome, and a rule's latest occurrence's with that occurrence's
// time, in a column of the table and in JSON; the same for a user who reads
// the published copies. A pending event has none.
TEST_F(MorrowlistTest, OutcomesAreShownWhereTheServiceDecidedThem)
{
    morrowset({"-n", "p", "poweron", "2030-3-17 7:00"});
    morrowset({"-n", "x", "wake", "2030-3-18 7:00"});
    // Settled up to 06:30 UTC, which is 07:30 in Berlin, so today's occurrence is behind it and
    // the listing shows tomorrow's.
    add_rule("wake", "daily", "07:30", "Europe/Berlin", utc_absolute({2030, 3, 17, 6, 30}));
    // Sets by hand the state that an event has once the service has dealt with it, as no service
    // runs here.
    execute("UPDATE event SET state = 'done' WHERE eventtype = 'poweron'");
    std::vector<morrow::ScheduledEvent> events;
    std::vector<morrow::RepeatRule> rules;
    std::string reason;
    // Read back for the event's seq and the rule's id, which the records below need to point at
    // the right entries.
    ASSERT_TRUE(on_store([&] { return morrow::read_schedule(events, reason) && morrow::read_rules(rules, reason); }))
        << reason;
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(rules.size(), 1u);
    // 07:00 and 07:30 in Berlin; the machine came up at 07:42.
    const double powered_on = utc_absolute({2030, 3, 17, 6}), woke = utc_absolute({2030, 3, 17, 6, 30});
    const double came_up = utc_absolute({2030, 3, 17, 6, 42});
    // The two kinds of record differ in how they name their subject: the event's has its seq and
    // no rule, while the rule's has the rule's id and, in the place of the seq, that id negated.
    // Only the first carries a time at which the machine came up.
    std::vector<morrow::OutcomeRecord> wanted = {
        {powered_on, events[0].seq, std::nullopt, morrow::EventState::done,
         {morrow::Outcome::not_powered_on, came_up, "came up 42 min 0 s after its time"}},
        {woke, -rules[0].id, rules[0].id, morrow::EventState::done, {morrow::Outcome::already_awake, {}, {}}}};
    std::vector<morrow::OutcomeRecord> taken;
    ASSERT_TRUE(on_store([&] { return morrow::record_outcomes(wanted, taken, reason); })) << reason;
    // Both records must have been taken; one left out would show up below only as a missing
    // outcome.
    ASSERT_EQ(taken.size(), 2u);

    Outcome table = morrowlist({});
    ASSERT_EQ(table.status, 0) << table.err;
    std::vector<std::vector<std::string>> rows = cells(table.out);
    ASSERT_EQ(rows.size(), 4u) << table.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"TIME", "TYPE", "STATUS", "OUTCOME", "NAME", "REPEAT"}));
    // The event's own time is in the first column, so the outcome adds only when the machine came
    // up. A rule's row shows its next occurrence, so its outcome has to give the time of the
    // earlier one it speaks of.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"2030-03-17 07:00:00 CET", "poweron", "done",
                                                 "not-powered-on, up 2030-03-17 07:42:00 CET", "p", "-"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"2030-03-18 07:00:00 CET", "wake", "pending", "-", "x", "-"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"2030-03-18 07:30:00 CET", "wake", "pending",
                                                 "already-awake at 2030-03-17 07:30:00 CET", "daily",
                                                 "*-*-* 07:30:00 Europe/Berlin"}));

    Outcome json = morrowlist({"--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    nlohmann::json list = nlohmann::json::parse(json.out);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["outcome"], "not-powered-on");
    // Stored in seconds since 2001 but written in Unix time, so it can be set beside the epoch.
    EXPECT_EQ(list[0]["came_up"], utc_unix({2030, 3, 17, 6, 42}));
    EXPECT_TRUE(list[1]["outcome"].is_null());
    EXPECT_TRUE(list[1]["came_up"].is_null());
    // A rule's outcome belongs to an occurrence already past, while the record's time is the next
    // one; it is kept apart under last, with its own time and epoch.
    EXPECT_FALSE(list[2].contains("outcome"));
    // Both sides are parsed JSON, so the order of the keys does not matter, but a missing or
    // additional key does.
    EXPECT_EQ(list[2]["last"], nlohmann::json::parse(R"({"time":"2030-03-17T07:30:00+01:00","epoch":)" +
                                                    std::to_string(utc_unix({2030, 3, 17, 6, 30})) +
                                                    R"(,"state":"done","outcome":"already-awake","came_up":null})"));

    // A plain return and not a skip: the checks above have run without root and should count as
    // this test's result.
    if (morrow::test::require_root("to run morrowlist as nobody"))
        return;
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        Outcome nobody = as_nobody(args);
        EXPECT_EQ(nobody.status, 0) << nobody.err;
        EXPECT_EQ(nobody.out, args.empty() ? table.out : json.out);
    }
}

TEST_F(MorrowlistTest, NobodyListsRulesFromThePublishedCopy)
{
    if (auto why = morrow::test::require_root("to run morrowlist as nobody"))
        GTEST_SKIP() << *why;
    morrowset({"-n", "x", "wake", "2030-3-18 7:0"});
    add_rule("poweron", "alarm", "Mon..Fri 07:00", "Europe/Berlin");
    add_rule("sleep", "night", "*-*-* 02:30", "Europe/Berlin");
    const std::vector<std::string> formats[] = {{}, {"--json"}, {"--ical"}};
    // Root's listing is the measure in each format, and it must contain a rule's name, so that two
    // listings without rules cannot pass as equal.
    for (const auto &args : formats) {
        Outcome as_root = morrowlist(args);
        Outcome nobody = as_nobody(args);
        EXPECT_EQ(nobody.status, 0) << nobody.err;
        EXPECT_EQ(nobody.err, "");
        EXPECT_EQ(nobody.out, as_root.out);
        EXPECT_NE(as_root.out.find("night"), std::string::npos) << as_root.out;
    }
    // Without the copy nobody sees no rule: it was the copy they read.
    const std::string published = store_ + "-rules";
    // Kept before the file is removed, to build the damaged copy from it further down.
    const std::string copy = read_file(published);
    std::filesystem::remove(published);
    Outcome without = as_nobody({"--json"});
    EXPECT_EQ(without.status, 0) << without.err;
    // The one record left is the event; a missing copy is no error and means no rules.
    EXPECT_EQ(nlohmann::json::parse(without.out).size(), 1u) << without.out;
    // A damaged copy fails the listing as a damaged published list does.
    std::ofstream(published) << copy.substr(0, copy.size() - 1);
    // Made readable for everyone whatever the umask, so that the failure below comes from the
    // contents and not from a refused open.
    std::filesystem::permissions(published, std::filesystem::perms(0644));
    Outcome damaged = as_nobody({});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.out, "");
    EXPECT_EQ(damaged.err.rfind("morrowlist: cannot read the schedule: ", 0), 0u) << damaged.err;
}

}  // namespace
