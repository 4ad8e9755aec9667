// The ODBC engine's test hook, linked with the fault injection into test programs
// only.
#include "db/odbc/connection.h"

namespace db::odbc {

void TEST_ForgetDrivers() { ForgetLearntDrivers(); }

}  // namespace db::odbc
