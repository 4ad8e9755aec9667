// ODBC handles, parameters and typed fetching. Values are fetched with
// SQLGetData by the column's SQL type: timestamps with their milliseconds, exact
// decimals through their character form (so money and decimal(27,8) never pass
// through a double), texts as UTF-16 in pieces, so a long text or one in any
// script arrives whole whatever the driver's client character set.
#include "db/odbc/statement.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "db/exception.h"
#include "db/odbc/diagnostics.h"

namespace db::odbc {
namespace {

// Builds the COM date as a whole day number plus the fraction of a day. The ODBC fraction is in
// nanoseconds, so it is divided by 8.64e13 (86400 seconds times 1e9). For example, 12:00:00 adds
// 43200 / 86400 = 0.5, and 1899-12-29 06:00 gives day -1 and time 0.25, so the result is -1.25.
com::DATE DateOf(const SQL_TIMESTAMP_STRUCT& t) {
  com::DATE day = com::DateFromParts(t.year, t.month, t.day);
  double time = (t.hour * 3600.0 + t.minute * 60.0 + t.second) / 86400.0 + t.fraction / 8.64e13;
  // A COM date before 1899-12-30 is negative with the time of day counted away from zero.
  return day < 0 ? day - time : day + time;
}

// A decimal column's character form as an exact decimal. A form DECIMAL cannot
// hold as written (an exponent, more than 28 digits) goes through its nearest
// double's shortest fixed text, and beyond DECIMAL's range stays a double.
com::Variant DecimalValue(const char* text) {
  // Exact text such as "1234.5600" becomes a DECIMAL directly; only forms DecimalFromText refuses
  // go on to the double path.
  if (auto d = com::DecimalFromText(text)) return com::Variant::Decimal(*d);
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // Text that is not wholly a number is returned unchanged as a text value rather than as a
  // number.
  if (end == text || *end != '\0') return com::Variant::Text(text);
  // The shortest fixed form of any double fits here; the longest, the smallest subnormal, needs
  // about 326 characters. If to_chars reports an error, the double itself is kept.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec == std::errc())
    if (auto d = com::DecimalFromText(std::string_view(buf, static_cast<size_t>(p - buf))))
      return com::Variant::Decimal(*d);
  // For example, "1.5E+3" goes through 1500 and becomes DECIMAL 1500, while 1e30 yields 31 digits,
  // which DECIMAL refuses, so it stays R8.
  return com::Variant::R8(v);
}

template <typename T>
void Store(std::vector<unsigned char>* data, const T& v) {
  // The buffer is sized to exactly the value, because Params::Add later uses data.size() as the
  // indicator of fixed-size types.
  data->resize(sizeof v);
  std::memcpy(data->data(), &v, sizeof v);
}

}  // namespace

// The inverse of DateOf, rounded to milliseconds. fabs takes the time of day as positive even for
// negative dates, whose time counts away from zero.
SQL_TIMESTAMP_STRUCT TimestampOf(com::DATE d) {
  double day = std::trunc(d);
  long long ms = std::llround(std::fabs(d - day) * 86400000.0);
  // Rounding can reach a full day; it carries into the day. For example, 2.9999999999 gives ms
  // 86400000, which becomes day 3 at 00:00:00.000. For -1.9999999999, trunc gives -1, and the
  // carry moves it to day 0.
  if (ms >= 86400000) {
    ms -= 86400000;
    day += 1;
  }
  com::DateParts p = com::PartsFromDate(day);
  SQL_TIMESTAMP_STRUCT t{};
  t.year = static_cast<SQLSMALLINT>(p.year);
  t.month = static_cast<SQLUSMALLINT>(p.month);
  t.day = static_cast<SQLUSMALLINT>(p.day);
  t.hour = static_cast<SQLUSMALLINT>(ms / 3600000);
  t.minute = static_cast<SQLUSMALLINT>(ms / 60000 % 60);
  t.second = static_cast<SQLUSMALLINT>(ms / 1000 % 60);
  // The fraction is in nanoseconds. At most 999 ms times 1e6 is 999000000, which fits an
  // SQLUINTEGER.
  t.fraction = static_cast<SQLUINTEGER>(ms % 1000 * 1000000);
  return t;
}

// ---------------------------------------------------------------- Handle

Handle::Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
  // If allocation fails, the diagnostics are read from the parent. A connection's parent is the
  // environment; a statement's parent is the connection. An environment has no parent, so only a
  // fixed error can be thrown.
  SQLRETURN rc = SQLAllocHandle(type, parent, &h_);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    h_ = SQL_NULL_HANDLE;
    if (parent == SQL_NULL_HANDLE) throw Error("ODBC: cannot allocate an environment handle", 0, "HY001");
    ThrowDiagnostics(type == SQL_HANDLE_DBC ? SQL_HANDLE_ENV : SQL_HANDLE_DBC, parent, "SQLAllocHandle", rc);
  }
}

