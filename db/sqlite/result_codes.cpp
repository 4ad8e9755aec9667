// SQLite's failure messages mapped onto SQL Server's texts (US English), numbers
// and SQLSTATEs. The mapping reads SQLite's message, whose forms are stable across
// its versions; anything without a SQL Server counterpart keeps SQLite's text.
#include "db/sqlite/result_codes.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "db/exception.h"
#include "db/error_texts.h"
#include "db/sqlite/files.h"

namespace db::sqlite {
namespace {

// "\"T\"" and "T" both name T; a schema prefix ("tempdb.T") is the engine's own
// alias, not a name the caller wrote, and is dropped.
std::string BareName(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  if (size_t dot = s.rfind('.'); dot != std::string_view::npos) s = s.substr(dot + 1);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

bool Starts(std::string_view m, std::string_view prefix, std::string_view* rest) {
  if (m.substr(0, prefix.size()) != prefix) return false;
  *rest = m.substr(prefix.size());
  return true;
}

// The unique index of `table` that failed: the table's primary-key constraint as
// the dialect created it. Empty when the catalog does not tell.
std::string UniqueIndexOf(sqlite3* db, const std::string& table) {
  std::string found;
  sqlite3_stmt* schemas = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_database_list", -1, &schemas, nullptr) != SQLITE_OK)
    return found;
  while (found.empty() && sqlite3_step(schemas) == SQLITE_ROW) {
    std::string schema = reinterpret_cast<const char*>(sqlite3_column_text(schemas, 0));
    std::string sql = "SELECT name FROM \"" + schema +
                      "\".sqlite_schema WHERE type='index' AND tbl_name=?1 AND sql LIKE 'CREATE UNIQUE%'";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) found = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_finalize(schemas);
  return found;
}

// The files of the connection's databases, by name.
std::string FilesOf(sqlite3* db) {
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT file FROM pragma_database_list WHERE file <> ''", -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      out += (out.empty() ? "" : ", ") +
             std::filesystem::path(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))).filename().string();
  sqlite3_finalize(st);
  return out;
}

}  // namespace

bool IsFileFailure(int code) {
  switch (code & 0xff) {
    case SQLITE_CORRUPT: case SQLITE_NOTADB: case SQLITE_IOERR: case SQLITE_FULL:
    case SQLITE_READONLY: case SQLITE_CANTOPEN: case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

bool IsSpaceOrIoFailure(int code) { return (code & 0xff) == SQLITE_FULL || (code & 0xff) == SQLITE_IOERR; }

std::string ErrnoDetail(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db) & 0xff;
  if (code == SQLITE_READONLY) {
    // SQLite opened a file it may not write (or its log, or the log's index that
    // readers need too) read-only; the system says why. The connection's own
    // database comes first and is named by the caller; any other file is named
    // here. No statement is run: the caller may still read the connection's message.
    for (int i = 0; const char* schema = sqlite3_db_name(db, i); ++i) {
      const char* file = sqlite3_db_filename(db, schema);
      if (file == nullptr || *file == '\0') continue;
      const std::filesystem::path f(file);
      const struct {
        std::string path, label;
      } parts[] = {{f.string(), i == 0 ? "" : f.filename().string() + ": "},
                   {f.string() + "-wal", f.filename().string() + "-wal: "},
                   {f.string() + "-shm", f.filename().string() + "-shm: "},
                   {f.parent_path().string(), "the directory " + f.parent_path().string() + ": "}};
      for (const auto& part : parts)
        if (const std::string why = WhyNotWritable(part.path); !why.empty()) return " (" + part.label + why + ")";
    }
    return "";
  }
  if (code != SQLITE_IOERR && code != SQLITE_FULL && code != SQLITE_CANTOPEN) return "";
  const int e = sqlite3_system_errno(db);
  if (e == ENOSPC || (e == 0 && code == SQLITE_FULL)) return " (the disk is full)";
  return e ? " (" + std::string(std::strerror(e)) + ")" : "";
}

void ThrowSqlite(sqlite3* db, const ErrorContext& ctx) {
  const std::string message = sqlite3_errmsg(db);
  const int code = sqlite3_extended_errcode(db);
  std::string_view m = message, rest;

  if (Starts(m, "no such table: ", &rest)) {
    std::string t = BareName(rest);
    if (ctx.op == Op::Drop) throw errors::CannotDropTable(t);
    throw errors::InvalidObjectName(t);
  }
  if (Starts(m, "no such column: ", &rest)) throw errors::InvalidColumnName(BareName(rest));
  if (Starts(m, "there is already an index named ", &rest))  // a table named as a constraint
    throw errors::ObjectExists(BareName(rest));
  if (Starts(m, "table ", &rest)) {
    if (size_t k = rest.find(" has no column named "); k != std::string_view::npos)
      throw errors::InvalidColumnName(BareName(rest.substr(k + 21)));
    if (size_t k = rest.find(" already exists"); k != std::string_view::npos)
      throw errors::ObjectExists(BareName(rest.substr(0, k)));
  }
  // A constraint is an object of its database on SQL Server: a second constraint of
  // the same name fails as 2714 followed by 1750.
  std::string_view index_name;
  if (Starts(m, "index ", &rest) && rest.find(" already exists") != std::string_view::npos)
    index_name = rest.substr(0, rest.find(" already exists"));
  else if (Starts(m, "there is already a table named ", &rest))
    index_name = rest;
  if (!index_name.empty()) throw errors::ConstraintExists(BareName(index_name));

  if (Starts(m, "UNIQUE constraint failed: ", &rest)) {
    std::string table = BareName(rest.substr(0, rest.find('.')));
    std::string index = UniqueIndexOf(db, table);
    if (index.empty()) index = "PK_" + table;
    throw errors::PrimaryKeyViolation(index, table);
  }
  if (Starts(m, "NOT NULL constraint failed: ", &rest)) {
    size_t dot = rest.find('.');
    std::string table(rest.substr(0, dot));
    std::string column = dot == std::string_view::npos ? table : std::string(rest.substr(dot + 1));
    throw errors::NullNotAllowed(column, ctx.database, table, ctx.op == Op::Update);
  }
  // tp_fit's refusal: database, table, column and the kept part, separated by \x1f.
  if (Starts(m, kColumnTruncatedMark, &rest)) {
    std::vector<std::string> parts(1);
    for (char c : rest) {
      if (c == '\x1f') parts.emplace_back();
      else parts.back().push_back(c);
    }
    parts.resize(4);
    throw errors::ColumnTruncated(parts[0].empty() ? ctx.database : parts[0], parts[1], parts[2], parts[3]);
  }
  if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) throw errors::QueryTimeout();
  if (IsFileFailure(code)) {
    std::string files = ctx.name_files ? FilesOf(db) : "";
    throw Error((files.empty() ? "" : files + ": ") + message + ErrnoDetail(db), code);
  }
  throw Error(message, code);
}

}  // namespace db::sqlite
