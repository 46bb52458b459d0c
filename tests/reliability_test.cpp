// The programs under faults, load, hostile input and privilege: damaged
// and full stores, many runs at once, runs killed mid-write, arguments as
// large as Linux passes, and users who may only read.
#include <grp.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_control.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using morrow::test::Child;
using morrow::test::Exit;
using morrow::test::kTypeWords;
using morrow::test::RamDir;
using morrow::test::read_file;
using morrow::test::run;
using morrow::test::TempDir;

// 2031-01-01 00:00:00 UTC. Every event is set at an absolute time in UTC,
// so that no run depends on the clock.
constexpr long long kBase = 1924992000;

struct Event {
    std::string name;
    std::string type;
    long long epoch;
    auto operator<=>(const Event &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Event &event)
{
    std::string name = event.name.size() > 40 ? event.name.substr(0, 40) + "..." : event.name;
    return out << event.type << " '" << name << "' " << morrow::test::utc_datetime(event.epoch);
}

// A multiset, so that an event listed twice shows.
using Events = std::multiset<Event>;

// What one list has that the other has not, for a failure message; empty
// when the two are the same.
std::string differences(const Events &listed, const Events &expected)
{
    std::ostringstream text;
    auto show = [&](const char *label, const Events &a, const Events &b) {
        std::vector<Event> extra;
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(extra));
        for (const Event &event : extra)
            text << label << event << "\n";
    };
    show("unexpected: ", listed, expected);
    show("missing: ", expected, listed);
    return text.str();
}

std::vector<std::string> store_env(const std::string &store)
{
    return {"MORROW_STORE=" + store, "TZ=UTC"};
}

Events parse_list(const std::string &json)
{
    Events events;
    for (const auto &record : nlohmann::json::parse(json))
        events.insert({record["scheduledby"], record["eventtype"], record["epoch"].get<long long>()});
    return events;
}

Events listed(const std::string &store)
{
    morrow::test::Run result = run({MORROWLIST, "--json"}, store_env(store));
    EXPECT_EQ(result.status, 0) << result.err;
    return parse_list(result.out);
}

// Moves everything in the store's log into its database file; the
// answer is SQLite's message, empty on success.
std::string checkpoint(const std::string &store)
{
    sqlite3 *db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK)
        answer = sqlite3_errmsg(db);
    sqlite3_close(db);
    return answer;
}

// Opened read-only, so that the check itself never rolls back a journal
// that the programs left behind.
std::string integrity_check(const std::string &store)
{
    sqlite3 *db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        answer = sqlite3_errmsg(db);
    } else {
        auto collect = [](void *sink, int, char **values, char **) {
            *static_cast<std::string *>(sink) += values[0] ? values[0] : "NULL";
            return 0;
        };
        if (sqlite3_exec(db, "PRAGMA integrity_check", collect, &answer, nullptr) != SQLITE_OK)
            answer += sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return answer;
}

std::string failure_line(const std::string &type, const std::string &time)
{
    return "IOPMSchedulePowerEvent " + type + " " + time + " failed\n";
}

// The count of morrowclear's "N event(s) cannot be canceled" line, or -1
// when the text is anything else.
long refused_count(const std::string &err)
{
    std::size_t digits = err.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || digits > 9)
        return -1;
    long count = std::stol(err.substr(0, digits));
    return err == std::to_string(count) + (count > 1 ? " events" : " event") + " cannot be canceled\n" ? count : -1;
}

std::string how_it_ended(const Exit &exit)
{
    if (exit.timed_out)
        return "timed out";
    if (exit.signal)
        return std::string("killed by ") + strsignal(exit.signal);
    return "status " + std::to_string(exit.status);
}

// Why a test that mounts file systems of its own is skipped here, or
// nothing when it can run.
std::optional<std::string> no_private_mounts()
{
    if (auto why = morrow::test::require_root("to mount in a private namespace"))
        return why;
    if (run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}).status != 0)
        return "unshare --mount fails here";
    return std::nullopt;
}

