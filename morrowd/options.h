// The service's command line: what it is asked to do and how.
#pragma once

#include <string>

#include "morrowd/planner.h"

namespace morrow {

// How a sleep event sleeps: logind's method for it, the question that
// tells whether the machine can, and systemctl's verb where no logind
// answers.
struct SleepMode {
    const char *name;
    const char *method;
    const char *can;
    const char *verb;
};
inline constexpr SleepMode kSleepModes[] = {
    {"suspend", "SuspendWithFlags", "CanSuspend", "suspend"},
    {"hibernate", "HibernateWithFlags", "CanHibernate", "hibernate"},
    {"hybrid-sleep", "HybridSleepWithFlags", "CanHybridSleep", "hybrid-sleep"},
    {"suspend-then-hibernate", "SuspendThenHibernateWithFlags", "CanSuspendThenHibernate", "suspend-then-hibernate"},
};
inline constexpr SleepMode kPowerOff = {"power-off", "PowerOffWithFlags", "CanPowerOff", "poweroff"};

struct Options {
    bool once = false;
    bool dry_run = false;
    double grace = 60.0;
    std::string sysfs = "/sys";
    std::string rtc;
    const SleepMode *sleep_mode = &kSleepModes[0];
    double stay_awake = 600;  // seconds
    double warn = 300;        // seconds
    std::string runtime_dir = "/run";
    // Given on the command line, the commands run whatever logind says;
    // else they are what runs where no logind answers.
    std::string suspend = "systemctl suspend";
    std::string poweroff = "systemctl poweroff";
    bool suspend_given = false, poweroff_given = false;

    const SleepMode &mode_of(Action action) const { return action == Action::suspend ? *sleep_mode : kPowerOff; }
    const std::string &command_line(Action action) const { return action == Action::suspend ? suspend : poweroff; }
    bool command_given(Action action) const { return action == Action::suspend ? suspend_given : poweroff_given; }
};

// Exits with the usage text, status 2, on misuse; with status 0 for
// --help and --version.
Options parse_options(int argc, char **argv);

}  // namespace morrow
