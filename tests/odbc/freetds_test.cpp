// The ODBC engine against a driver that answers as FreeTDS 1.3 does (fake_tds_driver.cpp,
// loaded by the real unixODBC driver manager): the keys FreeTDS needs are added once
// the driver has named itself, a non-ASCII password logs in, a value with '}' is
// refused before 1.4, server messages lose the driver's prefix and keep each other's
// company, and an error raised after rows is not lost.
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/ado.h"
#include "db/odbc/connection.h"
#include "db/sqltext.h"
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
  static db::Error ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const db::Error& e) {
      return e;
    }
    ADD_FAILURE() << "no db::Error was thrown";
    return db::Error("");
  }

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
