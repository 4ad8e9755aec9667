// The one checking wrapper for calls into ODBC: a failing call's diagnostics are
// read with SQLGetDiagRecW (or the narrow call for a narrow-only driver) and thrown
// as db::Error carrying the server's or driver's text, the native error number and
// the SQLSTATE. Elsewhere in db/odbc a SQLRETURN is only told apart after this
// check (no data, more results) or where no diagnostics exist to read (listing
// drivers, a prompt the driver cancelled).
#pragma once

#include "platform/odbc_api.h"

#include <optional>
#include <string>
#include <vector>

#include "db/odbc/wide.h"

namespace db {
class Error;
}

namespace db::odbc {

struct DiagRecord {
  std::string state;    // SQLSTATE, five characters
  int native = 0;       // the server's message number; 0 for the driver's own
  std::string message;  // as the driver gives it, prefixes included
};

// Every diagnostic record of `handle`, in the driver's order.
std::vector<DiagRecord> ReadDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle, Calls calls);

// A server message's text without the driver's prefix ("[FreeTDS][SQL Server]",
// "[Microsoft][ODBC Driver 18 for SQL Server][SQL Server]"), so the text reads the same
// through any driver; a driver's or driver manager's own message (native 0, or not
// tagged "[SQL Server]") keeps its prefix, which says where it came from.
std::string ServerText(const DiagRecord& r);

// The error the records describe, or nothing when they hold only warnings. Every
// error record is joined, in the driver's order (FreeTDS ranks them by severity, so
// "Login failed" may come before the "Cannot open database" that caused it); a
// provider message of a distributed query (7412: the cause of an OPENROWSET failure,
// which arrives as an informational message) is kept beside the errors. The native
// number and SQLSTATE are the first error record's. With `failed` (the call returned
// SQL_ERROR) and no error record, the records' texts are the error.
std::optional<Error> ErrorFromRecords(const std::vector<DiagRecord>& records, bool failed);

// Returns rc when the call succeeded, found no data or returned only warnings; a
// failure, or a success or end of data whose records carry an error (some drivers
// report an error raised after rows that way), throws db::Error. `what` names the
// call, for the rare failure that leaves no record.
SQLRETURN Check(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, const char* what,
                Calls calls = Calls::kWide);

[[noreturn]] void ThrowDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle, const char* what, SQLRETURN rc,
                                   Calls calls = Calls::kWide);

// A UTF-8 text as the narrow ODBC calls take it (used only for a narrow-only driver).
inline SQLCHAR* Sql(std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); }

}  // namespace db::odbc
