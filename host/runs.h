// The record of extraction runs in the user's state directory: a line when a run
// starts and one when it ends, so that a run that never ended (killed, or the machine
// went down) is found afterwards by `tallyport runs`, by `check` and by the next run
// of the same target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/cli.h"

namespace host::runs {

struct Run {
  std::string id;
  std::string started_at, ended_at;  // ended_at empty: no end was recorded
  int64_t pid = 0;
  std::string command;               // "cashvouch", "summary"
  std::string edition, acc_server, acc_db, olap_server, olap_db, begin, end;
  std::string target;                // the analysis database written: its server's folder or name, and name
  int exit_code = -1;
  int64_t rows = -1;                 // rows written, -1 when unknown
  std::string message;               // the failure, or the warnings

  bool Ended() const { return !ended_at.empty(); }
  // No end recorded and its process still runs.
  bool Running() const;
  // "done", "failed", "failed call", "empty", "running", "did not finish".
  std::string Outcome() const;
};

// The record's file: runs in the user's state directory; $TALLYPORT_STATE_DIR in
// its place when set. Empty when there is no state directory.
std::string RecordPath();

// The analysis database `command` writes, named the same whichever way its server was
// given (folder or catalog name). Throws db::Error when the server catalog cannot be
// read or is damaged (naming the line); a server that is not there keeps its text.
std::string TargetOf(const std::string& command, const TargetOptions& o);

// Records the start of a run; returns it with its id (empty id: not recorded, which
// never stops a run).
Run Started(const std::string& command, const TargetOptions& o);
// Records its end.
void Ended(Run& run, int exit_code, int64_t rows, const std::string& message);

// Every run recorded, oldest first; a record that cannot be read gives none.
std::vector<Run> All();

// The last run of `command` on `target` before `except_id`, when it did not end well:
// it never ended (and is not running) or it failed.
std::optional<Run> UnfinishedBefore(const std::string& command, const std::string& target,
                                    const std::string& except_id = {});

// One line for people: "2026-01-02T03:04:05Z summary current 2006-01-01..2006-01-31
// on TPDEMO/olap: did not finish (pid 123)".
std::string Describe(const Run& run);

}  // namespace host::runs
