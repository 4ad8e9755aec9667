// A session on SQL Server (or any ODBC data source) through the unixODBC driver
// manager. The component's connection texts are mapped once (MapConnectionText) and
// every call goes through the checking wrapper of diagnostics.cpp. Each statement gets its
// own handle, freed when it is done: without MARS a SQL Server connection holds one
// pending result set, and the layer above reads each query to its end before it
// runs the next statement.
//
// The connection text, statement texts and names travel as UTF-16 through the wide
// calls, which every driver reads exactly; only a driver without wide entry points
// gets them as UTF-8 through the narrow calls (CallsFor). Values come back and go in
// as UTF-16 (statement.cpp).
#include "db/odbc/connection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "db/connection_string_reader.h"
#include "db/error_texts.h"
#include "db/odbc/diagnostics.h"
#include "db/odbc/statement.h"
#include "db/server_names.h"
#include "db/sqltext.h"

namespace db::odbc {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IContains(std::string haystack, std::string_view needle) {
  for (char& c : haystack) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return haystack.find(needle) != std::string::npos;
}

constexpr const char* kFreeTdsBraceAdvice =
    "FreeTDS before 1.4 cannot read a connection value with '}' (it ends a braced value at the first \"};\" and "
    "keeps \"}}\" doubled): change that password or name, or install FreeTDS 1.4 or later.";

// The column of the select that closes a procedure call's batch.
constexpr const char* kCallEnd = "tallyport_call_end";

// Bound values per request: SQL Server takes at most 2100 parameters in one.
constexpr size_t kBatchParams = 2000;

// A statement as a batch's part: without the ';' and blanks that may end it.
std::string WithoutEnd(const std::string& sql) {
  size_t end = sql.size();
  while (end > 0 && (sql[end - 1] == ';' || std::isspace(static_cast<unsigned char>(sql[end - 1])))) --end;
  return sql.substr(0, end);
}

// One SELECT that returns its rows: no ';' outside quotes, no INTO.
bool IsSingleSelect(const std::string& sql) {
  const std::string text = WithoutEnd(sql);
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string::npos || !IEquals(std::string_view(text).substr(i, 6), "select") || i + 6 >= text.size() ||
      !std::isspace(static_cast<unsigned char>(text[i + 6])))
    return false;
  bool quoted = false;
  for (size_t k = i; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == ';') return false;
    if ((k == 0 || !std::isalnum(static_cast<unsigned char>(text[k - 1]))) && k + 4 <= text.size() &&
        IEquals(std::string_view(text).substr(k, 4), "into") &&
        (k + 4 == text.size() || !std::isalnum(static_cast<unsigned char>(text[k + 4]))))
      return false;
  }
  return !quoted;
}

std::string ConfiguredDriver() {
  const char* d = std::getenv("TALLYPORT_ODBC_DRIVER");
  return d != nullptr && *d != '\0' ? d : "SQL Server";
}

// SQLite's ODBC driver has no wide entry points under unixODBC, which then converts
// wide texts through the process's locale charset (ASCII in the C locale): its texts
// go narrow, as UTF-8, which it reads. Every other driver gets the wide calls.
Calls CallsFor(const std::string& driver_name) {
#ifdef _WIN32
  (void)driver_name;
  return Calls::kWide;
#else
  return IContains(driver_name, "sqlite") ? Calls::kNarrow : Calls::kWide;
#endif
}

// The driver a connection text names, as a key of what was learnt of it: its DRIVER=
// value, else its DSN=.
std::string DriverKey(const std::string& text, const std::string& sqloledb_driver) {
  std::optional<ConnPairs> pairs = ParseConnectionString(text);
  if (!pairs) return {};
  std::string key;
  if (ConnGet(*pairs, "Provider")) key = "driver=" + sqloledb_driver;
  else if (auto d = ConnGet(*pairs, "DRIVER")) key = "driver=" + *d;
  else if (auto n = ConnGet(*pairs, "DSN")) key = "dsn=" + *n;
  for (char& c : key) c = Lower(c);
  return key;
}

// What each driver said of itself, so that later connections through it get their
// keys at the first login rather than after a second one. Shared by the threads of
// the process, hence the mutex.
struct KnownDrivers {
  std::mutex mutex;
  std::map<std::string, DriverFacts> facts;
};

KnownDrivers& Known() {
  static KnownDrivers known;
  return known;
}

std::optional<DriverFacts> KnownDriver(const std::string& key) {
  std::lock_guard<std::mutex> lock(Known().mutex);
  auto it = Known().facts.find(key);
  if (it == Known().facts.end()) return std::nullopt;
  return it->second;
}

void LearnDriver(const std::string& key, const DriverFacts& facts) {
  std::lock_guard<std::mutex> lock(Known().mutex);
  Known().facts[key] = facts;
}

