// Statement tracing and the operation seam; see trace.h. The trace file is opened in
// append mode for each line, so lines of several processes interleave whole and a
// trace survives a crash up to its last statement. A line that cannot be written
// whole stops the operation it stands for: the trace never misses a statement sent. Fault injection is not here: it
// is linked into test builds only (fault.cpp), through the operation hook.
#include "db/trace.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "db/exception.h"

namespace db {
namespace {

// The operation hook of a test build (db/fault.h); null in what ships. Set once,
// before any operation, by the fault injection's own initialiser.
std::atomic<OperationHook> g_hook{nullptr};
// Serialises appends to the trace file between threads.
std::mutex g_trace_mutex;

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

void SetOperationHook(OperationHook hook) { g_hook.store(hook, std::memory_order_release); }

void CountOperation() {
  if (OperationHook hook = g_hook.load(std::memory_order_acquire)) hook();
}

bool Tracing() {
  const char* path = std::getenv("TALLYPORT_TRACE");
  return path != nullptr && *path != '\0';
}

void TraceStatement(const std::string& text) {
  CountOperation();
  TraceLine(text);
}

void TraceNote(const std::string& note) { TraceLine("/* " + note + " */"); }

void TraceLine(const std::string& text) {
  const char* path = std::getenv("TALLYPORT_TRACE");
  if (path == nullptr || *path == '\0') return;
  std::string line = MaskPasswords(text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  // The system may take the line into the file only when it is flushed or closed:
  // every step is checked, and the first failure's reason is given.
  bool ok = true;
  int reason = 0;
  auto check = [&](bool step) {
    if (!step && ok) reason = errno;
    ok = ok && step;
  };
  errno = 0;
  std::FILE* f = std::fopen(path, "ab");
  check(f != nullptr);
  if (f != nullptr) {
    check(std::fwrite(line.data(), 1, line.size(), f) == line.size());
    check(std::fflush(f) == 0);
    check(std::fclose(f) == 0);
  }
  if (!ok)
    throw Error("the trace file " + std::string(path) + " cannot be written (" +
                (reason == ENOSPC ? std::string("the disk is full")
                 : reason != 0    ? std::string(std::strerror(reason))
                                  : std::string("the system gave no reason")) +
                "): the run stopped before the statement the trace could not hold");
}

}  // namespace db
