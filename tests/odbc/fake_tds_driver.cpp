// A test double of an ODBC driver that answers as FreeTDS 1.3 does in the ways the
// ODBC engine must cope with, loaded by the real unixODBC driver manager through
// DRIVER=<path of this library>. It is no server: it reads the connection text the way
// FreeTDS 1.3 does (a narrow text as ISO-8859-1, braces ended at the first "};", "}}"
// kept), logs in when the password equals $FAKE_TDS_PASSWORD and the database is not
// "nosuch", names itself libtdsodbc.so with version $FAKE_TDS_VERSION (default
// 1.3.17), prefixes every message "[FreeTDS][SQL Server]", ranks the records of a
// failure by severity, and knows a few statements:
//   "select 1"                 one row, one int column
//   "rows then error"          one row; the error raised after it comes with
//                              SQL_NO_DATA from SQLMoreResults (FreeTDS issue 230)
//   "openrowset fails"         error 7303 with the informational 7412 that says why
//   "BEGIN TRY EXEC p ..."     the rows of procedure p; for p = failing_proc the CATCH
//                              block's result set (error number and message) follows
//   "set nocount on; declare @r int; exec @r=[tempdb..]sp_getapplock @Resource=N'..',
//    @LockMode=.., @LockOwner=.., @LockTimeout=n; select @r as r"
//   "exec [tempdb..]sp_releaseapplock @Resource=N'..', @LockOwner=.."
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
};
// One result set: column names and rows of values (an int, or a text for a column
// whose name ends in "message").
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

struct Stmt {
  int kind = SQL_HANDLE_STMT;
  std::vector<Record> records;
  Dbc* dbc = nullptr;
  std::string sql;
  std::vector<ResultSet> results;  // the current one first
  size_t next_row = 0;
  bool error_after_rows = false;
};

const ResultSet* Current(const Stmt* s) { return s->results.empty() ? nullptr : &s->results.front(); }

std::vector<Record>& RecordsOf(SQLSMALLINT type, SQLHANDLE h) {
  if (type == SQL_HANDLE_ENV) return static_cast<Env*>(h)->records;
  if (type == SQL_HANDLE_DBC) return static_cast<Dbc*>(h)->records;
  return static_cast<Stmt*>(h)->records;
}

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

// An application lock call, or false when `sql` is none. Sets the result set of a
// request, or the records of a failure.
bool AppLock(Stmt* s, const std::string& sql, SQLRETURN* rc) {
  const std::string take = "set nocount on; declare @r int; exec @r=", tail = "; select @r as r";
  const std::string release = "exec ";
  bool is_take = sql.rfind(take, 0) == 0 && sql.size() > tail.size() &&
                 sql.compare(sql.size() - tail.size(), tail.size(), tail) == 0;
  std::string call;
  if (is_take) call = sql.substr(take.size(), sql.size() - take.size() - tail.size());
  else if (sql.rfind(release, 0) == 0 && sql.find("sp_releaseapplock ") != std::string::npos)
    call = sql.substr(release.size());
  else
    return false;
  const size_t space = call.find(' ');
  std::string proc = call.substr(0, space), database = s->dbc->database;
  if (proc.rfind("tempdb..", 0) == 0) {
    database = "tempdb";
    proc = proc.substr(8);
  }
  std::map<std::string, std::string> params;
  *rc = SQL_ERROR;
  if (proc != (is_take ? "sp_getapplock" : "sp_releaseapplock") || space == std::string::npos ||
      !ReadParams(call.substr(space + 1), &params)) {
    s->records.push_back({"42000", 102, 15, "Incorrect syntax near '" + call + "'."});
    return true;
  }
  if (std::getenv("FAKE_TDS_APPLOCK_DENIED")) {
    s->records.push_back({"42000", 229, 14,
                          "The EXECUTE permission was denied on the object '" + proc +
                              "', database 'mssqlsystemresource', schema 'sys'."});
    return true;
  }
  const std::string resource = params["@Resource"];
  const std::string owner = params.count("@LockOwner") ? params["@LockOwner"] : "Transaction";
  if (owner != "Session") {
    s->records.push_back({"42000", 1223, 16,
                          "You attempt to acquire a transactional application lock without an active transaction."});
    return true;
  }
  const std::string file = LockFile(database, resource);
  Dbc* dbc = s->dbc;
  if (!is_take) {
    auto held = dbc->applocks.find(file);
    if (held == dbc->applocks.end()) {
      s->records.push_back({"42000", 1223, 16,
                            "Cannot release the application lock (Database Principal: 'public', Resource: '" +
                                resource + "') because it is not currently held."});
      return true;
    }
    close(held->second);
    dbc->applocks.erase(held);
    *rc = SQL_SUCCESS;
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(params["@LockTimeout"].c_str()));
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
  s->results.push_back({{"r"}, {{std::to_string(result)}}});
  *rc = SQL_SUCCESS;
  return true;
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
SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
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
    case SQL_DRIVER_VER: return PutText(version ? version : "1.3.17", out, bytes, len);
    case SQL_DBMS_NAME: return PutText("Microsoft SQL Server", out, bytes, len);
    case SQL_DRIVER_ODBC_VER: return PutText("03.00", out, bytes, len);
    default: return PutText("", out, bytes, len);
  }
}

SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER len) {
  auto* s = static_cast<Stmt*>(h);
  s->records.clear();
  s->sql = Narrow(text, len);
  s->results.clear();
  s->next_row = 0;
  s->error_after_rows = false;
  if (s->sql == "select 1" || s->sql == "rows then error") {
    s->results.push_back({{"n"}, {{"1"}}});
    s->error_after_rows = s->sql == "rows then error";
    return SQL_SUCCESS;
  }
  // A procedure call caught on the server: the procedure's rows, then what its CATCH
  // block selects when the procedure is the failing one.
  const std::string call = "BEGIN TRY EXEC ";
  if (s->sql.rfind(call, 0) == 0) {
    const std::string proc = s->sql.substr(call.size(), s->sql.find_first_of(" ;", call.size()) - call.size());
    s->results.push_back({{"n"}, {{"1"}, {"2"}}});
    if (proc == "failing_proc")
      s->results.push_back({{"tallyport_error_number", "tallyport_error_message"}, {{"50000", "the site's failure"}}});
    return SQL_SUCCESS;
  }
  if (SQLRETURN rc; AppLock(s, s->sql, &rc)) return rc;
  if (s->sql == "openrowset fails") {
    s->records.push_back({"42000", 7303, 16,
                          "Cannot initialize the data source object of OLE DB provider \"SQLNCLI11\" for linked "
                          "server \"(null)\"."});
    s->records.push_back({"01000", 7412, 0,
                          "OLE DB provider \"SQLNCLI11\" for linked server \"(null)\" returned message \"Login "
                          "timeout expired\"."});
    Rank(&s->records);
    return SQL_ERROR;
  }
  s->records.push_back({"42000", 2812, 16, "Could not find stored procedure '" + s->sql + "'."});
  return SQL_ERROR;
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
  const bool text = column.size() >= 7 && column.compare(column.size() - 7, 7, "message") == 0;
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

// The error raised after the rows arrives with the end of the results.
SQLRETURN SQL_API SQLMoreResults(SQLHSTMT h) {
  auto* s = static_cast<Stmt*>(h);
  s->next_row = 0;
  if (!s->results.empty()) s->results.erase(s->results.begin());
  if (!s->results.empty()) return SQL_SUCCESS;
  if (s->error_after_rows) {
    s->error_after_rows = false;
    s->records.push_back({"42000", 50000, 16, "no es bueno"});
  }
  return SQL_NO_DATA;
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT, SQLLEN* n) {
  *n = 0;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT h, SQLUSMALLINT) {
  auto* s = static_cast<Stmt*>(h);
  s->results.clear();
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
  std::vector<Record>& records = RecordsOf(type, h);
  if (field == SQL_DIAG_NUMBER) {
    *static_cast<SQLINTEGER*>(out) = static_cast<SQLINTEGER>(records.size());
    return SQL_SUCCESS;
  }
  if (i < 1 || static_cast<size_t>(i) > records.size()) return SQL_NO_DATA;
  const Record& r = records[static_cast<size_t>(i) - 1];
  switch (field) {
    case SQL_DIAG_NATIVE: *static_cast<SQLINTEGER*>(out) = r.native; return SQL_SUCCESS;
    case SQL_DIAG_SQLSTATE: return PutText(r.state, out, room, len);
    case SQL_DIAG_MESSAGE_TEXT: return PutText("[FreeTDS][SQL Server]" + r.text, out, room, len);
    default: return SQL_ERROR;
  }
}

}  // extern "C"
