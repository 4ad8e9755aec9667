// Whether a table exists, asked as the component asks it: through sysobjects.
#pragma once

#include <string_view>

#include "db/ado.h"

namespace db {

// "select name from sysobjects where name='T'" (or tempdb..sysobjects) opened on
// `rs` over `cn` with a dynamic cursor; the caller closes `rs` when it has acted.
// Returns whether a row came back.
bool OpenExistenceTest(Recordset& rs, Connection& cn, std::string_view table, bool in_tempdb);

}  // namespace db
