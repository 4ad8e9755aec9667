// The data layer where the Windows test build cannot follow: over the embedded engine
// across processes (two processes writing one server without damaging it, a writer
// killed mid-run, the real program failing where $TALLYPORT_FAULT says), and a
// network name reaching SQL Server through a stand-in driver for unixODBC.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/ado.h"
#include "tests/support/connect.h"
#include "tests/support/errors.h"
#include "tests/support/fixture.h"

namespace {

using testsupport::EmbeddedServer;
using testsupport::Rows;
using testsupport::TempDir;

using testsupport::Conn;
const auto ErrorOf = testsupport::ErrorOf<com::Error>;

// Two processes write the same tables of one server at once, through tempdb and
// the analysis database: every row lands and the files stay sound.
TEST(Layer, TwoProcessesWritingOneServerDoNotDamageIt) {
  TempDir d;
  EmbeddedServer s(d.path());
  s.Exec("olap", "SELECT 1");
  {
    db::Connection cn;
    cn.Open(Conn(s.dir(), "olap"));
    cn.Execute("create table Fact (ID varchar(36) not null default newid(), Code_No varchar(15) null, "
               "md decimal(18,6) null, constraint PK_FACT primary key nonclustered (ID))");
  }
  constexpr int kRows = 150;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      int status = 0;
      try {
        db::Connection cn;
        cn.Open(Conn(s.dir(), "olap"));
        cn.SetCommandTimeout(0);
        std::string stage = "tempdb..Stage" + std::to_string(c);
        cn.Execute("create table " + stage + " (Code_No varchar(15) null, md decimal(18,6) null)");
        for (int i = 0; i < kRows; ++i) {
          cn.Execute("insert into " + stage + " (Code_No,md) values ('" + std::to_string(c) + "'," +
                     std::to_string(i) + ".5)");
          cn.Execute("insert into Fact (Code_No,md) values ('" + std::to_string(c) + "'," + std::to_string(i) + ".5)");
        }
        cn.Execute("drop table " + stage);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", c, e.what());
        status = 1;
      }
      _exit(status);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(s.Query("olap", "select Code_No, count(*), count(distinct ID), sum(md) from Fact group by Code_No"),
            (Rows{{"0", "150", "150", "11250.0"}, {"1", "150", "150", "11250.0"}}));
  for (const char* db : {"olap", "tempdb"}) EXPECT_EQ(s.Scalar(db, "PRAGMA integrity_check"), "ok") << db;
}

}  // namespace

namespace {

// A process killed in the middle of its writes leaves the server sound, with every
// statement it finished; a busy database is waited for, as long as the command
// time-out allows.
TEST(Layer, AKilledWriterLosesNothingFinishedAndABusyDatabaseIsWaitedFor) {
  TempDir d;
  EmbeddedServer s(d.path());
  s.Exec("olap", "create table t (n int)");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      db::Connection cn;
      cn.Open(Conn(s.dir(), "olap"));
      for (int i = 0;; ++i) cn.Execute("insert into t (n) values (" + std::to_string(i) + ")");
    } catch (...) {
    }
    _exit(1);
  }
  while (std::atoi(s.Scalar("olap", "select count(*) from t").c_str()) < 200) usleep(1000);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(s.Scalar("olap", "PRAGMA integrity_check"), "ok");
  // The rows are exactly the statements that completed: 0..n-1, none torn.
  Rows r = s.Query("olap", "select count(*), min(n), max(n) + 1 from t");
  EXPECT_EQ(r[0][1], "0");
  EXPECT_EQ(r[0][0], r[0][2]);

  testsupport::WriteHolder holder(s, "olap", "insert into t values (-1)");
  db::Connection cn;
  cn.Open(Conn(s.dir(), "olap"));
  cn.SetCommandTimeout(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { cn.Execute("insert into t (n) values (-2)"); }), "Query timeout expired");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // Released while the next statement waits: it goes through.
  holder.CommitAfter(std::chrono::milliseconds(300));
  cn.SetCommandTimeout(0);
  EXPECT_EQ(ErrorOf([&] { cn.Execute("insert into t (n) values (-2)"); }), "");
  EXPECT_EQ(s.Scalar("olap", "select count(*) from t where n<0"), "2");
}

// The hooked program fails at the operation $TALLYPORT_FAULT names and reports that
// failure as the run's result; the program as built ignores both fault variables,
// so no environment can fail or kill a host's run.
TEST(Layer, OnlyTheHookedProgramFailsWhereTheEnvironmentSays) {
  TempDir d;
  EmbeddedServer s(d.path());
  testsupport::CreateAccountSet(s);
  auto args = testsupport::ExtractArgs("summary", s, "2006-03-01", "2006-03-02");
  for (int n : {1, 5}) {
    std::string message = "injected at " + std::to_string(n);
    const std::map<std::string, std::string> env = {{"TALLYPORT_FAULT", std::to_string(n) + ":" + message}};
    auto r = testsupport::RunProgram(testsupport::HookedTallyportBinary(), args, env);
    EXPECT_EQ(r.exit_code, 1) << n;
    EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.out << r.err;
    r = testsupport::RunTallyport(args, env);
    EXPECT_EQ(r.exit_code, 0) << n << r.out << r.err;
  }
  auto r = testsupport::RunTallyport(args, {{"TALLYPORT_KILL_AT", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Any other server text is a SQL Server network name: the login goes to the ODBC
// driver registered as "SQL Server" (here a stand-in for FreeTDS that logs every
// login), and statements are answered there: @@OPTIONS is SQL Server's own, which the
// embedded engine does not know.
TEST(Layer, ANetworkNameGoesToSqlServer) {
  TempDir d;
  const std::string logins = d.path() + "/logins";
  std::ofstream(d.path() + "/odbcinst.ini") << "[SQL Server]\nDriver=" << FAKE_TDS_DRIVER << "\n";
  setenv("ODBCSYSINI", d.path().c_str(), 1);
  setenv("TALLYPORT_SERVERS", (d.path() + "/servers").c_str(), 1);
  setenv("FAKE_TDS_LOG", logins.c_str(), 1);
  setenv("FAKE_TDS_PASSWORD", "pw", 1);
  {
    db::Connection cn;
    cn.Open(Conn("dbhost", "olap", "pw"));
    auto rs = db::Recordset::Create();
    rs->Open("select @@options as o", cn);
    EXPECT_EQ(rs->Field("o").ToText(), "5432");
    rs->Close();
  }
  std::ifstream in(logins);
  std::string login;
  ASSERT_TRUE(std::getline(in, login)) << "the driver was never asked to log in";
  EXPECT_NE(login.find("SERVER=dbhost;"), std::string::npos) << login;
  EXPECT_NE(login.find("DATABASE=olap"), std::string::npos) << login;
  for (const char* v : {"ODBCSYSINI", "TALLYPORT_SERVERS", "FAKE_TDS_LOG", "FAKE_TDS_PASSWORD"}) unsetenv(v);
}

}  // namespace