// The library a connection text's driver loads: its DRIVER= value when that is a
// path, else the Driver= of the registration of that name; empty when unknown.
std::string DriverLibrary(SQLHENV env, const std::string& text, const std::string& sqloledb_driver) {
  std::optional<ConnPairs> pairs = ParseConnectionString(text);
  if (!pairs) return {};
  std::string name = ConnGet(*pairs, "Provider") ? sqloledb_driver : ConnGet(*pairs, "DRIVER").value_or("");
  if (name.empty()) return {};
  // A path, or a library's file name (the driver manager loads "libtdsodbc.so" too).
  if (name.find_first_of("/\\") != std::string::npos || name.find(".so") != std::string::npos ||
      name.find(".dll") != std::string::npos)
    return name;
  SQLCHAR desc[256];
  SQLCHAR attrs[4096];
  SQLSMALLINT desc_len = 0, attrs_len = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (SQL_SUCCEEDED(SQLDrivers(env, direction, desc, sizeof desc, &desc_len, attrs, sizeof attrs, &attrs_len))) {
    direction = SQL_FETCH_NEXT;
    if (!IEquals(reinterpret_cast<const char*>(desc), name)) continue;
    // "key=value\0key=value\0\0"
    for (const char* a = reinterpret_cast<const char*>(attrs); *a != '\0'; a += std::strlen(a) + 1)
      if (IEquals(std::string_view(a).substr(0, 7), "Driver=")) return a + 7;
  }
  return {};
}

// The calls for a driver not met yet: narrow when its registration loads a library
// CallsFor sends narrow calls to (SQLite's), so that a non-ASCII text reaches it whole at
// the first login; wide otherwise.
Calls FirstCalls(SQLHENV env, const std::string& text, const std::string& sqloledb_driver) {
  const std::string library = DriverLibrary(env, text, sqloledb_driver);
  return library.empty() ? Calls::kWide : CallsFor(library);
}

bool AnyValueHolds(const ConnPairs& pairs, char c) {
  return std::any_of(pairs.begin(), pairs.end(), [c](const auto& kv) { return kv.second.find(c) != std::string::npos; });
}

std::string Join(const ConnPairs& pairs) {
  std::string out;
  bool braced = false;
  for (const auto& [k, v] : pairs) {
    std::string value = ConnValue(v);
    // Driver names are written braced, as the component writes them.
    if (IEquals(k, "DRIVER") && (value.empty() || value.front() != '{')) value = "{" + value + "}";
    braced = !value.empty() && value.front() == '{';
    out += (out.empty() ? "" : ";") + k + "=" + value;
  }
  // Some readers keep the closing brace of a value that ends the text.
  if (braced) out += ";";
  return out;
}

// "select * from T" (any case and spacing) gives T as written; any other text nothing.
std::optional<std::string> SelectStarTable(const std::string& sql) {
  std::vector<std::string> words;
  for (size_t i = 0; i < sql.size();) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < sql.size() && !std::isspace(static_cast<unsigned char>(sql[j]))) ++j;
    words.push_back(sql.substr(i, j - i));
    i = j;
  }
  if (words.size() != 4 || !IEquals(words[0], "select") || words[1] != "*" || !IEquals(words[2], "from"))
    return std::nullopt;
  return words[3];
}

// "db.owner.T", "db..T", "owner.T", "T", with [..] or ".." around a part: the parts
// from the catalog to the table, the missing ones empty.
std::array<std::string, 3> NameParts(const std::string& name) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '[' || c == '"') {
      const char close = c == '[' ? ']' : '"';
      for (++i; i < name.size(); ++i) {
        if (name[i] == close) {
          if (i + 1 < name.size() && name[i + 1] == close) ++i;  // a doubled closer stands for itself
          else break;
        }
        parts.back().push_back(name[i]);
      }
    } else if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  if (parts.size() > 3)
    throw Error("The object name '" + name + "' contains more than the maximum number of prefixes.");
  std::array<std::string, 3> out;
  std::copy(parts.rbegin(), parts.rend(), out.rbegin());
  return out;
}

