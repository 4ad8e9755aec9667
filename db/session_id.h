// The terminal session id that names a run's staging table.
#pragma once

#include <string>

namespace db {

// The terminal session id as text from TermMisc.Terminal.GetSessionId, created by
// ProgID and called by name; where that class is not registered (or cannot be
// made), from the stand-in library installed beside this code (libtermmisc.so).
// "" only when neither answers. Never throws.
std::string GetTerminalSessionId();

}  // namespace db