// The source is left null and not connected, so its destructor neither disconnects nor frees the
// handle now owned here.
Handle::Handle(Handle&& o) noexcept : type_(o.type_), h_(o.h_), connected_(o.connected_) {
  o.h_ = SQL_NULL_HANDLE;
  o.connected_ = false;
}

// The current handle is freed first (and disconnected if connected); the self-move check keeps an
// object from freeing the handle it is about to keep.
Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Free();
    type_ = o.type_;
    h_ = o.h_;
    connected_ = o.connected_;
    o.h_ = SQL_NULL_HANDLE;
    o.connected_ = false;
  }
  return *this;
}

Handle::~Handle() { Free(); }

void Handle::Free() noexcept {
  if (h_ == SQL_NULL_HANDLE) return;
  // A connected connection handle must be disconnected before ODBC will free it. Return codes are
  // ignored because Free is noexcept.
  if (connected_) SQLDisconnect(h_);
  SQLFreeHandle(type_, h_);
  h_ = SQL_NULL_HANDLE;
  connected_ = false;
}

// ---------------------------------------------------------------- Params

void Params::AddText(const std::string& utf8, bool is_null) {
  // The length is counted in UTF-16 units. More than 4000 units is declared as a long type, since
  // nvarchar parameters stop at 4000. An empty text is declared with size 1. For example, "héllo"
  // is 5 units, 10 bytes, declared WVARCHAR(5) with a 12-byte buffer.
  WideText w(utf8);
  const size_t bytes = w.length() * sizeof(SQLWCHAR);
  Param p{SQL_C_WCHAR, w.length() > 4000 ? SQLSMALLINT{SQL_WLONGVARCHAR} : SQLSMALLINT{SQL_WVARCHAR},
          std::max<SQLULEN>(1, w.length()), 0, {}, is_null ? SQL_NULL_DATA : static_cast<SQLLEN>(bytes)};
  p.data.resize(bytes + sizeof(SQLWCHAR));  // room for the terminator, so data() is never null
  std::memcpy(p.data.data(), w.data(), bytes);
  params_.push_back(std::move(p));
}

