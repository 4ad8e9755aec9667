// The pipeline between the ADO-shaped layer and the engines: what a connection sends
// to its engine, and how many requests (exchanges) that takes. It sits above the
// engine seam, so both engines get the same requests and the same counts.
//
// While a run is open on the thread (db::WriteBatch) and the pipeline is on:
// - inserts, updates, deletes and rows written back are queued and sent as one batch,
//   sent before any other statement or read of the thread that is not a remembered
//   look-up, before a procedure call, a lock, a change of timeout, and at the run's end;
//   a write that fails stops its batch there, and its error is the one the run reports;
// - a connection that reads only what the run never writes (RememberLookups) answers a
//   query whose exact text it has answered before from memory; a procedure call and the
//   run's end forget every answer. Look-ups whose inputs the caller already knows can
//   be sent ahead together (Prefetch), and so can queries whose rows the caller reads
//   next, once each (PrefetchResults); one that fails there is asked again in its turn.
// $TALLYPORT_PIPELINE=off sends one statement per request, each when it is made.
// Sessions and their queues belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/ado.h"
#include "db/engine.h"

namespace db {

// The session every Connection talks to: the engine's, wrapped. It also holds SQL
// Server's rule of one pending result per connection on every engine.
std::unique_ptr<Session> PipelinedSession(std::unique_ptr<Session> inner, std::string label);
// What a session made by PipelinedSession has sent.
RoundTrips PipelineCounts(const Session& pipelined);
// Marks a session made by PipelinedSession as reading only what the run never writes.
void RememberLookups(Session& pipelined);
// On such a session, within a run: sends `queries` (look-ups the caller is about to
// make, in the order it will make them) as one request and remembers the answers.
void PrefetchLookups(Session& pipelined, const std::vector<std::string>& queries);
// The same for queries of any number of rows, each read once: their answers are held
// whole (up to a bound of rows in all) until read.
void PrefetchResults(Session& pipelined, const std::vector<std::string>& queries);

// The thread's run scope (db::WriteBatch): opened, its queued writes sent (throws the
// error of a write that fails, or one a session's end kept), closed (sends what is
// still queued, a failure kept for the thread's next PipelineFlush; forgets every
// remembered answer).
void PipelineBeginRun();
void PipelineFlush();
void PipelineEndRun() noexcept;

// What test and bench builds add to the pipeline (db/pipeline_hooks.cpp, linked with
// the fault injection, never into what ships), installed when their image loads.
struct PipelineHooks {
  // Whether runs batch: 1 on, 0 off, -1 as $TALLYPORT_PIPELINE says.
  int (*wanted)() = nullptr;
  // Each request's statements as sent (a row written back as "write-back T set
  // c=v,... where k=v,..."), under the connection's label.
  void (*sent)(const std::string& label, const std::vector<std::string>& texts) = nullptr;
  // `n` requests went to the engine.
  void (*exchanged)(int n) = nullptr;
};
void SetPipelineHooks(const PipelineHooks& hooks);

// Test builds only (db/pipeline_hooks.cpp): overrides $TALLYPORT_PIPELINE for runs
// that open afterwards: 1 on, 0 off, -1 back to the environment.
// $TALLYPORT_EXCHANGE_LOG names a file that receives every request there:
// "connection<TAB>request number<TAB>statement" a line, a batch's statements under
// one number; $TALLYPORT_LATENCY_US makes every request wait that many microseconds.
void TEST_Pipeline(int on);

}  // namespace db
