// Time zones: UTC offsets and abbreviations at any instant, and the instant
// at which a local wall-clock reading occurs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/object.h"

namespace morrow {

// How a zone's rules are read and applied (platform/zone_rules.h).
class ZoneRules;

// Instants and wall-clock readings here are whole seconds since
// 2001-01-01 00:00:00, in UTC and in local time respectively.
class TimeZone : public Object {
public:
    enum class Kind { utc, system, named };

    // The system zone is the one the C library uses: TZ, else
    // /etc/localtime, from the system's time zone database. Its rules are
    // read when the object first converts a time, and kept for its life;
    // rules read through the C library's own state (forms of TZ that the
    // zone file reader does not take) follow TZ as of the last such read.
    TimeZone(Lifetime lifetime, Kind kind);
    // A named zone, with the rules already read (create_named_zone).
    TimeZone(Lifetime lifetime, std::unique_ptr<const ZoneRules> rules);
    ~TimeZone() override;

    std::int64_t offset_at(std::int64_t instant) const;
    std::string abbreviation_at(std::int64_t instant) const;

    // A reading that occurs twice gives the occurrence whose offset is
    // `preferred`, else the first one; a reading skipped by a clock change
    // is moved forward by the length of the gap.
    std::int64_t instant_of(std::int64_t wall,
                            std::optional<std::int64_t> preferred = std::nullopt) const;

    static const TimeZone &utc();

private:
    const ZoneRules &rules() const;

    Kind kind_;
    mutable std::unique_ptr<const ZoneRules> rules_;
};

}  // namespace morrow

using CFTimeZoneRef = const morrow::TimeZone *;

CFTimeZoneRef CFTimeZoneCopyDefault();

namespace morrow {

// A counted zone of the system's time zone database by its name there
// ("Europe/Berlin"), read by CCTZ; null for a name that no zone file has, or
// that could name a file outside the database (an absolute path, a "." or
// ".." component). Defined with the CCTZ reader, so that programs that
// never name a zone do not load CCTZ.
CFTimeZoneRef create_named_zone(std::string_view name);

}  // namespace morrow
