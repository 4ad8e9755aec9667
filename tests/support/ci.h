// Whether the tests run in CI, and what a test does when something it needs from the
// machine is missing: in CI it fails (scripts/setup.sh provides all of it); on a
// developer machine it skips, saying how to set it up.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace testsupport {

// $CI set to anything but "", "0" or "false" (.ci/run sets it, as CI services do).
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

}  // namespace testsupport

// Ends the test when `present` is false: a failure in CI, a skip elsewhere. `what`
// names the driver ("the SQLite3 ODBC driver").
#define TP_NEED_ODBC_DRIVER(present, what)                                                                  \
  if (present) {                                                                                            \
  } else if (testsupport::InCi())                                                                           \
    GTEST_FAIL() << what << " is not registered, and CI must run this test (scripts/setup.sh installs "     \
                 << "the drivers and registers them with scripts/odbc-setup.sh)";                          \
  else                                                                                                      \
    GTEST_SKIP() << what << " is not registered; to run this test, install and register it with "          \
                 << "scripts/setup.sh (as root: it runs scripts/odbc-setup.sh)"
