// Transactions of the thread's write batches (db::WriteBatch): a session keeps one
// transaction open across its statements instead of committing each, while the
// sessions of the thread still see each other's statements as autocommit would
// have them (see session.h). Also what a failed statement leaves: the transaction
// SQLite ended, and the logs a failed write for lack of space left behind.
#include "db/sqlite/batches.h"

#include "db/sqlite/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "db/exception.h"
#include "db/sqlite/result_codes.h"
#include "db/sqltext.h"
#include "platform/per_thread.h"

namespace db::sqlite {

namespace fs = std::filesystem;

namespace {

// A batch is committed once this old; the session then commits statement by
// statement for kBatchPause, so that a writer of another process waiting for the
// file finds it free between statements, as it would without batches.
constexpr auto kBatchAge = std::chrono::milliseconds(40);
constexpr auto kBatchPause = std::chrono::milliseconds(10);

// The write batches of this thread's sessions.
struct Batches {
  int depth = 0;                               // open WriteBatch scopes
  std::vector<Transaction*> open;              // sessions' transactions now open
  std::map<std::string, uint64_t> file_commit; // file -> the commit that last wrote it
  uint64_t commits = 0;
  std::string lost;  // a commit that failed where it could not be reported
};
platform::PerThread<Batches> t_batches;

// Commits every open batch of this thread; the first failure's text, or "".
std::string CommitOpenBatches() {
  std::string failed;
  auto& open = t_batches.Get().open;
  while (!open.empty()) {
    try {
      open.front()->Commit();  // leaves the list, also when it fails
    } catch (const std::exception& e) {
      if (failed.empty()) failed = e.what();
    }
  }
  return failed;
}

}  // namespace

bool Transaction::Holds(const std::string& file, int state) const {
  const std::string* alias = files_.AliasOf(file);
  return alias && sqlite3_txn_state(db_, alias->c_str()) == state;
}

bool Transaction::HoldsWriteOnOther(const std::set<std::string>& files) const {
  for (const auto& [alias, file] : files_.ByAlias())
    if (!files.count(file) && sqlite3_txn_state(db_, alias.c_str()) == SQLITE_TXN_WRITE) return true;
  return false;
}

void Transaction::Enter(const Access& a) {
  if (!a.wal_ready) MakeWal(a);
  Batches& b = t_batches.Get();
  if (!open_ && b.depth == 0) return;  // autocommit
  if (a.resolved_at != files_.size()) {
    a.written_files = files_.FilesOf(a.writes);
    a.touched_files = files_.FilesOf(a.reads);
    a.touched_files.insert(a.written_files.begin(), a.written_files.end());
    a.resolved_at = files_.size();
  }
  const std::set<std::string>& writes = a.written_files;
  const std::set<std::string>& touched = a.touched_files;
  const auto now = Clock::now();
  for (size_t i = 0; i < b.open.size();) {
    Transaction* other = b.open[i];
    bool commit = now - other->began_ > kBatchAge;
    if (commit) other->pause_until_ = now + kBatchPause;
    if (other != this) {
      // A writer of this thread holds no other file's write lock while it may wait
      // for one: two processes never wait for each other.
      if (!writes.empty()) commit = commit || other->HoldsWriteOnOther({});
      for (const auto& f : touched) commit = commit || other->Holds(f, SQLITE_TXN_WRITE);
    }
    if (commit) other->Commit();  // leaves b.open
    else ++i;
  }
  if (open_) {
    bool restart = false;
    for (const auto& f : touched) {
      auto c = b.file_commit.find(f);
      restart = restart || (c != b.file_commit.end() && c->second > commits_at_begin_);
    }
    if (!writes.empty()) {
      for (const auto& f : writes) restart = restart || Holds(f, SQLITE_TXN_READ);
      restart = restart || HoldsWriteOnOther(writes);
    }
    if (restart) Commit();
  }
  if (!open_ && b.depth > 0 && now >= pause_until_) {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) ThrowSqlite(db_);
    open_ = true;
    began_ = now;
    commits_at_begin_ = b.commits;
    b.open.push_back(this);
  }
}

void SeeOthersWrites() {
  if (std::string failed = CommitOpenBatches(); !failed.empty()) throw Error(failed);
}

