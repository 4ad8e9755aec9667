// The connection strings of each class and role. Values enter them through
// ConnValue only, so a password holding ';' can never add a keyword.
#include "db/extraction_connections.h"

#include "db/sqltext.h"

namespace db {

std::string ConnectionString(ClassKind cls, Role role, std::string_view server, std::string_view password,
                             std::string_view database) {
  // CashVouch reaches the account and analysis databases through the OLE DB
  // provider; everything else goes through the ODBC driver.
  const bool oledb = cls == ClassKind::CashVouch && role != Role::Sys;
  std::string s = oledb ? "Provider=sqloledb;SERVER=" : "DRIVER={SQL Server};SERVER=";
  s += ConnValue(server);
  s += ";UID=sa;PWD=";
  s += ConnValue(password);
  if (role == Role::Sys) {
    s += ";database=vxsystem";
  } else {
    s += ";DATABASE=";
    s += ConnValue(database);
  }
  return s;
}

}  // namespace db
