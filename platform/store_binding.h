// Which log belongs to which database file. SQLite applies whatever
// write-ahead log lies beside a database's name, so a database put back
// by rename, or written over in place, would be read through the log of
// the file it replaced. The lock file's binding (store_lock.h) names the
// database file and the log file that belong together; it is synced
// before anything relies on it, and a log that belongs to another database
// is moved aside first, so that a power cut at any point leaves no log
// that a later process could apply to the wrong file.
//
// With the binding and the files as they are now:
// - the same database file: its log is its own. Where this boot's state
//   shows the database written since a writer of ours last did, and the
//   log not, the database was written over in place (cp of the database
//   alone): the log belongs to what was written over, and is moved aside;
// - another database file (one renamed into place), beside the log the
//   binding names: that log belongs to the file it replaced, and is moved
//   aside;
// - another database file beside another log: the two were put in place
//   together (cp -a of the directory, tar), and belong together;
// - no binding (a store of an earlier release, or a lock file made anew):
//   the log is the database's own, as an earlier release took it.
// Nothing is deleted: a log moved aside keeps a name that says when and
// why ("schedule.db-wal.replaced-20261217T060400Z"), and is logged.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/store_failure.h"
#include "platform/store_file.h"
#include "platform/store_lock.h"

namespace morrow {

// With the store's lock held, for the database open as `fd`: makes the
// log beside it its own, as above, making an empty one where there is
// none so that the binding can name it. `check` is set when the database
// is to be checked before it is used: it is another file than the one
// bound, or it was written since a writer of ours last did, or nothing of
// this boot says either way.
std::optional<Failure> settle_log(const StoreLock &lock, const StorePaths &paths, int fd, const struct stat &file,
                                  bool &check);

// With the store's lock held: makes a new, empty store where there is no
// database file, or in place of an empty one (cut to nothing, or left by
// an earlier release that died while making it). The database is made
// whole under a temporary name, its published list beside it, and then
// linked or renamed into place, so that no other process ever finds a
// file half made, or a store without a list.
std::optional<Failure> make_store(const StoreLock &lock, const StorePaths &paths, const struct stat *empty_file);

}  // namespace morrow
