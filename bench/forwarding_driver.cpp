// The latency bench's ODBC driver: loaded by unixODBC (DRIVER=<path of this library>),
// it answers as SQL Server does to what the ODBC engine sends and forwards each
// statement to the embedded engine of the directory its SERVER= names (through the
// db engine API), so the extractions run through the real ODBC engine. Every request
// (SQLExecDirect, SQLPrimaryKeys) first waits $TALLYPORT_BENCH_WAIT_US microseconds,
// as a network with that round-trip time would.
//
// What it does itself, as SQL Server would:
// - a batch: split at ';' outside quotes and brackets, run statement by statement;
//   an error ends the batch (the engine treats it as it treats a batch-aborting one);
// - the engine's own statements around the component's: DECLARE of batch variables,
//   SELECT @v = @@ROWCOUNT, @w = @@ERROR, SELECT <variables or numbers> AS name,
//   IF @v <> N [OR ...] RETURN, IF @@TRANCOUNT > 0 ROLLBACK, application locks
//   (sp_getapplock / sp_releaseapplock, taken as the embedded engine's run locks),
//   EXEC p ?, ... (a procedure call with its bound values);
// - an UPDATE with bound values (a written-back row): the values are written into the
//   statement, and its @@ROWCOUNT is the number of rows its WHERE finds;
// - OPENROWSET('SQLOLEDB','name';...) naming a server that is no directory reaches
//   the connection's own server: the bench keeps the account set and the analysis
//   database in one directory.
// @@ROWCOUNT of another statement is 1 (the engine API does not say; the ODBC engine
// reads it only for written-back rows).
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "com/variant.h"
#include "db/connection_string_reader.h"
#include "db/engine.h"
#include "db/exception.h"
#include "db/odbc/statement.h"
#include "db/odbc/wide.h"
#include "db/sqltext.h"
#include "tests/support/odbc_driver_kit.h"

namespace {

using com::Variant;

// A diagnostic record: its SQLSTATE, native error number and message text. SQLGetDiagRecW pads a
// state shorter than five characters with '0' and puts the driver's prefix before the text.
struct Record {
  std::string state;
  int native;
  std::string text;
};

// One result held whole in memory: the column names, one ODBC SQL type per column, and the rows.
// Read pads or cuts each row to the column count, so every row has one value per name.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<SQLSMALLINT> types;
  std::vector<std::vector<Variant>> rows;
};

// One outcome of a batch, kept in the order the statements produced it. A kRows event is served as
// a result; the record of a kError event becomes the statement's diagnostics when Advance reaches
// it.
struct Event {
  enum Kind { kRows, kCount, kError } kind;
  ResultSet rows;
  Record error;
};

struct Env {
  std::vector<Record> records;
};

// The connection: its diagnostics and the engine session that Connect opens. It also keeps the
// connection-string values, which OPENROWSET rewriting, primary-key lookups and the catalog
// attribute read. Finally it holds the application locks it has taken.
struct Dbc {
  std::vector<Record> records;
  std::unique_ptr<db::Session> session;
  std::string server, user, password, catalog;
  // The key is the scope's number as text followed by the resource name, so the same name in the
  // two scopes makes two entries. Removing an entry destroys its held lock.
  std::map<std::string, std::unique_ptr<db::HeldLock>> locks;  // by scope and name
};

// A parameter as SQLBindParameter left it: the C type and pointers to the caller's buffers. The
// buffers are read only when a batch runs, so they must still hold the values at SQLExecDirectW.
struct Bound {
  SQLSMALLINT c_type = SQL_C_CHAR;
  SQLPOINTER data = nullptr;
  SQLLEN* indicator = nullptr;
};

struct Stmt {
  std::vector<Record> records;
  Dbc* dbc = nullptr;
  // Bindings by marker number, counted from 1; kept across executions until SQLFreeStmt with
  // SQL_RESET_PARAMS.
  std::map<int, Bound> params;
  // Everything the last batch produced, built in full before SQLExecDirectW returns; Advance walks
  // it through next.
  std::vector<Event> events;
  size_t next = 0;
  // Points into events, so events must not be changed while a result is being read.
  const Event* current = nullptr;
  size_t row = 0;                     // rows fetched of the current result
  // Cleared by each SQLFetch, so the pieces of a long text restart on every row.
  std::map<int, size_t> read_offset;  // text units handed out per column of the row
};

