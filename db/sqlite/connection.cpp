// Opening a session on an embedded server, and the calls of db::Session that run
// statements: each is translated (plan_cache.cpp), made ready in the thread's write
// batch (batches.cpp) and run on the session's one SQLite connection. SQLite's
// errors read as SQL Server's (result_codes.cpp).
#include "db/sqlite/connection.h"

#include "db/sqlite/session.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "db/error_texts.h"
#include "db/sqlite/files.h"
#include "db/sqlite/server.h"

namespace db::sqlite {

namespace fs = std::filesystem;

namespace {

sqlite3* OpenConnection(const std::string& db_file, const std::string& db_name) {
  WatchFileFailures();
  HoldForRun(db_file);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(SqliteFileName(db_file).c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    std::string m = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw Error("Cannot open database \"" + db_name + "\": " + m);
  }
  return db;
}

}  // namespace

SqliteSession::SqliteSession(std::string dir, const std::string& db_file, std::string db_name)
    : dir_(std::move(dir)), db_name_(std::move(db_name)), db_(OpenConnection(db_file, db_name_)) {
  try {
    SetCommandTimeout(30);
    CheckReadable("main", db_file);
    Exec("PRAGMA synchronous=NORMAL");
    RegisterDialectFunctions(db_);
    sqlite3_set_authorizer(db_, &SqliteSession::Authorize, this);
    files_.Add(Canonical(db_file), "main");
    // tempdb is made on first use and shared by every connection to the server.
    std::string tempdb = DatabaseFile(dir_, "tempdb");
    if (tempdb.empty()) tempdb = (fs::path(dir_) / "tempdb.db").string();
    Attach(tempdb, "tempdb", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Staging tables live in tempdb and are walked and updated whole, pass after
    // pass, and a target table's key index takes rows in random order: caches
    // that hold them save reading them again from the file. Pages are only
    // cached as they are read, so a small database never costs more.
    Exec("PRAGMA main.cache_size=-16384");
    Exec("PRAGMA tempdb.cache_size=-32768");
  } catch (...) {
    sqlite3_close_v2(db_);
    throw;
  }
}

SqliteSession::~SqliteSession() {
  waits_.End();
  if (txn_.open()) {
    try {
      txn_.Commit();
    } catch (const std::exception& e) {
      KeepLostCommit(e.what());
    }
  }
  txn_.ReleaseLogs();
  plans_.Release();
  updates_.clear();
  columns_stmt_.reset();
  sqlite3_close_v2(db_);
}

void SqliteSession::SetCommandTimeout(int seconds) {
  // A statement waits for a busy database as long as its command may run.
  waits_.Install(db_, seconds);
}

void SqliteSession::Execute(const std::string& sql) {
  const Verb verb = StatementKindOf(sql);
  CachedPlan& p = plans_.For(sql, verb);
  // A file's failure is named here, by the statement's own files.
  const ErrorContext ctx{OpOf(verb), db_name_, false};
  const size_t n = p.plan.statements.size();
  // DDL is prepared as it runs: an index names the table made just before.
  std::unique_ptr<Stmt> first_ddl;
  if (p.stmts.empty()) {
    ddl_ = Access{};
    first_ddl = Prepare(p.plan.statements.front(), ctx, &ddl_);
    Enter(ddl_);
    plans_.CountWrites(ddl_);
  } else {
    Enter(p.access);
    plans_.CountWrites(p.access);
  }
  // Several steps stand or fall together. Each step writes from its start, so the
  // savepoint never turns a read into a write that another process could refuse.
  if (n > 1) Exec("SAVEPOINT tp_statement", ctx);
  try {
    for (size_t k = 0; k < n; ++k) {
      if (p.stmts.empty()) {
        std::unique_ptr<Stmt> fresh = k == 0 ? std::move(first_ddl) : std::make_unique<Stmt>(db_, p.plan.statements[k], ctx);
        plans_.Bind(*fresh, p.plan);
        fresh->Run(ctx);
      } else {
        plans_.Bind(*p.stmts[k], p.plan);
        p.stmts[k]->Run(ctx);
      }
    }
    if (n > 1) Exec("RELEASE tp_statement", ctx);
  } catch (const Error& e) {
    const int code = sqlite3_extended_errcode(db_);
    const std::string failed = IsSpaceOrIoFailure(code) ? TakeFailedFile(db_) : "";
    // Undoing the statement's own savepoint fails only with the transaction it is
    // part of, which SQLite then ended: Failed() finds it so.
    if (n > 1) sqlite3_exec(db_, "ROLLBACK TO tp_statement; RELEASE tp_statement", nullptr, nullptr, nullptr);
    txn_.Failed(code);
    if (!e.sqlstate().empty() || !IsFileFailure(e.native())) throw;
    throw Error((failed.empty() ? files_.Label(p.stmts.empty() ? ddl_ : p.access) : failed) + ": " + e.what(),
                e.native(), e.sqlstate());
  }
  // Translations read the tables' columns: they are made again.
  if (verb == Verb::Create || verb == Verb::Drop) ForgetPlans();
}

std::unique_ptr<Cursor> SqliteSession::Query(const std::string& sql) {
  const Verb verb = StatementKindOf(sql);
  CachedPlan& p = plans_.For(sql, verb);
  if (!p.plan.returns_rows || p.stmts.size() != 1) throw errors::Unsupported("a query that returns no rows");
  Enter(p.access);
  // Between batches a query with a value map reads in a transaction of its own,
  // so that the map is checked against the snapshot the query reads.
  const bool own_txn = p.has_map() && sqlite3_get_autocommit(db_);
  if (own_txn) Exec("BEGIN");
  try {
    Stmt& st = plans_.QueryStatement(p);
    auto cursor = std::make_unique<StmtCursor>(&st, sqlite3_column_count(st.get()));
    if (own_txn) cursor->AtEnd([db = db_] { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); });
    return cursor;
  } catch (...) {
    if (own_txn) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    throw;
  }
}

std::unique_ptr<Cursor> SqliteSession::QueryForUpdate(const std::string& sql, UpdateTarget* target) {
  // Only "select * from T": the row id travels behind the columns as the key.
  CachedPlan& p = plans_.For(sql, StatementKindOf(sql));
  const std::string& s = p.plan.statements.back();
  static const std::string kPrefix = "select * from ";
  if (p.plan.statements.size() != 1 || !p.plan.params.empty() || s.compare(0, kPrefix.size(), kPrefix) != 0 ||
      s.find(' ', kPrefix.size()) != std::string::npos)
    throw errors::Unsupported("an updatable query other than select * from a table");
  target->table = s.substr(kPrefix.size());
  target->key_names = {"rowid"};
  auto st = std::make_unique<Stmt>(db_, "select *, rowid from " + target->table);
  Enter(p.access);
  Stmt* raw = st.get();
  return std::make_unique<StmtCursor>(raw, sqlite3_column_count(raw->get()) - 1, std::move(st));
}

void SqliteSession::UpdateRow(const UpdateTarget& target, const std::vector<com::Variant>& key,
                              const std::vector<std::pair<std::string, com::Variant>>& changes) {
  if (changes.empty()) return;
  if (key.size() != 1) throw Error("the row to update has no key");
  std::string sql = "UPDATE " + target.table + " SET ";
  for (size_t i = 0; i < changes.size(); ++i)
    sql += (i ? ", " : "") + SqliteIdent(changes[i].first) + " = ?" + std::to_string(i + 1);
  sql += " WHERE rowid = ?" + std::to_string(changes.size() + 1);
  // One statement per set of changed columns, kept for the rows that follow.
  auto it = updates_.find(sql);
  if (it == updates_.end()) {
    PreparedUpdate u;
    u.stmt = Prepare(sql, {}, &u.access);
    it = updates_.emplace(sql, std::move(u)).first;
  }
  Stmt& st = *it->second.stmt;
  st.Reset();
  for (size_t i = 0; i < changes.size(); ++i) st.Bind(static_cast<int>(i + 1), changes[i].second);
  st.Bind(static_cast<int>(changes.size() + 1), key[0]);
  Enter(it->second.access);
  plans_.CountWrites(it->second.access);
  try {
    st.Run({Op::Update, db_name_});
  } catch (...) {
    Failed();
    throw;
  }
  // A row deleted since it was read is not written back in silence.
  const int rows = sqlite3_changes(db_);
  if (rows == 0) throw errors::RowNotLocated();
  if (rows > 1) throw errors::KeyNotUnique(target.table, static_cast<size_t>(rows));
}

void SqliteSession::Exec(const char* sql, const ErrorContext& ctx) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ThrowSqlite(db_, ctx);
}