// A SERVER that names a SQL Server of the server catalog gets that entry's options: its
// host (port or instance), driver, encryption and trust; its login time-out goes to the
// connection attribute, which every driver reads.
std::string WithCatalogEntry(const std::string& text, int* login_timeout) {
  std::optional<ConnPairs> pairs = ParseConnectionString(text);
  if (!pairs) return text;
  std::optional<std::string> server = ConnGet(*pairs, "SERVER");
  if (!server) return text;
  std::optional<std::string> options = SqlServerOptions(*server);
  if (!options) return text;
  std::optional<ConnPairs> entry = ParseConnectionString(*options);
  if (!entry) throw errors::MalformedConnectionString();
  const std::optional<std::string> driver = ConnGet(*entry, "DRIVER");
  ConnPairs out;
  for (const auto& [k, v] : *pairs) {
    if (IEquals(k, "SERVER")) out.emplace_back(k, ConnGet(*entry, "SERVER").value_or(v));
    else if (driver && (IEquals(k, "Provider") || IEquals(k, "DRIVER"))) out.emplace_back("DRIVER", *driver);
    else out.emplace_back(k, v);
  }
  for (const char* key : {"Encrypt", "TrustServerCertificate"})
    if (std::optional<std::string> v = ConnGet(*entry, key); v && !ConnGet(out, key)) out.emplace_back(key, *v);
  if (std::optional<std::string> t = ConnGet(*entry, "LoginTimeout")) {
    const int seconds = std::atoi(t->c_str());
    if (seconds <= 0 || seconds > 3600)
      throw Error("the server catalog gives " + *server + " the login time-out '" + *t + "': give 1 to 3600 seconds");
    *login_timeout = seconds;
  }
  return Join(out);
}

class OdbcSession final : public Session {
 public:
  explicit OdbcSession(const std::string& component_text)
      : env_(SQL_HANDLE_ENV, SQL_NULL_HANDLE), connection_text_(WithCatalogEntry(component_text, &login_timeout_)) {
    const std::string& connection_text = connection_text_;
    Check(SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
          SQL_HANDLE_ENV, env_.get(), "SQLSetEnvAttr");
    const std::string sqloledb_driver = ConfiguredDriver();
    const std::string key = DriverKey(connection_text, sqloledb_driver);
    std::optional<DriverFacts> known = KnownDriver(key);
    // FreeTDS is known from its library before the first login, so that a value it
    // would misread is refused before a login is sent (failed logins count against
    // the login's lock-out policy) and its keys go with the first login.
    if (!known) known = LibraryFacts(DriverLibrary(env_.get(), connection_text, sqloledb_driver));
    std::string text = MapConnectionText(connection_text, sqloledb_driver, known ? &*known : nullptr);
    Calls calls = known ? CallsFor(known->name) : FirstCalls(env_.get(), connection_text, sqloledb_driver);
    Connect(text, calls, connection_text, known.has_value());
    DriverFacts facts{GetInfoText(SQL_DRIVER_NAME), GetInfoText(SQL_DRIVER_VER)};
    LearnDriver(key, facts);
    // A driver met for the first time may want keys of its own, or (without wide entry
    // points) a non-ASCII text as UTF-8: both count at login only, so the connection
    // is made again.
    std::string wanted = MapConnectionText(connection_text, sqloledb_driver, &facts);
    const Calls wanted_calls = CallsFor(facts.name);
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
    if (wanted != text || (wanted_calls != calls && !ascii)) {
      dbc_ = Handle();
      Connect(wanted, wanted_calls, connection_text, true);
    }
    calls_ = wanted_calls;
    sql_server_ = IContains(GetInfoText(SQL_DBMS_NAME), "sql server");
  }

  void SetCommandTimeout(int seconds) override { timeout_ = seconds; }

  void Execute(const std::string& sql) override {
    Stmt st(dbc_.get(), timeout_, calls_);
    st.ExecDirect(sql);
    st.Drain();
  }

  std::unique_ptr<Cursor> Query(const std::string& sql) override {
    auto st = std::make_unique<Stmt>(dbc_.get(), timeout_, calls_);
    st->ExecDirect(sql);
    return std::make_unique<OdbcCursor>(std::move(st));
  }

  std::unique_ptr<Cursor> QueryForUpdate(const std::string& sql, UpdateTarget* target) override {
    std::optional<std::string> table = SelectStarTable(sql);
    if (!table) throw Error("An updatable recordset needs a query of the form select * from a table.");
    // The key is read before the query runs: the connection has one pending result.
    std::vector<std::string> primary = PrimaryKey(*table);
    auto st = std::make_unique<Stmt>(dbc_.get(), timeout_, calls_);
    st->ExecDirect(sql);
    auto cursor = std::make_unique<OdbcCursor>(std::move(st));
    const std::vector<std::string>& cols = cursor->columns();
    // A row is written back by its primary key only: compared by all its values, a row
    // would not be found where the driver sends a value in another type than the
    // column's (FreeTDS sends datetime parameters as datetime2, which no longer equal
    // datetime values from compatibility level 130), and every duplicate of it would
    // change with it.
    if (primary.empty())
      throw Error("The table " + *table +
                  " has no primary key: its rows cannot be written back, since only a key finds exactly one row.");
    std::vector<size_t> key_columns;
    target->key_names.clear();
    for (const std::string& k : primary) {
      auto it = std::find_if(cols.begin(), cols.end(), [&](const std::string& c) { return IEquals(c, k); });
      if (it == cols.end())
        throw Error("The key column '" + k + "' of " + *table + " is not among the query's columns.");
      key_columns.push_back(static_cast<size_t>(it - cols.begin()));
    }
    for (size_t i : key_columns) target->key_names.push_back(cols[i]);
    target->table = *table;
    cursor->set_key_columns(std::move(key_columns));
    return cursor;
  }