// Runs a shell script in a private mount namespace, so that what it
// mounts is seen by nobody else and goes away with it.
morrow::test::Run in_private_namespace(const std::string &script, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// What a script step left in <out>/<name>.{status,out,err}.
struct Step {
    int status;
    std::string out;
    std::string err;
};

Step step(const std::string &out, const std::string &name)
{
    std::string status = read_file(out + "/" + name + ".status");
    return {status.empty() ? -1 : std::stoi(status), read_file(out + "/" + name + ".out"),
            read_file(out + "/" + name + ".err")};
}

const char kStepFunction[] =
    "step() { name=$1; shift; \"$@\" >\"$out/$name.out\" 2>\"$out/$name.err\"; echo $? >\"$out/$name.status\"; }\n";

// Damage of one kind at a random place: a few flipped bytes (one time in
// four inside the 100-byte header, which SQLite trusts most), a
// truncation, or a run of zeros.
std::string damage(std::string bytes, std::mt19937 &random, std::string &what)
{
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    switch (below(3)) {
    case 0:
        what = "flipped at";
        for (std::size_t flips = 1 + below(4); flips > 0; flips--) {
            std::size_t at = below(4) == 0 ? below(100) : below(bytes.size());
            bytes[at] = static_cast<char>(bytes[at] ^ (1 + below(255)));
            what += " " + std::to_string(at);
        }
        break;
    case 1:
        bytes.resize(below(bytes.size()));
        what = "truncated to " + std::to_string(bytes.size());
        break;
    default: {
        std::size_t at = below(bytes.size());
        std::size_t length = 1 + below(std::min<std::size_t>(512, bytes.size() - at));
        bytes.replace(at, length, length, '\0');
        what = "zeroed " + std::to_string(length) + " at " + std::to_string(at);
    }
    }
    return bytes;
}

TEST(Reliability, DamagedStoreIsNeverRewrittenByAFailedOperation)
{
    RamDir dir;
    const std::string pristine_store = dir.file("pristine.db");
    for (const char *name : {"alpha", "beta", "gamma"}) {
        std::vector<std::string> argv = {MORROWSET, "-n", name};
        for (int i = 0; i < 12; i++) {
            argv.push_back(kTypeWords[i % std::size(kTypeWords)]);
            argv.push_back(morrow::test::utc_datetime(kBase + 3600 * i + name[0]));
        }
        morrow::test::Run filled = run(argv, store_env(pristine_store));
        ASSERT_EQ(filled.status, 0) << filled.err;
        ASSERT_EQ(filled.err, "");
    }
    // The whole store in the database file, so that a copy of the file is
    // a copy of the store.
    ASSERT_EQ(checkpoint(pristine_store), "");
    const std::string pristine = read_file(pristine_store);
    const std::string store = dir.file("schedule.db");
    const std::string probe_time = morrow::test::utc_datetime(kBase + 7 * 86400);
    auto bounded = [&](std::vector<std::string> argv) {
        Exit exit = Child(argv, store_env(store), dir.file("run")).wait(20s);
        EXPECT_TRUE(exit.ended_normally()) << argv[0] << ": " << how_it_ended(exit);
        EXPECT_FALSE(std::filesystem::exists(store + "-journal")) << argv[0] << " left its journal";
        return exit;
    };

    std::mt19937 random(20261216);
    for (int variant = 0; variant < 200; variant++) {
        std::string what;
        // No log of an earlier variant may be taken for this file's.
        std::filesystem::remove(store + "-wal");
        std::filesystem::remove(store + "-shm");
        morrow::test::write_file(store, damage(pristine, random, what));
        SCOPED_TRACE("variant " + std::to_string(variant) + ", " + what);

        std::string before = read_file(store);
        Exit set = bounded({MORROWSET, "-n", "probe", "wake", probe_time});
        EXPECT_EQ(set.status, 0);
        if (!set.err.empty()) {
            EXPECT_EQ(set.err, failure_line("wake", probe_time));
            EXPECT_EQ(read_file(store), before) << "a refused morrowset changed the file";
        }

        // Both listings, as each formats what it reads in its own way.
        bool json = variant % 2 == 0;
        before = read_file(store);
        std::vector<std::string> listing = {MORROWLIST};
        if (json)
            listing.push_back("--json");
        Exit list = bounded(listing);
        std::size_t listed_count = 0;
        if (list.status == 0 && json) {
            EXPECT_NO_THROW(listed_count = nlohmann::json::parse(list.out).size()) << list.out;
        } else if (list.status == 0) {
            listed_count = static_cast<std::size_t>(std::count(list.out.begin(), list.out.end(), '\n')) - 1;
        } else {
            EXPECT_EQ(list.status, 1);
            // Its own one-line message, not a sanitizer's report.
            EXPECT_TRUE(list.err.starts_with("morrowlist: ") && list.err.find('\n') == list.err.size() - 1)
                << list.err;
        }
        EXPECT_EQ(read_file(store), before) << "morrowlist changed the file";

        before = read_file(store);
        Exit clear = bounded({MORROWCLEAR, "all"});
        long refused = 0;
        if (clear.status == 0) {
            EXPECT_EQ(clear.err, "");
        } else if (clear.status == 1 && clear.err.starts_with("morrowclear: cannot read the schedule: ")) {
            EXPECT_EQ(clear.err.find('\n'), clear.err.size() - 1) << clear.err;
            EXPECT_EQ(read_file(store), before) << "morrowclear changed an unreadable file";
        } else if (refused = refused_count(clear.err); clear.status == 1 && refused > 0) {
            EXPECT_LE(static_cast<std::size_t>(refused), listed_count);
            // A first pass that refuses every listed event cancelled none.
            if (static_cast<std::size_t>(refused) == listed_count) {
                EXPECT_EQ(read_file(store), before) << "a refused morrowclear changed the file";
            }
        } else {
            ADD_FAILURE() << "morrowclear: status " << clear.status << ": " << clear.err;
        }
        // Success leaves nothing; every event counted as refused is still
        // listed (a run can stop before it meets every event left, when
        // one that the damaged store cannot find stays listed).
        if (list.status == 0 && !clear.err.starts_with("morrowclear: cannot read")) {
            Exit after = bounded({MORROWLIST, "--json"});
            if (after.status == 0) {
                std::size_t left = nlohmann::json::parse(after.out).size();
                if (clear.status == 0)
                    EXPECT_EQ(left, 0u);
                else
                    EXPECT_GE(left, static_cast<std::size_t>(refused));
            }
        }
        if (testing::Test::HasFailure())
            break;
    }
}

// The store is in memory, as disk syncs would only slow the runs down:
// they still find the lock taken often (with no busy timeout, dozens of
// them fail). One matching event per morrowclear run: its count guard
// ends a run when a fresh copy of the list is as long as the one before,
// which another run's new event can make happen after a cancellation, so
// a run meant to cancel several events may rightly leave some behind.
TEST(Reliability, ConcurrentRunsLoseNoUpdateAndAreNeverRefusedForBeingBusy)
{
    RamDir dir;
    const std::string store = dir.file("schedule.db");
    constexpr int kRuns = 360;
    constexpr std::size_t kAtOnce = 8;
    auto wake = [](int id) { return Event{"c" + std::to_string(id), "wake", kBase + 60 * id}; };
    auto sleep = [](int id) { return Event{"c" + std::to_string(id), "sleep", kBase + 60 * id + 30}; };

    struct Running {
        std::unique_ptr<Child> child;
        enum { set, clear, list } kind;
        int id;
        Events must_see;  // what a list must show: acknowledged and not being cancelled
    };
    std::vector<Running> running;
    std::vector<int> clearable;
    Events expected;
    std::mt19937 random(7);
    int started = 0;
    while (started < kRuns || !running.empty()) {
        while (started < kRuns && running.size() < kAtOnce) {
            int id = started++;
            std::string output = dir.file("run" + std::to_string(id));
            int dice = std::uniform_int_distribution<int>(0, 9)(random);
            Running next;
            if (dice < 6) {
                next = {nullptr, Running::set, id, {}};
                next.child = std::make_unique<Child>(
                    std::vector<std::string>{MORROWSET, "-n", wake(id).name, "wake", morrow::test::utc_datetime(wake(id).epoch), "sleep",
                                             morrow::test::utc_datetime(sleep(id).epoch)},
                    store_env(store), output);
            } else if (dice < 8 && !clearable.empty()) {
                std::size_t pick = std::uniform_int_distribution<std::size_t>(0, clearable.size() - 1)(random);
                int target = clearable[pick];
                clearable.erase(clearable.begin() + static_cast<std::ptrdiff_t>(pick));
                expected.erase(wake(target));
                for (Running &other : running)
                    other.must_see.erase(wake(target));
                next = {nullptr, Running::clear, target, {}};
                next.child = std::make_unique<Child>(
                    std::vector<std::string>{MORROWCLEAR, "-n", wake(target).name, "wake"}, store_env(store), output);
            } else {
                next = {nullptr, Running::list, id, expected};
                next.child = std::make_unique<Child>(std::vector<std::string>{MORROWLIST, "--json"},
                                                     store_env(store), output);
            }
            running.push_back(std::move(next));
        }
        std::vector<Child *> children;
        for (Running &r : running)
            children.push_back(r.child.get());
        auto done = running.begin() + static_cast<std::ptrdiff_t>(morrow::test::wait_for_any(children));
        Exit exit = done->child->wait();
        const char *kinds[] = {"morrowset", "morrowclear", "morrowlist"};
        SCOPED_TRACE(std::string(kinds[done->kind]) + " " + std::to_string(done->id));
        EXPECT_EQ(how_it_ended(exit), "status 0") << exit.err;
        EXPECT_EQ(exit.err, "");
        if (done->kind == Running::set) {
            expected.insert({wake(done->id), sleep(done->id)});
            clearable.push_back(done->id);
        } else if (done->kind == Running::list) {
            Events seen;
            EXPECT_NO_THROW(seen = parse_list(exit.out));
            EXPECT_TRUE(std::includes(seen.begin(), seen.end(), done->must_see.begin(), done->must_see.end()))
                << "a list left out an acknowledged event";
        }
        running.erase(done);
    }
    EXPECT_EQ(differences(listed(store), expected), "");
    EXPECT_EQ(integrity_check(store), "ok");
}

// Writers are killed at random moments across the length of a run,
// several at once, so that some die before their first commit, some
// within one (the first one creates the store), some between two, and
// some finish. Each round starts from no store, which also keeps the list
// short.
TEST(Reliability, WritersKilledAtAnyMomentLoseNoAcknowledgedEvent)
{
    RamDir dir;
    const std::string store = dir.file("schedule.db");
    constexpr int kRounds = 150, kWriters = 3, kPairs = 24;
    auto events_of = [](int writer) {
        std::vector<Event> events;
        for (int j = 0; j < kPairs; j++)
            events.push_back({"w" + std::to_string(writer), kTypeWords[j % std::size(kTypeWords)],
                              kBase + 86400LL * writer + 60 * j});
        return events;
    };
    auto start = [&](int writer, const std::string &output) {
        std::vector<std::string> argv = {MORROWSET, "-n", "w" + std::to_string(writer)};
        for (const Event &event : events_of(writer)) {
            argv.push_back(event.type);
            argv.push_back(morrow::test::utc_datetime(event.epoch));
        }
        return std::make_unique<Child>(argv, store_env(store), output);
    };
    Exit calibration = start(0, dir.file("calibration"))->wait();
    ASSERT_EQ(how_it_ended(calibration), "status 0") << calibration.err;
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(calibration.elapsed * 1.5);

    std::mt19937 random(9);
    std::uniform_int_distribution<long long> moment(200, std::max<long long>(span.count(), 1000));
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove(store);
        std::filesystem::remove(store + "-journal");
        std::vector<std::unique_ptr<Child>> writers;
        std::vector<long long> kill_at;
        for (int k = 0; k < kWriters; k++) {
            writers.push_back(start(k, dir.file("w" + std::to_string(k))));
            kill_at.push_back(moment(random));
        }
        auto began = std::chrono::steady_clock::now();
        std::vector<int> order(kWriters);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return kill_at[a] < kill_at[b]; });
        for (int k : order) {
            std::this_thread::sleep_until(began + std::chrono::microseconds(kill_at[k]));
            writers[k]->kill();
        }
        Events expected;
        std::vector<int> killed;
        for (int k = 0; k < kWriters; k++) {
            Exit exit = writers[k]->wait();
            if (exit.signal == SIGKILL) {
                killed.push_back(k);
            } else {
                ASSERT_EQ(how_it_ended(exit), "status 0") << exit.err;
                ASSERT_EQ(exit.err, "");
                const std::vector<Event> acknowledged = events_of(k);
                expected.insert(acknowledged.begin(), acknowledged.end());
            }
        }

        const Event after{"after", "wake", kBase - 86400};
        morrow::test::Run taken = run({MORROWSET, "-n", after.name, after.type, morrow::test::utc_datetime(after.epoch)}, store_env(store));
        ASSERT_EQ(taken.status, 0);
        ASSERT_EQ(taken.err, "");
        expected.insert(after);

        Events now_listed = listed(store);
        // A killed writer's pairs are committed one after another, so what
        // it left is a leading part of them.
        for (int k : killed) {
            std::vector<Event> events = events_of(k);
            auto kept =
                std::count_if(events.begin(), events.end(), [&](const Event &e) { return now_listed.count(e); });
            expected.insert(events.begin(), events.begin() + kept);
        }
        ASSERT_EQ(differences(now_listed, expected), "");
        ASSERT_EQ(integrity_check(store), "ok");
    }
}

