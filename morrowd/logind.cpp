#include "morrowd/logind.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Frees a message and an error when a call is done with them.
struct Call {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    ~Call()
    {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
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
    if (!bus_) {
        reason = "not connected to logind";
        return false;
    }
    Call call;
    int rc = sd_bus_call_method(bus_, kService, kPath, kManager, method.c_str(), &call.error, &call.reply, "");
    const char *text = nullptr;
    if (rc < 0 || (rc = sd_bus_message_read(call.reply, "s", &text)) < 0) {
        reason = bus_error(("logind " + method).c_str(), call.error, rc);
        return false;
    }
    answer = text;
    return true;
}

bool Logind::request(const std::string &method, std::string &reason)
{
    if (!bus_) {
        reason = "not connected to logind";
        return false;
    }
    Call call;
    int rc = sd_bus_call_method(bus_, kService, kPath, kManager, method.c_str(), &call.error, &call.reply, "t",
                                kCheckInhibitors);
    if (rc < 0) {
        reason = bus_error(("logind " + method).c_str(), call.error, rc);
        return false;
    }
    return true;
}

bool Logind::inhibitors(std::vector<Inhibitor> &list, std::string &reason)
{
    list.clear();
    if (!bus_) {
        reason = "not connected to logind";
        return false;
    }
    Call call;
    int rc = sd_bus_call_method(bus_, kService, kPath, kManager, "ListInhibitors", &call.error, &call.reply, "");
    if (rc >= 0)
        rc = sd_bus_message_enter_container(call.reply, 'a', "(ssssuu)");
    while (rc >= 0) {
        const char *what, *who, *why, *mode;
        Inhibitor inhibitor;
        rc = sd_bus_message_read(call.reply, "(ssssuu)", &what, &who, &why, &mode, &inhibitor.uid, &inhibitor.pid);
        if (rc <= 0)
            break;
        inhibitor.what = what;
        inhibitor.who = who;
        inhibitor.why = why;
        inhibitor.mode = mode;
        list.push_back(std::move(inhibitor));
    }
    if (rc < 0) {
        reason = bus_error("logind ListInhibitors", call.error, rc);
        return false;
    }
    return true;
}

bool Logind::inhibit(const std::string &what, const std::string &why, const std::string &mode, int &fd,
                     std::string &reason)
{
    fd = -1;
    if (!bus_) {
        reason = "not connected to logind";
        return false;
    }
    Call call;
    int rc = sd_bus_call_method(bus_, kService, kPath, kManager, "Inhibit", &call.error, &call.reply, "ssss",
                                what.c_str(), "morrowd", why.c_str(), mode.c_str());
    int received = -1;
    if (rc >= 0)
        rc = sd_bus_message_read(call.reply, "h", &received);
    // The message owns the descriptor it carries.
    if (rc >= 0 && (fd = fcntl(received, F_DUPFD_CLOEXEC, 3)) < 0)
        rc = -errno;
    if (rc < 0) {
        reason = bus_error(("logind Inhibit " + what + " " + mode).c_str(), call.error, rc);
        return false;
    }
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
