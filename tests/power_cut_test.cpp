// Power cuts at every point of a sequence of changes: schedules, cancels,
// a sleep the service settles, a backup put back by rename and more
// changes after it. The programs run with a recorder preloaded
// (power_cut/recorder.c) that logs every call that changes a file of the
// store's directory; the directory is then rebuilt as a disk would have it
// after a cut at each point, and read by the programs as after the next
// boot. At every point the store opens, every change whose program exited
// 0 before it is there, and no event is there that no program saved.
//
// The disk, as the model has it: what a file's last sync covered is kept;
// a write or size change since may be kept, lost, or (a write) kept in
// part, sector by sector; a name made, moved or removed is kept once its
// directory was synced, and of those since, the ones before some point in
// their order (journaling file systems keep the order of names). A rebuilt
// file is a new file: the one record of the store that names files by
// their inodes, the lock file's binding, is carried over to the new ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/store_file.h"
#include "platform/store_lock.h"
#include "power_cut/record.h"
#include "process_control.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using morrow::test::Child;
using morrow::test::Exit;
using morrow::test::read_file;
using morrow::test::RamDir;

// The boot the rebuilt directory is read in: not this one.
constexpr const char *kLaterBoot = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kSector = 512;

struct Op {
    std::uint32_t kind;
    std::uint64_t inode, offset;
    std::string name, name2, data;
};

std::vector<Op> read_log(const std::string &path)
{
    std::string log = read_file(path);
    std::vector<Op> ops;
    for (std::size_t at = 0; at + sizeof(record_header) <= log.size();) {
        record_header header;
        std::memcpy(&header, log.data() + at, sizeof header);
        at += sizeof header;
        Op op{header.kind, header.inode, header.offset, log.substr(at, header.name_length),
              log.substr(at + header.name_length, header.name2_length),
              log.substr(at + header.name_length + header.name2_length, header.length)};
        at += header.name_length + header.name2_length + header.length;
        ops.push_back(std::move(op));
    }
    return ops;
}

// A file of the model: its inode number in the recorded run, made anew
// when the number is given to another file.
using FileId = std::pair<std::uint64_t, int>;

struct File {
    std::string disk;                 // as its last sync left it
    std::string cache;                // as the programs last left it
    std::vector<const Op *> pending;  // writes and sizes since its last sync
};

void apply(std::string &content, const Op &op, const std::vector<bool> *sectors = nullptr)
{
    if (op.kind == RECORD_SIZE) {
        content.resize(op.offset, '\0');
        return;
    }
    for (std::size_t i = 0; i < op.data.size();) {
        std::size_t at = op.offset + i;
        std::size_t end = std::min(op.data.size(), (at / kSector + 1) * kSector - op.offset);
        if (!sectors || (*sectors)[at / kSector - op.offset / kSector]) {
            if (content.size() < op.offset + end)
                content.resize(op.offset + end, '\0');
            content.replace(at, end - i, op.data, i, end - i);
        }
        i = end;
    }
}

// What a cut keeps of what was not synced.
enum class Keep { synced, everything, some };

// The directory as a disk would have it after a cut: each name and the
// file it names.
struct Disk {
    std::map<std::string, FileId> names;
    std::map<FileId, std::string> contents;
};

class Model {
public:
    Model(const std::vector<Op> &ops, std::uint64_t directory) : ops_(ops), directory_(directory)
    {
        // The file each call was on: an inode number given to a new file
        // is another file of the model.
        std::map<std::uint64_t, int> generation;
        std::set<FileId> made;
        for (const Op &op : ops_) {
            FileId id{op.inode, generation[op.inode]};
            if (op.kind == RECORD_CREATE && made.count(id))
                id.second = ++generation[op.inode];
            made.insert(id);
            files_.push_back(id);
        }
    }

