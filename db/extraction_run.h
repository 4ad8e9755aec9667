// The frame of every ExtractData run, CashVouch's and Summary's alike: the run report,
// the thread's run scope and write batch, the run's lock, and the one trap where any
// failure of the run ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "com/variant.h"
#include "db/engine.h"

namespace db {

// Runs `body` as one extraction run of `class_name`, with a RunScope and a WriteBatch
// open. `body` takes the run's lock as it needs it; the lock is held until the run's
// writes are durable. Returns 0 once everything the run wrote is durable. On any
// failure (of `body` or of the final commit) commits what was written before it, as
// each statement's own commit would have left it, puts the failure's message in
// `message` and returns 1.
int16_t ExtractionRun(std::string_view class_name, com::Variant& message,
                      const std::function<void(RunLock& lock)>& body);

}  // namespace db
