// The pre-flight checks. Each check runs on its own and records ok, warns or fails
// with the engine's message and what to do; one failing check never hides the
// others. The tables and columns checked are those the extraction reads, taken from
// the schema the demo account set is built from, so the two cannot drift apart. On
// SQL Server the server's own settings are checked too (collations, code page,
// versions, encryption, the staging statement's OPENROWSET route); on the embedded
// engine only the checks that apply to it run.
#include "host/check.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "db/account_set.h"
#include "db/admin.h"
#include "db/ado.h"
#include "db/engine.h"
#include "db/extraction_connections.h"
#include "db/sqltext.h"
#include "demo/schema.h"
#include "host/json.h"
#include "host/runs.h"
#include "platform/platform.h"

namespace host {
namespace {

// Ordered by severity: Run returns 1 as soon as any result is kFails, while kWarns still gives 0,
// and SessionSettings only ever raises a status along this order.
enum class Status { kOk, kWarns, kFails };

// One line of the report. A single check function may add several, such as ServerSettings adding
// collations and code page from one query.
struct Result {
  std::string check;
  Status status;
  std::string detail;  // what was found
  std::string advice;  // what to do; empty when ok
};

// A table as the schema text declares it; the type keeps only its leading word, so nvarchar(60) is
// held as nvarchar.
struct Table {
  std::string name;
  std::vector<std::pair<std::string, std::string>> columns;  // name, declared type
};

// The tables of a schema text of demo/schema.h ("CREATE TABLE t (c type, ...);").
std::vector<Table> ParseSchema(const std::string& sql) {
  // Each pass takes the text between "CREATE TABLE " and the next '(' as the name, then splits the
  // body at commas at depth zero. For "CREATE TABLE t (a int, b nvarchar(60))" that gives t with
  // (a, int) and (b, nvarchar).
  std::vector<Table> tables;
  size_t pos = 0;
  const std::string create = "CREATE TABLE ";
  // The search resumes where the previous table's closing parenthesis stopped the scan, so each
  // table is read once.
  while ((pos = sql.find(create, pos)) != std::string::npos) {
    pos += create.size();
    size_t open = sql.find('(', pos);
    Table t;
    t.name = sql.substr(pos, open - pos);
    while (!t.name.empty() && t.name.back() == ' ') t.name.pop_back();
    int depth = 0;
    std::string item;
    auto flush = [&] {
      // An item of blanks and newlines only, such as one after a trailing comma, adds no column.
      size_t i = item.find_first_not_of(" \n");
      if (i == std::string::npos) return;
      size_t sp = item.find(' ', i);
      // The type ends at a blank, '(' or ',', which drops lengths and constraints after it.
      size_t te = item.find_first_of(" (,", sp + 1);
      t.columns.emplace_back(item.substr(i, sp - i), item.substr(sp + 1, te - sp - 1));
      item.clear();
    };
    for (pos = open + 1; pos < sql.size(); ++pos) {
      char c = sql[pos];
      if (c == '(') ++depth;
      // A ')' at depth zero closes the table; one inside a type's parentheses only lowers the
      // depth. Because of the short-circuit, the decrement happens only for ')'.
      if (c == ')' && depth-- == 0) break;
      if (c == ',' && depth == 0) {
        flush();
        continue;
      }
      item.push_back(c);
    }
    // The last column has no comma after it, so it is flushed here.
    flush();
    tables.push_back(std::move(t));
  }
  return tables;
}

std::string Lower(std::string s) {
  // tolower gets the char as unsigned char, because a negative char value is undefined for it.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the extraction does with a column's values decides which types can stand in
// for the product's: any number for a number, any text for a text, any datetime
// type for a date.
std::string TypeClass(const std::string& type) {
  // bit has a class of its own, so a bit column against an int is reported. money read as decimal
  // is number against number and passes; datetime against varchar is date against text and fails.
  static const std::map<std::string, std::string> kClasses = {
      {"tinyint", "number"},  {"smallint", "number"},  {"int", "number"},       {"integer", "number"},
      {"bigint", "number"},   {"money", "number"},     {"smallmoney", "number"}, {"decimal", "number"},
      {"numeric", "number"},  {"float", "number"},     {"real", "number"},      {"bit", "bit"},
      {"char", "text"},       {"varchar", "text"},     {"nchar", "text"},       {"nvarchar", "text"},
      {"text", "text"},       {"ntext", "text"},       {"datetime", "date"},    {"smalldatetime", "date"},
      {"datetime2", "date"},  {"date", "date"},
  };
  // Lookup is case-blind ("NVARCHAR" is text). Any unlisted type is "other", and two unlisted
  // types compare equal.
  auto it = kClasses.find(Lower(type));
  return it == kClasses.end() ? "other" : it->second;
}

// The compatibility edition's procedures and their parameters, as sql/ creates them.
const std::map<std::string, std::vector<std::string>> kProcedures = {
    {"sp_gl_qcbl", {"@sAccServer", "@sAccPwd", "@sAccZtNo", "@sAccYear", "@sStartDate", "@sEndDate"}},
    {"Sp_Gl_QcBlYE", {"@sAccServer", "@sAccPwd", "@sAccZtNo", "@sAccYear", "@sEndDate"}},
};

// Check copies these from TargetOptions; target is kept whole because LastRuns needs it to name
// the run target.
struct Options {
  std::string acc_server, acc_db, acc_password, olap_server, olap_db, olap_password;
  bool compat = false;
  TargetOptions target;
  JsonReply* json = nullptr;
};

// Run calls the checks in one fixed order. The logins come first because they set embedded_acc_
// and embedded_olap_, which decide the SQL Server-only checks later, and each check on a
// connection runs only when that login succeeded.
class Checker {
 public:
  explicit Checker(Options o) : o_(std::move(o)) {}

  int Run() {
    // The key is derived even from a name that does not fit the pattern; AccountSetName then
    // reports what was read.
    const db::AccountSetKey key = db::AccountSetFromDbName(o_.acc_db);
    AccountSetName(key);
    const bool acc = Login("account login", acc_, db::Role::Acc, o_.acc_server, o_.acc_password, o_.acc_db);
    // The system database sits on the account server, so it uses the account server's name and
    // password.
    const bool sys = Login("system login", sys_, db::Role::Sys, o_.acc_server, o_.acc_password, "vxsystem");
    const bool olap = Login("analysis login", olap_, db::Role::Olap, o_.olap_server, o_.olap_password, o_.olap_db);
    if (sys) Periods(key);
    if (acc) Tables("account tables", acc_, demo::kAccountSchemaSql, !embedded_acc_);
    // vxsystem shares the account server, so its tables are compared by type exactly when the
    // account server is SQL Server.
    if (sys) Tables("system tables", sys_, demo::kSystemSchemaSql, !embedded_acc_);
    if (olap) Writable();
    if (!embedded_acc_ && acc) ServerSettings("account server", acc_);
    if (!embedded_olap_ && olap) ServerSettings("analysis server", olap_);
    if (!embedded_olap_ && olap) OpenRowset();
    if (!embedded_acc_ && acc) SessionSettings("account session", acc_);
    if (!embedded_acc_ && sys) SessionSettings("system session", sys_);
    if (!embedded_olap_ && olap) SessionSettings("analysis session", olap_);
    if (!embedded_olap_ && olap) Rights();
    // Passwords only warns and probes nothing. It is added whenever either server is SQL Server.
    if (!embedded_acc_ || !embedded_olap_) Passwords();
    // ServerNameLength returns by itself when both servers are embedded.
    if (o_.compat) ServerNameLength();
    if (!embedded_acc_ || !embedded_olap_) DriverManager();
    // The procedures are the compatibility edition's alone.
    if (olap && o_.compat) Procedures();
    // LastRuns reads the server catalog, not these connections, so it runs even when every login
    // failed.
    LastRuns();
    Print();
    for (const Result& r : results_)
      if (r.status == Status::kFails) return 1;
    return 0;
  }

 private:
  // advice defaults to empty, as ok results carry none.
  void Add(std::string check, Status status, std::string detail, std::string advice = {}) {
    results_.push_back({std::move(check), status, std::move(detail), std::move(advice)});
  }

  // Runs `body`; an error it throws fails the check with the engine's message.
  void Try(const std::string& check, const std::string& advice, const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception& e) {
      Add(check, Status::kFails, e.what(), advice);
    }
  }

  void AccountSetName(const db::AccountSetKey& key) {
    const std::string name = Lower(o_.acc_db);
    // Matches a lowercased "vxdata_001_2006": 15 characters, the prefix, '_' at 10, digits at 7–9
    // and 11–14. A mismatch only warns, because the run still takes a key from the name.
    bool pattern = name.size() == 15 && name.rfind("vxdata_", 0) == 0 && name[10] == '_';
    for (size_t i : {7u, 8u, 9u, 11u, 12u, 13u, 14u})
      pattern = pattern && i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]));
    if (pattern)
      Add("account-set name", Status::kOk, "account set " + key.zt_no + ", year " + key.zt_year);
    else
      Add("account-set name", Status::kWarns,
          "'" + o_.acc_db + "' is not vxdata_NNN_YYYY: the run reads account set '" + key.zt_no + "' and year '" +
              key.zt_year + "' from it",
          "give the account-set database's own name (vxdata_NNN_YYYY)");
  }

  bool Login(const std::string& check, db::Connection& cn, db::Role role, const std::string& server,
             const std::string& password, const std::string& database) {
    // Set only inside the body, after Open has returned, so a throw leaves it false.
    bool ok = false;
    std::string advice =
        "check the server name (host, host,port or host\\instance, or an embedded server's directory or name), "
        "the sa password and that the database exists";
    // When the name is neither an embedded folder nor a catalog entry, the advice says it was
    // tried as a network name. If the lookup throws, the advice stays general and the login
    // reports the failure.
    try {
      // A job run by cron or a timer may have another HOME, so another catalog.
      if (!db::admin::EmbeddedServerDir(server))
        advice = server + " is neither a folder nor a server name in the catalog " + db::admin::ServerCatalogPath() +
                 ", so it was tried as a SQL Server network name; " + advice;
    } catch (const std::exception&) {
      // A folder that is gone: the login's own failure says so.
    }
    Try(check, advice, [&] {
          // The flags are set before Open, so they record the server's kind even when the login
          // then fails.
          const bool embedded = db::admin::EmbeddedServerDir(server).has_value();
          if (role == db::Role::Acc) embedded_acc_ = embedded;
          if (role == db::Role::Olap) embedded_olap_ = embedded;
          // Every role's connection text is built for the CashVouch class.
          cn.Open(db::ConnectionString(db::ClassKind::CashVouch, role, server, password, database));
          Add(check, Status::kOk,
              "sa on " + server + ", database " + database + (embedded ? " (embedded engine)" : " (SQL Server)"));
          ok = true;
        });
    return ok;
  }

  void Periods(const db::AccountSetKey& key) {
    Try("fiscal periods", "", [&] {
      auto rs = db::Recordset::Create();
      rs->Open("select count(*) as n from ua_period where cacc_id='" + db::SqlText(key.zt_no) + "' and iyear='" +
                   db::SqlText(key.zt_year) + "'",
               sys_);
      // An empty result counts as zero periods, and zero fails the check.
      const double n = rs->Eof() ? 0 : rs->Field("n").ToDouble();
      if (n > 0)
        Add("fiscal periods", Status::kOk,
            std::to_string(static_cast<long long>(n)) + " periods of account set " + key.zt_no + " in " +
                key.zt_year);
      else
        Add("fiscal periods", Status::kFails,
            "vxsystem..ua_period has no period of account set " + key.zt_no + " in year " + key.zt_year,
            "open the year in the accounting product, or check --acc-db");
    });
  }

  // Every table and column the extraction reads: each table is read with its columns
  // (no rows), which names what is missing; on SQL Server the column types are
  // compared too.
  void Tables(const std::string& check, db::Connection& cn, const char* schema, bool sql_server) {
    std::vector<std::string> problems;
    size_t columns = 0;
    std::string types_unreadable;
    for (const Table& t : ParseSchema(schema)) {
      // Item tables are one per item class in use (fitemss<class>); which exist is the
      // account set's own affair.
      if (Lower(t.name).rfind("fitemss", 0) == 0) continue;
      std::string list;
      for (const auto& [c, type] : t.columns) list += (list.empty() ? "" : ", ") + c;
      // Counted before the query, so a failing table's columns are still in the total; that total
      // is shown only when nothing failed.
      columns += t.columns.size();
      try {
        auto rs = db::Recordset::Create();
        // "where 1=0" returns no rows but still makes the engine resolve every named column, so a
        // missing table or column fails with the engine's own message.
        rs->Open("select " + list + " from " + t.name + " where 1=0", cn);
      } catch (const std::exception& e) {
        problems.push_back(t.name + ": " + e.what());
        continue;
      }
      // Types are compared only on SQL Server, and only until INFORMATION_SCHEMA first fails to
      // read; one such problem is enough, not one per table.
      if (!sql_server || !types_unreadable.empty()) continue;
      try {
        auto rs = db::Recordset::Create();
        rs->Open("select COLUMN_NAME as c, DATA_TYPE as t from INFORMATION_SCHEMA.COLUMNS where TABLE_NAME='" +
                     db::SqlText(t.name) + "'",
                 cn);
        std::map<std::string, std::string> types;
        // Keyed by lowercased column name so that case differences between the schema text and the
        // server do not count.
        for (; !rs->Eof(); rs->MoveNext()) types[Lower(rs->Field("c").ToText())] = rs->Field("t").ToText();
        for (const auto& [c, type] : t.columns) {
          auto it = types.find(Lower(c));
          // A column the server lists under another class is a problem; one not found in the map
          // is passed over here.
          if (it != types.end() && TypeClass(it->second) != TypeClass(type))
            problems.push_back(t.name + "." + c + " is " + it->second + ", the extraction reads it as " + type);
        }
      } catch (const std::exception& e) {
        types_unreadable = e.what();
        problems.push_back(std::string("the column types cannot be read: ") + e.what());
      }
    }
    if (problems.empty()) {
      Add(check, Status::kOk, std::to_string(columns) + " columns present" + (sql_server ? " with their types" : ""));
      return;
    }
    std::string detail;
    for (const std::string& p : problems) detail += (detail.empty() ? "" : "; ") + p;
    // All problems are joined into one failing result, separated by "; ".
    Add(check, Status::kFails, detail, "the database is not the accounting product's, or of another version");
  }

  void Writable() {
    // The process id in the name keeps concurrent checks from using the same scratch table.
    const std::string table = "tallyport_check_" + std::to_string(static_cast<long long>(platform::ProcessId()));
    Try("analysis database writable", "grant sa the right to create tables in the analysis database", [&] {
      olap_.Execute("create table " + table + " (n int)");
      // If the insert fails, the table is dropped before the error goes on, so a failed check
      // leaves no table behind.
      try {
        olap_.Execute("insert into " + table + " values (1)");
      } catch (...) {
        olap_.Execute("drop table " + table);
        throw;
      }
      olap_.Execute("drop table " + table);
      Add("analysis database writable", Status::kOk, "a scratch table was made, written and dropped");
    });
  }

  // One row of a query whose columns are read by name; throws what the server says.
  std::map<std::string, std::string> OneRow(db::Connection& cn, const std::string& sql,
                                            const std::vector<std::string>& names) {
    // Reads the first row only. NULL becomes "", so callers compare plain strings.
    auto rs = db::Recordset::Create();
    rs->Open(sql, cn);
    std::map<std::string, std::string> row;
    if (rs->Eof()) throw std::runtime_error("no row came back");
    for (const std::string& n : names) {
      com::Variant v = rs->Field(n);
      row[n] = v.IsNull() ? "" : v.ToText();
    }
    return row;
  }

  void ServerSettings(const std::string& which, db::Connection& cn) {
    Try(which + " collations", "", [&] {
      auto r = OneRow(cn,
                      "select cast(SERVERPROPERTY('Collation') as nvarchar(128)) as s, "
                      "cast(DATABASEPROPERTYEX(DB_NAME(), 'Collation') as nvarchar(128)) as d, "
                      "cast(COLLATIONPROPERTY(cast(DATABASEPROPERTYEX(DB_NAME(), 'Collation') as nvarchar(128)), "
                      "'CodePage') as int) as cp",
                      {"s", "d", "cp"});
      std::vector<std::string> sensitive;
      // Latin1_General_CS_AS fails through "_CS_". Any name with "_BIN" (also _BIN2) fails too.
      // Chinese_PRC_CI_AS passes.
      for (const char* k : {"s", "d"})
        if (r[k].find("_CS_") != std::string::npos || r[k].find("_BIN") != std::string::npos) sensitive.push_back(r[k]);
      if (sensitive.empty())
        Add(which + " collations", Status::kOk, "server " + r["s"] + ", database " + r["d"]);
      else
        Add(which + " collations", Status::kFails, "server " + r["s"] + ", database " + r["d"],
            "the statements name columns in another case than their tables do: use a case-insensitive (_CI_) "
            "collation for the server and the database");
      // The code page is compared as text: only "936" and "65001" pass.
      if (r["cp"] == "936" || r["cp"] == "65001")
        Add(which + " code page", Status::kOk, "code page " + r["cp"]);
      else
        Add(which + " code page", Status::kFails, "code page " + r["cp"],
            "the statements carry Chinese currency and side words in plain '...' literals: use a collation with "
            "code page 936 (Chinese_PRC_CI_AS) or a _UTF8 collation");
    });
    Try(which + " version", "", [&] {
      auto r = OneRow(cn,
                      "select cast(SERVERPROPERTY('ProductVersion') as nvarchar(128)) as v, "
                      "protocol_version as p, encrypt_option as e from sys.dm_exec_connections "
                      "where session_id = @@SPID",
                      {"v", "p", "e"});
      // An empty or non-numeric value gives 0, which TdsName shows as "TDS protocol 0x00000000".
      const long long protocol = std::atoll(r["p"].c_str());
      const std::string tds = TdsName(protocol);
      // Only TDS 7.4 and 8.0 are ok; older protocols warn rather than fail.
      const bool current = tds == "TDS 7.4" || tds == "TDS 8.0";
      Add(which + " version", current ? Status::kOk : Status::kWarns, "SQL Server " + r["v"] + ", " + tds,
          current ? "" : "the connection did not get TDS 7.4: check the driver's TDS version (freetds.conf)");
      // encrypt_option comes back as text such as "TRUE", hence the lowercase compare.
      const bool encrypted = Lower(r["e"]) == "true";
      Add(which + " encryption", encrypted ? Status::kOk : Status::kWarns,
          encrypted ? "the connection is encrypted" : "the connection is not encrypted",
          encrypted ? "" : "passwords travel in the clear on the network: add Encryption=require (FreeTDS) to the "
                           "driver's settings and give it a CA file");
    });
  }

  // The TDS version sys.dm_exec_connections reports: 7.x versions are 0x7Y..., TDS 8.0
  // (strict encryption) is 0x08000000.
  static std::string TdsName(long long protocol) {
    // Known values map to names; any other is shown in hex, so the report never hides what the
    // server said.
    struct Known {
      long long value;
      const char* name;
    };
    static const Known kKnown[] = {{0x70000000LL, "TDS 7.0"}, {0x71000001LL, "TDS 7.1"}, {0x72090002LL, "TDS 7.2"},
                                   {0x730A0003LL, "TDS 7.3A"}, {0x730B0003LL, "TDS 7.3B"}, {0x74000004LL, "TDS 7.4"},
                                   {0x08000000LL, "TDS 8.0"}};
    for (const Known& k : kKnown)
      if (k.value == protocol) return k.name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "TDS protocol 0x%08llX", protocol);
    return buf;
  }

  // What a night depends on in the session a role's connection text gets: the options
  // of @@OPTIONS and the login's language, which decides how the procedures' and
  // statements' 'YYYY-MM-DD' texts become datetime values.
  void SessionSettings(const std::string& which, db::Connection& cn) {
    Try(which + " options", "", [&] {
      // @@OPTIONS is read as text and converted; unreadable text gives 0, which every wanted-on
      // flag then reports off.
      const long options = std::atol(OneRow(cn, "select @@OPTIONS as o", {"o"})["o"].c_str());
      struct Flag {
        long bit;
        const char* name;
        bool wanted;  // the value a night needs
        Status otherwise;
        const char* why;
      };
      static const Flag kFlags[] = {
          {2, "IMPLICIT_TRANSACTIONS", false, Status::kFails,
           "every statement would open a transaction that nothing commits, and the connection's end would roll "
           "back what the run wrote"},
          {8, "ANSI_WARNINGS", true, Status::kWarns,
           "a text longer than its column would be cut silently instead of failing the run"},
          {16, "ANSI_PADDING", true, Status::kWarns, "trailing blanks of stored texts would be trimmed"},
          {32, "ANSI_NULLS", true, Status::kWarns, "comparisons with NULL would not be what the statements expect"},
          {256, "QUOTED_IDENTIFIER", true, Status::kWarns, "the procedures' scripts expect it on"},
          {4096, "CONCAT_NULL_YIELDS_NULL", true, Status::kWarns, "text joined with NULL would not be NULL"},
      };
      Status status = Status::kOk;
      std::string problems, advice;
      for (const Flag& f : kFlags) {
        // A flag in its wanted state is skipped. 4408 (8+16+32+256+4096) passes every flag; 4410
        // also sets bit 2, IMPLICIT_TRANSACTIONS, and fails.
        if (((options & f.bit) != 0) == f.wanted) continue;
        // The status only rises: a later warning never lowers an earlier failure.
        if (f.otherwise == Status::kFails) status = Status::kFails;
        else if (status == Status::kOk) status = Status::kWarns;
        // Each problem starts with "; " so the string can be appended straight to the detail.
        problems += std::string("; ") + f.name + (f.wanted ? " off: " : " on: ") + f.why;
      }
      // NOCOUNT (512) is reported but never judged.
      std::string detail = "@@OPTIONS " + std::to_string(options) + ((options & 512) != 0 ? ", NOCOUNT on" : ", NOCOUNT off") +
                           " (written-back rows are checked either way)" + problems;
      if (status != Status::kOk)
        advice = "leave the login's and the server's user options (sp_configure 'user options') at ODBC's defaults: "
                 "ANSI settings on, IMPLICIT_TRANSACTIONS off";
      Add(which + " options", status, detail, advice);
    });
    Try(which + " date format", "", [&] {
      // A month-first or year-first language gives month 4; any other value fails the check.
      auto r = OneRow(cn, "select @@LANGUAGE as l, month(cast('2006-04-01' as datetime)) as m", {"l", "m"});
      if (r["m"] == "4")
        Add(which + " date format", Status::kOk, "language " + r["l"] + " reads '2006-04-01' as 1 April");
      else
        Add(which + " date format", Status::kFails,
            "language " + r["l"] + " reads '2006-04-01' as month " + r["m"] +
                ": the dates the statements and procedures receive as 'YYYY-MM-DD' would be read day first",
            "give sa a month-first or year-first default language: ALTER LOGIN sa WITH DEFAULT_LANGUAGE = "
            "us_english (or Simplified Chinese)");
    });
  }

  // The analysis server's rights a night uses: tables in tempdb (the cash voucher
  // staging table) and application locks (the run locks).
  void Rights() {
    Try("analysis server rights",
        "grant sa the right to create tables in tempdb and to execute sp_getapplock and sp_releaseapplock", [&] {
          const std::string table = "tempdb..tallyport_check_" + std::to_string(static_cast<long long>(platform::ProcessId()));
          olap_.Execute("create table " + table + " (n int)");
          olap_.Execute("drop table " + table);
          // Timeout 0: a lock held elsewhere fails the check at once instead of waiting.
          auto held = olap_.session().TryLock("tallyport_check", db::LockScope::Server, 0);
          if (!held) throw std::runtime_error("the check's application lock is held by another session");
          // The handle is dropped right away; the check only needs to know the lock could be
          // taken.
          held.reset();
          Add("analysis server rights", Status::kOk, "a table was made in tempdb and an application lock taken");
        });
  }

  // Whatever the logins' encryption, the account server's password is handed to the
  // analysis server as text of a statement or a parameter.
  void Passwords() {
    Add("passwords in clear", Status::kWarns,
        std::string("the account server's sa password travels to the analysis server inside the OPENROWSET text of "
                    "the cash voucher staging statement") +
            (o_.compat ? " and in the procedures' @sAccPwd parameter" : "") +
            ", where traces, the plan cache and running requests show it, and on to the account server over the "
            "analysis server's own SQLOLEDB connection; encrypting these logins does not hide it there",
        "limit who may trace the analysis server or view its server state (ALTER TRACE, VIEW SERVER STATE), and "
        "give the account server's sa a password used nowhere else");
  }

  // The compatibility edition's procedures take the account server's name as
  // @sAccServer varchar(20): a longer name would be cut.
  void ServerNameLength() {
    // Said only when at least one server is SQL Server. size() counts bytes, so a multibyte name
    // is measured in bytes.
    if (embedded_acc_ && embedded_olap_) return;
    const size_t n = o_.acc_server.size();
    if (n <= 20)
      Add("account server name", Status::kOk, "'" + o_.acc_server + "' fits the procedures' @sAccServer varchar(20)");
    else
      Add("account server name", Status::kFails,
          "'" + o_.acc_server + "' has " + std::to_string(n) +
              " characters; the procedures receive it as @sAccServer varchar(20)",
          "register a short name of at most 20 characters for the account server (an alias the analysis server "
          "resolves) and give that");
  }

  // unixODBC before 2.3.12 drops the diagnostics that come with the end of a result.
  void DriverManager() {
    const std::string version = db::admin::OdbcDriverManagerRelease();
    // An empty release string means no driver manager version was found, and no result is added.
    if (version.empty()) return;
    int major = 0, minor = 0, patch = 0;
    // Parts sscanf cannot read stay 0: "2.3" is 2.3.0 and warns. The tuples compare part by part,
    // so 2.4.0 passes against 2.3.12.
    std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &patch);
    if (std::make_tuple(major, minor, patch) >= std::make_tuple(2, 3, 12)) {
      Add("ODBC driver manager", Status::kOk, "unixODBC " + version);
      return;
    }
    Add("ODBC driver manager", Status::kWarns,
        "unixODBC " + version +
            " drops an error that comes last in a reply (after a procedure's rows; fixed in 2.3.12); procedure calls end with a "
            "closing select so that it is not lost, and a call that ends without it fails the run",
        "install unixODBC 2.3.12 or later, which hands such errors on");
  }

  // The staging statement's own route: the analysis server reads the account server
  // through OPENROWSET with the SQLOLEDB provider and the sa login.
  void OpenRowset() {
    Try("OPENROWSET route",
        "on the analysis server enable 'Ad Hoc Distributed Queries' (sp_configure), allow the SQLOLEDB provider "
        "ad hoc access, and make the account server reachable from it under the name given",
        [&] {
          auto rs = db::Recordset::Create();
          // The query runs on the analysis server, which opens its own connection to the account
          // server. Both values go in through SqlText so each stays one literal.
          rs->Open("select one from OPENROWSET('SQLOLEDB','" + db::SqlText(o_.acc_server) + "';'sa';'" +
                       db::SqlText(o_.acc_password) + "','select 1 as one') as t",
                   olap_);
          if (rs->Eof()) throw std::runtime_error("the remote query returned no row");
          Add("OPENROWSET route", Status::kOk, "the analysis server reads " + o_.acc_server + " through SQLOLEDB");
        });
  }

  void Procedures() {
    // Missing or differing procedures fail under the compatibility edition and only warn
    // otherwise. A query error gets the same severity.
    const Status missing = o_.compat ? Status::kFails : Status::kWarns;
    const std::string advice = "run the scripts in sql/ on the analysis database (tallyport procedures install on "
                               "an embedded server)";
    try {
      std::map<std::string, std::vector<std::string>> found;
      // The embedded engine lists procedures in tp_procedures with comma-separated "name:type"
      // parameters. "@a:int,@b:text" yields @a, @b.
      if (embedded_olap_) {
        auto rs = db::Recordset::Create();
        rs->Open("select name, params from tp_procedures", olap_);
        for (; !rs->Eof(); rs->MoveNext()) {
          std::vector<std::string>& params = found[Lower(rs->Field("name").ToText())];
          std::string list = rs->Field("params").ToText();
          for (size_t i = 0; i < list.size();) {
            size_t end = list.find(',', i);
            if (end == std::string::npos) end = list.size();
            std::string p = list.substr(i, end - i);
            params.push_back(Lower(p.substr(0, p.find(':'))));
            i = end + 1;
          }
        }
      } else {
        auto rs = db::Recordset::Create();
        // ordered by parameter_id so the list is in declaration order, the order the edition
        // passes arguments.
        rs->Open("select p.name as name, pa.name as param from sys.procedures p join sys.parameters pa on "
                 "pa.object_id = p.object_id where p.name in ('sp_gl_qcbl', 'Sp_Gl_QcBlYE') order by p.name, "
                 "pa.parameter_id",
                 olap_);
        for (; !rs->Eof(); rs->MoveNext())
          found[Lower(rs->Field("name").ToText())].push_back(Lower(rs->Field("param").ToText()));
      }
      std::vector<std::string> problems;
      // Lists are compared whole after lowercasing, so a missing, extra or reordered parameter
      // each counts as different.
      for (const auto& [name, params] : kProcedures) {
        auto it = found.find(Lower(name));
        std::vector<std::string> want;
        for (const std::string& p : params) want.push_back(Lower(p));
        if (it == found.end()) problems.push_back(name + " is missing");
        else if (it->second != want) problems.push_back(name + " has other parameters than the edition passes");
      }
      if (problems.empty()) {
        Add("compatibility procedures", Status::kOk, "sp_gl_qcbl and Sp_Gl_QcBlYE with their parameters");
        return;
      }
      std::string detail;
      for (const std::string& p : problems) detail += (detail.empty() ? "" : "; ") + p;
      Add("compatibility procedures", missing, detail + (o_.compat ? "" : " (needed by the compatibility edition)"),
          advice);
    } catch (const std::exception& e) {
      Add("compatibility procedures", missing, e.what(), advice);
    }
  }

  // A run of the same target that never ended, or failed, left its range to be run
  // again before the next night counts on it.
  void LastRuns() {
    for (const char* command : {"cashvouch", "summary"}) {
      const std::string check = std::string("last ") + command + " run";
      std::optional<runs::Run> last;
      try {
        // A catalog that cannot be read fails this command's check, and the loop goes on to the
        // next command.
        last = runs::UnfinishedBefore(command, runs::TargetOf(command, o_.target));
      } catch (const std::exception& e) {
        Add(check, Status::kFails, e.what(), "mend the server catalog; then check again");
        continue;
      }
      if (!last) continue;
      Add(check, Status::kWarns, runs::Describe(*last),
          std::string("run its range again") +
              (std::string(command) == "cashvouch" ? " with --replace-range, so that the lines it copied are not doubled"
                                                   : ": the rerun replaces what it left"));
    }
  }

  static const char* Word(Status s) { return s == Status::kOk ? "ok" : s == Status::kWarns ? "warns" : "fails"; }

  void Print() const {
    bool ok = true;
    // ok is false when any result failed, and is reported as the JSON "ok" member.
    for (const Result& r : results_) ok = ok && r.status != Status::kFails;
    if (o_.json != nullptr) {
      std::string out = "[";
      for (size_t i = 0; i < results_.size(); ++i) {
        const Result& r = results_[i];
        // Details are masked, advice is not; each warning is also handed to the reply's warning
        // list.
        out += (i ? ", " : "") + std::string("{\"check\": ") + JsonString(r.check) + ", \"status\": \"" + Word(r.status) +
               "\", \"detail\": " + JsonString(MaskPassword(r.detail)) + ", \"advice\": " + JsonString(r.advice) + "}";
        if (r.status == Status::kWarns) o_.json->Warning(r.check + ": " + MaskPassword(r.detail));
      }
      o_.json->Member("ok", ok ? "true" : "false");
      o_.json->Member("checks", out + "]");
      return;
    }
    for (const Result& r : results_) {
      // Only failures are shown upper-case; the width of 5 lines the check names up.
      std::printf("%-5s %s: %s\n", r.status == Status::kFails ? "FAILS" : Word(r.status), r.check.c_str(),
                  MaskPassword(r.detail).c_str());
      // Advice is printed only for results that are not ok.
      if (!r.advice.empty() && r.status != Status::kOk) std::printf("      -> %s\n", r.advice.c_str());
    }
  }

  // A server's message never needs the password; should one quote it, it is hidden.
  std::string MaskPassword(std::string text) const {
    for (const std::string* p : {&o_.acc_password, &o_.olap_password}) {
      // Passwords under 3 characters are not masked, since such short text could match ordinary
      // words. A message quoting "secret1" becomes "login failed for ***".
      if (p->size() < 3) continue;
      for (size_t at; (at = text.find(*p)) != std::string::npos;) text.replace(at, p->size(), "***");
    }
    return text;
  }

  Options o_;
  // Opened by Login; a connection whose login failed is left unused by the checks that Run gates
  // on it.
  db::Connection acc_, sys_, olap_;
  bool embedded_acc_ = false, embedded_olap_ = false;
  std::vector<Result> results_;
};

}  // namespace

// Builds Options from the target and runs one Checker; it returns 1 if any check failed, else 0.
int Check(const TargetOptions& target, JsonReply* json) {
  Options o;
  o.acc_server = target.acc_server;
  o.acc_db = target.acc_db;
  o.acc_password = target.acc_password;
  o.olap_server = target.olap_server;
  o.olap_db = target.olap_db;
  o.olap_password = target.olap_password;
  o.compat = target.compat();
  o.target = target;
  o.json = json;
  return Checker(std::move(o)).Run();
}

}  // namespace host
