// The embedded engine's session, shared by the files that implement it, one job
// each (the sections of the class below name them). A session is one SQLite
// connection to the database named in the connection text, with tempdb and other
// databases of the server attached on demand, plans cached by statement shape with
// their prepared statements, and SQLite's errors reported in SQL Server's words
// (result_codes.cpp). Private to db/sqlite: callers reach it as a db::Session through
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

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/engine.h"
#include "db/sqlite/dialect.h"
#include "db/sqlite/result_codes.h"
#include "db/sqlite/statement.h"
#include "db/sqltext.h"

namespace db::sqlite {

// The statement's kind decides how its failures read and whether its plan can be
// prepared ahead.
using Verb = StatementKind;
// How a failure of a statement of kind `v` reads (result_codes.h).
Op OpOf(Verb v);
// The file's canonical path, or `file` as given when the system cannot tell.
std::string Canonical(const std::string& file);
// Keeps the failure of a commit that could not be reported (a session closing
// with a batch open) for the thread's next CommitWriteBatch.
void KeepLostCommit(std::string message);

// The schemas a prepared statement reads and writes.
struct Access {
  std::set<std::string> reads, writes;
  // Their database files, resolved when the session had `resolved_at` schemas.
  mutable size_t resolved_at = SIZE_MAX;
  mutable std::set<std::string> touched_files, written_files;
  mutable bool wal_ready = false;  // its written databases were put in WAL mode
};

struct CachedPlan {
  Plan plan;
  std::vector<std::unique_ptr<Stmt>> stmts;  // prepared ahead, except for DDL
  Access access;                              // of the prepared statements
  int64_t runs = 0, scanned = 0;              // executions so far, rows they scanned
  bool indexed = false;
  // The query reading its rows through a value map (see MapSeek). The map stands
  // while its database has not been written, by this session or by any other.
  std::unique_ptr<Stmt> mapped;
  std::string map_schema, map_table;
  int64_t map_version = 0;
  uint64_t map_writes = 0;
};

using Clock = std::chrono::steady_clock;

class SqliteSession final : public Session, public Catalog {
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

  // --- batches.cpp: transactions of the write batches; what a failure leaves.
  // Commits this session's transaction; on failure it is rolled back and the error
  // thrown, naming what was lost.
  void CommitBatch();

  // --- locks.cpp: run locks, leftover staging tables, waits for a busy database.
  // The lock is a file of the server's "locks" directory (files.h): the system
  // drops it with the process, and it excludes other sessions of this process too.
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
  std::unique_ptr<Stmt> Prepare(const std::string& sql, const ErrorContext& ctx, Access* access);

  // --- catalog.cpp: databases attached on demand, and columns for the translator.
  // Attaches a database file once (the same file is reached by one schema name,
  // whatever the way it was named) and returns its schema name.
  std::string Attach(const std::string& file, const std::string& alias, int open_flags);
  // The canonical files of attached schemas; schemas without a file are left out.
  std::set<std::string> FilesOf(const std::set<std::string>& schemas) const;
  // A file that is not a database (or cannot be read) is named when it is opened,
  // not at the first statement that happens to touch it.
  void CheckReadable(const std::string& alias, const std::string& file);
  // The database files of a statement, for a failure of one of them.
  std::string FileLabel(const Access& a) const;

  // --- plan_cache.cpp: translations cached by shape; seek indexes and value maps.
  // The plan of a statement, translated once per shape; its literals are converted
  // into binds_ for this execution.
  CachedPlan& PlanFor(const std::string& sql, Verb verb);
  // Drops every plan, the texts seen, and the value maps: translations read the
  // catalog, and a table made or dropped changes them.
  void ForgetPlans();
  // Counts a run of the plan; see kSeekRuns.
  CachedPlan& Ran(CachedPlan& cp);
  // Whether the query reads through its value map (in a transaction only).
  bool UseMap(CachedPlan& cp);
  // PRAGMA data_version of `schema`: changes when another connection commits to it.
  int64_t DataVersion(const std::string& schema);
  // Statements this session ran that write `schema` (CountWrites counts them).
  uint64_t Writes(const std::string& schema) const;
  void CountWrites(const Access& a);
  // Builds a value map for a query run again and again on a table the engine may not index.
  void MapSeek(CachedPlan& cp);
  // Resets `st` and binds this execution's literals (binds_) as the plan converts them.
  void BindLiterals(Stmt& st, const Plan& plan);
  // Makes the tempdb indexes of the plan's seeks (see kSeekRuns); throws on failure.
  void IndexSeeks(const Plan& plan);

