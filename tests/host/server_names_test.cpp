// Embedded servers by name: what a server text resolves to (directory, registered
// name, network name, a path-like typo), the catalog commands, making an analysis
// database, and a backfill whose procedures receive the short name.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::EmbeddedServer;
using testsupport::RunResult;
using testsupport::RunTallyport;
using testsupport::TempDir;

// A demo server registered as LEDGER in a catalog of the test's own.
class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Run({"demo", srv_.path(), "--vouchers", "60", "--seed", "5", "--ledger-start", "2006-04-01",
                  "--name", "LEDGER"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  RunResult Run(const std::vector<std::string>& args) { return RunTallyport(args, env_); }
  RunResult CashVouch(const std::string& acc_server, const std::string& olap_server) {
    return Run({"cashvouch", "--acc-server", acc_server, "--acc-db", "vxdata_001_2006", "--olap-server",
                olap_server, "--olap-db", "olap", "--begin", "2006-01-01", "--end", "2006-12-31", "--quiet"});
  }
  std::string Catalog() const { return testsupport::ReadFile(env_.at("TALLYPORT_SERVERS")); }
  TempDir home_, srv_;
  std::map<std::string, std::string> env_ = {{"TALLYPORT_SERVERS", home_.path() + "/servers"}};
  EmbeddedServer s_{srv_.path()};
};

TEST_F(Names, ServerTextsResolveInOrder) {
  const std::string gone = home_.path() + "/gone";
  fs::create_directory(gone);
  ASSERT_EQ(Run({"server", "name", "GONE", gone}).exit_code, 0);
  fs::remove(gone);
  struct Case {
    std::string server;
    int exit_code;
    std::string message;  // in the failure's line
  } cases[] = {
      {srv_.path(), 0, ""},
      {"LEDGER", 0, ""},
      {"ledger", 0, ""},  // names match regardless of case, as network names do
      {srv_.path() + "x", 1, "no such server directory: " + srv_.path() + "x"},
      {"./no-such-dir", 1, "no such server directory: ./no-such-dir"},
      {"~ledger", 1, "no such server directory: ~ledger"},
      {"GONE", 1, "no such server directory: " + gone + " (registered as the server name GONE)"},
  };
  std::string landed = "0";
  for (const auto& c : cases) {
    // The name reaches both the connection and the OPENROWSET of the staging query.
    auto r = CashVouch(c.server, srv_.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.server << "\n" << r.err;
    if (c.exit_code == 0) {
      std::string rows = s_.Scalar("olap", "select count(*) from Temp_ETL_GL_CashVouch");
      EXPECT_GT(std::stoll(rows), std::stoll(landed)) << c.server;
      landed = rows;
      auto o = CashVouch(srv_.path(), c.server);
      EXPECT_EQ(o.exit_code, 0) << c.server << "\n" << o.err;
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
  // Neither a directory, a name nor path-like: a SQL Server network name, which this
  // engine does not reach (no server answers it here).
  auto net = CashVouch("tp-no-such-host", srv_.path());
  EXPECT_EQ(net.exit_code, 1);
  EXPECT_EQ(net.err.find("no such server directory"), std::string::npos) << net.err;
}

// The procedures of a backfill take the server in 20 characters: the directory path
// does not fit, the name does.
TEST_F(Names, BackfillPassesTheNameToTheProcedures) {
  ASSERT_GT(srv_.path().size(), 20u);
  ASSERT_EQ(Run({"database", "create", "--server", "LEDGER", "--db", "olap_compat"}).exit_code, 0);
  ASSERT_EQ(Run({"procedures", "install", "--server", "LEDGER", "--db", "olap_compat"}).exit_code, 0);
  auto backfill = [&](const std::string& server) {
    return Run({"summary", "--edition", "compat", "--acc-server", server, "--acc-db", "vxdata_001_2006",
                "--olap-server", server, "--olap-db", "olap_compat", "--begin", "2006-01-01", "--end",
                "2006-04-30", "--quiet"});
  };
  auto by_path = backfill(srv_.path());
  EXPECT_EQ(by_path.exit_code, 1);
  EXPECT_NE(by_path.err.find("(parameter @sAccServer"), std::string::npos) << by_path.err;
  auto by_name = backfill("LEDGER");
  ASSERT_EQ(by_name.exit_code, 0) << by_name.err;
  EXPECT_EQ(s_.Scalar("olap_compat", "select args from tp_procedure_calls order by seq desc limit 1"),
            "@sAccServer=LEDGER,@sAccPwd=***,@sAccZtNo=001,@sAccYear=2006,@sEndDate=2006-04-01");
  EXPECT_NE(s_.Scalar("olap_compat", "select count(*) from Temp_Etl_GL_Sum where Date>='2006-04-02'"), "0");
}

TEST_F(Names, CatalogCommands) {
  TempDir other;
  ASSERT_EQ(Run({"server", "init", other.path(), "--name", "Books-2", "--sa-password", "pw"}).exit_code, 0);
  const std::string canon_srv = fs::canonical(srv_.path()).string();
  const std::string canon_other = fs::canonical(other.path()).string();
  EXPECT_EQ(Catalog(), "LEDGER\t" + canon_srv + "\nBooks-2\t" + canon_other + "\n");
  auto list = Run({"server", "list"});
  ASSERT_EQ(list.exit_code, 0);
  EXPECT_NE(list.out.find("LEDGER"), std::string::npos);
  EXPECT_NE(list.out.find(canon_other), std::string::npos);

  // A name taken by another existing server moves only when told to.
  auto taken = Run({"server", "name", "ledger", other.path()});
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_NE(taken.err.find("the server name LEDGER is registered for " + canon_srv), std::string::npos) << taken.err;
  ASSERT_EQ(Run({"server", "name", "ledger", other.path(), "--replace"}).exit_code, 0);
  EXPECT_EQ(Catalog(), "ledger\t" + canon_other + "\nBooks-2\t" + canon_other + "\n");

  // Names that could not travel as a server name are refused before anything is made.
  for (const std::string bad : {"a-name-of-21-letters-", "a/b", "-x", "", "host,1433"}) {
    TempDir fresh;
    auto r = Run({"server", "init", fresh.path() + "/s", "--name", bad});
    EXPECT_EQ(r.exit_code, 64) << bad;
    EXPECT_FALSE(fs::exists(fresh.path() + "/s")) << bad;
  }
  EXPECT_EQ(Run({"server", "forget", "BOOKS-2"}).exit_code, 0);
  EXPECT_EQ(Run({"server", "forget", "BOOKS-2"}).exit_code, 1);
  EXPECT_EQ(Catalog(), "ledger\t" + canon_other + "\n");
}

// A directory whose name holds a newline and a tab would write a second, forged
// line; the catalog refuses it. A damaged line is reported by its number and never
// read as a name, and a catalog that is a directory is an error, not an empty catalog.
TEST_F(Names, TheCatalogCannotBeForgedAndReportsDamage) {
  const std::string before = Catalog();
  const std::string evil = home_.path() + "/ev\nTPX\t" + srv_.path();
  fs::create_directories(evil);
  auto r = Run({"server", "name", "EVIL", evil});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("control character"), std::string::npos) << r.err;
  EXPECT_EQ(Catalog(), before);
  r = Run({"server", "init", evil, "--name", "EVIL2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(evil + "/login"));
  EXPECT_EQ(Catalog(), before);
  EXPECT_NE(CashVouch("TPX", srv_.path()).exit_code, 0);

  const struct {
    const char* what;
    std::string line;
  } damaged[] = {
      {"no tab", "TPX " + srv_.path()},
      {"a relative directory", "TPX\tsrv"},
      {"a name that is no name", "T/X\t" + srv_.path()},
      {"a carriage return in the directory", "TPX\t" + srv_.path() + "\r"},
  };
  // A run on a name, and check, say the same: the run's record never takes the name
  // as given in place of the directory it stands for.
  env_["TALLYPORT_STATE_DIR"] = home_.path() + "/state";
  for (const auto& d : damaged) {
    std::ofstream(env_.at("TALLYPORT_SERVERS"), std::ios::trunc) << before << d.line << "\n";
    auto list = Run({"server", "list"});
    EXPECT_EQ(list.exit_code, 1) << d.what;
    EXPECT_NE(list.err.find("is damaged at line 2"), std::string::npos) << d.what << ": " << list.err;
    for (const RunResult& run : {CashVouch("TPX", srv_.path()), CashVouch(srv_.path(), "LEDGER")}) {
      EXPECT_EQ(run.exit_code, 1) << d.what;
      EXPECT_NE(run.err.find("is damaged at line 2"), std::string::npos) << d.what << ": " << run.err;
    }
    auto checked = Run({"check", "--acc-server", srv_.path(), "--acc-db", "vxdata_001_2006", "--olap-server", "LEDGER",
                        "--olap-db", "olap"});
    EXPECT_NE(checked.out.find("FAILS last cashvouch run: the server catalog "), std::string::npos)
        << d.what << ": " << checked.out;
  }
  EXPECT_EQ(testsupport::ReadFile(home_.path() + "/state/runs").find("LEDGER/olap"), std::string::npos);
  fs::remove(env_.at("TALLYPORT_SERVERS"));
  fs::create_directory(env_.at("TALLYPORT_SERVERS"));
  auto list = Run({"server", "list"});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_NE(list.err.find("is a directory"), std::string::npos) << list.err;
}

// Paths and arguments may hold any bytes; --json output stays JSON: what is not
// UTF-8 is replaced, the rest (Chinese text included) kept.
TEST_F(Names, JsonStaysJsonOnBytesThatAreNotUtf8) {
  const std::string gone = home_.path() + "/gone-\xff\xc3(-\xed\xa0\x80-账套";
  fs::create_directory(gone);
  ASSERT_EQ(Run({"server", "name", "BAD", gone}).exit_code, 0);
  fs::remove(gone);
  auto r = Run({"cashvouch", "--json", "--acc-server", "BAD", "--acc-db", "vxdata_001_2006\xfe", "--olap-server",
                srv_.path(), "--olap-db", "olap", "--begin", "2006-01-01", "--end", "2006-01-31", "--quiet"});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.front(), '{');
  EXPECT_EQ(r.out.substr(r.out.find_last_not_of('\n')), "}\n");
  for (const char* raw : {"\xff", "\xfe", "\xc3(", "\xed\xa0"}) EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
  // The message crossed the component as UTF-16, where the bytes already became U+FFFD.
  EXPECT_NE(r.out.find("-账套 (registered as the server name BAD)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vxdata_001_2006\\ufffd"), std::string::npos) << r.out;
}

TEST_F(Names, DatabaseCreateAndProceduresOnAMissingDatabase) {
  auto missing = Run({"procedures", "install", "--server", "LEDGER", "--db", "facts"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("there is no database facts on LEDGER; make it first with\n"
                             "  tallyport database create --server LEDGER --db facts"),
            std::string::npos)
      << missing.err;
  ASSERT_EQ(Run({"database", "create", "--server", "LEDGER", "--db", "facts"}).exit_code, 0);
  EXPECT_EQ(s_.Scalar("facts", "pragma journal_mode"), "wal");
  EXPECT_EQ(Run({"procedures", "install", "--server", "LEDGER", "--db", "facts"}).exit_code, 0);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--server", "LEDGER", "--db", "FACTS"}, "Database 'FACTS' already exists."},
      {{"--server", "LEDGER", "--db", "tempdb"}, "Database 'tempdb' already exists."},
      {{"--server", "LEDGER", "--db", "../x"}, "'../x' cannot name a database"},
      {{"--server", "LEDGER", "--db", "olap2", "--password", "wrong"}, "Login failed for user 'sa'."},
      {{"--server", "tp-no-such-host", "--db", "x"}, "on SQL Server use CREATE DATABASE"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"database", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(srv_.path() + "/olap2.db"));
}

}  // namespace
