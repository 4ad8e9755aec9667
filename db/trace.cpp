// Statement tracing and fault injection; see trace.h and fault.h. The trace file is
// opened in append mode for each line, so lines of several processes interleave
// whole and a trace survives a crash up to its last statement. The state of both
// is one struct, Operations, behind one lock.
#include "db/trace.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "db/error.h"
#include "db/fault.h"
#include "platform/platform.h"

namespace db {
namespace {

// What the process keeps for the trace and the fault injection, all behind one
// lock: operations of every thread count into the same sequence.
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

bool MatchWord(std::string_view s, size_t at, std::string_view word) {
  return s.size() - at >= word.size() && strncasecmp(s.data() + at, word.data(), word.size()) == 0;
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The end (one past the closing quote) of the SQL literal opening at `open`, with
// '' standing for a quote; npos when it is not closed.
size_t LiteralEnd(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] != '\'') continue;
    if (i + 1 < s.size() && s[i + 1] == '\'') {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

// The end of a connection-string value starting at `i`: braced ("}}" inside
// stands for '}') or up to the next ';'.
size_t ConnValueEnd(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '{') {
    for (size_t k = i + 1; k < s.size(); ++k) {
      if (s[k] != '}') continue;
      if (k + 1 < s.size() && s[k + 1] == '}') {
        ++k;
        continue;
      }
      return k + 1;
    }
    return s.size();
  }
  size_t end = s.find(';', i);
  return end == std::string_view::npos ? s.size() : end;
}

}  // namespace

std::string MaskPasswords(const std::string& text) {
  std::string_view s = text;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (MatchWord(s, i, "pwd")) {
      size_t eq = SkipBlanks(s, i + 3);
      if (eq < s.size() && s[eq] == '=') {
        size_t start = SkipBlanks(s, eq + 1);
        out.append(s.substr(i, start - i));
        out += "***";
        i = ConnValueEnd(s, start);
        continue;
      }
    }
    if (MatchWord(s, i, "openrowset")) {
      // OPENROWSET('provider','server';'user';'password', ...): the fourth literal.
      size_t k = SkipBlanks(s, i + 10);
      if (k < s.size() && s[k] == '(') {
        size_t lit = k + 1;
        bool found = true;
        for (int piece = 0; piece < 4 && found; ++piece) {
          lit = SkipBlanks(s, lit);
          if (piece > 0) {
            found = lit < s.size() && (s[lit] == ',' || s[lit] == ';');
            lit = SkipBlanks(s, lit + 1);
          }
          if (!found || lit >= s.size() || s[lit] != '\'') {
            found = false;
            break;
          }
          if (piece < 3) {
            lit = LiteralEnd(s, lit);
            found = lit != std::string_view::npos;
          }
        }
        size_t end = found ? LiteralEnd(s, lit) : std::string_view::npos;
        if (end != std::string_view::npos) {
          out.append(s.substr(i, lit + 1 - i));
          out += "***'";
          i = end;
          continue;
        }
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

void CountOperation() {
  std::lock_guard<std::mutex> lock(g_ops.mutex);
  ReadEnvOnce();
  ++g_ops.count;
  // Before the operation, as a power cut between two statements would.
  if (g_ops.kill_at > 0 && g_ops.count == g_ops.kill_at) platform::KillProcess();
  if (g_ops.fail_at > 0 && g_ops.count == g_ops.fail_at) throw Error(g_ops.fail_message);
}

bool Tracing() {
  const char* path = std::getenv("TALLYPORT_TRACE");
  return path != nullptr && *path != '\0';
}

void TraceStatement(const std::string& text) {
  CountOperation();
  const char* path = std::getenv("TALLYPORT_TRACE");
  if (path == nullptr || *path == '\0') return;
  std::string line = MaskPasswords(text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(g_ops.mutex);
  if (std::FILE* f = std::fopen(path, "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

void TEST_FailAt(long n, std::string message) {
  std::lock_guard<std::mutex> lock(g_ops.mutex);
  g_ops.env_read = true;
  g_ops.fail_at = n;
  g_ops.count = 0;
  g_ops.fail_message = std::move(message);
}

long TEST_OperationCount() {
  std::lock_guard<std::mutex> lock(g_ops.mutex);
  return g_ops.count;
}

}  // namespace db
