// The ODBC engine through the real FreeTDS driver and unixODBC driver manager, unchanged,
// against a scripted TDS peer on loopback (tds_peer.py) that answers as SQL Server does:
// session options left as found and the write-back checks under either NOCOUNT,
// procedures run as written with their errors and no transaction left open, and a
// value FreeTDS 1.3 would misread refused before any login reaches the server.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/engine.h"
#include "db/error_texts.h"
#include "db/odbc/connection.h"
#include "db/sqltext.h"
#include "tests/odbc/procedure_calls.h"
#include "tests/support/errors.h"
#include "tests/support/fixture.h"
#include "tests/support/odbc_drivers.h"

namespace {

using odbctest::Scalar;

class ScriptedTds : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = testsupport::OdbcDriverLibrary("FreeTDS").value_or("");
    TP_NEED_ODBC_DRIVER(!library_.empty(), "the FreeTDS ODBC driver");
    const std::string port_file = dir_.path() + "/port";
    log_ = dir_.path() + "/logins";
    std::ofstream(log_).close();
    peer_ = fork();
    ASSERT_GE(peer_, 0);
    if (peer_ == 0) {
      execlp("python3", "python3", TDS_PEER, "--port-file", port_file.c_str(), "--log", log_.c_str(), "--idle", "30",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 300 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(port_file)) << "the scripted peer did not start";
    std::ifstream(port_file) >> port_;
    setenv("TALLYPORT_ODBC_DRIVER", library_.c_str(), 1);
    db::odbc::TEST_ForgetDrivers();
  }
  void TearDown() override {
    unsetenv("TALLYPORT_ODBC_DRIVER");
    if (peer_ > 0) {
      kill(peer_, SIGTERM);
      waitpid(peer_, nullptr, 0);
    }
  }
  std::string Text(const std::string& password, const std::string& database = "OLAPDB") const {
    return "Provider=sqloledb;SERVER=127.0.0.1," + std::to_string(port_) + ";UID=sa;PWD=" + db::ConnValue(password) +
           ";DATABASE=" + database;
  }
  size_t Logins() const {
    std::ifstream in(log_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  testsupport::TempDir dir_;
  std::string library_, log_;
  int port_ = 0;
  pid_t peer_ = -1;
};

TEST_F(ScriptedTds, SessionOptionsLeftAsFoundAndWriteBackChecksUnderEitherNocount) {
  const std::vector<std::pair<std::string, com::Variant>> change{{"cName", com::Variant::Text("x")}};
  for (const char* database : {"OLAPDB", "NOCOUNTDB"}) {
    auto s = db::odbc::OpenOdbcSession(Text("s3cret", database));
    const long login = Scalar(*s, "select @@options as o");
    auto held = s->TryLock("Temp_Etl_GL_Sum", db::LockScope::Database, 0);
    ASSERT_TRUE(held);
    EXPECT_EQ(Scalar(*s, "select @@options as o"), login) << database;
    struct Case {
      const char* table;
      std::string error;
    } cases[] = {{"one", ""},
                 {"gone", db::errors::RowNotLocated().what()},
                 {"twin", db::errors::KeyNotUnique("twin", 2).what()}};
    for (const Case& c : cases) {
      std::string error;
      try {
        s->UpdateRow({c.table, {"id"}}, {com::Variant::I4(1)}, change);
      } catch (const db::Error& e) {
        error = e.what();
      }
      EXPECT_EQ(error, c.error) << c.table << " in " << database;
    }
    held.reset();
  }
}

TEST_F(ScriptedTds, ProceduresRunAsWritten) {
  // The server adds 266 (the transaction count changed) as tran_proc returns; which
  // of the two the driver lists first is the driver's affair.
  odbctest::ExpectProceduresRunAsWritten(
      [&] { return db::odbc::OpenOdbcSession(Text("s3cret")); },
      {
          {"ok_proc", {}, "", "", ""},
          {"nocount_proc", {}, "", "", ""},
          {"failing_proc", {50000}, "", "the site's failure", ""},
          {"runs_on_proc", {547}, "", "conflicted with the FOREIGN KEY constraint", ""},
          {"tran_proc", {266, 50000}, "", "left open", ""},
          {"aborting_proc", {245}, "", "", ""},
      });
}

TEST_F(ScriptedTds, BraceRefusedBeforeAnyLogin) {
  db::Error refused = testsupport::Thrown<db::Error>([&] { db::odbc::OpenOdbcSession(Text("a}b")); });
  EXPECT_NE(std::string(refused.what()).find("FreeTDS before 1.4"), std::string::npos) << refused.what();
  EXPECT_EQ(Logins(), 0u);
  // The peer is there: a good password logs in.
  db::odbc::OpenOdbcSession(Text("s3cret"));
  EXPECT_EQ(Logins(), 1u);
}

}  // namespace
