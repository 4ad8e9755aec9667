// A test double of an ODBC driver that answers as FreeTDS 1.3 in front of SQL Server
// does in the ways the ODBC engine must cope with, loaded by the real unixODBC driver
// manager through DRIVER=<path of this library>. It reads the connection text the way
// FreeTDS 1.3 does (a narrow text as ISO-8859-1, braces ended at the first "};", "}}"
// kept), logs in when the password equals $FAKE_TDS_PASSWORD and the database is not
// "nosuch", names itself libtdsodbc.so with version $FAKE_TDS_VERSION (default: the
// version its library carries, as FreeTDS's does), prefixes every message
// "[FreeTDS][SQL Server]" and ranks the records of a failure by severity.
//
// It runs a batch as the server does: split into its statements at ';' ("--" comments
// dropped); a statement
// it cannot read is a compile error, and then none of them runs; a batch-aborting
// run-time error (245) stops the batch at the failing statement, a statement-level
// one (50000, 547...) ends that statement only. Each connection keeps its own SET
// state (@@OPTIONS, starting as $FAKE_TDS_OPTIONS, default 5432 as ODBC logins have
// it), @@TRANCOUNT and @@ROWCOUNT; a SET inside sp_executesql or a procedure is undone
// when that returns. Counts of changed rows are results without columns, not sent
// under NOCOUNT (SQLRowCount -1, SQLExecDirect SQL_NO_DATA when nothing else comes).
// An error between results comes back as SQL_ERROR from the next SQLMoreResults; one
// after the last result comes with its SQL_NO_DATA, which unixODBC before 2.3.12
// does not hand on (FreeTDS issue 230 and the driver manager's loss together).
//
// Each statement sets @@ERROR (the number of its first error, else 0) and @@ROWCOUNT
// (0 unless it counts rows). Every SQLExecDirect's text is appended, one a line, to
// $FAKE_TDS_BATCHES: one line a request.
//
// Statements:
//   set nocount on|off, begin tran, commit, rollback, if @@trancount > 0 rollback,
//   declare @a int[, @b int...], select N [as name],
//   select X [as name][, X [as name]...] with X one of @@options, @@trancount,
//   @@rowcount, @@error, @variable, select @a = X[, @b = X...],
//   if @a <> N [or @b <> M] return (ends the batch, no error),
//   insert into T values (v): appended to the connection's journal; into fk: error 547
//   (statement-level, with 3621); v 'x': error 245 (ends the batch),
//   select entry from journal: the writes done so far, in order,
//   select marker (text the last procedure left), select convert(int, 'x') (245),
//   create table tempdb..T (n int) and drop table tempdb..T (262 with
//   $FAKE_TDS_TEMPDB_DENIED), the check's language query (@@LANGUAGE
//   $FAKE_TDS_LANGUAGE, British reading '2006-04-01' as 4 January) and version query
//   (protocol $FAKE_TDS_PROTOCOL, default TDS 7.4's),
//   raiserror('text', 16, 1), update T set ... (changes 0 rows of T = gone, 2 of
//   T = twin, else 1), exec sp_executesql N'batch', "rows then error" (a row, then
//   50000 "no es bueno"), "openrowset fails" (7303 with the informational 7412).
//   exec / {call} of the procedures:
//     ok_proc         two rows
//     failing_proc    two rows, then error 50000 "the site's failure"
//     runs_on_proc    error 547, then a statement that runs on: marker "ran on"
//     tran_proc       begin tran, error 50000; the server adds 266 on return
//     openrowset_proc 7303 with the informational 7412
//     aborting_proc   a row, then 245, which ends the caller's batch too
//     nocount_proc    set nocount on, a row (undone on return)
//   exec @r=[tempdb..]sp_getapplock @Resource=N'..', @LockMode=.., @LockOwner=..,
//        @LockTimeout=n
//   exec [tempdb..]sp_releaseapplock @Resource=N'..', @LockOwner=..
//                              application locks as SQL Server keeps them: exclusive,
//                              owned by the connection (only @LockOwner='Session' is
//                              allowed outside a transaction), in the database the
//                              procedure is called in (tempdb.. or the connection's),
//                              released by the release call or the disconnect; a
//                              request waits up to @LockTimeout ms and returns 0, 1
//                              (granted after waiting) or -1 (timed out). The locks
//                              are files under $FAKE_TDS_LOCKS held with flock, so
//                              they hold across connections and processes.
//                              $FAKE_TDS_APPLOCK_RESULT forces the return code;
//                              $FAKE_TDS_APPLOCK_DENIED refuses the call with the
//                              server's permission error.
// Every connection text it was given is appended, one per line, to $FAKE_TDS_LOG.
#include <fcntl.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/odbc/freetds13.h"
#include "tests/support/odbc_driver_kit.h"

