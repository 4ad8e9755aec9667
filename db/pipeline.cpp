// The pipeline above the engine seam (see pipeline.h): a session wrapper that holds
// the one-pending-result rule, counts what is sent, queues writes into batches and
// remembers look-ups. The thread's state is one struct: the session whose writes are
// queued (at most one, so the writes reach the engines in the order they were made),
// a failure kept from a session's end, and the generation that invalidates every
// remembered answer at once.
#include "db/pipeline.h"

#include <strings.h>

#include <exception>
#include <string_view>
#include <unordered_map>

#include "db/error_texts.h"
#include "db/trace.h"
#include "platform/per_thread.h"
#include "report/report.h"

namespace db {
namespace {

// A batch is sent once it holds this many writes or this much text, so a long pass
// keeps a bounded queue whatever the statements.
constexpr size_t kBatchWrites = 1000;
constexpr size_t kBatchBytes = 1 << 20;
// Answers are remembered only while short (look-ups answer a row or none), and a
// session remembers a bounded number of them: a run with more distinct look-ups
// sends the rest as it would without the pipeline.
constexpr size_t kAnswerRows = 16;
constexpr size_t kAnswers = 100000;
// Results sent for ahead of their reading are held whole until read, up to this many
// rows in all; past it the rest are asked again each in its turn.
constexpr size_t kAheadRows = 200000;

// What a test or bench build adds (SetPipelineHooks); none in what ships.
PipelineHooks g_hooks;

class Pipelined;

struct ThreadPipeline {
  int runs = 0;                  // open run scopes
  bool on = false;               // batching and remembering, for the run in hand
  Pipelined* pending = nullptr;  // the session whose writes are queued
  std::exception_ptr kept;       // a failure of writes sent when their session ended
  uint64_t generation = 0;       // remembered answers of other generations are forgotten
};
platform::PerThread<ThreadPipeline> t_pipe_storage;
ThreadPipeline& ThisThreadPipeline() { return t_pipe_storage.Get(); }

bool PipelineWanted() {
  if (g_hooks.wanted != nullptr)
    if (const int o = g_hooks.wanted(); o >= 0) return o == 1;
  const char* v = std::getenv("TALLYPORT_PIPELINE");
  if (v == nullptr) return true;
  const std::string_view s(v);
  return !(s == "off" || s == "0" || s == "no");
}

// What the engine is asked to do without rows back; anything else (DDL, SET, EXEC,
// a SELECT) is sent on its own, after the queue.
bool IsQueueableWrite(const std::string& sql) {
  size_t i = sql.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return false;
  auto word = [&](std::string_view w) {
    return sql.size() - i > w.size() && strncasecmp(sql.data() + i, w.data(), w.size()) == 0 &&
           std::string_view(" \t\r\n").find(sql[i + w.size()]) != std::string_view::npos;
  };
  return word("insert") || word("update") || word("delete");
}

std::string WriteBackText(const BatchWrite& w) {
  std::string t = "write-back " + w.target.table + " set ";
  for (size_t i = 0; i < w.changes.size(); ++i)
    t += (i ? "," : "") + w.changes[i].first + "=" + (w.changes[i].second.IsNull() ? "NULL" : w.changes[i].second.ToText());
  t += " where ";
  for (size_t i = 0; i < w.key.size() && i < w.target.key_names.size(); ++i)
    t += (i ? "," : "") + w.target.key_names[i] + "=" + (w.key[i].IsNull() ? "NULL" : w.key[i].ToText());
  return t;
}

struct Answer {
  std::vector<std::string> columns;
  std::vector<std::vector<com::Variant>> rows;
};

// Rows of a remembered answer, as the engine gave them.
class AnswerCursor final : public Cursor {
 public:
  explicit AnswerCursor(std::shared_ptr<const Answer> a) : a_(std::move(a)) {}
  const std::vector<std::string>& columns() const override { return a_->columns; }
  bool Next(std::vector<com::Variant>* row) override {
    if (at_ >= a_->rows.size()) return false;
    *row = a_->rows[at_++];
    return true;
  }

