// The connection strings the extraction opens its three databases with, one per
// class and role. (Reading a connection string is db/connection_string_reader.h.)
#pragma once

#include <string>
#include <string_view>

namespace db {

enum class Role { Acc, Olap, Sys };
enum class ClassKind { CashVouch, Summary };

// The connection string of a class and role, built from the fixed fragments with
// the values written through ConnValue (a value with ';', '{' or '}' is braced).
// For Role::Sys the db argument is ignored ("database=vxsystem").
std::string ConnectionString(ClassKind cls, Role role, std::string_view server, std::string_view password,
                             std::string_view database);

}  // namespace db
