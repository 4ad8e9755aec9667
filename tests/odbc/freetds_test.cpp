// The ODBC engine against a driver that answers as FreeTDS 1.3 does (fake_tds_driver.cpp,
// loaded by the real unixODBC driver manager): the keys FreeTDS needs are added once
// the driver has named itself, a non-ASCII password logs in, a value with '}' is
// refused before 1.4, server messages lose the driver's prefix and keep each other's
// company, an error raised after rows is not lost, and the run locks are SQL Server's
// application locks.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/ado.h"
#include "db/engine.h"
#include "db/error_texts.h"
#include "db/extraction_connections.h"
#include "db/odbc/connection.h"
#include "db/server_names.h"
#include "db/sqltext.h"
#include "tests/odbc/procedure_calls.h"
#include "tests/support/errors.h"
#include "tests/support/fixture.h"

namespace {

class FakeFreeTds : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() + "/connections.log";
    setenv("FAKE_TDS_LOG", log_.c_str(), 1);
    setenv("FAKE_TDS_PASSWORD", "s3cret", 1);
    unsetenv("FAKE_TDS_VERSION");
    db::odbc::TEST_ForgetDrivers();
  }
  void TearDown() override {
    for (const char* v : {"FAKE_TDS_LOG", "FAKE_TDS_PASSWORD", "FAKE_TDS_VERSION", "TALLYPORT_ODBC_DRIVER"})
      unsetenv(v);
  }
  // The component's text for the analysis database, through the fake driver.
  static std::string Text(const std::string& password, const std::string& database = "OLAPDB") {
    return "Provider=sqloledb;SERVER=dbhost;UID=sa;PWD=" + db::ConnValue(password) + ";DATABASE=" + database;
  }
  std::vector<std::string> Logins() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static db::Error ErrorOf(const std::function<void()>& f) { return testsupport::Thrown<db::Error>(f); }

  testsupport::TempDir dir_;
  std::string log_;
};

// FreeTDS is known from its library before anything is sent: its keys go with the
// first login.
TEST_F(FakeFreeTds, KeysGoWithTheFirstLogin) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  db::odbc::OpenOdbcSession(Text("s3cret"));
  db::odbc::OpenOdbcSession(Text("s3cret"));
  std::vector<std::string> logins = Logins();
  ASSERT_EQ(logins.size(), 2u);
  const std::string base = std::string("DRIVER={") + FAKE_TDS_DRIVER + "};SERVER=dbhost;UID=sa;PWD=s3cret;DATABASE=OLAPDB";
  EXPECT_EQ(logins[0], base + ";TDS_Version=7.4;ClientCharset=UTF-8");
  EXPECT_EQ(logins[1], logins[0]);
}

TEST_F(FakeFreeTds, NonAsciiPasswordLogsInThroughTheWideCall) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  setenv("FAKE_TDS_PASSWORD", "密码ü", 1);
  auto s = db::odbc::OpenOdbcSession(Text("密码ü"));
  auto c = s->Query("select 1");
  std::vector<com::Variant> row;
  ASSERT_TRUE(c->Next(&row));
  EXPECT_EQ(row[0].ToDouble(), 1);
}

