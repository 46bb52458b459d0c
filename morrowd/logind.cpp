#include "morrowd/logind.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace morrow {
namespace {

constexpr const char *kService = "org.freedesktop.login1";
constexpr const char *kPath = "/org/freedesktop/login1";
constexpr const char *kManager = "org.freedesktop.login1.Manager";
// SD_LOGIND_ROOT_CHECK_INHIBITORS: root's request is refused while a block
// lock is held, as anyone else's is.
constexpr std::uint64_t kCheckInhibitors = 1;
// A call that logind does not answer in this long has failed; the service
// goes on with its other work.
constexpr std::uint64_t kCallTimeoutUsec = 10 * 1000 * 1000;

std::string bus_error(const char *what, const sd_bus_error &error, int rc)
{
    if (sd_bus_error_is_set(&error))
        return std::string(what) + ": " + (error.message ? error.message : error.name);
    return std::string(what) + ": " + std::strerror(-rc);
}

// One call of a method of logind's manager: its reply and error, freed
// when done with, and why it failed, said under `what`.
class Call {
public:
    explicit Call(std::string what) : what_(std::move(what)) {}
    ~Call()
    {
        sd_bus_error_free(&error_);
        sd_bus_message_unref(reply_);
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    template <typename... Args>
    bool run(sd_bus *bus, const char *method, std::string &reason, const char *types, Args... args)
    {
        if (!bus) {
            reason = "not connected to logind";
            return false;
        }
        int rc = sd_bus_call_method(bus, kService, kPath, kManager, method, &error_, &reply_, types, args...);
        return rc >= 0 || failed(rc, reason);
    }
    sd_bus_message *reply() const { return reply_; }
    // False, with why: the error logind answered, else the errno's text.
    bool failed(int rc, std::string &reason) const
    {
        reason = bus_error(what_.c_str(), error_, rc);
        return false;
    }

private:
    std::string what_;
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
    sd_bus_message *reply_ = nullptr;
};

}  // namespace

Logind::~Logind()
{
    disconnect();
}

void Logind::disconnect()
{
    bus_ = sd_bus_flush_close_unref(bus_);
}

bool Logind::connect(std::string &reason)
{
    disconnect();
    sd_bus *bus = nullptr;
    int rc = sd_bus_open_system(&bus);
    if (rc < 0) {
        reason = std::string("cannot connect to the system bus: ") + std::strerror(-rc);
        return false;
    }
    bus_ = bus;
    if ((rc = sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec)) < 0 ||
        (rc = sd_bus_match_signal(bus_, nullptr, kService, kPath, kManager, "PrepareForSleep", prepared, this)) < 0 ||
        (rc = sd_bus_match_signal(bus_, nullptr, kService, kPath, kManager, "PrepareForShutdown", prepared, this)) <
            0 ||
        (rc = sd_bus_match_signal(bus_, nullptr, kService, kPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", properties_changed, this)) < 0) {
        reason = std::string("cannot watch logind's signals: ") + std::strerror(-rc);
        disconnect();
        return false;
    }
    // Any method answers whether logind is there; this one changes nothing.
    std::string answer;
    if (!can("CanPowerOff", answer, reason)) {
        disconnect();
        return false;
    }
    return true;
}

int Logind::fd() const
{
    return bus_ ? sd_bus_get_fd(bus_) : -1;
}

short Logind::events() const
{
    int events = bus_ ? sd_bus_get_events(bus_) : 0;
    return static_cast<short>(events > 0 ? events : POLLIN);
}

bool Logind::process(std::string &reason)
{
    if (!bus_)
        return true;
    int rc;
    while ((rc = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (rc < 0) {
        reason = std::string("the connection to logind was lost: ") + std::strerror(-rc);
        disconnect();
        return false;
    }
    return true;
}

bool Logind::can(const std::string &method, std::string &answer, std::string &reason)
{
    Call call("logind " + method);
    const char *text = nullptr;
    if (!call.run(bus_, method.c_str(), reason, ""))
        return false;
    if (int rc = sd_bus_message_read(call.reply(), "s", &text); rc < 0)
        return call.failed(rc, reason);
    answer = text;
    return true;
}

bool Logind::request(const std::string &method, std::string &reason)
{
    Call call("logind " + method);
    return call.run(bus_, method.c_str(), reason, "t", kCheckInhibitors);
}

bool Logind::inhibitors(std::vector<Inhibitor> &list, std::string &reason)
{
    list.clear();
    Call call("logind ListInhibitors");
    if (!call.run(bus_, "ListInhibitors", reason, ""))
        return false;
    int rc = sd_bus_message_enter_container(call.reply(), 'a', "(ssssuu)");
    while (rc >= 0) {
        const char *what, *who, *why, *mode;
        Inhibitor inhibitor;
        rc = sd_bus_message_read(call.reply(), "(ssssuu)", &what, &who, &why, &mode, &inhibitor.uid, &inhibitor.pid);
        if (rc <= 0)
            break;
        inhibitor.what = what;
        inhibitor.who = who;
        inhibitor.why = why;
        inhibitor.mode = mode;
        list.push_back(std::move(inhibitor));
    }
    return rc >= 0 || call.failed(rc, reason);
}

bool Logind::inhibit(const std::string &what, const std::string &why, const std::string &mode, int &fd,
                     std::string &reason)
{
    fd = -1;
    Call call("logind Inhibit " + what + " " + mode);
    if (!call.run(bus_, "Inhibit", reason, "ssss", what.c_str(), "morrowd", why.c_str(), mode.c_str()))
        return false;
    int received = -1;
    if (int rc = sd_bus_message_read(call.reply(), "h", &received); rc < 0)
        return call.failed(rc, reason);
    // The message owns the descriptor it carries.
    if ((fd = fcntl(received, F_DUPFD_CLOEXEC, 3)) < 0)
        return call.failed(-errno, reason);
    return true;
}

int Logind::prepared(sd_bus_message *message, void *self, sd_bus_error *)
{
    auto *logind = static_cast<Logind *>(self);
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) < 0 || !logind->on_prepare)
        return 0;
    logind->on_prepare(std::strcmp(sd_bus_message_get_member(message), "PrepareForShutdown") == 0, starting != 0);
    return 0;
}

int Logind::properties_changed(sd_bus_message *message, void *self, sd_bus_error *)
{
    auto *logind = static_cast<Logind *>(self);
    const char *interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || std::strcmp(interface, kManager) != 0)
        return 0;
    bool blocks = false;
    // Changed properties with their values, then invalidated ones by name.
    if (sd_bus_message_enter_container(message, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char *name = nullptr;
            if (sd_bus_message_read(message, "s", &name) < 0)
                return 0;
            blocks |= std::strcmp(name, "BlockInhibited") == 0;
            if (sd_bus_message_skip(message, "v") < 0 || sd_bus_message_exit_container(message) < 0)
                return 0;
        }
        if (sd_bus_message_exit_container(message) < 0)
            return 0;
    }
    if (sd_bus_message_enter_container(message, 'a', "s") > 0) {
        const char *name = nullptr;
        while (sd_bus_message_read(message, "s", &name) > 0)
            blocks |= std::strcmp(name, "BlockInhibited") == 0;
    }
    if (blocks && logind->on_blocks_changed)
        logind->on_blocks_changed();
    return 0;
}

}  // namespace morrow
