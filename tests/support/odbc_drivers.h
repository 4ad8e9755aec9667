// The ODBC drivers the tests need, as the driver manager lists them. In CI a missing
// driver fails the test (scripts/setup.sh installs the drivers and registers them);
// on a developer machine it skips, saying how to set it up.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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

// Whether the tests run in CI: $CI set to anything but "", "0" or "false" (.ci/run
// sets it, as CI services do).
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

}  // namespace testsupport

// Ends the test when `present` is false: a failure in CI, a skip elsewhere. `what`
// names the driver ("the SQLite3 ODBC driver").
#define TP_NEED_ODBC_DRIVER(present, what)                                                                  \
  if (present) {                                                                                            \
  } else if (testsupport::InCi())                                                                           \
    GTEST_FAIL() << what << " is not registered, and CI must run this test (scripts/setup.sh installs "     \
                 << "the drivers and registers them with scripts/odbc-setup.sh)";                          \
  else                                                                                                      \
    GTEST_SKIP() << what << " is not registered; to run this test, install and register it with "          \
                 << "scripts/setup.sh (as root: it runs scripts/odbc-setup.sh)"
