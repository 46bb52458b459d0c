#pragma once

#include "platform/date.h"

namespace morrow::test {
// What CFAbsoluteTimeGetCurrent answers in a program linked with the fixed
// clock.
extern CFAbsoluteTime fixed_now;
}