void Transaction::Failed(int code) {
  if (open_ && sqlite3_get_autocommit(db_)) Forget();
  if (IsSpaceOrIoFailure(code)) {
    logs_due_ = true;
    ReleaseLogs();
  }
}

// After a write failed for lack of space: each database the session wrote is
// checkpointed and its log truncated, so that a full disk gets back the room the
// log took (frames of the failed transaction, old copies of pages), and the
// frames of a commit that failed after they were written (the wal-index could
// not grow) are gone before a later recovery could take them for committed
// ones. Done outside a transaction only, and without waiting for other
// connections: what cannot be done now is tried again after the session's next
// commit and when it closes.
void Transaction::ReleaseLogs() noexcept {
  if (!logs_due_ || !sqlite3_get_autocommit(db_)) return;
  bool done = true;
  waits_.SetNoWait(true);
  // The databases this session has written: one it only reads may be read-only, and
  // a database in rollback-journal mode has no log (its checkpoint does nothing).
  for (const std::string& schema : wal_done_)
    done = sqlite3_wal_checkpoint_v2(db_, schema.c_str(), SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
               SQLITE_OK && done;
  waits_.SetNoWait(false);
  logs_due_ = !done;
}

void Transaction::Forget() {
  open_ = false;
  auto& open = t_batches.Get().open;
  open.erase(std::remove(open.begin(), open.end(), this), open.end());
}

void Transaction::Commit() {
  if (!open_) return;
  std::vector<std::string> written;
  for (const auto& [alias, file] : files_.ByAlias())
    if (sqlite3_txn_state(db_, alias.c_str()) == SQLITE_TXN_WRITE) written.push_back(file);
  Forget();
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db_);
    std::string m = sqlite3_errmsg(db_);
    m += ErrnoDetail(db_);
    const std::string failed = IsSpaceOrIoFailure(code) ? TakeFailedFile(db_) : "";
    // A failed COMMIT has mostly ended the transaction already; what is left of
    // it goes, and with it any read snapshot that would hold the logs.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (IsSpaceOrIoFailure(code)) logs_due_ = true;
    ReleaseLogs();
    std::string files;
    // The file that could not grow, when known; else every file the transaction wrote.
    if (!failed.empty()) written = {failed};
    for (const auto& f : written) files += (files.empty() ? "" : ", ") + fs::path(f).filename().string();
    throw Error("The transaction of " + (files.empty() ? "database \"" + database_ + "\"" : files) +
                " could not be committed: " + m);
  }
  ReleaseLogs();
  Batches& b = t_batches.Get();
  ++b.commits;
  for (const auto& f : written) b.file_commit[f] = b.commits;
}

// Puts the databases a statement writes in WAL mode, once; a database only read
// keeps its journal mode. A file another process holds in rollback mode stays in
// it: that mode is as safe, only less concurrent.
void Transaction::MakeWal(const Access& a) {
  a.wal_ready = true;
  for (const auto& schema : a.writes) {
    if (!wal_done_.insert(schema).second || schema == "temp") continue;
    Commit();  // the mode changes outside a transaction only
    sqlite3_exec(db_, ("PRAGMA " + SqliteIdent(schema) + ".journal_mode=WAL").c_str(), nullptr, nullptr, nullptr);
  }
}

void KeepLostCommit(std::string message) { t_batches.Get().lost = std::move(message); }

namespace {

class EmbeddedBatches final : public Engine {
 public:
  void BeginWriteBatch() override { ++t_batches.Get().depth; }

  void CommitWriteBatch() override {
    Batches& b = t_batches.Get();
    std::string failed = std::move(b.lost);
    b.lost.clear();
    if (std::string now = CommitOpenBatches(); failed.empty()) failed = std::move(now);
    if (!failed.empty()) throw Error(failed);
  }

  void EndWriteBatch() noexcept override {
    Batches& b = t_batches.Get();
    if (b.depth > 0) --b.depth;
    if (b.depth > 0) return;
    try {
      if (std::string failed = CommitOpenBatches(); !failed.empty()) b.lost = std::move(failed);
    } catch (...) {
      b.lost = "a write batch could not be committed";
    }
  }
};

}  // namespace

Engine& EmbeddedEngine() {
  static EmbeddedBatches engine;
  return engine;
}

}  // namespace db::sqlite
