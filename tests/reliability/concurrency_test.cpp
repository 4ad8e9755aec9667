// Runs side by side and what guards them: run locks and their waits, logins that
// fail closed, names cut from the account set name, engine failures that name their
// file, a commit that happened on a full disk, databases only read left in their
// journal mode, and registration that removes only what it wrote. The pairs of
// whole runs are in concurrency.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "com/registry.h"
#include "db/account_set.h"
#include "db/ado.h"
#include "db/engine.h"
#include "db/sqlite/server.h"
#include "tests/support/connect.h"
#include "tests/support/errors.h"
#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::EmbeddedServer;
using testsupport::RunTallyport;
using testsupport::TempDir;

using testsupport::Conn;
const auto ErrorOf = testsupport::ErrorOf<db::Error>;

int Mode(const std::string& path) { return static_cast<int>(fs::status(path).permissions() & fs::perms::all); }

TEST(Login, FailsClosedWhenTheLoginFileIsMissingUnreadableOrDamaged) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> damage;
    const char* message;  // empty: the right password still logs in
  } cases[] = {
      {"intact", [](const std::string&) {}, ""},
      {"deleted", [](const std::string& d) { fs::remove(d + "/login"); }, "is missing"},
      {"garbage", [](const std::string& d) { std::ofstream(d + "/login") << "not a login\n"; }, "is damaged"},
      {"empty", [](const std::string& d) { std::ofstream(d + "/login", std::ios::trunc); }, "is damaged"},
      {"unreadable (a directory)",
       [](const std::string& d) {
         fs::remove(d + "/login");
         fs::create_directory(d + "/login");
       },
       "login"},
  };
  for (const auto& c : cases) {
    TempDir t;
    db::sqlite::InitServer(t.path(), "s3cret");
    c.damage(t.path());
    const std::string right = ErrorOf([&] { db::sqlite::CheckLogin(t.path(), "sa", "s3cret"); });
    const std::string empty = ErrorOf([&] { db::sqlite::CheckLogin(t.path(), "sa", ""); });
    EXPECT_NE(empty.find("Login failed for user 'sa'."), std::string::npos) << c.what << ": " << empty;
    if (*c.message == '\0') {
      EXPECT_EQ(right, "") << c.what;
      continue;
    }
    EXPECT_NE(right.find(c.message), std::string::npos) << c.what << ": " << right;
    EXPECT_NE(right.find(t.path() + "/login"), std::string::npos) << c.what << ": " << right;
    EXPECT_NE(empty.find(t.path() + "/login"), std::string::npos) << c.what << ": " << empty;
  }
}

TEST(Login, OnlyANeverInitialisedServerHasTheEmptyPasswordAndAPasswordMakesFilesPrivate) {
  TempDir t;
  const std::string dir = t.path() + "/srv";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  EmbeddedServer s(dir);
  s.Exec("olap", "create table t (n int)");
  EXPECT_EQ(ErrorOf([&] { db::sqlite::CheckLogin(dir, "sa", ""); }), "");
  EXPECT_NE(ErrorOf([&] { db::sqlite::CheckLogin(dir, "sa", "x"); }), "");

  // The empty password chosen at init is recorded: the file's loss fails closed too.
  db::sqlite::InitServer(dir, "");
  EXPECT_EQ(ErrorOf([&] { db::sqlite::CheckLogin(dir, "sa", ""); }), "");
  fs::remove(dir + "/login");
  EXPECT_NE(ErrorOf([&] { db::sqlite::CheckLogin(dir, "sa", ""); }).find("is missing"), std::string::npos);

  db::sqlite::InitServer(dir, "pw");
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(s.DbPath("olap")), 0600);
  EXPECT_EQ(Mode(dir + "/login"), 0600);
  // Files the engine makes later are the owner's only as well.
  db::Connection cn;
  cn.Open(Conn(dir, "olap", "pw"));
  cn.Execute("create table tempdb..x (n int)");
  cn.Close();
  EXPECT_EQ(Mode(dir + "/tempdb.db"), 0600);
}

TEST(AccountSetName, NumberAndYearAreCheckedBeforeUse) {
  for (const char* ok : {"vxdata_001_2006", "VXDATA_002_2007", "my_vxdata_003_2008x", "账套vxdata_005_2009"})
    EXPECT_EQ(ErrorOf([&] { db::CheckedAccountSet(ok); }), "") << ok;
  for (const char* bad : {"vxdata_001_1--x", "vxdata_001_20 6", "vxdata_0a1_2006", "acct2006", "vxdata_01", ""}) {
    const std::string m = ErrorOf([&] { db::CheckedAccountSet(bad); });
    EXPECT_NE(m.find("'" + std::string(bad) + "' does not give an account set number and year"), std::string::npos)
        << bad << ": " << m;
  }
}

