// The schedule as the service and the listing see it: the queries behind
// schedule.h.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/schedule.h"
#include "platform/schema.h"
#include "platform/store_transaction.h"

namespace morrow {

// The enum's value is the index, so kStateWords must keep the order of EventState. The schema uses
// the same table for the column's CHECK and takes its first word as the default, so these words
// are also what the database stores.
const char *state_word(EventState state)
{
    return kStateWords[static_cast<std::size_t>(state)];
}

std::string schedule_path()
{
    return store_path();
}

bool read_schedule(std::vector<ScheduledEvent> &events, std::string &reason)
{
    std::string path;
    std::optional<Failure> failure;
    if (!reads_database())
        failure = read_published_schedule(path, events);
    else
        failure = read_database(path, [&](Store &store) { return store.events(events); });
    // The caller says what it could not read, as often as it finds fit: a
    // service that reads again at every change would fill the log.
    if (failure) {
        events.clear();
        reason = unreported(path, *failure);
        return false;
    }
    return true;
}

bool read_schedule(std::shared_ptr<const std::vector<ScheduledEvent>> &events, std::string &reason)
{
    std::string path;
    std::optional<Failure> failure;
    if (!reads_database()) {
        // Filled through a pointer to a list that can be changed, then handed over as const,
        // because the caller's type allows no writing.
        auto fresh = std::make_shared<std::vector<ScheduledEvent>>();
        failure = read_published_schedule(path, *fresh);
        events = std::move(fresh);
    } else {
        events = std::make_shared<const std::vector<ScheduledEvent>>();
        failure = read_database(path, [&](Store &store) { return store.events(events); });
    }
    if (failure) {
        // On failure the caller gets an empty list rather than a null pointer or a partly read
        // list, so it can use `events` without a check.
        events = std::make_shared<const std::vector<ScheduledEvent>>();
        reason = unreported(path, *failure);
        return false;
    }
    return true;
}

bool settle_events(const std::vector<Settlement> &wanted, std::vector<ScheduledEvent> &taken, std::string &reason)
{
    std::vector<RuleStep> steps_taken;
    return settle(wanted, {}, taken, steps_taken, reason);
}

// Events are settled first, then rule steps, in one write_schedule body, so a failure in either
// undoes the claim to both. Callers should act only on what comes back in `taken` and
// `steps_taken`, not on what they asked for.
bool settle(const std::vector<Settlement> &wanted, const std::vector<RuleStep> &steps,
            std::vector<ScheduledEvent> &taken, std::vector<RuleStep> &steps_taken, std::string &reason)
{
    taken.clear();
    steps_taken.clear();
    if (wanted.empty() && steps.empty())
        return true;
    IOReturn status = write_schedule(false, [&](Store &store, std::vector<ListChange> &changes, IOReturn &) {
        // The outputs are cleared inside the body too, so that were it run again, nothing from an
        // earlier attempt would be reported twice.
        taken.clear();
        steps_taken.clear();
        changes.clear();
        store.changed();
        Statement update;
        if (!wanted.empty()) {
            // The test on the old state decides who gets the event: of two processes moving it
            // from pending to done, the second finds done, matches no row and gets SQLITE_DONE at
            // once.
            if (auto failure = store.prepare("UPDATE event SET state = ?3 WHERE time = ?1 AND seq = ?2 AND state = ?4"
                                             " RETURNING scheduledby, eventtype",
                                             update))
                return failure;
        }
        for (const Settlement &settlement : wanted) {
            sqlite3_stmt *statement = update.get();
            // The state words are constant strings that outlive the statement, so SQLITE_STATIC
            // spares a copy.
            if (sqlite3_reset(statement) != SQLITE_OK || sqlite3_bind_double(statement, 1, settlement.time) != SQLITE_OK ||
                sqlite3_bind_int64(statement, 2, settlement.seq) != SQLITE_OK ||
                sqlite3_bind_text(statement, 3, state_word(settlement.to), -1, SQLITE_STATIC) != SQLITE_OK ||
                sqlite3_bind_text(statement, 4, state_word(settlement.from), -1, SQLITE_STATIC) != SQLITE_OK)
                return store.failure("cannot bind the event");
            int rc = sqlite3_step(statement);
            if (rc == SQLITE_ROW) {
                // These pointers are good only until the statement is stepped again, so both texts
                // are copied into `event` before that. A NULL name becomes an absent one, not an
                // empty string.
                auto name = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
                auto type = reinterpret_cast<const char *>(sqlite3_column_text(statement, 1));
                ScheduledEvent event{settlement.time, settlement.seq,
                                     name ? std::optional<std::string>(name) : std::nullopt, type ? type : "",
                                     settlement.to};
                // Copied here before the next line moves it away; the order of the two matters.
                changes.push_back({ListChange::Kind::state, event});
                taken.push_back(std::move(event));
                // Time and seq are the primary key, so no second row can follow and this step
                // should end the statement.
                rc = sqlite3_step(statement);
            }
            if (rc != SQLITE_DONE)
                return store.failure("cannot change the event");
        }
        // In a store older than the rule table the events are still settled, and no step is
        // reported as taken.
        if (steps.empty() || store.version() < kRuleVersion)
            return std::optional<Failure>();
        Statement advance;
        // Since can only grow here. With since at 500, a step to 800 is taken; the same step from
        // another process then fails 800 < 800 and changes nothing.
        if (auto failure = store.prepare("UPDATE rule SET since = ?2 WHERE id = ?1 AND since < ?2", advance))
            return failure;
        for (const RuleStep &step : steps) {
            sqlite3_stmt *statement = advance.get();
            if (sqlite3_reset(statement) != SQLITE_OK || sqlite3_bind_int64(statement, 1, step.id) != SQLITE_OK ||
                sqlite3_bind_double(statement, 2, step.to) != SQLITE_OK)
                return store.failure("cannot bind the rule");
            if (sqlite3_step(statement) != SQLITE_DONE)
                return store.failure("cannot advance the rule");
            if (sqlite3_changes(store.db()) == 1)
                steps_taken.push_back(step);
        }
        if (!steps_taken.empty())
            store.rules_changed();
        return std::optional<Failure>();
    });
    if (status == kPowerEventNotFound)
        return true;
    // The write did not go through, so nothing may be reported as taken, or the caller would carry
    // out an event that the store still holds as unsettled.
    if (status != kIOReturnSuccess) {
        taken.clear();
        steps_taken.clear();
        reason = last_store_error();
        return false;
    }
    return true;
}

bool record_rtc_alarm(std::optional<double> time, std::string &reason)
{
    IOReturn status = write_schedule(false, [&](Store &store, std::vector<ListChange> &, IOReturn &) {
        // Deleting before inserting keeps the table at one row at most. With no time given the
        // body stops after the delete, and the empty table is the record that the alarm was
        // cleared.
        if (auto failure = store.run("DELETE FROM rtc_alarm"))
            return failure;
        if (!time)
            return std::optional<Failure>();
        Statement insert;
        if (auto failure = store.prepare("INSERT INTO rtc_alarm (time) VALUES (?1)", insert))
            return failure;
        if (sqlite3_bind_double(insert.get(), 1, *time) != SQLITE_OK)
            return store.failure("cannot bind the alarm");
        if (sqlite3_step(insert.get()) != SQLITE_DONE)
            return store.failure("cannot record the alarm");
        return std::optional<Failure>();
    });
    // No store: no event, and nothing to remember.
    if (status == kIOReturnSuccess || status == kPowerEventNotFound)
        return true;
    reason = last_store_error();
    return false;
}

// True with `time` empty covers both a cleared alarm and a store older than the alarm table; only
// a failed read gives false.
bool read_rtc_alarm(std::optional<double> &time, std::string &reason)
{
    time.reset();
    std::string path;
    // The return type is spelled out because the body returns both nullopt and a Failure, from
    // which the compiler could not deduce one type.
    auto failure = read_database(path, [&](Store &store) -> std::optional<Failure> {
        if (store.version() < kAlarmVersion)
            return std::nullopt;
        Statement select;
        if (auto failure = store.prepare("SELECT time FROM rtc_alarm", select))
            return failure;
        int rc = sqlite3_step(select.get());
        if (rc == SQLITE_ROW)
            time = sqlite3_column_double(select.get(), 0);
        else if (rc != SQLITE_DONE)
            return store.failure("cannot read the alarm");
        return std::nullopt;
    });
    if (failure) {
        reason = unreported(path, *failure);
        return false;
    }
    return true;
}

bool publish_schedule(std::string &reason)
{
    std::string path;
    if (auto failure = publish_again(path)) {
        reason = unreported(path, *failure);
        return false;
    }
    return true;
}

// Tests the nearest thing that exists on the way up from the store's path. If /var/lib/morrow is
// missing, the store at /var/lib/morrow/schedule.db is judged by whether /var/lib can be written.
bool may_write_schedule(std::string &reason)
{
    std::string path = store_path();
    // The file when there is one, else the place it would be made in.
    std::string target = path;
    while (access(target.c_str(), F_OK) != 0) {
        // Only "no such file" lets the search go up a level. After another error, such as a
        // directory that may not be searched, it is not known whether the file exists, so the
        // answer is no.
        if (errno != ENOENT) {
            reason = errno_text("cannot reach", target);
            return false;
        }
        std::string parent = parent_directory(target);
        // A path that is its own parent is the top; without this the loop would not end.
        if (parent == target)
            break;
        target = parent;
    }
    // AT_EACCESS tests the effective user, as opening the file does; plain access() would test the
    // real one, which differs in a setuid program.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        reason = errno_text("cannot write", target);
        return false;
    }
    return true;
}

}  // namespace morrow
