/*
 * Tries CCTZ first; a null from it selects the C library's reader.
 */
#include "platform/zone_rules.h"

namespace morrow {

std::unique_ptr<const ZoneRules> system_zone_rules()
{
    if (std::unique_ptr<const ZoneRules> rules = cctz_zone_rules())
        return rules;
    return libc_zone_rules();
}

}  // namespace morrow
