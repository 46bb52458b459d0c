// The least that SQLite itself needs to change a store durably, in its
// cheapest durable mode (a write-ahead log with synchronous=FULL, kept
// when the connection closes, which does not checkpoint):
//
//     sqlite_floor STORE           cancels every event by its key, each in
//                                  its own commit, as morrowclear all does
//     sqlite_floor --insert STORE  adds one event in one commit, as one
//                                  morrowset run does
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

sqlite3 *db;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "sqlite_floor: %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
}

void execute(const char *sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(sql);
}

sqlite3_stmt *prepare(const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        fail(sql);
    return statement;
}

}  // namespace

int main(int argc, char *argv[])
{
    bool insert = argc == 3 && std::strcmp(argv[1], "--insert") == 0;
    if (argc != 2 && !insert) {
        fprintf(stderr, "usage: sqlite_floor [--insert] STORE\n");
        return 2;
    }
    if (sqlite3_open_v2(argv[argc - 1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        fail(argv[argc - 1]);
    int keep = 1;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep) != SQLITE_OK ||
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
        fail("configuring the log");
    execute("PRAGMA journal_mode = WAL");
    execute("PRAGMA synchronous = FULL");

    if (insert) {
        // A time of its own for each run, as a new event has.
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        sqlite3_stmt *add = prepare("INSERT INTO event (time, seq, scheduledby, eventtype) VALUES (?1, 1, 'floor', 'wake')");
        if (sqlite3_bind_double(add, 1, static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9) != SQLITE_OK)
            fail("binding the time");
        execute("BEGIN IMMEDIATE");
        if (sqlite3_step(add) != SQLITE_DONE)
            fail("inserting");
        execute("COMMIT");
        sqlite3_finalize(add);
        if (sqlite3_close(db) != SQLITE_OK)
            fail("closing");
        return 0;
    }

    std::vector<std::pair<double, std::int64_t>> keys;
    sqlite3_stmt *select = prepare("SELECT time, seq FROM event");
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW)
        keys.emplace_back(sqlite3_column_double(select, 0), sqlite3_column_int64(select, 1));
    if (rc != SQLITE_DONE)
        fail("reading the keys");
    sqlite3_finalize(select);

    sqlite3_stmt *remove = prepare("DELETE FROM event WHERE time = ?1 AND seq = ?2");
    for (const auto &[time, seq] : keys) {
        if (sqlite3_bind_double(remove, 1, time) != SQLITE_OK || sqlite3_bind_int64(remove, 2, seq) != SQLITE_OK)
            fail("binding a key");
        if (sqlite3_step(remove) != SQLITE_DONE)
            fail("deleting");
        if (sqlite3_changes(db) != 1) {
            fprintf(stderr, "sqlite_floor: a row listed a moment ago is gone\n");
            return 1;
        }
        sqlite3_reset(remove);
    }
    sqlite3_finalize(remove);
    if (sqlite3_close(db) != SQLITE_OK)
        fail("closing");
    printf("%zu\n", keys.size());
    return 0;
}