void Params::Add(const com::Variant& v) {
  // The defaults serve NULL: a one-byte character buffer, so data() is never null, with the
  // indicator set to SQL_NULL_DATA.
  Param p{SQL_C_CHAR, SQL_VARCHAR, 1, 0, {}, 0};
  switch (v.type()) {
    case com::VT_NULL:
    case com::VT_EMPTY:
      p.data.resize(1);
      p.indicator = SQL_NULL_DATA;
      break;
    case com::VT_I2:
    case com::VT_I4:
      p.c_type = SQL_C_SLONG;
      p.sql_type = SQL_INTEGER;
      Store(&p.data, static_cast<SQLINTEGER>(v.ToDouble()));
      break;
    case com::VT_I8:
      p.c_type = SQL_C_SBIGINT;
      p.sql_type = SQL_BIGINT;
      // I8 is read from the raw llVal and not through a double, so values above 2^53 keep every
      // digit.
      Store(&p.data, static_cast<SQLBIGINT>(v.raw().llVal));
      break;
    case com::VT_BOOL:
      p.c_type = SQL_C_BIT;
      p.sql_type = SQL_BIT;
      Store(&p.data, static_cast<unsigned char>(v.ToBool() ? 1 : 0));
      break;
    case com::VT_R8:
      p.c_type = SQL_C_DOUBLE;
      p.sql_type = SQL_DOUBLE;
      p.size = 15;
      Store(&p.data, v.ToDouble());
      break;
    case com::VT_DATE:
      p.c_type = SQL_C_TYPE_TIMESTAMP;
      p.sql_type = SQL_TYPE_TIMESTAMP;
      // Size 23 is the width of "yyyy-mm-dd hh:mm:ss.fff". Scale 3 matches the millisecond
      // rounding in TimestampOf.
      p.size = 23;
      p.digits = 3;
      Store(&p.data, TimestampOf(v.ToDate()));
      break;
    case com::VT_DECIMAL:
    case com::VT_CY: {
      // Exact text, declared with the precision and scale it needs.
      std::string t = v.ToText();
      // Precision counts only digits, and scale counts the characters after the dot. For example,
      // "-1234.5600" has its dot at 5, giving scale 10-5-1 = 4 and precision 8. A text without a
      // dot has scale 0.
      size_t dot = t.find('.');
      size_t digits = 0;
      for (char c : t) digits += (c >= '0' && c <= '9');
      p.sql_type = SQL_DECIMAL;
      p.digits = static_cast<SQLSMALLINT>(dot == std::string::npos ? 0 : t.size() - dot - 1);
      p.size = std::max<SQLULEN>(digits, 1);
      p.data.assign(t.begin(), t.end());
      p.data.push_back('\0');
      // The indicator is the text length without the terminator. It is set here because the step
      // after the switch leaves SQL_C_CHAR values alone.
      p.indicator = static_cast<SQLLEN>(t.size());
      break;
    }
    // Any other type is sent as UTF-16 text; AddText pushes its own Param, hence the return.
    default: AddText(v.ToText(), false); return;
  }
  // Fixed-size C types take the buffer size as their length; NULLs and character data keep the
  // indicator already set.
  if (p.indicator != SQL_NULL_DATA && p.c_type != SQL_C_CHAR) p.indicator = static_cast<SQLLEN>(p.data.size());
  params_.push_back(std::move(p));
}

// The binding keeps the addresses of each Param's buffer and indicator, so params_ must not grow
// or be destroyed before the statement runs. Parameters are numbered from 1 in the order they were
// added.
void Params::BindTo(const Stmt& stmt) {
  for (size_t i = 0; i < params_.size(); ++i) {
    Param& p = params_[i];
    stmt.Check(SQLBindParameter(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, p.c_type, p.sql_type,
                                p.size, p.digits, p.data.data(), static_cast<SQLLEN>(p.data.size()), &p.indicator),
               "SQLBindParameter");
  }
}

// ---------------------------------------------------------------- Stmt

Stmt::Stmt(SQLHDBC dbc, int timeout_seconds, Calls calls) : h_(SQL_HANDLE_STMT, dbc), calls_(calls) {
  // A negative timeout is clamped to 0, which ODBC treats as no timeout. The integer travels in
  // the pointer argument, as ODBC integer attributes do.
  Check(SQLSetStmtAttr(h_.get(), SQL_ATTR_QUERY_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(std::max(0, timeout_seconds))), 0),
        "SQLSetStmtAttr");
}

SQLRETURN Stmt::Check(SQLRETURN rc, const char* what) const {
  return odbc::Check(rc, SQL_HANDLE_STMT, h_.get(), what, calls_);
}

SQLRETURN Stmt::ExecDirect(const std::string& sql) {
  if (calls_ == Calls::kWide) {
    WideText text(sql);
    return Check(SQLExecDirectW(h_.get(), text.data(), text.int_length()), "SQLExecDirectW");
  }
  // The copy gives Sql the mutable buffer that the narrow call takes.
  std::string text = sql;
  return Check(SQLExecDirect(h_.get(), Sql(text), static_cast<SQLINTEGER>(text.size())), "SQLExecDirect");
}

std::string Stmt::ColumnName(SQLUSMALLINT col) {
  SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  if (calls_ == Calls::kWide) {
    SQLWCHAR name[128] = {};
    Check(SQLDescribeColW(h_.get(), col, name, 128, &len, &type, &size, &digits, &nullable), "SQLDescribeColW");
    // A name longer than the buffer comes back truncated; the truncation warning passes Check.
    return Utf8FromWideBuffer(name, 128);
  }
  SQLCHAR name[256] = {};
  Check(SQLDescribeCol(h_.get(), col, name, sizeof name, &len, &type, &size, &digits, &nullable), "SQLDescribeCol");
  return reinterpret_cast<const char*>(name);
}

