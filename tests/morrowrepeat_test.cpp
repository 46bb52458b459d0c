// The built morrowrepeat against temporary stores, with its clock frozen:
// the rules it keeps read back with SQLite, the instants it names against
// systemd-analyze calendar.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "civil_time.h"
#include "test_support.h"

namespace {

using morrow::test::Civil;
using morrow::test::utc_unix;
using Outcome = morrow::test::Run;

// 2030-03-17 17:46:40 UTC, a Sunday: 18:46:40 in Berlin, 13:46:40 in New
// York (already on daylight time).
constexpr long long kNow = 1900000000;
// The store keeps times as doubles counted from the reference moment, so the frozen clock is
// shifted once here. A rule added at kNow must carry exactly this value in its since column.
constexpr double kNowAsEventTime = static_cast<double>(kNow - kUnixSecondsAtReference);

// A fixed path, so the tests that compare with systemd can check it with access() and skip where
// the tool is not installed.
constexpr const char *kSystemdAnalyze = "/usr/bin/systemd-analyze";

// One row of the rule table without its id. The members stand in the order of the SELECT in
// stored(), and since comes last with a default so that expected rules can leave it out when they
// were added at kNow.
struct Rule {
    std::string type;
    std::string name;
    std::string calendar;
    std::string zone;
    double since = kNowAsEventTime;

    // Compares since as well, and exactly. That works because the clock is frozen, and it is what
    // shows that a repeated add did not move the moment a rule was first added.
    bool operator==(const Rule &) const = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print whole
// vectors of rules when a comparison fails.
std::ostream &operator<<(std::ostream &out, const Rule &rule)
{
    return out << rule.type << " '" << rule.name << "' '" << rule.calendar << "' " << rule.zone << " since "
               << rule.since;
}

// The "@" form of an instant, read both by --from of morrowrepeat and by --base-time of
// systemd-analyze, so one base can be handed to both.
std::string at(long long unix_seconds)
{
    return "@" + std::to_string(unix_seconds);
}

class MorrowrepeatTest : public testing::Test {
protected:
    // Everything a run depends on: the frozen clock, the store of this test and the caller's zone.
    // Each call builds a new vector, so a test can vary the zone or the moment without touching
    // later runs.
    std::vector<std::string> environment(const std::string &zone = "Europe/Berlin", long long now = kNow) const
    {
        std::vector<std::string> env = morrow::test::fake_time(now);
        env.push_back("MORROW_STORE=" + store_);
        env.push_back("TZ=" + zone);
        return env;
    }

    Outcome morrowrepeat(const std::vector<std::string> &args, const std::vector<std::string> &env) const
    {
        std::vector<std::string> argv = {MORROWREPEAT};
        argv.insert(argv.end(), args.begin(), args.end());
        return morrow::test::run(argv, env);
    }

    Outcome morrowrepeat(const std::vector<std::string> &args) const { return morrowrepeat(args, environment()); }

    // Here the environment goes into the front of the command line instead of beside it: the
    // helper's vector comes first, then the program, then its arguments. The zone and the clock
    // are the defaults, Berlin at kNow.
    Outcome as_nobody(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = morrow::test::as_nobody(environment());
        argv.push_back(MORROWREPEAT);
        argv.insert(argv.end(), args.begin(), args.end());
        return morrow::test::run(argv);
    }

    // Adds a rule and expects complete silence on both streams. The moment given as now becomes
    // the rule's since. A failed ASSERT leaves only this helper and not the calling test, which is
    // why some callers check the stored rules afterwards.
    void add(const std::vector<std::string> &args, const std::string &zone = "Europe/Berlin",
             long long now = kNow) const
    {
        Outcome result = morrowrepeat(args, environment(zone, now));
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(result.err, "");
        ASSERT_EQ(result.out, "");
    }

    // The store and the files beside it gone, as before any run.
    void clear_store() const
    {
        // Empties the directory but keeps the directory itself, so dir_ and store_ stay valid and
        // the next add starts a new store at the same path. Whatever else a test put in there goes
        // too.
        for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
            std::filesystem::remove_all(entry.path());
    }

