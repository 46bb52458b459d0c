#include "platform/published_list.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/published_bytes.h"
#include "platform/store_file.h"

namespace morrow {
namespace {

constexpr char kMagic[8] = {'m', 'o', 'r', 'r', 'o', 'w', 'l', '2'};
constexpr std::uint32_t kChangeMark = 0x6d636867;  // "mchg"
// Room left for changes after the whole list, as a hole of zeros, as large
// as the list and at least this: a change written into it leaves the
// file's size as it is, so that appending dirties no inode that the next
// commit's sync would write to the file system's journal too; and the list
// is written whole again, when the room is full, once per as many changes
// as it has events, or more.
constexpr std::uint64_t kLeastRoomForChanges = 64 * 1024;

struct Header {
    char magic[8];
    std::uint64_t generation;
    std::uint64_t count;
    std::uint64_t bytes;  // of the records that follow
    std::uint64_t checksum;
};

struct ChangeHeader {
    std::uint32_t mark;
    std::uint32_t bytes;  // of the changes that follow
    std::uint64_t generation;
    std::uint64_t checksum;
};

// An event's outcome: whether it has one, and then the outcome, when the
// machine came up (NaN for never said) and the reason.
void put_outcome(std::string &out, const std::optional<EventOutcome> &outcome)
{
    put_bytes(out, static_cast<std::uint8_t>(outcome.has_value()));
    if (!outcome)
        return;
    put_bytes(out, static_cast<std::uint8_t>(outcome->outcome));
    put_bytes(out, outcome->came_up.value_or(NAN));
    put_bytes(out, static_cast<std::uint32_t>(outcome->reason.size()));
    out += outcome->reason;
}

void put_event(std::string &out, const ScheduledEvent &event)
{
    put_bytes(out, event.time);
    put_bytes(out, event.seq);
    put_bytes(out, static_cast<std::uint8_t>(event.state));
    put_bytes(out, static_cast<std::uint8_t>(event.scheduled_by.has_value()));
    put_bytes(out, static_cast<std::uint32_t>(event.event_type.size()));
    put_bytes(out, static_cast<std::uint32_t>(event.scheduled_by ? event.scheduled_by->size() : 0));
    out += event.event_type;
    if (event.scheduled_by)
        out += *event.scheduled_by;
    put_outcome(out, event.outcome);
}

class Reader : public ByteReader {
public:
    using ByteReader::ByteReader;

    bool event(ScheduledEvent &event)
    {
        std::uint8_t state = 0, named = 0;
        std::uint32_t type_size = 0, name_size = 0;
        if (!get(event.time) || !get(event.seq) || !get(state) || !get(named) || !get(type_size) ||
            !get(name_size) || state > static_cast<std::uint8_t>(EventState::missed) ||
            !text(type_size, event.event_type))
            return false;
        event.state = static_cast<EventState>(state);
        event.scheduled_by.reset();
        if (named && !text(name_size, event.scheduled_by.emplace()))
            return false;
        return outcome(event.outcome);
    }

