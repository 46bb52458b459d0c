// The service's record of the machine in the store: the queries behind
// machine_record.h.
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "platform/machine_record.h"
#include "platform/schema.h"
#include "platform/store_transaction.h"

namespace morrow {
namespace {

// Turns a stored word back into an enum by its place in the list, so the words must stand in the
// order of the enumerators: a match at index 2 gives the value 2. An unknown word gives false and
// leaves `value` as it was.
template <typename Enum, std::size_t N>
bool from_word(const char *const (&words)[N], const unsigned char *text, Enum &value)
{
    std::string_view word = text ? reinterpret_cast<const char *>(text) : "";
    for (std::size_t i = 0; i < N; i++)
        if (word == words[i]) {
            value = static_cast<Enum>(i);
            return true;
        }
    return false;
}

std::string text_at(sqlite3_stmt *row, int column)
{
    auto text = reinterpret_cast<const char *>(sqlite3_column_text(row, column));
    // The size is asked for after the text, since reading the text may convert the value and
    // change its length. Using it keeps zero bytes inside the text; NULL becomes an empty string.
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column))) : std::string();
}

std::optional<double> double_at(sqlite3_stmt *row, int column)
{
    // sqlite3_column_double reads NULL as 0.0, which would pass for an alarm at the reference
    // date.
    if (sqlite3_column_type(row, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(row, column);
}

// NULL is bound outright: a reset statement keeps its earlier bindings, so skipping it would give
// a span the alarm of the one before.
bool bind_armed(sqlite3_stmt *statement, int index, const std::optional<double> &armed)
{
    return (armed ? sqlite3_bind_double(statement, index, *armed) : sqlite3_bind_null(statement, index)) == SQLITE_OK;
}

// Three columns from `column` on: wall, boottime, boot.
MachineInstant instant_at(sqlite3_stmt *row, int column)
{
    return {sqlite3_column_double(row, column), sqlite3_column_double(row, column + 1), text_at(row, column + 2)};
}

// Takes three parameters from `index` on, in the order instant_at reads its columns. Parameters
// count from 1 and columns from 0, so `seen` is bound at 4 and read at 3.
bool bind_instant(sqlite3_stmt *statement, int index, const MachineInstant &instant)
{
    return sqlite3_bind_double(statement, index, instant.wall) == SQLITE_OK &&
           sqlite3_bind_double(statement, index + 1, instant.boottime) == SQLITE_OK &&
           sqlite3_bind_text(statement, index + 2, instant.boot.data(), static_cast<int>(instant.boot.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

// No failure and an empty `record` means that the store has none. Rows are gathered in a local and
// moved out at the end, so a failure halfway never hands over part of a record.
std::optional<Failure> read_record(Store &store, std::optional<MachineRecord> &record)
{
    record.reset();
    // Checked before any query is prepared, so an older store counts as having no record, not as a
    // failure.
    if (store.version() < kOutcomeVersion)
        return std::nullopt;
    Statement select;
    if (auto failure = store.prepare("SELECT since_wall, since_boottime, since_boot, seen_wall, seen_boottime,"
                                     " seen_boot, asleep, going, armed FROM machine",
                                     select))
        return failure;
    // One step is enough: record_machine empties the table before it inserts its single row.
    int rc = sqlite3_step(select.get());
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW)
        return store.failure("cannot read the record of the machine");
    MachineRecord read;
    read.since = instant_at(select.get(), 0);
    read.seen = instant_at(select.get(), 3);
    read.asleep = sqlite3_column_double(select.get(), 6);
    if (!from_word(kGoingWords, sqlite3_column_text(select.get(), 7), read.going))
        return Failure{kPowerEventStoreFailed, "the record of the machine is damaged"};
    read.armed = double_at(select.get(), 8);
    // record_machine inserts the spans in list order into an emptied table, so rowid order gives
    // that order back.
    Statement spans;
    if (auto failure = store.prepare("SELECT kind, down_wall, down_boottime, down_boot, up_wall, up_boottime, up_boot,"
                                     " reason, armed FROM machine_span ORDER BY rowid",
                                     spans))
        return failure;
    while ((rc = sqlite3_step(spans.get())) == SQLITE_ROW) {
        MachineSpan span;
        if (!from_word(kSpanWords, sqlite3_column_text(spans.get(), 0), span.kind))
            return Failure{kPowerEventStoreFailed, "the record of the machine is damaged"};
        span.down = instant_at(spans.get(), 1);
        span.up = instant_at(spans.get(), 4);
        span.reason = text_at(spans.get(), 7);
        span.armed = double_at(spans.get(), 8);
        read.spans.push_back(std::move(span));
    }
    // The loop ends on an error too; without this check a list cut short would pass for the whole.
    if (rc != SQLITE_DONE)
        return store.failure("cannot read the record of the machine");
    record = std::move(read);
    return std::nullopt;
}

}  // namespace

bool read_machine(std::optional<MachineRecord> &record, std::string &reason)
{
    std::string path;
    if (auto failure = read_database(path, [&](Store &store) { return read_record(store, record); })) {
        // The failure may come from read_database itself, before read_record has cleared what the
        // caller passed in.
        record.reset();
        reason = unreported(path, *failure);
        return false;
    }
    return true;
}

bool record_machine(const MachineRecord &record, std::string &reason)
{
    // Both tables are emptied and filled again within one call of write_schedule, so the row and
    // its spans are replaced together. The list of changes is left empty.
    IOReturn status = write_schedule(false, [&](Store &store, std::vector<ListChange> &, IOReturn &) {
        Statement row, span;
        if (auto failure = store.run("DELETE FROM machine"))
            return failure;
        if (auto failure = store.run("DELETE FROM machine_span"))
            return failure;
        if (auto failure = store.prepare("INSERT INTO machine (since_wall, since_boottime, since_boot, seen_wall,"
                                         " seen_boottime, seen_boot, asleep, going, armed)"
                                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                                         row))
            return failure;
        if (!bind_instant(row.get(), 1, record.since) || !bind_instant(row.get(), 4, record.seen) ||
            sqlite3_bind_double(row.get(), 7, record.asleep) != SQLITE_OK ||
            sqlite3_bind_text(row.get(), 8, kGoingWords[static_cast<std::size_t>(record.going)], -1, SQLITE_STATIC) !=
                SQLITE_OK ||
            !bind_armed(row.get(), 9, record.armed))
            return store.failure("cannot bind the record of the machine");
        if (sqlite3_step(row.get()) != SQLITE_DONE)
            return store.failure("cannot record the machine");
        // The old spans are already deleted, so nothing is left to do for an empty list. The type
        // is spelled out because the lambda's returns must all have the same one.
        if (record.spans.empty())
            return std::optional<Failure>();
        if (auto failure = store.prepare("INSERT INTO machine_span (kind, down_wall, down_boottime, down_boot, up_wall,"
                                         " up_boottime, up_boot, reason, armed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                                         span))
            return failure;
        for (const MachineSpan &each : record.spans) {
            sqlite3_stmt *statement = span.get();
            // One prepared statement serves all the spans. SQLite refuses new bindings on a
            // statement that was stepped and not reset; before the first span the reset changes
            // nothing.
            if (sqlite3_reset(statement) != SQLITE_OK ||
                sqlite3_bind_text(statement, 1, kSpanWords[static_cast<std::size_t>(each.kind)], -1, SQLITE_STATIC) !=
                    SQLITE_OK ||
                !bind_instant(statement, 2, each.down) || !bind_instant(statement, 5, each.up) ||
                sqlite3_bind_text(statement, 8, each.reason.data(), static_cast<int>(each.reason.size()),
                                  SQLITE_TRANSIENT) != SQLITE_OK ||
                !bind_armed(statement, 9, each.armed))
                return store.failure("cannot bind the record of the machine");
            if (sqlite3_step(statement) != SQLITE_DONE)
                return store.failure("cannot record the machine");
        }
        return std::optional<Failure>();
    });
    // No store: no event, and nothing to decide.
    if (status == kIOReturnSuccess || status == kPowerEventNotFound)
        return true;
    // The status is only a code, so the words for the caller are fetched separately.
    reason = last_store_error();
    return false;
}

}  // namespace morrow
