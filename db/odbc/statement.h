// ODBC handles and statements: RAII owners for environment, connection and
// statement handles, bound input parameters, and the cursor that streams a
// result set with values typed as db::Cursor promises.
#pragma once

#include "platform/odbc_api.h"

#include <memory>
#include <string>
#include <vector>

#include "com/variant.h"
#include "db/engine.h"
#include "db/exception.h"
#include "db/odbc/wide.h"

namespace db::odbc {

// A COM date as ODBC's timestamp, to the millisecond (a time that rounds up to
// midnight is the next day's).
SQL_TIMESTAMP_STRUCT TimestampOf(com::DATE d);

// Owns one ODBC handle; freed on destruction (a connection handle is disconnected
// first when `connected` was set). Move-only.
class Handle {
 public:
  Handle() = default;
  // Allocates a handle of `type` under `parent` (SQL_NULL_HANDLE for the environment).
  // Throws db::Error with the parent's diagnostics.
  Handle(SQLSMALLINT type, SQLHANDLE parent);
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  ~Handle();

  SQLHANDLE get() const { return h_; }
  SQLSMALLINT type() const { return type_; }
  void set_connected() { connected_ = true; }

 private:
  void Free() noexcept;
  SQLSMALLINT type_ = 0;
  SQLHANDLE h_ = SQL_NULL_HANDLE;
  bool connected_ = false;
};

// Input parameters kept alive until the statement has run. Values bind as their
// variant type: integers, bit, double, timestamp (milliseconds kept), decimal and
// currency as exact text, texts as UTF-16; Null and Empty as NULL.
class Stmt;

class Params {
 public:
  void Add(const com::Variant& value);
  void AddText(const std::string& utf8, bool is_null);
  // Binds every parameter in order on `stmt`.
  void BindTo(const Stmt& stmt);

 private:
  struct Param {
    SQLSMALLINT c_type, sql_type;
    SQLULEN size;
    SQLSMALLINT digits;
    std::vector<unsigned char> data;
    SQLLEN indicator;
  };
  std::vector<Param> params_;
};

// One statement handle on a connection, with its query time-out (0: none) and the
// way its texts travel.
class Stmt {
 public:
  Stmt(SQLHDBC dbc, int timeout_seconds, Calls calls);
  SQLHSTMT get() const { return h_.get(); }
  Calls calls() const { return calls_; }
  // Throws db::Error with this statement's diagnostics when rc is a failure.
  SQLRETURN Check(SQLRETURN rc, const char* what) const;
  // Runs `sql` (UTF-8) directly; bound parameters are used. Returns SQL_SUCCESS,
  // SQL_SUCCESS_WITH_INFO or SQL_NO_DATA (a batch that returned nothing).
  SQLRETURN ExecDirect(const std::string& sql);
  // The name of column `col` (from 1) of the result positioned on.
  std::string ColumnName(SQLUSMALLINT col);
  // Moves past results that have no columns (row counts of earlier statements in a
  // batch); false when no result set follows.
  bool SkipToRows();
  // Discards every remaining result, reporting any error the server sends with them,
  // and closes the cursor.
  void Drain();
  // Runs `sql` and reads every result to the end whatever its statements raise: the
  // errors (with the provider messages that explain them) are gathered in *errors in
  // the order met, not thrown. True when a result set whose first column is named
  // `end_marker` was met; the cursor is closed either way.
  bool RunToEnd(const std::string& sql, const std::string& end_marker, std::vector<Error>* errors);
  SQLLEN RowCount();

 private:
  Handle h_;
  Calls calls_;
};

// Streams the rows of the first result set of an executed statement (none when it
// returned no rows). The statement is drained and freed at the end, or freed when
// the cursor is destroyed first. A cursor must not outlive its session.
class OdbcCursor final : public Cursor {
 public:
  explicit OdbcCursor(std::unique_ptr<Stmt> stmt);
  // The rows of the result set `stmt` is positioned on, one of a batch's: the
  // statement stays with its owner, positioned after that result's rows.
  explicit OdbcCursor(Stmt* one_result);
  const std::vector<std::string>& columns() const override { return names_; }
  bool Next(std::vector<com::Variant>* row) override;

  // Indices of columns whose values are repeated at the end of each row: the key
  // of an updatable row.
  void set_key_columns(std::vector<size_t> keys) { keys_ = std::move(keys); }

 private:
  enum class Kind { Date, Bit, Decimal, Integer, BigInt, Float, Text };
  static Kind KindOf(SQLSMALLINT sql_type, const std::string& type_name);
  com::Variant Value(SQLUSMALLINT col, Kind kind);
  com::Variant TextValue(SQLUSMALLINT col);

  void Describe();

  std::unique_ptr<Stmt> owned_;  // null for one result of a batch
  Stmt* stmt_;
  std::vector<std::string> names_;
  std::vector<SQLSMALLINT> types_;
  std::vector<Kind> kinds_;
  std::vector<size_t> keys_;
  bool done_ = false;
};

}  // namespace db::odbc
