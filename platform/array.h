// Lists of scheduled event records, as a copy of the schedule hands them
// out.
#pragma once

#include <vector>

#include "platform/event_record.h"

namespace morrow {

class Array : public Object {
public:
    explicit Array(std::vector<EventRecord> records)
        : Object(Lifetime::counted), records_(std::move(records)) {}

    const std::vector<EventRecord> &records() const { return records_; }

private:
    std::vector<EventRecord> records_;
};

}  // namespace morrow

using CFArrayRef = const morrow::Array *;

CFIndex CFArrayGetCount(CFArrayRef array);
// The record at the index, borrowed from the list; null outside 0 to
// count - 1.
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
