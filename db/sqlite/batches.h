// The transaction a session keeps open across the statements of the thread's
// write batch (db::WriteBatch) instead of committing each, and what a failed
// statement leaves of it. The sessions of one thread still see each other's
// statements as autocommit would have them: see session.h. Private to the session.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <set>
#include <string>

#include "db/sqlite/attached.h"
#include "db/sqlite/waits.h"

namespace db::sqlite {

class Transaction {
 public:
  // A session's transaction on `db`, whose files are `files` and whose waits are
  // `waits` (both outlive this); `database` is named when a commit fails.
  Transaction(sqlite3* db, const AttachedFiles& files, WaitState& waits, std::string database)
      : db_(db), files_(files), waits_(waits), database_(std::move(database)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Whether a transaction is open.
  bool open() const { return open_; }
  // Makes ready to run a statement with access `a`: its written databases in WAL
  // mode, the other sessions of the thread committed where they hold what it
  // touches, this one begun afresh where its snapshot is older, and a transaction
  // begun inside a write batch. Throws db::Error.
  void Enter(const Access& a);
  // Commits the open transaction, if any; on failure it is rolled back and the
  // error thrown, naming the files whose writes were lost.
  void Commit();
  // After a failed statement (SQLite's extended code): SQLite may have ended the
  // whole transaction, and a write that failed for lack of space or an I/O error
  // may have left a log behind.
  void Failed(int code);
  // After a space or I/O failure: checkpoints the databases written and truncates
  // their logs, outside a transaction only and without waiting.
  void ReleaseLogs() noexcept;

 private:
  // Whether the open transaction holds `file` in `state` (SQLITE_TXN_READ or _WRITE).
  bool Holds(const std::string& file, int state) const;
  // Whether the open transaction writes a file that is not one of `files`.
  bool HoldsWriteOnOther(const std::set<std::string>& files) const;
  // The transaction has ended: it leaves the thread's open batches.
  void Forget();
  // Puts the databases a statement writes in WAL mode, once.
  void MakeWal(const Access& a);

  sqlite3* const db_;
  const AttachedFiles& files_;
  WaitState& waits_;
  const std::string database_;
  bool open_ = false;
  Clock::time_point began_, pause_until_;
  uint64_t commits_at_begin_ = 0;  // the thread's commits when the transaction began
  std::set<std::string> wal_done_;  // schemas put in WAL mode (or found in it)
  bool logs_due_ = false;           // a failure left logs to truncate (ReleaseLogs)
};

// Commits the open transactions of the thread's sessions, so that a translation,
// or a wait for another run, sees what they wrote. Throws the first failure.
void SeeOthersWrites();
// Keeps the failure of a commit that could not be reported (a session closing
// with a batch open) for the thread's next CommitWriteBatch.
void KeepLostCommit(std::string message);

}  // namespace db::sqlite
