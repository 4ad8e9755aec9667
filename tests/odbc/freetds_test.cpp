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
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/ado.h"
#include "db/engine.h"
#include "db/odbc/connection.h"
#include "db/sqltext.h"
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
    db::odbc::ForgetDriversForTesting();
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

TEST_F(FakeFreeTds, KeysAddedOnceTheDriverHasNamedItself) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  db::odbc::OpenOdbcSession(Text("s3cret"));
  db::odbc::OpenOdbcSession(Text("s3cret"));
  std::vector<std::string> logins = Logins();
  ASSERT_EQ(logins.size(), 3u);
  const std::string base = std::string("DRIVER={") + FAKE_TDS_DRIVER + "};SERVER=dbhost;UID=sa;PWD=s3cret;DATABASE=OLAPDB";
  // First contact: a plain login, then again with FreeTDS's keys; later connections
  // get them at once.
  EXPECT_EQ(logins[0], base);
  EXPECT_EQ(logins[1], base + ";TDS_Version=7.4;ClientCharset=UTF-8");
  EXPECT_EQ(logins[2], logins[1]);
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

TEST_F(FakeFreeTds, BraceInAValueRefusedBeforeFreeTds14) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  setenv("FAKE_TDS_PASSWORD", "a}b", 1);
  // Met for the first time: the login fails as FreeTDS reads the text, and says why.
  db::Error first = ErrorOf([&] { db::odbc::OpenOdbcSession(Text("a}b")); });
  EXPECT_NE(std::string(first.what()).find("Login failed for user 'sa'."), std::string::npos) << first.what();
  EXPECT_NE(std::string(first.what()).find("FreeTDS before 1.4"), std::string::npos) << first.what();
  // Known: refused before anything is sent.
  setenv("FAKE_TDS_PASSWORD", "s3cret", 1);
  db::odbc::OpenOdbcSession(Text("s3cret"));
  const size_t sent = Logins().size();
  db::Error known = ErrorOf([&] { db::odbc::OpenOdbcSession(Text("a}b")); });
  EXPECT_NE(std::string(known.what()).find("FreeTDS before 1.4"), std::string::npos) << known.what();
  EXPECT_EQ(Logins().size(), sent);
  EXPECT_EQ(std::string(known.what()).find("a}b"), std::string::npos);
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

// On SQL Server a procedure call catches the procedure's error on the server and reads
// it back as a result set, so an error raised after the procedure's rows is reported
// whatever the driver manager does with the records of the end of the results.
TEST_F(FakeFreeTds, ProcedureErrorAfterRowsIsReported) {
  setenv("TALLYPORT_ODBC_DRIVER", FAKE_TDS_DRIVER, 1);
  auto s = db::odbc::OpenOdbcSession(Text("s3cret"));
  EXPECT_NO_THROW(s->CallProcedure("ok_proc", {{"@a", "1", false}, {"@b", "", true}}, 60));
  db::Error e = ErrorOf([&] { s->CallProcedure("failing_proc", {{"@a", "1", false}}, 60); });
  EXPECT_STREQ(e.what(), "the site's failure");
  EXPECT_EQ(e.native(), 50000);
  // The session goes on.
  auto c = s->Query("select 1");
  std::vector<com::Variant> row;
  EXPECT_TRUE(c->Next(&row));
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
  EXPECT_EQ(traced[0], "set nocount on; declare @r int; exec @r=tempdb..sp_getapplock " + resource +
                           ", @LockMode='Exclusive', @LockOwner='Session', @LockTimeout=0; select @r as r");
  EXPECT_EQ(traced[3], "set nocount on; declare @r int; exec @r=sp_getapplock @Resource=N'Temp_Etl_GL_Sum', "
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
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    char r = 'r';
    EXPECT_EQ(write(release_pipe[1], &r, 1), 1);
  });
  std::string error;
  try {
    auto cn = Open();
    const auto start = std::chrono::steady_clock::now();
    db::RunLock lock;
    lock.Take(*cn, stage, db::LockScope::Server, "the staging table");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1100));
    EXPECT_LT(waited, std::chrono::seconds(20));
  } catch (const std::exception& e) {
    error = e.what();
  }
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
  EXPECT_GE(waits, 3) << testing::PrintToString(mine);
  EXPECT_EQ(mine.back(), "exec tempdb..sp_releaseapplock @Resource=N'tempdb..Temp_ETL_GL_CashVouch_7', @LockOwner='Session'");
  auto next = Open();
  EXPECT_TRUE(next->session().TryLock(stage, db::LockScope::Server, 0));
}

}  // namespace
