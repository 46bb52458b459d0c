/*
 * Talks to logind over the system bus, sending its calls without waiting for the answers.
 * connect() opens the bus, sets up the signal watches and asks who owns logind's name; each
 * request to logind then goes through call(), which keeps the handler on the heap until the reply
 * comes or the connection is dropped. Replies arrive in answered(), which sorts them into ok,
 * refused and unknown. Signals arrive in the static callbacks, and those that claim to be logind's
 * are checked against owner_ before a hook runs.
 */
#include "morrowd/logind.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "morrowd/outside_text.h"

namespace morrow {
namespace {

constexpr const char *kService = "org.freedesktop.login1";
constexpr const char *kPath = "/org/freedesktop/login1";
constexpr const char *kManager = "org.freedesktop.login1.Manager";
constexpr const char *kProperties = "org.freedesktop.DBus.Properties";
constexpr const char *kBus = "org.freedesktop.DBus";
// SD_LOGIND_ROOT_CHECK_INHIBITORS: root's request is refused while a block
// lock is held, as anyone else's is.
constexpr std::uint64_t kCheckInhibitors = 1;
// A call that logind does not answer in this long has an unknown outcome;
// the service goes on with its other work meanwhile.
constexpr std::uint64_t kCallTimeoutUsec = 10 * 1000 * 1000;

// sd-bus returns errors as negative errno values, so rc is negated for strerror().
std::string errno_text(const char *what, int rc)
{
    return std::string(what) + ": " + std::strerror(-rc);
}

// An error that leaves it open whether the call was carried out: no
// answer in time, or the connection gone before one came.
bool outcome_unknown(const sd_bus_error *error)
{
    return sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY) || sd_bus_error_has_name(error, SD_BUS_ERROR_TIMEOUT) ||
           sd_bus_error_has_name(error, SD_BUS_ERROR_DISCONNECTED);
}

// Runs when the call's slot goes, after the answer or when the connection is dropped, so the
// handler is freed either way.
void drop_handler(void *userdata)
{
    delete static_cast<Logind::Handler *>(userdata);
}

// The reply in the answer is only borrowed: a handler has to read it before it returns.
int answered(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto &handler = *static_cast<Logind::Handler *>(userdata);
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (!error) {
        handler({Logind::Outcome::ok, "", reply});
        return 0;
    }
    // An error reply may come without a message, but it has a name.
    std::string text = outside_text(error->message ? error->message : error->name);
    handler({outcome_unknown(error) ? Logind::Outcome::unknown : Logind::Outcome::refused, text});
    return 0;
}

}  // namespace

Logind::~Logind()
{
    disconnect();
}

void Logind::disconnect()
{
    // Calls in flight are dropped with their handlers, unanswered.
    if (bus_) {
        sd_bus_detach_event(bus_);
        bus_ = sd_bus_close_unref(bus_);
    }
    // With no owner known, from_logind() turns signals away until the name is looked up again.
    owner_.clear();
}

// No slot is kept, so the watch lasts as long as the connection. The object itself is the userdata
// and must stay where it is while connected.
bool Logind::watch(const char *match, sd_bus_message_handler_t callback, std::string &reason)
{
    // Asked of the bus without waiting for its answer.
    int rc = sd_bus_add_match_async(bus_, nullptr, match, callback, nullptr, this);
    if (rc < 0) {
        reason = errno_text("cannot watch logind's signals", rc);
        return false;
    }
    return true;
}

