// The ODBC API as the Windows SDK headers declare it: they need the base Windows
// types first. Only those are taken (not <windows.h>), and the two macros they
// bring that name types of com/com.h are dropped again.
#pragma once

#include <windef.h>
#include <sql.h>
#include <sqlext.h>
#undef REFIID
#undef REFCLSID