 private:
  std::shared_ptr<const Answer> a_;
  size_t at_ = 0;
};

[[noreturn]] void Busy() { throw errors::ConnectionBusy(); }

class Pipelined final : public Session {
 public:
  Pipelined(std::unique_ptr<Session> inner, std::string label) : inner_(std::move(inner)), label_(std::move(label)) {}
  ~Pipelined() override {
    if (ThisThreadPipeline().pending != this) return;
    ThisThreadPipeline().pending = nullptr;
    try {
      SendQueue();
    } catch (...) {
      if (!ThisThreadPipeline().kept) ThisThreadPipeline().kept = std::current_exception();
    }
  }

  void SetCommandTimeout(int seconds) override {
    // Queued writes go under the timeout they were made with.
    SendPending();
    inner_->SetCommandTimeout(seconds);
  }
  void Execute(const std::string& sql) override {
    Statement();
    if (ThisThreadPipeline().on && IsQueueableWrite(sql)) {
      lookups_ = false;
      Queue({sql, {}, {}, {}});
      return;
    }
    lookups_ = false;
    SendPending();
    Exchange({sql});
    inner_->Execute(sql);
  }
  std::unique_ptr<Cursor> Query(const std::string& sql) override {
    Statement();
    const bool remember = lookups_ && ThisThreadPipeline().on;
    if (remember) {
      Forget();
      if (auto it = answers_.find(sql); it != answers_.end())
        return Watch(std::make_unique<AnswerCursor>(it->second), "", false);
      if (auto it = ahead_.find(sql); it != ahead_.end()) {
        // Read once; a short one is remembered as any look-up's answer is.
        std::shared_ptr<const Answer> a = std::move(it->second);
        ahead_.erase(it);
        ahead_rows_ -= a->rows.size();
        if (a->rows.size() <= kAnswerRows) Remember(sql, a);
        return Watch(std::make_unique<AnswerCursor>(std::move(a)), "", false);
      }
    } else {
      // A read sees every write the thread made before it.
      SendPending();
    }
    Exchange({sql});
    return Watch(inner_->Query(sql), remember && answers_.size() < kAnswers ? sql : "", true);
  }
  std::unique_ptr<Cursor> QueryForUpdate(const std::string& sql, UpdateTarget* target) override {
    Statement();
    SendPending();
    Exchange({sql});
    return Watch(inner_->QueryForUpdate(sql, target), "", true);
  }
  void UpdateRow(const UpdateTarget& target, const std::vector<com::Variant>& key,
                 const std::vector<std::pair<std::string, com::Variant>>& changes) override {
    Check();
    if (changes.empty()) return;
    ++counts_.write_backs;
    report::CountRoundTrips(label_, "write_backs");
    lookups_ = false;
    if (ThisThreadPipeline().on) {
      Queue({"", target, key, changes});
      return;
    }
    SendPending();
    Exchange({WriteBackText({"", target, key, changes})});
    inner_->UpdateRow(target, key, changes);
  }
  void CallProcedure(const std::string& name, const std::vector<ProcParam>& params, int timeout_seconds) override {
    Statement();
    SendPending();
    // A procedure may write anything: no answer given before it is given after it.
    ++ThisThreadPipeline().generation;
    Exchange({"exec " + name});
    inner_->CallProcedure(name, params, timeout_seconds);
  }
  std::unique_ptr<HeldLock> TryLock(const std::string& name, LockScope scope, int wait_ms) override {
    Check();
    SendPending();
    Exchange({"lock " + name});
    return inner_->TryLock(name, scope, wait_ms);
  }
  int DropDeadStagingTables(const std::string& prefix) override {
    Check();
    SendPending();
    return inner_->DropDeadStagingTables(prefix);
  }

