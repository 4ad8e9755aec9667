// The demo account set: an embedded server with a realistic, internally consistent
// account set vxdata_001_2006, its vxsystem, an empty analysis database olap and the
// compatibility edition's server procedures, ready for both extractions.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

struct DemoOptions {
  int64_t vouchers = 2000;     // voucher headers across the year
  uint64_t seed = 20060101;    // same seed, same data
  std::string sa_password;     // the server's sa password ("" allowed)
  bool replace = false;        // replace the databases and login a directory holds
  // The day the general ledger was started (YYYY-MM-DD in 2006): a later day than
  // the year's first makes balance runs from it backfills.
  std::string ledger_start = "2006-01-01";
};

// The file CreateDemo leaves in its directory: what it made may be removed whole.
inline constexpr const char* kDemoMarker = ".tallyport-demo";

struct DemoSummary {
  int64_t voucher_lines = 0;
  int64_t cash_lines = 0;
  int64_t accounts = 0;
};

// Creates the demo databases in `dir` and marks the directory as a demo server. A
// directory that holds databases or a login is refused unless options.replace, so an
// existing server is never overwritten by mistake. Throws std::runtime_error.
DemoSummary CreateDemo(const std::string& dir, const DemoOptions& options);

}  // namespace demo
