// Reference-counted platform objects and the types shared by every
// operation of the platform layer.
#pragma once

#include <cstdint>

namespace morrow {

// Base of every platform object. An object handed out by a Create or Copy
// call is counted and deleted on its last release. Built-in constants and
// values held inside a list or record are not counted: they live as long
// as their owner, and releasing one is a no-op.
class Object {
public:
    enum class Lifetime { counted, unowned };

    explicit Object(Lifetime lifetime) : counted_(lifetime == Lifetime::counted) {}
    // A copy is a new object: it starts with one reference of its own.
    Object(const Object &other) noexcept : counted_(other.counted_) {}
    Object &operator=(const Object &) noexcept { return *this; }
    virtual ~Object() = default;

    void release() const;

private:
    mutable long references_ = 1;
    bool counted_;
};

}  // namespace morrow

using CFTypeRef = const morrow::Object *;
using CFIndex = std::int64_t;
using Boolean = unsigned char;
using CFOptionFlags = unsigned long;

// Only the default allocator exists; the argument is kept so that calls
// read as the creating calls they are.
using CFAllocatorRef = const void *;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

enum CFComparisonResult : CFIndex {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1,
};

// Drops one reference to an object from a Create or Copy call.
void CFRelease(CFTypeRef object);