    // Changes the store behind the program's back, for rows that morrowrepeat itself would refuse.
    void execute(const std::string &sql) const
    {
        sqlite3 *db = nullptr;
        // Opened without SQLITE_OPEN_CREATE, so a store that is not there fails the test instead
        // of being made empty by the test itself.
        ASSERT_EQ(sqlite3_open_v2(store_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    // The rules as the store holds them, in the order they were added.
    std::vector<Rule> stored() const
    {
        std::vector<Rule> rules;
        // A missing store counts as no rules, which lets tests compare before and after without
        // caring whether a store was ever made. The check has to come first, because a read-only
        // open cannot create the file and would fail.
        if (!std::filesystem::exists(store_))
            return rules;
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(store_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *select = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT eventtype, scheduledby, calendar, zone, since FROM rule ORDER BY id",
                                     -1, &select, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        // Reads from the row the statement stands on. SQLite's text pointer lasts only until the
        // next step, so the bytes are copied into a string at once. The column must not be NULL,
        // as a string cannot be built from a null pointer.
        auto text = [&](int column) {
            return std::string(reinterpret_cast<const char *>(sqlite3_column_text(select, column)));
        };
        // EXPECT does not stop the function, so after a failed prepare the statement is still null
        // here and the loop is passed over.
        while (select && sqlite3_step(select) == SQLITE_ROW)
            rules.push_back({text(0), text(1), text(2), text(3), sqlite3_column_double(select, 4)});
        // The statement is finalized before the close, since sqlite3_close refuses a connection
        // that still has one open. Finalizing a null statement does nothing.
        sqlite3_finalize(select);
        sqlite3_close(db);
        return rules;
    }

    // "type name" of each stored rule.
    std::vector<std::string> stored_labels() const
    {
        std::vector<std::string> labels;
        for (const Rule &rule : stored())
            labels.push_back(rule.type + " " + rule.name);
        return labels;
    }

    // Declared before store_, whose initializer asks it for a path; members are initialized in
    // this order. GoogleTest builds a new fixture for each test, so no test sees another's store.
    morrow::test::TempDir dir_;
    std::string store_ = dir_.file("schedule.db");
};

TEST_F(MorrowrepeatTest, AddKeepsTheNormalizedCalendarInItsZone)
{
    struct Case {
        const char *label;
        std::vector<std::string> args;
        const char *tz;
        Rule rule;
    };
    // A zone written in the calendar stays in the calendar text and fills the zone column too:
    // "daily Asia/Tokyo" is kept as "*-*-* 00:00:00 Asia/Tokyo" with Asia/Tokyo. A zone that comes
    // from TZ goes into the column alone. The name is "morrowrepeat" unless -n gives another, and
    // the name beyond ASCII must come back byte for byte.
    const Case cases[] = {
        {"the zone of TZ", {"wake", "Mon..Fri 7:00"}, "Europe/Berlin",
         {"wake", "morrowrepeat", "Mon..Fri *-*-* 07:00:00", "Europe/Berlin"}},
        {"another TZ, a name", {"-n", "office", "shutdown", "mon..fri 19:30"}, "America/New_York",
         {"shutdown", "office", "Mon..Fri *-*-* 19:30:00", "America/New_York"}},
        {"a written zone over TZ", {"sleep", "daily Asia/Tokyo"}, "Europe/Berlin",
         {"sleep", "morrowrepeat", "*-*-* 00:00:00 Asia/Tokyo", "Asia/Tokyo"}},
        {"UTC in any case", {"poweron", "*:0/15 utc"}, "America/New_York",
         {"poweron", "morrowrepeat", "*-*-* *:00/15:00 UTC", "UTC"}},
        {"TZ with a colon", {"wakepoweron", "*-*~1 23:00"}, ":Asia/Kathmandu",
         {"wakepoweron", "morrowrepeat", "*-*~01 23:00:00", "Asia/Kathmandu"}},
        {"TZ as a zone file", {"wake", "Sat,Sun 9:30"}, "/usr/share/zoneinfo/Australia/Lord_Howe",
         {"wake", "morrowrepeat", "Sat,Sun *-*-* 09:30:00", "Australia/Lord_Howe"}},
        {"a name beyond ASCII", {"-n", "caf\u00e9 \U0001f600", "wake", "hourly"}, "UTC",
         {"wake", "caf\u00e9 \U0001f600", "*-*-* *:00:00", "UTC"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Without this the rules of earlier cases would still be there, and the comparison below
        // expects exactly one.
        clear_store();
        add(c.args, c.tz);
        EXPECT_EQ(stored(), std::vector<Rule>{c.rule});
    }
}

TEST_F(MorrowrepeatTest, IdenticalRuleIsKeptOnce)
{
    // Added at kNow, while the steps below run an hour later. If a repeat replaced the rule or
    // refreshed it, its since would be 3600 greater and the last check of the test would fail.
    add({"wake", "daily"});
    struct Step {
        const char *label;
        std::vector<std::string> args;
        const char *tz;
        std::size_t kept;
    };
    // The counts build up, as the store is not cleared between steps. Type, name, normalized
    // calendar and zone together make a rule's identity: "daily" and "*-*-* 0:0" both become
    // "*-*-* 00:00:00", so the second step still leaves one rule, while each later step differs in
    // one part and adds one.
    const Step steps[] = {
        {"the same again", {"wake", "daily"}, "Europe/Berlin", 1},
        {"the same written otherwise", {"wake", "*-*-* 0:0"}, "Europe/Berlin", 1},
        {"another type", {"sleep", "daily"}, "Europe/Berlin", 2},
        {"another name", {"-n", "other", "wake", "daily"}, "Europe/Berlin", 3},
        {"another calendar", {"wake", "weekly"}, "Europe/Berlin", 4},
        {"another zone", {"wake", "daily"}, "UTC", 5},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.label);
        add(step.args, step.tz, kNow + 3600);
        EXPECT_EQ(stored().size(), step.kept);
    }
    // The first one kept, from when it was first added.
    EXPECT_EQ(stored().front(), (Rule{"wake", "morrowrepeat", "*-*-* 00:00:00", "Europe/Berlin"}));
}

TEST_F(MorrowrepeatTest, UnreadableCalendarIsRefusedAndNothingStored)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Mon..Fri 25:00", "bad hour \"25\""},
        {"Mox 07:00", "bad weekday \"Mox\""},
        {"07:00 Mars/Base", "unknown time zone \"Mars/Base\""},
        {"07:00 right/UTC", "unsupported leap-second time zone \"right/UTC\""},
        {"2200-01-01", "bad year \"2200\""},
        {"daily daily", "unexpected \"daily\" after \"daily\""},
        {"", "empty expression"},
        // A line of its own, whatever the operand holds.
        {"daily\nsleep", "bad weekday \"daily?sleep\""},
    };
    // A rule already in place shows that a refusal leaves existing rules alone, and does not
    // merely fail to add one.
    add({"-n", "kept", "sleep", "daily"});
    const std::vector<Rule> before = stored();
    for (const auto &[calendar, what] : cases) {
        std::string printed = calendar;
        // Messages show a control character as '?', so the expected text needs the same change:
        // "daily\nsleep" is reported as 'daily?sleep' and the error stays on one line.
        std::replace(printed.begin(), printed.end(), '\n', '?');
        // Adding a rule and --next must refuse the same text with the same words, so both forms
        // are run for each calendar.
        for (const std::vector<std::string> &args : {std::vector<std::string>{"wake", calendar},
                                                     std::vector<std::string>{"--next", calendar}}) {
            SCOPED_TRACE(args[0] + " '" + calendar + "'");
            Outcome result = morrowrepeat(args);
            // Status 2 is for input that cannot be accepted as written. Failures met while
            // carrying out a request, such as a store that cannot be written, give 1 in the tests
            // further down.
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.err, "morrowrepeat: " + std::string(what) + " in '" + printed + "'\n");
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(stored(), before);
        }
    }
    // The loop ran with a store present. This last run starts with none and shows that the
    // calendar is checked before a store is created.
    clear_store();
    EXPECT_EQ(morrowrepeat({"wake", "Mon..Fri 25:00"}).status, 2);
    EXPECT_FALSE(std::filesystem::exists(store_));
}

// A trailing abbreviation of the zone the rule would be read in is no zone
// of its own: systemd reads "07:00 EST" under America/New_York as local
// standard time, a fixed zone file would read it as UTC-5 all year. Both
// the rule and --next refuse it and say what to write.
TEST_F(MorrowrepeatTest, LocalZoneAbbreviationIsRefused)
{
    struct Case {
        const char *tz;
        const char *calendar;
        // XST8XDT,M3.2.0,M11.1.0 is a POSIX rule string, which sets a zone's offsets without
        // giving it a name in the database, so there is nothing to suggest and "such as" falls
        // away.
        const char *name;  // the local zone's, as the reason suggests it; null for none
    } const refused[] = {
        {"America/New_York", "Mon..Fri 07:00 EST", "America/New_York"},
        {"America/New_York", "07:00 EDT", "America/New_York"},
        {"America/New_York", "07:00 est", "America/New_York"},
        {"Europe/Berlin", "07:00 CET", "Europe/Berlin"},
        {"Europe/Berlin", "*-*-* 07:00:00 CEST", "Europe/Berlin"},
        {"Europe/London", "daily GMT", "Europe/London"},
        {"XST8XDT,M3.2.0,M11.1.0", "07:00 XDT", nullptr},
    };
    for (const Case &c : refused) {
        std::string written = c.calendar;
        // The last word of the calendar, in the letters it was written with: "Mon..Fri 07:00 EST"
        // gives EST, and "07:00 est" gives est, which the message must repeat unchanged.
        std::string abbreviation = written.substr(written.rfind(' ') + 1);
        // For the first case this reads: local time zone abbreviation "EST": write a zone name
        // such as America/New_York, or none, in 'Mon..Fri 07:00 EST'.
        std::string expected = "morrowrepeat: local time zone abbreviation \"" + abbreviation +
                               "\": write a zone name" + (c.name ? std::string(" such as ") + c.name : "") +
                               ", or none, in '" + written + "'\n";
        for (const std::vector<std::string> &args : {std::vector<std::string>{"wake", c.calendar},
                                                     std::vector<std::string>{"--next", c.calendar}}) {
            SCOPED_TRACE(std::string(c.tz) + ": " + args[0] + " '" + c.calendar + "'");
            Outcome result = morrowrepeat(args, environment(c.tz));
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.err, expected);
            EXPECT_EQ(result.out, "");
            EXPECT_FALSE(std::filesystem::exists(store_));
        }
    }
    // Another zone's abbreviation that names a zone file is that zone, and
    // UTC is UTC everywhere.
    const std::pair<const char *, const char *> accepted[] = {
        {"Europe/Berlin", "07:00 EST"},
        {"America/New_York", "07:00 CET"},
        {"UTC", "07:00 UTC"},
        {"Europe/London", "08:00 UTC"},
    };
    // These adds share one store, which the refusals above left uncreated. No two of the four
    // rules agree in both calendar and zone, so none is merged as a duplicate and the count below
    // equals the number of cases.
    for (const auto &[tz, calendar] : accepted) {
        SCOPED_TRACE(std::string(tz) + ": " + calendar);
        add({"wake", calendar}, tz);
    }
    EXPECT_EQ(stored().size(), std::size(accepted));
}

// TZ names the caller's zone in every form the C library reads: ":" and a
// file of the database, reached through links, names the zone the links
// lead to first; ":/etc/localtime" is the machine's zone, as with no TZ.
TEST_F(MorrowrepeatTest, TzNamingAZoneFileNamesTheRulesZone)
{
    // A directory apart from dir_, because clear_store() empties that one before each case and
    // would take the links with it.
    morrow::test::TempDir links;
    std::string link = links.file("zone");
    std::string chain = links.file("chain");
    std::string eastern = links.file("eastern");
    std::string copy = links.file("copy");
    ASSERT_EQ(symlink("/usr/share/zoneinfo/Asia/Tokyo", link.c_str()), 0);
    ASSERT_EQ(symlink(link.c_str(), chain.c_str()), 0);
    // The names in the database may themselves be links, and US/Eastern is an older name for
    // America/New_York. The case for this link expects US/Eastern, so following links has to stop
    // at the first name inside the database.
    ASSERT_EQ(symlink("/usr/share/zoneinfo/US/Eastern", eastern.c_str()), 0);
    std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Tokyo", copy);

    // Put together by hand because environment() sets TZ to a zone, and this run must fall back to
    // the machine's own.
    std::vector<std::string> unset = morrow::test::fake_time(kNow);
    unset.push_back("MORROW_STORE=" + store_);
    unset.push_back("TZ");
    Outcome machine = morrowrepeat({"wake", "daily"}, unset);
    ASSERT_EQ(machine.status, 0) << machine.err;
    ASSERT_EQ(stored().size(), 1u);
    // The zone of the machine running the test cannot be known beforehand, so the run without TZ
    // supplies the answer that both spellings of /etc/localtime must give.
    const std::string machine_zone = stored()[0].zone;
    // The leading colon makes no difference, and neither does the number of links: chain leads to
    // link, which leads to Asia/Tokyo. In the last case the posix/ directory is not part of the
    // name, so the rule keeps Europe/Paris.
    const std::pair<std::string, std::string> cases[] = {
        {":/etc/localtime", machine_zone},
        {"/etc/localtime", machine_zone},
        {":" + link, "Asia/Tokyo"},
        {link, "Asia/Tokyo"},
        {":" + chain, "Asia/Tokyo"},
        {":" + eastern, "US/Eastern"},
        {":/usr/share/zoneinfo/posix/Europe/Paris", "Europe/Paris"},
    };
    for (const auto &[tz, zone] : cases) {
        SCOPED_TRACE(tz);
        clear_store();
        add({"wake", "daily"}, tz);
        ASSERT_EQ(stored().size(), 1u);
        EXPECT_EQ(stored()[0].zone, zone);
    }
    // A copy outside the database has no name to keep.
    clear_store();
    // The copy holds the same data as Asia/Tokyo, but a rule stores its zone by name and this path
    // offers none. The operands are in order, so this is status 1 and not 2.
    Outcome result = morrowrepeat({"wake", "daily"}, environment(":" + copy));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "morrowrepeat: TZ \":" + copy +
                              "\" names no zone of the time zone database; name one after the time\n");
}

// A rule is refused when no time its calendar names comes after now; --next
// simply prints none.
TEST_F(MorrowrepeatTest, RuleThatNeverOccursIsRefused)
{
    // Four ways to have no time left: a year gone by, a day February never has, a date that is
    // past and was a Wednesday besides, and an instant 46 minutes and 40 seconds before now.
    for (const char *calendar : {"2020-*-* 07:00", "*-02-30", "Mon 2025-01-01", "2030-03-17 17:00 UTC"}) {
        SCOPED_TRACE(calendar);
        Outcome result = morrowrepeat({"wake", calendar});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "morrowrepeat: '" + std::string(calendar) + "' never occurs after now\n");
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(std::filesystem::exists(store_));
        // The same calendar is no error for --next. An empty answer with status 0 says that
        // nothing is left.
        Outcome next = morrowrepeat({"--next", calendar});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.out, "");
    }
    // Twenty seconds after now is enough, even for a calendar that names a single instant.
    add({"wake", "2030-03-17 17:47 UTC"});
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(MorrowrepeatTest, NameThatIsNotUtf8IsRefused)
{
    const char *const names[] = {
        "caf\xe9",             // Latin-1
        "\xc0\xaf",            // an overlong "/"
        "\xed\xa0\x80",        // a surrogate
        "\xf4\x90\x80\x80",    // past U+10FFFF
        "\xe2\x82",            // cut short
        "\xbf\xbf",            // continuations with nothing to continue
        "\xf8\x90\x80\x80",    // a lead byte that UTF-8 never has
    };
    for (const char *name : names) {
        // PrintToString escapes the bytes, so a failure report stays readable although the name is
        // not valid text.
        SCOPED_TRACE(testing::PrintToString(name));
        Outcome result = morrowrepeat({"-n", name, "wake", "daily"});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "morrowrepeat: the name is not UTF-8\n");
        EXPECT_FALSE(std::filesystem::exists(store_));
    }
}