// Three ways a write fails: a file-size limit that the journal fits in but
// the pages that the commit adds do not (names too long to fit in a page
// make the store grow), a file system with no room left, where the
// journal cannot be written, and a read-only file system.
TEST(Reliability, FullAndReadOnlyDiskRefuseChangesAndLoseNothing)
{
    if (auto why = no_private_mounts())
        GTEST_SKIP() << *why;
    TempDir dir;
    const std::string disk = dir.file("disk"), out = dir.file("out");
    std::filesystem::create_directory(disk);
    std::filesystem::create_directory(out);
    const std::string kept_name(2000, 'k'), new_name(6000, 'n');
    const std::string script = std::string("disk=$1 out=$2 set=$3 clear=$4 list=$5 kept=$6 new=$7\n") +
                               kStepFunction + R"(
mount -t tmpfs -o size=256k,mode=0755 tmpfs "$disk" || exit 90
export MORROW_STORE="$disk/schedule.db" TZ=UTC
step fill "$set" -n "$kept" wake "2031-1-1 0:0:0" sleep "2031-1-2 0:0:0" shutdown "2031-1-3 0:0:0"
cp "$MORROW_STORE" "$out/stored.db"
(
  trap '' XFSZ
  ulimit -f $(($(stat -c %s "$MORROW_STORE") / 512))
  step limit_set "$set" -n "$new" poweron "2031-2-1 0:0:0"
)
dd if=/dev/zero of="$disk/filler" bs=1024 2>/dev/null
step probe sh -c 'echo x >"$0/probe"' "$disk"
for state in full ro; do
  if [ $state = ro ]; then mount -o remount,ro "$disk" || exit 91; fi
  step ${state}_set "$set" -n "$new" poweron "2031-2-1 0:0:0"
  step ${state}_clear "$clear" all
  step ${state}_list "$list" --json
done
cp "$MORROW_STORE" "$out/final.db"
)";
    morrow::test::Run ran =
        in_private_namespace(script, {disk, out, MORROWSET, MORROWCLEAR, MORROWLIST, kept_name, new_name});
    ASSERT_EQ(ran.status, 0) << ran.err;

    Step fill = step(out, "fill");
    ASSERT_EQ(fill.status, 0) << fill.err;
    ASSERT_EQ(fill.err, "");
    ASSERT_NE(step(out, "probe").status, 0) << "the file system was not full";
    const Events kept = {
        {kept_name, "wake", kBase}, {kept_name, "sleep", kBase + 86400}, {kept_name, "shutdown", kBase + 2 * 86400}};
    for (std::string state : {"limit", "full", "ro"}) {
        SCOPED_TRACE(state);
        Step set = step(out, state + "_set");
        EXPECT_EQ(set.status, 0);
        EXPECT_EQ(set.err, failure_line("poweron", "2031-2-1 0:0:0"));
        if (state == "limit")
            continue;
        Step clear = step(out, state + "_clear"), list = step(out, state + "_list");
        EXPECT_EQ(clear.status, 1);
        EXPECT_EQ(clear.err, "3 events cannot be canceled\n");
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(differences(parse_list(list.out), kept), "");
    }
    EXPECT_EQ(read_file(out + "/final.db"), read_file(out + "/stored.db"));
}