// True means only that the questions are on their way: whether logind is there comes later,
// through on_owner. A second call starts over, as the old connection is dropped first.
bool Logind::connect(std::string &reason)
{
    disconnect();
    sd_bus *bus = nullptr;
    int rc = sd_bus_open_system(&bus);
    if (rc < 0) {
        reason = errno_text("cannot connect to the system bus", rc);
        return false;
    }
    bus_ = bus;
    if ((rc = sd_bus_attach_event(bus_, loop_.get(), static_cast<int>(Priority::normal))) < 0) {
        reason = errno_text("cannot watch the system bus", rc);
        disconnect();
        return false;
    }
    // Ends inside the quotes of member=, which each use below closes after the signal's name.
    std::string prepare = std::string("type='signal',sender='") + kService + "',path='" + kPath + "',interface='" +
                          kManager + "',member='";
    if (!watch("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
               "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'",
               name_owner_changed, reason) ||
        !watch((prepare + "PrepareForSleep'").c_str(), prepared, reason) ||
        !watch((prepare + "PrepareForShutdown'").c_str(), prepared, reason) ||
        !watch((std::string("type='signal',sender='") + kService + "',path='" + kPath + "',interface='" + kProperties +
                "',member='PropertiesChanged'")
                   .c_str(),
               properties_changed, reason) ||
        !watch("type='signal',path='/org/freedesktop/DBus/Local',interface='org.freedesktop.DBus.Local',"
               "member='Disconnected'",
               disconnected, reason)) {
        disconnect();
        return false;
    }
    // Asked after the watch on its changes, so that no change is missed
    // in between.
    auto *handler = new Handler([this](const Answer &answer) {
        // A refusal is taken to mean that nobody owns the name. After an unknown outcome nothing
        // changes, and on_owner is not called.
        const char *name = nullptr;
        if (answer.outcome == Outcome::ok && sd_bus_message_read(answer.reply, "s", &name) > 0)
            set_owner(name);
        else if (answer.outcome == Outcome::refused)
            look_for_activation();
    });
    sd_bus_slot *slot = nullptr;
    rc = sd_bus_call_method_async(bus_, &slot, kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner", answered, handler,
                                  "s", kService);
    if (rc < 0) {
        // The call was never made, so no slot will free the handler.
        delete handler;
        reason = errno_text("cannot ask the bus for logind", rc);
        disconnect();
        return false;
    }
    // The slot is made floating before the reference is given up: the bus then holds it, where
    // otherwise the unref would cancel the call.
    sd_bus_slot_set_destroy_callback(slot, drop_handler);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    return true;
}

// Sends one method call, whose arguments must match types. The handler may run before this
// returns, when there is no connection or the call cannot be sent, so callers must be ready for
// that; if the connection is dropped before the answer, it does not run at all.
template <typename... Args>
void Logind::call(const char *interface, const char *method, std::uint64_t timeout_usec, const std::string &what,
                  Handler handler, const char *types, Args... args)
{
    if (!bus_) {
        handler({Outcome::refused, what + ": not connected to logind"});
        return;
    }
    auto *kept = new Handler([what, handler = std::move(handler)](const Answer &answer) {
        // The answer is copied so that the call's name can be put before the reason of a failure.
        Answer said = answer;
        if (said.outcome != Outcome::ok)
            said.reason = what + ": " + said.reason;
        handler(said);
    });
    sd_bus_message *message = nullptr;
    sd_bus_slot *slot = nullptr;
    // Each step runs only if the one before it worked. The message may still be null when it is
    // released below, which sd-bus allows.
    int rc = sd_bus_message_new_method_call(bus_, &message, kService, kPath, interface, method);
    if (rc >= 0)
        rc = sd_bus_message_append(message, types, args...);
    if (rc >= 0)
        rc = sd_bus_call_async(bus_, &slot, message, answered, kept, timeout_usec);
    sd_bus_message_unref(message);
    if (rc < 0) {
        // Moved out first, so that the heap copy is gone before the handler runs.
        Handler failed = std::move(*kept);
        delete kept;
        failed({Outcome::refused, errno_text(what.c_str(), rc)});
        return;
    }
    // The bus keeps the call until it is answered, and frees the handler
    // with it.
    sd_bus_slot_set_destroy_callback(slot, drop_handler);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
}

// The handler gets logind's word as it came, or an empty text on a failure; a reply that does not
// hold a string counts as refused.
void Logind::can(const std::string &method, std::function<void(const Answer &, const std::string &)> handler)
{
    call(kManager, method.c_str(), kCallTimeoutUsec, "logind " + method,
         [handler = std::move(handler)](const Answer &answer) {
             const char *text = nullptr;
             if (answer.outcome != Outcome::ok)
                 return handler(answer, "");
             if (int rc = sd_bus_message_read(answer.reply, "s", &text); rc < 0)
                 return handler({Outcome::refused, errno_text("cannot read logind's answer", rc)}, "");
             handler(answer, text);
         },
         "");
}

