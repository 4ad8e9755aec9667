// The pipeline's test hooks, linked with the fault injection into test programs and
// the hooked copies of the editions only: a test's say on whether runs batch, the
// log of every request ($TALLYPORT_EXCHANGE_LOG) and a wait per request
// ($TALLYPORT_LATENCY_US), so that no environment variable of a customer's host can
// write its statements to a file or slow its runs.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "db/pipeline.h"
#include "db/trace.h"

namespace db {
namespace {

std::atomic<int> g_wanted{-1};

// Opened once per process, a line per statement.
struct ExchangeLog {
  std::mutex mutex;
  std::FILE* file = nullptr;
  long sent = 0;  // requests logged
  ExchangeLog() {
    if (const char* path = std::getenv("TALLYPORT_EXCHANGE_LOG"); path != nullptr && *path != '\0')
      file = std::fopen(path, "a");
  }
  ~ExchangeLog() {
    if (file != nullptr) std::fclose(file);
  }
};
ExchangeLog& Log() {
  static ExchangeLog log;
  return log;
}

// "connection<TAB>request number<TAB>statement", passwords masked, on one line.
void Logged(const std::string& label, const std::vector<std::string>& texts) {
  ExchangeLog& log = Log();
  if (log.file == nullptr) return;
  std::lock_guard<std::mutex> lock(log.mutex);
  ++log.sent;
  for (const std::string& t : texts) {
    std::string line = MaskPasswords(t);
    for (char& c : line)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    std::fprintf(log.file, "%s\t%ld\t%s\n", label.c_str(), log.sent, line.c_str());
  }
  std::fflush(log.file);
}

void Waited(int n) {
  static const std::chrono::microseconds wait{[] {
    const char* v = std::getenv("TALLYPORT_LATENCY_US");
    const long us = v == nullptr ? 0 : std::strtol(v, nullptr, 10);
    return us > 0 && us < 10000000 ? us : 0L;
  }()};
  if (wait.count() > 0) std::this_thread::sleep_for(wait * n);
}

const bool g_installed = [] {
  PipelineHooks hooks;
  hooks.wanted = [] { return g_wanted.load(); };
  hooks.sent = &Logged;
  hooks.exchanged = &Waited;
  SetPipelineHooks(hooks);
  return true;
}();

}  // namespace

void TEST_Pipeline(int on) {
  (void)g_installed;
  g_wanted.store(on < 0 ? -1 : (on ? 1 : 0));
}

}  // namespace db
