// The power manager's three calls on the machine-wide list, over the store.
#include <cmath>
#include <memory>
#include <string>

#include "platform/power_event.h"
#include "platform/store_transaction.h"

namespace {

// SQLITE_STATIC leaves the text uncopied: the string must stay alive and unchanged until the
// statement has been stepped to its end.
bool bind_text(sqlite3_stmt *statement, int index, const std::string &text)
{
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) ==
           SQLITE_OK;
}

// Binds ?1, ?2 and ?3 to an event's time, name and type.
std::optional<morrow::Failure> bind_event(morrow::Store &store, sqlite3_stmt *statement, CFDateRef time,
                                          CFStringRef scheduled_by, CFStringRef event_type)
{
    if (sqlite3_bind_double(statement, 1, time->at()) != SQLITE_OK ||
        !bind_text(statement, 2, scheduled_by->utf8()) || !bind_text(statement, 3, event_type->utf8()))
        return store.failure("cannot bind the event");
    return std::nullopt;
}

}  // namespace

using morrow::Failure;
using morrow::ListChange;
using morrow::Statement;
using morrow::Store;

IOReturn IOPMSchedulePowerEvent(CFDateRef time, CFStringRef scheduled_by, CFStringRef event_type)
{
    // An infinite or NaN time has no place in a list ordered by time, so it is refused before
    // write_schedule is called.
    if (!time || !scheduled_by || !event_type || !std::isfinite(time->at()) ||
        !find_power_event_type(event_type->utf8()))
        return kPowerEventBadArgument;
    return morrow::write_schedule(true, [&](Store &store, std::vector<ListChange> &changes,
                                            IOReturn &) -> std::optional<Failure> {
        store.changed();
        sqlite3_int64 seq = 0;
        if (auto failure = store.take_key(seq))
            return failure;
        Statement insert;
        // The seq is ?4 so that bind_event can fill ?1 to ?3 for this statement and the cancelling
        // one alike. On a conflict no row comes back, changes stays empty and the callback still
        // ends without a failure.
        if (auto failure = store.prepare("INSERT INTO event (time, seq, scheduledby, eventtype) VALUES (?1, ?4, ?2, ?3)"
                                         " ON CONFLICT DO NOTHING RETURNING seq",
                                         insert))
            return failure;
        if (auto failure = bind_event(store, insert.get(), time, scheduled_by, event_type))
            return failure;
        if (sqlite3_bind_int64(insert.get(), 4, seq) != SQLITE_OK)
            return store.failure("cannot bind the event");
        int rc = sqlite3_step(insert.get());
        if (rc == SQLITE_ROW) {
            changes.push_back({ListChange::Kind::add,
                               {time->at(), seq, scheduled_by->utf8(), event_type->utf8(), morrow::EventState::pending}});
            rc = sqlite3_step(insert.get());
        }
        if (rc != SQLITE_DONE)
            return store.failure("cannot change the list");
        return std::nullopt;
    });
}

IOReturn IOPMCancelScheduledPowerEvent(CFDateRef time, CFStringRef scheduled_by, CFStringRef event_type)
{
    // The type is not checked here: one that no event has matches no row and gives
    // kPowerEventNotFound.
    if (!time || !scheduled_by || !event_type)
        return kPowerEventBadArgument;
    return morrow::write_schedule(false, [&](Store &store, std::vector<ListChange> &changes,
                                             IOReturn &result) -> std::optional<Failure> {
        Statement remove;
        // The inner select limits the removal to one event, the earliest registered of equals. If
        // seq 4 has no name and seq 7 an empty one, cancelling with an empty name at their time
        // and type removes 4 and leaves 7.
        if (auto failure = store.prepare("DELETE FROM event WHERE (time, seq) IN"
                                         " (SELECT time, seq FROM event"
                                         "  WHERE time = ?1 AND eventtype = ?3 AND coalesce(scheduledby, '') = ?2"
                                         "  ORDER BY seq LIMIT 1)"
                                         " RETURNING time, seq",
                                         remove))
            return failure;
        if (auto failure = bind_event(store, remove.get(), time, scheduled_by, event_type))
            return failure;
        int rc;
        while ((rc = sqlite3_step(remove.get())) == SQLITE_ROW) {
            double at = sqlite3_column_double(remove.get(), 0);
            sqlite3_int64 seq = sqlite3_column_int64(remove.get(), 1);
            store.removed(at, seq);
            // Only the time and seq matter in a removal: publish_changes writes nothing else of
            // the event, so name and type are left blank.
            changes.push_back({ListChange::Kind::remove, {at, seq, std::nullopt, "", morrow::EventState::pending}});
        }
        if (rc != SQLITE_DONE)
            return store.failure("cannot change the list");
        // Finding nothing is not a failure of the store, so it goes out through result and the
        // callback returns no failure.
        if (changes.empty())
            result = kPowerEventNotFound;
        return std::nullopt;
    });
}

// Builds the same kind of array from either source: the published file when the process does not
// read the database, or else a copy made from the store. The caller owns the array's one
// reference; a failure is reported and gives null.
CFArrayRef IOPMCopyScheduledPowerEvents()
{
    std::string path;
    if (!morrow::reads_database()) {
        std::vector<morrow::ScheduledEvent> events;
        if (auto failure = morrow::read_published_schedule(path, events)) {
            morrow::report_failure(path, *failure);
            return nullptr;
        }
        auto list = std::make_shared<morrow::EventList>();
        for (const morrow::ScheduledEvent &event : events)
            list->add(event.time, event.seq, event.scheduled_by, event.event_type);
        return new morrow::Array(std::move(list));
    }
    // Starts as an empty list, so the array has a list even if the read leaves it unset.
    std::shared_ptr<const morrow::EventList> list = std::make_shared<morrow::EventList>();
    if (auto failure = morrow::read_database(path, [&](Store &store) { return store.copy(list); })) {
        morrow::report_failure(path, *failure);
        return nullptr;
    }
    return new morrow::Array(std::move(list));
}

const char *PowerEventLastError()
{
    // This is the string's own buffer, so a caller that keeps the text must copy it.
    return morrow::last_store_error().c_str();
}
