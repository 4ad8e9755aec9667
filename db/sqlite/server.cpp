// The embedded server on disk: database files found by name regardless of case,
// and the sa login, whose password is kept only as a salted PBKDF2-SHA256 hash in
// the file "login" of the server directory.
#include "db/sqlite/server.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "db/error_texts.h"
#include "db/sqlite/files.h"
#include "platform/platform.h"

namespace db::sqlite {
namespace fs = std::filesystem;

namespace {

constexpr int kIterations = 20000;
constexpr const char* kLoginFile = "login";
// Written by every init beside the login file: a server that has it was initialised,
// and without its login file has no password that could open it.
constexpr const char* kInitialisedFile = ".initialised";

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string Derive(std::string_view password, const std::string& salt_hex, int iterations) {
  unsigned char out[32];
  try {
    platform::Pbkdf2Sha256(password, salt_hex, static_cast<uint32_t>(iterations), out, sizeof out);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  return Hex(out, sizeof out);
}

// Compares in time that does not depend on where the texts first differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

[[noreturn]] void LoginFailed(const std::string& why = "") { throw errors::LoginFailed(why); }

}  // namespace

bool IsEmbeddedServer(std::string_view server) {
  if (server.empty()) return false;
  std::error_code ec;
  return fs::is_directory(fs::path(std::string(server)), ec);
}

bool IsInitialisedServer(const std::string& dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs::path(dir) / kLoginFile, ec)) ||
         fs::exists(fs::symlink_status(fs::path(dir) / kInitialisedFile, ec));
}

void InitServer(const std::string& dir, const std::string& sa_password) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) throw Error("cannot create the server directory " + dir);
  unsigned char salt[16];
  try {
    platform::RandomBytes(salt, sizeof salt);
  } catch (const std::exception&) {
    throw Error("cannot draw a salt");
  }
  std::string salt_hex = Hex(salt, sizeof salt);
  std::string line = "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + salt_hex + "$" +
                     Derive(sa_password, salt_hex, kIterations) + "\n";
  const std::string path = (fs::path(dir) / kLoginFile).string();
  try {
    platform::RewriteFile(path, [&](const std::optional<std::string>&) { return std::optional<std::string>(line); },
                          /*owner_only=*/true);
  } catch (const std::runtime_error& e) {
    throw Error(std::string("the server's login: ") + e.what());
  }
  const std::string mark = (fs::path(dir) / kInitialisedFile).string();
  {
    std::ofstream out(mark, std::ios::trunc);
    out << "the sa login is kept in the file login\n";
    if (!out) throw Error("cannot write " + mark);
  }
  if (sa_password.empty()) return;
  // A password guards nothing if another local user can read the files.
  MakeOwnerOnly(dir, true);
  MakeOwnerOnly(mark, false);
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file(ec) && name.find(".db") != std::string::npos) MakeOwnerOnly(e.path().string(), false);
  }
}

void CheckLogin(const std::string& dir, std::string_view user, std::string_view password) {
  if (strcasecmp(std::string(user).c_str(), "sa") != 0) LoginFailed();
  const std::string path = (fs::path(dir) / kLoginFile).string();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    // A server never initialised has the empty password; one initialised whose
    // login file went missing has none at all.
    if (fs::exists(fs::path(dir) / kInitialisedFile, ec)) LoginFailed("The login file " + path + " is missing.");
    if (!password.empty()) LoginFailed();
    return;
  }
  std::ifstream in(path);
  if (!in) LoginFailed("The login file " + path + " cannot be read: " + std::strerror(errno) + ".");
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();  // a server made on Windows
  std::vector<std::string> f;
  std::stringstream ss(line);
  for (std::string part; std::getline(ss, part, '$');) f.push_back(part);
  const int iterations = f.size() == 4 ? std::atoi(f[1].c_str()) : 0;
  if (f.size() != 4 || f[0] != "pbkdf2-sha256" || iterations <= 0 || f[3].size() != 64)
    LoginFailed("The login file " + path + " is damaged.");
  // A run logs in several times with the same password; the slow derivation is done
  // once per process for a login record and password that matched.
  static std::mutex mu;
  static std::set<std::string> matched;
  const std::string memo = Derive(std::string(password) + '\n' + line, f[2], 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (matched.count(memo)) return;
  }
  std::string got = Derive(password, f[2], iterations);
  if (!SameSecret(got, f[3]))
    LoginFailed();
  std::lock_guard<std::mutex> lock(mu);
  matched.insert(memo);
}

bool IsDatabaseFileName(std::string_view filename) {
  return filename.size() > 3 && strcasecmp(std::string(filename.substr(filename.size() - 3)).c_str(), ".db") == 0;
}

std::string DatabaseFile(const std::string& dir, std::string_view db) {
  if (db.empty() || db.find('/') != std::string_view::npos || db == "." || db == "..") return "";
  std::string want = std::string(db) + ".db";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (IsDatabaseFileName(name) && strcasecmp(name.c_str(), want.c_str()) == 0 && e.is_regular_file(ec))
      return e.path().string();
  }
  return "";
}

std::string SqliteFileName(const std::string& file) {
  if (!OnReadOnlyMedia(file)) return file.rfind("file:", 0) == 0 ? "./" + file : file;
  std::error_code ec;
  std::string path = fs::absolute(file, ec).generic_string();
  if (ec) path = fs::path(file).generic_string();
  if (path.size() > 1 && path[1] == ':') path.insert(0, "/");  // file:/C:/... on Windows
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      uri += hex;
    } else {
      uri.push_back(c);
    }
  }
  // Committed pages still in a log are read through SQLite's own recovery of it,
  // which needs its index file beside the log; without a log the file is the whole
  // database.
  const auto log_size = fs::file_size(file + "-wal", ec);
  return uri + "?mode=ro" + (ec || log_size == 0 ? "&immutable=1" : "");
}

std::vector<std::string> DatabaseFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (IsDatabaseFileName(e.path().filename().string()) && e.is_regular_file(ec)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace db::sqlite

namespace db::sqlite {

// The procedures of the analysis database that the compatibility edition calls, with
// their parameters in order. Their body on this engine records each call (the
// password never) in tp_procedure_calls; a site replaces them with its own work.
const char* const kProcedureSql = R"sql(
CREATE TABLE IF NOT EXISTS tp_procedures (name TEXT PRIMARY KEY COLLATE NOCASE, params TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tp_procedure_calls (seq INTEGER PRIMARY KEY, name TEXT, args TEXT,
  called_at TEXT DEFAULT (datetime('now')));
INSERT OR REPLACE INTO tp_procedures VALUES
  ('sp_gl_qcbl', '@sAccServer:20,@sAccPwd:50,@sAccZtNo:3,@sAccYear:4,@sStartDate:10,@sEndDate:10'),
  ('Sp_Gl_QcBlYE', '@sAccServer:20,@sAccPwd:50,@sAccZtNo:3,@sAccYear:4,@sEndDate:10');
)sql";

void InstallProcedures(const std::string& dir, std::string_view password, std::string_view db) {
  if (!IsEmbeddedServer(dir)) throw Error("'" + dir + "' is not an embedded server directory.");
  CheckLogin(dir, "sa", password);
  std::string file = DatabaseFile(dir, db);
  if (file.empty()) throw errors::CannotOpenDatabase(db);
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    throw Error("cannot open " + file);
  }
  sqlite3_busy_timeout(h, 60000);
  char* err = nullptr;
  int rc = sqlite3_exec(h, kProcedureSql, nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  if (rc != SQLITE_OK) throw Error(msg);
}

}  // namespace db::sqlite
