// The clock for test programs: the current instant is whatever the test
// last set.
#include "fixed_clock.h"

namespace morrow::test {
CFAbsoluteTime fixed_now = 0.0;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent()
{
    return morrow::test::fixed_now;
}
