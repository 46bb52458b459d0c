// Instants as people read them in logs and on a dry run.
#pragma once

#include <string>

namespace morrow {

// ISO 8601 local time with the zone's offset, e.g. 2026-12-16T09:00:00+01:00,
// of an instant in seconds since 2001.
std::string iso_time(double at);

// "1 h 2 min 3 s", to the nearest second.
std::string duration(double seconds);

// "in 1 h 2 min 3 s", "3 s ago": how far an instant is from now.
std::string distance(double seconds);

}  // namespace morrow
