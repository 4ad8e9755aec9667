// Plans cached by statement shape, with their prepared statements, and the indexes
// and value maps that spare a statement run row by row from reading whole tables.
#include "db/sqlite/plan_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "db/exception.h"
#include "db/sqlite/batches.h"
#include "db/sqltext.h"
#include "db/trace.h"

namespace db::sqlite {

namespace fs = std::filesystem;

namespace {

// A statement run again and again that reads whole tempdb tables to find rows by
// equal values gets an index on those columns: tempdb is the engine's own, and a
// staging table updated once per distinct value would otherwise cost values x rows.
constexpr int64_t kSeekRuns = 4, kSeekRowsPerRun = 256;

constexpr size_t kMaxPlans = 1024, kMaxRecent = 512;

}  // namespace

Op OpOf(Verb v) {
  switch (v) {
    case Verb::Insert: return Op::Insert;
    case Verb::Update: return Op::Update;
    case Verb::Drop: return Op::Drop;
    default: return Op::Other;
  }
}

CachedPlan& PlanCache::For(const std::string& sql, Verb verb) {
  // Look-ups repeat the very same text (a code per row of a pass): those skip
  // the tokenizer and the conversion of their literals.
  if (auto r = recent_.find(sql); r != recent_.end()) {
    binds_ = r->second.binds;
    return Ran(*r->second.plan);
  }
  Shape shape = Normalize(sql);
  auto it = plans_.find(shape.key);
  if (it == plans_.end()) {
    // A translation reads the catalogue: the tables other sessions of this thread
    // made or dropped must be there for it, as they would be without batches.
    SeeOthersWrites();
    // Shapes are few (literals are not part of them); a caller that makes
    // endless distinct statements still gets a bounded cache.
    if (plans_.size() >= kMaxPlans) Forget();
    auto cp = std::make_unique<CachedPlan>();
    cp->plan = Translate(shape, catalog_);
    if (cp->plan.params.size() != shape.literals.size()) throw Error("the statement's literals do not match its plan");
    // DDL is prepared when it runs: the objects it names may not exist yet.
    if (verb != Verb::Create && verb != Verb::Drop)
      for (const auto& s : cp->plan.statements)
        cp->stmts.push_back(host_.Prepare(s, ErrorContext{OpOf(verb), database_}, &cp->access));
    it = plans_.emplace(std::move(shape.key), std::move(cp)).first;
  }
  CachedPlan& cp = *it->second;
  binds_.resize(shape.literals.size());
  for (size_t i = 0; i < shape.literals.size(); ++i) binds_[i] = ConvertLiteral(shape.literals[i], cp.plan.params[i]);
  if (recent_.size() >= kMaxRecent) recent_.clear();
  recent_.emplace(sql, Recent{&cp, binds_});
  return Ran(cp);
}

void PlanCache::Forget() {
  recent_.clear();
  plans_.clear();
  for (const std::string& m : maps_) sqlite3_exec(db_, ("DROP TABLE IF EXISTS temp." + m).c_str(), nullptr, nullptr, nullptr);
  maps_.clear();
}

void PlanCache::Release() noexcept {
  recent_.clear();
  plans_.clear();
}

CachedPlan& PlanCache::Ran(CachedPlan& cp) {
  if (!cp.indexed_ && !cp.plan.seeks.empty()) {
    for (const auto& st : cp.stmts) cp.scanned_ += sqlite3_stmt_status(st->get(), SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    if (++cp.runs_ > kSeekRuns && cp.scanned_ >= kSeekRowsPerRun * cp.runs_) {
      cp.indexed_ = true;
      IndexSeeks(cp.plan);
      MapSeek(cp);
    }
  }
  return cp;
}

Stmt& PlanCache::QueryStatement(CachedPlan& cp) {
  const bool through_map = UseMap(cp);
  if (through_map && Tracing()) TraceNote("read through value map " + cp.map_table_);
  Stmt& st = through_map ? *cp.mapped_ : *cp.stmts.back();
  Bind(st, cp.plan);
  return st;
}

// Whether the query reads through its value map. Called once the statement's
// files are entered, and only inside a transaction: there the version read and
// the query's rows are of one snapshot, where between two statements of their own
// another connection could commit rows the map does not name (see
// SqliteSession::Query).
bool PlanCache::UseMap(CachedPlan& cp) {
  if (cp.map_schema_.empty() || sqlite3_get_autocommit(db_)) return false;
  // A transaction rolled back by a failure takes the map with it.
  Stmt exists(db_, "SELECT 1 FROM temp.sqlite_schema WHERE name = ?1");
  exists.BindText(1, cp.map_table_);
  if (exists.Step() && DataVersion(cp.map_schema_) == cp.map_version_ && Writes(cp.map_schema_) == cp.map_writes_)
    return true;
  cp.map_schema_.clear();  // the map is stale: the query reads the table again, for good
  return false;
}

int64_t PlanCache::DataVersion(const std::string& schema) {
  Stmt st(db_, "PRAGMA " + SqliteIdent(schema) + ".data_version");
  return st.Step() ? sqlite3_column_int64(st.get(), 0) : -1;
}

uint64_t PlanCache::Writes(const std::string& schema) const {
  auto it = schema_writes_.find(schema);
  return it == schema_writes_.end() ? 0 : it->second;
}

void PlanCache::CountWrites(const Access& a) {
  for (const std::string& schema : a.writes) ++schema_writes_[schema];
}

// A query run again and again to find rows by one value in a table of a database
// that is not the engine's own (an account set's voucher lines, one day at a
// time) scans the whole table each time, and no index may be added to that
// database. The session then keeps a map of the column's values to row ids in its
// temp schema, and the query reads only the rows the map gives for the value. The
// query keeps its own condition, so the map only has to hold every row that can
// match: it is used where the comparison is the column's plain equality with the
// literal, one of the conditions that must all hold, in a query of one table.
void PlanCache::MapSeek(CachedPlan& cp) {
  const Plan& plan = cp.plan;
  if (!plan.returns_rows || plan.statements.size() != 1 || cp.stmts.size() != 1 || cp.mapped_ ||
      !plan.single_source)
    return;
  auto lower_case = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  const Plan::Source& from = *plan.single_source;
  for (const auto& seek : plan.seeks) {
    if (!seek.conjunct || seek.schema == "tempdb" || seek.schema == "temp" || seek.param < 0 ||
        static_cast<size_t>(seek.param) >= plan.params.size())
      continue;
    if (seek.text != (plan.params[static_cast<size_t>(seek.param)] == ParamConv::Text)) continue;
    const std::string& sql = plan.statements.front();
    const std::string source = SqliteIdent(seek.schema) + "." + SqliteIdent(seek.table);
    const std::string column = lower_case(seek.column);
    const std::string param = "?" + std::to_string(seek.param + 1);
    const std::string name = "tp_map_" + std::to_string(++map_count_);
    std::string decl;
    if (auto cols = catalog_.Columns(seek.schema, seek.table))
      for (const Column& c : *cols)
        if (lower_case(c.name) == column) decl = c.decl_type;
    // The map's column has the declared type of the table's, so values compare alike.
    if (decl.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_(), ") !=
        std::string::npos)
      continue;
    const std::string collate = seek.text ? " COLLATE TPCI" : "";
    const std::string key = "v" + collate;
    const std::string build = "DROP TABLE IF EXISTS temp." + name + "; CREATE TEMP TABLE " + name + " (v " + decl +
                              ", r INTEGER, PRIMARY KEY (" + key + ", r)) WITHOUT ROWID; INSERT INTO temp." + name +
                              " SELECT " + SqliteIdent(seek.column) + ", rowid FROM " + source + " WHERE " +
                              SqliteIdent(seek.column) + " IS NOT NULL ORDER BY " + SqliteIdent(seek.column) +
                              collate + ", rowid";
    const int64_t version = DataVersion(seek.schema);
    if (sqlite3_exec(db_, build.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db_, ("DROP TABLE IF EXISTS temp." + name).c_str(), nullptr, nullptr, nullptr);
      continue;  // a table without row ids: it is scanned as before
    }
    maps_.push_back(name);
    // The table's reference (and its alias) gives way to the rows the map names.
    std::string mapped = sql.substr(0, from.at) + "(select * from " + source +
                         " where rowid in (select r from temp." + name + " where " + key + " = " + param +
                         ")) as " + SqliteIdent(from.exposed) + sql.substr(from.end);
    try {
      cp.mapped_ = std::make_unique<Stmt>(db_, mapped);
      cp.map_schema_ = seek.schema;
      cp.map_table_ = name;
      cp.map_version_ = version;
      cp.map_writes_ = Writes(seek.schema);
    } catch (const std::exception&) {
      // the query reads the table as before
      return;
    }
    if (Tracing()) TraceNote("value map " + name + " on " + source + "." + SqliteIdent(seek.column));
    return;
  }
}

void PlanCache::Bind(Stmt& st, const Plan& plan) {
  st.Reset();
  const int n = sqlite3_bind_parameter_count(st.get());
  for (int i = 1; i <= n && static_cast<size_t>(i) <= binds_.size(); ++i) {
    const std::string& v = binds_[static_cast<size_t>(i - 1)];
    if (plan.params[static_cast<size_t>(i - 1)] == ParamConv::Number) st.BindNumber(i, v);
    else st.BindText(i, v);
  }
}

void PlanCache::IndexSeeks(const Plan& plan) {
  for (const auto& seek : plan.seeks) {
    if (seek.schema != "tempdb") continue;
    const std::string sql = "CREATE INDEX IF NOT EXISTS tempdb." + SqliteIdent("tp_seek_" + seek.table + "_" + seek.column) +
                            " ON " + SqliteIdent(seek.table) + " (" + SqliteIdent(seek.column) +
                            (seek.text ? " COLLATE TPCI)" : ")");
    Access access;
    auto st = host_.Prepare(sql, {}, &access);
    host_.RunOwn(*st, access);
  }
}

}  // namespace db::sqlite
