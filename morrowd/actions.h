// Suspends and power-offs in flight. Each is a state, not a retry loop:
// its command is running, or logind is being asked whether the machine
// can, who holds a block lock, or to do it; a refusal (a block lock,
// another sleep under way) is tried again when the locks change and every
// 2 s while the grace window lasts; an answer that never came leaves it
// open whether logind did it, so it is never asked again: logind's own
// word that a sleep or shutdown started (PrepareFor*, PreparingFor*)
// confirms it, and otherwise it is given up at the end of the grace window.
// Whatever never happened is recorded missed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "morrowd/dispatch.h"
#include "morrowd/fault.h"
#include "morrowd/loop.h"
#include "morrowd/options.h"
#include "morrowd/records.h"
#include "morrowd/session.h"

namespace morrow {

class Actions {
public:
    Actions(Loop &loop, const Options &options, Session &session, Records &records, Fault &store_fault);
    ~Actions();
    Actions(const Actions &) = delete;
    Actions &operator=(const Actions &) = delete;

    bool open(std::string &reason);

    // Carries it out, tried until `until` (the end of its grace window).
    void carry_out(Carry carry, double until);
    // logind's block locks changed: what they held is tried at once.
    void blocks_changed();
    // logind came, came back or is known absent: what waited for it goes.
    void route_changed();
    // logind says a sleep or shutdown starts: one asked for and not
    // answered has happened.
    void started(bool shutdown);
    // The service stops: what is still to be tried never will be.
    void stop();

    bool idle() const { return attempts_.empty(); }
    // Whether a power-off is being carried out or tried.
    bool powering_off() const;

    // An action given up: its events are missed.
    std::function<void(Action action, double at)> on_given_up;
    // Nothing is left in flight.
    std::function<void()> on_idle;

private:
    struct Attempt;
    enum class Stage { waiting, checking, listing, asked, unconfirmed, held, running };

    void go(unsigned id);
    void ask_logind(Attempt &attempt);
    void list_locks(Attempt &attempt);
    void request(Attempt &attempt);
    void unanswered(Attempt &attempt, const std::string &why);
    void run_command(Attempt &attempt);
    void reap(unsigned id);
    void failed(Attempt &attempt, const std::string &why, bool say_again);
    void give_up(Attempt &attempt, const std::string &why);
    void done(Attempt &attempt);
    Attempt *find(unsigned id);

    Loop &loop_;
    const Options &options_;
    Session &session_;
    Records &records_;
    Fault &store_fault_;
    unsigned next_id_ = 1;
    std::map<unsigned, std::unique_ptr<Attempt>> attempts_;
    Later blocks_changed_;
};

}  // namespace morrow
