// Fault injection, linked into test builds only (the tp_faults object library: the
// test programs and the hooked copies of the editions under bin/hooked). The
// shipped libraries never contain this file, so no environment variable can fail or
// kill a customer's host process. It hooks the data layer's operation seam when
// the image loads.
#include "db/fault.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "db/exception.h"
#include "db/trace.h"
#include "platform/platform.h"

namespace db {
namespace {

// The injection's state, behind one lock: operations of every thread count into
// the same sequence.
struct Operations {
  std::mutex mutex;
  bool env_read = false;     // $TALLYPORT_FAULT and $TALLYPORT_KILL_AT read
  long count = 0;            // operations since the start or the last TEST_FailAt
  long fail_at = 0;          // the operation that throws; 0: none
  std::string fail_message;  // what it throws
  long kill_at = 0;          // the operation before which the process is killed; 0: none
};
Operations g_ops;

// At exit, so the count covers the whole run whatever ended it.
void PrintOperationCount() { std::fprintf(stderr, "tallyport: %ld data operations\n", g_ops.count); }

// With g_ops.mutex held.
void ReadEnvOnce() {
  if (g_ops.env_read) return;
  g_ops.env_read = true;
  if (const char* k = std::getenv("TALLYPORT_KILL_AT")) g_ops.kill_at = std::max(0L, std::strtol(k, nullptr, 10));
  const char* f = std::getenv("TALLYPORT_FAULT");
  if (f == nullptr) return;
  if (std::string_view(f) == "count") {
    std::atexit(PrintOperationCount);
    return;
  }
  char* end = nullptr;
  long n = std::strtol(f, &end, 10);
  if (end != nullptr && *end == ':' && n > 0) {
    g_ops.fail_at = n;
    g_ops.fail_message = end + 1;
  }
}

void OnOperation() {
  std::lock_guard<std::mutex> lock(g_ops.mutex);
  ReadEnvOnce();
  ++g_ops.count;
  // Before the operation, as a power cut between two statements would.
  if (g_ops.kill_at > 0 && g_ops.count == g_ops.kill_at) platform::KillProcess();
  if (g_ops.fail_at > 0 && g_ops.count == g_ops.fail_at) throw Error(g_ops.fail_message);
}

// Installed when the image that links this file loads, before any operation runs.
const bool g_installed = (SetOperationHook(&OnOperation), true);

}  // namespace

void TEST_FailAt(long n, std::string message) {
  std::lock_guard<std::mutex> lock(g_ops.mutex);
  g_ops.env_read = true;
  g_ops.fail_at = n;
  g_ops.count = 0;
  g_ops.fail_message = std::move(message);
}

long TEST_OperationCount() {
  std::lock_guard<std::mutex> lock(g_ops.mutex);
  return g_installed ? g_ops.count : 0;
}

}  // namespace db
