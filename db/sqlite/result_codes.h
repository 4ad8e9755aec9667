// SQLite's failures in SQL Server's words. Every call into SQLite whose failure a
// caller must hear of is checked and ends in ThrowSqlite, so a caller of the
// embedded engine sees the texts, numbers and SQLSTATEs it would see from SQL
// Server for the failures the extraction can meet. Left unchecked, on purpose:
// finalize and reset (they repeat the failure of the step already reported),
// closing a connection, the cleanup after a failure that is being reported
// (ROLLBACK, DETACH, dropping a value map), ending a read-only transaction, and
// settings whose failure leaves a working default (journal mode, synchronous).
#pragma once

#include <sqlite3.h>

#include <string>

namespace db::sqlite {

// What the failing statement was doing, where SQL Server's text depends on it.
enum class Op { Other, Insert, Update, Drop };

// The start of the message by which tp_fit refuses a text too long for its column.
constexpr const char* kColumnTruncatedMark = "tp_fit truncated\x1f";

struct ErrorContext {
  Op op = Op::Other;
  std::string database;  // the connection's database, named in NOT NULL failures
  bool name_files = true;  // a file's failure names the connection's database files
};

// Whether SQLite's (extended) code is a failure of a database file: not a database,
// damaged, unreadable, read-only, I/O, full.
bool IsFileFailure(int code);
// Whether SQLite's (extended) code is a lack of space or an I/O error: a write may
// have failed part way, leaving a log file behind.
bool IsSpaceOrIoFailure(int code);
// " (the disk is full)", or the system's text, after an I/O failure of `db`; after a
// write refused as read-only, why a file of `db` cannot be written (" (read-only file
// system)", " (Permission denied)"); "" otherwise.
std::string ErrnoDetail(sqlite3* db);

// Makes every connection opened after it go through a VFS that notes, on the failing
// thread, the file whose write, growth or sync failed. Once per process; call it
// before opening a connection.
void WatchFileFailures();
// The database file (its name) of `db` whose write last failed on this thread,
// forgetting it; "" when none of `db`'s files is noted.
std::string TakeFailedFile(sqlite3* db);

// Throws db::Error for the connection's last error: SQL Server's text where it has
// one ("Invalid object name 'T'.", "There is already an object named ...", ...),
// SQLite's own text otherwise, after the name of the file(s) when a file failed
// ("olap.db: disk I/O error (the disk is full)"): the one that could not grow when it
// is known, else those of the connection unless ctx says its caller names them.
// Constraint names are looked up on `db`.
[[noreturn]] void ThrowSqlite(sqlite3* db, const ErrorContext& ctx = {});

}  // namespace db::sqlite