  void UpdateRow(const UpdateTarget& target, const std::vector<com::Variant>& key,
                 const std::vector<std::pair<std::string, com::Variant>>& changes) override {
    if (changes.empty()) return;
    Params params;
    const std::string sql = WriteBackSql(target, key, changes, &params);
    Stmt st(dbc_.get(), timeout_, calls_);
    params.BindTo(st);
    SQLLEN rows;
    if (sql_server_) {
      // @@ROWCOUNT is kept whatever NOCOUNT the login started with; the count that
      // SQLRowCount reads is not sent under NOCOUNT.
      st.ExecDirect(sql + "; SELECT @@ROWCOUNT AS tallyport_rows");
      rows = -1;
      if (st.SkipToRows() && st.Check(SQLFetch(st.get()), "SQLFetch") != SQL_NO_DATA) {
        SQLINTEGER n = 0;
        SQLLEN ind = 0;
        st.Check(SQLGetData(st.get(), 1, SQL_C_SLONG, &n, sizeof n, &ind), "SQLGetData");
        if (ind != SQL_NULL_DATA) rows = n;
      }
      if (rows < 0) throw Error("The server did not say how many rows the update of " + target.table + " changed.");
    } else {
      st.ExecDirect(sql);
      rows = st.RowCount();
    }
    st.Drain();
    // A row changed or deleted by someone else since it was read is not written over.
    if (rows == 0) throw errors::RowNotLocated();
    // A key that finds several rows (NULL in a key column of an engine that allows it)
    // changed all of them: the caller meant one.
    if (rows > 1) throw errors::KeyNotUnique(target.table, static_cast<size_t>(rows));
  }

  // On SQL Server the writes go as one batch (a chunk of it per kBatchParams bound
  // values). After each write the batch reads its @@ROWCOUNT and @@ERROR into
  // variables of its own, returns them as a one-row result, and RETURNs when the write
  // failed (or a written-back row was not exactly one): SQL Server runs on after a
  // statement-level error, where a write sent alone would have ended the run. The
  // statements before the failure stay done (each commits as it ends), the error
  // reaches the caller with its own records, and nothing in the batch sets a session
  // option. Where the batch did not say how far it got (an error that ends a batch
  // comes last, and unixODBC before 2.3.12 drops it; a batch that did not compile ran
  // nothing), the writes from the first one not confirmed are sent one by one, so
  // that the failing one fails alone, as it would have without batching.
  int ExecuteBatch(const std::vector<BatchWrite>& writes) override {
    if (!sql_server_ || writes.size() < 2) return Session::ExecuteBatch(writes);
    int requests = 0;
    for (size_t at = 0; at < writes.size();) {
      Params params;
      size_t bound = 0, end = at;
      std::string text = "DECLARE @tallyport_rows int, @tallyport_error int; SELECT 0 AS tallyport_batch";
      for (; end < writes.size(); ++end) {
        const BatchWrite& w = writes[end];
        const size_t values = w.sql.empty() ? w.changes.size() + w.key.size() : 0;
        if (end > at && bound + values > kBatchParams) break;
        bound += values;
        // A line end after the write: a "--" comment ending it must not take the checks.
        text += "; " + (w.sql.empty() ? WriteBackSql(w.target, w.key, w.changes, &params) : WithoutEnd(w.sql)) +
                "\n; SELECT @tallyport_rows = @@ROWCOUNT, @tallyport_error = @@ERROR; SELECT @tallyport_rows AS "
                "tallyport_rows, @tallyport_error AS tallyport_error; IF @tallyport_error <> 0" +
                (w.sql.empty() ? " OR @tallyport_rows <> 1" : "") + " RETURN";
      }
      const size_t confirmed = RunWriteBatch(writes, at, end, text, params);
      ++requests;
      for (size_t i = confirmed; i < end; ++i) {
        ++requests;
        if (writes[i].sql.empty()) UpdateRow(writes[i].target, writes[i].key, writes[i].changes);
        else Execute(writes[i].sql);
      }
      at = end;
    }
    return requests;
  }