TEST(Reliability, UnprivilegedUserReadsButCannotChange)
{
    if (auto why = morrow::test::require_root("to run the programs as nobody"))
        GTEST_SKIP() << *why;
    TempDir dir;
    const std::string store = dir.file("schedule.db");
    morrow::test::Run filled = run({MORROWSET, "-n", "root", "wake", morrow::test::utc_datetime(kBase), "shutdown", morrow::test::utc_datetime(kBase + 60)},
                                   store_env(store));
    ASSERT_EQ(filled.status, 0) << filled.err;
    const Events stored = {{"root", "wake", kBase}, {"root", "shutdown", kBase + 60}};
    const std::string before = read_file(store);

    struct Case {
        const char *program;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {MORROWLIST, {"--json"}, 0, ""},
        {MORROWSET, {"-n", "nobody", "wake", morrow::test::utc_datetime(kBase + 120)}, 0, failure_line("wake", morrow::test::utc_datetime(kBase + 120))},
        {MORROWCLEAR, {"all"}, 1, "2 events cannot be canceled\n"},
        {MORROWCLEAR, {"-n", "root", "wake"}, 1, "1 event cannot be canceled\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
        std::vector<std::string> argv = morrow::test::as_nobody(store_env(store));
        argv.push_back(c.program);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        morrow::test::Run result = run(argv);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        if (c.program == std::string(MORROWLIST)) {
            EXPECT_EQ(parse_list(result.out), stored);
        }
        EXPECT_EQ(read_file(store), before);
        EXPECT_FALSE(std::filesystem::exists(store + "-journal"));
    }
}

// The store at the machine-wide path lives only inside a private mount
// namespace, on a tmpfs mounted over /var/lib there.
TEST(Reliability, SetuidInstallIgnoresMorrowStoreAndCreatesTheStore)
{
    if (auto why = no_private_mounts())
        GTEST_SKIP() << *why;
    TempDir dir;
    const std::string out = dir.file("out"), decoy = dir.file("decoy.db"), fresh = dir.file("fresh/schedule.db");
    std::filesystem::create_directory(out);
    for (const char *program : {MORROWSET, MORROWCLEAR}) {
        std::string copy = dir.file(std::filesystem::path(program).filename());
        std::filesystem::copy_file(program, copy);
        ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    }
    const std::string script = std::string("out=$1 decoy=$2 set=$3 clear=$4 list=$5 fresh=$6\n") + kStepFunction + R"(
mount -t tmpfs -o mode=0755 tmpfs /var/lib || exit 90
# Nothing runs unless the machine-wide path is this namespace's tmpfs.
fs=$(stat -f -c %T /var/lib)
[ "$fs" = tmpfs ] || exit 90
nobody() {
  /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups -- /usr/bin/env MORROW_STORE="$decoy" TZ=UTC "$@"
}
umask 000
step set nobody "$set" -n setuid wake "2031-1-1 0:0:0" sleep "2031-1-2 0:0:0"
step clear nobody "$clear" -n setuid sleep
step list env -u MORROW_STORE TZ=UTC "$list" --json
stat -c '%a %U' /var/lib/morrow /var/lib/morrow/schedule.db >"$out/modes"
stat -f -c %T /var/lib/morrow/schedule.db >"$out/file-system"
umask 077
step fresh env MORROW_STORE="$fresh" "$set" wake "2031-1-1 0:0:0"
stat -c '%a %U' "${fresh%/*}" "$fresh" >>"$out/modes"
)";
    morrow::test::Run ran = in_private_namespace(
        script, {out, decoy, dir.file("morrowset"), dir.file("morrowclear"), MORROWLIST, fresh});
    ASSERT_EQ(ran.status, 0) << ran.err;

    for (const char *name : {"set", "clear", "fresh"}) {
        Step s = step(out, name);
        EXPECT_EQ(s.status, 0) << name << ": " << s.err;
        EXPECT_EQ(s.err, "") << name;
    }
    Step list = step(out, "list");
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(parse_list(list.out), (Events{{"setuid", "wake", kBase}}));
    EXPECT_FALSE(std::filesystem::exists(decoy));
    EXPECT_EQ(read_file(out + "/modes"), "755 root\n600 root\n755 root\n600 root\n");
    // The machine-wide path, as the namespace has it: on its scratch tmpfs.
    EXPECT_EQ(read_file(out + "/file-system"), "tmpfs\n");
}

TEST(Reliability, HostileInputEndsInBoundedTimeAndMemory)
{
    RamDir dir;
    const std::string store = dir.file("schedule.db");
    // Linux refuses a single argument of more than MAX_ARG_STRLEN bytes
    // (128 KiB, its terminating NUL included), so a 1 MiB operand cannot
    // reach a program at all: 131071 bytes is the most that can.
    const std::string big_name(131071, 'n'), big_number(131071, '9');
    std::vector<std::string> pairs = {MORROWSET};
    Events expected = {{big_name, "wake", kBase}};
    for (int i = 1; i <= 10000; i++) {
        pairs.push_back("sleep");
        pairs.push_back(morrow::test::utc_datetime(kBase + 60 * i));
        expected.insert({"morrowset", "sleep", kBase + 60 * i});
    }
    struct Case {
        const char *label;
        std::vector<std::string> argv;
        int status;  // 2 comes with the usage text, 0 with nothing
    };
    const Case cases[] = {
        {"large name", {MORROWSET, "-n", big_name, "wake", morrow::test::utc_datetime(kBase)}, 0},
        {"large time", {MORROWSET, "wake", big_number}, 2},
        {"large type", {MORROWSET, big_name, morrow::test::utc_datetime(kBase)}, 2},
        {"10,000 pairs", pairs, 0},
        {"large name to cancel", {MORROWCLEAR, "-n", big_name, "poweron"}, 0},
        {"large selector", {MORROWCLEAR, big_name}, 2},
    };
    const std::string peak_report = dir.file("peak");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> argv = {PEAK_MEMORY, peak_report};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        Exit exit = Child(argv, store_env(store), dir.file("run")).wait(30s);
        EXPECT_EQ(how_it_ended(exit), "status " + std::to_string(c.status));
        if (c.status == 2) {
            EXPECT_TRUE(exit.err.starts_with("usage: ")) << exit.err.substr(0, 200);
        } else {
            EXPECT_EQ(exit.err, "");
        }
        // AddressSanitizer keeps up to 256 MiB of freed memory from reuse,
        // to catch late uses: there the peak is not the program's own.
        if (!MORROW_SANITIZED) {
            EXPECT_LT(std::stol(read_file(peak_report)), 64 * 1024) << "KiB at the peak";
        }
    }
    EXPECT_EQ(differences(listed(store), expected), "");
}

}  // namespace

namespace {

// A child process that opens the store as the user nobody, with SQLite
// itself, starts a read transaction and holds it until released: what any
// local user can do to a store that everyone may read.
class HeldReader {
public:
    explicit HeldReader(const std::string &store)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            alarm(60);  // never outlives a test that lost track of it
            sqlite3 *db = nullptr;
            sqlite3_stmt *count = nullptr;
            if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
                sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
                sqlite3_prepare_v2(db, "SELECT count(*) FROM event", -1, &count, nullptr) != SQLITE_OK ||
                sqlite3_step(count) != SQLITE_ROW)
                _exit(1);
            char held = 'h', byte;
            if (write(ready[1], &held, 1) != 1)
                _exit(2);
            _exit(read(release[0], &byte, 1) == 0 ? 0 : 3);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char byte = 0;
        holding_ = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~HeldReader() { release(); }

