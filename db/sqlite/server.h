// An embedded server on disk: a directory whose databases are the files D.db
// (names matched regardless of case), with tempdb.db shared by all connections and
// the sa login's salted password hash in the file "login" of the directory.
// Private to the data layer: the host and the demo go through db/admin.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine.h"

namespace db::sqlite {

// Whether `server` (as given in SERVER=) names an existing directory.
bool IsEmbeddedServer(std::string_view server);

// Creates the directory if needed and sets the sa password (stored only as a
// salted hash; the empty password, too, is recorded). Re-keys an existing server.
// With a password, the directory and its database files become owner-only (0700,
// 0600). Throws db::Error.
void InitServer(const std::string& dir, const std::string& sa_password);

// Whether `dir` was made a server by an init: it has a login, or the mark an init
// leaves beside it.
bool IsInitialisedServer(const std::string& dir);

// Throws db::Error "Login failed for user 'sa'." unless user is sa (any case) and
// the password matches. Only a directory never initialised (neither a login file
// nor the mark an init leaves beside it) has the empty password; a login
// file that cannot be read or parsed fails the login, naming the file.
void CheckLogin(const std::string& dir, std::string_view user, std::string_view password);


// The file of database `db` in the server directory (matched regardless of case);
// empty when there is none.
std::string DatabaseFile(const std::string& dir, std::string_view db);

// Whether `filename` names a database to this engine: D.db, the extension in any
// case. The one test behind DatabaseFile and DatabaseFiles.
bool IsDatabaseFileName(std::string_view filename);

// The name by which SQLite opens or attaches the database `file` (connections open
// with SQLITE_OPEN_URI). On read-only media, where SQLite cannot make its lock and
// log index files and nothing can change the file, a URI opening it read-only, and
// immutable when no log holds pages; elsewhere the path, read as a path.
std::string SqliteFileName(const std::string& file);

// Every database file of the server directory (regular files only), sorted.
std::vector<std::string> DatabaseFiles(const std::string& dir);

// Marks `path` (a server directory or a database file) in use by the run open on
// this thread (db::RunScope) until the run ends: a shared lock keyed by the file's
// identity, in the "locks" directory beside the file itself, so every path reaching
// it finds the same lock. Waits while a change of the server holds it (as a RunLock
// waits), and follows a file that was replaced meanwhile. Nothing outside a run, for
// a path that does not exist, or where this process cannot make files (read-only
// media: nobody replaces what is there). Throws db::Error.
void HoldForRun(const std::string& path);

// Waits until no run uses the server in `dir`, its directory or any of its database
// files, and keeps new runs out until the returned lock goes: the exclusive side of
// HoldForRun, for replacing or re-initialising a server. Shows the wait where
// progress is drawn; with $TALLYPORT_LOCK_TIMEOUT, gives up after that many seconds
// with a db::Error naming the processes whose runs hold it.
std::unique_ptr<HeldLock> HoldServerForChange(const std::string& dir);

// Takes the exclusive lock `name` of the database file `file`, a file of the
// "locks" directory beside it (files.h) that the system drops with the process and
// that excludes other sessions of this process too. Tries for up to `wait_ms`,
// calling `before_wait` once before the first wait; null when it stays taken.
// Throws db::Error when the file is gone.
std::unique_ptr<HeldLock> TryFileLock(const std::string& file, const std::string& name, int wait_ms,
                                      const std::function<void()>& before_wait);

// Declares the compatibility edition's server procedures sp_gl_qcbl and
// Sp_Gl_QcBlYE in database `db` of the server (after checking the login): their
// names and parameters go into the table tp_procedures. The engine runs no body for
// them; a call is checked against the declaration and recorded, password masked, in
// tp_procedure_calls (the backfill itself is SQL Server's, see sql/).
void InstallProcedures(const std::string& dir, std::string_view password, std::string_view db);

}  // namespace db::sqlite