  // The queries go as one batch when each is a single SELECT, which answers with one
  // result set (a result would otherwise be handed to the wrong query).
  int QueryBatch(const std::vector<std::string>& queries,
                 const std::function<void(size_t, Cursor&)>& read) override {
    if (!sql_server_ || queries.size() < 2 || !std::all_of(queries.begin(), queries.end(), IsSingleSelect))
      return Session::QueryBatch(queries, read);
    std::string text;
    for (const std::string& q : queries) text += (text.empty() ? "" : "\n; ") + WithoutEnd(q);
    Stmt st(dbc_.get(), timeout_, calls_);
    bool more = st.ExecDirect(text) != SQL_NO_DATA;
    for (size_t i = 0; i < queries.size(); ++i) {
      if (!more || !st.SkipToRows())
        throw Error("The server answered " + std::to_string(i) + " of a batch of " + std::to_string(queries.size()) +
                        " queries.",
                    0, "HY000");
      OdbcCursor rows(&st);
      read(i, rows);
      std::vector<com::Variant> rest;
      while (rows.Next(&rest)) {
      }
      more = st.Check(SQLMoreResults(st.get()), "SQLMoreResults") != SQL_NO_DATA;
    }
    if (more) st.Drain();
    return 1;
  }

  void CallProcedure(const std::string& name, const std::vector<ProcParam>& params, int timeout_seconds) override {
    Params bound;
    std::string markers;
    for (size_t i = 0; i < params.size(); ++i) {
      markers += i ? ", ?" : "?";
      bound.AddText(params[i].value, params[i].is_null);
    }
    Stmt st(dbc_.get(), timeout_seconds, calls_);
    bound.BindTo(st);
    if (!sql_server_) {
      st.ExecDirect("{call " + name + (params.empty() ? "" : "(" + markers + ")") + "}");
      st.Drain();
      return;
    }
    // The call runs the procedure as written: no wrapper changes how its errors end
    // it. A select closes the batch, so that an error the procedure raises after its
    // last rows comes before a result, where every driver manager hands it on
    // (unixODBC before 2.3.12 drops the records that come with the end of the
    // results), and a batch that an error aborted shows by the select's absence.
    std::vector<Error> errors;
    const bool ended = st.RunToEnd("EXEC " + name + (params.empty() ? "" : " " + markers) + "; SELECT 1 AS " +
                                       kCallEnd,
                                   kCallEnd, &errors);
    if (errors.empty() && ended) return;
    // A transaction the failed procedure opened is not left to the connection's next
    // statements.
    std::string rollback_failure;
    try {
      Execute("IF @@TRANCOUNT > 0 ROLLBACK");
    } catch (const std::exception& e) {
      rollback_failure = std::string(" ") + e.what();
    }
    if (errors.empty())
      throw Error("The procedure " + name +
                      " ended the batch before its end: an error that stopped it was lost by the ODBC driver "
                      "manager (unixODBC before 2.3.12 drops an error that comes last)." +
                      rollback_failure,
                  0, "HY000");
    std::string text;
    for (const Error& e : errors) text += (text.empty() ? "" : " ") + std::string(e.what());
    throw Error(text + rollback_failure, errors.front().native(), errors.front().sqlstate());
  }

 private:
  // The statement that writes `changes` to the row whose key is `key`, its values
  // added to *params.
  std::string WriteBackSql(const UpdateTarget& target, const std::vector<com::Variant>& key,
                           const std::vector<std::pair<std::string, com::Variant>>& changes, Params* params) const {
    if (key.size() != target.key_names.size() || key.empty()) throw Error("the row to update has no key");
    std::string sql = "UPDATE " + target.table + " SET ";
    for (size_t i = 0; i < changes.size(); ++i) {
      sql += (i ? ", " : "") + SqlServerIdent(changes[i].first) + " = ?";
      params->Add(changes[i].second);
    }
    for (size_t i = 0; i < key.size(); ++i) {
      sql += (i ? " AND " : " WHERE ") + SqlServerIdent(target.key_names[i]);
      if (key[i].IsNull() || key[i].IsEmpty()) {
        sql += " IS NULL";
      } else {
        sql += " = ?";
        params->Add(key[i]);
      }
    }
    return sql;
  }