TEST_F(MorrowrepeatTest, MisuseShowsTheUsage)
{
    // Asked for, the usage goes to standard output with status 0. The same text is kept here as
    // the tail that each misuse must print to standard error.
    Outcome help = morrowrepeat({"--help"});
    ASSERT_EQ(help.status, 0);
    // rfind with position 0 can match only at the start, so this checks for a prefix.
    ASSERT_EQ(help.out.rfind("usage: morrowrepeat", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(morrowrepeat({"-h"}).out, help.out);
    Outcome version = morrowrepeat({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "morrowrepeat " MORROW_VERSION "\n");

    // Each misuse named on one line, then the usage.
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{}, "missing operand"},
        {{"wake"}, "missing operand"},
        {{"wake", "daily", "extra"}, "extra operand 'extra'"},
        {{"Wake", "daily"}, "unknown type 'Wake'"},
        {{"all", "daily"}, "unknown type 'all'"},
        {{"wake", "daily", "-n", "late"}, "extra operand '-n' (options come before the operands)"},
        {{"--bogus", "wake", "daily"}, "unknown option '--bogus'"},
        {{"-x", "wake", "daily"}, "unknown option '-x'"},
        {{"-n"}, "option '-n' needs a value"},
        {{"--next", "--from"}, "option '--from' needs a value"},
        {{"--remove"}, "missing operand"},
        {{"--remove", "past"}, "unknown type 'past'"},
        {{"--remove", "wake", "extra"}, "extra operand 'extra'"},
        {{"--remove", "--list"}, "--list cannot be used with --remove"},
        {{"--list", "extra"}, "extra operand 'extra'"},
        {{"--list", "-n", "x"}, "-n cannot be used with --list"},
        {{"--list", "--next", "daily"}, "--next cannot be used with --list"},
        {{"--json"}, "--json needs --list"},
        {{"--json", "wake", "daily"}, "--json needs --list"},
        {{"--next"}, "missing operand"},
        {{"--next", "daily", "weekly"}, "extra operand 'weekly'"},
        {{"--next", "-n", "x", "daily"}, "-n cannot be used with --next"},
        {{"--next", "--json", "daily"}, "--json needs --list"},
        {{"--next", "-c", "0", "daily"}, "bad count '0': a whole number of 1 or more"},
        {{"--next", "-c", "-1", "daily"}, "bad count '-1': a whole number of 1 or more"},
        {{"--next", "-c", "+1", "daily"}, "bad count '+1': a whole number of 1 or more"},
        {{"--next", "-c", "2x", "daily"}, "bad count '2x': a whole number of 1 or more"},
        {{"--next", "-c", "", "daily"}, "bad count '': a whole number of 1 or more"},
        {{"--next", "-c", "99999999999999999999999", "daily"},
         "bad count '99999999999999999999999': a whole number of 1 or more"},
        {{"--next", "--from", "junk", "daily"}, "bad time 'junk' for --from"},
        {{"--next", "--from", "", "daily"}, "bad time '' for --from"},
        {{"--next", "--from", "@", "daily"}, "bad time '@' for --from"},
        {{"--next", "--from", "@12x", "daily"}, "bad time '@12x' for --from"},
        {{"--next", "--from", "@1.5", "daily"}, "bad time '@1.5' for --from"},
        {{"--next", "--from", "@99999999999999999", "daily"}, "bad time '@99999999999999999' for --from"},
        {{"--next", "--from", "2030-2-30 0:0:0", "daily"}, "bad time '2030-2-30 0:0:0' for --from"},
        {{"-c", "3", "wake", "daily"}, "-c needs --next"},
        {{"--from", "@0", "wake", "daily"}, "--from needs --next"},
        {{"--remove", "-c", "3", "all"}, "-c needs --next"},
        // Outside text is shown as it is everywhere: control characters as '?'.
        {{"wa\nke", "daily"}, "unknown type 'wa?ke'"},
    };
    // The first mode option sets the mode and the later one is blamed: --remove --list complains
    // of --list. Options end at the first operand, so a later -n is an extra operand. "all" is a
    // type for --remove but not for a rule to add. A count too large for an integer is refused and
    // not cut down to a limit, and 2030-2-30 is refused and not carried over into March.
    for (const auto &[args, reason] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        Outcome result = morrowrepeat(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "morrowrepeat: " + std::string(reason) + "\n" + help.out);
        EXPECT_EQ(result.out, "");
        // No misuse may get as far as creating a store, which holds for the whole table because
        // the fixture starts without one.
        EXPECT_FALSE(std::filesystem::exists(store_));
    }
}

TEST_F(MorrowrepeatTest, RemoveSelectsByTypeAndName)
{
    // Each name occurs with two types and wake occurs with two names, so a removal that ignored
    // either condition would leave a different list.
    const std::vector<std::string> all = {"wake A", "wake B", "sleep A", "shutdown B"};
    struct Case {
        const char *label;
        std::vector<std::string> args;
        std::vector<std::string> left;
    };
    // The third list is what remains, in the order of adding. A removal that matches nothing still
    // succeeds and keeps all four. An empty -n means the name that is empty, not any name: with
    // "all" it removes nothing here.
    const Case cases[] = {
        {"a type, every name", {"--remove", "wake"}, {"sleep A", "shutdown B"}},
        {"every type of a name", {"--remove", "-n", "A", "all"}, {"wake B", "shutdown B"}},
        {"a type of a name", {"--remove", "-n", "A", "wake"}, {"wake B", "sleep A", "shutdown B"}},
        {"everything", {"--remove", "all"}, {}},
        {"no rule of the type", {"--remove", "poweron"}, all},
        {"no rule of the name", {"--remove", "-n", "C", "all"}, all},
        {"the empty name", {"--remove", "-n", "", "all"}, all},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        clear_store();
        for (const std::string &label : all) {
            // Splits a label at its space: "wake A" becomes type wake and name A, the reverse of
            // how stored_labels() joins them.
            std::size_t space = label.find(' ');
            add({"-n", label.substr(space + 1), label.substr(0, space), "daily"});
        }
        // Stops here if the setup went wrong, since a failed add ends only the helper and the
        // removal would then be judged against the wrong start.
        ASSERT_EQ(stored_labels(), all);
        Outcome result = morrowrepeat(c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(stored_labels(), c.left);
    }
    clear_store();
    // Removing from a store that does not exist succeeds and does not bring one into being.
    Outcome nothing = morrowrepeat({"--remove", "all"});
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(nothing.err, "");
    EXPECT_FALSE(std::filesystem::exists(store_));
}

TEST_F(MorrowrepeatTest, RulesAndEventsAreRemovedApart)
{
    add({"wake", "daily"});
    // Events and rules lie in different tables of one store, and both programs find it through the
    // same environment.
    Outcome set = morrow::test::run({MORROWSET, "sleep", "30"}, environment());
    ASSERT_EQ(set.status, 0) << set.err;
    // Counts the rows of the event table straight from the file. count(*) gives one row even for
    // an empty table, so the step must return a row.
    auto events = [&] {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(store_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *count = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM event", -1, &count, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(count), SQLITE_ROW);
        int found = sqlite3_column_int(count, 0);
        sqlite3_finalize(count);
        sqlite3_close(db);
        return found;
    };
    ASSERT_EQ(events(), 1);

    // "all" means every type of the program's own kind: morrowclear empties the events and the
    // rule stays.
    Outcome clear = morrow::test::run({MORROWCLEAR, "all"}, environment());
    EXPECT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(events(), 0);
    EXPECT_EQ(stored_labels(), std::vector<std::string>{"wake morrowrepeat"});

    // The first event has just been cleared, so a new one is set to see that it outlives the
    // removal of all rules.
    ASSERT_EQ(morrow::test::run({MORROWSET, "sleep", "30"}, environment()).status, 0);
    EXPECT_EQ(morrowrepeat({"--remove", "all"}).status, 0);
    EXPECT_EQ(stored_labels(), std::vector<std::string>{});
    EXPECT_EQ(events(), 1);
}

TEST_F(MorrowrepeatTest, ListShowsEachRuleAndItsNextTime)
{
    add({"wake", "Mon..Fri 7:00"});
    add({"-n", "night job", "shutdown", "19:30"}, "America/New_York");
    // Added as if two years earlier, in 2028, when 2029 still lay ahead and the rule was
    // acceptable. By kNow its times are used up, which gives the listing a rule without a next
    // time. It still comes third, as the order is that of adding and not of since.
    add({"sleep", "2029-*-* 06:00"}, "Europe/Berlin", kNow - 2 * 365 * 86400);
    // The tab in the name is shown as '?' in the table but kept in the JSON. In Kolkata it is
    // 23:16:40 at kNow, so 23:15:00.5 has just gone by and the next time falls on the following
    // day.
    add({"-n", "caf\u00e9\tbar", "poweron", "*-*-* 23:15:00.5 Asia/Kolkata"});

    // Each in its own zone, whatever the reader's; characters, not bytes,
    // line up.
    const std::string table =
        "NAME          TYPE      CALENDAR                            NEXT\n"
        "morrowrepeat  wake      Mon..Fri *-*-* 07:00:00             2030-03-18T07:00:00+01:00\n"
        "night job     shutdown  *-*-* 19:30:00                      2030-03-17T19:30:00-04:00\n"
        "morrowrepeat  sleep     2029-*-* 06:00:00                   -\n"
        "caf\u00e9?bar      poweron   *-*-* 23:15:00.500000 Asia/Kolkata  2030-03-18T23:15:00.5+05:30\n";
    // Both sides are compared as parsed JSON, so spacing and the order of keys do not matter. A
    // rule with no time left has a null next, where the table has "-".
    const nlohmann::json json = nlohmann::json::parse(R"([
        {"eventtype": "wake", "scheduledby": "morrowrepeat", "calendar": "Mon..Fri *-*-* 07:00:00",
         "zone": "Europe/Berlin", "next": "2030-03-18T07:00:00+01:00"},
        {"eventtype": "shutdown", "scheduledby": "night job", "calendar": "*-*-* 19:30:00",
         "zone": "America/New_York", "next": "2030-03-17T19:30:00-04:00"},
        {"eventtype": "sleep", "scheduledby": "morrowrepeat", "calendar": "2029-*-* 06:00:00",
         "zone": "Europe/Berlin", "next": null},
        {"eventtype": "poweron", "scheduledby": "caf\u00e9\tbar", "calendar": "*-*-* 23:15:00.500000 Asia/Kolkata",
         "zone": "Asia/Kolkata", "next": "2030-03-18T23:15:00.5+05:30"}
    ])");

    // Auckland is the zone of none of the rules, so a time or offset taken from the reader's TZ
    // would show at once.
    Outcome plain = morrowrepeat({"--list"}, environment("Pacific/Auckland"));
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out, table);
    Outcome listed = morrowrepeat({"--list", "--json"}, environment("Pacific/Auckland"));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(nlohmann::json::parse(listed.out), json);

    // Placed after the checks that any user can run, so that skipping leaves out only the reading
    // as nobody.
    if (auto why = morrow::test::require_root("to list as nobody"))
        GTEST_SKIP() << *why;
    // From the published rules.
    const std::pair<std::vector<std::string>, const Outcome &> readings[] = {{{"--list"}, plain},
                                                                             {{"--list", "--json"}, listed}};
    // What nobody reads must equal the earlier output byte for byte, although as_nobody() runs
    // with TZ set to Berlin and the first readings were made from Auckland.
    for (const auto &[args, root] : readings) {
        Outcome nobody = as_nobody(args);
        EXPECT_EQ(nobody.status, 0) << nobody.err;
        EXPECT_EQ(nobody.err, "");
        EXPECT_EQ(nobody.out, root.out);
    }
}

TEST_F(MorrowrepeatTest, EmptyListIsHeaderOrEmptyArray)
{
    // The order matters: the case without a store has to run first, because the second one creates
    // the store and nothing clears it in between.
    for (bool with_store : {false, true}) {
        SCOPED_TRACE(with_store ? "every rule removed" : "no store");
        if (with_store) {
            add({"wake", "daily"});
            ASSERT_EQ(morrowrepeat({"--remove", "all"}).status, 0);
        }
        // With no rows the columns shrink to the width of their titles, two spaces apart.
        EXPECT_EQ(morrowrepeat({"--list"}).out, "NAME  TYPE  CALENDAR  NEXT\n");
        EXPECT_EQ(morrowrepeat({"--list", "--json"}).out, "[]\n");
        // A plain condition instead of a skip, so that without root the test still counts for what
        // it has checked.
        if (geteuid() == 0) {
            EXPECT_EQ(as_nobody({"--list"}).out, "NAME  TYPE  CALENDAR  NEXT\n");
            EXPECT_EQ(as_nobody({"--list", "--json"}).out, "[]\n");
        }
    }
}

// The next time is after now and after the moment the rule was added,
// which a clock set back a little puts later than now; a clock more than
// 15 minutes behind that moment was ahead then, and the rule goes on from
// now, as the service takes it.
TEST_F(MorrowrepeatTest, NextIsAfterNowAndAfterTheRuleWasAdded)
{
    add({"wake", "Mon..Fri 07:00"});
    // 18:55 in Berlin is 17:55 UTC, between now and ten minutes ahead.
    add({"sleep", "18:55"}, "Europe/Berlin", kNow + 10 * 60);
    // Its since lies ten years ahead, far over the 15 minutes, so it is set aside in each case
    // below and this rule must give the same next time as the first.
    add({"-n", "ahead", "wake", "Mon..Fri 07:00"}, "Europe/Berlin", kNow + 10 * 365 * 86400LL);
    struct Case {
        long long now;
        const char *weekdays;  // the first rule's, and the third's
        // At kNow the sleep rule's since is 18:56:40 in Berlin, 10 minutes ahead, so today's 18:55
        // is passed over and tomorrow's is next. With the clock 20 minutes back, since is 30
        // minutes ahead and no longer counts, so today's 18:55 is next after 18:26:40.
        const char *evening;
    } const cases[] = {
        {kNow, "2030-03-18T07:00:00+01:00", "2030-03-18T18:55:00+01:00"},
        {kNow - 20 * 60, "2030-03-18T07:00:00+01:00", "2030-03-17T18:55:00+01:00"},
        {kNow - 7 * 86400, "2030-03-11T07:00:00+01:00", "2030-03-10T18:55:00+01:00"},
        {kNow + 86400, "2030-03-19T07:00:00+01:00", "2030-03-18T18:55:00+01:00"},
        {kNow + 14 * 86400, "2030-04-01T07:00:00+02:00", "2030-04-01T18:55:00+02:00"},
    };
    // The last case is Sunday 2030-03-31, the day summer time begins in Berlin. It is already
    // 19:46:40 there, so both answers fall on Monday and carry +02:00.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.now);
        // Only the clock changes from case to case. The store stays as it was set up, since
        // listing does not alter it.
        Outcome result = morrowrepeat({"--list", "--json"}, environment("UTC", c.now));
        ASSERT_EQ(result.status, 0) << result.err;
        nlohmann::json listed = nlohmann::json::parse(result.out);
        EXPECT_EQ(listed.at(0).at("next"), c.weekdays);
        EXPECT_EQ(listed.at(1).at("next"), c.evening);
        EXPECT_EQ(listed.at(2).at("next"), c.weekdays);
    }
}

