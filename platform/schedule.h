// The machine-wide schedule as ordinary C++: what the service and the
// listing read and change. The C-style power manager calls in
// power_event.h are the same store seen through the records that the two
// command-line programs walk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morrow {

// What became of an event. An event is pending until the service carries
// it out (done) or finds it too late to carry out (missed); it stays
// listed either way until it is cancelled.
enum class EventState { pending, done, missed };

// "pending", "done", "missed".
const char *state_word(EventState state);

// What the machine did at a wake, power-on or wake-or-power-on event's
// time, as the service found it from the machine's own record once the
// time had passed: it was asleep and resumed, or off and booted, within
// the bound of a prompt wake (woke, powered-on); it was running
// (already-awake for a wake, already-on otherwise); it came up late, or
// was brought up by something else shortly before (not-woken,
// not-powered-on); or the machine left no way to tell (unknown).
enum class Outcome { woke, powered_on, already_awake, already_on, not_woken, not_powered_on, unknown };

// "woke", "powered-on", "already-awake", "already-on", "not-woken",
// "not-powered-on", "unknown"; and back.
const char *outcome_word(Outcome outcome);
bool outcome_from_word(std::string_view word, Outcome &outcome);

struct EventOutcome {
    Outcome outcome;
    std::optional<double> came_up;  // when the machine came up (resumed, or its kernel started), as event times
    std::string reason;             // what woke it, where the kernel says; for unknown, why
};

struct ScheduledEvent {
    double time;         // seconds since 2001-01-01 00:00:00 UTC
    std::int64_t seq;    // with time, the event's key in the store; never given twice
    std::optional<std::string> scheduled_by;  // UTF-8; absent for an event registered without a name
    std::string event_type;                   // one of the five type words
    EventState state;
    // None until the service decides it, and for sleep and shutdown events.
    std::optional<EventOutcome> outcome = std::nullopt;
};

// Whether an event of this type is to bring the machine up, and so gets
// an outcome once its time has passed.
bool brings_up(const std::string &event_type);

// The file the schedule is kept in: MORROW_STORE when set (not for a
// setuid program), else /var/lib/morrow/schedule.db.
std::string schedule_path();

// Every event, in time order, ties in the order of registration: from the
// store, or from its published list for a user who may not open it. A
// store that does not exist yet, or is empty, is an empty list. False, with the store's path
// and the reason, when the store cannot be read; the caller reports it
// (nothing is logged here).
bool read_schedule(std::vector<ScheduledEvent> &events, std::string &reason);
// The same, shared with the copy this process keeps of it: a process that
// reads the list again and again (the service) reads the file only when
// another process has changed it since.
bool read_schedule(std::shared_ptr<const std::vector<ScheduledEvent>> &events, std::string &reason);

// Moves events from one state to another (pending to done or missed, or
// done to missed for an action that never happened), all in one committed
// transaction, each by a conditional update of its own row: `taken` gets
// the events this call changed, as their rows hold them, so that what is
// carried out is exactly what was recorded, whatever copy of the list the
// caller planned with. An event that is gone or was settled already (by
// another process too) is not taken. False, with the reason, when the
// store could not be changed.
struct Settlement {
    double time;
    std::int64_t seq;
    EventState to;
    EventState from = EventState::pending;
};
bool settle_events(const std::vector<Settlement> &wanted, std::vector<ScheduledEvent> &taken, std::string &reason);

// A repeating rule: an event of its type at every instant at which its
// calendar expression's wall times occur in its zone.
struct RepeatRule {
    std::int64_t id = 0;           // never given twice
    std::string event_type;        // one of the five type words
    std::string scheduled_by;      // UTF-8
    std::string calendar;          // normalized
    std::string zone;              // a name in the time zone database
    double since = 0;              // occurrences after it are still to come, as event times
    // Its latest wake or power-on occurrence that has an outcome: its
    // time, what became of it, and the outcome.
    struct Last {
        double time;
        EventState state;
        EventOutcome outcome;
    };
    std::optional<Last> last = std::nullopt;
};