// The delay is read once per process, on the first request. A missing, non-numeric or non-positive
// value gives no wait, and so does one of ten seconds or more. For example, "2000" sleeps 2 ms
// before every request.
void Wait() {
  static const long us = [] {
    const char* v = std::getenv("TALLYPORT_BENCH_WAIT_US");
    const long n = v == nullptr ? 0 : std::strtol(v, nullptr, 10);
    return n > 0 && n < 10000000 ? n : 0L;
  }();
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

using odbckit::Lower;
using odbckit::Trim;

// rfind from position 0 can only match at the start, so this is a prefix test; callers pass
// lower-cased text and lower-case prefixes.
bool StartsWith(const std::string& low, const char* prefix) { return low.rfind(prefix, 0) == 0; }

// A batch's statements: split at ';' outside quotes, brackets and parentheses
// (OPENROWSET's arguments are separated by ';').
std::vector<std::string> Statements(const std::string& sql) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  int brackets = 0, parens = 0;
  for (char c : sql) {
    // A quote toggles only outside brackets, so [O'Brien] opens no string. A doubled '' toggles
    // twice and stays inside the string. Brackets count only outside quotes, and parentheses only
    // outside both. So "a; f('x;y'); [c;d]" splits into "a", "f('x;y')" and "[c;d]", and empty
    // pieces from a trailing ';' are dropped.
    if (c == '\'' && brackets == 0) quoted = !quoted;
    if (!quoted && c == '[') ++brackets;
    if (!quoted && c == ']' && brackets > 0) --brackets;
    if (!quoted && brackets == 0 && c == '(') ++parens;
    if (!quoted && brackets == 0 && c == ')' && parens > 0) --parens;
    if (c == ';' && !quoted && brackets == 0 && parens == 0) {
      if (!Trim(cur).empty()) out.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!Trim(cur).empty()) out.push_back(Trim(cur));
  return out;
}

// The bound value `n` (from 1) as the statement's literal.
std::string Literal(const Bound& b) {
  // A NULL indicator wins over the C type, so the data pointer is not read then.
  if (b.indicator != nullptr && *b.indicator == SQL_NULL_DATA) return "NULL";
  switch (b.c_type) {
    case SQL_C_SLONG: return std::to_string(*static_cast<SQLINTEGER*>(b.data));
    case SQL_C_SBIGINT: return std::to_string(*static_cast<SQLBIGINT*>(b.data));
    case SQL_C_BIT: return *static_cast<unsigned char*>(b.data) ? "1" : "0";
    case SQL_C_DOUBLE: {
      char buf[64];
      // Seventeen significant digits give back the same double when the text is parsed.
      std::snprintf(buf, sizeof buf, "%.17g", *static_cast<double*>(b.data));
      return buf;
    }
    case SQL_C_TYPE_TIMESTAMP: {
      const auto* t = static_cast<SQL_TIMESTAMP_STRUCT*>(b.data);
      // ODBC fractions are nanoseconds, and a day has 8.64e13 of them. The time of day is a
      // fraction of a day, for example 12:00:00 gives 0.5. It is moved away from zero for a
      // negative day number, so it is subtracted there.
      const double day = com::DateFromParts(t->year, t->month, t->day);
      const double time = (t->hour * 3600.0 + t->minute * 60.0 + t->second) / 86400.0 + t->fraction / 8.64e13;
      return db::SqlDate(day < 0 ? day - time : day + time);
    }
    case SQL_C_WCHAR: {
      // The length comes from the indicator as a byte count. The indicator must therefore be set
      // and hold bytes, not SQL_NTS.
      const size_t units = static_cast<size_t>(*b.indicator) / sizeof(SQLWCHAR);
      return "N'" + db::SqlText(db::odbc::Utf8FromWide(static_cast<SQLWCHAR*>(b.data), units)) + "'";
    }
    // Any other C type is taken as NUL-terminated text and written into the statement unquoted.
    default: return static_cast<const char*>(b.data);  // a decimal's exact text
  }
}

// `sql` with its '?' markers (outside quotes) replaced by the bound values.
std::string WithValues(const std::string& sql, const std::map<int, Bound>& params, int* next) {
  // Markers are numbered from *next, and RunBatch shares that counter across the batch's
  // statements. So in "update T set a=? where n=?; select ?" the select takes value 3. A '?'
  // inside a quoted string is left as it is. A marker with no binding throws 07002, which RunBatch
  // turns into the batch's error event.
  std::string out;
  bool quoted = false;
  for (char c : sql) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) {
      auto it = params.find((*next)++);
      if (it == params.end()) throw db::Error("a parameter marker has no bound value", 0, "07002");
      out += Literal(it->second);
    } else {
      out += c;
    }
  }
  return out;
}

// VT_I2 and VT_I4 both become SQL_INTEGER. Any type not listed, text included, becomes
// SQL_WVARCHAR.
SQLSMALLINT TypeOf(const Variant& v) {
  switch (v.type()) {
    case com::VT_DATE: return SQL_TYPE_TIMESTAMP;
    case com::VT_BOOL: return SQL_BIT;
    case com::VT_DECIMAL:
    case com::VT_CY: return SQL_DECIMAL;
    case com::VT_I2:
    case com::VT_I4: return SQL_INTEGER;
    case com::VT_I8: return SQL_BIGINT;
    case com::VT_R8: return SQL_DOUBLE;
    default: return SQL_WVARCHAR;
  }
}

