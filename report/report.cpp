// Run report and progress. State is per thread, like the runs themselves; the
// report leaves the component as a JSON file named by $TALLYPORT_REPORT.
#include "report/report.h"

#include "platform/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace report {
namespace {

using Clock = std::chrono::steady_clock;

struct State {
  bool active = false;
  std::string class_name;
  Clock::time_point run_start;
  std::string pass;
  Clock::time_point pass_start;
  std::vector<std::pair<std::string, double>> passes;
  std::map<std::pair<std::string, std::string>, int64_t> rows;
  std::vector<std::pair<std::string, double>> waits;
  std::map<std::string, std::map<std::string, int64_t, std::less<>>, std::less<>> round_trips;  // connection -> kind -> n
  Clock::time_point last_draw;
  bool drew = false;
};

thread_local State g;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void EndPass(Clock::time_point now) {
  if (!g.pass.empty()) g.passes.emplace_back(g.pass, Seconds(g.pass_start, now));
  g.pass.clear();
}

bool ProgressWanted() {
  const char* p = std::getenv("TALLYPORT_PROGRESS");
  return p != nullptr && p[0] == '1';
}

void JsonString(std::FILE* f, const std::string& s) {
  std::fputc('"', f);
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      std::fputc('\\', f);
      std::fputc(c, f);
    } else if (c < 0x20) {
      std::fprintf(f, "\\u%04x", c);
    } else {
      std::fputc(c, f);
    }
  }
  std::fputc('"', f);
}

}  // namespace

void BeginRun(std::string_view class_name) {
  g = State{};
  g.active = true;
  g.class_name = class_name;
  g.run_start = Clock::now();
  g.last_draw = g.run_start;
}

void BeginPass(std::string_view pass) {
  if (!g.active) return;
  auto now = Clock::now();
  EndPass(now);
  g.pass = pass;
  g.pass_start = now;
}

void CountRows(std::string_view table, std::string_view kind, int64_t rows) {
  if (!g.active) return;
  g.rows[{std::string(table), std::string(kind)}] += rows;
}

void CountRoundTrips(std::string_view connection, std::string_view kind, int64_t n) {
  if (!g.active) return;
  // Counted once per statement and per row written back: found without a copy of the keys.
  auto c = g.round_trips.find(connection);
  if (c == g.round_trips.end()) c = g.round_trips.emplace(std::string(connection), std::map<std::string, int64_t, std::less<>>{}).first;
  auto k = c->second.find(kind);
  if (k == c->second.end()) k = c->second.emplace(std::string(kind), 0).first;
  k->second += n;
}

void Progress(int64_t done, int64_t known) {
  if (!g.active || !ProgressWanted()) return;
  auto now = Clock::now();
  // Quiet for the first second, then at most five redraws a second.
  if (Seconds(g.run_start, now) < 1.0 || Seconds(g.last_draw, now) < 0.2) return;
  g.last_draw = now;
  g.drew = true;
  if (known > 0)
    std::fprintf(stderr, "\r\033[K%s: %s %lld/%lld rows, %.1fs", g.class_name.c_str(),
                 g.pass.c_str(), static_cast<long long>(done), static_cast<long long>(known),
                 Seconds(g.run_start, now));
  else
    std::fprintf(stderr, "\r\033[K%s: %s %lld rows, %.1fs", g.class_name.c_str(), g.pass.c_str(),
                 static_cast<long long>(done), Seconds(g.run_start, now));
  std::fflush(stderr);
}

void Waiting(std::string_view what, std::time_t since) {
  if (!ProgressWanted()) return;
  const std::tm tm = platform::LocalTime(since);
  char at[16];
  std::strftime(at, sizeof at, "%H:%M:%S", &tm);
  std::fprintf(stderr, "\r\033[K%s: waiting for %.*s, since %s\n", g.active ? g.class_name.c_str() : "tallyport",
               static_cast<int>(what.size()), what.data(), at);
  std::fflush(stderr);
}

void Waited(std::string_view what, double seconds) {
  if (g.active) g.waits.emplace_back(std::string(what), seconds);
}

void EndRun(bool ok) {
  if (!g.active) return;
  auto now = Clock::now();
  EndPass(now);
  g.active = false;
  if (g.drew) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  const char* path = std::getenv("TALLYPORT_REPORT");
  if (path == nullptr || path[0] == '\0') return;
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;  // the report is advisory: never fail a run over it
  std::fputs("{\"class\": ", f);
  JsonString(f, g.class_name);
  std::fprintf(f, ", \"ok\": %s, \"seconds\": %.3f, \"passes\": [", ok ? "true" : "false",
               Seconds(g.run_start, now));
  bool first = true;
  for (const auto& [name, secs] : g.passes) {
    std::fputs(first ? "" : ", ", f);
    first = false;
    std::fputs("{\"pass\": ", f);
    JsonString(f, name);
    std::fprintf(f, ", \"seconds\": %.3f}", secs);
  }
  std::fputs("], \"rows\": [", f);
  first = true;
  for (const auto& [key, n] : g.rows) {
    std::fputs(first ? "" : ", ", f);
    first = false;
    std::fputs("{\"table\": ", f);
    JsonString(f, key.first);
    std::fputs(", \"kind\": ", f);
    JsonString(f, key.second);
    std::fprintf(f, ", \"rows\": %lld}", static_cast<long long>(n));
  }
  std::fputs("], \"waits\": [", f);
  first = true;
  for (const auto& [what, secs] : g.waits) {
    std::fputs(first ? "" : ", ", f);
    first = false;
    std::fputs("{\"for\": ", f);
    JsonString(f, what);
    std::fprintf(f, ", \"seconds\": %.3f}", secs);
  }
  std::fputs("], \"round_trips\": [", f);
  first = true;
  for (const auto& [connection, kinds] : g.round_trips) {
    std::fputs(first ? "" : ", ", f);
    first = false;
    std::fputs("{\"connection\": ", f);
    JsonString(f, connection);
    int64_t total = 0;
    for (const char* kind : {"statements", "fetch_batches", "write_backs"}) {
      auto it = kinds.find(kind);
      const int64_t n = it == kinds.end() ? 0 : it->second;
      total += n;
      std::fprintf(f, ", \"%s\": %lld", kind, static_cast<long long>(n));
    }
    std::fprintf(f, ", \"total\": %lld}", static_cast<long long>(total));
  }
  std::fputs("]}\n", f);
  std::fclose(f);
}

}  // namespace report
