// Choosing the engine from the connection text: a SERVER that names an existing
// directory or a registered server name is an embedded server; any other name is a
// SQL Server network name, reached through ODBC with the connection text as the
// component built it.
#include "db/engine.h"

#include "db/ado.h"
#include "db/connection_string_reader.h"
#include "db/error_texts.h"
#include "db/pipeline.h"
#include "db/server_names.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/server.h"
#include "db/sqltext.h"
#include "db/trace.h"
#include "report/report.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#ifdef TALLYPORT_WITH_ODBC
#include "db/odbc/connection.h"
#endif

namespace db {

namespace {

// The engines a write batch spans: those a session may be opened on.
const std::vector<Engine*>& Engines() {
  static const std::vector<Engine*> engines{&sqlite::EmbeddedEngine()};
  return engines;
}

}  // namespace

WriteBatch::WriteBatch() {
  PipelineBeginRun();
  for (Engine* e : Engines()) e->BeginWriteBatch();
}

WriteBatch::~WriteBatch() {
  PipelineEndRun();
  for (Engine* e : Engines()) e->EndWriteBatch();
}

void WriteBatch::Commit() {
  PipelineFlush();
  for (Engine* e : Engines()) e->CommitWriteBatch();
}

std::string WriteBatch::CommitAfter(const std::exception& failure) {
  std::string message = failure.what();
  // A queued write that fails was made before the failure in hand: its error is the
  // run's, as it would have been had each statement been sent when made.
  try {
    PipelineFlush();
  } catch (const std::exception& earlier) {
    message = earlier.what();
  }
  try {
    Commit();
  } catch (const std::exception& lost) {
    message += " " + std::string(lost.what());
  }
  return message;
}

int Session::ExecuteBatch(const std::vector<BatchWrite>& writes) {
  for (const BatchWrite& w : writes) {
    if (w.sql.empty()) UpdateRow(w.target, w.key, w.changes);
    else Execute(w.sql);
  }
  return static_cast<int>(writes.size());
}

int Session::QueryBatch(const std::vector<std::string>& queries,
                        const std::function<void(size_t, Cursor&)>& read) {
  for (size_t i = 0; i < queries.size(); ++i) read(i, *Query(queries[i]));
  return static_cast<int>(queries.size());
}

// SQL Server's application lock, owned by the session: the server releases it when
// the connection ends, so a killed run leaves nothing behind.
class ServerAppLock final : public HeldLock {
 public:
  ServerAppLock(Session* s, std::string release) : session_(s), alive_(s->alive_), release_(std::move(release)) {}
  ~ServerAppLock() override {
    if (alive_.expired()) return;  // the session ended, and the lock with it
    try {
      TraceStatement(release_);
      session_->Execute(release_);
    } catch (const std::exception&) {
      // The lock goes with the connection at the latest.
    }
  }

 private:
  Session* session_;
  std::weak_ptr<char> alive_;
  std::string release_;
};

std::unique_ptr<HeldLock> Session::TryLock(const std::string& name, LockScope scope, int wait_ms) {
  const std::string proc = scope == LockScope::Server ? "tempdb..sp_" : "sp_";
  const std::string resource = "@Resource=N'" + SqlText(name) + "'";
  // No SET here: an option set in a batch stays with the connection, and the
  // write-back checks read the row counts that NOCOUNT would take away. The counts of
  // the procedure's own statements are results without columns, which Query skips.
  const std::string take = "declare @r int; exec @r=" + proc + "getapplock " + resource +
                           ", @LockMode='Exclusive', @LockOwner='Session', @LockTimeout=" +
                           std::to_string(wait_ms) + "; select @r as r";
  TraceStatement(take);
  auto cursor = Query(take);
  std::vector<com::Variant> row;
  if (!cursor->Next(&row) || row.empty()) throw Error("sp_getapplock returned no result for the lock " + name);
  const double r = row[0].ToDouble();
  cursor.reset();
  if (r == -1) return nullptr;  // still held by another session
  if (r < 0) throw Error("sp_getapplock refused the lock " + name + " (" + std::to_string(static_cast<long long>(r)) + ")");
  return std::make_unique<ServerAppLock>(this, "exec " + proc + "releaseapplock " + resource + ", @LockOwner='Session'");
}

int LimitSeconds(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return 0;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 && n < 100000000 ? static_cast<int>(n) : 0;
}

int CommandTimeoutWithin(int seconds) {
  const int limit = LimitSeconds("TALLYPORT_TIMEOUT");
  if (limit == 0) return seconds;
  return seconds <= 0 || seconds > limit ? limit : seconds;
}

void RunLock::Take(Connection& cn, const std::string& name, LockScope scope, const std::string& what) {
  held_.reset();
  const int limit = LimitSeconds("TALLYPORT_LOCK_TIMEOUT");
  Session& s = cn.session();
  if ((held_ = s.TryLock(name, scope, 0))) return;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const std::time_t since = std::time(nullptr);
  bool shown = false;
  auto waited = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  // Short waits, so that the notice comes after a second whatever the engine.
  while (!(held_ = s.TryLock(name, scope, 250))) {
    if (limit > 0 && waited() >= limit) {
      report::Waited(what, waited());
      throw Error("Lock wait timed out after " + std::to_string(limit) + " s: another run holds " +
                  what + " since " + [&] {
                    char at[32];
                    std::tm tm{};
#ifdef _WIN32
                    localtime_s(&tm, &since);
#else
                    localtime_r(&since, &tm);
#endif
                    std::strftime(at, sizeof at, "%H:%M:%S", &tm);
                    return std::string(at);
                  }(),
                  1222, "HY000");
    }
    if (!shown && waited() >= 1.0) {
      report::Waiting(what, since);
      shown = true;
    }
  }
  if (const double secs = waited(); secs >= 1.0) report::Waited(what, secs);
}

std::unique_ptr<Session> OpenSession(const std::string& connection_text) {
  auto pairs = ParseConnectionString(connection_text);
  if (!pairs) throw errors::MalformedConnectionString();
  std::string server = ConnGet(*pairs, "SERVER").value_or("");
  if (auto dir = EmbeddedServerDir(server)) {
    return sqlite::OpenEmbeddedSession(*dir, ConnGet(*pairs, "UID").value_or(""),
                                       ConnGet(*pairs, "PWD").value_or(""),
                                       ConnGet(*pairs, "DATABASE").value_or(""));
  }
#ifdef TALLYPORT_WITH_ODBC
  return odbc::OpenOdbcSession(connection_text);
#else
  throw Error("SQL Server through ODBC is not part of this build, and '" + server +
                  "' is not an embedded server directory.",
              0, "08001");
#endif
}

}  // namespace db