// The method must be one that takes a single 64-bit flags argument, unlike those asked through
// can(), which take none.
void Logind::request(const std::string &method, Handler handler)
{
    call(kManager, method.c_str(), kCallTimeoutUsec, "logind " + method, std::move(handler), "t", kCheckInhibitors);
}

void Logind::inhibitors(std::function<void(const Answer &, const std::vector<Inhibitor> &)> handler)
{
    call(kManager, "ListInhibitors", kCallTimeoutUsec, "logind ListInhibitors",
         [handler = std::move(handler)](const Answer &answer) {
             std::vector<Inhibitor> list;
             if (answer.outcome != Outcome::ok)
                 return handler(answer, list);
             sd_bus_message *reply = answer.reply;
             int rc = sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
             // A read gives more than 0 for a lock, 0 at the end of the array and less than 0 on
             // an error. An error discards the locks read so far, so that part of a list is not
             // taken for the whole.
             while (rc >= 0) {
                 const char *what, *who, *why, *mode;
                 Inhibitor inhibitor;
                 rc = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &inhibitor.uid, &inhibitor.pid);
                 if (rc <= 0)
                     break;
                 inhibitor.what = what;
                 inhibitor.who = who;
                 inhibitor.why = why;
                 inhibitor.mode = mode;
                 list.push_back(std::move(inhibitor));
             }
             if (rc < 0)
                 return handler({Outcome::refused, errno_text("cannot read logind's locks", rc)}, {});
             handler(answer, list);
         },
         "");
}

// The handler owns the descriptor it gets, and the lock lasts until that is closed; on a failure
// it gets -1.
void Logind::inhibit(const std::string &what, const std::string &why, const std::string &mode,
                     std::function<void(const Answer &, int)> handler)
{
    call(kManager, "Inhibit", kCallTimeoutUsec, "logind Inhibit " + what + " " + mode,
         [handler = std::move(handler)](const Answer &answer) {
             int received = -1;
             if (answer.outcome != Outcome::ok)
                 return handler(answer, -1);
             if (int rc = sd_bus_message_read(answer.reply, "h", &received); rc < 0)
                 return handler({Outcome::refused, errno_text("cannot read logind's lock", rc)}, -1);
             // The message owns the descriptor it carries.
             int fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
             if (fd < 0)
                 return handler({Outcome::refused, errno_text("cannot keep logind's lock", -errno)}, -1);
             handler(answer, fd);
         },
         "ssss", what.c_str(), "morrowd", why.c_str(), mode.c_str());
}

void Logind::preparing(bool shutdown, std::function<void(const Answer &, bool)> handler)
{
    const char *property = shutdown ? "PreparingForShutdown" : "PreparingForSleep";
    call(kProperties, "Get", kCallTimeoutUsec, std::string("logind ") + property,
         [handler = std::move(handler)](const Answer &answer) {
             // sd-bus reads a D-Bus boolean into an int, so a bool here would be overrun.
             int value = 0;
             if (answer.outcome != Outcome::ok)
                 return handler(answer, false);
             if (int rc = sd_bus_message_read(answer.reply, "v", "b", &value); rc < 0)
                 return handler({Outcome::refused, errno_text("cannot read logind's property", rc)}, false);
             handler(answer, value != 0);
         },
         "ss", kManager, property);
}

// Reached from the answer to GetNameOwner and from NameOwnerChanged, so on_owner may hear of the
// same owner twice.
void Logind::set_owner(const std::string &owner)
{
    owner_ = owner;
    if (on_owner)
        on_owner(true, "");
}