  // Sends writes [at, end) as the batch `text`; returns the index of the first write
  // the server did not confirm (end when all were). Throws the error of a write that
  // failed with its records, and the write-back checks' errors.
  size_t RunWriteBatch(const std::vector<BatchWrite>& writes, size_t at, size_t end, const std::string& text,
                       Params& params) {
    Stmt st(dbc_.get(), timeout_, calls_);
    params.BindTo(st);
    bool started = false;
    size_t done = at;
    try {
      for (SQLRETURN rc = st.ExecDirect(text); rc != SQL_NO_DATA;
           rc = st.Check(SQLMoreResults(st.get()), "SQLMoreResults")) {
        SQLSMALLINT columns = 0;
        st.Check(SQLNumResultCols(st.get(), &columns), "SQLNumResultCols");
        if (columns == 0) continue;  // a count of changed rows, sent unless NOCOUNT
        const std::string name = st.ColumnName(1);
        if (name == "tallyport_batch") {
          started = true;
          continue;
        }
        if (name != "tallyport_rows" || columns != 2 || done >= end) continue;
        SQLINTEGER values[2] = {0, 0};
        if (st.Check(SQLFetch(st.get()), "SQLFetch") == SQL_NO_DATA) break;
        for (SQLUSMALLINT c = 1; c <= 2; ++c) {
          SQLLEN ind = 0;
          st.Check(SQLGetData(st.get(), c, SQL_C_SLONG, &values[c - 1], sizeof values[0], &ind), "SQLGetData");
        }
        if (values[1] != 0) break;  // its error came before, and was not handed on
        const BatchWrite& w = writes[done];
        if (w.sql.empty() && values[0] == 0) throw errors::RowNotLocated();
        if (w.sql.empty() && values[0] > 1) throw errors::KeyNotUnique(w.target.table, static_cast<size_t>(values[0]));
        ++done;
      }
    } catch (const Error&) {
      // A batch that failed before its first statement did not compile: nothing ran.
      if (!started) return at;
      throw;
    }
    return done;
  }