namespace {

struct Record {
  std::string state;
  int native;
  int severity;
  std::string text;
};

struct Env {
  int kind = SQL_HANDLE_ENV;
  std::vector<Record> records;
};
struct Dbc {
  int kind = SQL_HANDLE_DBC;
  std::vector<Record> records;
  bool connected = false;
  std::string database;
  std::map<std::string, int> applocks;  // lock file -> the descriptor holding its flock
  long options = 5432;                  // @@OPTIONS; NOCOUNT is 512
  int trancount = 0;
  long rowcount = 0;
  std::map<std::string, long> variables;  // of the batch running
  std::string marker;
  long error = 0;                    // @@ERROR
  bool counted = false;              // the running statement set @@ROWCOUNT
  std::vector<std::string> journal;  // the writes done, in order
};
constexpr long kNoCount = 512;

// One result set: column names, whether each holds text (else int), and rows.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<bool> text;
  std::vector<std::vector<std::string>> rows;
};

// What a batch sends back, in order: rows, a count of changed rows, or a message.
struct Event {
  enum Kind { kRows, kCount, kMessage } kind;
  ResultSet rows;
  long count = 0;
  Record message;
};

struct Stmt {
  int kind = SQL_HANDLE_STMT;
  std::vector<Record> records;
  Dbc* dbc = nullptr;
  std::vector<Event> events;
  size_t next = 0;                 // the first event not yet reached
  const Event* current = nullptr;  // the result positioned on
  size_t next_row = 0;
};

const ResultSet* Current(const Stmt* s) {
  return s->current != nullptr && s->current->kind == Event::kRows ? &s->current->rows : nullptr;
}

std::vector<Record>& RecordsOf(SQLSMALLINT type, SQLHANDLE h) { return odbckit::RecordsOf<Env, Dbc, Stmt>(type, h); }

// FreeTDS ranks a failure's records by severity, highest first.
void Rank(std::vector<Record>* r) {
  for (size_t i = 0; i < r->size(); ++i)
    for (size_t j = i + 1; j < r->size(); ++j)
      if ((*r)[j].severity > (*r)[i].severity) std::swap((*r)[i], (*r)[j]);
}

