/*
 * Converts Mac OS Roman bytes to UTF-8 when a string is made, so comparing needs no decoding, and
 * masks control characters for display.
 */
#include "platform/string.h"

#include "platform/mac_roman.h"

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *bytes,
                                      CFStringEncoding encoding)
{
    if (!bytes || encoding != kCFStringEncodingMacRoman)
        return nullptr;
    return new morrow::String(morrow::Object::Lifetime::counted,
                              morrow::mac_roman_to_utf8(bytes));
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags)
{
    int order = a->utf8().compare(b->utf8());
    if (order < 0)
        return kCFCompareLessThan;
    return order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

std::string morrow::printable(std::string_view text)
{
    std::string shown(text);
    // Without the cast, bytes from 0x80 up could be negative and turn into '?', breaking UTF-8
    // characters.
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}