TEST_F(MorrowrepeatTest, UnreadableRuleIsListedWithoutNextTime)
{
    add({"wake", "daily"});
    // Written with SQL because morrowrepeat refuses both rules when they are added: one has an
    // impossible hour, the other a zone that does not exist.
    execute("INSERT INTO rule (eventtype, scheduledby, calendar, zone, since)"
            " VALUES ('sleep', 'later', 'Mon..Fri 25:00', 'UTC', 0), ('poweron', 'later', 'daily', 'Mars/Base', 0)");
    // One bad rule must not hide the others. Every row is printed, the readable one with its next
    // time, and status 1 reports that something could not be read.
    Outcome result = morrowrepeat({"--list"});
    EXPECT_EQ(result.status, 1);
    // The calendars appear as they are stored: 'daily' from the SQL stays as it is, while the rule
    // added by the program shows its normalized form.
    EXPECT_EQ(result.out,
              "NAME          TYPE     CALENDAR        NEXT\n"
              "morrowrepeat  wake     *-*-* 00:00:00  2030-03-18T00:00:00+01:00\n"
              "later         sleep    Mon..Fri 25:00  -\n"
              "later         poweron  daily           -\n");
    EXPECT_EQ(result.err,
              "morrowrepeat: sleep rule 'Mon..Fri 25:00' in UTC cannot be read: bad hour \"25\"\n"
              "morrowrepeat: poweron rule 'daily' in Mars/Base cannot be read: unknown time zone \"Mars/Base\"\n");
}

