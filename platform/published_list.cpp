/*
 * Keeps the published list as one file: a header and every event's record, followed by appended
 * changes. publish_whole writes the first part and fills in the Publication; publish_changes
 * appends a frame where that says the last one ended, or leaves appended false so that the caller
 * can write the list whole. read_published checks the whole list, gathers the frames up to the
 * first that does not hold, and merges them in. The writers share one open descriptor in kept.
 * put_event and put_outcome must stay in step with Reader's event and outcome.
 */
#include "platform/published_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/store_file.h"

namespace morrow {
namespace {

constexpr char kMagic[8] = {'m', 'o', 'r', 'r', 'o', 'w', 'l', '3'};
constexpr std::uint32_t kChangeMark = 0x6d636867;  // "mchg"
// Changes are appended until they take as much room as the whole list, and
// at least this much: the list is then written whole about once per as
// many changes as it has events, so that work is constant per change.
constexpr std::uint64_t kLeastRoomForChanges = 64 * 1024;

// Written to the file as raw bytes: 4 + 4 + 8 + 8 makes 24, with no padding. The checksum stands
// last so that it can cover the 16 bytes before it.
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
    // A single zero byte stands for no outcome, and nothing follows it.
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
    // The flag keeps an absent name apart from an empty one; both have size 0.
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
        // The state is checked against the last one known before it is cast; a state added after
        // missed needs this bound raised, here and in read_published.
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
        // Cleared first, so a zero flag also takes away an outcome that the caller's object
        // already held.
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

// The file this process last appended to stays open for the next change:
// a process that makes many (morrowclear) appends to the same file.
struct Kept {
    std::string path;
    std::uint64_t inode = 0;
    int fd = -1;
    std::uint64_t length = 0;  // where this process's last change ended