    // After the first `count` calls, keeping of what was not synced as
    // `keep` says.
    Disk cut(std::size_t count, Keep keep, std::mt19937 &random) const
    {
        std::map<FileId, File> files;
        std::map<std::string, FileId> names, synced_names;
        std::vector<std::size_t> pending_names;
        for (std::size_t i = 0; i < count; i++) {
            const Op &op = ops_[i];
            FileId id = files_[i];
            switch (op.kind) {
            case RECORD_CREATE:
            case RECORD_LINK:
            case RECORD_RENAME:
            case RECORD_UNLINK:
                rename(names, op, id);
                pending_names.push_back(i);
                break;
            case RECORD_WRITE:
            case RECORD_SIZE:
                apply(files[id].cache, op);
                files[id].pending.push_back(&op);
                break;
            case RECORD_SYNC:
                if (op.inode == directory_) {
                    synced_names = names;
                    pending_names.clear();
                } else {
                    files[id].disk = files[id].cache;
                    files[id].pending.clear();
                }
                break;
            }
        }
        Disk disk{synced_names, {}};
        std::size_t kept = keep == Keep::synced       ? 0
                           : keep == Keep::everything ? pending_names.size()
                                                      : std::uniform_int_distribution<std::size_t>(
                                                            0, pending_names.size())(random);
        for (std::size_t i = 0; i < kept; i++)
            rename(disk.names, ops_[pending_names[i]], files_[pending_names[i]]);
        for (const auto &[name, id] : disk.names) {
            if (disk.contents.count(id))
                continue;
            const File &file = files[id];
            std::string content = keep == Keep::everything ? file.cache : file.disk;
            if (keep == Keep::some)
                for (const Op *op : file.pending) {
                    int dice = std::uniform_int_distribution<int>(0, 3)(random);
                    if (dice == 0)
                        continue;
                    std::vector<bool> sectors;
                    if (dice == 1 && op->kind == RECORD_WRITE && !op->data.empty()) {
                        std::size_t count = (op->offset + op->data.size() - 1) / kSector - op->offset / kSector + 1;
                        for (std::size_t s = 0; s < count; s++)
                            sectors.push_back(std::uniform_int_distribution<int>(0, 1)(random) == 1);
                    }
                    apply(content, *op, sectors.empty() ? nullptr : &sectors);
                }
            disk.contents[id] = content;
        }
        return disk;
    }

private:
    static void rename(std::map<std::string, FileId> &names, const Op &op, const FileId &id)
    {
        if (op.kind == RECORD_CREATE) {
            names[op.name] = id;
        } else if (op.kind == RECORD_LINK) {
            names[op.name2] = id;
        } else if (op.kind == RECORD_RENAME) {
            if (auto moved = names.find(op.name); moved != names.end())
                names[op.name2] = moved->second;
            names.erase(op.name);
        } else {
            names.erase(op.name);
        }
    }

    const std::vector<Op> &ops_;
    std::uint64_t directory_;
    std::vector<FileId> files_;
};

// An event as morrowlist --json shows it; "past" is pending.
using Key = std::tuple<std::string, std::string, long long>;
using World = std::map<Key, std::string>;

std::string show(const World &world)
{
    std::ostringstream out;
    for (const auto &[key, state] : world)
        out << std::get<1>(key) << " " << std::get<0>(key) << " " << std::get<2>(key) << " " << state << "; ";
    return out.str();
}

