/*
 * Makes counted date objects and reads or compares the instants they hold; the allocator and the
 * comparison context are ignored.
 */
#include "platform/date.h"

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at)
{
    return new morrow::Date(morrow::Object::Lifetime::counted, at);
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date)
{
    return date->at();
}

CFComparisonResult CFDateCompare(CFDateRef a, CFDateRef b, void *)
{
    if (a->at() > b->at())
        return kCFCompareGreaterThan;
    return a->at() < b->at() ? kCFCompareLessThan : kCFCompareEqualTo;
}
