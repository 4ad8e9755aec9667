#include "db/sqlite/databases.h"

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "db/error_texts.h"
#include "db/sqlite/files.h"
#include "db/sqlite/server.h"

namespace db::sqlite {
namespace fs = std::filesystem;

namespace {

// Letters, digits and '_', not starting with a digit: a name that needs no quoting
// in a three-part name and is a file name everywhere.
bool IsPlainIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 123 || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

}  // namespace

std::string CreateDatabase(const std::string& dir, std::string_view password, std::string_view db) {
  if (!IsEmbeddedServer(dir)) throw Error("no such server directory: " + dir);
  if (!IsPlainIdentifier(db))
    throw Error("'" + std::string(db) + "' cannot name a database here: use letters, digits and '_', "
                "not starting with a digit");
  CheckLogin(dir, "sa", password);
  std::string lower(db);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "tempdb" || !DatabaseFile(dir, db).empty()) throw errors::DatabaseExists(db);
  const std::string file = (fs::path(dir) / (std::string(db) + ".db")).string();
  // Exclusive creation: of two commands making the same database at once, one
  // fails as above.
  std::FILE* made = std::fopen(file.c_str(), "wx");
  if (made == nullptr) {
    if (errno == EEXIST) throw errors::DatabaseExists(db);
    throw Error("cannot create " + file + ": " + std::strerror(errno));
  }
  std::fclose(made);
  // Before SQLite opens it: its log files take the database file's mode.
  if (IsOwnerOnly(dir)) MakeOwnerOnly(file, false);
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(h, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  std::string msg = h ? sqlite3_errmsg(h) : "out of memory";
  sqlite3_close(h);
  if (rc != SQLITE_OK) {
    std::error_code ec;
    fs::remove(file, ec);
    throw Error(file + ": " + msg);
  }
  return file;
}

}  // namespace db::sqlite