std::string Narrow(const SQLWCHAR* s, int len) {
  std::string out;
  if (len == SQL_NTS) {
    len = 0;
    while (s[len] != 0) ++len;
  }
  // UTF-16 to UTF-8 (no surrogates needed by the tests beyond the BMP).
  for (int i = 0; i < len; ++i) {
    unsigned c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < len) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::vector<SQLWCHAR> Wide(const std::string& utf8) {
  std::vector<SQLWCHAR> out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    unsigned c;
    int n;
    if (b < 0x80) c = b, n = 1;
    else if (b < 0xE0) c = b & 0x1F, n = 2;
    else if (b < 0xF0) c = b & 0x0F, n = 3;
    else c = b & 0x07, n = 4;
    for (int k = 1; k < n && i + static_cast<size_t>(k) < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
    i += static_cast<size_t>(n);
    if (c >= 0x10000) {
      out.push_back(static_cast<SQLWCHAR>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(c));
    }
  }
  return out;
}


SQLRETURN Connect(Dbc* dbc, const std::string& text) {
  if (const char* log = std::getenv("FAKE_TDS_LOG")) {
    if (std::FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s\n", text.c_str());
      std::fclose(f);
    }
  }
  dbc->records.clear();
  auto keys = freetds13::ReadAsFreeTds13(text);
  const char* want = std::getenv("FAKE_TDS_PASSWORD");
  const bool password_ok = keys["PWD"] == (want ? want : "");
  if (!password_ok || keys["DATABASE"] == "nosuch") {
    if (keys["DATABASE"] == "nosuch")
      dbc->records.push_back(
          {"42000", 4060, 11, "Cannot open database \"nosuch\" requested by the login. The login failed."});
    dbc->records.push_back({"28000", 18456, 14, "Login failed for user 'sa'."});
    Rank(&dbc->records);
    return SQL_ERROR;
  }
  dbc->connected = true;
  dbc->database = keys["DATABASE"];
  const char* options = std::getenv("FAKE_TDS_OPTIONS");
  dbc->options = options ? std::atol(options) : 5432;
  dbc->trancount = 0;
  return SQL_SUCCESS;
}

// The session's application locks end with it.
void ReleaseAll(Dbc* dbc) {
  for (const auto& held : dbc->applocks) close(held.second);
  dbc->applocks.clear();
}

// "@Name=value, @Name=value": values N'..' or '..' (quotes doubled inside) or a
// number; false when the list does not read that way.
bool ReadParams(const std::string& text, std::map<std::string, std::string>* out) {
  size_t p = 0;
  while (p < text.size()) {
    if (text[p] != '@') return false;
    size_t eq = text.find('=', p);
    if (eq == std::string::npos) return false;
    std::string name = text.substr(p, eq - p), value;
    p = eq + 1;
    if (p < text.size() && text[p] == 'N') ++p;
    if (p < text.size() && text[p] == '\'') {
      for (++p;; ++p) {
        if (p >= text.size()) return false;
        if (text[p] == '\'') {
          if (p + 1 < text.size() && text[p + 1] == '\'') {
            value += '\'';
            ++p;
            continue;
          }
          ++p;
          break;
        }
        value += text[p];
      }
    } else {
      size_t end = text.find(',', p);
      value = text.substr(p, end == std::string::npos ? std::string::npos : end - p);
      p = end == std::string::npos ? text.size() : end;
      if (value.empty() || value.find_first_not_of("-0123456789") != std::string::npos) return false;
    }
    (*out)[name] = value;
    if (p == text.size()) break;
    if (text.compare(p, 2, ", ") != 0) return false;
    p += 2;
  }
  return true;
}

std::string LockFile(const std::string& database, const std::string& resource) {
  const char* dir = std::getenv("FAKE_TDS_LOCKS");
  std::string name;
  char hex[3];
  for (unsigned char c : database + '\n' + resource) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    name += hex;
  }
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

Record Message(const std::string& state, int native, int severity, const std::string& text) {
  return {state, native, severity, text};
}

// An application lock call (`sql` without its "exec "), or false when it is none.
// Sets the batch variable the request returns into, or adds the failure's message.
bool AppLock(Dbc* dbc, const std::string& call_text, std::vector<Event>* out) {
  std::string call = call_text, target;
  if (call.rfind("@r=", 0) == 0) {
    target = "@r";
    call = call.substr(3);
  }
  const bool is_take = call.find("sp_getapplock ") != std::string::npos;
  if (!is_take && call.find("sp_releaseapplock ") == std::string::npos) return false;
  const size_t space = call.find(' ');
  std::string proc = call.substr(0, space), database = dbc->database;
  if (proc.rfind("tempdb..", 0) == 0) {
    database = "tempdb";
    proc = proc.substr(8);
  }
  auto fail = [&](Record r) { out->push_back({Event::kMessage, {}, 0, std::move(r)}); };
  std::map<std::string, std::string> params;
  if (proc != (is_take ? "sp_getapplock" : "sp_releaseapplock") || space == std::string::npos ||
      !ReadParams(call.substr(space + 1), &params)) {
    fail(Message("42000", 102, 15, "Incorrect syntax near '" + call + "'."));
    return true;
  }
  if (std::getenv("FAKE_TDS_APPLOCK_DENIED")) {
    fail(Message("42000", 229, 14,
                 "The EXECUTE permission was denied on the object '" + proc +
                     "', database 'mssqlsystemresource', schema 'sys'."));
    return true;
  }
  const std::string resource = params["@Resource"];
  const std::string owner = params.count("@LockOwner") ? params["@LockOwner"] : "Transaction";
  if (owner != "Session") {
    fail(Message("42000", 1223, 16,
                 "You attempt to acquire a transactional application lock without an active transaction."));
    return true;
  }
  const std::string file = LockFile(database, resource);
  if (!is_take) {
    auto held = dbc->applocks.find(file);
    if (held == dbc->applocks.end()) {
      fail(Message("42000", 1223, 16,
                   "Cannot release the application lock (Database Principal: 'public', Resource: '" + resource +
                       "') because it is not currently held."));
      return true;
    }
    close(held->second);
    dbc->applocks.erase(held);
    return true;
  }
  int result;
  if (const char* forced = std::getenv("FAKE_TDS_APPLOCK_RESULT")) {
    result = std::atoi(forced);
  } else if (params["@LockMode"] != "Exclusive" || resource.empty() || params.count("@LockTimeout") == 0) {
    result = -999;
  } else if (dbc->applocks.count(file)) {
    result = 0;  // the session holds it already
  } else {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(params["@LockTimeout"].c_str()));
    bool waited = false;
    result = -1;
    while (fd >= 0) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        result = waited ? 1 : 0;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      waited = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (result >= 0) dbc->applocks[file] = fd;
    else if (fd >= 0) close(fd);
  }
  if (!target.empty()) dbc->variables[target] = result;
  return true;
}

using odbckit::Lower;
using odbckit::Trim;

// A batch's statements: split at ';' outside quotes and braces; a "--" comment runs
// to the end of its line.
std::vector<std::string> Statements(const std::string& sql) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, comment = false;
  int braces = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (comment) {
      if (c == '\n') comment = false;
      continue;
    }
    if (!quoted && c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      comment = true;
      continue;
    }
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '{') ++braces;
    if (!quoted && c == '}') --braces;
    if (c == ';' && !quoted && braces == 0) {
      if (!Trim(cur).empty()) out.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!Trim(cur).empty()) out.push_back(Trim(cur));
  return out;
}

enum class Outcome { kRan, kAbort, kReturn };

Outcome RunBatch(Dbc* dbc, const std::string& sql, std::vector<Event>* out);

void Rows(std::vector<Event>* out, const std::string& column, bool text, const std::string& value) {
  out->push_back({Event::kRows, {{column}, {text}, {{value}}}, 0, {}});
}

