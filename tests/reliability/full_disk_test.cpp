// The embedded engine on a full disk, made with a VFS that has a fixed room: a
// failed write leaves no log file behind that keeps the disk full, and a commit
// reported failed never lands later.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "db/ado.h"
#include "db/engine.h"
#include "tests/reliability/full_disk_vfs.h"
#include "tests/support/connect.h"
#include "tests/support/errors.h"
#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::EmbeddedServer;
using testsupport::TempDir;

using testsupport::Conn;

std::string ErrorOf(const std::function<void()>& f) { return testsupport::ErrorOf<std::exception>(f); }

uintmax_t SizeOr0(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// Rows of about 1.5 KB, two to a page, numbered 1..n.
std::string RowsSql(const char* table, int n) {
  return "create table " + std::string(table) + " (n int, pad text);"
         "with recursive k(n) as (select 1 union all select n + 1 from k where n < " + std::to_string(n) +
         ") insert into " + table + " select n, hex(randomblob(750)) from k";
}

// The disk fills while a statement writes tempdb, with another session of the
// server open, so that closing the session does not remove the log either. The
// failure names the file, and the room the log took is given back: another
// database can still be written. When a reader of another connection keeps the log
// at the failure, the room comes back once the failed session closes.
class LogOnFullDisk : public ::testing::TestWithParam<bool> {};

TEST_P(LogOnFullDisk, AFailedWriteLeavesNoLogThatKeepsTheDiskFull) {
  const bool reader_at_failure = GetParam();
  fulldisk::Install();
  fulldisk::SetRoom(-1);
  TempDir t;
  EmbeddedServer s(t.path());
  s.Exec("olap", "PRAGMA journal_mode=WAL;" + RowsSql("src", 1400) + "; create table dst (n int, pad text)");
  {
    // Made and checkpointed: the log then holds the failed statement's frames only,
    // and its checkpoint needs no room (one that does must wait for room).
    db::Connection first;
    first.Open(Conn(t.path(), "olap"));
    first.Execute("create table tempdb..big (n int, pad varchar(2000))");
  }
  db::Connection other;
  other.Open(Conn(t.path(), "olap"));
  auto cn = std::make_unique<db::Connection>();
  cn->Open(Conn(t.path(), "olap"));
  // A committed row in the log: a reader that begins now reads the log too, and a
  // checkpoint that truncates it waits for that reader.
  cn->Execute("insert into tempdb..big (n, pad) values (0, 'x')");
  sqlite3* reader = nullptr;
  if (reader_at_failure) {
    ASSERT_EQ(sqlite3_open(s.DbPath("tempdb").c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM big", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  fulldisk::SetRoom(1 << 20);
  const std::string failure = ErrorOf([&] { cn->Execute("insert into tempdb..big (n, pad) select n, pad from src"); });
  EXPECT_EQ(failure.rfind("tempdb.db: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("(the disk is full)"), std::string::npos) << failure;
  if (reader_at_failure) {
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    cn.reset();
  }
  EXPECT_LT(SizeOr0(s.DbPath("tempdb") + "-wal"), 64u << 10);
  EXPECT_EQ(ErrorOf([&] { other.Execute("insert into dst (n, pad) select n, pad from src where n <= 300"); }), "");
  fulldisk::SetRoom(-1);
  EXPECT_EQ(s.Scalar("olap", "select count(*) from dst"), "300");
  EXPECT_EQ(s.Scalar("tempdb", "select count(*) from big"), "1");
}

INSTANTIATE_TEST_SUITE_P(FullDisk, LogOnFullDisk, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "ReaderAtTheFailure" : "Alone"; });

// The wal-index cannot grow while a commit is written: the commit's frames are in
// the log, but the statement (or the write batch's commit) fails. The process then
// ends without closing (as a killed run does) and the next one recovers the log:
// what was reported failed must not be there, what was reported done must.
class CommitOnFullDisk : public ::testing::TestWithParam<bool> {};

TEST_P(CommitOnFullDisk, ReportedFailedNeverLandsLater) {
  const bool in_batch = GetParam();
  TempDir t;
  EmbeddedServer s(t.path());
  s.Exec("olap", "PRAGMA journal_mode=WAL;" + RowsSql("src", 10000) + "; create table t (n int, pad text)");
  const std::string result = t.path() + "/result";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fulldisk::Install();
    fulldisk::SetRoom(-1);
    fulldisk::SetShmGrowth(true);
    std::string first, second;
    db::Connection cn;  // not closed: see _exit below
    try {
      // A reader keeps the log from being reused, so that the second commit grows
      // the wal-index past its first region.
      sqlite3* reader = nullptr;
      sqlite3_open((t.path() + "/olap.db").c_str(), &reader);
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t", nullptr, nullptr, nullptr);
      cn.Open(Conn(t.path(), "olap"));
      first = ErrorOf([&] { cn.Execute("insert into t (n, pad) select n, pad from src where n <= 6000"); });
      sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(reader);
      fulldisk::SetShmGrowth(false);
      second = ErrorOf([&] {
        if (!in_batch) return cn.Execute("insert into t (n, pad) select n, pad from src where n > 6000");
        db::WriteBatch batch;
        cn.Execute("insert into t (n, pad) select n, pad from src where n > 6000");
        batch.Commit();
      });
    } catch (const std::exception& e) {
      first = e.what();
    }
    std::ofstream(result) << first << "\n" << second << "\n";
    _exit(0);  // no close: the log is left as a killed process leaves it
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(result);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  ASSERT_EQ(first, "");
  ASSERT_NE(second, "") << "the second commit did not fail: the test did not reach the wal-index's growth";
  EXPECT_EQ(second.rfind(in_batch ? "The transaction of olap.db could not be committed: " : "olap.db: ", 0), 0u)
      << second;
  EXPECT_EQ(s.Scalar("olap", "select count(*) from t"), "6000") << second;
  EXPECT_EQ(s.Scalar("olap", "PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(FullDisk, CommitOnFullDisk, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "InAWriteBatch" : "Autocommit"; });

// A write-back on a connection with other databases attached (tempdb, an account
// set read through OPENROWSET): the disk-full error names the one file that could
// not grow, not every file the connection has open.
TEST(FullDisk, AWriteBackNamesTheFileThatCouldNotGrow) {
  fulldisk::Install();
  fulldisk::SetRoom(-1);
  TempDir t;
  EmbeddedServer s(t.path());
  s.Exec("olap", "PRAGMA journal_mode=WAL; create table t (n int, pad text);"
                 "with recursive k(n) as (select 1 union all select n + 1 from k where n < 200) "
                 "insert into t select n, 'x' from k");
  s.Exec("vxdata_001_2006", "create table gl_cashtable (n int); insert into gl_cashtable values (1)");
  db::Connection cn;
  cn.Open(Conn(t.path(), "olap"));
  cn.Execute("create table tempdb..stage (n int)");
  cn.Execute("insert into tempdb..stage (n) select c.n from OPENROWSET('SQLOLEDB','" + t.path() +
             "';'sa';'','SELECT * FROM vxdata_001_2006.dbo.gl_cashtable') AS c");
  auto rs = db::Recordset::Create();
  rs->SetLockType(db::adLockOptimistic);
  rs->Open("select * from t", cn, db::adOpenDynamic);
  fulldisk::SetRoom(64 << 10);
  const std::string failure = ErrorOf([&] {
    for (; !rs->Eof(); rs->MoveNext()) {
      rs->Collect("pad", com::Variant::Text(std::string(3000, 'y')));
      rs->Update();
    }
  });
  fulldisk::SetRoom(-1);
  EXPECT_EQ(failure.rfind("olap.db: ", 0), 0u) << failure;
  EXPECT_EQ(failure.find("tempdb.db"), std::string::npos) << failure;
  EXPECT_NE(failure.find("(the disk is full)"), std::string::npos) << failure;
}

}  // namespace
