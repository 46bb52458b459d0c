// logind on the system bus, asked without waiting: every call is sent with
// a timeout and answered through a callback, so that a slow or hung logind
// never holds the service up. Only the current owner of
// org.freedesktop.login1 (followed through the bus's NameOwnerChanged)
// speaks for logind: a signal from anyone else, sent to the service or
// broadcast, is dropped.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morrowd/inhibitors.h"
#include "morrowd/loop.h"

namespace morrow {

class Logind {
public:
    explicit Logind(Loop &loop) : loop_(loop) {}
    ~Logind();
    Logind(const Logind &) = delete;
    Logind &operator=(const Logind &) = delete;

    // Opens a connection to the system bus, attached to the loop; whether
    // logind is on it is said later, through on_owner. False, with why,
    // when there is no bus to connect to.
    bool connect(std::string &reason);
    void disconnect();
    bool connected() const { return bus_ != nullptr; }

    // The unique name of logind on the bus; empty while it has none or it
    // is not known yet.
    const std::string &owner() const { return owner_; }

    // Whether logind owns its name now (answered once after connecting, and
    // at every change), or none does and none can be started (`absent`,
    // with why).
    std::function<void(bool present, const std::string &why)> on_owner;
    // The connection was lost; every call in flight was answered with an
    // error first.
    std::function<void(const std::string &why)> on_lost;
    // PrepareForSleep and PrepareForShutdown from logind: which, and
    // whether it starts (true) or is over (false, after a resume or a
    // cancelled shutdown).
    std::function<void(bool shutdown, bool starting)> on_prepare;
    // logind's block locks changed (BlockInhibited).
    std::function<void()> on_blocks_changed;

    // What became of a call: answered (ok or refused, with logind's
    // error), or not known (no answer within the timeout, or the
    // connection was lost before one came), when what was asked may or may
    // not have been done.
    enum class Outcome { ok, refused, unknown };
    struct Answer {
        Outcome outcome;
        std::string reason;  // why, for anything but ok, shown as outside text
        sd_bus_message *reply = nullptr;  // for ok
    };
    using Handler = std::function<void(const Answer &)>;

    // The answer of a Can* method: "yes", "no", "na" or "challenge".
    void can(const std::string &method, std::function<void(const Answer &, const std::string &answer)> handler);
    // A *WithFlags method, asked so that block locks are honoured, root's too.
    void request(const std::string &method, Handler handler);
    void inhibitors(std::function<void(const Answer &, const std::vector<Inhibitor> &)> handler);
    // A lock, held while the descriptor it gives is open (-1 on failure).
    void inhibit(const std::string &what, const std::string &why, const std::string &mode,
                 std::function<void(const Answer &, int fd)> handler);
    // logind's PreparingForSleep or PreparingForShutdown: whether one is
    // under way.
    void preparing(bool shutdown, std::function<void(const Answer &, bool preparing)> handler);

private:
    bool watch(const char *match, sd_bus_message_handler_t callback, std::string &reason);
    template <typename... Args>
    void call(const char *interface, const char *method, std::uint64_t timeout_usec, const std::string &what,
              Handler handler, const char *types, Args... args);
    void set_owner(const std::string &owner);
    void look_for_activation();
    bool from_logind(sd_bus_message *message);

    static int name_owner_changed(sd_bus_message *message, void *self, sd_bus_error *error);
    static int prepared(sd_bus_message *message, void *self, sd_bus_error *error);
    static int properties_changed(sd_bus_message *message, void *self, sd_bus_error *error);
    static int disconnected(sd_bus_message *message, void *self, sd_bus_error *error);

    Loop &loop_;
    sd_bus *bus_ = nullptr;
    std::string owner_;
    bool forged_said_ = false;
};

}  // namespace morrow