int SqliteSession::Authorize(void* self, int action, const char*, const char*, const char* schema, const char*) {
  Access* a = static_cast<SqliteSession*>(self)->collect_;
  if (!a || !schema) return SQLITE_OK;
  switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_PRAGMA:
      a->reads.insert(schema);
      break;
    default:
      a->writes.insert(schema);
  }
  return SQLITE_OK;
}

std::unique_ptr<Stmt> SqliteSession::Prepare(const std::string& sql, const ErrorContext& ctx, Access* access) {
  collect_ = access;
  try {
    auto st = std::make_unique<Stmt>(db_, sql, ctx);
    collect_ = nullptr;
    return st;
  } catch (...) {
    collect_ = nullptr;
    throw;
  }
}

std::unique_ptr<HeldLock> SqliteSession::TryLock(const std::string& name, LockScope scope, int wait_ms) {
  // The lock goes with the database file, whatever path reached it: tempdb's for the
  // runs of the whole server. Nothing of this thread stays uncommitted while it
  // waits for another run.
  // Runs lock what they write: on read-only media that fails here, naming the database.
  if (const std::string& main = files_.FileOf("main"); OnReadOnlyMedia(main))
    throw Error(fs::path(main).filename().string() + ": attempt to write a readonly database (read-only file system)",
                SQLITE_READONLY);
  return TryFileLock(files_.FileOf(scope == LockScope::Server ? "tempdb" : "main"), name, wait_ms,
                     [] { SeeOthersWrites(); });
}

