// The service's session with logind: the connection, taken again with
// back-off whenever it is lost; whether logind is there (the command
// fallback is for a machine that has none, never for a logind that is slow,
// away or restarting); the delay lock that lets the alarms be set before
// anyone's sleep or shutdown, and the idle lock held after a timed wake.
// What logind says comes through coalesced: a storm of signals is one
// change of state.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "morrowd/fault.h"
#include "morrowd/logind.h"
#include "morrowd/loop.h"
#include "morrowd/options.h"

namespace morrow {

class Session {
public:
    Session(Loop &loop, const Options &options) : loop_(loop), options_(options), logind_(loop) {}
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Registers with the loop and connects.
    bool open(std::string &reason);
    Logind &logind() { return logind_; }

    // How an action goes now: its command (given on the command line, or
    // no logind on this machine), logind, or neither yet (logind not known
    // yet, away, or the bus reconnecting).
    enum class Route { command, logind, waiting };
    Route route(Action action) const;

    // A sleep or shutdown starts (true) or is over (false); the delay lock
    // is let go right after a start has been handled and taken again after
    // it is over.
    std::function<void(bool shutdown, bool starting)> on_prepare;
    // The block locks changed.
    std::function<void()> on_blocks_changed;
    // The route changed: logind came or came back, or is known absent.
    std::function<void()> on_route;

    // logind's last answer to whether the machine can (Can*): "yes", "no",
    // "na" or "challenge"; empty while not known. Asked when logind comes.
    const std::string &can(Action action) const { return can_[action == Action::power_off]; }
    void heard_can(Action action, const std::string &answer) { can_[action == Action::power_off] = answer; }

    // Holds the idle lock until `now` + --stay-awake.
    void stay_awake(double now);
    void release_idle(const std::string &why);

private:
    void connect();
    void owner(bool present, const std::string &why);
    void lost(const std::string &why);
    void reconnect_later();
    void take_delay_lock();
    void take_idle_lock();
    void drop_locks();
    void prepared(bool shutdown, bool starting);
    void take_prepared();

    Loop &loop_;
    const Options &options_;
    Logind logind_;
    bool ready_ = false;    // connected, and logind's owner known
    bool present_ = false;  // logind was found on this machine
    bool absent_ = false;   // this machine has none: commands run
    double backoff_ = 0;
    Deadline reconnect_, idle_end_;
    Later lost_, prepared_later_;
    int delay_lock_ = -1, idle_lock_ = -1;
    bool delay_asked_ = false, idle_asked_ = false;
    // Counts connections: an answer that comes for an earlier one is dropped.
    unsigned generation_ = 0;
    std::optional<double> idle_until_;
    // PrepareFor* as they came, per kind (0 sleep, 1 shutdown): the latest,
    // whether a start was among them, and the state last handled.
    std::optional<bool> latest_[2];
    bool saw_start_[2] = {false, false};
    bool handled_[2] = {false, false};
    std::string can_[2];  // suspend (in the sleep mode), power-off
    Fault fault_;
};

}  // namespace morrow
