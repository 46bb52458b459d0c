// The rules of the system time zone, as two readers give them: the C
// library, through its process-wide state, and CCTZ, which loads the zone
// file once and looks instants up in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace morrow {

// Instants and readings as in TimeZone.
class ZoneRules {
public:
    virtual ~ZoneRules() = default;
    virtual std::int64_t offset_at(std::int64_t instant) const = 0;
    virtual std::string abbreviation_at(std::int64_t instant) const = 0;
    virtual std::int64_t instant_of(std::int64_t wall, std::optional<std::int64_t> preferred) const = 0;
};

// TZ as the C library reads it; every form of TZ works.
std::unique_ptr<const ZoneRules> libc_zone_rules();

// TZ as CCTZ reads it, or null for a form that the C library would read
// some other way: a POSIX rule string, an unknown name, an empty TZ.
std::unique_ptr<const ZoneRules> cctz_zone_rules();

// The reader that the program was linked with: CCTZ, falling back to the C
// library, from platform/system_zone.cpp; a program that converts at most a
// few times links platform/system_zone_libc.cpp instead, and so starts
// without loading CCTZ and the shared C++ library that it needs.
std::unique_ptr<const ZoneRules> system_zone_rules();

}  // namespace morrow
