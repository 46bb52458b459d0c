// Immutable strings. Characters are held as UTF-8, so two strings hold the
// same characters exactly when their bytes are equal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/object.h"

namespace morrow {

class String : public Object {
public:
    String(Lifetime lifetime, std::string utf8) : Object(lifetime), utf8_(std::move(utf8)) {}

    const std::string &utf8() const { return utf8_; }

private:
    std::string utf8_;
};

// The text with each control character (C0 and DEL) shown as '?': a name
// or a calendar shown in a listing or a message can then neither forge
// lines nor drive the terminal.
std::string printable(std::string_view text);

}  // namespace morrow

using CFStringRef = const morrow::String *;
using CFStringEncoding = std::uint32_t;
inline constexpr CFStringEncoding kCFStringEncodingMacRoman = 0;

// A new string from the bytes up to the terminating zero byte, or null for
// a null pointer or an encoding other than Mac OS Roman.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char *bytes,
                                      CFStringEncoding encoding);

// Literal comparison: kCFCompareEqualTo exactly when both hold the same
// characters. The options are accepted for the calling convention; no
// option changes the comparison.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);

// A built-in constant string for an ASCII literal, made once and never
// released.
#define CFSTR(literal)                                                          \
    ([]() -> CFStringRef {                                                      \
        static const morrow::String constant(morrow::Object::Lifetime::unowned, \
                                             literal);                          \
        return &constant;                                                       \
    }())