TEST_F(MorrowrepeatTest, NobodyMayReadButNotChangeTheRules)
{
    if (auto why = morrow::test::require_root("to run morrowrepeat as nobody"))
        GTEST_SKIP() << *why;
    // The last removal matches no rule and is refused all the same: permission to write is needed
    // for the attempt, not only when something would change.
    const std::vector<std::string> changes[] = {
        {"wake", "daily"},
        {"-n", "mine", "sleep", "Mon 22:00"},
        {"--remove", "wake"},
        {"--remove", "all"},
        {"--remove", "-n", "morrowrepeat", "all"},
        {"--remove", "-n", "nobody has this", "all"},
    };
    for (bool with_store : {false, true}) {
        clear_store();
        if (with_store)
            add({"wake", "daily"});
        const std::vector<Rule> before = stored();
        // With a store the message names the file. Without one it names the directory, where the
        // file would have to be created.
        const std::string denied = with_store ? store_ : dir_.path();
        for (const std::vector<std::string> &args : changes) {
            SCOPED_TRACE(testing::PrintToString(args) + (with_store ? " on a store" : " with no store"));
            Outcome result = as_nobody(args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "morrowrepeat: cannot write " + denied + ": Permission denied\n");
            EXPECT_EQ(result.out, "");
            // Nobody's attempt must neither change the rules nor leave a new store behind, so the
            // contents and the existence of the file are both checked.
            EXPECT_EQ(stored(), before);
            EXPECT_EQ(std::filesystem::exists(store_), with_store);
        }
        // --next works from the calendar alone, so it answers nobody in both rounds, with a store
        // and without.
        Outcome next = as_nobody({"--next", "-c", "2", "daily"});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.out, "2030-03-18T00:00:00+01:00\n2030-03-19T00:00:00+01:00\n");
    }
}

