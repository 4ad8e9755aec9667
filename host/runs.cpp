// The record of runs: one tab-separated line per start and per end, appended in one
// write each, so that runs at the same time do not mix their lines and a run killed
// at any point leaves a start without an end.
#include "host/runs.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "db/admin.h"
#include "db/exception.h"
#include "host/json.h"
#include "platform/platform.h"

namespace host::runs {
namespace {

namespace fs = std::filesystem;

// Tabs and line ends would break the record's lines.
std::string Field(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    out.push_back(line.substr(start, tab - start));
  out.push_back(line.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + Field(fields[i]);
  return line;
}

int64_t Number(const std::string& s, int64_t otherwise) {
  try {
    size_t used = 0;
    const long long n = std::stoll(s, &used);
    return used == s.size() ? n : otherwise;
  } catch (const std::exception&) {
    return otherwise;
  }
}

void Append(const std::string& line) {
  const std::string path = RecordPath();
  if (path.empty()) return;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // The record helps the operator; a run never fails over it.
  (void)platform::AppendLine(path, line);
}

}  // namespace

bool Run::Running() const { return !Ended() && platform::ProcessAlive(pid); }

std::string Run::Outcome() const {
  if (!Ended()) return Running() ? "running" : "did not finish";
  switch (exit_code) {
    case kExitOk: return "done";
    case kExitFailed: return "failed";
    case kExitFailedCall: return "failed call";
    case kExitWarning: return "empty";
    default: return "exit " + std::to_string(exit_code);
  }
}

std::string RecordPath() {
  if (auto p = platform::GetEnv("TALLYPORT_STATE_DIR"); p && !p->empty()) return (fs::path(*p) / "runs").string();
  const std::string dir = platform::StateDir();
  return dir.empty() ? std::string() : (fs::path(dir) / "runs").string();
}

std::string TargetOf(const std::string& command, const TargetOptions& o) {
  std::string server = o.olap_server;
  try {
    if (auto dir = db::admin::EmbeddedServerDir(o.olap_server)) {
      std::error_code ec;
      const fs::path canon = fs::weakly_canonical(*dir, ec);
      server = ec ? *dir : canon.string();
    }
  } catch (const db::Error& e) {
    // A server that is not there (sqlstate 08001) fails its run by itself, and the
    // record keeps the name as given. A catalog that cannot be read, or is damaged,
    // is an error here too: the same run may be recorded under its directory.
    if (e.sqlstate() != "08001") throw;
  }
  std::string db = o.olap_db;
  for (char& c : db) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return command + " " + server + "/" + db;
}

Run Started(const std::string& command, const TargetOptions& o) {
  Run r;
  r.pid = platform::ProcessId();
  r.started_at = UtcNow();
  r.id = std::to_string(r.pid) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  r.command = command;
  r.edition = o.edition;
  r.acc_server = o.acc_server;
  r.acc_db = o.acc_db;
  r.olap_server = o.olap_server;
  r.olap_db = o.olap_db;
  r.begin = o.begin;
  r.end = o.end;
  r.target = TargetOf(command, o);
  Append(Join({"start", r.id, r.started_at, std::to_string(r.pid), r.command, r.edition, r.acc_server, r.acc_db,
               r.olap_server, r.olap_db, r.begin, r.end, r.target}));
  return r;
}

void Ended(Run& run, int exit_code, int64_t rows, const std::string& message) {
  run.ended_at = UtcNow();
  run.exit_code = exit_code;
  run.rows = rows;
  run.message = message;
  Append(Join({"end", run.id, run.ended_at, std::to_string(exit_code), std::to_string(rows), message}));
}

std::vector<Run> All() {
  std::vector<Run> out;
  const std::string path = RecordPath();
  if (path.empty()) return out;
  std::ifstream in(path, std::ios::binary);
  std::map<std::string, size_t> by_id;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> f = Split(line);
    if (f[0] == "start" && f.size() >= 13) {
      Run r;
      r.id = f[1];
      r.started_at = f[2];
      r.pid = Number(f[3], 0);
      r.command = f[4];
      r.edition = f[5];
      r.acc_server = f[6];
      r.acc_db = f[7];
      r.olap_server = f[8];
      r.olap_db = f[9];
      r.begin = f[10];
      r.end = f[11];
      r.target = f[12];
      by_id[r.id] = out.size();
      out.push_back(std::move(r));
    } else if (f[0] == "end" && f.size() >= 6) {
      auto it = by_id.find(f[1]);
      if (it == by_id.end()) continue;
      Run& r = out[it->second];
      r.ended_at = f[2];
      r.exit_code = static_cast<int>(Number(f[3], -1));
      r.rows = Number(f[4], -1);
      r.message = f[5];
    }
  }
  return out;
}

std::optional<Run> UnfinishedBefore(const std::string& command, const std::string& target,
                                    const std::string& except_id) {
  const std::vector<Run> all = All();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->id == except_id || it->command != command || it->target != target) continue;
    if (it->Running()) continue;  // a run at the same time is not a failed night
    if (!it->Ended() || it->exit_code == kExitFailed || it->exit_code == kExitFailedCall) return *it;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string Describe(const Run& r) {
  std::string line = r.started_at + " " + r.command + " " + r.edition + " " + r.begin + ".." + r.end + " on " +
                     r.olap_server + "/" + r.olap_db + ": " + r.Outcome();
  if (!r.Ended()) line += " (pid " + std::to_string(r.pid) + ")";
  else {
    if (r.rows >= 0) line += ", " + std::to_string(r.rows) + " rows";
    line += ", ended " + r.ended_at;
  }
  if (!r.message.empty()) line += ": " + r.message;
  return line;
}

}  // namespace host::runs
