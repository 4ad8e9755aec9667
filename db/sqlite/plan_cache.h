// Plans cached by statement shape, with their prepared statements, and the indexes
// and value maps that spare a statement run row by row from reading whole tables.
// One cache per session, on its connection; private to the session.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/sqlite/attached.h"
#include "db/sqlite/translator/dialect.h"
#include "db/sqlite/result_codes.h"
#include "db/sqlite/statement.h"

namespace db::sqlite {

// The statement's kind decides how its failures read and whether its plan can be
// prepared ahead.
using Verb = StatementKind;
// How a failure of a statement of kind `v` reads (result_codes.h).
Op OpOf(Verb v);

class CachedPlan {
 public:
  Plan plan;
  std::vector<std::unique_ptr<Stmt>> stmts;  // prepared ahead, except for DDL
  Access access;                              // of the prepared statements

  // Whether the query has a value map to read through (PlanCache::QueryStatement).
  bool has_map() const { return !map_schema_.empty(); }

 private:
  friend class PlanCache;
  int64_t runs_ = 0, scanned_ = 0;  // executions so far, rows they scanned
  bool indexed_ = false;
  // The query reading its rows through a value map (see MapSeek). The map stands
  // while its database has not been written, by this session or by any other.
  std::unique_ptr<Stmt> mapped_;
  std::string map_schema_, map_table_;
  int64_t map_version_ = 0;
  uint64_t map_writes_ = 0;
};

class PlanCache {
 public:
  // What the cache asks of the session that owns it.
  class Host {
   public:
    // Prepares `sql`, adding the schemas it reads and writes to *access.
    virtual std::unique_ptr<Stmt> Prepare(const std::string& sql, const ErrorContext& ctx, Access* access) = 0;
    // Runs a statement of the cache's own (a seek's index) as the session runs
    // its statements, in the thread's write batch; throws on failure.
    virtual void RunOwn(Stmt& st, const Access& access) = 0;

   protected:
    ~Host() = default;
  };

  // A cache on `db`, translating against `catalog`; `database` is named in failures.
  // All three outlive it.
  PlanCache(sqlite3* db, Catalog& catalog, Host& host, std::string database)
      : db_(db), catalog_(catalog), host_(host), database_(std::move(database)) {}
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  // The plan of `sql`, translated once per shape, with this execution's literals
  // converted for Bind. A new shape first commits the thread's other batches
  // (SeeOthersWrites): its translation reads the catalogue. Throws db::Error.
  CachedPlan& For(const std::string& sql, Verb verb);
  // Resets `st` and binds the literals of the last For as the plan converts them.
  void Bind(Stmt& st, const Plan& plan);
  // The statement a query's rows come from, bound: through its value map where
  // the map still stands (inside a transaction only, so that the map and the rows
  // are of one snapshot), else its own.
  Stmt& QueryStatement(CachedPlan& cp);
  // Counts a statement run that writes the schemas of `a`: a value map on them is
  // stale from then on.
  void CountWrites(const Access& a);
  // Drops every plan, the texts seen, and the value maps: translations read the
  // catalog, and a table made or dropped changes them.
  void Forget();
  // Finalizes every statement without running any: the connection is closing,
  // and the value maps of its temp schema go with it.
  void Release() noexcept;

 private:
  // Counts a run of the plan; see kSeekRuns.
  CachedPlan& Ran(CachedPlan& cp);
  // Whether the query reads through its value map now.
  bool UseMap(CachedPlan& cp);
  // PRAGMA data_version of `schema`: changes when another connection commits to it.
  int64_t DataVersion(const std::string& schema);
  // Statements this session ran that write `schema` (CountWrites counts them).
  uint64_t Writes(const std::string& schema) const;
  // Builds a value map for a query run again and again on a table the engine may not index.
  void MapSeek(CachedPlan& cp);
  // Makes the tempdb indexes of the plan's seeks (see kSeekRuns); throws on failure.
  void IndexSeeks(const Plan& plan);

  sqlite3* const db_;
  Catalog& catalog_;
  Host& host_;
  const std::string database_;
  std::map<std::string, std::unique_ptr<CachedPlan>> plans_;
  struct Recent {
    CachedPlan* plan;
    std::vector<std::string> binds;
  };
  std::unordered_map<std::string, Recent> recent_;  // statement text -> its plan and binds
  std::map<std::string, uint64_t> schema_writes_;   // statements run that write a schema
  std::vector<std::string> maps_;                    // value maps in the temp schema
  int map_count_ = 0;
  std::vector<std::string> binds_;  // the literals of the last For
};

}  // namespace db::sqlite
