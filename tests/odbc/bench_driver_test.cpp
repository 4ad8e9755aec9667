// The latency bench's ODBC driver (bench/forwarding_driver.cpp) carries the three
// extractions of the real program through the ODBC engine to the embedded engine:
// each lands the same rows as the same run on the embedded engine directly.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/ledger.h"

namespace {

using reliability::CopyServer;
using reliability::TableRows;
using testsupport::EmbeddedServer;
using testsupport::RunTallyport;
using testsupport::TempDir;

struct Case {
  const char* name;
  const char* cls;
  bool compat;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BenchDriver : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    demo_ = new TempDir();
    ASSERT_EQ(RunTallyport({"demo", demo_->path(), "--vouchers", "300", "--seed", "7"}).exit_code, 0);
    ASSERT_EQ(RunTallyport({"procedures", "install", "--server", demo_->path(), "--db", "olap"}).exit_code, 0);
  }
  static void TearDownTestSuite() {
    delete demo_;
    demo_ = nullptr;
  }
  static TempDir* demo_;
  TempDir dir_;
};
TempDir* BenchDriver::demo_ = nullptr;

TEST_P(BenchDriver, LandsTheRowsOfTheEmbeddedRun) {
  const Case& c = GetParam();
  const char* table = std::string(c.cls) == "cashvouch" ? "Temp_ETL_GL_CashVouch" : "Temp_Etl_GL_Sum";
  auto args = [&](const std::string& server) {
    std::vector<std::string> a{c.cls, "--acc-server", server, "--acc-db", "vxdata_001_2006", "--olap-server", server,
                               "--olap-db", "olap", "--begin", "2006-01-01", "--end", "2006-12-31", "--quiet"};
    if (c.compat) a.insert(a.begin() + 1, {"--edition", "compat"});
    return a;
  };
  EmbeddedServer direct(dir_.path() + "/d"), through(dir_.path() + "/o");
  CopyServer(demo_->path(), direct.dir());
  CopyServer(demo_->path(), through.dir());
  auto r = RunTallyport(args(direct.dir()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A SQL Server name whose connections load the bench's driver, which reaches the
  // copy's directory.
  const std::map<std::string, std::string> env{{"TALLYPORT_SERVERS", dir_.path() + "/servers"}};
  r = RunTallyport({"server", "sqlserver", "benchsrv", through.dir(), "--driver", BENCH_ODBC_DRIVER}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = RunTallyport(args("benchsrv"), env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rows = TableRows(direct, "olap", table);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(TableRows(through, "olap", table), rows);
}

INSTANTIATE_TEST_SUITE_P(Extractions, BenchDriver,
                         ::testing::Values(Case{"CashVouch", "cashvouch", false}, Case{"Summary", "summary", false},
                                           Case{"SummaryCompat", "summary", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
