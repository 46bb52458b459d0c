// Signals, read through a signalfd that the loop watches. Every signal that
// can be blocked is, so that none ends the service without the RTC set:
// SIGTERM, SIGINT and SIGQUIT stop it, SIGHUP (systemctl reload) has it
// read the schedule and set every alarm again, and any other is logged the
// first time and ignored.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "morrowd/fault.h"
#include "morrowd/loop.h"

namespace morrow {

class Signals {
public:
    Signals() = default;
    ~Signals();
    Signals(const Signals &) = delete;
    Signals &operator=(const Signals &) = delete;

    bool open(Loop &loop, std::string &reason);

    std::function<void()> on_stop;
    std::function<void()> on_reload;

private:
    void take();

    int fd_ = -1;
    Source source_;
    std::set<int> ignored_;  // logged
    Fault fault_;
};

}  // namespace morrow
