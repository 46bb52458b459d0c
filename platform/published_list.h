// The list as every user reads it: a file beside the database, readable by
// all, that users who may not open the database read without taking any
// lock. A writer publishes its change after the commit, with the store's
// lock held (store_lock.h), so the file follows the commits in order: it
// holds the whole list as of one generation, followed by the changes of
// each later generation, appended with pwrite. When those changes come to
// as much as the whole list, or the file is not the one the lock file's
// state names, it is written whole under a temporary name and renamed
// into place. A reader takes the changes up to the last whole one: a
// change still being appended belongs to a command that has not finished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/published_bytes.h"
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
    std::uint64_t length = 0;    // where the last whole change ends
    std::uint64_t base = 0;      // where the whole list ends
    std::uint64_t checksum = 0;  // the whole list's
};

// Writes the whole list of `generation` in place of the file.
std::optional<Failure> publish_whole(const std::string &path, const Origin &origin, std::uint64_t generation,
                                     const std::vector<ScheduledEvent> &events, Publication &publication);

// Appends the changes of `generation` to the file as `publication` left
// it, over whatever a writer that died in the middle of its append left
// after the last whole change. False in `appended` when the file is not
// that one any more (another file in its place, or another list written
// into it), or the changes after the whole list would outgrow it: it is
// then to be written whole. A write that fails is a failure with its
// reason.
std::optional<Failure> publish_changes(const std::string &path, std::uint64_t generation,
                                       const std::vector<ListChange> &changes, Publication &publication,
                                       bool &appended);

// The list as published, in time order, and what it was derived from. A
// missing file fails with `missing` set.
std::optional<Failure> read_published(const std::string &path, std::vector<ScheduledEvent> &events, Origin &origin,
                                      bool &missing);

}  // namespace morrow
