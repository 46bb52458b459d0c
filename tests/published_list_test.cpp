// The published list as a file: written whole, changes appended, read back
// in order; a change cut short is not read, and the next append replaces
// it; a file that is not one is refused.
#include "platform/published_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using morrow::EventState;
using morrow::ListChange;
using morrow::Publication;
using morrow::ScheduledEvent;

ScheduledEvent event(double time, std::int64_t seq, const char *type, std::optional<std::string> name = "n",
                     EventState state = EventState::pending)
{
    return {time, seq, std::move(name), type, state};
}

// Time, key, type, name and state of each event, for comparing.
std::string shown(const std::vector<ScheduledEvent> &events)
{
    std::string out;
    for (const ScheduledEvent &e : events)
        out += std::to_string(e.time) + "/" + std::to_string(e.seq) + " " + e.event_type + " " +
               e.scheduled_by.value_or("(none)") + " " + morrow::state_word(e.state) + "\n";
    return out;
}

// What the lists of these tests are derived from: a database file of this
// boot.
const morrow::Origin kOrigin = morrow::origin_of({1, 2, 3});

std::vector<ScheduledEvent> read(const std::string &path)
{
    std::vector<ScheduledEvent> events;
    bool missing = false;
    morrow::Origin origin;
    auto failure = morrow::read_published(path, events, origin, missing);
    EXPECT_FALSE(failure) << failure->reason;
    EXPECT_EQ(origin, kOrigin);
    return events;
}

class PublishedListTest : public testing::Test {
protected:
    morrow::test::TempDir dir_;
    std::string path_ = dir_.file("schedule.db-list");
};

TEST_F(PublishedListTest, ChangesAppendedAreReadInOrderOverTheWholeList)
{
    Publication publication;
    std::vector<ScheduledEvent> whole = {event(10, 1, "wake"), event(20, 2, "sleep", std::nullopt),
                                         event(20, 3, "shutdown", "\xc3\xa4")};
    ASSERT_FALSE(morrow::publish_whole(path_, kOrigin, 1, whole, publication));
    EXPECT_EQ(shown(read(path_)), shown(whole));
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    std::vector<ListChange> changes = {{ListChange::Kind::add, event(15, 4, "poweron")},
                                       {ListChange::Kind::remove, event(10, 1, "")},
                                       {ListChange::Kind::state, event(20, 3, "", std::nullopt, EventState::done)}};
    bool appended = false;
    ASSERT_FALSE(morrow::publish_changes(path_, 2, changes, publication, appended));
    ASSERT_TRUE(appended);
    ASSERT_FALSE(morrow::publish_changes(path_, 3, {{ListChange::Kind::add, event(5, 5, "wake", "early")}},
                                         publication, appended));
    ASSERT_TRUE(appended);
    EXPECT_EQ(shown(read(path_)), shown({event(5, 5, "wake", "early"), event(15, 4, "poweron"),
                                        event(20, 2, "sleep", std::nullopt),
                                        event(20, 3, "shutdown", "\xc3\xa4", EventState::done)}));
}

// A writer that died halfway through its append: readers stop before it;
// the next append, which knows where the last whole change ended, is
// written over it.
TEST_F(PublishedListTest, AChangeCutShortIsNotReadAndIsReplaced)
{
    Publication publication;
    ASSERT_FALSE(morrow::publish_whole(path_, kOrigin, 1, {event(10, 1, "wake")}, publication));
    Publication before = publication;
    bool appended = false;
    ASSERT_FALSE(morrow::publish_changes(path_, 2, {{ListChange::Kind::add, event(20, 2, "sleep")}}, publication,
                                         appended));
    std::string full = morrow::test::read_file(path_);
    for (std::size_t cut : {before.length + 3, full.size() - 1}) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(cut)), 0);
        EXPECT_EQ(shown(read(path_)), shown({event(10, 1, "wake")}));
    }
    Publication again = before;
    ASSERT_FALSE(morrow::publish_changes(path_, 2, {{ListChange::Kind::add, event(30, 3, "shutdown")}}, again,
                                         appended));
    ASSERT_TRUE(appended);
    EXPECT_EQ(shown(read(path_)), shown({event(10, 1, "wake"), event(30, 3, "shutdown")}));
}

// Appending only follows the file it was told of: another file in its
// place, or one with no room left for the changes, is to be written whole.
TEST_F(PublishedListTest, AnAppendOnlyFollowsTheFileItKnows)
{
    Publication publication, other;
    ASSERT_FALSE(morrow::publish_whole(path_, kOrigin, 1, {event(10, 1, "wake")}, publication));
    ASSERT_FALSE(morrow::publish_whole(path_, kOrigin, 1, {event(10, 1, "wake")}, other));
    bool appended = true;
    ASSERT_FALSE(morrow::publish_changes(path_, 2, {{ListChange::Kind::remove, event(10, 1, "")}}, publication,
                                         appended));
    EXPECT_FALSE(appended) << "appended to a file that replaced the one it knew";
    std::vector<ListChange> many;
    for (int i = 0; i < 5000; i++)
        many.push_back({ListChange::Kind::add, event(100 + i, 10 + i, "sleep", std::string(20, 'x'))});
    ASSERT_FALSE(morrow::publish_changes(path_, 2, many, other, appended));
    EXPECT_FALSE(appended) << "wrote past the room left for changes";
    EXPECT_EQ(read(path_).size(), 1u);
    std::vector<ListChange> some(many.begin(), many.begin() + 100);
    ASSERT_FALSE(morrow::publish_changes(path_, 2, some, other, appended));
    ASSERT_TRUE(appended);
    EXPECT_EQ(read(path_).size(), 101u);
    EXPECT_EQ(std::filesystem::file_size(path_), other.length) << "the file does not end with the last change";
    // Another list written into the same file, as cp writes over a file in
    // place: not appended to.
    Publication before = other;
    std::string bytes = morrow::test::read_file(path_);
    ASSERT_FALSE(morrow::publish_whole(dir_.file("elsewhere"), kOrigin, 1, {event(20, 2, "sleep")}, other));
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << morrow::test::read_file(dir_.file("elsewhere")) +
                                                                      std::string(bytes.size(), '\0');
    ASSERT_FALSE(morrow::publish_changes(path_, 3, some, before, appended));
    EXPECT_FALSE(appended) << "appended to another list written into the file";
}

TEST_F(PublishedListTest, AFileThatIsNotAPublishedListIsRefused)
{
    for (const std::string &bytes : {std::string(), std::string("morrowl2"), std::string(200, 'x')}) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
        std::vector<ScheduledEvent> events;
        bool missing = true;
        morrow::Origin origin;
        auto failure = morrow::read_published(path_, events, origin, missing);
        ASSERT_TRUE(failure);
        EXPECT_FALSE(missing);
        EXPECT_NE(failure->reason.find("not a published schedule"), std::string::npos) << failure->reason;
    }
    std::filesystem::remove(path_);
    std::vector<ScheduledEvent> events;
    bool missing = false;
    morrow::Origin origin;
    EXPECT_TRUE(morrow::read_published(path_, events, origin, missing));
    EXPECT_TRUE(missing);
}

}  // namespace