  // --- batches.cpp: transactions of the write batches; what a failure leaves.
  // Files this session's open transaction holds in `state` (SQLITE_TXN_READ or _WRITE).
  bool Holds(const std::string& file, int state) const;
  // Whether the open transaction writes a file that is not one of `files`.
  bool HoldsWriteOnOther(const std::set<std::string>& files) const;
  // Makes ready to run a statement with access `a`: see the head of this header.
  void Enter(const Access& a);
  // Before a translation: no other session of the thread keeps writes from this
  // one, and this one's snapshot is not older than what they committed.
  void SeeOthersWrites();
  // After a failed statement: SQLite may have ended the whole transaction, and a
  // write that failed for lack of space or an I/O error may have left a log behind.
  void Failed() { Failed(sqlite3_extended_errcode(db_)); }
  void Failed(int code);
  // After a space or I/O failure: checkpoints the databases written and truncates their logs.
  void ReleaseLogs() noexcept;
  // The session's transaction has ended: it leaves the thread's open batches.
  void Forget();
  // Puts the databases a statement writes in WAL mode, once.
  void MakeWal(const Access& a);

  // --- locks.cpp: run locks, leftover staging tables, waits for a busy database.
  // SQLite's busy handler: waits up to the command timeout, shown after a second.
  static int Busy(void* self, int count);
  // What a wait is for: the statement's files, and who holds them.
  std::string BusyWhat() const;
  // A wait for a busy database has ended: recorded once it passed a second.
  void EndWait();

  // The connection (connection.cpp).
  sqlite3* db_ = nullptr;
  std::string dir_;
  std::string db_name_;
  Access* collect_ = nullptr;        // where Authorize records, while preparing
  const Access* current_ = nullptr;  // of the statement in hand
  Access ddl_;                       // of the DDL statement in hand
  struct PreparedUpdate {
    std::unique_ptr<Stmt> stmt;
    Access access;
  };
  std::map<std::string, PreparedUpdate> updates_;  // UpdateRow's statements, by text

  // Attached databases (catalog.cpp).
  std::map<std::string, std::string> attached_;  // canonical file -> schema name
  std::map<std::string, std::string> file_of_alias_;
  std::unique_ptr<Stmt> columns_stmt_;

  // Plans (plan_cache.cpp).
  std::map<std::string, std::unique_ptr<CachedPlan>> plans_;
  struct Recent {
    CachedPlan* plan;
    std::vector<std::string> binds;
  };
  std::unordered_map<std::string, Recent> recent_;  // statement text -> its plan and binds
  std::map<std::string, uint64_t> schema_writes_;  // statements run that write a schema
  std::vector<std::string> maps_;                   // value maps in the temp schema
  int map_count_ = 0;
  std::vector<std::string> binds_;

  // The transaction (batches.cpp).
  bool txn_ = false;
  Clock::time_point txn_began_, pause_until_;
  uint64_t txn_commits_ = 0;  // Batches::commits when the transaction began
  std::set<std::string> wal_done_;
  bool logs_due_ = false;  // a failure left logs to truncate (ReleaseLogs)

  // Waits (locks.cpp).
  bool busy_ = false, busy_shown_ = false;
  bool no_wait_ = false;  // the busy handler gives up at once (ReleaseLogs)
  int busy_limit_ms_ = 30000;
  Clock::time_point busy_since_, busy_last_;
  std::time_t busy_wall_ = 0;
};

}  // namespace db::sqlite
