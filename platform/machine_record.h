// The service's own record of the machine, kept in the store because it
// must outlive the boot: since when it has one, what it last saw of the
// boot it ran in, and the spans of time when the machine was asleep, off,
// or out of its sight. The outcome of a wake or power-on event is decided
// from it (morrowd/outcome.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morrow {

// An instant of the machine's life as the service saw it: on the wall
// clock (seconds since 2001, as event times), and on CLOCK_BOOTTIME of the
// boot it was seen in (seconds since that boot's kernel started, sleeps
// included), which no setting of the wall clock moves.
struct MachineInstant {
    double wall = 0;
    double boottime = 0;
    std::string boot;  // the kernel's boot id
};

// A span of time when the machine was asleep (and then resumed), off (and
// then booted), or out of the service's sight (it cannot tell which).
struct MachineSpan {
    enum class Kind { sleep, off, unknown };
    Kind kind;
    MachineInstant down;  // when it went down, or since when nothing is known
    MachineInstant up;    // when it came up: resumed, its kernel started, or the service could see again
    std::string reason;   // for a sleep, what woke it where the kernel says; for unknown, why
    std::optional<double> armed;  // the alarm armed as it went down, as event times
};

struct MachineRecord {
    // Whether a sleep or shutdown was starting when the service last saw
    // the machine, or the service was stopping.
    enum class Going { running, sleep, shutdown, stop };

    MachineInstant since;  // what came before is not known
    MachineInstant seen;   // the last the service saw of the machine up
    double asleep = 0;     // then: CLOCK_BOOTTIME less CLOCK_MONOTONIC, the boot's time asleep so far
    Going going = Going::running;
    std::optional<double> armed;  // for a sleep or shutdown: the alarm armed as it began
    std::vector<MachineSpan> spans;  // in time order
};

// The record, none where the store has none (a new store, or one of an
// earlier release). False, with the reason, when the store cannot be read.
bool read_machine(std::optional<MachineRecord> &record, std::string &reason);

// Replaces the record, in one committed change. With no store there is
// nothing to record. False, with the reason, when it cannot.
bool record_machine(const MachineRecord &record, std::string &reason);

}  // namespace morrow
