// The spool's test hook, linked into test builds only (the tp_faults objects), like
// the fault injection beside it.
#include "db/spool.h"

namespace db {

void TEST_SetDefaultMemoryRows(size_t n) { RowSpool::default_memory_rows_ = n; }

}  // namespace db
