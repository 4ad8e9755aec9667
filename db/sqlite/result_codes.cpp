// SQLite's failure messages mapped onto SQL Server's texts (US English), numbers
// and SQLSTATEs. The mapping reads SQLite's message, whose forms are stable across
// its versions; anything without a SQL Server counterpart keeps SQLite's text.
#include "db/sqlite/result_codes.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "db/exception.h"
#include "db/error_texts.h"
#include "db/sqlite/files.h"
#include "platform/per_thread.h"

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

// ---- which file a failed write was for
//
// SQLite reports a full disk or an I/O error without the file it was writing. The
// engine's connections go through a VFS that passes every call to the system's own
// and, when a write, truncation, sync or growth of the log index fails, notes the
// file on the failing thread, so the error can name the one file that could not
// grow.
namespace {

platform::PerThread<std::string> t_failed_file;
sqlite3_vfs* g_system_vfs = nullptr;
sqlite3_vfs g_watch_vfs;
sqlite3_io_methods g_watch_methods;

struct WatchedFile {
  sqlite3_file base;
  sqlite3_file* real;  // the system VFS's file, behind this struct
  std::string name;    // empty for SQLite's nameless temporary files
};

WatchedFile* Watched(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return Watched(f)->real; }
const sqlite3_io_methods& RealMethods(sqlite3_file* f) { return *Real(f)->pMethods; }

int Noted(sqlite3_file* f, int rc) {
  if (IsSpaceOrIoFailure(rc) && !Watched(f)->name.empty()) t_failed_file.Get() = Watched(f)->name;
  return rc;
}

int WClose(sqlite3_file* f) {
  int rc = Real(f)->pMethods ? RealMethods(f).xClose(Real(f)) : SQLITE_OK;
  Watched(f)->name.~basic_string();
  return rc;
}
int WRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) { return RealMethods(f).xRead(Real(f), buf, amt, off); }
int WWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  return Noted(f, RealMethods(f).xWrite(Real(f), buf, amt, off));
}
int WTruncate(sqlite3_file* f, sqlite3_int64 size) { return Noted(f, RealMethods(f).xTruncate(Real(f), size)); }
int WSync(sqlite3_file* f, int flags) { return Noted(f, RealMethods(f).xSync(Real(f), flags)); }
int WFileSize(sqlite3_file* f, sqlite3_int64* size) { return RealMethods(f).xFileSize(Real(f), size); }
int WLock(sqlite3_file* f, int level) { return RealMethods(f).xLock(Real(f), level); }
int WUnlock(sqlite3_file* f, int level) { return RealMethods(f).xUnlock(Real(f), level); }
int WCheckReservedLock(sqlite3_file* f, int* out) { return RealMethods(f).xCheckReservedLock(Real(f), out); }
int WFileControl(sqlite3_file* f, int op, void* arg) {
  const int rc = RealMethods(f).xFileControl(Real(f), op, arg);
  return op == SQLITE_FCNTL_SIZE_HINT ? Noted(f, rc) : rc;
}
int WSectorSize(sqlite3_file* f) { return RealMethods(f).xSectorSize(Real(f)); }
int WDeviceCharacteristics(sqlite3_file* f) { return RealMethods(f).xDeviceCharacteristics(Real(f)); }
int WShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (RealMethods(f).iVersion < 2) return SQLITE_IOERR_SHMMAP;
  const int rc = RealMethods(f).xShmMap(Real(f), region, size, extend, out);
  return extend ? Noted(f, rc) : rc;
}
int WShmLock(sqlite3_file* f, int offset, int n, int flags) { return RealMethods(f).xShmLock(Real(f), offset, n, flags); }
void WShmBarrier(sqlite3_file* f) { RealMethods(f).xShmBarrier(Real(f)); }
int WShmUnmap(sqlite3_file* f, int delete_flag) { return RealMethods(f).xShmUnmap(Real(f), delete_flag); }
int WFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  if (RealMethods(f).iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return RealMethods(f).xFetch(Real(f), off, amt, out);
}
int WUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return RealMethods(f).iVersion < 3 ? SQLITE_OK : RealMethods(f).xUnfetch(Real(f), off, p);
}

int WOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  WatchedFile* file = Watched(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->base.pMethods = nullptr;
  new (&file->name) std::string(name ? name : "");
  const int rc = g_system_vfs->xOpen(g_system_vfs, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (file->real->pMethods) file->real->pMethods->xClose(file->real);
    file->name.~basic_string();
    return rc;
  }
  file->base.pMethods = &g_watch_methods;
  return rc;
}
int WDelete(sqlite3_vfs*, const char* name, int sync_dir) { return g_system_vfs->xDelete(g_system_vfs, name, sync_dir); }
int WAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_system_vfs->xAccess(g_system_vfs, name, flags, out);
}
int WFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_system_vfs->xFullPathname(g_system_vfs, name, n, out);
}
void* WDlOpen(sqlite3_vfs*, const char* name) { return g_system_vfs->xDlOpen(g_system_vfs, name); }
void WDlError(sqlite3_vfs*, int n, char* out) { g_system_vfs->xDlError(g_system_vfs, n, out); }
void (*WDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_system_vfs->xDlSym(g_system_vfs, h, sym); }
void WDlClose(sqlite3_vfs*, void* h) { g_system_vfs->xDlClose(g_system_vfs, h); }
int WRandomness(sqlite3_vfs*, int n, char* out) { return g_system_vfs->xRandomness(g_system_vfs, n, out); }
int WSleep(sqlite3_vfs*, int us) { return g_system_vfs->xSleep(g_system_vfs, us); }
int WCurrentTime(sqlite3_vfs*, double* out) { return g_system_vfs->xCurrentTime(g_system_vfs, out); }
int WGetLastError(sqlite3_vfs*, int n, char* out) {
  return g_system_vfs->xGetLastError ? g_system_vfs->xGetLastError(g_system_vfs, n, out) : 0;
}
int WCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_system_vfs->xCurrentTimeInt64(g_system_vfs, out);
}

// The database a file belongs to: its log, log index or journal names the database.
std::string DatabaseOfFile(const std::string& path) {
  for (const char* side : {"-wal", "-shm", "-journal"})
    if (path.size() > std::strlen(side) && path.ends_with(side)) return path.substr(0, path.size() - std::strlen(side));
  return path;
}

}  // namespace

void WatchFileFailures() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_system_vfs = sqlite3_vfs_find(nullptr);
    if (g_system_vfs == nullptr || g_system_vfs->iVersion < 2) return;
    g_watch_methods = sqlite3_io_methods{3, WClose, WRead, WWrite, WTruncate, WSync, WFileSize, WLock, WUnlock,
                                         WCheckReservedLock, WFileControl, WSectorSize, WDeviceCharacteristics,
                                         WShmMap, WShmLock, WShmBarrier, WShmUnmap, WFetch, WUnfetch};
    g_watch_vfs = sqlite3_vfs{};
    g_watch_vfs.iVersion = 2;
    g_watch_vfs.szOsFile = static_cast<int>(sizeof(WatchedFile)) + g_system_vfs->szOsFile;
    g_watch_vfs.mxPathname = g_system_vfs->mxPathname;
    g_watch_vfs.zName = "tp_watch";
    g_watch_vfs.xOpen = WOpen;
    g_watch_vfs.xDelete = WDelete;
    g_watch_vfs.xAccess = WAccess;
    g_watch_vfs.xFullPathname = WFullPathname;
    g_watch_vfs.xDlOpen = WDlOpen;
    g_watch_vfs.xDlError = WDlError;
    g_watch_vfs.xDlSym = WDlSym;
    g_watch_vfs.xDlClose = WDlClose;
    g_watch_vfs.xRandomness = WRandomness;
    g_watch_vfs.xSleep = WSleep;
    g_watch_vfs.xCurrentTime = WCurrentTime;
    g_watch_vfs.xGetLastError = WGetLastError;
    g_watch_vfs.xCurrentTimeInt64 = WCurrentTimeInt64;
    sqlite3_vfs_register(&g_watch_vfs, 1);
  });
}

std::string TakeFailedFile(sqlite3* db) {
  std::string& noted = t_failed_file.Get();
  const std::string file = DatabaseOfFile(noted);
  noted.clear();
  if (file.empty()) return "";
  // Only a file of this connection: a failure noted elsewhere and never reported
  // (a cleanup's) does not name this one's.
  for (int i = 0; const char* schema = sqlite3_db_name(db, i); ++i) {
    const char* own = sqlite3_db_filename(db, schema);
    if (own != nullptr && file == own) return std::filesystem::path(file).filename().string();
  }
  return "";
}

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
    std::string files;
    if (ctx.name_files) {
      if (IsSpaceOrIoFailure(code)) files = TakeFailedFile(db);
      if (files.empty()) files = FilesOf(db);
    }
    throw Error((files.empty() ? "" : files + ": ") + message + ErrnoDetail(db), code);
  }
  throw Error(message, code);
}

}  // namespace db::sqlite