// A failed login of sa counts against the login's lock-out policy: a value FreeTDS
// before 1.4 would misread is refused from what the driver's library says of itself,
// before any login, and never quoted.
TEST_F(FakeFreeTds, BraceInAValueRefusedBeforeAnyLoginBeforeFreeTds14) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  setenv("FAKE_TDS_PASSWORD", "a}b", 1);
  db::Error refused = ErrorOf([&] { db::odbc::OpenOdbcSession(Text("a}b")); });
  EXPECT_NE(std::string(refused.what()).find("FreeTDS before 1.4"), std::string::npos) << refused.what();
  EXPECT_EQ(std::string(refused.what()).find("a}b"), std::string::npos);
  EXPECT_TRUE(Logins().empty());
  // FreeTDS 1.4 reads such a value: the login is sent.
  db::odbc::TEST_ForgetDrivers();
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER_14, 1);
  try {
    db::odbc::OpenOdbcSession(Text("a}b"));
  } catch (const db::Error& e) {
    EXPECT_EQ(std::string(e.what()).find("FreeTDS before 1.4"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Logins().size(), 1u);
  // What a library file says of itself.
  EXPECT_EQ(db::odbc::LibraryFacts(FAKE_TDS_DRIVER)->version, "1.3.17");
  EXPECT_EQ(db::odbc::LibraryFacts(FAKE_TDS_DRIVER_14)->version, "1.4.1");
  EXPECT_FALSE(db::odbc::LibraryFacts(dir_.path() + "/nosuch.so"));
}

TEST_F(FakeFreeTds, ServerMessagesJoinedWithoutThePrefix) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  // Both records of a wrong database, whichever order the driver and driver manager
  // leave them in.
  db::Error login = ErrorOf([&] { db::odbc::OpenOdbcSession(Text("s3cret", "nosuch")); });
  const std::string text = login.what();
  EXPECT_NE(text.find("Cannot open database \"nosuch\" requested by the login. The login failed."), std::string::npos)
      << text;
  EXPECT_NE(text.find("Login failed for user 'sa'."), std::string::npos) << text;
  EXPECT_EQ(text.find("[FreeTDS]"), std::string::npos) << text;
  EXPECT_TRUE(login.native() == 4060 || login.native() == 18456) << login.native();

  auto s = db::odbc::OpenOdbcSession(Text("s3cret"));
  db::Error remote = ErrorOf([&] { s->Execute("openrowset fails"); });
  EXPECT_STREQ(remote.what(),
               "Cannot initialize the data source object of OLE DB provider \"SQLNCLI11\" for linked server "
               "\"(null)\". OLE DB provider \"SQLNCLI11\" for linked server \"(null)\" returned message \"Login "
               "timeout expired\".");
  EXPECT_EQ(remote.native(), 7303);
}

// FreeTDS returns an error raised after rows with SQL_NO_DATA from SQLMoreResults. The
// engine reads the records that come with the end of the results (ErrorFromRecords);
// unixODBC before 2.3.12 does not hand such records on, so through it the error is
// still lost: this test shows which holds for the driver manager it runs with.
TEST_F(FakeFreeTds, ErrorAfterRowsReachesTheEngineWhereTheDriverManagerPassesIt) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  auto s = db::odbc::OpenOdbcSession(Text("s3cret"));
  bool raised = false;
  try {
    s->Execute("rows then error");
  } catch (const db::Error& e) {
    raised = true;
    EXPECT_STREQ(e.what(), "no es bueno");
    EXPECT_EQ(e.native(), 50000);
  }
  if (!raised) GTEST_SKIP() << "this driver manager drops the records that come with SQL_NO_DATA (unixODBC < 2.3.12)";
}

// A name of the server catalog may stand for a SQL Server with its connection
// options: every role's connection (and so check's) gets its host and port, driver,
// encryption, trust and login time-out, while the short name is what the component
// carries.
TEST_F(FakeFreeTds, CatalogEntryGivesEveryConnectionItsOptions) {
  setenv("TALLYPORT_SERVERS", (dir_.path() + "/servers").c_str(), 1);
  const std::string timeouts = dir_.path() + "/timeouts";
  setenv("FAKE_TDS_TIMEOUTS", timeouts.c_str(), 1);
  db::RegisterSqlServer("ACC", std::string("SERVER=dbhost,14330;DRIVER=") + FAKE_TDS_DRIVER +
                                   ";Encrypt=yes;TrustServerCertificate=yes;LoginTimeout=30",
                        false);
  EXPECT_FALSE(db::EmbeddedServerDir("acc"));
  for (auto [cls, role] : {std::pair{db::ClassKind::CashVouch, db::Role::Acc},
                           std::pair{db::ClassKind::CashVouch, db::Role::Sys},
                           std::pair{db::ClassKind::Summary, db::Role::Olap}})
    db::odbc::OpenOdbcSession(db::ConnectionString(cls, role, "ACC", "s3cret", "vxdata_001_2006"));
  const std::string head = std::string("DRIVER={") + FAKE_TDS_DRIVER + "};SERVER=dbhost,14330;UID=sa;PWD=s3cret;";
  const std::string tail = ";Encrypt=yes;TrustServerCertificate=yes;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=require";
  EXPECT_EQ(Logins(), (std::vector<std::string>{head + "DATABASE=vxdata_001_2006" + tail, head + "database=vxsystem" + tail,
                                                head + "DATABASE=vxdata_001_2006" + tail}));
  std::ifstream in(timeouts);
  std::vector<std::string> seconds;
  for (std::string line; std::getline(in, line);) seconds.push_back(line);
  EXPECT_EQ(seconds, (std::vector<std::string>{"30", "30", "30"}));
  // Only connection options belong in an entry; a SQL Server entry needs its host.
  EXPECT_NE(std::string(ErrorOf([] { db::RegisterSqlServer("X", "SERVER=a;PWD=x", false); }).what()).find("'PWD'"),
            std::string::npos);
  EXPECT_NE(std::string(ErrorOf([] { db::RegisterSqlServer("X", "DRIVER=d", false); }).what()).find("SERVER"),
            std::string::npos);
  unsetenv("FAKE_TDS_TIMEOUTS");
  unsetenv("TALLYPORT_SERVERS");
}

