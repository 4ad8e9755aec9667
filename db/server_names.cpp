// The catalog of embedded server names. The file is plain text, one name a line:
//   NAME <TAB> absolute directory
// A directory with a control character is refused: it could end its line early and
// forge another; a line that is not of this form is damage, reported by its number.
// Changes are made through platform::RewriteFile (under a lock beside the file,
// written whole to a temporary file renamed over the old one), so concurrent
// registrations never tear it; reads take the file as it is (a rename is atomic).
#include "db/server_names.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/connection_string_reader.h"
#include "db/error_texts.h"
#include "db/exception.h"
#include "platform/per_thread.h"
#include "platform/platform.h"
#ifndef _WIN32
#include "com/registry.h"
#endif

namespace db {
namespace fs = std::filesystem;

std::string ServerCatalogPath() {
  if (const char* p = std::getenv("TALLYPORT_SERVERS"); p && *p) return p;
#ifdef _WIN32
  // The class registry is the system's there; the catalog is the user's own file.
  const char* app = std::getenv("APPDATA");
  return (fs::path(app && *app ? app : ".") / "tallyport" / "servers").string();
#else
  return (fs::path(com::RegistryPath()).parent_path() / "servers").string();
#endif
}

namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A line holds what it says only without control characters: a newline or tab in a
// directory would end the line or the name early.
bool HasControl(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::vector<ServerName> Parse(const std::string& text, const std::string& path) {
  std::vector<ServerName> names;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty()) continue;
    // A damaged line is named by its number, never read as a name; its text may be
    // anything, so it is not repeated.
    const size_t tab = line.find('\t');
    const std::string_view dir = tab == std::string::npos ? std::string_view() : std::string_view(line).substr(tab + 1);
    if (tab == std::string::npos || !IsValidServerName(std::string_view(line).substr(0, tab)) || dir.empty() ||
        HasControl(dir) ||
        (!fs::path(std::string(dir)).is_absolute() && dir.rfind(kSqlServerEntry, 0) != 0))
      throw Error("the server catalog " + path + " is damaged at line " + std::to_string(number) +
                  ": expected a name, a tab and an absolute directory (or a SQL Server entry); mend or remove that line");
    names.push_back({line.substr(0, tab), std::string(dir)});
  }
  if (in.bad()) throw Error("cannot read the server catalog " + path);
  return names;
}

std::vector<ServerName> Read(const std::string& path) {
  std::error_code dir_ec;
  if (fs::is_directory(path, dir_ec))
    throw Error("the server catalog " + path + " is a directory; it must be a file ($TALLYPORT_SERVERS)");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (fs::exists(path, ec)) throw Error("cannot read the server catalog " + path);
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str(), path);
}

// One locked read-modify-write of the catalog (platform::RewriteFile); `change`
// edits the names and says whether anything changed.
template <class F>
void Transaction(F&& change) {
  const std::string path = ServerCatalogPath();
  try {
    platform::RewriteFile(path, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
      std::vector<ServerName> names = Parse(current.value_or(""), path);
      if (!change(names)) return std::nullopt;
      std::string out;
      for (const auto& n : names) out += n.name + '\t' + n.dir + '\n';
      return out;
    });
  } catch (const Error&) {
    throw;
  } catch (const std::runtime_error& e) {  // the system's refusal, from RewriteFile
    throw Error(std::string("the server catalog: ") + e.what());
  }
}

