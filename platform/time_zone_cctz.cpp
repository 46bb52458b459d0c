#include <stdlib.h>
#include <sys/auxv.h>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <algorithm>
#include <string>

#include "platform/date.h"
#include "platform/time_zone.h"
#include "platform/zone_rules.h"

namespace morrow {
namespace {

const cctz::civil_second kReferenceDate(2001, 1, 1, 0, 0, 0);

cctz::time_point<cctz::seconds> unix_point(std::int64_t instant)
{
    return cctz::time_point<cctz::seconds>(cctz::seconds(instant + kUnixSecondsAtReference));
}

std::int64_t instant_at(cctz::time_point<cctz::seconds> point)
{
    return point.time_since_epoch().count() - kUnixSecondsAtReference;
}

// The zone file that the C library reads for TZ, named as it names it; none
// when the C library would not read TZ as a file name. Setuid programs are
// left to the C library, which restricts the files they may name.
std::optional<std::string> zone_file()
{
    if (getauxval(AT_SECURE))
        return std::nullopt;
    const char *tz = getenv("TZ");
    if (tz == nullptr)
        return "/etc/localtime";
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    if (name.empty())
        return std::nullopt;
    if (name[0] == '/')
        return name;
    const char *directory = getenv("TZDIR");
    return std::string(directory && *directory ? directory : "/usr/share/zoneinfo") + "/" + name;
}

class CctzRules final : public ZoneRules {
public:
    explicit CctzRules(cctz::time_zone zone) : zone_(zone) {}

    std::int64_t offset_at(std::int64_t instant) const override
    {
        return zone_.lookup(unix_point(instant)).offset;
    }

    std::string abbreviation_at(std::int64_t instant) const override
    {
        return zone_.lookup(unix_point(instant)).abbr;
    }

    std::int64_t instant_of(std::int64_t wall, std::optional<std::int64_t> preferred) const override
    {
        cctz::time_zone::civil_lookup found = zone_.lookup(kReferenceDate + wall);
        // A skipped reading read with the offset from before the change
        // lands as far after the change as the reading was after its start.
        if (found.kind == cctz::time_zone::civil_lookup::REPEATED && preferred &&
            wall - instant_at(found.post) == *preferred)
            return instant_at(found.post);
        return instant_at(found.pre);
    }

private:
    cctz::time_zone zone_;
};

// Keeps a name within the database: no empty name or component, no leading
// "/", nothing outside [A-Za-z0-9_+-/], which leaves out "." and ".." and
// CCTZ's own "Fixed/...:..." and "file:" forms.
bool is_database_name(std::string_view name)
{
    auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
               c == '-' || c == '/';
    };
    return !name.empty() && name.front() != '/' && name.back() != '/' &&
           name.find("//") == std::string_view::npos && std::all_of(name.begin(), name.end(), allowed);
}

}  // namespace

CFTimeZoneRef create_named_zone(std::string_view name)
{
    cctz::time_zone zone;
    if (!is_database_name(name) || !cctz::load_time_zone(std::string(name), &zone))
        return nullptr;
    return new TimeZone(Object::Lifetime::counted, std::make_unique<CctzRules>(zone));
}

std::unique_ptr<const ZoneRules> cctz_zone_rules()
{
    std::optional<std::string> file = zone_file();
    cctz::time_zone zone;
    if (!file || !cctz::load_time_zone(*file, &zone))
        return nullptr;
    return std::make_unique<CctzRules>(zone);
}

}  // namespace morrow
