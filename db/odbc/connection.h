// SQL Server through ODBC: a Session over one ODBC connection, opened with the
// connection text as the component built it (Provider=sqloledb texts mapped to the
// configured SQL Server ODBC driver).
#pragma once

#include <utility>
#include <memory>
#include <optional>
#include <string>

#include "db/engine.h"

namespace db::odbc {

// Throws db::Error with the driver's diagnostic text when the connection fails.
// The driver for Provider=sqloledb texts is $TALLYPORT_ODBC_DRIVER, else "SQL Server".
std::unique_ptr<Session> OpenOdbcSession(const std::string& connection_text);

// Forgets what earlier connections of the process learnt of their drivers, so the
// next connection through each meets it as for the first time (a driver replaced
// while a host process runs).
void ForgetLearntDrivers();
// Test builds only (db/odbc/test_hooks.cpp): the same, for tests.
void TEST_ForgetDrivers();

// What the driver says of itself after connecting (SQLGetInfo SQL_DRIVER_NAME and
// SQL_DRIVER_VER): the connection text's keys for FreeTDS are decided from it, never
// from the driver's registered name or path.
struct DriverFacts {
  std::string name;     // "libtdsodbc.so", "sqlite3odbc.so", "msodbcsql18.dll"...
  std::string version;  // "1.3.17", "01.03.0017", "0.9998"...
  bool IsFreeTds() const;
  // The version's first two numbers; 0.0 when it has none.
  std::pair<int, int> MajorMinor() const;
};

// What a driver's library file says of itself, read without loading it: FreeTDS's
// library carries its version as "freetds v1.3.17". `library` is a path, or a bare
// name looked up where the loader looks. nullopt for another driver or no file.
std::optional<DriverFacts> LibraryFacts(const std::string& library);

// The release of the unixODBC driver manager loaded in this process ("2.3.11"), read
// from its library (SQL_DM_VER names only the major and minor); empty elsewhere.
std::string DriverManagerRelease();

// The text handed to the driver manager for a connection text of the component:
// - "Provider=sqloledb;SERVER=..;UID=..;PWD=..;DATABASE=.." becomes
//   "DRIVER={<sqloledb_driver>};SERVER=..;UID=..;PWD=..;DATABASE=.." plus any other keys;
// - a DRIVER= (or DSN=) text keeps its pairs;
// - for FreeTDS (`driver` known and FreeTDS): TDS_Version=7.4 and ClientCharset=UTF-8
//   are added unless given (a site freetds.conf may hold an older version for every
//   connection), and Encrypt=yes/true/mandatory, which FreeTDS before 1.5 ignores,
//   becomes its own Encryption=require.
// Server names (host, host,port, host\instance) pass as they are. A rewritten text
// carries each key once (the first occurrence, as ODBC reads it) and braced values
// where a value holds ';', '{' or '}', never a braced value last. Throws db::Error for a
// malformed text, another OLE DB provider, a value holding '}' for a FreeTDS older than
// 1.4 (which ends a braced value at the first "};" and keeps "}}" doubled), and
// Encrypt=strict before FreeTDS 1.5; the error never quotes the text.
std::string MapConnectionText(const std::string& text, const std::string& sqloledb_driver,
                              const DriverFacts* driver);

}  // namespace db::odbc
