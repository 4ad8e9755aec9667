// The connection string of an embedded server's database, as the component builds
// it, for tests that open connections of the data layer directly.
#pragma once

#include <string>

#include "db/extraction_connections.h"

namespace testsupport {

inline std::string Conn(const std::string& dir, const std::string& db, const std::string& pw = "",
                        db::Role role = db::Role::Olap) {
  return db::ConnectionString(db::ClassKind::Summary, role, dir, pw, db);
}

}  // namespace testsupport
