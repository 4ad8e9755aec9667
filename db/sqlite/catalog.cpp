// What the translator learns of the server (db::sqlite::Catalog): the databases
// attached to the session on demand, by schema name, and the columns of tables.
// A database file is attached once, whatever name reached it.
#include "db/sqlite/session.h"

#include <sqlite3.h>
#include <strings.h>

#include <cctype>
#include <filesystem>

#include "db/error_texts.h"
#include "db/server_names.h"
#include "db/sqlite/files.h"
#include "db/sqlite/server.h"

namespace db::sqlite {

namespace fs = std::filesystem;

std::string Canonical(const std::string& file) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(file, ec);
  return ec ? file : p.string();
}

std::string SqliteSession::AliasForDatabase(std::string_view db) {
  if (strcasecmp(std::string(db).c_str(), "tempdb") == 0) return "tempdb";
  if (strcasecmp(std::string(db).c_str(), db_name_.c_str()) == 0) return "main";
  std::string file = DatabaseFile(dir_, db);
  if (file.empty()) throw errors::DatabaseNotFound(db);
  std::string alias = "db_";
  for (char c : db)
    alias.push_back(std::isalnum(static_cast<unsigned char>(c))
                        ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                        : '_');
  return Attach(file, alias, SQLITE_OPEN_READWRITE);
}

std::string SqliteSession::AliasForRemote(std::string_view server, std::string_view user, std::string_view password,
                                          std::string_view db) {
  // The server is named as in SERVER=: a directory or a registered name.
  std::optional<std::string> named = EmbeddedServerDir(server);
  if (!named)
    throw Error("OLE DB provider \"SQLOLEDB\" reported an error: the server '" + std::string(server) +
                "' is not an embedded server directory.");
  const std::string& dir = *named;
  HoldForRun(dir);
  CheckLogin(dir, user, password);
  std::string file = DatabaseFile(dir, db);
  if (file.empty()) throw errors::CannotOpenDatabase(db);
  return Attach(file, "rs" + std::to_string(files_.size()), SQLITE_OPEN_READWRITE);
}

std::optional<std::vector<Column>> SqliteSession::Columns(std::string_view alias, std::string_view table) {
  if (!columns_stmt_)
    columns_stmt_ = std::make_unique<Stmt>(db_, "SELECT name, type, dflt_value FROM pragma_table_info(?1, ?2)");
  static const std::string new_id = NewIdDefault();
  Stmt& st = *columns_stmt_;
  st.Reset();
  st.BindText(1, table);
  st.BindText(2, alias);
  std::vector<Column> cols;
  while (st.Step()) {
    const auto* dflt = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 2));
    cols.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)),
                    reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1)), dflt && new_id == dflt});
  }
  sqlite3_reset(st.get());
  if (cols.empty()) return std::nullopt;
  return cols;
}

std::string SqliteSession::Attach(const std::string& file, const std::string& alias, int open_flags) {
  std::string key = Canonical(file);
  if (const std::string* known = files_.AliasOf(key)) return *known;
  // SQLite attaches only outside a transaction.
  txn_.Commit();
  std::error_code ec;
  // A database made on demand (tempdb) cannot be made or written on read-only media:
  // the session gets its own, in a temporary file, there. Nothing of a run is shared
  // through the tempdb of a server nobody can write.
  const bool own = (open_flags & SQLITE_OPEN_CREATE) && OnReadOnlyMedia(fs::path(file).parent_path().string());
  if ((open_flags & SQLITE_OPEN_CREATE) && !own && !fs::exists(file, ec)) {
    sqlite3* made = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &made, open_flags, nullptr);
    // A new tempdb gets larger pages: its staging tables are written whole, pass
    // after pass, and a page is one write to the log.
    if (rc == SQLITE_OK) sqlite3_exec(made, "PRAGMA page_size=16384; PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_close(made);
    if (rc != SQLITE_OK) throw Error("cannot create " + file);
    if (IsOwnerOnly(dir_)) MakeOwnerOnly(file, false);
  }
  HoldForRun(file);
  Stmt st(db_, "ATTACH DATABASE ?1 AS " + SqliteIdent(alias));
  st.BindText(1, own ? std::string() : SqliteFileName(file));
  try {
    try {
      st.Run({Op::Other, db_name_, false});
    } catch (const Error& e) {
      if (!e.sqlstate().empty() || !IsFileFailure(e.native())) throw;
      throw Error(fs::path(file).filename().string() + ": " + e.what(), e.native());
    }
    CheckReadable(alias, file);
  } catch (...) {
    sqlite3_exec(db_, ("DETACH DATABASE " + SqliteIdent(alias)).c_str(), nullptr, nullptr, nullptr);
    throw;
  }
  // tempdb only holds what a run stages and drops again, so it is not synced to
  // the disk: a process that dies still leaves it sound; a crash of the machine
  // may damage it, and deleting its files then gives a new one (SQL Server, too,
  // starts every time with a new tempdb).
  sqlite3_exec(db_, ("PRAGMA " + SqliteIdent(alias) + ".synchronous=" + (alias == "tempdb" ? "OFF" : "NORMAL")).c_str(),
               nullptr, nullptr, nullptr);
  files_.Add(key, alias);
  return alias;
}

void SqliteSession::CheckReadable(const std::string& alias, const std::string& file) {
  const std::string sql = "SELECT count(*) FROM " + SqliteIdent(alias) + ".sqlite_schema";
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw Error(fs::path(file).filename().string() + ": " + sqlite3_errmsg(db_) + ErrnoDetail(db_),
                sqlite3_extended_errcode(db_));
}

}  // namespace db::sqlite
