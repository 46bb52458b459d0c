/*
 * Defines the same function as platform/system_zone.cpp, so a program links one.
 */
#include "platform/zone_rules.h"

namespace morrow {

std::unique_ptr<const ZoneRules> system_zone_rules()
{
    return libc_zone_rules();
}

}  // namespace morrow