using odbctest::Scalar;

// The fake server runs a batch as SQL Server does: SET state per connection, a
// statement it cannot compile runs none of the batch, a batch-aborting error stops it
// at the failing statement.
TEST_F(FakeFreeTds, BatchesRunAsTheServerRunsThem) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  auto a = db::odbc::OpenOdbcSession(Text("s3cret")), b = db::odbc::OpenOdbcSession(Text("s3cret"));
  EXPECT_EQ(Scalar(*a, "select @@options as o"), 5432);
  db::Error compile = ErrorOf([&] { a->Execute("set nocount on; select nothing readable"); });
  EXPECT_EQ(compile.native(), 102);
  EXPECT_EQ(Scalar(*a, "select @@options as o"), 5432);
  db::Error aborted = ErrorOf([&] { a->Execute("set nocount on; select convert(int, 'x'); set nocount off"); });
  EXPECT_EQ(aborted.native(), 245);
  EXPECT_EQ(Scalar(*a, "select @@options as o"), 5432 | 512);
  EXPECT_EQ(Scalar(*b, "select @@options as o"), 5432);
  a->Execute("exec sp_executesql N'set nocount off'");
  EXPECT_EQ(Scalar(*a, "select @@options as o"), 5432 | 512);
}

// No statement of the engine changes a session option beyond itself: the run lock
// leaves NOCOUNT as the login had it.
TEST_F(FakeFreeTds, SessionOptionsLeftAsFound) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  setenv("FAKE_TDS_LOCKS", dir_.path().c_str(), 1);
  for (long login : {5432L, 5432L | 512L}) {
    setenv("FAKE_TDS_OPTIONS", std::to_string(login).c_str(), 1);
    auto s = db::odbc::OpenOdbcSession(Text("s3cret"));
    auto held = s->TryLock("Temp_Etl_GL_Sum", db::LockScope::Database, 0);
    ASSERT_TRUE(held);
    held.reset();
    EXPECT_EQ(Scalar(*s, "select @@options as o"), login);
  }
  unsetenv("FAKE_TDS_OPTIONS");
  unsetenv("FAKE_TDS_LOCKS");
}

// A written-back row that has gone, or a key that changed several rows, fails the run
// whatever NOCOUNT the login started with, and after a run lock was taken.
TEST_F(FakeFreeTds, WriteBackChecksHoldUnderEitherNocount) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  setenv("FAKE_TDS_LOCKS", dir_.path().c_str(), 1);
  const std::vector<std::pair<std::string, com::Variant>> change{{"cName", com::Variant::Text("x")}};
  for (long login : {5432L, 5432L | 512L}) {
    setenv("FAKE_TDS_OPTIONS", std::to_string(login).c_str(), 1);
    auto s = db::odbc::OpenOdbcSession(Text("s3cret"));
    auto held = s->TryLock("Temp_Etl_GL_Sum", db::LockScope::Database, 0);
    struct Case {
      const char* table;
      std::string error;  // "": the row is written
    } cases[] = {{"one", ""},
                 {"gone", db::errors::RowNotLocated().what()},
                 {"twin", db::errors::KeyNotUnique("twin", 2).what()}};
    for (const Case& c : cases) {
      db::UpdateTarget target{c.table, {"id"}};
      std::string error;
      try {
        s->UpdateRow(target, {com::Variant::I4(1)}, change);
      } catch (const db::Error& e) {
        error = e.what();
      }
      EXPECT_EQ(error, c.error) << c.table << " under options " << login;
    }
  }
  unsetenv("FAKE_TDS_OPTIONS");
  unsetenv("FAKE_TDS_LOCKS");
}