// Every rule, in the order they were added; from the store, or from its
// published rules for a user who may not open it. False, with the reason,
// as read_schedule.
bool read_rules(std::vector<RepeatRule> &rules, std::string &reason);

// Adds a rule whose occurrences after its since are to come (its id is
// given here), making the store where there is none. A rule identical in type,
// name, calendar and zone to one kept is kept once: `added` is false and
// `rule` is the one kept. False, with the reason, when the store could
// not be changed; `denied` says it was for want of access.
bool add_rule(RepeatRule &rule, bool &added, bool &denied, std::string &reason);

// Removes the rules of a type (every type when none) and of a name (every
// name when none), filling `removed` with them. False as add_rule.
bool remove_rules(const std::optional<std::string> &event_type, const std::optional<std::string> &scheduled_by,
                  std::vector<RepeatRule> &removed, bool &denied, std::string &reason);

// Moves a rule's since forward to `to`, in the same way as a settlement
// moves an event: only when it is still before `to`, so that each
// occurrence is settled by one process only.
struct RuleStep {
    std::int64_t id;
    double to;
};

// Events and rule steps settled in one committed transaction; `steps_taken`
// gets the steps this call made, as settle_events does the events.
bool settle(const std::vector<Settlement> &wanted, const std::vector<RuleStep> &steps,
            std::vector<ScheduledEvent> &taken, std::vector<RuleStep> &steps_taken, std::string &reason);

// Moves a rule's since back from `from` to `to`, for a clock found behind
// it (kClockBackLimit): only when it is still `from`, so that one process
// moves it, once. `taken` gets the moves this call made. False, with the
// reason, when the store could not be changed.
struct RuleRewind {
    std::int64_t id;
    double from;
    double to;
};
bool rewind_rules(const std::vector<RuleRewind> &wanted, std::vector<RuleRewind> &taken, std::string &reason);

// Writes the list that users who may not open the store read, whole, from
// the store: for a service that starts, in case it was left behind by a
// crash or a power cut. False, with the reason, when it cannot.
bool publish_schedule(std::string &reason);

// The instant the service last set the RTC's wake alarm for, kept in the
// store because the alarm outlives the service (it powers the machine on);
// none to say the alarm was cleared. With no store yet there is nothing to
// keep. False, with the reason, when it cannot be recorded or read.
bool record_rtc_alarm(std::optional<double> time, std::string &reason);
bool read_rtc_alarm(std::optional<double> &time, std::string &reason);

// Outcomes the service decided, each recorded once, in one committed
// transaction: an event's only where its row has none yet, a rule's
// occurrence only where the rule keeps none as late. `taken` gets those
// this call recorded, so that of several instances the one that records
// an outcome is the one that says it. An event that is gone, or a rule,
// is not taken. False, with the reason, when the store could not be
// changed.
struct OutcomeRecord {
    double time;                       // of the event or the occurrence
    std::int64_t seq;                  // an event's, with its time
    std::optional<std::int64_t> rule;  // for a rule's occurrence: its rule
    EventState state;                  // a rule's occurrence: what became of it
    EventOutcome outcome;
};
bool record_outcomes(const std::vector<OutcomeRecord> &wanted, std::vector<OutcomeRecord> &taken,
                     std::string &reason);

// How long an operation of this process waits for the store while another
// process holds it: 60 s by default, so that a queue of writers gets
// through. A holder that has kept it for more than 5 s, stopped or stuck,
// is never waited for: the operation fails with its name ("store held by
// pid 123 (morrowclear) for 30 s"). The service, whose loop must never
// block, waits a fraction of a second and tries again later.
void set_store_wait(double seconds);

// Whether this process may change the store: the file when it exists,
// else the directory it would be created in. False, with the reason, when
// it may not.
bool may_write_schedule(std::string &reason);

}  // namespace morrow