// Steps past results with no columns (row counts, SET statements). Returns true when the statement
// stands on the first result with columns, and false once no results remain.
bool Stmt::SkipToRows() {
  for (;;) {
    SQLSMALLINT n = 0;
    Check(SQLNumResultCols(h_.get(), &n), "SQLNumResultCols");
    if (n > 0) return true;
    if (Check(SQLMoreResults(h_.get()), "SQLMoreResults") == SQL_NO_DATA) return false;
  }
}

// Walks the remaining results, so an error raised later in the batch is thrown here, then closes
// the cursor so the statement can run again.
void Stmt::Drain() {
  while (Check(SQLMoreResults(h_.get()), "SQLMoreResults") != SQL_NO_DATA) {
  }
  Check(SQLFreeStmt(h_.get(), SQL_CLOSE), "SQLFreeStmt");
}

// Unlike ExecDirect, this collects errors into `errors` instead of throwing. It returns whether
// some result's first column was named end_marker.
bool Stmt::RunToEnd(const std::string& sql, const std::string& end_marker, std::vector<Error>* errors) {
  SQLRETURN rc;
  if (calls_ == Calls::kWide) {
    WideText text(sql);
    rc = SQLExecDirectW(h_.get(), text.data(), text.int_length());
  } else {
    std::string text = sql;
    rc = SQLExecDirect(h_.get(), Sql(text), static_cast<SQLINTEGER>(text.size()));
  }
  bool ended = false;
  // A driver goes on to the next result after an error; one that keeps failing in
  // the same place (a state of the driver or driver manager, not the server's) ends
  // the walk, as does a bound on the number of results.
  for (int step = 0; step < 100000; ++step) {
    if (rc != SQL_SUCCESS) {
      std::optional<Error> e = ErrorFromRecords(ReadDiagnostics(SQL_HANDLE_STMT, h_.get(), calls_), rc == SQL_ERROR);
      if (e) errors->push_back(*e);
      else if (rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA)
        errors->push_back(Error("ODBC call failed (return code " + std::to_string(rc) + ")", 0, "HY000"));
      const std::string state = e ? e->sqlstate() : "HY000";
      // Ends on no data, on any return other than a warning or error, or on an error whose
      // SQLSTATE is HY, IM or 24000. A server error such as 42S02 moves on to the next result.
      if (rc == SQL_NO_DATA || (rc != SQL_SUCCESS_WITH_INFO && rc != SQL_ERROR) ||
          (rc == SQL_ERROR && (state.compare(0, 2, "HY") == 0 || state.compare(0, 2, "IM") == 0 || state == "24000")))
        break;
    }
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      SQLSMALLINT n = 0;
      // Failures in this probe are ignored, not thrown; such a result only cannot count as the end
      // marker.
      if (SQL_SUCCEEDED(SQLNumResultCols(h_.get(), &n)) && n > 0) {
        SQLWCHAR name[64] = {};
        SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        if (SQL_SUCCEEDED(SQLDescribeColW(h_.get(), 1, name, 64, &len, &type, &size, &digits, &nullable)) &&
            Utf8FromWideBuffer(name, 64) == end_marker)
          ended = true;
      }
    }
    rc = SQLMoreResults(h_.get());
  }
  // The close result is ignored, so errors already gathered stay the outcome.
  SQLFreeStmt(h_.get(), SQL_CLOSE);
  return ended;
}

SQLLEN Stmt::RowCount() {
  SQLLEN n = 0;
  Check(SQLRowCount(h_.get(), &n), "SQLRowCount");
  return n;
}

// ---------------------------------------------------------------- OdbcCursor

OdbcCursor::OdbcCursor(std::unique_ptr<Stmt> stmt) : owned_(std::move(stmt)), stmt_(owned_.get()) {
  // An owned statement is moved to its first result with columns. If there is none, the cursor
  // starts done and releases the statement at once.
  if (!stmt_->SkipToRows()) {
    done_ = true;
    owned_.reset();
    stmt_ = nullptr;
    return;
  }
  Describe();
}

