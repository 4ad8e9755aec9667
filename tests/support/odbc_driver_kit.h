// What the two ODBC drivers of our own (the tests' SQL Server stand-in and the
// bench's forwarding driver) share: reading statement text, and handing a handle's
// diagnostic records to the driver manager. Each driver keeps its own handle types
// and its own way of writing text; these take them as parameters.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <string>
#include <vector>

namespace odbckit {

inline std::string Lower(std::string t) {
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

inline std::string Trim(const std::string& t) {
  const size_t b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

// The diagnostic records of handle `h` of `type`; every handle type keeps them in
// a member `records`.
template <class Env, class Dbc, class Stmt>
auto& RecordsOf(SQLSMALLINT type, SQLHANDLE h) {
  if (type == SQL_HANDLE_ENV) return static_cast<Env*>(h)->records;
  if (type == SQL_HANDLE_DBC) return static_cast<Dbc*>(h)->records;
  return static_cast<Stmt*>(h)->records;
}

// SQLGetDiagFieldW over `records`: the count, and a record's number, state and text
// (the text after `prefix`, as the driver names itself). `put` writes a text into
// the caller's buffer as the driver writes every text:
// SQLRETURN put(const std::string&, SQLPOINTER, SQLSMALLINT bytes, SQLSMALLINT* len).
template <class Records, class Put>
SQLRETURN DiagField(const Records& records, SQLSMALLINT i, SQLSMALLINT field, SQLPOINTER out, SQLSMALLINT room,
                    SQLSMALLINT* len, const std::string& prefix, Put put) {
  if (field == SQL_DIAG_NUMBER) {
    *static_cast<SQLINTEGER*>(out) = static_cast<SQLINTEGER>(records.size());
    return SQL_SUCCESS;
  }
  if (i < 1 || static_cast<size_t>(i) > records.size()) return SQL_NO_DATA;
  const auto& r = records[static_cast<size_t>(i) - 1];
  switch (field) {
    case SQL_DIAG_NATIVE: *static_cast<SQLINTEGER*>(out) = r.native; return SQL_SUCCESS;
    case SQL_DIAG_SQLSTATE: return put(r.state, out, room, len);
    case SQL_DIAG_MESSAGE_TEXT: return put(prefix + r.text, out, room, len);
    default: return SQL_ERROR;
  }
}

}  // namespace odbckit
