// What logged-in users are told and whether they may log in: warnings
// before a sleep or shutdown (and when one announced is off), on every
// login's terminal, and the nologin file in the last minutes before a
// shutdown and for as long as a held one is still tried. With several
// instances, the one that holds the notices lock speaks; the others stay
// silent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morrowd/fault.h"
#include "morrowd/loop.h"
#include "morrowd/nologin.h"
#include "morrowd/options.h"
#include "morrowd/warnings.h"
#include "platform/schedule.h"

namespace morrow {

class Notices {
public:
    Notices(Loop &loop, const Options &options);
    ~Notices();
    Notices(const Notices &) = delete;
    Notices &operator=(const Notices &) = delete;

    bool open(std::string &reason);

    // Whether an action cannot happen at all (logind says so): it is not
    // announced. And whether a power-off is still being tried.
    std::function<bool(Action action)> cannot;
    std::function<bool()> powering_off;
    // Something is due to be said, or nologin changed: the list is wanted
    // (the service plans and calls update).
    std::function<void()> on_due;

    // After each plan: the list as planned.
    void update(const std::vector<ScheduledEvent> &events);
    // An action given up: users who were told of it are told it is off.
    void given_up(Action action, double at);
    // The service stops: logins are allowed again.
    void stop();

private:
    void due();
    void tell(const std::string &text);
    bool speaking();
    void watch_nologin(bool on);

    Loop &loop_;
    const Options &options_;
    Warnings warnings_;
    NoLogin nologin_;
    Deadline next_;
    int lock_ = -1;  // the notices lock, once held
    int inotify_ = -1, nologin_watch_ = -1;
    Source inotify_source_;
    Fault fault_;
};

}  // namespace morrow