  // Asks the queries the caller will make next as one request and keeps their answers:
  // as remembered look-ups (short answers only), or with `whole` each answer whole
  // until it is read once. Nothing is thrown: a query that fails, and those after it,
  // go alone when the caller makes them, and fail there as they would have.
  void Prefetch(const std::vector<std::string>& queries, bool whole) {
    if (!lookups_ || !ThisThreadPipeline().on || live_ || ThisThreadPipeline().kept) return;
    Forget();
    std::vector<std::string> ask;
    std::unordered_map<std::string, bool> seen;
    for (const std::string& q : queries)
      if (answers_.size() + ahead_.size() + ask.size() < kAnswers && !answers_.count(q) && !ahead_.count(q) &&
          seen.emplace(q, true).second)
        ask.push_back(q);
    if (ask.size() < 2) return;  // one query goes as it is asked
    Exchange(ask);
    int n = 1;
    try {
      n = inner_->QueryBatch(ask, [&](size_t i, Cursor& c) {
        auto a = std::make_shared<Answer>();
        std::vector<com::Variant> row;
        const size_t limit = whole ? (kAheadRows > ahead_rows_ ? kAheadRows - ahead_rows_ : 0) : kAnswerRows;
        bool kept = true;
        while (c.Next(&row))
          if (kept && a->rows.size() < limit) a->rows.push_back(row);
          else kept = false;
        ++counts_.fetch_batches;
        report::CountRoundTrips(label_, "fetch_batches");
        a->columns = c.columns();
        if (!kept) return;
        if (whole) {
          ahead_rows_ += a->rows.size();
          ahead_.emplace(ask[i], std::move(a));
        } else {
          answers_.emplace(ask[i], std::move(a));
        }
      });
    } catch (const std::exception&) {
      // The failing query is asked again when its turn comes.
      return;
    }
    if (n > 1) CountExchanges(n - 1);
  }

  const RoundTrips& counts() const { return counts_; }
  void MarkLookups() { lookups_ = true; }

  // Sends this session's queue as one batch; the queue is empty afterwards whatever
  // happens, so the writes after a failing one never run.
  void SendQueue() {
    std::vector<BatchWrite> writes;
    writes.swap(queue_);
    queued_bytes_ = 0;
    if (writes.empty()) return;
    if (g_hooks.sent != nullptr) {
      std::vector<std::string> texts;
      for (const BatchWrite& w : writes) texts.push_back(w.sql.empty() ? WriteBackText(w) : w.sql);
      g_hooks.sent(label_, texts);
    }
    int n = 1;
    try {
      n = inner_->ExecuteBatch(writes);
    } catch (...) {
      CountExchanges(1);
      throw;
    }
    CountExchanges(n);
  }

 private:
  class WatchedCursor final : public Cursor {
   public:
    WatchedCursor(std::unique_ptr<Cursor> inner, Pipelined* owner, std::string remember_as, bool from_server)
        : inner_(std::move(inner)), owner_(owner), read_(!from_server), remember_as_(std::move(remember_as)) {
      if (!remember_as_.empty()) answer_ = std::make_shared<Answer>();
    }
    ~WatchedCursor() override { End(); }
    const std::vector<std::string>& columns() const override { return inner_->columns(); }
    bool Next(std::vector<com::Variant>* row) override {
      if (owner_ == nullptr) return false;
      if (!read_) {
        read_ = true;
        ++owner_->counts_.fetch_batches;
        report::CountRoundTrips(owner_->label_, "fetch_batches");
      }
      bool more = false;
      try {
        more = inner_->Next(row);
      } catch (...) {
        answer_.reset();
        End();
        throw;
      }
      if (answer_) {
        if (!more) {
          answer_->columns = inner_->columns();
          owner_->Remember(remember_as_, std::move(answer_));
        } else if (answer_->rows.size() < kAnswerRows) {
          answer_->rows.push_back(*row);
        } else {
          answer_.reset();
        }
      }
      if (!more) End();
      return more;
    }

   private:
    void End() {
      if (owner_ != nullptr) owner_->live_ = false;
      owner_ = nullptr;
    }
    std::unique_ptr<Cursor> inner_;
    Pipelined* owner_;
    bool read_;  // counted as a fetch batch, or answered from memory
    std::string remember_as_;
    std::shared_ptr<Answer> answer_;  // rows so far, while they may be remembered
  };