// A call runs the procedure as a call of it alone would: a statement-level error does
// not stop it, every error keeps its number, state and text (provider messages too),
// an error after the last rows or one that ends the batch is not lost, and no
// transaction stays open after a failed call. The session goes on.
TEST_F(FakeFreeTds, ProceduresRunAsWritten) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  odbctest::ExpectProceduresRunAsWritten(
      [] { return db::odbc::OpenOdbcSession(Text("s3cret")); },
      {
          {"ok_proc", {}, "", "", ""},
          {"nocount_proc", {}, "", "", ""},
          {"failing_proc", {50000}, "42000", "the site's failure", ""},
          {"runs_on_proc", {547}, "23000", "conflicted with the FOREIGN KEY constraint", "ran on"},
          {"tran_proc", {50000}, "42000", "left open", ""},
          {"openrowset_proc", {7303}, "42000", "returned message \"Login timeout expired\"", ""},
          {"aborting_proc", {245}, "", "", ""},
      });
}

// What a session's writes left on the fake server, in the order they were done.
std::vector<std::string> Journal(db::Session& s) {
  std::vector<std::string> out;
  auto c = s.Query("select entry from journal");
  std::vector<com::Variant> row;
  while (c->Next(&row)) out.push_back(row.at(0).ToText());
  return out;
}

std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

db::BatchWrite Write(const std::string& sql) { return {sql, {}, {}, {}}; }
db::BatchWrite WriteBack(const std::string& table, int id) {
  return {"", {table, {"id"}}, {com::Variant::I4(id)}, {{"cName", com::Variant::Text("x")}}};
}

// A batch of writes is one request to SQL Server and ends as the same writes sent one
// by one end: the same writes done in the same order, the same error (number, state,
// text) at the same write, none after it; under either NOCOUNT, leaving the session's
// options as the login had them.
TEST_F(FakeFreeTds, WriteBatchEndsAsTheWritesSentOneByOne) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  const std::string batches = dir_.path() + "/batches";
  setenv("FAKE_TDS_BATCHES", batches.c_str(), 1);
  struct Case {
    const char* name;
    std::vector<db::BatchWrite> writes;
    bool one_request;  // whatever the driver manager: the batch tells where it stopped
  } cases[] = {
      {"all done", {Write("insert into t values (1)"), WriteBack("one", 1), Write("insert into t values (2);")}, true},
      {"statement-level error", {Write("insert into t values (1)"), Write("insert into fk values (2)"),
                                 Write("insert into t values (3)")}, true},
      {"error that ends the batch", {Write("insert into t values (1)"), Write("insert into t values ('x')"),
                                     Write("insert into t values (3)")}, false},
      {"row gone", {Write("insert into t values (1)"), WriteBack("gone", 1), Write("insert into t values (3)")}, true},
      {"key finds two rows", {WriteBack("one", 1), WriteBack("twin", 2), Write("insert into t values (3)")}, true},
      {"last write fails", {Write("insert into t values (1)"), Write("insert into fk values (2)")}, true},
      {"a write ending in a comment", {Write("insert into t values (1) -- the first"), Write("insert into fk values (2)"),
                                       Write("insert into t values (3)")}, true},
      {"a write that does not compile", {Write("insert into t values (1)"), Write("insert nonsense"),
                                         Write("insert into t values (3)")}, false},
  };
  for (long login : {5432L, 5432L | 512L}) {
    setenv("FAKE_TDS_OPTIONS", std::to_string(login).c_str(), 1);
    for (const Case& c : cases) {
      const std::string what = std::string(c.name) + " under options " + std::to_string(login);
      auto one_by_one = db::odbc::OpenOdbcSession(Text("s3cret"));
      auto batched = db::odbc::OpenOdbcSession(Text("s3cret"));
      std::optional<db::Error> expected, got;
      try {
        one_by_one->Session::ExecuteBatch(c.writes);
      } catch (const db::Error& e) {
        expected = e;
      }
      std::filesystem::remove(batches);
      int requests = 0;
      try {
        requests = batched->ExecuteBatch(c.writes);
      } catch (const db::Error& e) {
        got = e;
      }
      const size_t sent = LinesOf(batches).size();
      ASSERT_EQ(got.has_value(), expected.has_value()) << what << ": " << (got ? got->what() : expected->what());
      if (expected) {
        EXPECT_STREQ(got->what(), expected->what()) << what;
        EXPECT_EQ(got->native(), expected->native()) << what;
        EXPECT_EQ(got->sqlstate(), expected->sqlstate()) << what;
      } else {
        EXPECT_EQ(requests, 1) << what;
      }
      if (c.one_request) {
        EXPECT_EQ(sent, 1u) << what;
      }
      EXPECT_EQ(Journal(*batched), Journal(*one_by_one)) << what;
      EXPECT_FALSE(Journal(*batched).empty()) << what;
      EXPECT_EQ(Scalar(*batched, "select @@options as o"), login) << what;
    }
  }
  unsetenv("FAKE_TDS_OPTIONS");
  // SQL Server takes 2,100 parameters in a request: 1,001 written-back rows of two
  // bound values each go as two requests, every row written.
  std::vector<db::BatchWrite> many(1001, WriteBack("one", 1));
  auto s = db::odbc::OpenOdbcSession(Text("s3cret"));
  std::filesystem::remove(batches);
  EXPECT_EQ(s->ExecuteBatch(many), 2);
  EXPECT_EQ(LinesOf(batches).size(), 2u);
  EXPECT_EQ(Journal(*s).size(), many.size());
  unsetenv("FAKE_TDS_BATCHES");
}