ResultSet Read(db::Cursor& c) {
  ResultSet r;
  r.columns = c.columns();
  std::vector<Variant> row;
  // The cursor is read to its end here, so the whole result is in memory before SQLExecDirectW
  // returns.
  while (c.Next(&row)) {
    row.resize(r.columns.size());
    r.rows.push_back(row);
  }
  // A column's type is its values' (SQLite keeps 0 of a decimal column as an
  // integer): numbers of several kinds are decimals, anything else mixed is text.
  for (size_t i = 0; i < r.columns.size(); ++i) {
    std::optional<SQLSMALLINT> t;
    for (const auto& values : r.rows) {
      if (values[i].IsNull() || values[i].IsEmpty()) continue;
      const SQLSMALLINT v = TypeOf(values[i]);
      if (!t || *t == v) {
        t = v;
        continue;
      }
      auto number = [](SQLSMALLINT x) {
        return x == SQL_INTEGER || x == SQL_BIGINT || x == SQL_DECIMAL || x == SQL_DOUBLE;
      };
      // Mixed kinds settle as follows. A column holding 0 as an integer and 1.5 as a double
      // becomes SQL_DECIMAL. An integer beside text becomes SQL_WVARCHAR, and once text, later
      // numbers keep it text. A column with only NULL or empty values falls back to SQL_WVARCHAR.
      t = number(*t) && number(v) ? SQL_DECIMAL : SQL_WVARCHAR;
    }
    r.types.push_back(t.value_or(SQL_WVARCHAR));
  }
  return r;
}

ResultSet OneRow(const std::vector<std::pair<std::string, long>>& values) {
  ResultSet r;
  r.rows.emplace_back();
  for (const auto& [name, v] : values) {
    r.columns.push_back(name);
    r.types.push_back(SQL_INTEGER);
    // Every value is cut to 32 bits and typed SQL_INTEGER whatever its size.
    r.rows.back().push_back(Variant::I4(static_cast<int32_t>(v)));
  }
  return r;
}

// The primary key of `table` in the connection's current database, read from its
// file: the engine API names no keys.
std::vector<std::string> PrimaryKey(const Dbc& dbc, const std::string& table) {
  namespace fs = std::filesystem;
  std::string file;
  std::error_code ec;
  // The database file is the entry named catalog + ".db", matched case-insensitively; the last
  // match wins. An unreadable directory leaves no file, and so no key columns.
  for (const auto& entry : fs::directory_iterator(dbc.server, ec))
    if (Lower(entry.path().filename().string()) == Lower(dbc.catalog) + ".db") file = entry.path().string();
  std::vector<std::pair<int, std::string>> keyed;
  sqlite3* db = nullptr;
  if (!file.empty() && sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Waits up to ten seconds on a database another connection is writing instead of failing the
    // read at once.
    sqlite3_busy_timeout(db, 10000);
    // A key made as a constraint is a column's pk, or (nonclustered) a unique index
    // named after the constraint.
    for (const char* sql : {"SELECT name, pk FROM pragma_table_info(?1) WHERE pk > 0",
                            "SELECT ii.name, ii.seqno + 1 FROM pragma_index_list(?1) AS il, "
                            "pragma_index_info(il.name) AS ii WHERE il.\"unique\" AND upper(il.name) LIKE 'PK\\_%' "
                            "ESCAPE '\\'"}) {
      // The index query runs only when no column has a pk position.
      if (!keyed.empty()) break;
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) continue;
      sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW)
        keyed.emplace_back(sqlite3_column_int(st, 1), reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
    }
  }
  // sqlite3_close on a null handle is a no-op, so this is also right when the file was never
  // opened.
  sqlite3_close(db);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (auto& k : keyed) out.push_back(k.second);
  return out;
}

// A batch variable's or a server variable's value; nullopt for anything else.
struct Batch {
  // Names are kept lower-cased with their '@', as RunStatement lowers the text before storing;
  // DECLARE sets each to 0.
  std::map<std::string, long> variables;
  // Values of the statement just run, read by the next one as @@ROWCOUNT and @@ERROR.
  long rowcount = 0, error = 0;
  std::optional<long> Value(const std::string& what) const {
    if (what == "@@rowcount") return rowcount;
    if (what == "@@error") return error;
    // No transaction is ever reported open, which is why IF @@TRANCOUNT statements are skipped.
    if (what == "@@trancount") return 0;
    // A plain integer literal such as "5" or "-1" is its own value, so conditions and SELECT lists
    // may mix numbers with variables.
    if (!what.empty() && what.find_first_not_of("-0123456789") == std::string::npos) return std::atol(what.c_str());
    auto it = variables.find(what);
    if (it != variables.end()) return it->second;
    return std::nullopt;
  }
};