int SqliteSession::DropDeadStagingTables(const std::string& prefix) {
  std::vector<std::string> names;
  {
    Stmt st(db_, "SELECT name FROM tempdb.sqlite_schema WHERE type='table' AND substr(name, 1, ?1) = ?2 COLLATE NOCASE");
    st.BindText(1, std::to_string(prefix.size()));
    st.BindText(2, prefix);
    while (st.Step()) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
  }
  int dropped = 0;
  for (const auto& name : names) {
    auto lock = TryLock(name, LockScope::Server, 0);
    if (!lock) continue;  // a live run's table
    ddl_ = Access{};
    ddl_.writes.insert("tempdb");
    Enter(ddl_);
    if (sqlite3_exec(db_, ("DROP TABLE IF EXISTS tempdb." + SqliteIdent(name)).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      Failed();
      ThrowSqlite(db_, {Op::Drop, db_name_});
    }
    txn_.Commit();  // gone before the next run of that session may look for it
    ++dropped;
  }
  if (dropped) ForgetPlans();
  return dropped;
}

void SqliteSession::RunOwn(Stmt& st, const Access& access) {
  Enter(access);
  try {
    st.Run();
  } catch (...) {
    Failed();
    throw;
  }
}

std::unique_ptr<Session> OpenEmbeddedSession(const std::string& dir, std::string_view user,
                                             std::string_view password, std::string_view database) {
  // Marked before the login is checked: a server re-initialised or replaced meanwhile
  // is waited for, not half seen.
  HoldForRun(dir);
  CheckLogin(dir, user, password);
  std::string file = DatabaseFile(dir, database);
  if (file.empty()) throw errors::CannotOpenDatabase(database);
  return std::make_unique<SqliteSession>(dir, file, std::string(database));
}

}  // namespace db::sqlite
