// One operation on the schedule: finding the file, connecting to it with
// its side files made its own, one transaction, and, after a change,
// publishing it for every user. The connection is kept for the life of
// the process and made anew whenever the file at the store's path is
// another one, or was cut to nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/published_list.h"
#include "platform/store_connection.h"

namespace morrow {

// A change made inside the write transaction: it fills `changes` with what
// it did to the list, and may set `result` to refuse, which rolls back.
using Change = std::function<std::optional<Failure>(Store &, std::vector<ListChange> &changes, IOReturn &result)>;

// One write transaction; the change is on disk when this returns success,
// and published for every user. With `create`, a store is made where
// there is none; without, kPowerEventNotFound says there is none. A
// failure is logged and kept as the last error.
IOReturn write_schedule(bool create, const Change &change);

// One read transaction on the database; `read` runs only when it holds our
// schedule (none or an empty one reads as nothing). The caller reports a
// failure, which closes the connection; `path` names the file read.
std::optional<Failure> read_database(std::string &path, const std::function<std::optional<Failure>(Store &)> &read);

// Whether this process reads the database itself, or the published list.
bool reads_database();

// The published list, for a process that may not open the database; a
// store that does not exist or is empty is an empty list.
std::optional<Failure> read_published_schedule(std::string &path, std::vector<ScheduledEvent> &events);

// The published rules, for a process that may not open the database.
std::optional<Failure> read_published_rules(std::string &path, std::vector<RepeatRule> &rules);

// Writes the whole published list again from the database.
std::optional<Failure> publish_again(std::string &path);

// The failure as the caller reports it: the path and the reason, kept as
// the last error; the connection is closed.
std::string unreported(const std::string &path, const Failure &failure);

// The same, logged as well.
IOReturn report_failure(const std::string &path, const Failure &failure);

// Why the last failed operation failed.
const std::string &last_store_error();

}  // namespace morrow