void Raise(std::vector<Event>* out, Record r) { out->push_back({Event::kMessage, {}, 0, std::move(r)}); }

void Counted(Dbc* dbc, long n, std::vector<Event>* out) {
  dbc->rowcount = n;
  dbc->counted = true;
  if ((dbc->options & kNoCount) == 0) out->push_back({Event::kCount, {}, n, {}});
}

Record Conversion() { return Message("22018", 245, 16, "Conversion failed when converting the varchar value 'x' to data type int."); }

// A procedure of the fake server; false when there is none of that name. Its SET
// options are undone when it returns, as the server does.
bool RunProcedure(Dbc* dbc, const std::string& name, std::vector<Event>* out, Outcome* outcome) {
  const long options = dbc->options;
  const int trancount = dbc->trancount;
  *outcome = Outcome::kRan;
  if (name == "ok_proc") {
    out->push_back({Event::kRows, {{"n"}, {false}, {{"1"}, {"2"}}}, 0, {}});
  } else if (name == "failing_proc") {
    out->push_back({Event::kRows, {{"n"}, {false}, {{"1"}, {"2"}}}, 0, {}});
    Raise(out, Message("42000", 50000, 16, "the site's failure"));
  } else if (name == "runs_on_proc") {
    Raise(out, Message("23000", 547, 16,
                       "The INSERT statement conflicted with the FOREIGN KEY constraint \"FK_site\". The conflict "
                       "occurred in database \"OLAPDB\", table \"dbo.site\"."));
    Raise(out, Message("01000", 3621, 0, "The statement has been terminated."));
    dbc->marker = "ran on";
    Counted(dbc, 1, out);
  } else if (name == "tran_proc") {
    ++dbc->trancount;
    Raise(out, Message("42000", 50000, 16, "left open"));
  } else if (name == "openrowset_proc") {
    Raise(out, Message("42000", 7303, 16,
                       "Cannot initialize the data source object of OLE DB provider \"SQLNCLI11\" for linked server "
                       "\"(null)\"."));
    Raise(out, Message("01000", 7412, 0,
                       "OLE DB provider \"SQLNCLI11\" for linked server \"(null)\" returned message \"Login timeout "
                       "expired\"."));
  } else if (name == "aborting_proc") {
    Rows(out, "n", false, "1");
    Raise(out, Conversion());
    *outcome = Outcome::kAbort;
  } else if (name == "nocount_proc") {
    dbc->options |= kNoCount;
    Rows(out, "n", false, "1");
  } else {
    return false;
  }
  dbc->options = options;
  if (dbc->trancount != trancount && *outcome == Outcome::kRan)
    Raise(out, Message("25000", 266, 16,
                       "Transaction count after EXECUTE indicates a mismatching number of BEGIN and COMMIT "
                       "statements. Previous count = " +
                           std::to_string(trancount) + ", current count = " + std::to_string(dbc->trancount) + "."));
  return true;
}

