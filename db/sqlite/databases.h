// Making a database on an embedded server, as CREATE DATABASE does on SQL Server.
#pragma once

#include <string>
#include <string_view>

namespace db::sqlite {

// Creates the empty database `db` (the file db.db, in WAL mode) in the server
// directory `dir` after checking the sa login; returns the file's path. Refuses a
// name that is not a plain identifier, and a database that exists (names matched
// regardless of case). Throws db::Error.
std::string CreateDatabase(const std::string& dir, std::string_view password, std::string_view db);

}  // namespace db::sqlite
