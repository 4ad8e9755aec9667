// The ODBC drivers the tests need, as the driver manager lists them. In CI a missing
// driver fails the test (scripts/setup.sh installs the drivers and registers them);
// on a developer machine it skips, saying how to set it up.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <optional>
#include <string>

#include "tests/support/ci.h"

namespace testsupport {

// The library of the driver registered as `name` ("" when the entry names none);
// nullopt when no driver has that name.
inline std::optional<std::string> OdbcDriverLibrary(const std::string& name) {
  SQLHENV env = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return std::nullopt;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR desc[256], attrs[2048];
  SQLSMALLINT dl = 0, al = 0;
  std::optional<std::string> library;
  for (SQLUSMALLINT dir = SQL_FETCH_FIRST;
       !library && SQL_SUCCEEDED(SQLDrivers(env, dir, desc, sizeof desc, &dl, attrs, sizeof attrs, &al));
       dir = SQL_FETCH_NEXT) {
    if (name != reinterpret_cast<const char*>(desc)) continue;
    library = "";
    for (const char* a = reinterpret_cast<const char*>(attrs); *a != '\0'; a += std::strlen(a) + 1)
      if (std::strncmp(a, "Driver=", 7) == 0) library = a + 7;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return library;
}

inline bool OdbcDriverRegistered(const std::string& name) { return OdbcDriverLibrary(name).has_value(); }

}  // namespace testsupport