// The statements the fake server knows. `run` false: only says whether it reads
// (the compile step); true: runs it.
bool Statement(Dbc* dbc, const std::string& st, bool run, std::vector<Event>* out, Outcome* outcome) {
  *outcome = Outcome::kRan;
  const std::string low = Lower(st);
  auto is = [&](const char* text) { return low == text; };
  if (is("set nocount on") || is("set nocount off")) {
    if (run) dbc->options = is("set nocount on") ? dbc->options | kNoCount : dbc->options & ~kNoCount;
    return true;
  }
  if (is("begin tran") || is("begin transaction")) {
    if (run) ++dbc->trancount;
    return true;
  }
  if (is("commit") || is("commit tran")) {
    if (run && dbc->trancount > 0) --dbc->trancount;
    return true;
  }
  if (is("rollback") || is("if @@trancount > 0 rollback")) {
    if (run) dbc->trancount = 0;
    return true;
  }
  if (low.rfind("declare @", 0) == 0) {
    // declare @a int, @b int
    for (size_t p = 8; p < low.size();) {
      size_t comma = low.find(',', p);
      const std::string one = Trim(low.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
      if (one.size() < 6 || one[0] != '@' || one.compare(one.size() - 4, 4, " int") != 0) return false;
      if (run) dbc->variables[Trim(one.substr(0, one.size() - 4))] = 0;
      p = comma == std::string::npos ? low.size() : comma + 1;
    }
    return true;
  }
  if (low.rfind("if @", 0) == 0 && low.size() > 7 && low.compare(low.size() - 7, 7, " return") == 0) {
    // if @a <> N [or @b <> M] return
    bool stop = false;
    const std::string conditions = low.substr(3, low.size() - 10);
    for (size_t p = 0; p < conditions.size();) {
      size_t or_at = conditions.find(" or ", p);
      const std::string one = Trim(conditions.substr(p, or_at == std::string::npos ? std::string::npos : or_at - p));
      const size_t ne = one.find(" <> ");
      if (ne == std::string::npos || one[0] != '@') return false;
      const std::string name = one.substr(0, ne), value = Trim(one.substr(ne + 4));
      if (value.empty() || value.find_first_not_of("-0123456789") != std::string::npos) return false;
      if (run && dbc->variables[name] != std::atol(value.c_str())) stop = true;
      p = or_at == std::string::npos ? conditions.size() : or_at + 4;
    }
    if (stop) *outcome = Outcome::kReturn;
    return true;
  }
  if (low.rfind("insert into ", 0) == 0 && low.find(" values (") != std::string::npos && low.back() == ')') {
    const std::string table = Trim(low.substr(12, low.find(" values (") - 12));
    const std::string value = Trim(st.substr(low.find(" values (") + 9, low.size() - low.find(" values (") - 10));
    if (!run) return true;
    if (table == "fk") {
      Raise(out, Message("23000", 547, 16,
                         "The INSERT statement conflicted with the FOREIGN KEY constraint \"FK_fk\". The conflict "
                         "occurred in database \"OLAPDB\", table \"dbo.fk\"."));
      Raise(out, Message("01000", 3621, 0, "The statement has been terminated."));
    } else if (value == "'x'") {
      Raise(out, Conversion());
      *outcome = Outcome::kAbort;
    } else {
      dbc->journal.push_back(st);
      Counted(dbc, 1, out);
    }
    return true;
  }
  if (is("select entry from journal")) {
    if (run) {
      ResultSet r{{"entry"}, {true}, {}};
      for (const std::string& j : dbc->journal) r.rows.push_back({j});
      out->push_back({Event::kRows, r, 0, {}});
      dbc->rowcount = static_cast<long>(r.rows.size());
      dbc->counted = true;
    }
    return true;
  }
  if (is("select 1") || st == "rows then error") {
    if (run) {
      Rows(out, "n", false, "1");
      dbc->rowcount = 1;
      dbc->counted = true;
      if (st == "rows then error") Raise(out, Message("42000", 50000, 16, "no es bueno"));
    }
    return true;
  }
  if (low.rfind("select ", 0) == 0 && low.find(" as ") != std::string::npos &&
      low.find_first_not_of("0123456789", 7) == low.find(" as ") && low.find(" as ") > 7) {
    const size_t as = low.find(" as ");
    if (run) {
      Rows(out, st.substr(as + 4), false, st.substr(7, as - 7));
      dbc->rowcount = 1;
      dbc->counted = true;
    }
    return true;
  }
  if (is("select marker")) {
    if (run) Rows(out, "marker", true, dbc->marker);
    return true;
  }
  if (is("select convert(int, 'x')")) {
    if (run) {
      Raise(out, Conversion());
      *outcome = Outcome::kAbort;
    }
    return true;
  }
  if (low.rfind("raiserror('", 0) == 0 && low.size() > 20 && low.compare(low.size() - 9, 9, "', 16, 1)") == 0) {
    if (run) Raise(out, Message("42000", 50000, 16, st.substr(11, st.size() - 20)));
    return true;
  }
  // What the pre-flight check asks of a session.
  if (is("select @@language as l, month(cast('2006-04-01' as datetime)) as m")) {
    const char* language = std::getenv("FAKE_TDS_LANGUAGE");
    const std::string l = language ? language : "us_english";
    // A day-month-year language reads 'YYYY-MM-DD' as year-day-month.
    if (run) out->push_back({Event::kRows, {{"l", "m"}, {true, false}, {{l, l == "British" ? "1" : "4"}}}, 0, {}});
    return true;
  }
  if (low.rfind("select cast(serverproperty('productversion') as nvarchar(128)) as v, ", 0) == 0) {
    const char* protocol = std::getenv("FAKE_TDS_PROTOCOL");
    if (run)
      out->push_back({Event::kRows,
                      {{"v", "p", "e"}, {true, false, true}, {{"16.0.1000.6", protocol ? protocol : "1946157060", "FALSE"}}},
                      0,
                      {}});
    return true;
  }
  if ((low.rfind("create table tempdb..", 0) == 0 && low.size() > 8 &&
       low.compare(low.size() - 8, 8, " (n int)") == 0) ||
      low.rfind("drop table tempdb..", 0) == 0) {
    if (run && std::getenv("FAKE_TDS_TEMPDB_DENIED"))
      Raise(out, Message("42000", 262, 14, "CREATE TABLE permission denied in database 'tempdb'."));
    return true;
  }
  if (low.rfind("select @", 0) == 0) {
    // select X [as name], ... | select @a = X, ...
    auto value_of = [&](const std::string& what, long* value) {
      if (what == "@@options") *value = dbc->options;
      else if (what == "@@trancount") *value = dbc->trancount;
      else if (what == "@@rowcount") *value = dbc->rowcount;
      else if (what == "@@error") *value = dbc->error;
      else if (dbc->variables.count(what) || !run) *value = dbc->variables[what];
      else return false;
      return true;
    };
    ResultSet r;
    std::vector<std::string> row;
    std::vector<std::pair<std::string, long>> assigned;
    for (size_t p = 7; p < st.size();) {
      size_t comma = st.find(',', p);
      const std::string item = Trim(st.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
      const std::string item_low = Lower(item);
      const size_t as = item_low.find(" as "), eq = item_low.find(" = ");
      long value = 0;
      if (eq != std::string::npos) {
        if (!value_of(Trim(item_low.substr(eq + 3)), &value)) return false;
        assigned.emplace_back(Trim(item_low.substr(0, eq)), value);
      } else {
        if (!value_of(item_low.substr(0, as), &value)) return false;
        r.columns.push_back(as == std::string::npos ? "" : item.substr(as + 4));
        r.text.push_back(false);
        row.push_back(std::to_string(value));
      }
      p = comma == std::string::npos ? st.size() : comma + 1;
    }
    if (!assigned.empty() && !r.columns.empty()) return false;
    if (run) {
      for (const auto& [name, value] : assigned) dbc->variables[name] = value;
      if (assigned.empty()) {
        r.rows.push_back(row);
        out->push_back({Event::kRows, r, 0, {}});
        dbc->rowcount = 1;
        dbc->counted = true;
      } else {
        Counted(dbc, 1, out);
      }
    }
    return true;
  }
  if (low.rfind("update ", 0) == 0 && low.find(" set ") != std::string::npos) {
    const std::string table = Lower(Trim(st.substr(7, low.find(" set ") - 7)));
    if (run) {
      Counted(dbc, table == "gone" ? 0 : table == "twin" ? 2 : 1, out);
      if (table != "gone") dbc->journal.push_back(st);
    }
    return true;
  }
  if (st == "openrowset fails") {
    if (run) {
      Outcome o;
      RunProcedure(dbc, "openrowset_proc", out, &o);
    }
    return true;
  }
  const std::string executesql = "exec sp_executesql n'";
  if (low.rfind(executesql, 0) == 0 && low.back() == '\'') {
    std::string inner;
    for (size_t i = executesql.size(); i + 1 < st.size(); ++i) {
      inner += st[i];
      if (st[i] == '\'') ++i;  // a doubled quote stands for one
    }
    if (run) {
      const long options = dbc->options;
      *outcome = RunBatch(dbc, inner, out);
      dbc->options = options;
    }
    return true;
  }
  // exec p [args] | {call p[(args)]}
  std::string name;
  if (low.rfind("exec ", 0) == 0) {
    const std::string rest = Trim(st.substr(5));
    if (rest.rfind("@r=", 0) == 0 || rest.find("sp_releaseapplock ") != std::string::npos) {
      if (run) AppLock(dbc, rest, out);
      return true;
    }
    name = rest.substr(0, rest.find(' '));
  } else if (low.rfind("{call ", 0) == 0 && low.back() == '}') {
    name = st.substr(6, st.find_first_of("(}", 6) - 6);
  } else {
    return false;
  }
  if (run && !RunProcedure(dbc, name, out, outcome))
    Raise(out, Message("42000", 2812, 16, "Could not find stored procedure '" + name + "'."));
  return true;
}

Outcome RunBatch(Dbc* dbc, const std::string& sql, std::vector<Event>* out) {
  std::vector<std::string> statements = Statements(sql);
  Outcome o;
  // The whole batch is compiled first: a statement that does not read runs none.
  for (const std::string& st : statements)
    if (!Statement(dbc, st, false, out, &o)) {
      Raise(out, Message("42000", 102, 15, "Incorrect syntax near '" + st + "'."));
      return Outcome::kAbort;
    }
  dbc->variables.clear();
  for (const std::string& st : statements) {
    const size_t before = out->size();
    dbc->counted = false;
    Statement(dbc, st, true, out, &o);
    if (!dbc->counted) dbc->rowcount = 0;
    dbc->error = 0;
    for (size_t i = before; i < out->size() && dbc->error == 0; ++i)
      if ((*out)[i].kind == Event::kMessage && (*out)[i].message.severity > 10) dbc->error = (*out)[i].message.native;
    if (o == Outcome::kAbort) return Outcome::kAbort;
    if (o == Outcome::kReturn) return Outcome::kRan;
  }
  return Outcome::kRan;
}

// Moves to the next result: the messages met on the way become the statement's
// records. SQL_ERROR when an error came before a result (which the next call
// reaches), SQL_NO_DATA at the end (with the records of a trailing error).
SQLRETURN Advance(Stmt* s, bool first) {
  s->records.clear();
  s->current = nullptr;
  s->next_row = 0;
  bool error = false, info = false;
  while (s->next < s->events.size()) {
    const Event& e = s->events[s->next];
    if (e.kind != Event::kMessage) {
      if (error) break;
      s->current = &e;
      ++s->next;
      Rank(&s->records);
      return info ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
    }
    s->records.push_back(e.message);
    (e.message.severity > 10 ? error : info) = true;
    ++s->next;
  }
  Rank(&s->records);
  if (error) return first || s->next < s->events.size() ? SQL_ERROR : SQL_NO_DATA;
  if (first && info) return SQL_SUCCESS_WITH_INFO;
  return SQL_NO_DATA;
}

SQLRETURN PutText(const std::string& utf8, SQLPOINTER out, SQLSMALLINT bytes, SQLSMALLINT* len_bytes) {
  std::vector<SQLWCHAR> w = Wide(utf8);
  if (len_bytes) *len_bytes = static_cast<SQLSMALLINT>(w.size() * sizeof(SQLWCHAR));
  if (out == nullptr || bytes < static_cast<SQLSMALLINT>(sizeof(SQLWCHAR))) return SQL_SUCCESS_WITH_INFO;
  size_t room = static_cast<size_t>(bytes) / sizeof(SQLWCHAR) - 1;
  size_t n = std::min(room, w.size());
  std::memcpy(out, w.data(), n * sizeof(SQLWCHAR));
  static_cast<SQLWCHAR*>(out)[n] = 0;
  return n < w.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

}  // namespace

extern "C" {

// The text by which FreeTDS's library names its version, read from the file before
// any connection is made.
__attribute__((used)) const char fake_tds_identity[] = "freetds v" FAKE_TDS_BUILT_VERSION;

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE parent, SQLHANDLE* out) {
  if (type == SQL_HANDLE_ENV) *out = new Env;
  else if (type == SQL_HANDLE_DBC) *out = new Dbc;
  else if (type == SQL_HANDLE_STMT) {
    auto* s = new Stmt;
    s->dbc = static_cast<Dbc*>(parent);
    *out = s;
  } else {
    return SQL_ERROR;
  }
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE h) {
  if (type == SQL_HANDLE_ENV) delete static_cast<Env*>(h);
  else if (type == SQL_HANDLE_DBC) {
    ReleaseAll(static_cast<Dbc*>(h));
    delete static_cast<Dbc*>(h);
  } else delete static_cast<Stmt*>(h);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
// The login time-out asked for is appended to $FAKE_TDS_TIMEOUTS, one a line.
SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  const char* log = std::getenv("FAKE_TDS_TIMEOUTS");
  if (attr == SQL_ATTR_LOGIN_TIMEOUT && log != nullptr)
    if (std::FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%lu\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value)));
      std::fclose(f);
    }
  return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }

// A narrow connection text is read as ISO-8859-1, byte by byte, as FreeTDS does
// before the login.
SQLRETURN SQL_API SQLDriverConnect(SQLHDBC h, SQLHWND, SQLCHAR* in, SQLSMALLINT len, SQLCHAR*, SQLSMALLINT,
                                   SQLSMALLINT*, SQLUSMALLINT) {
  std::string bytes = len == SQL_NTS ? std::string(reinterpret_cast<char*>(in))
                                     : std::string(reinterpret_cast<char*>(in), static_cast<size_t>(len));
  std::vector<SQLWCHAR> latin1;
  for (unsigned char c : bytes) latin1.push_back(c);
  return Connect(static_cast<Dbc*>(h), Narrow(latin1.data(), static_cast<int>(latin1.size())));
}

SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC h, SQLHWND, SQLWCHAR* in, SQLSMALLINT len, SQLWCHAR*, SQLSMALLINT,
                                    SQLSMALLINT*, SQLUSMALLINT) {
  return Connect(static_cast<Dbc*>(h), Narrow(in, len));
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC h) {
  static_cast<Dbc*>(h)->connected = false;
  ReleaseAll(static_cast<Dbc*>(h));
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetInfoW(SQLHDBC, SQLUSMALLINT info, SQLPOINTER out, SQLSMALLINT bytes, SQLSMALLINT* len) {
  const char* version = std::getenv("FAKE_TDS_VERSION");
  switch (info) {
    case SQL_DRIVER_NAME: return PutText("libtdsodbc.so", out, bytes, len);
    case SQL_DRIVER_VER: return PutText(version ? version : FAKE_TDS_BUILT_VERSION, out, bytes, len);
    case SQL_DBMS_NAME: return PutText("Microsoft SQL Server", out, bytes, len);
    case SQL_DRIVER_ODBC_VER: return PutText("03.00", out, bytes, len);
    default: return PutText("", out, bytes, len);
  }
}

SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER len) {
  auto* s = static_cast<Stmt*>(h);
  s->events.clear();
  s->next = 0;
  const std::string sql = Narrow(text, len);
  if (const char* log = std::getenv("FAKE_TDS_BATCHES")) {
    if (std::FILE* f = std::fopen(log, "a")) {
      std::string line = sql;
      for (char& c : line)
        if (c == '\n') c = ' ';
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  RunBatch(s->dbc, sql, &s->events);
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
  const std::string& column = r->columns[col - 1];
  std::vector<SQLWCHAR> w = Wide(column);
  if (name != nullptr && room > 0) {
    size_t n = std::min(w.size(), static_cast<size_t>(room) - 1);
    std::memcpy(name, w.data(), n * sizeof(SQLWCHAR));
    name[n] = 0;
  }
  if (len) *len = static_cast<SQLSMALLINT>(w.size());
  const bool text = r->text[col - 1];
  if (type) *type = text ? SQL_WVARCHAR : SQL_INTEGER;
  if (size) *size = 10;
  if (digits) *digits = 0;
  if (nullable) *nullable = SQL_NULLABLE;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT field, SQLPOINTER out, SQLSMALLINT bytes,
                                   SQLSMALLINT* len, SQLLEN*) {
  if (field == SQL_DESC_TYPE_NAME) return PutText("int", out, bytes, len);
  return PutText("", out, bytes, len);
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN, SQLSMALLINT,
                                   SQLPOINTER, SQLLEN, SQLLEN*) {
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT h) {
  auto* s = static_cast<Stmt*>(h);
  const ResultSet* r = Current(s);
  if (r == nullptr || s->next_row >= r->rows.size()) return SQL_NO_DATA;
  ++s->next_row;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetData(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER out, SQLLEN room,
                             SQLLEN* ind) {
  auto* s = static_cast<Stmt*>(h);
  const ResultSet* r = Current(s);
  if (r == nullptr || s->next_row == 0 || col < 1 || col > r->columns.size()) return SQL_ERROR;
  const std::string& value = r->rows[s->next_row - 1][col - 1];
  if (c_type == SQL_C_WCHAR) {
    std::vector<SQLWCHAR> w = Wide(value);
    size_t n = std::min(w.size(), static_cast<size_t>(room) / sizeof(SQLWCHAR) - 1);
    std::memcpy(out, w.data(), n * sizeof(SQLWCHAR));
    static_cast<SQLWCHAR*>(out)[n] = 0;
    if (ind) *ind = static_cast<SQLLEN>(w.size() * sizeof(SQLWCHAR));
    return SQL_SUCCESS;
  }
  *static_cast<SQLINTEGER*>(out) = std::atoi(value.c_str());
  if (ind) *ind = sizeof(SQLINTEGER);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLMoreResults(SQLHSTMT h) { return Advance(static_cast<Stmt*>(h), false); }

SQLRETURN SQL_API SQLRowCount(SQLHSTMT h, SQLLEN* n) {
  const Event* e = static_cast<Stmt*>(h)->current;
  *n = e != nullptr && e->kind == Event::kCount ? e->count : -1;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT h, SQLUSMALLINT) {
  auto* s = static_cast<Stmt*>(h);
  s->events.clear();
  s->next = 0;
  s->current = nullptr;
  s->next_row = 0;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT i, SQLWCHAR* state, SQLINTEGER* native,
                                 SQLWCHAR* text, SQLSMALLINT room, SQLSMALLINT* len) {
  std::vector<Record>& records = RecordsOf(type, h);
  if (i < 1 || static_cast<size_t>(i) > records.size()) return SQL_NO_DATA;
  const Record& r = records[static_cast<size_t>(i) - 1];
  if (state) {
    for (int k = 0; k < 5; ++k) state[k] = static_cast<SQLWCHAR>(r.state[static_cast<size_t>(k)]);
    state[5] = 0;
  }
  if (native) *native = r.native;
  std::vector<SQLWCHAR> w = Wide("[FreeTDS][SQL Server]" + r.text);
  if (len) *len = static_cast<SQLSMALLINT>(w.size());
  if (text == nullptr || room <= 0) return SQL_SUCCESS_WITH_INFO;
  size_t n = std::min(w.size(), static_cast<size_t>(room) - 1);
  std::memcpy(text, w.data(), n * sizeof(SQLWCHAR));
  text[n] = 0;
  return n < w.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT i, SQLCHAR* state, SQLINTEGER* native,
                                SQLCHAR* text, SQLSMALLINT room, SQLSMALLINT* len) {
  std::vector<Record>& records = RecordsOf(type, h);
  if (i < 1 || static_cast<size_t>(i) > records.size()) return SQL_NO_DATA;
  const Record& r = records[static_cast<size_t>(i) - 1];
  if (state) std::memcpy(state, r.state.c_str(), 6);
  if (native) *native = r.native;
  std::string t = "[FreeTDS][SQL Server]" + r.text;
  if (len) *len = static_cast<SQLSMALLINT>(t.size());
  if (text == nullptr || room <= 0) return SQL_SUCCESS_WITH_INFO;
  size_t n = std::min(t.size(), static_cast<size_t>(room) - 1);
  std::memcpy(text, t.data(), n);
  text[n] = 0;
  return n < t.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT i, SQLSMALLINT field, SQLPOINTER out,
                                   SQLSMALLINT room, SQLSMALLINT* len) {
  return odbckit::DiagField(RecordsOf(type, h), i, field, out, room, len, "[FreeTDS][SQL Server]", PutText);
}

}  // extern "C"