// An RFC 3339 line of --next: the instant, and the offset it was written
// with (none for one written in UTC with Z).
struct Written {
    long long unix_seconds;
    // Empty is not the same as zero: a line ending in +00:00 gives 0, and one ending in Z gives no
    // offset.
    std::optional<long> offset;
};

// Reads lines of whole seconds only. With a fraction, the rest after the seconds is longer than an
// offset and the result is empty, which makes the caller's ASSERT fail.
std::optional<Written> read_rfc3339(const std::string &line)
{
    Civil civil{};
    int year = 0, second = 0, consumed = 0;
    // %n stores how many characters were read but is not counted in sscanf's result, so six is a
    // full match. The year and the second are read into ints, as %d requires, and handed to Civil
    // afterwards.
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &civil.month, &civil.day, &civil.hour,
                    &civil.minute, &second, &consumed) != 6)
        return std::nullopt;
    civil.year = year;
    civil.second = second;
    std::string rest = line.substr(static_cast<std::size_t>(consumed));
    if (rest == "Z")
        return Written{utc_unix(civil), std::nullopt};
    int hours = 0, minutes = 0;
    char sign = 0;
    // An offset is exactly six characters, as in +05:30. The length is checked because sscanf
    // would ignore anything after the minutes.
    if (rest.size() != 6 || std::sscanf(rest.c_str(), "%c%2d:%2d", &sign, &hours, &minutes) != 3 ||
        (sign != '+' && sign != '-'))
        return std::nullopt;
    // The sign covers hours and minutes together: -02:30 is -(7200 + 1800) = -9000 seconds.
    long offset = (sign == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
    // The fields are read as if they were UTC, then the offset is taken off: 07:00+05:30 is the
    // instant 01:30 UTC.
    return Written{utc_unix(civil) - offset, offset};
}

