#include <time.h>

#include "platform/date.h"

CFAbsoluteTime CFAbsoluteTimeGetCurrent()
{
    timespec now{};
    // CLOCK_REALTIME cannot fail with a valid clock id and pointer.
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec - static_cast<time_t>(kCFAbsoluteTimeIntervalSince1970)) +
           static_cast<double>(now.tv_nsec) / 1e9;
}
