// Which boot of the machine this is. Facts about the store that are kept
// without a sync (what was published, what its files looked like when a
// process of ours last wrote them) hold for the boot they were written in
// only: a power cut may have left any part of them behind.
#pragma once

#include <array>
#include <cstdint>

namespace morrow {

using BootId = std::array<std::uint8_t, 16>;

// The kernel's boot id, read once per process; all zeros where it cannot
// be read.
const BootId &boot_id();

// Whether a fact recorded with `recorded` was recorded in this boot; never
// where the boot id cannot be read.
bool this_boot(const BootId &recorded);

}  // namespace morrow
