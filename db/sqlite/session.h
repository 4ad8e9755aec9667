// The embedded engine's session. A session is one SQLite connection to the
// database named in the connection text, with tempdb and other databases of the
// server attached on demand (catalog.cpp, attached.h), plans cached by statement
// shape with their prepared statements (PlanCache, plan_cache.h), the transaction
// of the thread's write batch (Transaction, batches.h), waits for a busy database
// (WaitState, waits.h), and SQLite's errors reported in SQL Server's words
// (result_codes.h). The session runs statements through those parts; each keeps its
// state to itself. Private to db/sqlite: callers reach it as a db::Session through
// OpenEmbeddedSession (connection.h).
//
// Every database the engine writes is put in WAL mode (when it first writes it: a
// database only read keeps its mode and is opened without a write lock) with
// synchronous=NORMAL (tempdb: OFF, see Attach): a process that dies leaves its
// databases consistent, readers never block the writer, and a writer waits for
// another (busy handler; a wait past a second is shown) instead of failing. A
// statement of more than one step (a table and its key's index) runs inside one
// savepoint: all of it or none.
//
// Inside a WriteBatch (engine.h) a session keeps one transaction open across its
// statements instead of committing each: a commit per statement costs more than
// the small statements of a row-by-row pass. The sessions of one thread still see
// each other's statements as autocommit would have them: before a statement runs,
// any other session of the thread holding uncommitted writes to a database file
// the statement touches commits, and a session whose snapshot of such a file is
// older than a commit made since begins afresh. Which files a statement reads and
// writes is learnt from SQLite's authorizer when it is prepared. The sessions of a
// thread together hold one file's write lock at a time, and a session never
// upgrades a read snapshot to a write (it commits first), so a thread never waits
// for a lock while holding another, and a busy file is waited for exactly as in
// autocommit. Batches are committed after kBatchAge (batches.cpp) at the latest, so
// other processes wait for them only briefly.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/engine.h"
#include "db/sqlite/attached.h"
#include "db/sqlite/batches.h"
#include "db/sqlite/translator/dialect.h"
#include "db/sqlite/result_codes.h"
#include "db/sqlite/plan_cache.h"
#include "db/sqlite/statement.h"
#include "db/sqlite/waits.h"
#include "db/sqltext.h"

namespace db::sqlite {

// The file's canonical path, or `file` as given when the system cannot tell.
std::string Canonical(const std::string& file);

class SqliteSession final : public Session, public Catalog, private PlanCache::Host {
 public:
  // --- connection.cpp: opening, closing, and running statements.
  // Opens `db_file` (which must exist) and attaches tempdb, made on first use.
  // Throws db::Error naming the file that cannot be opened or read.
  SqliteSession(std::string dir, const std::string& db_file, std::string db_name);
  // Commits an open batch (a failure is kept for the thread's next commit), gives
  // back the logs a failure left, and closes the connection.
  ~SqliteSession() override;
  // The db::Session calls (engine.h).
  void SetCommandTimeout(int seconds) override;
  void Execute(const std::string& sql) override;
  std::unique_ptr<Cursor> Query(const std::string& sql) override;
  std::unique_ptr<Cursor> QueryForUpdate(const std::string& sql, UpdateTarget* target) override;
  void UpdateRow(const UpdateTarget& target, const std::vector<com::Variant>& key,
                 const std::vector<std::pair<std::string, com::Variant>>& changes) override;
  // In process, a batch is one call: it counts as the one request SQL Server gets.
  int ExecuteBatch(const std::vector<BatchWrite>& writes) override {
    Session::ExecuteBatch(writes);
    return 1;
  }
  int QueryBatch(const std::vector<std::string>& queries,
                 const std::function<void(size_t, Cursor&)>& read) override {
    Session::QueryBatch(queries, read);
    return 1;
  }

  // --- catalog.cpp: databases attached on demand, and columns for the translator.
  // The Catalog calls (dialect.h).
  std::string AliasForDatabase(std::string_view db) override;
  std::string AliasForRemote(std::string_view server, std::string_view user, std::string_view password,
                             std::string_view db) override;
  std::optional<std::vector<Column>> Columns(std::string_view alias, std::string_view table) override;

  // --- connection.cpp: run locks, and the staging tables of runs that are gone.
  // Run locks are files of the "locks" directory beside the database (TryFileLock).
  std::unique_ptr<HeldLock> TryLock(const std::string& name, LockScope scope, int wait_ms) override;
  // Drops the tempdb tables named `prefix`... whose run's lock nobody holds.
  int DropDeadStagingTables(const std::string& prefix) override;

  // --- procedures.cpp: stored procedure calls, checked and recorded.
  // Throws SQL Server's errors for an unknown procedure, wrong parameters, a value
  // too long; otherwise records the call (the password as ***).
  void CallProcedure(const std::string& name, const std::vector<ProcParam>& params, int) override;

 private:
  // --- connection.cpp: opening, closing, and running statements.
  // Runs `sql` (no rows, no parameters); throws through ThrowSqlite.
  void Exec(const char* sql, const ErrorContext& ctx = {});
  // Records the schemas a statement being prepared reads and writes.
  static int Authorize(void* self, int action, const char*, const char*, const char* schema, const char*);
  // Prepares `sql`, adding the schemas it reads and writes to *access.
  std::unique_ptr<Stmt> Prepare(const std::string& sql, const ErrorContext& ctx, Access* access) override;
  // Runs a statement of the plan cache's own, in the thread's write batch.
  void RunOwn(Stmt& st, const Access& access) override;

  // --- catalog.cpp: databases attached on demand, and columns for the translator.
  // Attaches a database file once (the same file is reached by one schema name,
  // whatever the way it was named) and returns its schema name.
  std::string Attach(const std::string& file, const std::string& alias, int open_flags);
  // A file that is not a database (or cannot be read) is named when it is opened,
  // not at the first statement that happens to touch it.
  void CheckReadable(const std::string& alias, const std::string& file);

  // The tables changed (made or dropped): plans and UpdateRow's statements are
  // made again, and no wait names a statement of theirs.
  void ForgetPlans() {
    waits_.For(nullptr);
    plans_.Forget();
    updates_.clear();
  }

  // Makes ready to run a statement with access `a` (Transaction::Enter); a wait
  // from here on is for its files.
  void Enter(const Access& a) {
    waits_.End();
    waits_.For(&a);
    txn_.Enter(a);
  }
  // After a failed statement (Transaction::Failed).
  void Failed() { txn_.Failed(sqlite3_extended_errcode(db_)); }

  // The connection (connection.cpp).
  std::string dir_;
  std::string db_name_;
  sqlite3* db_ = nullptr;
  Access* collect_ = nullptr;        // where Authorize records, while preparing
  Access ddl_;                       // of the DDL statement in hand
  struct PreparedUpdate {
    std::unique_ptr<Stmt> stmt;
    Access access;
  };
  std::map<std::string, PreparedUpdate> updates_;  // UpdateRow's statements, by text

  // Attached databases (catalog.cpp).
  AttachedFiles files_;
  std::unique_ptr<Stmt> columns_stmt_;

  // Plans by statement shape (plan_cache.cpp).
  PlanCache plans_{db_, *this, *this, db_name_};

  // Waits for a database another connection holds (waits.cpp).
  WaitState waits_{files_};

  // The transaction of the thread's write batch (batches.cpp).
  Transaction txn_{db_, files_, waits_, db_name_};
};

}  // namespace db::sqlite