    bool holding() const { return holding_; }
    // The reader's exit status: 0 when it held its transaction throughout.
    int release()
    {
        if (pid_ <= 0)
            return status_;
        close(release_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
    int status_ = -1;
};

std::vector<std::string> morrowset_args(const std::string &name, int count, long long first)
{
    std::vector<std::string> argv = {MORROWSET, "-n", name};
    for (int i = 0; i < count; i++) {
        argv.push_back(kTypeWords[i % std::size(kTypeWords)]);
        argv.push_back(morrow::test::utc_datetime(first + 60LL * i));
    }
    return argv;
}

}  // namespace

// Writers wait for each other up to a minute; a reader of the database
// (its owner: no one else may open it) must never make them wait at all,
// however long it holds its snapshot.
TEST(Reliability, AReaderHoldingASnapshotNeverDelaysAWriter)
{
    TempDir dir;
    const std::string store = dir.file("schedule.db");
    morrow::test::Run filled = run(morrowset_args("root", 50, kBase), store_env(store));
    ASSERT_EQ(filled.status, 0) << filled.err;

    HeldReader reader(store);
    ASSERT_TRUE(reader.holding());
    auto bounded = [&](std::vector<std::string> argv) {
        Exit exit = Child(argv, store_env(store), dir.file("run")).wait(15s);
        EXPECT_EQ(how_it_ended(exit), "status 0") << argv[0] << ": " << exit.err;
        EXPECT_EQ(exit.err, "") << argv[0];
    };
    bounded({MORROWSET, "wake", morrow::test::utc_datetime(kBase + 300)});
    bounded({MORROWCLEAR, "all"});
    bounded({MORROWSET, "-n", "after", "sleep", morrow::test::utc_datetime(kBase + 600)});
    EXPECT_EQ(reader.release(), 0) << "the reader lost its transaction";
    EXPECT_EQ(differences(listed(store), {{"after", "sleep", kBase + 600}}), "");
}

// Another local user holds read locks on every byte of every file in the
// store's directory that it can open, and on the directory: none of them
// is a file that writers lock, so root's writers are not delayed, and the
// user still lists the schedule, changes included, as soon as each writer
// has finished.
TEST(Reliability, LocksHeldByAnotherUserNeverDelayAWriter)
{
    if (auto why = morrow::test::require_root("to become nobody"))
        GTEST_SKIP() << *why;
    TempDir dir;
    const std::string store = dir.file("schedule.db");
    morrow::test::Run filled = run(morrowset_args("root", 20, kBase), store_env(store));
    ASSERT_EQ(filled.status, 0) << filled.err;
    auto listed_by_nobody = [&] {
        std::vector<std::string> argv = morrow::test::as_nobody({"MORROW_STORE=" + store, "TZ=UTC"});
        argv.insert(argv.end(), {MORROWLIST, "--json"});
        morrow::test::Run result = run(argv);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.status == 0 ? parse_list(result.out) : Events{};
    };
    ASSERT_EQ(listed_by_nobody().size(), 20u);

    morrow::test::NobodyHoldingLocks locks(dir.path());
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(sorted(locks.locked()), (std::vector<std::string>{".", "schedule.db-list"}));
    EXPECT_EQ(sorted(locks.refused()), (std::vector<std::string>{"schedule.db", "schedule.db-lock", "schedule.db-shm",
                                                                 "schedule.db-wal"}));
    auto quick = [&](std::vector<std::string> argv) {
        Exit exit = Child(argv, store_env(store), dir.file("run")).wait(3s);
        EXPECT_EQ(how_it_ended(exit), "status 0") << argv[0] << ": " << exit.err;
        EXPECT_EQ(exit.err, "") << argv[0];
    };
    quick({MORROWSET, "-n", "during", "sleep", morrow::test::utc_datetime(kBase + 7200)});
    EXPECT_EQ(listed_by_nobody().count({"during", "sleep", kBase + 7200}), 1u);
    quick({MORROWCLEAR, "-n", "root", "all"});
    EXPECT_EQ(differences(listed_by_nobody(), {{"during", "sleep", kBase + 7200}}), "");
    EXPECT_EQ(differences(listed(store), {{"during", "sleep", kBase + 7200}}), "");
}

// A writer killed inside its transaction, after SQLite had to write part
// of it out, leaves the committed events readable by every user at once,
// without a writer first tidying up after it.
TEST(Reliability, AWriterKilledMidTransactionLeavesTheListReadableByEveryone)
{
    if (auto why = morrow::test::require_root("to become nobody"))
        GTEST_SKIP() << *why;
    TempDir dir;
    const std::string store = dir.file("schedule.db");
    morrow::test::Run filled = run(morrowset_args("root", 3, kBase), store_env(store));
    ASSERT_EQ(filled.status, 0) << filled.err;
    const Events committed = listed(store);
    ASSERT_EQ(committed.size(), 3u);
    const auto log_before = std::filesystem::file_size(store + "-wal");

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    if (writer == 0) {
        close(ready[0]);
        sqlite3 *db = nullptr;
        std::string sql = "PRAGMA cache_size = 1; BEGIN IMMEDIATE;";
        for (int i = 0; i < 2000; i++)
            sql += morrow::test::insert_event_sql(9e8 + i, 1, std::string(200, 'u').c_str(), "wake");
        if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(1);
        char done = 'd';
        if (write(ready[1], &done, 1) != 1)
            _exit(2);
        pause();
        _exit(3);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer did not get far enough";
    close(ready[0]);
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_GT(std::filesystem::file_size(store + "-wal"), log_before + 100 * 4096) << "nothing was spilled";

    for (const std::vector<std::string> &args : {std::vector<std::string>{"--json"}, std::vector<std::string>{}}) {
        std::vector<std::string> argv = morrow::test::as_nobody(store_env(store));
        argv.push_back(MORROWLIST);
        argv.insert(argv.end(), args.begin(), args.end());
        morrow::test::Run as_nobody = run(argv);
        EXPECT_EQ(as_nobody.status, 0) << as_nobody.err;
        EXPECT_EQ(as_nobody.err, "");
        if (args.size() == 1) {
            EXPECT_EQ(differences(parse_list(as_nobody.out), committed), "");
        }
    }
    EXPECT_EQ(differences(listed(store), committed), "");
    morrow::test::Run after = run({MORROWSET, "-n", "after", "wake", morrow::test::utc_datetime(kBase + 3600)},
                                  store_env(store));
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(listed(store).size(), 4u);
    EXPECT_EQ(integrity_check(store), "ok");
}

// Another process adding events between two copies must not end a
// cancellation run early: the run ends only when everything it was asked
// to cancel is gone.
TEST(Reliability, ClearingOneNameIsNotEndedByAnotherNamesAdditions)
{
    RamDir dir;
    const std::string store = dir.file("schedule.db");
    morrow::test::Run filled = run(morrowset_args("A", 1000, kBase), store_env(store));
    ASSERT_EQ(filled.status, 0) << filled.err;

    Child clear({MORROWCLEAR, "-n", "A", "all"}, store_env(store), dir.file("clear"));
    std::vector<Child *> watched = {&clear};
    int added = 0;
    for (; added < 2000; added++) {
        Exit add = Child({MORROWSET, "-n", "B", "sleep", morrow::test::utc_datetime(kBase + 30 + 60LL * added)},
                         store_env(store), dir.file("add"))
                       .wait(15s);
        ASSERT_EQ(how_it_ended(add), "status 0") << add.err;
        pollfd done{clear.pidfd(), POLLIN, 0};
        if (poll(&done, 1, 0) == 1)
            break;
    }
    Exit cleared = clear.wait(60s);
    EXPECT_EQ(how_it_ended(cleared), "status 0");
    EXPECT_EQ(cleared.err, "");
    Events left = listed(store);
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const Event &e) { return e.name == "A"; }), 0)
        << "while " << added << " events of B were added";
    EXPECT_EQ(left.size(), static_cast<std::size_t>(std::min(added + 1, 2000)));
}