// The borrowed statement must already stand on a result. With no owner, Next never drains or frees
// it.
OdbcCursor::OdbcCursor(Stmt* one_result) : stmt_(one_result) { Describe(); }

void OdbcCursor::Describe() {
  SQLHSTMT h = stmt_->get();
  SQLSMALLINT n = 0;
  stmt_->Check(SQLNumResultCols(h, &n), "SQLNumResultCols");
  for (SQLUSMALLINT i = 1; i <= n; ++i) {
    SQLSMALLINT type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    std::string name, type_name;
    if (stmt_->calls() == Calls::kWide) {
      std::vector<SQLWCHAR> buf(256);
      SQLSMALLINT len = 0;
      for (;;) {
        // The name length is in characters. When it reaches the buffer size the name was
        // truncated, so the buffer grows and the call is repeated. For example, a 300-character
        // name in 256 units is retried with 301.
        stmt_->Check(SQLDescribeColW(h, i, buf.data(), static_cast<SQLSMALLINT>(buf.size()), &len, &type, &size,
                                     &digits, &nullable),
                     "SQLDescribeColW");
        if (static_cast<size_t>(len) < buf.size()) break;
        buf.resize(static_cast<size_t>(len) + 1);
      }
      name = Utf8FromWide(buf.data(), static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)));
      SQLWCHAR tn[128] = {};
      SQLSMALLINT tn_len = 0;
      // SQLColAttributeW takes the buffer length in bytes, hence sizeof tn; the text is read up to
      // its terminator.
      stmt_->Check(SQLColAttributeW(h, i, SQL_DESC_TYPE_NAME, tn, sizeof tn, &tn_len, nullptr), "SQLColAttributeW");
      type_name = Utf8FromWideBuffer(tn, sizeof tn / sizeof tn[0]);
    } else {
      std::vector<SQLCHAR> buf(256);
      SQLSMALLINT len = 0;
      for (;;) {
        stmt_->Check(SQLDescribeCol(h, i, buf.data(), static_cast<SQLSMALLINT>(buf.size()), &len, &type, &size,
                                    &digits, &nullable),
                     "SQLDescribeCol");
        if (static_cast<size_t>(len) < buf.size()) break;
        buf.resize(static_cast<size_t>(len) + 1);
      }
      name.assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)));
      char tn[128] = {};
      SQLSMALLINT tn_len = 0;
      stmt_->Check(SQLColAttribute(h, i, SQL_DESC_TYPE_NAME, tn, sizeof tn, &tn_len, nullptr), "SQLColAttribute");
      type_name = tn;
    }
    names_.push_back(std::move(name));
    types_.push_back(type);
    kinds_.push_back(KindOf(type, type_name));
  }
}

// Each column is read in ascending order, as SQLGetData expects. Copies of the columns indexed by
// keys_ are appended after the n described ones: with n = 3 and keys_ = {0}, the row has 4 values
// and row[3] is row[0].
bool OdbcCursor::Next(std::vector<com::Variant>* row) {
  if (done_) return false;
  SQLHSTMT h = stmt_->get();
  // At the end, an owned statement is drained, so errors after the last row still throw.
  if (stmt_->Check(SQLFetch(h), "SQLFetch") == SQL_NO_DATA) {
    done_ = true;
    if (owned_) owned_->Drain();
    owned_.reset();
    stmt_ = nullptr;
    return false;
  }
  const size_t n = types_.size();
  row->resize(n + keys_.size());
  for (size_t i = 0; i < n; ++i) (*row)[i] = Value(static_cast<SQLUSMALLINT>(i + 1), kinds_[i]);
  for (size_t k = 0; k < keys_.size(); ++k) (*row)[n + k] = (*row)[keys_[k]];
  return true;
}

