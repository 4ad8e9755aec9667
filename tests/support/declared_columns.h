// The declared columns of a table read straight from SQLite, for the translator's
// Catalog in tests and the bench that run it without the engine's session.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite/translator/dialect.h"

namespace testsupport {

// Columns of `table` in schema `alias` in declared order; nullopt when there is no
// such table or view.
inline std::optional<std::vector<db::sqlite::Column>> DeclaredColumns(sqlite3* h, std::string_view alias,
                                                                      std::string_view table) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT name, type FROM pragma_table_info(?1, ?2)", -1, &st, nullptr) != SQLITE_OK)
    return std::nullopt;
  sqlite3_bind_text(st, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, alias.data(), static_cast<int>(alias.size()), SQLITE_TRANSIENT);
  std::vector<db::sqlite::Column> cols;
  while (sqlite3_step(st) == SQLITE_ROW)
    cols.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 1))});
  sqlite3_finalize(st);
  if (cols.empty()) return std::nullopt;
  return cols;
}

}  // namespace testsupport