// Runs that cancel at once find events that another run removed first:
// gone as asked, not refused.
TEST(Reliability, ConcurrentClearsReportNoRefusalWhenEverythingWentAway)
{
    RamDir dir;
    const std::string store = dir.file("schedule.db");
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        morrow::test::Run filled = run(morrowset_args("n", 400, kBase), store_env(store));
        ASSERT_EQ(filled.status, 0) << filled.err;
        std::vector<std::unique_ptr<Child>> clears;
        for (const char *selector : {"all", "wake", "all"})
            clears.push_back(std::make_unique<Child>(std::vector<std::string>{MORROWCLEAR, selector}, store_env(store),
                                                     dir.file(std::string("clear-") + selector)));
        for (auto &clear : clears) {
            Exit exit = clear->wait(120s);
            EXPECT_EQ(how_it_ended(exit), "status 0");
            EXPECT_EQ(exit.err, "");
        }
        EXPECT_TRUE(listed(store).empty());
    }
}

namespace {

Events listed_as_nobody(const std::string &store)
{
    std::vector<std::string> argv = morrow::test::as_nobody(store_env(store));
    argv.insert(argv.end(), {MORROWLIST, "--json"});
    morrow::test::Run result = run(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.status == 0 ? parse_list(result.out) : Events{};
}

// What every user sees, once the published list has caught up with the
// database (it is written again within a moment of any change).
void expect_everyone_sees(const std::string &store, const Events &expected)
{
    EXPECT_EQ(differences(listed(store), expected), "") << "as root";
    if (morrow::test::require_root("to list as nobody"))
        return;
    Events seen;
    for (int i = 0; i < 20 && (seen = listed_as_nobody(store)) != expected; i++)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(differences(seen, expected), "") << "as nobody";
}

// argv run under strace with `inject`, for the system calls on `path`
// alone. LeakSanitizer, in a sanitized build, cannot run under ptrace.
std::vector<std::string> under_strace(const std::string &path, const std::string &inject,
                                      const std::vector<std::string> &argv)
{
    std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", path, "-e", inject};
    traced.insert(traced.end(), argv.begin(), argv.end());
    return traced;
}

std::vector<std::string> traced_env(const std::string &store)
{
    const char *sanitizer = getenv("ASAN_OPTIONS");
    std::vector<std::string> env = store_env(store);
    env.push_back("ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0");
    return env;
}

Events set(const std::string &store, const std::string &name, int count, long long first)
{
    morrow::test::Run result = run(morrowset_args(name, count, first), store_env(store));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    Events events;
    for (int i = 0; i < count; i++)
        events.insert({name, kTypeWords[i % std::size(kTypeWords)], first + 60LL * i});
    return events;
}

Events joined(Events a, const Events &b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// A backup as an administrator makes one, with SQLite's own program.
void backup(const std::string &store, const std::string &to)
{
    morrow::test::Run made = run({"/usr/bin/sqlite3", store, ".backup '" + to + "'"});
    ASSERT_EQ(made.status, 0) << made.err;
}

}  // namespace

// The ways of putting a backup back that the README names take effect at
// once, for root and for every other user, and the store goes on from
// there: the events added after the backup are gone, as the administrator
// asked, and nothing else.
TEST(Reliability, ABackupPutBackTheWaysTheManualNamesIsTheSchedule)
{
    struct Way {
        const char *name;
        std::function<void(const std::string &store, const std::string &dir)> save, put_back;
    } const ways[] = {
        {"sqlite3 .backup, then mv",
         [](const std::string &store, const std::string &dir) { backup(store, dir + "/backup.db"); },
         [](const std::string &store, const std::string &dir) {
             ASSERT_EQ(rename((dir + "/backup.db").c_str(), store.c_str()), 0);
         }},
        {"the database alone, copied when idle and put back with mv",
         [](const std::string &store, const std::string &dir) {
             ASSERT_EQ(checkpoint(store), "");
             ASSERT_EQ(run({"/bin/cp", store, dir + "/backup.db"}).status, 0);
         },
         [](const std::string &store, const std::string &dir) {
             ASSERT_EQ(run({"/bin/mv", dir + "/backup.db", store}).status, 0);
         }},
        {"cp -a of the whole directory, log and all, and back",
         [](const std::string &store, const std::string &dir) {
             ASSERT_GT(std::filesystem::file_size(store + "-wal"), 0u);
             ASSERT_EQ(run({"/bin/cp", "-a", std::filesystem::path(store).parent_path(), dir + "/backup"}).status, 0);
         },
         [](const std::string &store, const std::string &dir) {
             ASSERT_EQ(run({"/bin/cp", "-a", dir + "/backup/.", std::filesystem::path(store).parent_path()}).status,
                       0);
         }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        TempDir dir;
        const std::string store = dir.file("store/schedule.db");
        Events saved = set(store, "saved", 3, kBase);
        ASSERT_NO_FATAL_FAILURE(way.save(store, dir.path()));
        set(store, "lost", 3, kBase + 86400);
        ASSERT_NO_FATAL_FAILURE(way.put_back(store, dir.path()));
        expect_everyone_sees(store, saved);
        Events after = set(store, "after", 2, kBase + 2 * 86400);
        expect_everyone_sees(store, joined(saved, after));
        EXPECT_EQ(integrity_check(store), "ok");
    }
}

// The database alone put back with cp, written over the file in place:
// the log beside it belongs to what was written over, and is set aside,
// not applied to the backup (it would undo the restore, or damage it).
// A database and a log from two different backups, both written in place,
// make a damaged store, which is refused and never written.
TEST(Reliability, ADatabaseWrittenOverInPlaceIsTheBackupOrRefused)
{
    TempDir dir;
    const std::string store = dir.file("store/schedule.db");
    Events saved = set(store, "saved", 3, kBase);
    backup(store, dir.file("backup.db"));
    set(store, "lost", 3, kBase + 86400);
    ASSERT_GT(std::filesystem::file_size(store + "-wal"), 0u);
    ASSERT_EQ(run({"/bin/cp", dir.file("backup.db"), store}).status, 0);
    expect_everyone_sees(store, saved);
    Events after = set(store, "after", 2, kBase + 2 * 86400);
    expect_everyone_sees(store, joined(saved, after));

    // Two backups of the whole directory, whose databases differ in pages
    // that the second's log does not hold.
    std::string directory = dir.file("store");
    set(store, "many", 300, kBase + 3 * 86400);
    ASSERT_EQ(checkpoint(store), "");
    ASSERT_EQ(run({"/bin/cp", "-a", directory, dir.file("first")}).status, 0);
    ASSERT_EQ(run({MORROWCLEAR, "-n", "many", "all"}, store_env(store)).status, 0);
    set(store, "other", 250, kBase + 10 * 86400);
    ASSERT_EQ(checkpoint(store), "");
    set(store, "logged", 3, kBase + 20 * 86400);
    ASSERT_EQ(run({"/bin/cp", "-a", directory, dir.file("second")}).status, 0);
    ASSERT_EQ(run({"/bin/cp", dir.file("first/schedule.db"), store}).status, 0);
    ASSERT_EQ(run({"/bin/cp", dir.file("second/schedule.db-wal"), store + "-wal"}).status, 0);
    ASSERT_NE(integrity_check(store), "ok") << "the two files made a sound store";
    std::string before = read_file(store);
    morrow::test::Run list = run({MORROWLIST, "--json"}, store_env(store));
    EXPECT_EQ(list.status, 1) << list.out.substr(0, 300);
    EXPECT_NE(list.err.find("damaged"), std::string::npos) << list.err;
    morrow::test::Run more = run({MORROWSET, "-n", "refused", "wake", morrow::test::utc_datetime(kBase)},
                                 store_env(store));
    EXPECT_EQ(more.err, failure_line("wake", morrow::test::utc_datetime(kBase)));
    morrow::test::Run clear = run({MORROWCLEAR, "all"}, store_env(store));
    EXPECT_EQ(clear.status, 1);
    EXPECT_TRUE(read_file(store) == before) << "a damaged store was written";
}

// The whole directory put back with cp -a while a connection keeps the
// store open, as the service does: cp writes the database first, which
// is taken for the database alone written over in place (its log set
// aside, an empty one made), and the open connection then builds its index
// of that empty log before cp writes the backup's log into it. The backup
// is the schedule for every process, the open connection included, and
// the next change adds to it.
TEST(Reliability, ALogPutInPlaceUnderAnOpenConnectionIsReadWhole)
{
    TempDir dir;
    const std::string directory = dir.file("store"), store = directory + "/schedule.db";
    Events saved = set(store, "saved", 3, kBase);
    ASSERT_EQ(run({"/bin/cp", "-a", directory, dir.file("backup")}).status, 0);
    set(store, "lost", 2, kBase + 86400);

    ASSERT_EQ(run({"/bin/cp", dir.file("backup/schedule.db"), store}).status, 0);
    ASSERT_EQ(run({MORROWLIST, "--json"}, store_env(store)).status, 0);
    sqlite3 *open = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store.c_str(), &open, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto count = [&](const char *table = "event") {
        sqlite3_stmt *statement = nullptr;
        int rows = -1;
        std::string query = std::string("SELECT count(*) FROM ") + table;
        if (sqlite3_prepare_v2(open, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
        return rows;
    };
    EXPECT_EQ(count("sqlite_master"), 0) << "the backup's database alone holds no table";
    for (const char *file : {"-lock", "-wal"}) {
        std::ofstream in_place(store + file, std::ios::binary | std::ios::trunc);
        in_place << read_file(dir.file("backup/schedule.db") + file);
    }

    expect_everyone_sees(store, saved);
    EXPECT_EQ(count(), static_cast<int>(saved.size()));
    Events after = set(store, "after", 2, kBase + 2 * 86400);
    expect_everyone_sees(store, joined(saved, after));
    EXPECT_EQ(count(), static_cast<int>(saved.size() + after.size()));
    EXPECT_EQ(integrity_check(store), "ok");
    sqlite3_close(open);
}

// A power cut after a backup was put back by rename, and events scheduled
// into it: whatever of the lock file was not synced may come back as it
// was before the restore. No acknowledged event may be lost with it.
TEST(Reliability, APowerCutAfterARestoreByRenameLosesNoAcknowledgedEvent)
{
    TempDir dir;
    const std::string store = dir.file("store/schedule.db");
    Events saved = set(store, "saved", 2, kBase);
    backup(store, dir.file("backup.db"));
    set(store, "lost", 2, kBase + 86400);
    const std::string lock_before = read_file(store + "-lock");
    ASSERT_FALSE(lock_before.empty());
    ASSERT_EQ(rename(dir.file("backup.db").c_str(), store.c_str()), 0);
    Events after = set(store, "after", 3, kBase + 2 * 86400);
    ASSERT_GT(std::filesystem::file_size(store + "-wal"), 0u) << "the events are to be in the log only";
    // The lock file as the disk may have it after the cut.
    morrow::test::write_file(store + "-lock", lock_before);
    expect_everyone_sees(store, joined(saved, after));
    EXPECT_EQ(integrity_check(store), "ok");
}

// A backup put back by rename while a change is being committed into the
// file it replaces (its write delayed, in the middle of its transaction):
// whatever the writer reports is what the store holds, and no user is
// ever shown an event that the database in place does not hold.
TEST(Reliability, AChangeCommittedWhileTheStoreIsPutBackIsWhereItsReportSays)
{
    TempDir dir;
    const std::string store = dir.file("store/schedule.db");
    Events saved = set(store, "saved", 2, kBase);
    backup(store, dir.file("backup.db"));
    const std::string time = morrow::test::utc_datetime(kBase + 86400);
    Child slow(under_strace(store + "-wal", "inject=pwrite64:delay_enter=1500000:when=1",
                            {MORROWSET, "-n", "during", "wake", time}),
               traced_env(store), dir.file("slow"));
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(rename(dir.file("backup.db").c_str(), store.c_str()), 0);
    Exit exit = slow.wait(30s);
    ASSERT_EQ(how_it_ended(exit), "status 0") << exit.err;
    Events expected = saved;
    if (exit.err.empty())
        expected.insert({"during", "wake", kBase + 86400});
    else
        EXPECT_EQ(exit.err, failure_line("wake", time));
    expect_everyone_sees(store, expected);
}

// A sync of the log that fails (EIO) after the commit: the change is in
// the store for every process, and morrowset's report says what the store
// holds, for root, for every other user, and for a process that reads the
// log from scratch once no other holds the store open.
TEST(Reliability, AFailedSyncIsReportedAsTheStoreHoldsIt)
{
    TempDir dir;
    const std::string store = dir.file("store/schedule.db");
    Events kept = set(store, "kept", 2, kBase);
    const std::string time = morrow::test::utc_datetime(kBase + 86400);
    morrow::test::Run failing = run(under_strace(store + "-wal", "inject=fdatasync:error=EIO:when=1",
                                                 {MORROWSET, "-n", "synced", "sleep", time}),
                                    traced_env(store));
    ASSERT_EQ(failing.status, 0) << failing.err;
    Events expected = kept;
    if (failing.err.empty())
        expected.insert({"synced", "sleep", kBase + 86400});
    else
        EXPECT_EQ(failing.err, failure_line("sleep", time));
    expect_everyone_sees(store, expected);
    expect_everyone_sees(store, expected);
}

// The store's lock file and published list cut to nothing in place under a
// writer, as cp writing over the store does: no write kills the writer (a
// write through a shared mapping of a file cut short raises SIGBUS), and
// the list every user reads comes right again.
TEST(Reliability, AWriterSurvivesTheStoresFilesCutUnderIt)
{
    RamDir dir;
    const std::string store = dir.file("schedule.db");
    set(store, "n", 3000, kBase);
    Child clear({MORROWCLEAR, "all"}, store_env(store), dir.file("clear"));
    for (int i = 0; i < 30; i++) {
        std::this_thread::sleep_for(20ms);
        for (const char *file : {"-list", "-lock"})
            truncate((store + file).c_str(), 0);
    }
    Exit exit = clear.wait(120s);
    EXPECT_EQ(how_it_ended(exit), "status 0") << exit.err;
    expect_everyone_sees(store, {});
}

// A new store is never seen without its published list, however often it
// is made anew while another user lists it.
TEST(Reliability, ANewStoreIsNeverSeenWithoutItsList)
{
    if (auto why = morrow::test::require_root("to list as nobody"))
        GTEST_SKIP() << *why;
    TempDir dir;
    const std::string store = dir.file("store/schedule.db");
    std::filesystem::create_directory(dir.file("store"));
    // Lists until the test is done making stores.
    const std::string stop = dir.file("stop");
    std::vector<std::string> argv = morrow::test::as_nobody(store_env(store));
    std::string loop = "while [ ! -e \"$1\" ]; do \"$0\" --json >/dev/null; done";
    argv.insert(argv.end(), {"/bin/sh", "-c", loop, MORROWLIST, stop});
    Child reader(argv, {}, dir.file("reader"));
    for (int round = 0; round < 60; round++) {
        for (const char *file : {"", "-wal", "-shm", "-lock", "-list"})
            std::filesystem::remove(store + file);
        set(store, "new", 1, kBase + round);
    }
    morrow::test::write_file(stop, "");
    Exit read = reader.wait(120s);
    EXPECT_EQ(how_it_ended(read), "status 0");
    EXPECT_EQ(read.err.substr(0, 500), "");
}

namespace {

// A process of the user nobody that plants what `plant` makes (in a store
// directory that user may write) and then, with `hold`, holds a lock on
// the store's lock file, as flock and fcntl take them, until released.
class Planted {
public:
    Planted(const std::function<bool()> &plant, const std::string &lock, bool hold)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            throw std::runtime_error("pipe");
        const passwd *nobody = getpwnam("nobody");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            alarm(60);  // never outlives a test that lost track of it
            if (!nobody || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0 ||
                !plant())
                _exit(1);
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            int fd = hold ? open(lock.c_str(), O_RDWR) : -1;
            if (hold && (fd < 0 || flock(fd, LOCK_EX) != 0 || fcntl(fd, F_SETLK, &whole) != 0))
                _exit(2);
            char done = 'p', byte;
            if (write(ready[1], &done, 1) != 1)
                _exit(3);
            _exit(read(release[0], &byte, 1) == 0 ? 0 : 4);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char byte = 0;
        planted_ = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~Planted()
    {
        close(release_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool planted() const { return planted_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool planted_ = false;
};

// A lock file made by nobody whose record, in the format of the release
// before, names the file it is in and another database.
bool plant_lock_record(const std::string &lock)
{
    unlink(lock.c_str());
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    struct statx self {};
    if (fd < 0 || statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &self) != 0)
        return false;
    std::uint64_t fields[11] = {makedev(self.stx_dev_major, self.stx_dev_minor), 12345, 0, 0, 0, 0, 0, 0,
                                makedev(self.stx_dev_major, self.stx_dev_minor), self.stx_ino,
                                static_cast<std::uint64_t>(self.stx_btime.tv_sec) * 1000000000u +
                                    self.stx_btime.tv_nsec};
    std::string record = "morrowk2";
    record.append(reinterpret_cast<const char *>(fields), sizeof fields);
    bool written = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    close(fd);
    return written;
}

}  // namespace

// A store directory that another user may write is refused at once by
// every program of root, with the reason, and nothing in it is touched:
// not the mode of a file that a link planted where SQLite's journal goes
// points to, not the log that a planted lock file's record names as
// another database's; and a lock file that user holds stalls no one.
TEST(Reliability, AStoreDirectoryAnotherUserMayWriteIsRefused)
{
    if (auto why = morrow::test::require_root("to become nobody"))
        GTEST_SKIP() << *why;
    struct Case {
        const char *what;
        bool hold;
        std::function<bool(const std::string &store, const std::string &victim)> plant;
    } const cases[] = {
        {"a link where the journal goes, and a lock file made anew", false,
         [](const std::string &store, const std::string &victim) {
             unlink((store + "-lock").c_str());
             return symlink(victim.c_str(), (store + "-journal").c_str()) == 0 &&
                    close(open((store + "-lock").c_str(), O_RDWR | O_CREAT, 0600)) == 0;
         }},
        {"a lock file whose record names another database", false,
         [](const std::string &store, const std::string &) { return plant_lock_record(store + "-lock"); }},
        {"a lock file held", true,
         [](const std::string &store, const std::string &) { return plant_lock_record(store + "-lock"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string directory = dir.file("store"), store = directory + "/schedule.db";
        Events kept = set(store, "kept", 3, kBase);
        ASSERT_GT(std::filesystem::file_size(store + "-wal"), 0u) << "the events are to be in the log";
        const std::string victim = dir.file("victim");
        morrow::test::write_file(victim, "root's own\n");
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        // As an earlier release left it: a database readable by all.
        ASSERT_EQ(chmod(store.c_str(), 0644), 0);
        const passwd *nobody = getpwnam("nobody");
        ASSERT_TRUE(nobody);
        ASSERT_EQ(chown(directory.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        {
            Planted planted([&] { return c.plant(store, victim); }, store + "-lock", c.hold);
            ASSERT_TRUE(planted.planted());
            Exit list = Child({MORROWLIST, "--json"}, store_env(store), dir.file("list")).wait(3s);
            EXPECT_EQ(how_it_ended(list), "status 1") << list.err;
            EXPECT_NE(list.err.find("refusing directory " + directory + ": owned by uid"), std::string::npos)
                << list.err;
            const std::string time = morrow::test::utc_datetime(kBase + 86400);
            Exit more = Child({MORROWSET, "wake", time}, store_env(store), dir.file("set")).wait(3s);
            EXPECT_EQ(how_it_ended(more), "status 0");
            EXPECT_EQ(more.err, failure_line("wake", time));
            struct stat status {};
            ASSERT_EQ(stat(victim.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0644u) << "a planted link's target changed its mode";
        }
        // The administrator takes the directory back and removes what was
        // planted: nothing of the store was lost.
        ASSERT_EQ(chown(directory.c_str(), 0, 0), 0);
        std::filesystem::remove(store + "-journal");
        std::filesystem::remove(store + "-lock");
        expect_everyone_sees(store, kept);
    }
}
