// Instants and date objects.
#pragma once

#include <cstdint>

#include "platform/object.h"

// Seconds since 2001-01-01 00:00:00 UTC.
using CFAbsoluteTime = double;

// Seconds from the Unix epoch to the reference date of CFAbsoluteTime
// (2001-01-01 00:00:00 UTC), the one place this number is written.
inline constexpr std::int64_t kUnixSecondsAtReference = 978307200;
inline constexpr CFAbsoluteTime kCFAbsoluteTimeIntervalSince1970 = kUnixSecondsAtReference;

namespace morrow {

class Date : public Object {
public:
    Date(Lifetime lifetime, CFAbsoluteTime at) : Object(lifetime), at_(at) {}

    CFAbsoluteTime at() const { return at_; }

private:
    CFAbsoluteTime at_;
};

}  // namespace morrow

using CFDateRef = const morrow::Date *;

// The current instant from the system clock, with sub-second precision.
CFAbsoluteTime CFAbsoluteTimeGetCurrent();

CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);
// kCFCompareGreaterThan when a is later than b.
CFComparisonResult CFDateCompare(CFDateRef a, CFDateRef b, void *context);