// Kinds come from the SQL type first. The type name is only a fallback for types not listed; for
// example, a money column that SQLite's driver reports as a text type still becomes Decimal.
OdbcCursor::Kind OdbcCursor::KindOf(SQLSMALLINT sql_type, const std::string& type_name) {
  switch (sql_type) {
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_DATE: return Kind::Date;
    case SQL_BIT: return Kind::Bit;
    case SQL_DECIMAL:
    case SQL_NUMERIC: return Kind::Decimal;
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER: return Kind::Integer;
    case SQL_BIGINT: return Kind::BigInt;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: return Kind::Float;
    default: break;
  }
  // Some drivers (SQLite's) describe a decimal or money column as a text type but
  // keep its declared type name; its values are still amounts.
  std::string lower;
  for (char c : type_name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const char* prefix : {"decimal", "numeric", "money", "smallmoney"})
    if (lower.rfind(prefix, 0) == 0) return Kind::Decimal;
  return Kind::Text;
}

com::Variant OdbcCursor::Value(SQLUSMALLINT col, Kind kind) {
  SQLHSTMT h = stmt_->get();
  SQLLEN ind = 0;
  // The helper reports false on NULL and leaves the indicator in ind.
  auto get = [&](SQLSMALLINT c_type, void* buf, SQLLEN size) {
    stmt_->Check(SQLGetData(h, col, c_type, buf, size, &ind), "SQLGetData");
    return ind != SQL_NULL_DATA;
  };
  switch (kind) {
    case Kind::Date: {
      SQL_TIMESTAMP_STRUCT t{};
      return get(SQL_C_TYPE_TIMESTAMP, &t, sizeof t) ? com::Variant::Date(DateOf(t)) : com::Variant::Null();
    }
    case Kind::Bit: {
      unsigned char b = 0;
      return get(SQL_C_BIT, &b, sizeof b) ? com::Variant::Bool(b != 0) : com::Variant::Null();
    }
    case Kind::Decimal: {
      // Read as text in full: a text-typed column may hold something longer than a number.
      com::Variant text = TextValue(col);
      return text.IsNull() ? text : DecimalValue(text.ToText().c_str());
    }
    case Kind::Integer: {
      SQLINTEGER v = 0;
      return get(SQL_C_SLONG, &v, sizeof v) ? com::Variant::I4(v) : com::Variant::Null();
    }
    case Kind::BigInt: {
      SQLBIGINT v = 0;
      if (!get(SQL_C_SBIGINT, &v, sizeof v)) return com::Variant::Null();
      com::VARIANT r;
      com::VariantInit(&r);
      r.vt = com::VT_I8;
      r.llVal = v;
      return com::Variant::FromRaw(r);
    }
    case Kind::Float: {
      double v = 0;
      return get(SQL_C_DOUBLE, &v, sizeof v) ? com::Variant::R8(v) : com::Variant::Null();
    }
    case Kind::Text: break;
  }
  return TextValue(col);
}

// Reads the text in pieces of up to 2047 units. ind gives the bytes still unread, so each piece
// takes the smaller of that and the room. For example, a 5000-unit text arrives as 2047, 2047 and
// 906 units, the last with SQL_SUCCESS.
com::Variant OdbcCursor::TextValue(SQLUSMALLINT col) {
  SQLHSTMT h = stmt_->get();
  // Units are gathered before converting: a piece may end inside a surrogate pair.
  std::vector<SQLWCHAR> text;
  SQLWCHAR buf[2048];
  constexpr size_t kRoom = sizeof buf / sizeof buf[0] - 1;  // one unit holds the terminator
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = stmt_->Check(SQLGetData(h, col, SQL_C_WCHAR, buf, sizeof buf, &ind), "SQLGetData");
    if (rc == SQL_NO_DATA) break;  // every piece has been read
    if (ind == SQL_NULL_DATA) return com::Variant::Null();
    // SQL_NO_TOTAL means the driver does not know the remaining size but filled the buffer, so the
    // whole room is taken.
    size_t units = ind == SQL_NO_TOTAL ? kRoom : std::min(kRoom, static_cast<size_t>(ind) / sizeof(SQLWCHAR));
    text.insert(text.end(), buf, buf + units);
    // An empty text returns SQL_SUCCESS with ind 0 at once, giving an empty, non-NULL value.
    if (rc == SQL_SUCCESS) break;  // a truncated piece comes with SQL_SUCCESS_WITH_INFO
  }
  return com::Variant::Text(Utf8FromWide(text.data(), text.size()));
}

}  // namespace db::odbc