// Look-ups sent together are one request, each query's rows handed on in order; a
// query that fails stops the batch there, after the ones before it were read.
TEST_F(FakeFreeTds, LookUpsGoAsOneBatch) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  const std::string batches = dir_.path() + "/batches";
  setenv("FAKE_TDS_BATCHES", batches.c_str(), 1);
  for (long login : {5432L, 5432L | 512L}) {
    setenv("FAKE_TDS_OPTIONS", std::to_string(login).c_str(), 1);
    auto s = db::odbc::OpenOdbcSession(Text("s3cret"));
    std::vector<std::string> got;
    auto read = [&](size_t i, db::Cursor& c) {
      std::vector<com::Variant> row;
      while (c.Next(&row)) got.push_back(std::to_string(i) + " " + c.columns().at(0) + "=" + row.at(0).ToText());
    };
    std::filesystem::remove(batches);
    EXPECT_EQ(s->QueryBatch({"select 7 as a", "select @@options as o", "select 9 as b"}, read), 1);
    EXPECT_EQ(LinesOf(batches).size(), 1u);
    EXPECT_EQ(got, (std::vector<std::string>{"0 a=7", "1 o=" + std::to_string(login), "2 b=9"}));
    got.clear();
    EXPECT_THROW(s->QueryBatch({"select 7 as a", "select convert(int, 'x')", "select 9 as b"}, read), db::Error);
    EXPECT_EQ(got, (std::vector<std::string>{"0 a=7"}));
    // A text that is not one select goes alone: its results could not be told apart.
    std::filesystem::remove(batches);
    got.clear();
    EXPECT_EQ(s->QueryBatch({"select 7 as a", "select 8 as b; select 9 as c"}, read), 2);
    EXPECT_EQ(LinesOf(batches).size(), 2u);
    EXPECT_EQ(got, (std::vector<std::string>{"0 a=7", "1 b=8"}));
    EXPECT_EQ(Scalar(*s, "select @@options as o"), login);
  }
  unsetenv("FAKE_TDS_OPTIONS");
  unsetenv("FAKE_TDS_BATCHES");
}

}  // namespace

