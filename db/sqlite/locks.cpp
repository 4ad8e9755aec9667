// Locks of the embedded engine, all files that the system drops with the process:
// run locks and the marks of the files a run uses, keyed by the identity of the
// database file they guard and kept in the "locks" directory beside that file, so
// that every path reaching a file (a linked directory, a linked file) finds the same
// lock; the exclusive side of those marks, taken to replace a server; and the named
// locks of a database file (a run's, a staging table's).
#include "db/sqlite/server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "db/exception.h"
#include "db/server_names.h"
#include "db/sqlite/files.h"
#include "platform/platform.h"
#include "report/report.h"

namespace db::sqlite {

namespace fs = std::filesystem;

namespace {

// The lock `what` of the file or directory `path` (as it is now): the file's identity
// names it, in the "locks" directory beside the file with links resolved (inside a
// directory's own). Empty when nothing is at `path`.
struct LockFile {
  std::string identity;
  std::string path;
  bool owner_only = false;
};

LockFile LockFileOf(const std::string& path, const std::string& what) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  LockFile l;
  l.identity = FileIdentity(ec ? path : real.string());
  if (l.identity.empty()) return l;
  const fs::path home = fs::is_directory(real, ec) ? real : real.parent_path();
  l.owner_only = IsOwnerOnly(home.string());
  std::string name = l.identity + "." + what;
  for (char& c : name)
    c = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'
            ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
            : '_';
  l.path = (home / "locks" / (name + ".lock")).string();
  return l;
}

std::unique_ptr<HeldLock> TryLockAt(const LockFile& l, LockMode mode) {
  MakeDirectory(fs::path(l.path).parent_path().string(), l.owner_only);
  return TryLockFile(l.path, l.owner_only, mode);
}

// A run's mark, with a note beside its lock naming the process, so that a change
// that waits for it can say whose run it waits for.
class NotedLock final : public HeldLock {
 public:
  NotedLock(std::unique_ptr<HeldLock> lock, std::string note) : lock_(std::move(lock)), note_(std::move(note)) {}
  ~NotedLock() override {
    std::error_code ec;
    fs::remove(note_, ec);
  }

 private:
  std::unique_ptr<HeldLock> lock_;
  std::string note_;
};

std::string NoteFor(const std::string& lock_path) {
  static std::atomic<long> next{0};
  return lock_path + "." + std::to_string(platform::ProcessId()) + "-" + std::to_string(++next) + ".run";
}

// The processes whose runs hold the lock at `lock_path`, by the notes they left;
// notes of processes that are gone are removed.
std::vector<int64_t> Holders(const std::string& lock_path) {
  std::vector<int64_t> pids;
  const fs::path p(lock_path);
  const std::string prefix = p.filename().string() + ".";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) != 0 || n.size() < 4 || n.compare(n.size() - 4, 4, ".run") != 0) continue;
    const int64_t pid = std::atoll(n.c_str() + prefix.size());
    if (pid > 0 && platform::ProcessAlive(pid)) {
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    } else {
      fs::remove(e.path(), ec);
    }
  }
  return pids;
}

std::string TimeOfDay(std::time_t at) {
  char text[32];
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &at);
#else
  localtime_r(&at, &tm);
#endif
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

// What a run marks in use on the server in `dir`: the directory and its databases.
std::vector<std::string> MarkedPaths(const std::string& dir) {
  std::vector<std::string> paths{dir};
  for (auto& f : DatabaseFiles(dir)) paths.push_back(std::move(f));
  return paths;
}

}  // namespace