    bool outcome(std::optional<EventOutcome> &outcome)
    {
        std::uint8_t has = 0, word = 0;
        double came_up = NAN;
        std::uint32_t size = 0;
        outcome.reset();
        if (!get(has) || has > 1)
            return false;
        if (!has)
            return true;
        if (!get(word) || word > static_cast<std::uint8_t>(Outcome::unknown) || !get(came_up) || !get(size))
            return false;
        outcome.emplace(EventOutcome{static_cast<Outcome>(word), std::nullopt, {}});
        if (!std::isnan(came_up))
            outcome->came_up = came_up;
        return text(size, outcome->reason);
    }
};

struct KeyHash {
    std::size_t operator()(const std::pair<double, std::int64_t> &key) const
    {
        return std::hash<double>()(key.first) * 31 + std::hash<std::int64_t>()(key.second);
    }
};

// The file this process last appended to stays mapped for the next
// change: a process that makes many (morrowclear) writes to the same file
// each time. Written through memory, the file's times change once a page
// rather than at every change: a changed inode would go to the file
// system's journal with the next commit's sync.
struct Kept {
    std::string path;
    std::uint64_t inode = 0;
    char *room = nullptr;
    std::size_t size = 0;
};
Kept kept;

}  // namespace

bool writing_to(const std::string &path, std::uint64_t inode)
{
    return kept.room && kept.inode == inode && kept.path == path;
}

std::optional<Failure> publish_whole(const std::string &path, std::uint64_t generation,
                                     const std::vector<ScheduledEvent> &events, Publication &publication)
{
    std::string records;
    records.reserve(events.size() * 40);
    for (const ScheduledEvent &event : events)
        put_event(records, event);
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.generation = generation;
    header.count = events.size();
    header.bytes = records.size();
    header.checksum = published_checksum(reinterpret_cast<const char *>(&header), offsetof(Header, checksum));
    header.checksum = published_checksum(records.data(), records.size(), header.checksum);
    std::string file(reinterpret_cast<const char *>(&header), sizeof header);
    file += records;

    std::string temporary = path + ".new-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errno_failure("cannot create", temporary);
    struct stat status {};
    std::optional<Failure> failure;
    if (fchmod(fd, kListMode) != 0)
        failure = errno_failure("cannot set the mode of", temporary);
    else if (!write_all(fd, file, 0))
        failure = errno_failure("cannot write", temporary);
    else if (ftruncate(fd, static_cast<off_t>(file.size() + std::max<std::size_t>(file.size(), kLeastRoomForChanges))) !=
             0)
        failure = errno_failure("cannot size", temporary);
    else if (fstat(fd, &status) != 0)
        failure = errno_failure("cannot stat", temporary);
    if (close(fd) != 0 && !failure)
        failure = errno_failure("cannot close", temporary);
    if (!failure && rename(temporary.c_str(), path.c_str()) != 0)
        failure = errno_failure("cannot rename into place", path);
    if (failure) {
        unlink(temporary.c_str());
        return failure;
    }
    publication = {static_cast<std::uint64_t>(status.st_ino), file.size(), static_cast<std::uint64_t>(status.st_size)};
    return std::nullopt;
}

std::optional<Failure> publish_changes(const std::string &path, std::uint64_t generation,
                                       const std::vector<ListChange> &changes, Publication &publication,
                                       bool &appended)
{
    appended = false;
    if (publication.inode == 0)
        return std::nullopt;
    if (kept.path != path || kept.inode != publication.inode || kept.size != publication.room) {
        if (kept.room)
            munmap(kept.room, kept.size);
        kept = {};
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return errno == ENOENT ? std::nullopt : std::optional(errno_failure("cannot open", path));
        struct stat status {};
        std::optional<Failure> failure;
        void *room = MAP_FAILED;
        if (fstat(fd, &status) != 0)
            failure = errno_failure("cannot stat", path);
        else if (static_cast<std::uint64_t>(status.st_ino) == publication.inode &&
                 static_cast<std::uint64_t>(status.st_size) == publication.room &&
                 (room = mmap(nullptr, publication.room, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED)
            failure = errno_failure("cannot map", path);
        close(fd);
        if (failure || room == MAP_FAILED)
            return failure;
        kept = {path, publication.inode, static_cast<char *>(room), static_cast<std::size_t>(publication.room)};
    }
    std::string body;
    for (const ListChange &change : changes) {
        put_bytes(body, change.kind);
        if (change.kind == ListChange::Kind::add) {
            put_event(body, change.event);
        } else {
            put_bytes(body, change.event.time);
            put_bytes(body, change.event.seq);
            if (change.kind == ListChange::Kind::state)
                put_bytes(body, static_cast<std::uint8_t>(change.event.state));
            else if (change.kind == ListChange::Kind::outcome)
                put_outcome(body, change.event.outcome);
        }
    }
    ChangeHeader header{kChangeMark, static_cast<std::uint32_t>(body.size()), generation, 0};
    header.checksum = published_checksum(reinterpret_cast<const char *>(&header), offsetof(ChangeHeader, checksum));
    header.checksum = published_checksum(body.data(), body.size(), header.checksum);
    std::string frame(reinterpret_cast<const char *>(&header), sizeof header);
    frame += body;
    if (publication.length + frame.size() > publication.room)
        return std::nullopt;
    // Written where the last whole change ends, over whatever a writer that
    // died in the middle of its append left; readers stop at anything past
    // it that is not a whole, later change.
    std::memcpy(kept.room + publication.length, frame.data(), frame.size());
    publication.length += frame.size();
    appended = true;
    // Writing through memory tells no one: closing the file opened for
    // writing is the notice (inotify's IN_CLOSE_WRITE) that a watcher of the
    // list waits for, and changes nothing on the file.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || close(fd) != 0)
        return errno_failure("cannot tell of a change to", path);
    return std::nullopt;
}

std::optional<Failure> read_published(const std::string &path, std::vector<ScheduledEvent> &events, bool &missing)
{
    events.clear();
    missing = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        return errno_failure("cannot open", path);
    }
    std::string file;
    std::optional<Failure> failure = read_all(fd, path, file);
    close(fd);
    if (failure)
        return failure;

    Failure damaged{kPowerEventStoreFailed, path + ": not a published schedule, or damaged"};
    Header header{};
    if (file.size() < sizeof header)
        return damaged;
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.bytes > file.size() - sizeof header)
        return damaged;
    const char *records = file.data() + sizeof header;
    std::uint64_t sum = published_checksum(reinterpret_cast<const char *>(&header), offsetof(Header, checksum));
    if (published_checksum(records, header.bytes, sum) != header.checksum || header.count > header.bytes)
        return damaged;
    events.reserve(header.count);
    Reader whole(records, header.bytes);
    for (std::uint64_t i = 0; i < header.count; i++)
        if (!whole.event(events.emplace_back()))
            return damaged;
    if (!whole.done())
        return damaged;

    using Key = std::pair<double, std::int64_t>;
    std::unordered_set<Key, KeyHash> removed;
    std::unordered_map<Key, EventState, KeyHash> states;
    std::unordered_map<Key, std::optional<EventOutcome>, KeyHash> outcomes;
    std::vector<ScheduledEvent> added;
    std::uint64_t generation = header.generation;
    const char *at = records + header.bytes, *end = file.data() + file.size();
    for (;;) {
        ChangeHeader change{};
        if (static_cast<std::size_t>(end - at) < sizeof change)
            break;
        std::memcpy(&change, at, sizeof change);
        if (change.mark != kChangeMark || change.bytes > static_cast<std::size_t>(end - at) - sizeof change)
            break;
        const char *body = at + sizeof change;
        sum = published_checksum(reinterpret_cast<const char *>(&change), offsetof(ChangeHeader, checksum));
        // A change still being written, or left half written: the last.
        if (published_checksum(body, change.bytes, sum) != change.checksum || change.generation <= generation)
            break;
        generation = change.generation;
        Reader reader(body, change.bytes);
        while (!reader.done()) {
            ListChange::Kind kind{};
            ScheduledEvent event{};
            if (!reader.get(kind))
                return damaged;
            if (kind == ListChange::Kind::add) {
                if (!reader.event(event))
                    return damaged;
                added.push_back(std::move(event));
                continue;
            }
            if (!reader.get(event.time) || !reader.get(event.seq))
                return damaged;
            if (kind == ListChange::Kind::remove) {
                removed.insert({event.time, event.seq});
            } else if (kind == ListChange::Kind::state) {
                std::uint8_t state = 0;
                if (!reader.get(state) || state > static_cast<std::uint8_t>(EventState::missed))
                    return damaged;
                states[{event.time, event.seq}] = static_cast<EventState>(state);
            } else if (kind == ListChange::Kind::outcome) {
                if (!reader.outcome(outcomes[{event.time, event.seq}]))
                    return damaged;
            } else {
                return damaged;
            }
        }
        at = body + change.bytes;
    }
    if (removed.empty() && states.empty() && outcomes.empty() && added.empty())
        return std::nullopt;

    auto before = [](const ScheduledEvent &a, const ScheduledEvent &b) {
        return a.time < b.time || (a.time == b.time && a.seq < b.seq);
    };
    std::sort(added.begin(), added.end(), before);
    std::vector<ScheduledEvent> merged;
    merged.reserve(events.size() + added.size());
    std::merge(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()),
               std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
               std::back_inserter(merged), before);
    events.clear();
    for (ScheduledEvent &event : merged) {
        Key key{event.time, event.seq};
        if (removed.count(key))
            continue;
        if (auto state = states.find(key); state != states.end())
            event.state = state->second;
        if (auto outcome = outcomes.find(key); outcome != outcomes.end())
            event.outcome = outcome->second;
        events.push_back(std::move(event));
    }
    return std::nullopt;
}

}  // namespace morrow