namespace {

// The run locks on SQL Server: application locks taken with sp_getapplock, owned by
// the session, in tempdb for a lock of the whole server, released by the run or with
// its connection; another holder is waited for; what the server refuses is reported.
class FakeFreeTdsLocks : public FakeFreeTds {
 protected:
  void SetUp() override {
    FakeFreeTds::SetUp();
    locks_ = dir_.path() + "/locks";
    std::filesystem::create_directories(locks_);
    trace_ = dir_.path() + "/trace.txt";
    setenv("FAKE_TDS_LOCKS", locks_.c_str(), 1);
    setenv("TALLYPORT_TRACE", trace_.c_str(), 1);
    setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  }
  void TearDown() override {
    for (const char* v : {"FAKE_TDS_LOCKS", "TALLYPORT_TRACE", "FAKE_TDS_APPLOCK_RESULT", "FAKE_TDS_APPLOCK_DENIED"})
      unsetenv(v);
    FakeFreeTds::TearDown();
  }
  std::unique_ptr<db::Connection> Open(const std::string& database = "OLAPDB") {
    auto cn = std::make_unique<db::Connection>();
    cn->Open(Text("s3cret", database));
    return cn;
  }
  std::vector<std::string> Traced() const {
    std::vector<std::string> lines;
    std::ifstream in(trace_);
    for (std::string line; std::getline(in, line);)
      if (line.find("applock") != std::string::npos) lines.push_back(line);
    return lines;
  }