void HoldForRun(const std::string& path) {
  if (!RunScope::Open()) return;
  const int limit = LimitSeconds("TALLYPORT_LOCK_TIMEOUT");
  const auto start = std::chrono::steady_clock::now();
  const std::time_t since = std::time(nullptr);
  bool shown = false;
  for (;;) {
    const LockFile l = LockFileOf(path, "use");
    if (l.identity.empty() || RunScope::Keeps(l.identity)) return;
    if (!CanWriteIn(fs::path(l.path).parent_path().parent_path().string())) return;
    if (auto held = TryLockAt(l, LockMode::Shared)) {
      // A file replaced before the lock was taken is another file: mark that one.
      if (LockFileOf(path, "use").identity != l.identity) continue;
      const std::string note = NoteFor(l.path);
      std::ofstream(note) << "";
      RunScope::Keep(l.identity, std::make_unique<NotedLock>(std::move(held), note));
      return;
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string what = "the change of " + path + " to end";
    if (limit > 0 && waited >= limit)
      throw Error("Lock wait timed out after " + std::to_string(limit) + " s: " + path +
                      " is being replaced or re-initialised since " + TimeOfDay(since),
                  1222, "HY000");
    if (!shown && waited >= 1.0) {
      report::Waiting(what, since);
      shown = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// The servers this process holds for a change, by the identity of their directory:
// a second hold (the demo re-initialising the server it is replacing) is free.
std::mutex g_changing_mu;
std::map<std::string, int> g_changing;

class HeldLocks final : public HeldLock {
 public:
  explicit HeldLocks(std::string server) : server_(std::move(server)) {
    std::lock_guard<std::mutex> lock(g_changing_mu);
    ++g_changing[server_];
  }
  ~HeldLocks() override {
    std::lock_guard<std::mutex> lock(g_changing_mu);
    if (--g_changing[server_] == 0) g_changing.erase(server_);
  }
  std::vector<std::unique_ptr<HeldLock>> locks;

 private:
  std::string server_;
};

}  // namespace

std::unique_ptr<HeldLock> HoldServerForChange(const std::string& dir) {
  const std::string server = FileIdentity(dir);
  bool held_here = false;
  {
    std::lock_guard<std::mutex> lock(g_changing_mu);
    held_here = g_changing.count(server) != 0;
  }
  if (held_here) return std::make_unique<HeldLocks>(server);
  const int limit = LimitSeconds("TALLYPORT_LOCK_TIMEOUT");
  const auto start = std::chrono::steady_clock::now();
  const std::time_t since = std::time(nullptr);
  bool shown = false;
  for (;;) {
    // All or nothing: holding some while waiting for the rest could deadlock with a
    // run that reaches the same files through another directory.
    auto all = std::make_unique<HeldLocks>(server);
    std::vector<int64_t> holders;
    bool free = true;
    for (const std::string& p : MarkedPaths(dir)) {
      const LockFile l = LockFileOf(p, "use");
      if (l.identity.empty()) continue;
      if (auto held = TryLockAt(l, LockMode::Exclusive)) {
        all->locks.push_back(std::move(held));
        continue;
      }
      free = false;
      for (int64_t pid : Holders(l.path))
        if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
    }
    if (free) return all;
    all.reset();
    std::string whose;
    for (int64_t pid : holders) whose += (whose.empty() ? "" : ", ") + std::to_string(pid);
    whose = whose.empty() ? "another run" : (holders.size() == 1 ? "the run of process " : "the runs of processes ") + whose;
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (limit > 0 && waited >= limit) {
      report::Waited(whose + " on " + dir, waited);
      throw Error("the server " + dir + " is in use by " + whose + " (waited " + std::to_string(limit) +
                      " s since " + TimeOfDay(since) + "); try again when it has ended",
                  1222, "HY000");
    }
    if (!shown && waited >= 1.0) {
      report::Waiting(whose + " on " + dir + " to end", since);
      shown = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::unique_ptr<HeldLock> TryFileLock(const std::string& file, const std::string& name, int wait_ms,
                                      const std::function<void()>& before_wait) {
  const LockFile l = LockFileOf(file, name);
  if (l.identity.empty()) throw Error("cannot lock " + name + ": the database file " + file + " is gone");
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (bool first = true;; first = false) {
    if (auto held = TryLockAt(l, LockMode::Exclusive)) return held;
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    if (first) before_wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace db::sqlite