  // Logs in with `text`. A failure through FreeTDS, when the component's text holds a
  // value with '}' and the driver's version is not known yet, says that FreeTDS before
  // 1.4 cannot read such a value beside the server's own message.
  void Connect(const std::string& text, Calls calls, const std::string& component_text, bool driver_known) {
    dbc_ = Handle(SQL_HANDLE_DBC, env_.get());
    // A server that does not answer fails the open after ADO's default 15 seconds, or
    // the catalog's time-out for it.
    Check(SQLSetConnectAttr(dbc_.get(), SQL_ATTR_LOGIN_TIMEOUT,
                            reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(login_timeout_)), 0),
          SQL_HANDLE_DBC, dbc_.get(), "SQLSetConnectAttr");
    // The wide call: a driver reads a narrow connection text in a charset of its own
    // (FreeTDS: ISO-8859-1 before login), so a non-ASCII password or name would not
    // arrive as written.
    SQLRETURN rc;
    if (calls == Calls::kWide) {
      WideText wide(text);
      rc = SQLDriverConnectW(dbc_.get(), nullptr, wide.data(), wide.small_length(), nullptr, 0, nullptr,
                             SQL_DRIVER_NOPROMPT);
    } else {
      std::string narrow = text;
      rc = SQLDriverConnect(dbc_.get(), nullptr, Sql(narrow), static_cast<SQLSMALLINT>(narrow.size()), nullptr, 0,
                            nullptr, SQL_DRIVER_NOPROMPT);
    }
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA) {
      std::vector<DiagRecord> records = ReadDiagnostics(SQL_HANDLE_DBC, dbc_.get(), calls);
      std::optional<Error> e = ErrorFromRecords(records, true);
      if (!e) e = Error("ODBC call SQLDriverConnectW failed (return code " + std::to_string(rc) + ")", 0, "HY000");
      const bool through_freetds = std::any_of(records.begin(), records.end(), [](const DiagRecord& r) {
        return r.message.rfind("[FreeTDS]", 0) == 0;
      });
      std::optional<ConnPairs> pairs = ParseConnectionString(component_text);
      if (!driver_known && through_freetds && pairs && AnyValueHolds(*pairs, '}'))
        throw Error(std::string(e->what()) + " " + kFreeTdsBraceAdvice, e->native(), e->sqlstate());
      throw *e;
    }
    if (rc == SQL_NO_DATA) throw Error("The connection was cancelled by the driver.", 0, "08001");
    Check(rc, SQL_HANDLE_DBC, dbc_.get(), "SQLDriverConnect", calls);
    dbc_.set_connected();
  }

  std::string GetInfoText(SQLUSMALLINT info) {
    SQLWCHAR buf[256] = {};
    SQLSMALLINT len = 0;
    Check(SQLGetInfoW(dbc_.get(), info, buf, sizeof buf - sizeof buf[0], &len), SQL_HANDLE_DBC, dbc_.get(),
          "SQLGetInfoW");
    return Utf8FromWideBuffer(buf, sizeof buf / sizeof buf[0]);
  }

  std::string CurrentCatalog() {
    SQLWCHAR buf[512] = {};
    SQLINTEGER len = 0;
    Check(SQLGetConnectAttrW(dbc_.get(), SQL_ATTR_CURRENT_CATALOG, buf, sizeof buf - sizeof buf[0], &len),
          SQL_HANDLE_DBC, dbc_.get(), "SQLGetConnectAttrW");
    return Utf8FromWideBuffer(buf, sizeof buf / sizeof buf[0]);
  }

  void SetCatalog(const std::string& catalog) {
    WideText w(catalog);
    Check(SQLSetConnectAttrW(dbc_.get(), SQL_ATTR_CURRENT_CATALOG, w.data(),
                             static_cast<SQLINTEGER>(w.length() * sizeof(SQLWCHAR))),
          SQL_HANDLE_DBC, dbc_.get(), "SQLSetConnectAttrW");
  }

  // The primary-key columns of `table` in key order; empty when it has none. A table
  // of another database ("tempdb..T") is looked up from that database, since the
  // server's catalog procedure answers for the current one only.
  std::vector<std::string> PrimaryKey(const std::string& table) {
    auto [catalog, schema, name] = NameParts(table);
    std::string previous;
    bool switched = false;
    if (!catalog.empty()) {
      previous = CurrentCatalog();
      if (!IEquals(previous, catalog)) {
        SetCatalog(catalog);
        switched = true;
      }
    }
    std::vector<std::string> keys;
    try {
      keys = ReadPrimaryKey(schema, name);
    } catch (...) {
      // The look-up's own error is the one to report; going back is still tried.
      if (switched) {
        try {
          SetCatalog(previous);
        } catch (...) {
        }
      }
      throw;
    }
    if (switched) SetCatalog(previous);
    return keys;
  }

  std::vector<std::string> ReadPrimaryKey(const std::string& schema, const std::string& name) {
    auto st = std::make_unique<Stmt>(dbc_.get(), timeout_, calls_);
    if (calls_ == Calls::kWide) {
      WideText s(schema), n(name);
      st->Check(SQLPrimaryKeysW(st->get(), nullptr, 0, schema.empty() ? nullptr : s.data(), s.small_length(),
                                n.data(), n.small_length()),
                "SQLPrimaryKeysW");
    } else {
      std::string s = schema, n = name;
      st->Check(SQLPrimaryKeys(st->get(), nullptr, 0, s.empty() ? nullptr : Sql(s), static_cast<SQLSMALLINT>(s.size()),
                               Sql(n), static_cast<SQLSMALLINT>(n.size())),
                "SQLPrimaryKeys");
    }
    OdbcCursor rows(std::move(st));
    // TABLE_SCHEM (2), COLUMN_NAME (4), KEY_SEQ (5). Without an owner in the name a
    // table of that name may exist under several; the first one listed is taken.
    std::vector<std::pair<int, std::string>> keyed;
    std::optional<std::string> owner;
    std::vector<com::Variant> row;
    while (rows.Next(&row)) {
      if (row.size() < 5) throw Error("the driver's primary key list has too few columns");
      std::string row_owner = row[1].IsNull() ? "" : row[1].ToText();
      if (!owner) owner = row_owner;
      if (row_owner == *owner) keyed.emplace_back(static_cast<int>(row[4].ToDouble()), row[3].ToText());
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> keys;
    for (auto& k : keyed) keys.push_back(std::move(k.second));
    return keys;
  }

  Handle env_;
  int login_timeout_ = 15;
  std::string connection_text_;  // with the catalog's options for its server
  Handle dbc_;  // declared after env_: freed (and disconnected) first
  int timeout_ = 30;
  std::string driver_name_, driver_version_;  // SQL_DRIVER_NAME, SQL_DRIVER_VER
  Calls calls_ = Calls::kWide;
  bool sql_server_ = false;  // SQL_DBMS_NAME names SQL Server
};

}  // namespace

std::optional<DriverFacts> LibraryFacts(const std::string& library) {
  if (library.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  if (library.find_first_of("/\\") != std::string::npos) {
    candidates.push_back(library);
  } else {
    // Where the driver manager's loader looks for a bare name.
    std::string dirs;
    if (const char* ld = std::getenv("LD_LIBRARY_PATH")) dirs = ld;
    dirs += ":/usr/lib/x86_64-linux-gnu/odbc:/usr/lib/x86_64-linux-gnu:/usr/local/lib:/usr/lib64:/usr/lib";
    for (size_t p = 0; p <= dirs.size();) {
      size_t e = dirs.find(':', p);
      if (e == std::string::npos) e = dirs.size();
      if (e > p) candidates.push_back(dirs.substr(p, e - p) + "/" + library);
      p = e + 1;
    }
  }
  static const std::string kMark = "freetds v";
  for (const std::string& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = bytes.find(kMark); at != std::string::npos; at = bytes.find(kMark, at + 1)) {
      size_t end = at + kMark.size();
      while (end < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == '.')) ++end;
      if (end > at + kMark.size() && std::isdigit(static_cast<unsigned char>(bytes[at + kMark.size()])))
        return DriverFacts{"libtdsodbc.so", bytes.substr(at + kMark.size(), end - at - kMark.size())};
    }
    return std::nullopt;  // the library the loader would take is not FreeTDS
  }
  return std::nullopt;
}