// The offset from UTC of a zone at an instant, by the C library.
long offset_in(const std::string &zone, long long unix_seconds)
{
    const char *saved = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv returned. The
    // optional also tells a TZ that was unset from one that was empty, so that each is put back as
    // it was.
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("TZ", zone.c_str(), 1);
    // localtime_r need not read TZ again by itself, so tzset makes the change take effect. Until
    // TZ is restored below, the whole process is in this zone, so nothing else may use local time
    // meanwhile.
    tzset();
    time_t t = static_cast<time_t>(unix_seconds);
    tm local{};
    localtime_r(&t, &local);
    if (restore)
        setenv("TZ", restore->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    return local.tm_gmtoff;
}

// Unix seconds of systemd-analyze's "(in UTC)" stamps, or of its own
// stamps when TZ is UTC and it shows no others.
std::vector<long long> systemd_instants(const std::string &expression, const std::string &zone, long long base,
                                        int count)
{
    // The "--" ends the options, so the expression is taken as an operand whatever it begins with.
    // The tool sees the same base and count as morrowrepeat does.
    Outcome run = morrow::test::run({kSystemdAnalyze, "calendar", "--base-time=" + at(base),
                                     "--iterations=" + std::to_string(count), "--", expression},
                                    {"TZ=" + zone});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<long long> local, utc;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The UTC mark is tested first. A line that names a time in the caller's zone goes to
        // local, and every other line, such as the normalized form, is passed over.
        std::vector<long long> *into = line.find("(in UTC): ") != std::string::npos ? &utc
                                       : line.find("Next elapse: ") != std::string::npos ||
                                               line.find("Iter. #") != std::string::npos
                                           ? &local
                                           : nullptr;
        // "never" stands where a stamp would be when no time is left. Skipping it leaves the list
        // empty, which matches a run of --next that prints nothing.
        if (!into || line.find("never") != std::string::npos)
            continue;
        Civil civil{};
        int year = 0, second = 0;
        // The buffers fit the widths in the format: %3s and %7s each leave room for the closing
        // zero.
        char weekday[4] = {}, stamp_zone[8] = {};
        std::string stamp = line.substr(line.find(": ") + 2);
        EXPECT_EQ(std::sscanf(stamp.c_str(), "%3s %d-%d-%d %d:%d:%d %7s", weekday, &year, &civil.month, &civil.day,
                              &civil.hour, &civil.minute, &second, stamp_zone),
                  8)
            << line;
        civil.year = year;
        civil.second = second;
        // A stamp in another zone cannot be turned into an instant without its offset, so local
        // stamps count only when they say UTC. They are still parsed, which checks their shape.
        if (into == &utc || std::string(stamp_zone) == "UTC")
            into->push_back(utc_unix(civil));
    }
    // When TZ is UTC there are no separate UTC lines, and the local stamps already are the answer.
    return utc.empty() ? local : utc;
}

TEST_F(MorrowrepeatTest, NextMatchesSystemdAnalyze)
{
    if (access(kSystemdAnalyze, X_OK) != 0)
        GTEST_SKIP() << kSystemdAnalyze << " is not here";
    struct Case {
        const char *expression;
        const char *tz;
        long long base;
        // Usually the same as tz, but a zone written in the expression wins: "07:00 Asia/Kolkata"
        // run under New York must print Kolkata's offset.
        const char *read_in;  // the zone whose offsets the lines carry
    };
    // Several bases sit close to a clock change. 05:10 UTC on 3 November is 01:10 in New York, in
    // the hour that is about to repeat, and 00:30 UTC on 27 October is 02:30 in Berlin, likewise.
    // Lord Howe's change is half an hour. The last two expressions run out, with two times left
    // and none.
    const Case cases[] = {
        {"Mon..Fri 07:00", "Europe/Berlin", utc_unix({2030, 3, 29}), "Europe/Berlin"},
        {"*:0/20", "America/New_York", utc_unix({2030, 11, 3, 5, 10}), "America/New_York"},
        {"hourly", "Europe/Berlin", utc_unix({2030, 10, 27, 0, 30}), "Europe/Berlin"},
        {"Sat,Sun 09:30", "Australia/Lord_Howe", utc_unix({2030, 4, 1}), "Australia/Lord_Howe"},
        {"*-*~1 23:00", "UTC", kNow, "UTC"},
        {"*-02-29 08:00", "America/New_York", kNow, "America/New_York"},
        {"*-*-* 05:30:15", "Asia/Kathmandu", kNow, "Asia/Kathmandu"},
        {"quarterly", "America/St_Johns", kNow, "America/St_Johns"},
        {"07:00 Asia/Kolkata", "America/New_York", kNow, "Asia/Kolkata"},
        {"Fri *-*-13 12:00 Pacific/Chatham", "UTC", kNow, "Pacific/Chatham"},
        {"2030..2031-06-01 12:00", "UTC", kNow, "UTC"},
        {"2029-*-* 12:00", "UTC", kNow, "UTC"},
    };
    constexpr int kCount = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " in " + c.tz);
        std::vector<long long> expected = systemd_instants(c.expression, c.tz, c.base, kCount);
        Outcome result = morrowrepeat({"--next", "-c", std::to_string(kCount), "--from", at(c.base), c.expression},
                                      environment(c.tz));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        std::vector<long long> instants;
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::optional<Written> written = read_rfc3339(line);
            ASSERT_TRUE(written) << line;
            instants.push_back(written->unix_seconds);
            // The instant alone would also be right with another zone's offset, so the offset is
            // compared with the C library's. An offset missing because of Z would fail here too.
            EXPECT_EQ(written->offset, offset_in(c.read_in, written->unix_seconds)) << line;
        }
        // The vectors must agree in length as well, which catches a line too many when an
        // expression has fewer than five times left.
        EXPECT_EQ(instants, expected) << result.out;
    }
}

