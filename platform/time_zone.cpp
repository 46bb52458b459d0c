#include "platform/time_zone.h"

#include <time.h>

#include <algorithm>
#include <vector>

#include "platform/date.h"
#include "platform/zone_rules.h"

namespace morrow {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// The Gregorian calendar repeats every 400 years, weekdays included, so a
// zone's rule gives the same offset 400 years later.
constexpr std::int64_t kSecondsPer400Years = 146097 * kSecondsPerDay;
// Unix times of 0000-01-01 and 2800-01-01. Past 2800 every zone follows its
// recurring rule, so far-future instants are looked up 400-year periods
// earlier, where the C library's year field cannot overflow. Before year 0
// every zone keeps its earliest offset.
constexpr std::int64_t kYear0 = -62167219200;
constexpr std::int64_t kYear2800 = 26192246400;

struct Local {
    std::int64_t offset;
    std::string abbreviation;
};

Local system_local(std::int64_t instant)
{
    std::int64_t unix_time = instant + kUnixSecondsAtReference;
    if (unix_time >= kYear2800)
        unix_time -= ((unix_time - kYear2800) / kSecondsPer400Years + 1) * kSecondsPer400Years;
    else if (unix_time < kYear0)
        unix_time += ((kYear0 - unix_time) / kSecondsPer400Years + 1) * kSecondsPer400Years;
    time_t t = unix_time;
    tm fields{};
    if (!localtime_r(&t, &fields))
        return {0, "UTC"};
    return {fields.tm_gmtoff, fields.tm_zone ? fields.tm_zone : ""};
}

// The C library converts one instant at a time from process-wide state;
// past the last change listed in the zone file it parses the zone's rule
// string again on every call.
class LibcRules final : public ZoneRules {
public:
    LibcRules() { tzset(); }

    std::int64_t offset_at(std::int64_t instant) const override { return system_local(instant).offset; }

    std::string abbreviation_at(std::int64_t instant) const override
    {
        return system_local(instant).abbreviation;
    }

    std::int64_t instant_of(std::int64_t wall, std::optional<std::int64_t> preferred) const override
    {
        // Offsets around the reading: a day either side covers any one
        // clock change, whatever the zone's offset.
        std::int64_t before = offset_at(wall - kSecondsPerDay);
        std::int64_t candidates[] = {before, offset_at(wall), offset_at(wall + kSecondsPerDay)};
        std::vector<std::int64_t> occurrences;
        for (std::int64_t offset : candidates) {
            std::int64_t instant = wall - offset;
            if (offset_at(instant) != offset)
                continue;
            if (preferred && offset == *preferred)
                return instant;
            occurrences.push_back(instant);
        }
        if (!occurrences.empty())
            return *std::min_element(occurrences.begin(), occurrences.end());
        // Skipped: read with the offset from before the change, which lands
        // as far after the change as the reading was after its start.
        return wall - before;
    }
};

}  // namespace

std::unique_ptr<const ZoneRules> libc_zone_rules()
{
    return std::make_unique<LibcRules>();
}

TimeZone::TimeZone(Lifetime lifetime, Kind kind) : Object(lifetime), kind_(kind) {}

TimeZone::TimeZone(Lifetime lifetime, std::unique_ptr<const ZoneRules> rules)
    : Object(lifetime), kind_(Kind::named), rules_(std::move(rules))
{
}

TimeZone::~TimeZone() = default;

const TimeZone &TimeZone::utc()
{
    static const TimeZone zone(Lifetime::unowned, Kind::utc);
    return zone;
}

const ZoneRules &TimeZone::rules() const
{
    if (!rules_)
        rules_ = system_zone_rules();
    return *rules_;
}

std::int64_t TimeZone::offset_at(std::int64_t instant) const
{
    return kind_ == Kind::utc ? 0 : rules().offset_at(instant);
}

std::string TimeZone::abbreviation_at(std::int64_t instant) const
{
    return kind_ == Kind::utc ? "UTC" : rules().abbreviation_at(instant);
}

std::int64_t TimeZone::instant_of(std::int64_t wall, std::optional<std::int64_t> preferred) const
{
    return kind_ == Kind::utc ? wall : rules().instant_of(wall, preferred);
}

}  // namespace morrow

CFTimeZoneRef CFTimeZoneCopyDefault()
{
    return new morrow::TimeZone(morrow::Object::Lifetime::counted, morrow::TimeZone::Kind::system);
}
