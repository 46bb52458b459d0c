// Lists of scheduled event records, as a copy of the schedule hands them
// out.
#pragma once

#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/event_record.h"

namespace morrow {

class Array : public Object {
public:
    Array() : Object(Lifetime::counted) {}

    // A copy of a long list costs little per record: each distinct name
    // is one string for the whole list, and a type word is the built-in
    // constant.
    void add(std::optional<CFAbsoluteTime> time, std::optional<std::string_view> scheduled_by,
             std::optional<std::string_view> event_type);

    const std::vector<EventRecord> &records() const { return records_; }

private:
    const String *intern(std::string_view text);

    std::vector<EventRecord> records_;
    std::deque<String> strings_;  // a deque never moves what it holds
    std::unordered_map<std::string_view, const String *> by_text_;
};

}  // namespace morrow

using CFArrayRef = const morrow::Array *;

CFIndex CFArrayGetCount(CFArrayRef array);
// The record at the index, borrowed from the list; null outside 0 to
// count - 1.
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