std::string DriverManagerRelease() {
#ifdef _WIN32
  return {};
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&SQLAllocHandle), &info) == 0 || info.dli_fname == nullptr) return {};
  std::ifstream in(info.dli_fname, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.find("unixODBC") == std::string::npos) return {};
  // Its VERSION text stands alone between NULs: "2.3.11".
  const std::string mark("\0" "2.", 3);
  for (size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + 1)) {
    const size_t end = bytes.find('\0', at + 1);
    const std::string text = bytes.substr(at + 1, end - at - 1);
    int dots = 0;
    bool digits = !text.empty();
    for (char c : text) {
      if (c == '.') ++dots;
      else if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
    }
    if (digits && dots == 2 && text.back() != '.') return text;
  }
  return {};
#endif
}

bool DriverFacts::IsFreeTds() const { return IContains(name, "tdsodbc"); }

std::pair<int, int> DriverFacts::MajorMinor() const {
  int parts[2] = {0, 0};
  size_t i = 0;
  for (int& part : parts) {
    if (i >= version.size() || !std::isdigit(static_cast<unsigned char>(version[i]))) break;
    while (i < version.size() && std::isdigit(static_cast<unsigned char>(version[i])))
      part = part * 10 + (version[i++] - '0');
    if (i < version.size() && version[i] == '.') ++i;
  }
  return {parts[0], parts[1]};
}

std::string MapConnectionText(const std::string& text, const std::string& sqloledb_driver,
                              const DriverFacts* driver) {
  std::optional<ConnPairs> parsed = ParseConnectionString(text);
  if (!parsed) throw errors::MalformedConnectionString();
  const ConnPairs& pairs = *parsed;

  // The keys FreeTDS needs besides the component's.
  ConnPairs added;
  if (driver != nullptr && driver->IsFreeTds()) {
    const std::pair<int, int> version = driver->MajorMinor();
    if (version < std::pair<int, int>{1, 4} && AnyValueHolds(pairs, '}'))
      throw Error(std::string("The connection text holds a value with '}'. ") + kFreeTdsBraceAdvice, 0, "08001");
    if (!ConnGet(pairs, "TDS_Version")) added.emplace_back("TDS_Version", "7.4");
    if (!ConnGet(pairs, "ClientCharset")) added.emplace_back("ClientCharset", "UTF-8");
    if (version < std::pair<int, int>{1, 5} && !ConnGet(pairs, "Encryption")) {
      std::string encrypt = ConnGet(pairs, "Encrypt").value_or("");
      for (char& c : encrypt) c = Lower(c);
      if (encrypt == "strict")
        throw Error("Encrypt=strict (TDS 8.0) needs FreeTDS 1.5 or later; this driver is FreeTDS " + driver->version +
                        ".",
                    0, "08001");
      if (encrypt == "yes" || encrypt == "true" || encrypt == "mandatory") added.emplace_back("Encryption", "require");
    }
  }

  if (std::optional<std::string> provider = ConnGet(pairs, "Provider")) {
    if (!IEquals(*provider, "sqloledb") && !IEquals(*provider, "sqloledb.1")) throw errors::ProviderNotFound();
    ConnPairs mapped{{"DRIVER", sqloledb_driver}};
    for (const char* key : {"SERVER", "UID", "PWD", "DATABASE"})
      if (auto v = ConnGet(pairs, key)) mapped.emplace_back(key, *v);
    // Each further key once, its first occurrence, as ODBC reads it.
    for (const auto& [k, v] : pairs)
      if (!IEquals(k, "Provider") && !IEquals(k, "DRIVER") && !ConnGet(mapped, k)) mapped.emplace_back(k, v);
    mapped.insert(mapped.end(), added.begin(), added.end());
    return Join(mapped);
  }
  if (added.empty()) return text;
  std::string out = text;
  for (const auto& [k, v] : added) out += (out.empty() || out.back() == ';' ? "" : ";") + k + "=" + ConnValue(v);
  return out;
}

void ForgetLearntDrivers() {
  std::lock_guard<std::mutex> lock(Known().mutex);
  Known().facts.clear();
}

std::unique_ptr<Session> OpenOdbcSession(const std::string& connection_text) {
  return std::make_unique<OdbcSession>(connection_text);
}

}  // namespace db::odbc