    void reset()
    {
        if (fd >= 0)
            close(fd);
        *this = Kept{};
    }
};
// Shared by publish_whole, which clears it, and publish_changes, which fills it through
// open_to_append and sets the length after each write.
Kept kept;

// The whole list's header: its magic, origin, generation, count and size
// of records, and the checksum over them and the records.
constexpr std::size_t kHeaderSize = sizeof kMagic + 40 + 4 * sizeof(std::uint64_t);

// Whether the file at `path` is the one `publication` names, with the
// whole list it was written with; opened for appending when it is.
std::optional<Failure> open_to_append(const std::string &path, const Publication &publication, bool &ready)
{
    // Not ready without a failure means that the caller must write the list whole.
    ready = false;
    if (publication.inode == 0)
        return std::nullopt;
    struct stat opened {}, named {};
    // A file this process appended the last change to is as it left it
    // when it is still in place with that length.
    if (kept.path == path && kept.inode == publication.inode && kept.length == publication.length) {
        ready = lstat(path.c_str(), &named) == 0 && static_cast<std::uint64_t>(named.st_ino) == kept.inode &&
                static_cast<std::uint64_t>(named.st_size) == kept.length;
        if (ready)
            return std::nullopt;
    }
    if (kept.path != path || kept.inode != publication.inode) {
        kept.reset();
        // A link in the file's place fails with ELOOP and, like a missing file, only makes it not
        // ready.
        int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT || errno == ELOOP ? std::nullopt
                                                     : std::optional(errno_failure("cannot open", path));
        // The length stays 0 here, so the shortcut above opens only after an append has succeeded.
        kept = {path, publication.inode, fd};
    }
    if (fstat(kept.fd, &opened) != 0)
        return errno_failure("cannot stat", path);
    std::uint64_t checksum = 0;
    // An inode number can be used again after a file is deleted, so the number alone does not
    // identify the list. The checksum in the header must match too: it sits at 8 + 40 + 32 - 8 =
    // 72. The file may be longer than publication.length but not shorter.
    ready = lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
            static_cast<std::uint64_t>(opened.st_ino) == publication.inode &&
            static_cast<std::uint64_t>(opened.st_size) >= publication.length &&
            pread(kept.fd, &checksum, sizeof checksum, kHeaderSize - sizeof checksum) ==
                static_cast<ssize_t>(sizeof checksum) &&
            checksum == publication.checksum;
    if (!ready)
        kept.reset();
    return std::nullopt;
}

}  // namespace

// The events must come ordered by time, then seq: nothing here sorts them, and read_published
// merges changes in on that order. publication is set only once the file is in place.
std::optional<Failure> publish_whole(const std::string &path, const Origin &origin, std::uint64_t generation,
                                     const std::vector<ScheduledEvent> &events, Publication &publication)
{
    std::string records;
    records.reserve(events.size() * 40);
    for (const ScheduledEvent &event : events)
        put_event(records, event);
    std::string file(kMagic, sizeof kMagic);
    put_origin(file, origin);
    put_bytes(file, generation);
    put_bytes(file, static_cast<std::uint64_t>(events.size()));
    put_bytes(file, static_cast<std::uint64_t>(records.size()));
    // The inner call's result seeds the outer one, which makes one checksum over header and
    // records although the checksum itself is stored between them.
    std::uint64_t checksum = published_checksum(records.data(), records.size(),
                                                published_checksum(file.data(), file.size()));
    put_bytes(file, checksum);
    file += records;
    // The new file has another inode, so the descriptor of the old one is of no more use.
    kept.reset();
    std::uint64_t inode = 0;
    if (auto failure = replace_file(path, file, inode))
        return failure;
    publication = {inode, file.size(), file.size(), checksum};
    return std::nullopt;
}

// Ends in one of three ways: a failure, success with appended true, or neither, when the changes
// do not fit or the file is not the expected one. publication moves on only when the frame is
// written.
std::optional<Failure> publish_changes(const std::string &path, std::uint64_t generation,
                                       const std::vector<ListChange> &changes, Publication &publication,
                                       bool &appended)
{
    appended = false;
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
    // Covers mark, bytes and generation, so a damaged size is caught as well as a damaged body.
    header.checksum = published_checksum(reinterpret_cast<const char *>(&header), offsetof(ChangeHeader, checksum));
    header.checksum = published_checksum(body.data(), body.size(), header.checksum);
    std::string frame(reinterpret_cast<const char *>(&header), sizeof header);
    frame += body;
    // All changes since the whole list count, this one included. A list of 10,000 bytes may gain
    // 65,536 bytes of changes and one of 200,000 bytes may gain 200,000; a byte more leaves
    // appended false.
    if (publication.length + frame.size() - publication.base > std::max(publication.base, kLeastRoomForChanges))
        return std::nullopt;
    bool ready = false;
    if (auto failure = open_to_append(path, publication, ready); failure || !ready)
        return failure;
    // Written where the last whole change ends. A write cut short leaves a
    // change that readers do not take, and a file longer than the state
    // says, which the next writer then writes whole.
    if (!write_all(kept.fd, frame, static_cast<off_t>(publication.length))) {
        // Built before the reset, whose close could change errno.
        Failure failure = errno_failure("cannot append to", path);
        kept.reset();
        return failure;
    }
    publication.length += frame.size();
    kept.length = publication.length;
    appended = true;
    return std::nullopt;
}

// events may hold part of the list after a failure. origin is only read here; comparing it with
// the present database and boot is left to the caller.
std::optional<Failure> read_published(const std::string &path, std::vector<ScheduledEvent> &events, Origin &origin,
                                      bool &missing)
{
    events.clear();
    std::string file;
    if (auto failure = read_published_file(path, file, missing))
        return failure;

    Failure damaged{kPowerEventStoreFailed, path + ": not a published schedule, or damaged"};
    ByteReader header(file.data(), file.size());
    char magic[sizeof kMagic];
    std::uint64_t generation = 0, count = 0, bytes = 0, checksum = 0;
    if (!header.get(magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0 || !get_origin(header, origin) ||
        !header.get(generation) || !header.get(count) || !header.get(bytes))
        return damaged;
    std::size_t summed = static_cast<std::size_t>(header.at() - file.data());
    if (!header.get(checksum))
        return damaged;
    const char *records = header.at();
    const char *end = file.data() + file.size();
    // bytes is checked first, as the checksum runs over that many. Each record takes more than one
    // byte, so a count above bytes cannot be true and must not reach reserve.
    if (bytes > static_cast<std::uint64_t>(end - records) || count > bytes ||
        published_checksum(records, bytes, published_checksum(file.data(), summed)) != checksum)
        return damaged;
    events.reserve(count);
    Reader whole(records, bytes);
    for (std::uint64_t i = 0; i < count; i++)
        if (!whole.event(events.emplace_back()))
            return damaged;
    if (!whole.done())
        return damaged;

    using Key = std::pair<double, std::int64_t>;
    std::unordered_set<Key, KeyHash> removed;
    // Later frames overwrite earlier entries for the same event, so the last state and the last
    // outcome hold.
    std::unordered_map<Key, EventState, KeyHash> states;
    std::unordered_map<Key, std::optional<EventOutcome>, KeyHash> outcomes;
    std::vector<ScheduledEvent> added;
    const char *at = records + bytes;
    for (;;) {
        ChangeHeader change{};
        // A frame that is cut off, has another mark or fails its checksum ends the reading without
        // an error, and the frames before it still count.
        if (static_cast<std::size_t>(end - at) < sizeof change)
            break;
        std::memcpy(&change, at, sizeof change);
        if (change.mark != kChangeMark || change.bytes > static_cast<std::size_t>(end - at) - sizeof change)
            break;
        const char *body = at + sizeof change;
        std::uint64_t sum = published_checksum(reinterpret_cast<const char *>(&change), offsetof(ChangeHeader, checksum));
        // A change still being written, or left half written: the last.
        if (published_checksum(body, change.bytes, sum) != change.checksum || change.generation <= generation)
            break;
        generation = change.generation;
        Reader reader(body, change.bytes);
        // Past the checksum the frame is known to be whole, so contents that cannot be read mean
        // damage, not an unfinished write.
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
    // Frames come in the order of the changes, not of time, and std::merge needs both sides
    // sorted.
    std::sort(added.begin(), added.end(), before);
    std::vector<ScheduledEvent> merged;
    merged.reserve(events.size() + added.size());
    std::merge(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()),
               std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
               std::back_inserter(merged), before);
    events.clear();
    for (ScheduledEvent &event : merged) {
        Key key{event.time, event.seq};
        // A removal wins wherever it stood, so an event added and removed by changes is gone; a
        // key must therefore not be added again after its removal.
        if (removed.count(key))
            continue;
        // Looked up for added events too, as their state may have changed in a later frame.
        if (auto state = states.find(key); state != states.end())
            event.state = state->second;
        if (auto outcome = outcomes.find(key); outcome != outcomes.end())
            event.outcome = outcome->second;
        events.push_back(std::move(event));
    }
    return std::nullopt;
}

}  // namespace morrow