TEST(EngineFailures, NameTheirFile) {
  for (const char* db : {"olap", "tempdb"}) {
    TempDir t;
    EmbeddedServer s(t.path());
    s.Exec("olap", "create table t (n int)");
    std::ofstream(s.DbPath(db), std::ios::trunc) << std::string(4096, 'x');
    const std::string m = ErrorOf([&] {
      db::Connection cn;
      cn.Open(Conn(t.path(), "olap"));
    });
    EXPECT_EQ(m.rfind(std::string(db) + ".db: file is not a database", 0), 0u) << m;
  }
  // Through the program, as a run's result.
  TempDir t;
  EmbeddedServer s(t.path());
  testsupport::CreateAccountSet(s);
  std::ofstream(s.DbPath("tempdb"), std::ios::trunc) << std::string(4096, 'x');
  auto r = RunTallyport(testsupport::ExtractArgs("cashvouch", s, "2006-03-01", "2006-03-31"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find("tempdb.db: file is not a database"), std::string::npos) << r.out << r.err;
}

// A file size limit stands for a full disk (the log's checkpoint, which grows the
// database file, fails first). Every statement reported done is there, none that
// failed is, and the failure names the file.
TEST(EngineFailures, AFullDiskFailsNamingTheFileAndKeepsWhatWasReportedDone) {
  TempDir t;
  EmbeddedServer s(t.path());
  s.Exec("olap", "PRAGMA journal_mode=WAL; create table t (n int, pad text);"
                 "with recursive k(n) as (select 1 union all select n + 1 from k where n < 1000) "
                 "insert into t select n, zeroblob(2000) from k");
  const std::string result = t.path() + "/result";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{5 << 20, 5 << 20};
    setrlimit(RLIMIT_FSIZE, &lim);
    int done = 0;
    std::string message;
    try {
      db::Connection cn;
      cn.Open(Conn(t.path(), "olap"));
      for (int i = 0; i < 100000; ++i, ++done)
        cn.Execute("insert into t (n, pad) values (-1, '" + std::string(2000, 'p') + "')");
    } catch (const std::exception& e) {
      message = e.what();
    }
    std::ofstream(result) << done << "\n" << message << "\n";
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(result);
  int done = -1;
  std::string message;
  in >> done;
  std::getline(in >> std::ws, message);
  ASSERT_GT(done, 1000) << message;  // past the first checkpoint
  EXPECT_EQ(message.rfind("olap.db: ", 0), 0u) << message;
  EXPECT_EQ(s.Scalar("olap", "select count(*) from t where n = -1"), std::to_string(done)) << message;
  EXPECT_EQ(s.Scalar("olap", "PRAGMA integrity_check"), "ok");
}

// A database the run only reads keeps its journal mode, and a reader of another
// process in rollback-journal mode does not hold the run up.
TEST(Journal, ADatabaseOnlyReadKeepsItsModeAndItsReadersDoNotBlock) {
  TempDir t;
  EmbeddedServer s(t.path());
  testsupport::CreateAccountSet(s);
  for (const char* db : {"vxdata_001_2006", "vxsystem"}) s.Exec(db, "PRAGMA journal_mode=DELETE");
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(s.DbPath("vxdata_001_2006").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = RunTallyport(testsupport::ExtractArgs("summary", s, "2006-03-01", "2006-03-31"), {}, 20);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(s.Scalar("vxdata_001_2006", "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(s.Scalar("vxsystem", "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(s.Scalar("olap", "PRAGMA journal_mode"), "wal");  // written: put in WAL mode
}

// The second taker of a run lock waits for the first, says so on a terminal after a
// second, and the wait goes into the run report.
TEST(RunLock, TheSecondWaitsAndSaysWhatFor) {
  TempDir t;
  EmbeddedServer s(t.path());
  s.Exec("olap", "create table t (n int)");
  db::Connection a, b;
  a.Open(Conn(t.path(), "olap"));
  b.Open(Conn(t.path(), "olap"));
  db::RunLock first;
  first.Take(a, "Temp_Etl_GL_Sum", db::LockScope::Database, "the test's facts");
  setenv("TALLYPORT_PROGRESS", "1", 1);
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    first.Release();
  });
  db::RunLock second;
  second.Take(b, "Temp_Etl_GL_Sum", db::LockScope::Database, "the test's facts");
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("TALLYPORT_PROGRESS");
  EXPECT_GE(waited, std::chrono::milliseconds(1300));
  EXPECT_NE(err.find("waiting for the test's facts, since "), std::string::npos) << err;
  // Another database's lock of the same name is another lock.
  s.Exec("olap2", "create table t (n int)");
  db::Connection c;
  c.Open(Conn(t.path(), "olap2"));
  EXPECT_NE(c.session().TryLock("Temp_Etl_GL_Sum", db::LockScope::Database, 0), nullptr);
  EXPECT_EQ(a.session().TryLock("Temp_Etl_GL_Sum", db::LockScope::Database, 0), nullptr);  // b holds it
}

// Waiting for a database another process holds in a write transaction shows the
// same way, naming the database.
TEST(RunLock, AWaitForABusyDatabaseNamesIt) {
  TempDir t;
  EmbeddedServer s(t.path());
  s.Exec("olap", "PRAGMA journal_mode=WAL; create table t (n int)");
  testsupport::WriteHolder holder(s, "olap", "insert into t values (1)");
  db::Connection cn;
  cn.Open(Conn(t.path(), "olap"));
  cn.SetCommandTimeout(0);
  setenv("TALLYPORT_PROGRESS", "1", 1);
  testing::internal::CaptureStderr();
  holder.CommitAfter(std::chrono::milliseconds(1300));
  EXPECT_EQ(ErrorOf([&] { cn.Execute("insert into t (n) values (2)"); }), "");
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("TALLYPORT_PROGRESS");
  EXPECT_NE(err.find("waiting for olap.db (another connection's transaction holds it), since "), std::string::npos)
      << err;
  EXPECT_EQ(s.Scalar("olap", "select count(*) from t"), "2");
}

TEST(RunLock, AWaitLongerThanASecondIsInTheRunReport) {
  TempDir t;
  EmbeddedServer s(t.path());
  testsupport::CreateAccountSet(s);
  db::Connection holder;
  holder.Open(Conn(t.path(), "olap"));
  db::RunLock held;
  held.Take(holder, "Temp_Etl_GL_Sum", db::LockScope::Database, "");
  std::thread release([&] {
    // Long enough for the program to start and wait past a second, even slowed by
    // a sanitizer.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    held.Release();
  });
  auto args = testsupport::ExtractArgs("summary", s, "2006-03-01", "2006-03-31");
  args.erase(std::remove(args.begin(), args.end(), "--quiet"), args.end());
  auto r = RunTallyport(args);
  release.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("for the fact tables of olap"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("waited "), std::string::npos) << r.err;
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TALLYPORT_REGISTRY", registry_.c_str(), 1); }
  void TearDown() override { unsetenv("TALLYPORT_REGISTRY"); }
  testsupport::RunResult Tallyport(std::vector<std::string> args) {
    return RunTallyport(args, {{"TALLYPORT_REGISTRY", registry_}});
  }
  // ProgID -> the library file that serves it.
  std::map<std::string, std::string> Classes() {
    std::map<std::string, std::string> m;
    for (const auto& c : com::Registry::Classes()) m[c.progid] = fs::path(c.server_path).filename().string();
    return m;
  }
  TempDir t_;
  std::string registry_ = t_.path() + "/registry";
};

TEST_F(Registration, UnregisteringOneEditionLeavesTheOthersAndTheStandIns) {
  ASSERT_EQ(Tallyport({"register"}).exit_code, 0);
  const auto current = Classes();
  ASSERT_EQ(Tallyport({"register", "--edition", "compat"}).exit_code, 0);
  EXPECT_EQ(Classes()["Tallyport.CashVouch"], "libtallyport-compat.so");
  ASSERT_EQ(Tallyport({"unregister", "--edition", "compat"}).exit_code, 0);
  EXPECT_EQ(Classes(), current);
  EXPECT_EQ(Classes()["TermMisc.Terminal"], "libtermmisc.so");
  ASSERT_EQ(Tallyport({"unregister"}).exit_code, 0);
  EXPECT_TRUE(Classes().empty());
  EXPECT_TRUE(com::Registry::TypeLibs().empty());
}

TEST_F(Registration, FailuresSayWhatFailedAndWhy) {
  std::ofstream(registry_) << "this is no entry\n";
  auto r = Tallyport({"register"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(registry_ + " cannot be read at line 1"), std::string::npos) << r.err;
  fs::remove(registry_);
  std::ofstream(t_.path() + "/file") << "";
  const std::string under_file = t_.path() + "/file/registry";
  r = RunTallyport({"register"}, {{"TALLYPORT_REGISTRY", under_file}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(t_.path() + "/file"), std::string::npos) << r.err;
}

}  // namespace