// No one owns logind's name: the bus may still start it when asked.
void Logind::look_for_activation()
{
    // A name that can be activated is reported as present though owner_ is still empty; logind's
    // signals are accepted only once NameOwnerChanged has filled it in.
    auto *handler = new Handler([this](const Answer &answer) {
        bool activatable = false;
        if (answer.outcome == Outcome::ok && sd_bus_message_enter_container(answer.reply, 'a', "s") > 0) {
            const char *name = nullptr;
            while (sd_bus_message_read(answer.reply, "s", &name) > 0)
                activatable |= std::strcmp(name, kService) == 0;
        }
        if (on_owner)
            on_owner(activatable, activatable ? "" : std::string(kService) + " is not on the system bus");
    });
    sd_bus_slot *slot = nullptr;
    int rc = sd_bus_call_method_async(bus_, &slot, kBus, "/org/freedesktop/DBus", kBus, "ListActivatableNames",
                                      answered, handler, "");
    if (rc < 0) {
        delete handler;
        if (on_owner)
            on_owner(false, errno_text("cannot ask the bus for logind", rc));
        return;
    }
    sd_bus_slot_set_destroy_callback(slot, drop_handler);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
}

// Senders are compared by unique bus name, such as ":1.7". While owner_ is empty nothing passes,
// and the warning is logged once however many signals are turned away.
bool Logind::from_logind(sd_bus_message *message)
{
    const char *sender = sd_bus_message_get_sender(message);
    if (!owner_.empty() && sender && owner_ == sender)
        return true;
    if (!std::exchange(forged_said_, true))
        syslog(LOG_WARNING, "ignoring signals that claim to be logind's but come from %s",
               outside_text(sender ? sender : "no sender").c_str());
    return false;
}

int Logind::name_owner_changed(sd_bus_message *message, void *self, sd_bus_error *)
{
    auto *logind = static_cast<Logind *>(self);
    const char *sender = sd_bus_message_get_sender(message);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (!sender || std::strcmp(sender, kBus) != 0 ||
        sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || std::strcmp(name, kService) != 0)
        return 0;
    // The last field is the new owner, and an empty one means that logind left the bus. After a
    // restart the new unique name replaces the old, or the signals of the new logind would be
    // turned away.
    if (*after) {
        logind->set_owner(after);
    } else {
        logind->owner_.clear();
        if (logind->on_owner)
            logind->on_owner(false, "");
    }
    return 0;
}

int Logind::prepared(sd_bus_message *message, void *self, sd_bus_error *)
{
    auto *logind = static_cast<Logind *>(self);
    int starting = 0;
    if (!logind->from_logind(message) || sd_bus_message_read(message, "b", &starting) < 0 || !logind->on_prepare)
        return 0;
    // One callback serves both signals, so the member name tells which came. The flag is true as
    // the sleep or shutdown starts and false when it is over.
    logind->on_prepare(std::strcmp(sd_bus_message_get_member(message), "PrepareForShutdown") == 0, starting != 0);
    return 0;
}

int Logind::properties_changed(sd_bus_message *message, void *self, sd_bus_error *)
{
    auto *logind = static_cast<Logind *>(self);
    const char *interface = nullptr;
    // A message is read in order, so the interface has to be taken before the arrays.
    if (!logind->from_logind(message) || sd_bus_message_read(message, "s", &interface) < 0 ||
        std::strcmp(interface, kManager) != 0)
        return 0;
    bool blocks = false;
    // Changed properties with their values, then invalidated ones by name.
    if (sd_bus_message_enter_container(message, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char *name = nullptr;
            if (sd_bus_message_read(message, "s", &name) < 0)
                return 0;
            blocks |= std::strcmp(name, "BlockInhibited") == 0;
            // The value has to be skipped and the entry left, or the next pass could not enter the
            // entry that follows.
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
    // One call at most for a signal, however often the name came up. A message that cannot be read
    // through its first array returns before this, whatever was found.
    if (blocks && logind->on_blocks_changed)
        logind->on_blocks_changed();
    return 0;
}

int Logind::disconnected(sd_bus_message *message, void *self, sd_bus_error *)
{
    auto *logind = static_cast<Logind *>(self);
    // sd-bus's own notice, made as it closes the connection: the bus never
    // lets a peer send on the local interface.
    if (sd_bus_is_open(sd_bus_message_get_bus(message)) > 0)
        return 0;
    // bus_ stays set here: closing it is left to connect() or disconnect().
    logind->owner_.clear();
    if (logind->on_lost)
        logind->on_lost("the connection to logind was lost: the system bus closed it");
    return 0;
}

}  // namespace morrow
