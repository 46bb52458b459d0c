// Lists of scheduled event records, as a copy of the schedule hands them
// out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/event_record.h"

namespace morrow {

class StringPool;

// The records of one state of the list. Filled once, then never changed:
// copies of the list share it, and the next state, less one record, is a
// view of the same records, so that taking records off one by one from the
// front costs nothing that grows with the list.
class EventList {
public:
    EventList();

    // Each distinct name is one string for the list and the states made
    // from it, and a type word is the built-in constant, so a record costs
    // no allocation of its own. `key` tells records of the same time apart
    // for position_of(); records are added in (time, key) order.
    void add(std::optional<CFAbsoluteTime> time, std::int64_t key, std::optional<std::string_view> scheduled_by,
             std::optional<std::string_view> event_type);

    std::size_t size() const;
    const EventRecord &at(std::size_t index) const;

    // The same records without the one at the index.
    std::shared_ptr<const EventList> without(std::size_t index) const;

    // The index of the record with this time and key; nullopt when there
    // is none.
    std::optional<std::size_t> position_of(CFAbsoluteTime time, std::int64_t key) const;

private:
    struct Records {
        std::vector<EventRecord> records;
        std::vector<std::pair<CFAbsoluteTime, std::int64_t>> keys;
    };

    // Where the record at the index is among all the records.
    std::size_t base_of(std::size_t index) const;

    std::shared_ptr<Records> all_;
    std::size_t first_ = 0;  // the records before it are gone
    // Records gone after first_, in order; shared with the state it came
    // from until one more goes.
    std::shared_ptr<const std::vector<std::size_t>> gone_;
    std::shared_ptr<StringPool> strings_;
};

class Array : public Object {
public:
    explicit Array(std::shared_ptr<const EventList> list)
        : Object(Lifetime::counted), list_(std::move(list)) {}

    const EventList &list() const { return *list_; }

private:
    std::shared_ptr<const EventList> list_;
};

}  // namespace morrow

using CFArrayRef = const morrow::Array *;

CFIndex CFArrayGetCount(CFArrayRef array);
// The record at the index, borrowed from the list; null outside 0 to
// count - 1.
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