// "@Name=value, ..." of an application lock call: the resource and the wait.
std::string Param(const std::string& text, const std::string& name) {
  const std::string low = Lower(text);
  // The name must be followed by '=' with no space, and the first match counts, whatever its case.
  size_t at = low.find(Lower(name) + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 1;
  // An N before the quote is skipped. So "@Resource=N'ab''c', @LockMode='Exclusive'" returns ab'c,
  // with the doubled quote undone. An unquoted value runs to the next comma: "@LockTimeout=5000,
  // ..." returns 5000. A missing name returns empty text.
  if (at < text.size() && (text[at] == 'N' || text[at] == 'n') && at + 1 < text.size() && text[at + 1] == '\'') ++at;
  if (at < text.size() && text[at] == '\'') {
    std::string v;
    for (size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          v += '\'';
          ++i;
          continue;
        }
        break;
      }
      v += text[i];
    }
    return v;
  }
  size_t end = text.find(',', at);
  return Trim(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

// OPENROWSET('SQLOLEDB','name';... reaches the connection's server when `name` is
// no directory.
std::string OwnRowsets(const std::string& sql, const std::string& server) {
  static const std::string kHead = "openrowset('sqloledb','";
  std::string out = sql;
  // The text is lowered again on each pass because a replacement changes its length. The search
  // restarts just after the match found.
  for (size_t at = Lower(out).find(kHead); at != std::string::npos; at = Lower(out).find(kHead, at + 1)) {
    const size_t begin = at + kHead.size(), end = out.find('\'', begin);
    if (end == std::string::npos) break;
    std::error_code ec;
    // A check that fails, for example on a missing path, counts as no directory, so the name is
    // replaced by the connection's server.
    if (!std::filesystem::is_directory(out.substr(begin, end - begin), ec))
      out.replace(begin, end - begin, db::SqlText(server));
  }
  return out;
}

// Runs one statement of a batch; false ends the batch (RETURN, or an error).
bool RunStatement(Stmt* s, const std::string& st, Batch* b, int* marker) {
  Dbc& dbc = *s->dbc;
  const std::string low = Lower(st);
  auto rows = [&](ResultSet r) { s->events.push_back({Event::kRows, std::move(r), {}}); };
  if (StartsWith(low, "declare @")) {
    // Item parsing starts just after "declare ". Each comma-separated item's first word is a
    // variable, so "declare @n int, @e int" sets @n and @e to 0.
    for (size_t p = 8; p < low.size();) {
      size_t comma = low.find(',', p);
      std::string one = Trim(low.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
      b->variables[one.substr(0, one.find(' '))] = 0;
      p = comma == std::string::npos ? low.size() : comma + 1;
    }
    return true;
  }
  if (StartsWith(low, "if @@trancount")) return true;
  if (StartsWith(low, "if @") && low.size() > 7 && low.compare(low.size() - 7, 7, " return") == 0) {
    // Dropping "if " and " return" leaves the conditions. For "if @n <> 1 or @e <> 0 return", with
    // @n = 2 the first condition holds and the batch ends with no error. A name the batch does not
    // know counts as 0.
    const std::string conditions = low.substr(3, low.size() - 10);
    for (size_t p = 0; p < conditions.size();) {
      size_t or_at = conditions.find(" or ", p);
      std::string one = Trim(conditions.substr(p, or_at == std::string::npos ? std::string::npos : or_at - p));
      const size_t ne = one.find(" <> ");
      if (ne == std::string::npos) throw db::Error("the bench driver does not read '" + st + "'", 102, "42000");
      if (b->Value(one.substr(0, ne)).value_or(0) != std::atol(one.substr(ne + 4).c_str())) return false;
      p = or_at == std::string::npos ? conditions.size() : or_at + 4;
    }
    return true;
  }
  // SELECT @v = X, ... | SELECT X AS name, ... with X a variable or a number.
  if (StartsWith(low, "select @") || (StartsWith(low, "select ") && low.find("tallyport_") != std::string::npos)) {
    std::vector<std::pair<std::string, long>> shown;
    std::vector<std::pair<std::string, long>> assigned;
    bool ours = true;
    // Items are split from the original text after "select ", so an alias keeps its case. Names
    // and values are compared in lower case.
    for (size_t p = 7; p < st.size() && ours;) {
      size_t comma = st.find(',', p);
      const std::string item = Trim(st.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
      const std::string item_low = Lower(item);
      const size_t eq = item_low.find(" = "), as = item_low.find(" as ");
      if (eq != std::string::npos) {
        auto v = b->Value(Trim(item_low.substr(eq + 3)));
        if (!v) ours = false;
        else assigned.emplace_back(Trim(item_low.substr(0, eq)), *v);
      } else if (as != std::string::npos) {
        auto v = b->Value(Trim(item_low.substr(0, as)));
        if (!v) ours = false;
        else shown.emplace_back(Trim(item.substr(as + 4)), *v);
      } else {
        ours = false;
      }
      p = comma == std::string::npos ? st.size() : comma + 1;
    }
    // Assignments take effect only once every item has been read, so a half-understood list
    // changes no variable.
    if (ours) {
      for (const auto& [name, v] : assigned) b->variables[name] = v;
      if (!shown.empty()) rows(OneRow(shown));
      b->rowcount = 1;
      b->error = 0;
      return true;
    }
  }
  // Statements starting "exec @r=" take a lock and ones naming sp_releaseapplock release it. A
  // name in tempdb.. makes the lock server-wide; otherwise it is per database.
  if (StartsWith(low, "exec @r=") || (StartsWith(low, "exec ") && low.find("sp_releaseapplock") != std::string::npos)) {
    const bool take = low.find("sp_getapplock") != std::string::npos;
    const db::LockScope scope = low.find("tempdb..") != std::string::npos ? db::LockScope::Server : db::LockScope::Database;
    const std::string name = Param(st, "@Resource");
    const std::string key = std::to_string(static_cast<int>(scope)) + name;
    if (!take) {
      dbc.locks.erase(key);
      return true;
    }
    long r = 0;
    // Taking a lock the connection already holds succeeds without asking the engine again. A
    // failed TryLock within @LockTimeout milliseconds (0 when absent) leaves @r at -1.
    if (!dbc.locks.count(key)) {
      auto held = dbc.session->TryLock(name, scope, std::atoi(Param(st, "@LockTimeout").c_str()));
      if (held) dbc.locks[key] = std::move(held);
      else r = -1;
    }
    b->variables["@r"] = r;
    return true;
  }
  if (StartsWith(low, "exec ")) {
    // EXEC p ?, ?: a procedure call with its bound values, in order.
    std::string rest = Trim(st.substr(5));
    const std::string name = rest.substr(0, rest.find(' '));
    std::vector<db::ProcParam> params;
    // Each '?' after the procedure name consumes the next bound value in order. The value is read
    // as wide text of the indicator's byte length whatever its C type, and is passed without a
    // parameter name.
    for (size_t i = 0; i < static_cast<size_t>(std::count(rest.begin(), rest.end(), '?')); ++i) {
      auto it = s->params.find((*marker)++);
      if (it == s->params.end()) throw db::Error("a parameter marker has no bound value", 0, "07002");
      const Bound& v = it->second;
      const bool null = v.indicator != nullptr && *v.indicator == SQL_NULL_DATA;
      std::string text;
      if (!null)
        text = db::odbc::Utf8FromWide(static_cast<SQLWCHAR*>(v.data), static_cast<size_t>(*v.indicator) / sizeof(SQLWCHAR));
      params.push_back({"", text, null});
    }
    dbc.session->CallProcedure(name, params, 0);
    b->rowcount = 0;
    return true;
  }
  // Values go in before OPENROWSET names are rewritten. The kind of statement is still decided on
  // the original text in low.
  const std::string sql = OwnRowsets(WithValues(st, s->params, marker), dbc.server);
  if (StartsWith(low, "select ") || StartsWith(low, "with ")) {
    auto c = dbc.session->Query(sql);
    ResultSet r = Read(*c);
    b->rowcount = static_cast<long>(r.rows.size());
    rows(std::move(r));
  } else if (StartsWith(low, "update ") && sql != st) {
    // A written-back row: its count is what the WHERE finds.
    const size_t where = Lower(sql).rfind(" where ");
    const size_t set = Lower(sql).find(" set ");
    auto c = dbc.session->Query("select count(*) as n from " + sql.substr(7, set - 7) + sql.substr(where));
    std::vector<Variant> row;
    b->rowcount = c->Next(&row) ? static_cast<long>(row.at(0).ToDouble()) : 0;
    while (c->Next(&row)) {
    }
    // The count cursor is drained and released before the write runs on the same session.
    c.reset();
    dbc.session->Execute(sql);
  } else {
    dbc.session->Execute(sql);
    b->rowcount = 1;
  }
  b->error = 0;
  return true;
}

void RunBatch(Stmt* s, const std::string& sql) {
  Batch b;
  // The marker counter spans the whole batch, as WithValues and EXEC handling both advance it.
  int marker = 1;
  for (const std::string& st : Statements(sql)) {
    try {
      // A RETURN ends the batch quietly. An error becomes the last event, after any results
      // already produced, and the rest of the batch does not run.
      if (!RunStatement(s, st, &b, &marker)) return;
    } catch (const db::Error& e) {
      // An engine error without a SQLSTATE is reported as 42000; any other exception as HY000 with
      // native 0.
      s->events.push_back({Event::kError, {}, {e.sqlstate().empty() ? "42000" : e.sqlstate(), e.native(), e.what()}});
      return;
    } catch (const std::exception& e) {
      s->events.push_back({Event::kError, {}, {"HY000", 0, e.what()}});
      return;
    }
  }
}

// Moves to the next result; an error met on the way is the call's.
SQLRETURN Advance(Stmt* s, bool first) {
  // Each move clears the statement's diagnostics. An error event becomes the only record and the
  // call returns SQL_ERROR; next has passed it, so a later call goes on past it.
  s->records.clear();
  s->current = nullptr;
  s->row = 0;
  while (s->next < s->events.size()) {
    const Event& e = s->events[s->next++];
    if (e.kind == Event::kError) {
      s->records.push_back(e.error);
      return SQL_ERROR;
    }
    s->current = &e;
    return SQL_SUCCESS;
  }
  (void)first;
  return SQL_NO_DATA;
}

const ResultSet* Current(const Stmt* s) {
  return s->current != nullptr && s->current->kind == Event::kRows ? &s->current->rows : nullptr;
}

std::vector<Record>& RecordsOf(SQLSMALLINT type, SQLHANDLE h) { return odbckit::RecordsOf<Env, Dbc, Stmt>(type, h); }

// The full length in bytes is always reported. The copy is cut to fit with its terminator: with
// 2-byte units, ten units into 12 bytes copy five, report 20 and return SQL_SUCCESS_WITH_INFO. No
// buffer, or one under one unit, also returns that without copying.
SQLRETURN PutText(const std::string& utf8, SQLPOINTER out, SQLLEN bytes, SQLLEN* len_bytes) {
  db::odbc::WideText w(utf8);
  if (len_bytes) *len_bytes = static_cast<SQLLEN>(w.length() * sizeof(SQLWCHAR));
  if (out == nullptr || bytes < static_cast<SQLLEN>(sizeof(SQLWCHAR))) return SQL_SUCCESS_WITH_INFO;
  const size_t room = static_cast<size_t>(bytes) / sizeof(SQLWCHAR) - 1;
  const size_t n = std::min(room, w.length());
  std::memcpy(out, w.data(), n * sizeof(SQLWCHAR));
  static_cast<SQLWCHAR*>(out)[n] = 0;
  return n < w.length() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// The byte length is narrowed to the caller's SQLSMALLINT.
SQLRETURN PutSmall(const std::string& utf8, SQLPOINTER out, SQLSMALLINT bytes, SQLSMALLINT* len) {
  SQLLEN n = 0;
  SQLRETURN rc = PutText(utf8, out, bytes, &n);
  if (len) *len = static_cast<SQLSMALLINT>(n);
  return rc;
}

// While a thread has a connection open, its statements commit in batches, as they
// do in a run of the embedded engine (db::WriteBatch); the last disconnect commits.
struct ThreadBatch {
  int connections = 0;
  std::optional<db::WriteBatch> batch;
  // Only the first connection on the thread creates the batch. Closed destroys it when the last
  // goes, so open and close must happen on the same thread for the counts to pair up.
  void Opened() {
    if (connections++ == 0) batch.emplace();
  }
  void Closed() {
    // Guards against going below zero when Closed runs with no connection counted.
    if (connections > 0 && --connections == 0) batch.reset();
  }
};
thread_local ThreadBatch t_batch;

SQLRETURN Connect(Dbc* dbc, const std::string& text) {
  dbc->records.clear();
  // Only SERVER, UID, PWD and DATABASE are kept; the session's connection string is rebuilt from
  // them alone.
  auto pairs = db::ParseConnectionString(text);
  if (!pairs) {
    dbc->records.push_back({"08001", 0, "the bench driver cannot read the connection text"});
    return SQL_ERROR;
  }
  dbc->server = db::ConnGet(*pairs, "SERVER").value_or("");
  dbc->user = db::ConnGet(*pairs, "UID").value_or("");
  dbc->password = db::ConnGet(*pairs, "PWD").value_or("");
  dbc->catalog = db::ConnGet(*pairs, "DATABASE").value_or("");
  try {
    dbc->session = db::OpenSession("SERVER=" + db::ConnValue(dbc->server) + ";UID=" + db::ConnValue(dbc->user) +
                                   ";PWD=" + db::ConnValue(dbc->password) + ";DATABASE=" + db::ConnValue(dbc->catalog));
  } catch (const db::Error& e) {
    dbc->records.push_back({e.sqlstate().empty() ? "08001" : e.sqlstate(), e.native(), e.what()});
    return SQL_ERROR;
  }
  // Counted only after the session opens, so a failed connect does not join the thread's batch.
  t_batch.Opened();
  return SQL_SUCCESS;
}

}  // namespace

extern "C" {

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE parent, SQLHANDLE* out) {
  if (type == SQL_HANDLE_ENV) *out = new Env;
  else if (type == SQL_HANDLE_DBC) *out = new Dbc;
  else if (type == SQL_HANDLE_STMT) {
    auto* s = new Stmt;
    // The parent of a statement must be a connection handle; its Dbc must outlive the statement.
    s->dbc = static_cast<Dbc*>(parent);
    *out = s;
  } else {
    return SQL_ERROR;
  }
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE h) {
  // Any handle type other than environment or connection is freed as a statement.
  if (type == SQL_HANDLE_ENV) delete static_cast<Env*>(h);
  else if (type == SQL_HANDLE_DBC) delete static_cast<Dbc*>(h);
  else delete static_cast<Stmt*>(h);
  return SQL_SUCCESS;
}

// Attributes are accepted and ignored.
SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }

SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER bytes) {
  // Only the current catalog is kept, read as a byte length. It changes the catalog string that
  // PrimaryKey and SQLPrimaryKeysW read.
  if (attr == SQL_ATTR_CURRENT_CATALOG)
    static_cast<Dbc*>(h)->catalog =
        db::odbc::Utf8FromWide(static_cast<SQLWCHAR*>(value), static_cast<size_t>(bytes) / sizeof(SQLWCHAR));
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC h, SQLINTEGER attr, SQLPOINTER out, SQLINTEGER bytes, SQLINTEGER* len) {
  if (attr != SQL_ATTR_CURRENT_CATALOG) return SQL_ERROR;
  SQLLEN n = 0;
  SQLRETURN rc = PutText(static_cast<Dbc*>(h)->catalog, out, bytes, &n);
  if (len) *len = static_cast<SQLINTEGER>(n);
  return rc;
}

// The length counts characters, or the text ends at a NUL for SQL_NTS. The completed connection
// string is not written back.
SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC h, SQLHWND, SQLWCHAR* in, SQLSMALLINT len, SQLWCHAR*, SQLSMALLINT,
                                    SQLSMALLINT*, SQLUSMALLINT) {
  size_t n = 0;
  if (len == SQL_NTS)
    while (in[n] != 0) ++n;
  else
    n = static_cast<size_t>(len);
  return Connect(static_cast<Dbc*>(h), db::odbc::Utf8FromWide(in, n));
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC h) {
  auto* dbc = static_cast<Dbc*>(h);
  // The locks are dropped before the session they were taken on.
  dbc->locks.clear();
  // The thread's count drops only if a session was open, so a second disconnect does not close the
  // batch twice.
  if (dbc->session) {
    dbc->session.reset();
    t_batch.Closed();
  }
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetInfoW(SQLHDBC, SQLUSMALLINT info, SQLPOINTER out, SQLSMALLINT bytes, SQLSMALLINT* len) {
  switch (info) {
    case SQL_DRIVER_NAME: return PutSmall("tallyport_bench_odbc.so", out, bytes, len);
    case SQL_DRIVER_VER: return PutSmall("01.00.0000", out, bytes, len);
    case SQL_DBMS_NAME: return PutSmall("Microsoft SQL Server", out, bytes, len);
    case SQL_DRIVER_ODBC_VER: return PutSmall("03.00", out, bytes, len);
    // Every other information type, numeric ones included, is answered with empty text.
    default: return PutSmall("", out, bytes, len);
  }
}

SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER len) {
  auto* s = static_cast<Stmt*>(h);
  Wait();
  s->events.clear();
  s->next = 0;
  size_t n = 0;
  if (len == SQL_NTS)
    while (text[n] != 0) ++n;
  else
    n = static_cast<size_t>(len);
  // The whole batch runs now, and later calls only walk its events. Bindings from earlier calls
  // stay in place.
  RunBatch(s, db::odbc::Utf8FromWide(text, n));
  SQLRETURN rc = Advance(s, true);
  // A batch with no result, such as DECLAREs and an update, still returns SQL_SUCCESS.
  return rc == SQL_NO_DATA ? SQL_SUCCESS : rc;
}

SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT h, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR* table,
                                  SQLSMALLINT table_len) {
  auto* s = static_cast<Stmt*>(h);
  Wait();
  size_t n = 0;
  if (table_len == SQL_NTS)
    while (table[n] != 0) ++n;
  else
    n = static_cast<size_t>(table_len);
  // Catalog and schema arguments are ignored; the key is read from the current catalog's file.
  const std::vector<std::string> keys = PrimaryKey(*s->dbc, db::odbc::Utf8FromWide(table, n));
  ResultSet r;
  r.columns = {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "KEY_SEQ", "PK_NAME"};
  r.types = {SQL_WVARCHAR, SQL_WVARCHAR, SQL_WVARCHAR, SQL_WVARCHAR, SQL_INTEGER, SQL_WVARCHAR};
  for (size_t i = 0; i < keys.size(); ++i)
    r.rows.push_back({Variant::Text(s->dbc->catalog), Variant::Text("dbo"), Variant::Text(db::odbc::Utf8FromWide(table, n)),
                      Variant::Text(keys[i]), Variant::I4(static_cast<int32_t>(i + 1)), Variant::Null()});
  s->events.clear();
  s->events.push_back({Event::kRows, std::move(r), {}});
  s->next = 0;
  return Advance(s, true);
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT h, SQLSMALLINT* n) {
  const ResultSet* r = Current(static_cast<Stmt*>(h));
  *n = r ? static_cast<SQLSMALLINT>(r->columns.size()) : 0;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT h, SQLUSMALLINT col, SQLWCHAR* name, SQLSMALLINT room, SQLSMALLINT* len,
                                  SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  const ResultSet* r = Current(static_cast<Stmt*>(h));
  if (r == nullptr || col < 1 || col > r->columns.size()) return SQL_ERROR;
  SQLSMALLINT bytes = 0;
  // room counts characters, so it is doubled into bytes for PutSmall, and the length comes back in
  // characters.
  PutSmall(r->columns[col - 1], name, static_cast<SQLSMALLINT>(room * sizeof(SQLWCHAR)), &bytes);
  if (len) *len = static_cast<SQLSMALLINT>(bytes / static_cast<SQLSMALLINT>(sizeof(SQLWCHAR)));
  if (type) *type = r->types[col - 1];
  // Size 255 and 4 digits are given for every column whatever its type.
  if (size) *size = 255;
  if (digits) *digits = 4;
  if (nullable) *nullable = SQL_NULLABLE;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER out,
                                   SQLSMALLINT bytes, SQLSMALLINT* len, SQLLEN*) {
  const ResultSet* r = Current(static_cast<Stmt*>(h));
  // Only the type name field is answered; any other field, or a bad column, gets empty text.
  if (field != SQL_DESC_TYPE_NAME || r == nullptr || col < 1 || col > r->columns.size())
    return PutSmall("", out, bytes, len);
  switch (r->types[col - 1]) {
    case SQL_TYPE_TIMESTAMP: return PutSmall("datetime", out, bytes, len);
    case SQL_BIT: return PutSmall("bit", out, bytes, len);
    case SQL_DECIMAL: return PutSmall("decimal", out, bytes, len);
    case SQL_INTEGER: return PutSmall("int", out, bytes, len);
    case SQL_BIGINT: return PutSmall("bigint", out, bytes, len);
    case SQL_DOUBLE: return PutSmall("float", out, bytes, len);
    default: return PutSmall("nvarchar", out, bytes, len);
  }
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT h, SQLUSMALLINT n, SQLSMALLINT, SQLSMALLINT c_type, SQLSMALLINT, SQLULEN,
                                   SQLSMALLINT, SQLPOINTER data, SQLLEN, SQLLEN* indicator) {
  // Binding the same number again replaces the earlier binding.
  static_cast<Stmt*>(h)->params[n] = {c_type, data, indicator};
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT h) {
  auto* s = static_cast<Stmt*>(h);
  const ResultSet* r = Current(s);
  if (r == nullptr || s->row >= r->rows.size()) return SQL_NO_DATA;
  // row counts the rows fetched, so the current row is row - 1 and 0 means none fetched yet.
  ++s->row;
  s->read_offset.clear();
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetData(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER out, SQLLEN room,
                             SQLLEN* ind) {
  auto* s = static_cast<Stmt*>(h);
  const ResultSet* r = Current(s);
  // Reading before the first fetch is an error.
  if (r == nullptr || s->row == 0 || col < 1 || col > r->columns.size()) return SQL_ERROR;
  const Variant& v = r->rows[s->row - 1][col - 1];
  if (v.IsNull() || v.IsEmpty()) {
    if (ind) *ind = SQL_NULL_DATA;
    return SQL_SUCCESS;
  }
  switch (c_type) {
    // Goes through a double, so a fraction is cut toward zero.
    case SQL_C_SLONG: *static_cast<SQLINTEGER*>(out) = static_cast<SQLINTEGER>(v.ToDouble()); break;
    case SQL_C_SBIGINT:
      *static_cast<SQLBIGINT*>(out) = v.type() == com::VT_I8 ? v.raw().llVal : static_cast<SQLBIGINT>(v.ToDouble());
      break;
    case SQL_C_DOUBLE: *static_cast<double*>(out) = v.ToDouble(); break;
    case SQL_C_BIT: *static_cast<unsigned char*>(out) = v.ToBool() ? 1 : 0; break;
    case SQL_C_TYPE_TIMESTAMP: {
      *static_cast<SQL_TIMESTAMP_STRUCT*>(out) = db::odbc::TimestampOf(v.ToDate());
      break;
    }
    case SQL_C_WCHAR: {
      // In pieces: what the last call handed out is not handed out again.
      db::odbc::WideText w(v.ToText());
      size_t& at = s->read_offset[col];
      // Pieces follow on from where the last call stopped. Ten units read with 8-byte buffers come
      // as 3, 3, 3 and 1, and the first three return SQL_SUCCESS_WITH_INFO. A fifth call returns
      // SQL_NO_DATA. An empty text gives one empty piece first, then SQL_NO_DATA.
      if (at > 0 && at >= w.length()) return SQL_NO_DATA;
      const size_t left = w.length() - at;
      const size_t fits = room >= static_cast<SQLLEN>(sizeof(SQLWCHAR)) ? static_cast<size_t>(room) / sizeof(SQLWCHAR) - 1 : 0;
      const size_t n = std::min(left, fits);
      if (out != nullptr && room >= static_cast<SQLLEN>(sizeof(SQLWCHAR))) {
        std::memcpy(out, w.data() + at, n * sizeof(SQLWCHAR));
        static_cast<SQLWCHAR*>(out)[n] = 0;
      }
      // The indicator reports the bytes still to come from this call's start, not the whole text.
      if (ind) *ind = static_cast<SQLLEN>(left * sizeof(SQLWCHAR));
      at += n;
      if (n < left) return SQL_SUCCESS_WITH_INFO;
      // Setting the offset past the end marks the column as fully read even for empty text.
      at = w.length() + 1;
      return SQL_SUCCESS;
    }
    default: return SQL_ERROR;
  }
  // Every fixed-size C type reports 8 bytes.
  if (ind) *ind = 8;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLMoreResults(SQLHSTMT h) { return Advance(static_cast<Stmt*>(h), false); }

SQLRETURN SQL_API SQLRowCount(SQLHSTMT, SQLLEN* n) {
  *n = -1;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT h, SQLUSMALLINT option) {
  auto* s = static_cast<Stmt*>(h);
  // Resetting parameters keeps the results. Any other option drops them, and the next fetch finds
  // no data.
  if (option == SQL_RESET_PARAMS) {
    s->params.clear();
    return SQL_SUCCESS;
  }
  s->events.clear();
  s->next = 0;
  s->current = nullptr;
  s->row = 0;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT i, SQLWCHAR* state, SQLINTEGER* native,
                                 SQLWCHAR* text, SQLSMALLINT room, SQLSMALLINT* len) {
  std::vector<Record>& records = RecordsOf(type, h);
  if (i < 1 || static_cast<size_t>(i) > records.size()) return SQL_NO_DATA;
  const Record& r = records[static_cast<size_t>(i) - 1];
  if (state) {
    // The state is always five characters, padded with '0'.
    for (size_t k = 0; k < 5; ++k) state[k] = static_cast<SQLWCHAR>(k < r.state.size() ? r.state[k] : '0');
    state[5] = 0;
  }
  if (native) *native = r.native;
  SQLSMALLINT bytes = 0;
  SQLRETURN rc = PutSmall("[Tallyport bench][SQL Server]" + r.text, text,
                          static_cast<SQLSMALLINT>(std::min<int>(room * 2, 32000)), &bytes);
  if (len) *len = static_cast<SQLSMALLINT>(bytes / 2);
  return rc;
}

SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT i, SQLSMALLINT field, SQLPOINTER out,
                                   SQLSMALLINT room, SQLSMALLINT* len) {
  // Uses the same prefix and the same text conversion as SQLGetDiagRecW.
  return odbckit::DiagField(RecordsOf(type, h), i, field, out, room, len, "[Tallyport bench][SQL Server]", PutSmall);
}

}  // extern "C"