  std::string locks_, trace_;
};

TEST_F(FakeFreeTdsLocks, TakenInTheirDatabaseOwnedByTheSessionAndReleased) {
  auto a = Open(), b = Open(), other_db = Open("OTHERDB");
  const std::string stage = "tempdb..Temp_ETL_GL_CashVouch_O'Neil";
  auto held = a->session().TryLock(stage, db::LockScope::Server, 0);
  ASSERT_TRUE(held);
  // A lock of the server is one for every database; another session does not get it.
  EXPECT_FALSE(b->session().TryLock(stage, db::LockScope::Server, 0));
  EXPECT_FALSE(other_db->session().TryLock(stage, db::LockScope::Server, 0));
  // A lock of the database is one for that database only.
  auto facts = a->session().TryLock("Temp_Etl_GL_Sum", db::LockScope::Database, 0);
  ASSERT_TRUE(facts);
  EXPECT_FALSE(b->session().TryLock("Temp_Etl_GL_Sum", db::LockScope::Database, 0));
  EXPECT_TRUE(other_db->session().TryLock("Temp_Etl_GL_Sum", db::LockScope::Database, 0));
  // Released while the session goes on: the next one gets it at once.
  held.reset();
  EXPECT_TRUE(b->session().TryLock(stage, db::LockScope::Server, 0));
  // The end of the session releases what it held; the lock outliving its session is harmless.
  a->Close();
  EXPECT_TRUE(b->session().TryLock("Temp_Etl_GL_Sum", db::LockScope::Database, 0));
  facts.reset();

  const std::string resource = "@Resource=N'tempdb..Temp_ETL_GL_CashVouch_O''Neil'";
  const std::vector<std::string> traced = Traced();
  ASSERT_GE(traced.size(), 5u);
  EXPECT_EQ(traced[0], "declare @r int; exec @r=tempdb..sp_getapplock " + resource +
                           ", @LockMode='Exclusive', @LockOwner='Session', @LockTimeout=0; select @r as r");
  EXPECT_EQ(traced[3], "declare @r int; exec @r=sp_getapplock @Resource=N'Temp_Etl_GL_Sum', "
                       "@LockMode='Exclusive', @LockOwner='Session', @LockTimeout=0; select @r as r");
  EXPECT_NE(std::find(traced.begin(), traced.end(),
                      "exec tempdb..sp_releaseapplock " + resource + ", @LockOwner='Session'"),
            traced.end());
}

// What sp_getapplock returns: granted (0, or 1 after waiting), still held (-1), or a
// refusal (cancelled, chosen as deadlock victim, a call the server found wrong),
// which is reported with its code.
TEST_F(FakeFreeTdsLocks, TheServersReturnCodeDecides) {
  auto cn = Open();
  struct Case {
    const char* code;
    bool granted;
    const char* error;  // "" for none
  } cases[] = {
      {"0", true, ""},
      {"1", true, ""},
      {"-1", false, ""},
      {"-2", false, "sp_getapplock refused the lock Temp_Etl_GL_Sum (-2)"},
      {"-3", false, "sp_getapplock refused the lock Temp_Etl_GL_Sum (-3)"},
      {"-999", false, "sp_getapplock refused the lock Temp_Etl_GL_Sum (-999)"},
  };
  for (const Case& c : cases) {
    setenv("FAKE_TDS_APPLOCK_RESULT", c.code, 1);
    std::unique_ptr<db::HeldLock> held;
    std::string error;
    try {
      held = cn->session().TryLock("Temp_Etl_GL_Sum", db::LockScope::Database, 0);
    } catch (const db::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(held != nullptr, c.granted) << c.code;
    EXPECT_EQ(error, c.error) << c.code;
  }
}

TEST_F(FakeFreeTdsLocks, AServerErrorReachesTheRunWithItsText) {
  auto cn = Open();
  setenv("FAKE_TDS_APPLOCK_DENIED", "1", 1);
  db::RunLock lock;
  db::Error e = ErrorOf([&] { lock.Take(*cn, "Temp_Etl_GL_Sum", db::LockScope::Database, "the fact rows"); });
  EXPECT_STREQ(e.what(),
               "The EXECUTE permission was denied on the object 'sp_getapplock', database 'mssqlsystemresource', "
               "schema 'sys'.");
  EXPECT_EQ(e.native(), 229);
}

// A run waits for the lock another process holds, in short waits the server ends
// (-1), and goes on once it is granted; it does not wait once the holder is gone.
TEST_F(FakeFreeTdsLocks, ARunWaitsForAnotherProcessHoldingTheLock) {
  int held_pipe[2], release_pipe[2];
  ASSERT_EQ(pipe(held_pipe), 0);
  ASSERT_EQ(pipe(release_pipe), 0);
  const std::string stage = "tempdb..Temp_ETL_GL_CashVouch_7";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(held_pipe[0]);
    close(release_pipe[1]);  // a test that ends early ends this wait too
    int status = 1;
    try {
      auto cn = Open();
      db::RunLock lock;
      lock.Take(*cn, stage, db::LockScope::Server, "the staging table");
      char c = 'h';
      if (write(held_pipe[1], &c, 1) == 1 && read(release_pipe[0], &c, 1) == 1) status = 0;
      lock.Release();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "holder: %s\n", e.what());
    }
    _exit(status);
  }
  close(held_pipe[1]);
  close(release_pipe[0]);
  char c = 0;
  ASSERT_EQ(read(held_pipe[0], &c, 1), 1);
  // The run must still be waiting when the holder is told to let go: the countdown
  // starts once the run has logged in and asks for the lock, however long its login
  // took, and the release is marked before it is sent.
  std::atomic<bool> taking{false}, released{false};
  std::thread releaser([&] {
    while (!taking) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    char r = 'r';
    released = true;
    EXPECT_EQ(write(release_pipe[1], &r, 1), 1);
  });
  std::string error;
  try {
    auto cn = Open();
    const auto start = std::chrono::steady_clock::now();
    db::RunLock lock;
    taking = true;
    lock.Take(*cn, stage, db::LockScope::Server, "the staging table");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(released) << "the lock was granted while another process held it";
    EXPECT_LT(waited, std::chrono::seconds(20));
  } catch (const std::exception& e) {
    error = e.what();
  }
  taking = true;  // a login that failed ends the releaser's wait too
  releaser.join();
  EXPECT_EQ(error, "");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(held_pipe[0]);
  close(release_pipe[1]);
  // First a request that does not wait, then requests of 250 ms while it is held;
  // the lock was released at the end of the run.
  std::vector<std::string> mine;
  for (const std::string& line : Traced())
    if (line.find("Temp_ETL_GL_CashVouch_7") != std::string::npos) mine.push_back(line);
  ASSERT_GE(mine.size(), 4u);  // the holder's request and release are traced in the same file
  const auto waits = std::count_if(mine.begin(), mine.end(), [](const std::string& l) {
    return l.find("@LockTimeout=250;") != std::string::npos;
  });
  EXPECT_GE(waits, 2) << testing::PrintToString(mine);
  EXPECT_EQ(mine.back(), "exec tempdb..sp_releaseapplock @Resource=N'tempdb..Temp_ETL_GL_CashVouch_7', @LockOwner='Session'");
  auto next = Open();
  EXPECT_TRUE(next->session().TryLock(stage, db::LockScope::Server, 0));
}

}  // namespace
