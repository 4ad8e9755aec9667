// setenv and unsetenv, which tests use to point the data layer at a trace file, on
// the C runtime's environment that getenv reads; mingw-w64 has neither. Included in
// front of every test source of the Windows build (tests/wine/CMakeLists.txt).
#pragma once

#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
