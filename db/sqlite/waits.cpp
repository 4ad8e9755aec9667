// The waits of a session for a database another connection holds.
#include "db/sqlite/waits.h"

#include <climits>
#include <string>
#include <thread>

#include "report/report.h"

namespace db::sqlite {

void WaitState::Install(sqlite3* db, int seconds) {
  // Seconds become milliseconds, capped at INT_MAX so a large timeout cannot overflow: 30 gives
  // 30000, and 0 gives -1, no limit.
  limit_ms_ = seconds <= 0 ? -1 : (seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000);
  sqlite3_busy_handler(db, &WaitState::Busy, this);
}

// Returning 1 makes SQLite retry the lock and 0 makes it give up with SQLITE_BUSY; count is how
// many times this handler already ran for the same lock attempt.
int WaitState::Busy(void* self, int count) {
  auto* s = static_cast<WaitState*>(self);
  if (s->no_wait_) return 0;
  const auto now = Clock::now();
  if (count == 0) s->End();  // the previous wait, if not yet recorded
  if (!s->busy_) {
    s->busy_ = true;
    s->since_ = now;
    s->wall_ = std::time(nullptr);
    s->shown_ = false;
  }
  s->last_ = now;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - s->since_).count();
  if (s->limit_ms_ >= 0 && ms >= s->limit_ms_) {
    s->End();
    return 0;
  }
  if (!s->shown_ && ms >= 1000) {
    s->shown_ = true;
    report::Waiting(s->What(), s->wall_);
  }
  static constexpr int kSleepMs[] = {1, 2, 5};
  // Backs off 1, 2 and 5 ms on the first three calls, then 10 ms on each later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(count < 3 ? kSleepMs[count] : 10));
  return 1;
}

std::string WaitState::What() const {
  return (statement_ ? files_.Label(*statement_) : files_.AllNames()) + " (another connection's transaction holds it)";
}

void WaitState::End() {
  if (!busy_) return;
  busy_ = false;
  const double secs = std::chrono::duration<double>(last_ - since_).count();
  // The span runs from the first to the last busy call, not to when End is reached.
  if (secs >= 1.0) report::Waited(What(), secs);
}

}  // namespace db::sqlite