// Exact lines: the offset of the zone a calendar is read in, fractions of
// a second only where there are some, clock changes, and no line for a
// time that is not left.
TEST_F(MorrowrepeatTest, NextIsRfc3339InTheZoneItIsReadIn)
{
    struct Case {
        const char *label;
        std::vector<std::string> args;
        const char *tz;
        const char *out;
    };
    // On 2030-03-31 Berlin has no 02:30; read with the old offset it is 01:30 UTC, printed as
    // 03:30+02:00. In autumn the first of the two 02:30s is taken. Monrovia stood 44 minutes 30
    // seconds behind UTC in 1970, which hours and minutes cannot express, so the line is in UTC
    // with Z. In the last case --from equals the final time itself, and only later times count.
    const Case cases[] = {
        {"a wall time the spring change skips happens after it by as much",
         {"-c", "3", "--from", at(utc_unix({2030, 3, 29, 12})), "*-*-* 02:30"}, "Europe/Berlin",
         "2030-03-30T02:30:00+01:00\n2030-03-31T03:30:00+02:00\n2030-04-01T02:30:00+02:00\n"},
        {"a wall time the autumn change repeats happens once",
         {"-c", "3", "--from", at(utc_unix({2030, 10, 26, 12})), "*-*-* 02:30"}, "Europe/Berlin",
         "2030-10-27T02:30:00+02:00\n2030-10-28T02:30:00+01:00\n2030-10-29T02:30:00+01:00\n"},
        {"fractions", {"-c", "4", "--from", at(kNow), "*:*:0/0.25"}, "UTC",
         "2030-03-17T17:46:40.25+00:00\n2030-03-17T17:46:40.5+00:00\n2030-03-17T17:46:40.75+00:00\n"
         "2030-03-17T17:46:41+00:00\n"},
        {"an offset of 5:45", {"-c", "1", "daily"}, "Asia/Kathmandu", "2030-03-18T00:00:00+05:45\n"},
        {"an offset behind UTC", {"-c", "1", "daily"}, "America/St_Johns", "2030-03-18T00:00:00-02:30\n"},
        {"the written zone, not TZ", {"-c", "1", "07:00 Asia/Tokyo"}, "America/New_York",
         "2030-03-18T07:00:00+09:00\n"},
        {"an offset with seconds, in UTC", {"-c", "2", "--from", "@0", "daily"}, "Africa/Monrovia",
         "1970-01-01T00:44:30Z\n1970-01-02T00:44:30Z\n"},
        {"one instant, read in UTC", {"-c", "3", "@1900000100"}, "Europe/Berlin", "2030-03-17T17:48:20+00:00\n"},
        {"none left", {"2029-06-01 12:00"}, "Europe/Berlin", ""},
        {"none left after --from", {"--from", at(utc_unix({2031, 6, 1, 12})), "2030..2031-06-01 12:00"}, "UTC", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // --next has to stand first, with the options of the case after it and the calendar at the
        // end, because options are not accepted after an operand.
        std::vector<std::string> args = {"--next"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome result = morrowrepeat(args, environment(c.tz));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, c.out);
    }
}

// Where morrow departs from systemd on purpose: systemd has no time on
// the day a clock change skips the wall time.
TEST_F(MorrowrepeatTest, SystemdSkipsTheWallTimeThatAChangeSkips)
{
    if (access(kSystemdAnalyze, X_OK) != 0)
        GTEST_SKIP() << kSystemdAnalyze << " is not here";
    const long long base = utc_unix({2030, 3, 29, 12});
    // 02:30 in Berlin is 01:30 UTC on 30 March and 00:30 UTC on 1 April, with nothing for the
    // 31st. On that day morrowrepeat gives 03:30+02:00, so this expression cannot be in the table
    // compared with systemd above.
    EXPECT_EQ(systemd_instants("*-*-* 02:30", "Europe/Berlin", base, 2),
              (std::vector<long long>{utc_unix({2030, 3, 30, 1, 30}), utc_unix({2030, 4, 1, 0, 30})}));
}

TEST_F(MorrowrepeatTest, NextStartsFromTheGivenTime)
{
    // Now is 18:46:40 in Berlin.
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{}, "2030-03-17T19:00:00+01:00"},
        {{"--from", at(kNow)}, "2030-03-17T19:00:00+01:00"},
        {{"--from", at(kNow + 1800)}, "2030-03-17T19:30:00+01:00"},
        {{"--from", "@-1"}, "1970-01-01T01:00:00+01:00"},
        {{"--from", "2030-3-17 18:46:40"}, "2030-03-17T19:00:00+01:00"},
        {{"--from", "2030-3-17 19:00"}, "2030-03-17T19:30:00+01:00"},
        {{"--from", "30"}, "2030-03-17T19:30:00+01:00"},
        {{"--from", "+0 +90"}, "2030-03-17T20:30:00+01:00"},
        {{"--from", "+1 9:0:0"}, "2030-03-18T09:30:00+01:00"},
    };
    // A time equal to the start is not counted, so from 19:00 the answer is 19:30. A bare 30 means
    // minutes: from 19:16:40 the next half hour is 19:30, where 30 seconds would still give 19:00.
    // "+0 +90" starts at 20:16:40, and "+1 9:0:0" is nine o'clock tomorrow. "@-1" is 00:59:59 in
    // Berlin, one second before the answer.
    for (const auto &[from, first] : cases) {
        SCOPED_TRACE(testing::PrintToString(from));
        std::vector<std::string> args = {"--next", "-c", "1"};
        args.insert(args.end(), from.begin(), from.end());
        // A time on every half hour makes the start visible in the answer, and the calendar goes
        // last because it is the operand.
        args.push_back("*:0/30");
        Outcome result = morrowrepeat(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, std::string(first) + "\n");
    }
}

TEST_F(MorrowrepeatTest, CountIsHowManyLines)
{
    // The longest output serves as the reference for the shorter ones below.
    Outcome longest = morrowrepeat({"--next", "-c", "7", "hourly"});
    ASSERT_EQ(longest.status, 0) << longest.err;
    const std::pair<std::vector<std::string>, std::size_t> cases[] = {
        {{"-c", "1"}, 1}, {{"-c", "3"}, 3}, {{}, 5}, {{"-c", "7"}, 7}};
    // The case without -c expects 5 lines, which is the default count.
    for (const auto &[count, lines] : cases) {
        SCOPED_TRACE(lines);
        std::vector<std::string> args = {"--next"};
        args.insert(args.end(), count.begin(), count.end());
        args.push_back("hourly");
        Outcome result = morrowrepeat(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(static_cast<std::size_t>(std::count(result.out.begin(), result.out.end(), '\n')), lines);
        // The shorter output must be the beginning of the longest, so the count decides only where
        // the list stops and not which times are in it.
        EXPECT_EQ(longest.out.rfind(result.out, 0), 0u) << result.out;
    }
}

}  // namespace
