#include "db/extraction_run.h"

#include <exception>

#include "db/server_names.h"
#include "report/report.h"

namespace db {

int16_t ExtractionRun(std::string_view class_name, com::Variant& message,
                      const std::function<void(RunLock& lock)>& body) {
  report::BeginRun(class_name);
  // Each server text resolves once, at the run's first connection to it, and that
  // directory serves every later connection and statement of the run.
  RunScope run;
  // Statements are committed in batches; the run's result is given once all of
  // them are durable.
  WriteBatch batch;
  // Released as the call returns, after the commit (or CommitAfter) below.
  RunLock lock;
  try {
    body(lock);
    batch.Commit();
  } catch (const std::exception& e) {
    report::EndRun(false);
    message = com::Variant::Text(batch.CommitAfter(e));
    return 1;
  }
  report::EndRun(true);
  return 0;
}

}  // namespace db
