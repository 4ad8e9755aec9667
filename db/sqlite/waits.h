// How a session waits for a database another connection holds: SQLite's busy
// handler waits up to the command timeout instead of failing, and a wait that
// passes a second is shown while it lasts and recorded when it ends, naming the
// files of the statement that waits.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <ctime>

#include "db/sqlite/attached.h"

namespace db::sqlite {

using Clock = std::chrono::steady_clock;

class WaitState {
 public:
  // `files` names what a wait is for; it outlives this.
  explicit WaitState(const AttachedFiles& files) : files_(files) {}
  WaitState(const WaitState&) = delete;
  WaitState& operator=(const WaitState&) = delete;

  // Makes `db` wait for a busy database up to `seconds` (0 or less: no limit, as
  // on SQL Server) through this state, which outlives the connection's use.
  void Install(sqlite3* db, int seconds);
  // The statement in hand, whose files a wait is for; null: every attached file.
  void For(const Access* statement) { statement_ = statement; }
  // The wait in progress, if any, has ended: recorded once it passed a second.
  void End();
  // While set, a busy database is given up at once (a checkpoint that may not wait).
  void SetNoWait(bool on) { no_wait_ = on; }

 private:
  static int Busy(void* self, int count);
  std::string What() const;

  const AttachedFiles& files_;
  const Access* statement_ = nullptr;
  bool busy_ = false, shown_ = false, no_wait_ = false;
  int limit_ms_ = 30000;
  Clock::time_point since_, last_;
  std::time_t wall_ = 0;
};

}  // namespace db::sqlite