  // A failure kept from a session's end stops the thread's run at its next request,
  // as the failing write would have stopped it had it been sent alone.
  static void ThrowKept() {
    if (!ThisThreadPipeline().kept) return;
    std::exception_ptr e = ThisThreadPipeline().kept;
    ThisThreadPipeline().kept = nullptr;
    std::rethrow_exception(e);
  }
  void Check() {
    if (live_) Busy();
    ThrowKept();
  }
  void Statement() {
    Check();
    ++counts_.statements;
    report::CountRoundTrips(label_, "statements");
  }
  // Sends the thread's queued writes, this session's or another's.
  static void SendPending() {
    Pipelined* s = ThisThreadPipeline().pending;
    if (s == nullptr) return;
    ThisThreadPipeline().pending = nullptr;
    s->SendQueue();
  }
  void Queue(BatchWrite w) {
    if (ThisThreadPipeline().pending != this) SendPending();
    queued_bytes_ += w.sql.size() + 64;
    queue_.push_back(std::move(w));
    ThisThreadPipeline().pending = this;
    if (queue_.size() >= kBatchWrites || queued_bytes_ >= kBatchBytes) SendPending();
  }
  void Exchange(const std::vector<std::string>& texts) {
    if (g_hooks.sent != nullptr) g_hooks.sent(label_, texts);
    CountExchanges(1);
  }
  void CountExchanges(int n) {
    counts_.exchanges += n;
    report::CountRoundTrips(label_, "exchanges", n);
    if (g_hooks.exchanged != nullptr) g_hooks.exchanged(n);
  }
  std::unique_ptr<Cursor> Watch(std::unique_ptr<Cursor> cursor, std::string remember_as, bool from_server) {
    live_ = true;
    return std::make_unique<WatchedCursor>(std::move(cursor), this, std::move(remember_as), from_server);
  }
  // Answers of an earlier generation (before a procedure call, another run) go.
  void Forget() {
    if (generation_ == ThisThreadPipeline().generation) return;
    answers_.clear();
    ahead_.clear();
    ahead_rows_ = 0;
    generation_ = ThisThreadPipeline().generation;
  }
  void Remember(const std::string& sql, std::shared_ptr<const Answer> a) {
    if (generation_ == ThisThreadPipeline().generation && answers_.size() < kAnswers) answers_.emplace(sql, std::move(a));
  }

  std::unique_ptr<Session> inner_;
  std::string label_;
  bool live_ = false;
  RoundTrips counts_;
  std::vector<BatchWrite> queue_;
  size_t queued_bytes_ = 0;
  bool lookups_ = false;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const Answer>> answers_;
  std::unordered_map<std::string, std::shared_ptr<const Answer>> ahead_;  // read once
  size_t ahead_rows_ = 0;
};

}  // namespace

std::unique_ptr<Session> PipelinedSession(std::unique_ptr<Session> inner, std::string label) {
  return std::make_unique<Pipelined>(std::move(inner), std::move(label));
}

RoundTrips PipelineCounts(const Session& pipelined) { return static_cast<const Pipelined&>(pipelined).counts(); }

void RememberLookups(Session& pipelined) { static_cast<Pipelined&>(pipelined).MarkLookups(); }

void PrefetchLookups(Session& pipelined, const std::vector<std::string>& queries) {
  static_cast<Pipelined&>(pipelined).Prefetch(queries, false);
}

void PrefetchResults(Session& pipelined, const std::vector<std::string>& queries) {
  static_cast<Pipelined&>(pipelined).Prefetch(queries, true);
}

void PipelineBeginRun() {
  if (ThisThreadPipeline().runs++ > 0) return;
  // A run starts clean: nothing of an earlier run's writes or answers reaches it.
  ThisThreadPipeline().kept = nullptr;
  ThisThreadPipeline().on = PipelineWanted();
  ++ThisThreadPipeline().generation;
}

void PipelineFlush() {
  if (ThisThreadPipeline().kept) {
    std::exception_ptr e = ThisThreadPipeline().kept;
    ThisThreadPipeline().kept = nullptr;
    ThisThreadPipeline().pending = nullptr;
    std::rethrow_exception(e);
  }
  Pipelined* s = ThisThreadPipeline().pending;
  if (s == nullptr) return;
  ThisThreadPipeline().pending = nullptr;
  s->SendQueue();
}

void PipelineEndRun() noexcept {
  if (ThisThreadPipeline().runs == 0 || --ThisThreadPipeline().runs > 0) return;
  if (Pipelined* s = ThisThreadPipeline().pending) {
    ThisThreadPipeline().pending = nullptr;
    try {
      s->SendQueue();
    } catch (...) {
      if (!ThisThreadPipeline().kept) ThisThreadPipeline().kept = std::current_exception();
    }
  }
  ThisThreadPipeline().on = false;
  ++ThisThreadPipeline().generation;
}

void SetPipelineHooks(const PipelineHooks& hooks) { g_hooks = hooks; }

}  // namespace db
