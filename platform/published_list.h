// The list as every user reads it: a file beside the database, readable by
// all, that users who may not open the database read without taking any
// lock. A writer publishes its change after the commit, with the store's
// lock held (store_lock.h), so the file follows the commits in order: it
// holds the whole list as of one generation, followed by the changes of
// each later generation, written into the room left for them after it.
// When that room is full, or the file does not follow from what the lock
// file records, it is written whole under a temporary name and renamed
// into place. A reader takes the
// changes up to the last whole one: a change still being appended belongs
// to a command that has not finished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/schedule.h"
#include "platform/store_failure.h"

namespace morrow {

// One committed change to the list.
struct ListChange {
    enum class Kind : std::uint8_t { add = 1, remove = 2, state = 3, outcome = 4 };
    Kind kind;
    ScheduledEvent event;  // all of it for add; time, seq (and state, or outcome) otherwise
};

struct Publication {
    std::uint64_t inode = 0;
    std::uint64_t length = 0;   // where the last whole change ends
    std::uint64_t room = 0;     // where the room for changes ends
};

// Writes the whole list of `generation` in place of the file.
std::optional<Failure> publish_whole(const std::string &path, std::uint64_t generation,
                                     const std::vector<ScheduledEvent> &events, Publication &publication);

// Appends the changes of `generation` to the file as `publication` left it.
// False in `appended` when the file is not that one any more, or has no
// room left for them.
std::optional<Failure> publish_changes(const std::string &path, std::uint64_t generation,
                                       const std::vector<ListChange> &changes, Publication &publication,
                                       bool &appended);

// Whether this process last wrote changes to that file, which it then
// knows to be in place.
bool writing_to(const std::string &path, std::uint64_t inode);

// The list as published, in time order. A missing file fails with ENOENT's
// reason and `missing` set.
std::optional<Failure> read_published(const std::string &path, std::vector<ScheduledEvent> &events, bool &missing);

}  // namespace morrow
