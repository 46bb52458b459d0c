// Lists of scheduled event records, as a copy of the schedule hands them
// out.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/event_record.h"

namespace morrow {

class StringPool;

// The records of one state of the list. Filled once, then never changed:
// copies of the list share it, and the next state is made beside it.
class EventList {
public:
    EventList();

    // Each distinct name is one string for the list and the states made
    // from it, and a type word is the built-in constant, so a record costs
    // no allocation of its own.
    void add(std::optional<CFAbsoluteTime> time, std::optional<std::string_view> scheduled_by,
             std::optional<std::string_view> event_type);

    // The same records without the one at the index.
    std::shared_ptr<const EventList> without(std::size_t index) const;

    const std::vector<EventRecord> &records() const { return records_; }

private:
    std::vector<EventRecord> records_;
    std::shared_ptr<StringPool> strings_;
};

class Array : public Object {
public:
    explicit Array(std::shared_ptr<const EventList> list)
        : Object(Lifetime::counted), list_(std::move(list)) {}

    const std::vector<EventRecord> &records() const { return list_->records(); }

private:
    std::shared_ptr<const EventList> list_;
};

}  // namespace morrow

using CFArrayRef = const morrow::Array *;

CFIndex CFArrayGetCount(CFArrayRef array);
// The record at the index, borrowed from the list; null outside 0 to
// count - 1.
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