bool IsDirectory(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool LooksLikePath(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.front() == '.' || s.front() == '~';
}

// The open run of this thread: how its server texts resolved, and what it keeps.
struct ThreadRun {
  int depth = 0;
  std::map<std::string, std::optional<std::string>> resolved;
  std::map<std::string, std::unique_ptr<HeldLock>> kept;
};
platform::PerThread<ThreadRun> t_run_storage;
ThreadRun& ThisThreadRun() { return t_run_storage.Get(); }

// Names match regardless of case; other texts (directories) as written.
std::string RunKey(std::string_view server) {
  std::string key(server);
  if (IsValidServerName(server))
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

std::optional<std::string> Resolve(std::string_view server);

}  // namespace

RunScope::RunScope() { ++ThisThreadRun().depth; }

RunScope::~RunScope() {
  if (--ThisThreadRun().depth > 0) return;
  ThisThreadRun().resolved.clear();
  ThisThreadRun().kept.clear();
}

bool RunScope::Open() { return ThisThreadRun().depth > 0; }

bool RunScope::Keeps(const std::string& key) { return ThisThreadRun().kept.count(key) != 0; }

void RunScope::Keep(const std::string& key, std::unique_ptr<HeldLock> lock) {
  if (ThisThreadRun().depth > 0) ThisThreadRun().kept.emplace(key, std::move(lock));
}

std::vector<ServerName> ServerNames() { return Read(ServerCatalogPath()); }

bool IsValidServerName(std::string_view name) {
  if (name.empty() || name.size() > 20 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

namespace {

void CheckNameText(const std::string& name) {
  if (!IsValidServerName(name))
    throw Error("'" + name + "' cannot name a server: use 1 to 20 letters, digits, '_' or '-', "
                "starting with a letter or digit");
}

// The catalog stores a directory only if a line can hold it faithfully.
void CheckDirText(const std::string& abs) {
  if (HasControl(abs))
    throw Error("a server directory whose path holds a control character (a newline, a tab, ...) cannot be "
                "named; rename the directory");
}

// Refuses moving the registered `n` to `abs` unless `replace` (or its directory is gone).
void CheckMove(const ServerName& n, const std::string& abs, bool replace) {
  if (n.dir != abs && !replace && IsDirectory(n.dir))
    throw Error("the server name " + n.name + " is registered for " + n.dir + "; give --replace to register it for " +
                abs + " instead");
}

}  // namespace

void CheckServerNameFree(const std::string& name, const std::string& dir, bool replace) {
  CheckNameText(name);
  std::error_code ec;
  const fs::path abs = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  CheckDirText(abs.string());
  for (const auto& n : ServerNames())
    if (SameName(n.name, name)) CheckMove(n, abs.string(), replace);
}

void RegisterServerName(const std::string& name, const std::string& dir, bool replace) {
  CheckNameText(name);
  if (!IsDirectory(dir)) throw Error("no such server directory: " + dir);
  std::error_code ec;
  std::string abs = fs::canonical(dir, ec).string();
  if (ec) throw Error("cannot resolve the server directory " + dir + ": " + ec.message());
  CheckDirText(abs);
  Transaction([&](std::vector<ServerName>& names) {
    for (auto& n : names) {
      if (!SameName(n.name, name)) continue;
      if (n.dir == abs && n.name == name) return false;
      CheckMove(n, abs, replace);
      n = {name, abs};
      return true;
    }
    names.push_back({name, abs});
    return true;
  });
}

void RegisterSqlServer(const std::string& name, const std::string& options, bool replace) {
  if (!IsValidServerName(name))
    throw Error("'" + name + "' cannot name a server: use 1 to 20 letters, digits, '_' or '-', "
                "starting with a letter or digit");
  std::optional<ConnPairs> pairs = ParseConnectionString(options);
  if (!pairs) throw errors::MalformedConnectionString();
  bool server = false;
  for (const auto& [k, v] : *pairs) {
    std::string key = k;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "server") server = !v.empty();
    else if (key != "driver" && key != "encrypt" && key != "trustservercertificate" && key != "logintimeout")
      throw Error("'" + k + "' is not a SQL Server connection option of the catalog (SERVER, DRIVER, Encrypt, "
                  "TrustServerCertificate, LoginTimeout)");
    if (v.find_first_of("\t\n") != std::string::npos) throw Error("a catalog option cannot hold a tab or a line end");
  }
  if (!server) throw Error("a SQL Server entry needs SERVER (host, host,port or host\\instance)");
  const std::string field = std::string(kSqlServerEntry) + options;
  Transaction([&](std::vector<ServerName>& names) {
    for (auto& n : names) {
      if (!SameName(n.name, name)) continue;
      if (n.dir == field && n.name == name) return false;
      if (!replace) throw Error("the server name " + n.name + " is registered already; give --replace to change it");
      n = {name, field};
      return true;
    }
    names.push_back({name, field});
    return true;
  });
}

std::optional<std::string> SqlServerOptions(std::string_view server) {
  if (!IsValidServerName(server)) return std::nullopt;
  for (const auto& n : ServerNames())
    if (SameName(n.name, server))
      return n.dir.rfind(kSqlServerEntry, 0) == 0 ? std::optional<std::string>(n.dir.substr(kSqlServerEntry.size()))
                                                  : std::nullopt;
  return std::nullopt;
}

bool ForgetServerName(const std::string& name) {
  bool found = false;
  Transaction([&](std::vector<ServerName>& names) {
    std::erase_if(names, [&](const ServerName& n) { return SameName(n.name, name) && (found = true); });
    return found;
  });
  return found;
}

std::optional<std::string> EmbeddedServerDir(std::string_view server) {
  if (ThisThreadRun().depth == 0) return Resolve(server);
  const std::string key = RunKey(server);
  if (auto it = ThisThreadRun().resolved.find(key); it != ThisThreadRun().resolved.end()) return it->second;
  std::optional<std::string> dir = Resolve(server);
  ThisThreadRun().resolved.emplace(key, dir);
  return dir;
}

namespace {

std::optional<std::string> Resolve(std::string_view server) {
  if (server.empty()) return std::nullopt;
  const std::string text(server);
  if (IsDirectory(text)) return text;
  if (IsValidServerName(server)) {
    for (const auto& n : ServerNames()) {
      if (!SameName(n.name, server)) continue;
      if (n.dir.rfind(kSqlServerEntry, 0) == 0) return std::nullopt;  // a SQL Server's short name
      if (!IsDirectory(n.dir))
        throw Error("no such server directory: " + n.dir + " (registered as the server name " + n.name + ")",
                    0, "08001");
      return n.dir;
    }
  }
  if (LooksLikePath(server)) throw Error("no such server directory: " + text, 0, "08001");
  return std::nullopt;
}

}  // namespace

}  // namespace db
