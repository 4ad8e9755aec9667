// The TermMisc.Terminal class as its registration sees it.
#pragma once

#include "com/com.h"

namespace termmisc {

extern const com::GUID kTerminalClsid;
constexpr const char* kTerminalProgId = "TermMisc.Terminal";

}  // namespace termmisc
