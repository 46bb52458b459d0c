// Time zones: UTC offsets and abbreviations at any instant, and the instant
// at which a local wall-clock reading occurs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/object.h"

namespace morrow {

// Instants and wall-clock readings here are whole seconds since
// 2001-01-01 00:00:00, in UTC and in local time respectively.
class TimeZone : public Object {
public:
    enum class Kind { utc, system };

    // The system zone is the one the C library uses: TZ, else
    // /etc/localtime, from the system's time zone database. It is read
    // anew when the object is made.
    TimeZone(Lifetime lifetime, Kind kind);

    std::int64_t offset_at(std::int64_t instant) const;
    std::string abbreviation_at(std::int64_t instant) const;

    // A reading that occurs twice gives the occurrence whose offset is
    // `preferred`, else the first one; a reading skipped by a clock change
    // is moved forward by the length of the gap.
    std::int64_t instant_of(std::int64_t wall,
                            std::optional<std::int64_t> preferred = std::nullopt) const;

    static const TimeZone &utc();

private:
    Kind kind_;
};

}  // namespace morrow

using CFTimeZoneRef = const morrow::TimeZone *;

CFTimeZoneRef CFTimeZoneCopyDefault();