bool parse(const std::string &json, World &world)
{
    world.clear();
    try {
        for (const auto &record : nlohmann::json::parse(json)) {
            std::string state = record["state"];
            world[{record["scheduledby"].is_null() ? "" : record["scheduledby"].get<std::string>(),
                   record["eventtype"], record["epoch"].get<long long>()}] = state == "past" ? "pending" : state;
        }
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// Whether `seen` is `before` with any of the changes that lead to `after`.
bool between(const World &seen, const World &before, const World &after)
{
    std::set<Key> keys;
    for (const World *world : {&seen, &before, &after})
        for (const auto &[key, state] : *world)
            keys.insert(key);
    auto of = [](const World &world, const Key &key) {
        auto found = world.find(key);
        return found == world.end() ? std::string("absent") : found->second;
    };
    return std::all_of(keys.begin(), keys.end(), [&](const Key &key) {
        return of(seen, key) == of(before, key) || of(seen, key) == of(after, key);
    });
}

// One step of the sequence, and what the schedule holds once it is done.
struct Step {
    std::string what;
    std::function<void()> run;
    World after;
    bool restores = false;  // its change is made durable by the next step's
};

class PowerCutTest : public testing::Test {
protected:
    std::vector<std::string> recorded_env() const
    {
        return {"MORROW_STORE=" + store_, "TZ=UTC", "LD_PRELOAD=" POWER_CUT_RECORDER,
                "MORROW_POWER_CUT_DIR=" + directory_, "MORROW_POWER_CUT_LOG=" + log_};
    }

    void put(const record_header &header, const std::string &rest)
    {
        std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
        std::ofstream(log_, std::ios::binary | std::ios::app) << bytes + rest;
    }

    void mark(const std::string &text)
    {
        put({RECORD_MARK, static_cast<std::uint32_t>(getpid()), 0, 0, text.size(), 0, 0}, text);
    }

    // An administrator's rename, recorded before it is made: the service
    // sees it at once and acts on it, and what it does must come after it
    // in the log, as it does on the disk.
    void rename_in_directory(const std::string &from, const std::string &to)
    {
        struct stat moved {};
        ASSERT_EQ(stat((directory_ + "/" + from).c_str(), &moved), 0);
        put({RECORD_RENAME, static_cast<std::uint32_t>(getpid()), static_cast<std::uint64_t>(moved.st_ino), 0, 0,
             static_cast<std::uint32_t>(from.size()), static_cast<std::uint32_t>(to.size())},
            from + to);
        ASSERT_EQ(rename((directory_ + "/" + from).c_str(), (directory_ + "/" + to).c_str()), 0);
    }

    void recorded(const std::vector<std::string> &argv)
    {
        Exit exit = Child(argv, recorded_env(), dir_.file("step")).wait(30s);
        ASSERT_EQ(exit.status, 0) << argv[0] << ": " << exit.err;
        ASSERT_EQ(exit.err, "") << argv[0];
    }

    // In memory: the model, not the file system under it, is the disk.
    RamDir dir_;
    std::string directory_ = dir_.file("store");
    std::string store_ = directory_ + "/schedule.db";
    std::string log_ = dir_.file("log");
};

std::string utc(long long unix_seconds)
{
    return morrow::test::utc_datetime(unix_seconds);
}

TEST_F(PowerCutTest, EveryCutLeavesEveryAcknowledgedChangeAndNothingElse)
{
    if (auto why = morrow::test::require_root("to list the rebuilt stores as nobody"))
        GTEST_SKIP() << *why;
    std::filesystem::create_directory(directory_);
    std::filesystem::create_directory(dir_.file("run"));
    const long long far = 1924992000;  // 2031-01-01, never due
    const std::string recorder = dir_.file("record"), suspended = dir_.file("suspended");
    morrow::test::write_file(recorder, "#!/bin/sh\ndate +%s >> \"$1\"\n");
    chmod(recorder.c_str(), 0755);
    std::filesystem::create_directories(dir_.file("sys/class/rtc/rtc0/device/power"));
    morrow::test::write_file(dir_.file("sys/class/rtc/rtc0/wakealarm"), "");
    morrow::test::write_file(dir_.file("sys/class/rtc/rtc0/since_epoch"), "0\n");

    auto service = std::make_unique<Child>(
        std::vector<std::string>{MORROWD, "--sysfs", dir_.file("sys"), "--runtime-dir", dir_.file("run"),
                                 "--suspend-command", recorder + " " + suspended, "--poweroff-command", "/bin/false"},
        [&] {
            std::vector<std::string> env = recorded_env();
            env.insert(env.end(), {"NOTIFY_SOCKET", "JOURNAL_STREAM",
                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_.file("no-bus")});
            return env;
        }(),
        dir_.file("service"));
    std::this_thread::sleep_for(500ms);

    auto with = [](World world, const std::string &name, std::vector<std::pair<std::string, long long>> events) {
        for (const auto &[type, epoch] : events)
            world[{name, type, epoch}] = "pending";
        return world;
    };
    auto without = [](World world, const std::string &name) {
        std::erase_if(world, [&](const auto &entry) { return std::get<0>(entry.first) == name; });
        return world;
    };
    auto set = [&](const std::string &name, const std::vector<std::pair<std::string, long long>> &events) {
        std::vector<std::string> argv = {MORROWSET, "-n", name};
        for (const auto &[type, epoch] : events)
            argv.insert(argv.end(), {type, utc(epoch)});
        return [this, argv] { recorded(argv); };
    };
    auto clear = [&](const std::string &name) {
        return [this, name] { recorded({MORROWCLEAR, "-n", name, "all"}); };
    };
    const std::vector<std::pair<std::string, long long>> a = {{"wake", far}, {"shutdown", far + 60}, {"wake", far + 120}},
                                                         b = {{"wake", far + 3600}, {"sleep", far + 3660}},
                                                         c = {{"wake", far + 7200}, {"wake", far + 7260}},
                                                         d = {{"sleep", far + 9000}, {"wake", far + 9060},
                                                              {"shutdown", far + 9120}},
                                                         e = {{"wake", far + 12000}};
    long long due = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() +
                    8;
    World w1 = with({}, "a", a), w2 = with(w1, "b", b), w3 = without(w2, "a"), w4 = with(w3, "s", {{"sleep", due}});
    World w5 = w4;
    w5[{"s", "sleep", due}] = "done";
    World w7 = with(w5, "c", c), w8 = w5, w9 = with(w8, "d", d), w10 = without(w9, "b"), w11 = with(w10, "e", e);
    std::vector<Step> steps = {
        {"schedule a", set("a", a), w1},
        {"schedule b", set("b", b), w2},
        {"cancel a", clear("a"), w3},
        {"schedule a sleep due soon",
         [&, schedule = set("s", {{"sleep", due}})] {
             schedule();
             ASSERT_LT(std::chrono::system_clock::now().time_since_epoch(), std::chrono::seconds(due - 2))
                 << "scheduling took too long for the test";
         },
         w4},
        {"the service settles the sleep",
         [&] {
             auto end = std::chrono::steady_clock::now() + 20s;
             while (read_file(suspended).empty() && std::chrono::steady_clock::now() < end)
                 std::this_thread::sleep_for(20ms);
             ASSERT_NE(read_file(suspended), "") << read_file(dir_.file("service.err"));
         },
         w5},
        {"back up with sqlite3 .backup",
         [&] {
             Exit made = Child({"/usr/bin/sqlite3", store_, ".backup '" + directory_ + "/backup.db'"}, recorded_env(),
                               dir_.file("backup"))
                             .wait(30s);
             ASSERT_EQ(made.status, 0) << made.err;
             recorded({"/bin/sync", directory_ + "/backup.db"});
         },
         w5},
        {"schedule c", set("c", c), w7},
        {"put the backup back by rename", [&] { rename_in_directory("backup.db", "schedule.db"); }, w8, true},
        {"schedule d", set("d", d), w9},
        {"cancel b", clear("b"), w10},
        {"schedule e", set("e", e), w11},
    };
    for (std::size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(steps[i].what);
        mark("start " + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(steps[i].run());
        mark("end " + std::to_string(i));
    }
    ASSERT_EQ(kill(service->pid(), SIGTERM), 0);
    Exit stopped = service->wait(20s);
    ASSERT_EQ(stopped.status, 0) << stopped.err;

    std::vector<Op> ops = read_log(log_);
    struct stat directory_status {};
    ASSERT_EQ(stat(directory_.c_str(), &directory_status), 0);
    Model model(ops, directory_status.st_ino);
    for (const Op &op : ops)
        ASSERT_NE(op.kind, static_cast<std::uint32_t>(RECORD_MAPPED)) << "written through a mapping: " << op.name;

    // Which step each call falls in: step i runs from its start mark to its
    // end mark; a cut at a point is checked against the worlds of the steps
    // around it.
    std::vector<std::size_t> starts(steps.size()), ends(steps.size());
    for (std::size_t i = 0; i < ops.size(); i++)
        if (ops[i].kind == RECORD_MARK) {
            std::size_t step = std::stoul(ops[i].data.substr(ops[i].data.find(' ') + 1));
            (ops[i].data.starts_with("start") ? starts : ends)[step] = i;
        }
    auto expected = [&](std::size_t count, const World &seen) {
        World before;
        for (std::size_t i = 0; i < steps.size(); i++) {
            if (count <= starts[i])
                return seen == before;
            // A restore by rename is made durable by the next change, whose
            // program syncs the directory: until that one is acknowledged,
            // the store may still be as before it.
            if (steps[i].restores && i + 1 < steps.size() && count <= ends[i + 1])
                return seen == before || seen == steps[i].after ||
                       (count > starts[i + 1] && between(seen, steps[i].after, steps[i + 1].after));
            if (count <= ends[i])
                return between(seen, before, steps[i].after);
            before = steps[i].after;
        }
        return seen == before;
    };

    // Cut points: before and after every sync, name change and step mark,
    // and at the end.
    std::vector<std::size_t> points;
    for (std::size_t i = 0; i < ops.size(); i++)
        if (ops[i].kind != RECORD_WRITE && ops[i].kind != RECORD_SIZE) {
            points.push_back(i);
            points.push_back(i + 1);
        }
    points.push_back(ops.size());
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    const std::vector<std::string> check_env = {"MORROW_STORE=" + store_, "TZ=UTC", "LD_PRELOAD=" POWER_CUT_RECORDER,
                                                std::string("MORROW_POWER_CUT_BOOT=") + kLaterBoot};
    std::set<std::string> checked;
    std::size_t states = 0;
    std::mt19937 random(24);
    for (std::size_t point : points) {
        for (Keep keep : {Keep::synced, Keep::everything, Keep::some, Keep::some}) {
            Disk disk = model.cut(point, keep, random);
            std::string fingerprint;
            for (const auto &[name, id] : disk.names)
                fingerprint += name + '\0' + disk.contents[id] + '\0';
            if (!checked.insert(fingerprint).second)
                continue;
            states++;
            SCOPED_TRACE("after " + std::to_string(point) + " of " + std::to_string(ops.size()) + " calls, keeping " +
                         (keep == Keep::synced ? "what was synced" : keep == Keep::everything ? "everything" : "some"));
            // The directory as the disk has it, files made anew.
            std::filesystem::remove_all(directory_);
            std::filesystem::create_directory(directory_);
            std::map<std::uint64_t, morrow::FileIdentity> renamed;
            std::map<FileId, std::string> made;
            for (const auto &[name, id] : disk.names) {
                std::string path = directory_ + "/" + name;
                if (made.count(id)) {
                    ASSERT_EQ(link(made[id].c_str(), path.c_str()), 0);
                    continue;
                }
                morrow::test::write_file(path, disk.contents[id]);
                chmod(path.c_str(), name.ends_with("-list") || name.ends_with("-rules") ? 0644 : 0600);
                made[id] = path;
                std::optional<morrow::FileIdentity> now;
                ASSERT_FALSE(morrow::identity_at(path, now));
                renamed[id.first] = *now;
            }
            std::optional<morrow::StoreLock> lock;
            if (disk.names.count("schedule.db-lock") && !morrow::StoreLock::open(store_ + "-lock", false, lock))
                if (std::optional<morrow::Binding> binding = lock->binding()) {
                    for (morrow::FileIdentity *file : {&binding->database, &binding->log})
                        if (auto found = renamed.find(file->inode); found != renamed.end())
                            *file = found->second;
                    ASSERT_FALSE(lock->bind(*binding));
                }
            lock.reset();

            Exit root = Child({MORROWLIST, "--json"}, check_env, dir_.file("root")).wait(30s);
            World seen, seen_by_nobody;
            ASSERT_EQ(root.status, 0) << root.err;
            ASSERT_TRUE(parse(root.out, seen)) << root.out;
            EXPECT_TRUE(expected(point, seen)) << "listed: " << show(seen) << "\n" << [&] {
                std::string steps_then;
                for (std::size_t i = 0; i < steps.size(); i++)
                    if (point > starts[i] && (i + 1 == steps.size() || point <= starts[i + 1]))
                        steps_then = steps[i].what + (point <= ends[i] ? " (under way)" : " (done)") +
                                     ": " + show(steps[i].after);
                std::string calls;
                for (std::size_t i = point > 8 ? point - 8 : 0; i < point; i++)
                    calls += std::to_string(ops[i].kind) + " " + ops[i].name + " " + ops[i].name2 + "; ";
                return "at step " + steps_then + "\nlast calls: " + calls;
            }();
            std::vector<std::string> argv = morrow::test::as_nobody(check_env);
            argv.insert(argv.end(), {MORROWLIST, "--json"});
            Exit nobody = Child(argv, {}, dir_.file("nobody")).wait(30s);
            ASSERT_EQ(nobody.status, 0) << nobody.err;
            ASSERT_TRUE(parse(nobody.out, seen_by_nobody)) << nobody.out;
            EXPECT_EQ(show(seen_by_nobody), show(seen));
            if (testing::Test::HasFailure())
                return;
        }
    }
    std::printf("power cuts: %zu cut points of %zu recorded calls, %zu distinct disk states checked\n", points.size(),
                ops.size(), states);
    RecordProperty("cut_points", std::to_string(points.size()));
    RecordProperty("disk_states", std::to_string(states));
}

}  // namespace
