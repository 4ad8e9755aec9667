// The data layer's own guarantees over the embedded engine: the shared suite
// (data_layer_suite.h) with SQL Server's error texts, untyped columns, tempdb's
// texts, the server procedures, OPENROWSET's login, the trace, and two processes
// writing one server without damaging it.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <thread>
#include <functional>

#include <gtest/gtest.h>

#include "db/ado.h"
#include "db/connstr.h"
#include "db/conventions.h"
#include "db/fault.h"
#include "db/spool.h"
#include "db/sqlite/server.h"
#include "db/trace.h"
#include "tests/db/data_layer_suite.h"
#include "tests/support/connect.h"
#include "tests/support/errors.h"
#include "tests/support/fixture.h"

namespace {

using testsupport::EmbeddedServer;
using testsupport::Rows;
using testsupport::TempDir;

using testsupport::Conn;
const auto ErrorOf = testsupport::ErrorOf<com::Error>;

using datalayer::Failure;
const datalayer::Engine kEmbedded{
    "embedded",
    [](const EmbeddedServer& store, const std::string& db) { return Conn(store.dir(), db); },
    nullptr,
    {
        {Failure::MissingTable, "Invalid object name 'Missing'."},
        {Failure::QueryOfMissingTable, "Invalid object name 'Missing'."},
        {Failure::TableExists, "There is already an object named 'T' in the database."},
        {Failure::DuplicateKey, "Violation of PRIMARY KEY constraint 'PK_T'. Cannot insert duplicate key in object 'dbo.T'."},
        {Failure::NullInNotNull,
         "Cannot insert the value NULL into column 'Code_No', table 'olap.dbo.T'; column does not allow nulls. "
         "INSERT fails."},
        {Failure::MissingColumn, "Invalid column name 'nosuch'."},
        {Failure::Syntax, "unsupported in the embedded engine: the statement selec"},
        {Failure::MissingProcedure, "Could not find stored procedure 'nosuch'."},
    },
    true,
    "",
    false,
};
using datalayer::DataLayer;
INSTANTIATE_TEST_SUITE_P(Embedded, DataLayer, ::testing::Values(kEmbedded), datalayer::EngineName);

// A column declared without a type reads by the value it holds (the other columns
// are read by their types on every engine: tests/db/data_layer_suite.h).
TEST(Layer, AColumnWithoutATypeReadsByItsValue) {
  TempDir d;
  EmbeddedServer s(d.path());
  s.Exec("olap", "create table v (u); insert into v values (3.25), ('x'), (NULL);");
  db::Connection cn;
  cn.Open(Conn(s.dir(), "olap"));
  auto rs = db::Recordset::Create();
  rs->Open("select u from v", cn, 2);
  EXPECT_EQ(rs->Field("u").type(), com::VT_R8);
  EXPECT_EQ(rs->Field("u").ToText(), "3.25");
  rs->MoveNext();
  EXPECT_EQ(rs->Field("u").ToText(), "x");
  rs->MoveNext();
  EXPECT_TRUE(rs->Field("u").IsNull());
}

// The failures every engine has are in tests/db/data_layer_suite.h; tempdb is the
// embedded server's own.
TEST(Layer, DroppingAMissingTempdbTableReadsAsSqlServersText) {
  TempDir d;
  EmbeddedServer s(d.path());
  s.Exec("olap", "SELECT 1");
  db::Connection cn;
  cn.Open(Conn(s.dir(), "olap"));
  EXPECT_EQ(ErrorOf([&] { cn.Execute("drop table tempdb..Missing"); }),
            "Cannot drop the table 'Missing', because it does not exist or you do not have permission.");
  cn.Execute("create table tempdb..Present (n int)");
  cn.Execute("drop table tempdb..Present");
  EXPECT_FALSE(s.TableExists("tempdb", "Present"));
}

TEST(Layer, AServerNameThatIsNoDirectoryGoesToSqlServer) {
  TempDir d;
  db::Connection cn;
  // Not a directory: a network name for the ODBC path, which fails with its own text.
  std::string text = ErrorOf([&] { cn.Open(Conn(d.path() + "/nosuch", "olap")); });
  EXPECT_FALSE(text.empty());
  EXPECT_FALSE(cn.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(d.path() + "/nosuch"));
  EXPECT_EQ(ErrorOf([&] { cn.Open("SERVER={unclosed;UID=sa"); }),
            db::kMalformedConnectionString);
}

TEST(Layer, ProceduresAreInstalledCheckedAndRecorded) {
  TempDir d;
  EmbeddedServer s(d.path());
  s.Exec("olap", "SELECT 1");
  db::sqlite::InitServer(s.dir(), "olap-pw");
  db::Connection cn;
  cn.Open(Conn(s.dir(), "olap", "olap-pw"));
  auto call = [&](const std::string& proc, std::vector<std::pair<std::string, std::string>> args,
                  int size_of_first = 20) {
    db::Command cmd;
    cmd.SetActiveConnection(&cn);
    cmd.SetCommandTimeout(1800);
    cmd.SetCommandType(4);
    cmd.SetCommandText(proc);
    int sizes[] = {size_of_first, 50, 3, 4, 10, 10};
    for (size_t i = 0; i < args.size(); ++i)
      cmd.Append(db::Command::CreateParameter(args[i].first, 200, 1, sizes[i], com::Variant::Text(args[i].second)));
    cmd.Execute();
  };
  std::vector<std::pair<std::string, std::string>> qcbl = {
      {"@sAccServer", "acc"},     {"@sAccPwd", "secret"},     {"@sAccZtNo", "001"},
      {"@sAccYear", "2006"},      {"@sStartDate", "2006-04-01"}, {"@sEndDate", "2006-04-01"}};
  EXPECT_EQ(ErrorOf([&] { call("sp_gl_qcbl", qcbl); }), "Could not find stored procedure 'sp_gl_qcbl'.");
  EXPECT_EQ(ErrorOf([&] { db::sqlite::InstallProcedures(s.dir(), "wrong", "olap"); }), "Login failed for user 'sa'.");
  db::sqlite::InstallProcedures(s.dir(), "olap-pw", "olap");
  db::sqlite::InstallProcedures(s.dir(), "olap-pw", "olap");  // again: no harm

  call("SP_GL_QCBL", qcbl);
  auto ye = qcbl;
  ye.erase(ye.begin() + 4);  // no start date
  call("Sp_Gl_QcBlYE", ye);
  // A value longer than its parameter is refused by the command, naming it; the
  // server sees no call.
  auto long_server = qcbl;
  long_server[0].second = "a-server-name-of-21-c";
  std::string text = ErrorOf([&] { call("sp_gl_qcbl", long_server); });
  EXPECT_EQ(text.rfind("String or binary data would be truncated.", 0), 0u) << text;
  EXPECT_NE(text.find("@sAccServer"), std::string::npos) << text;
  // The server checks what the command does not: sizes it declares, names, count.
  EXPECT_NE(ErrorOf([&] { call("sp_gl_qcbl", long_server, 40); }).find("truncated"), std::string::npos);
  EXPECT_NE(ErrorOf([&] { call("Sp_Gl_QcBlYE", qcbl); }).find("too many or too few arguments"), std::string::npos);
  auto misnamed = ye;
  misnamed[2].first = "@sZtNo";
  EXPECT_EQ(ErrorOf([&] { call("Sp_Gl_QcBlYE", misnamed); }),
            "'@sZtNo' is not a parameter for procedure 'Sp_Gl_QcBlYE'.");
  EXPECT_EQ(s.Query("olap", "select seq, name, args from tp_procedure_calls order by seq"),
            (Rows{{"1", "SP_GL_QCBL",
                   "@sAccServer=acc,@sAccPwd=***,@sAccZtNo=001,@sAccYear=2006,@sStartDate=2006-04-01,"
                   "@sEndDate=2006-04-01"},
                  {"2", "Sp_Gl_QcBlYE", "@sAccServer=acc,@sAccPwd=***,@sAccZtNo=001,@sAccYear=2006,@sEndDate=2006-04-01"}}));
}

TEST(Layer, OpenrowsetLogsIntoTheNamedServer) {
  TempDir d;
  EmbeddedServer olap(d.path() + "/olap-srv"), acc(d.path() + "/acc-srv");
  olap.Exec("olap", "create table dest (ccode nvarchar(15), md decimal(18,6))");
  acc.Exec("vxdata_001_2006", "create table gl_cashtable (ccode nvarchar(15), md decimal(18,6));"
                              "insert into gl_cashtable values ('1001', 12.5), ('1002', 0.1);");
  db::sqlite::InitServer(acc.dir(), "acc'pw");
  db::Connection cn;
  cn.Open(Conn(olap.dir(), "olap"));
  auto copy = [&](const std::string& pwd_literal) {
    cn.Execute("insert into dest (ccode,md) SELECT c.ccode,c.md FROM OPENROWSET('SQLOLEDB','" + acc.dir() +
               "';'sa';'" + pwd_literal + "','SELECT * FROM vxdata_001_2006.dbo.gl_cashtable') AS c ");
  };
  EXPECT_EQ(ErrorOf([&] { copy("wrong"); }), "Login failed for user 'sa'.");
  copy("acc''pw");
  EXPECT_EQ(olap.Query("olap", "select ccode, md from dest order by ccode"), (Rows{{"1001", "12.5"}, {"1002", "0.1"}}));
}

TEST(Layer, TheTraceHasEveryStatementInOrderWithoutPasswords) {
  TempDir d;
  EmbeddedServer s(d.path());
  s.Exec("olap", "create table t (k nvarchar(5), n int); insert into t values ('a',1);");
  db::sqlite::InitServer(s.dir(), "p}w");
  std::string trace = d.path() + "/trace.txt";
  setenv("TALLYPORT_TRACE", trace.c_str(), 1);
  {
    db::Connection cn;
    cn.Open(Conn(s.dir(), "olap", "p}w"));
    cn.Execute("update t set n=2\nwhere k='a'");
    auto rs = db::Recordset::Create();
    rs->SetLockType(3);
    rs->Open("select * from t", cn, 2);
    rs->Collect("k", com::Variant::Text("O'B"));
    rs->Update();
    rs->Close();
  }
  unsetenv("TALLYPORT_TRACE");
  EXPECT_EQ(testsupport::ReadFile(trace),
            "DRIVER={SQL Server};SERVER=" + s.dir() + ";UID=sa;PWD=***;DATABASE=olap\n"
            "update t set n=2 where k='a'\n"
            "select * from t\n");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SERVER=s;pwd={a;b}}c};DATABASE=x", "SERVER=s;pwd=***;DATABASE=x"},
      {"UID=sa;PWD = plain", "UID=sa;PWD = ***"},
      {"from openrowset ( 'SQLOLEDB' , 'srv' ; 'sa' ; 'it''s' , 'SELECT 1') as c",
       "from openrowset ( 'SQLOLEDB' , 'srv' ; 'sa' ; '***' , 'SELECT 1') as c"},
      {"a OPENROWSET('SQLOLEDB','s';'sa';'x') b OPENROWSET('SQLOLEDB','s';'sa';'y') c",
       "a OPENROWSET('SQLOLEDB','s';'sa';'***') b OPENROWSET('SQLOLEDB','s';'sa';'***') c"},
      {"select name from sysobjects where name='T'", "select name from sysobjects where name='T'"},
      {"OPENROWSET('SQLOLEDB','unclosed", "OPENROWSET('SQLOLEDB','unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::MaskPasswords(c.in), c.out) << c.in;
}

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

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(s.DbPath("olap").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE; insert into t values (-1)", nullptr, nullptr, nullptr), SQLITE_OK);
  db::Connection cn;
  cn.Open(Conn(s.dir(), "olap"));
  cn.SetCommandTimeout(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { cn.Execute("insert into t (n) values (-2)"); }), "Query timeout expired");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // Released while the next statement waits: it goes through.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  cn.SetCommandTimeout(0);
  EXPECT_EQ(ErrorOf([&] { cn.Execute("insert into t (n) values (-2)"); }), "");
  release.join();
  sqlite3_close(holder);
  EXPECT_EQ(s.Scalar("olap", "select count(*) from t where n<0"), "2");
}

// The real program fails at the operation $TALLYPORT_FAULT names and reports that
// failure as the run's result.
TEST(Layer, TheProgramFailsWhereTheEnvironmentSays) {
  TempDir d;
  EmbeddedServer s(d.path());
  testsupport::CreateAccountSet(s);
  auto args = testsupport::ExtractArgs("summary", s, "2006-03-01", "2006-03-02");
  for (int n : {1, 5}) {
    std::string message = "injected at " + std::to_string(n);
    auto r = testsupport::RunTallyport(args, {{"TALLYPORT_FAULT", std::to_string(n) + ":" + message}});
    EXPECT_EQ(r.exit_code, 1) << n;
    EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(testsupport::RunTallyport(args).exit_code, 0);
}

}  // namespace
