// Which of logind's locks stop a sleep or a power-off, and how their
// holders are named. Pure: the list is what logind's ListInhibitors
// answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morrowd/planner.h"

namespace morrow {

struct Inhibitor {
    std::string what, who, why, mode;
    std::uint32_t uid = 0, pid = 0;
};

// The holders of the block locks on the action, "who (why, pid N)" joined
// with "; ", their names and reasons shown as outside text; empty when
// none blocks it.
std::string blocking(const std::vector<Inhibitor> &inhibitors, Action action);

}  // namespace morrow
