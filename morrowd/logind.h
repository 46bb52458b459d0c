// logind on the system bus: the service asks it to suspend or power off
// (so that block inhibitors are honoured), for locks of its own, and for
// who holds the locks that block an action; it hears from it when the
// machine is about to sleep or shut down and when block locks change.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace morrow {

struct Inhibitor {
    std::string what, who, why, mode;
    std::uint32_t uid = 0, pid = 0;
};

class Logind {
public:
    Logind() = default;
    ~Logind();
    Logind(const Logind &) = delete;
    Logind &operator=(const Logind &) = delete;

    // Connects to the system bus and checks that logind answers there;
    // false, with why, where none does (no system bus, a container
    // without logind).
    bool connect(std::string &reason);
    bool connected() const { return bus_ != nullptr; }
    void disconnect();

    // For poll: the bus's descriptor (-1 when not connected) and events.
    int fd() const;
    short events() const;
    // Dispatches what arrived; false, with why, when the connection is
    // lost (it is then closed).
    bool process(std::string &reason);

    // The answer of a Can* method: "yes", "no", "na" or "challenge".
    bool can(const std::string &method, std::string &answer, std::string &reason);
    // Calls a *WithFlags method so that block inhibitors are honoured,
    // root's too.
    bool request(const std::string &method, std::string &reason);
    bool inhibitors(std::vector<Inhibitor> &list, std::string &reason);
    // A lock, held while the descriptor it gives is open.
    bool inhibit(const std::string &what, const std::string &why, const std::string &mode, int &fd,
                 std::string &reason);

    // PrepareForSleep and PrepareForShutdown: which, and whether it starts
    // (true) or is over (false, after a resume or a cancelled shutdown).
    std::function<void(bool shutdown, bool starting)> on_prepare;
    // The block locks changed (BlockInhibited).
    std::function<void()> on_blocks_changed;

private:
    static int prepared(sd_bus_message *message, void *self, sd_bus_error *error);
    static int properties_changed(sd_bus_message *message, void *self, sd_bus_error *error);

    sd_bus *bus_ = nullptr;
};

}  // namespace morrow
