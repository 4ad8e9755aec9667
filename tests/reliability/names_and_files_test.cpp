// What may change under a run, tried while a real `tallyport` run waits at its run
// lock: a server name re-pointed, its server replaced or re-initialised, one server's
// databases reached through a second directory. Every run either waits and lands the
// rows a serial run lands, or fails naming why; none reports rows that are not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "db/ado.h"
#include "db/engine.h"
#include "tests/reliability/ledger.h"

namespace {

namespace fs = std::filesystem;
using reliability::CopyServer;
using reliability::TableRows;
using testsupport::EmbeddedServer;
using testsupport::RunResult;
using testsupport::TempDir;

std::string Conn(const std::string& dir, const std::string& db, const std::string& pwd = "") {
  return "DRIVER={SQL Server};SERVER=" + dir + ";UID=sa;PWD=" + pwd + ";DATABASE=" + db;
}

// How long a started program is given to reach its lock wait.
constexpr auto kReachTheLock = std::chrono::milliseconds(1500);

// A demo server made once for the whole suite; each test copies it.
class UnderARun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seed_ = new TempDir;
    auto r = testsupport::RunTallyport({"demo", seed_->path(), "--vouchers", "80", "--seed", "11"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete seed_;
    seed_ = nullptr;
  }
  // A copy of the demo server in a fresh directory under the test's own.
  std::string Server(const std::string& name) {
    const std::string dir = home_.path() + "/" + name;
    fs::create_directory(dir);
    CopyServer(seed_->path(), dir);
    return dir;
  }
  RunResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("TALLYPORT_SERVERS", home_.path() + "/servers");
    return testsupport::RunTallyport(args, env);
  }
  std::future<RunResult> Start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    return std::async(std::launch::async, [this, args, env] { return Run(args, env); });
  }
  static std::vector<std::string> Extract(const std::string& cls, const std::string& acc, const std::string& olap) {
    return {cls, "--acc-server", acc, "--acc-db", "vxdata_001_2006", "--olap-server", olap, "--olap-db", "olap",
            "--begin", "2006-01-01", "--end", "2006-12-31", "--quiet"};
  }

  static TempDir* seed_;
  TempDir home_;
};
TempDir* UnderARun::seed_ = nullptr;

// The run lock each extraction takes on its analysis server, held by the test as
// another run would hold it.
struct HeldRunLock {
  HeldRunLock(const std::string& dir, const std::string& cls) {
    cn.Open(Conn(dir, "olap"));
    if (cls == "summary")
      lock.Take(cn, "Temp_Etl_GL_Sum", db::LockScope::Database, "");
    else
      lock.Take(cn, "Temp_ETL_GL_CashVouch" + std::to_string(getsid(0)), db::LockScope::Server, "");
  }
  db::Connection cn;
  db::RunLock lock;
};

// A run waiting at its lock while its server's name is re-pointed to another server
// with other data and another calendar: it lands what a run on the first server
// alone lands, and nothing reaches the second.
TEST_F(UnderARun, ANameRePointedDuringTheRunChangesNothingInIt) {
  const char* table[] = {"Temp_Etl_GL_Sum", "Temp_ETL_GL_CashVouch"};
  int i = 0;
  for (const std::string cls : {"summary", "cashvouch"}) {
    const std::string table_name = table[i++];
    const std::string x = Server(cls + "-x"), y = Server(cls + "-y"), serial = Server(cls + "-serial");
    EmbeddedServer sy(y);
    // Another server: its calendar a period later, its amounts ten times larger.
    sy.Exec("vxsystem", "update ua_period set iid = iid + 1");
    sy.Exec("vxdata_001_2006", "update gl_cashtable set md = md * 10, mc = mc * 10;"
                               "update gl_accvouch set md = md * 10, mc = mc * 10");
    ASSERT_EQ(Run({"server", "name", "NM", x, "--replace"}).exit_code, 0);
    auto ref = Run(Extract(cls, serial, serial));
    ASSERT_EQ(ref.exit_code, 0) << ref.err;

    RunResult r;
    {
      HeldRunLock held(x, cls);
      auto run = Start(Extract(cls, "NM", "NM"));
      std::this_thread::sleep_for(kReachTheLock);
      auto re = Run({"server", "name", "NM", y, "--replace"});
      ASSERT_EQ(re.exit_code, 0) << re.err;
      held.lock.Release();
      r = run.get();
    }
    EXPECT_EQ(r.exit_code, 0) << cls << ": " << r.err;
    const auto landed = TableRows(EmbeddedServer(x), "olap", table_name);
    EXPECT_FALSE(landed.empty()) << cls;
    EXPECT_EQ(landed, TableRows(EmbeddedServer(serial), "olap", table_name)) << cls;
    EXPECT_FALSE(sy.TableExists("olap", table_name)) << cls;
  }
}

// Replacing or re-initialising a server while a run on it waits at its lock: the
// change waits for the run, which lands its rows and succeeds; with a lock timeout
// the change is refused, naming the process whose run holds the server, and
// nothing of the server changes.
TEST_F(UnderARun, ReplacingOrReInitialisingAServerWaitsForItsRuns) {
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* what;
    std::vector<std::string> change;  // DIR is put in its place
  } cases[] = {
      {"demo --replace", {"demo", "DIR", "--replace", "--vouchers", "40", "--seed", "3"}},
      {"server init --replace", {"server", "init", "DIR", "--replace", "--sa-password", "new"}},
  };
  for (const auto& c : cases) {
    for (const bool timeout : {false, true}) {
      const std::string dir = Server(std::string(timeout ? "refused-" : "waits-") + c.what[0] + c.what[7]);
      std::vector<std::string> change = c.change;
      std::replace(change.begin(), change.end(), std::string("DIR"), dir);
      const std::string login = testsupport::ReadFile(dir + "/login");
      RunResult run, changed;
      Clock::time_point run_ended, change_ended;
      {
        HeldRunLock held(dir, "summary");
        auto r = std::async(std::launch::async, [&] {
          auto res = Run(Extract("summary", dir, dir));
          run_ended = Clock::now();
          return res;
        });
        std::this_thread::sleep_for(kReachTheLock);
        std::map<std::string, std::string> env;
        if (timeout) env["TALLYPORT_LOCK_TIMEOUT"] = "1";
        auto ch = std::async(std::launch::async, [&] {
          auto res = Run(change, env);
          change_ended = Clock::now();
          return res;
        });
        std::this_thread::sleep_for(timeout ? std::chrono::milliseconds(2500) : kReachTheLock);
        held.lock.Release();
        run = r.get();
        changed = ch.get();
      }
      const std::string ctx = std::string(c.what) + (timeout ? " (timeout)" : "");
      EXPECT_EQ(run.exit_code, 0) << ctx << ": " << run.err;
      EmbeddedServer s(dir);
      if (timeout) {
        EXPECT_EQ(changed.exit_code, 1) << ctx;
        EXPECT_NE(changed.err.find("is in use by the run of process "), std::string::npos) << ctx << ": " << changed.err;
        EXPECT_EQ(testsupport::ReadFile(dir + "/login"), login) << ctx;
        EXPECT_NE(s.Scalar("olap", "select count(*) from Temp_Etl_GL_Sum"), "0") << ctx;
      } else {
        EXPECT_EQ(changed.exit_code, 0) << ctx << ": " << changed.err;
        EXPECT_LT(run_ended, change_ended) << ctx;
      }
    }
  }
}

// One server's databases linked from a second directory: runs through either name
// take turns at the same fact tables. Held through one path, a run through the other
// waits; started together, round after round, they leave what one run leaves.
TEST_F(UnderARun, ADatabaseReachedThroughTwoDirectoriesHasOneLock) {
  const std::string a = Server("a"), serial = Server("serial");
  const std::string b = home_.path() + "/b";
  fs::create_directory(b);
  for (const auto& e : fs::directory_iterator(a))
    if (e.path().extension() == ".db") fs::create_symlink(e.path(), b + "/" + e.path().filename().string());
  ASSERT_EQ(Run(Extract("summary", serial, serial)).exit_code, 0);
  const auto one_run = TableRows(EmbeddedServer(serial), "olap", "Temp_Etl_GL_Sum");
  ASSERT_FALSE(one_run.empty());
  {
    HeldRunLock held(a, "summary");
    auto run = Start(Extract("summary", b, b));
    EXPECT_EQ(run.wait_for(kReachTheLock), std::future_status::timeout) << "the run through the link did not wait";
    held.lock.Release();
    EXPECT_EQ(run.get().exit_code, 0);
  }
  EXPECT_EQ(TableRows(EmbeddedServer(a), "olap", "Temp_Etl_GL_Sum"), one_run);
  for (int round = 0; round < 3; ++round) {
    auto first = Start(Extract("summary", a, a));
    auto second = Start(Extract("summary", b, b));
    EXPECT_EQ(first.get().exit_code, 0) << round;
    EXPECT_EQ(second.get().exit_code, 0) << round;
    EXPECT_EQ(TableRows(EmbeddedServer(a), "olap", "Temp_Etl_GL_Sum"), one_run) << "round " << round;
  }
}

// The trace's disk fills while the run waits at its lock: the run stops before the
// first statement its trace cannot hold and fails naming the trace, never a
// success with a cut trace.
TEST_F(UnderARun, ATraceThatCannotBeWrittenToTheEndFailsTheRun) {
  const std::string dir = Server("traced");
  const std::string file = home_.path() + "/trace.txt", trace = home_.path() + "/trace";
  fs::create_symlink(file, trace);
  RunResult r;
  {
    HeldRunLock held(dir, "summary");
    std::vector<std::string> args = Extract("summary", dir, dir);
    args.insert(args.end(), {"--trace", trace});
    auto run = Start(args);
    std::this_thread::sleep_for(kReachTheLock);
    fs::remove(trace);
    fs::create_symlink("/dev/full", trace);
    held.lock.Release();
    r = run.get();
  }
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("the trace file " + trace + " cannot be written (the disk is full)"), std::string::npos)
      << r.err;
  EXPECT_NE(testsupport::ReadFile(file).find(";DATABASE=olap\n"), std::string::npos) << "the run did not reach its lock";
}

// Read-only media, a full disk and files this user may not write, made for real: the
// program runs in a user and mount namespace of its own (no privilege needed), with
// the server directory bound over itself read-only, or on a small memory file system
// of its own, or as the owner of files stripped of write permission (as root, too,
// who would otherwise ignore the permission).
class Media : public UnderARun {
 protected:
  static constexpr const char* kUnshare = "/usr/bin/unshare";
  void SetUp() override {
    if (!fs::exists(kUnshare) || testsupport::RunProgram(kUnshare, {"-rm", "true"}).exit_code != 0)
      GTEST_SKIP() << "user namespaces are not available: read-only or full media cannot be made here";
  }
  // Runs `args` with the directory `ro` read-only media.
  RunResult OnReadOnlyMedia(const std::string& ro, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-rm", "sh", "-c",
                                  "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && shift && exec \"$@\"",
                                  "sh", ro, testsupport::TallyportBinary()};
    a.insert(a.end(), args.begin(), args.end());
    return testsupport::RunProgram(kUnshare, a, {{"TALLYPORT_SERVERS", home_.path() + "/servers"}});
  }
  // Runs `args` with `mount` a file system of `kib` KiB holding a copy of `server`
  // (if given) as mount/s.
  RunResult OnSmallDisk(const std::string& mount, int kib, const std::string& server,
                        const std::vector<std::string>& args) {
    fs::create_directories(mount);
    std::vector<std::string> a = {"-rm", "sh", "-c",
                                  "mount -t tmpfs -o size=$2k tmpfs \"$1\" && { [ -z \"$3\" ] || cp -a \"$3\" \"$1/s\"; } && "
                                  "shift 3 && exec \"$@\"",
                                  "sh", mount, std::to_string(kib), server, testsupport::TallyportBinary()};
    a.insert(a.end(), args.begin(), args.end());
    return testsupport::RunProgram(kUnshare, a, {{"TALLYPORT_SERVERS", home_.path() + "/servers"}});
  }
  // Runs `args` as the owner of every file here, without the powers of root.
  RunResult AsOwner(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"--map-user=1000", "--map-group=1000", testsupport::TallyportBinary()};
    a.insert(a.end(), args.begin(), args.end());
    return testsupport::RunProgram(kUnshare, a, {{"TALLYPORT_SERVERS", home_.path() + "/servers"}});
  }
};

// An account set the run only reads is read there, and lands what a run from a
// writable copy lands, leaving nothing behind; an analysis database there fails,
// saying why.
TEST_F(Media, AnAccountSetIsReadFromReadOnlyMediaAndAnAnalysisDatabaseThereIsRefused) {
  const char* table[] = {"Temp_Etl_GL_Sum", "Temp_ETL_GL_CashVouch"};
  int i = 0;
  for (const std::string cls : {"summary", "cashvouch"}) {
    const std::string acc = Server(cls + "-acc"), olap = Server(cls + "-olap"), serial = Server(cls + "-serial");
    const std::string table_name = table[i++];
    ASSERT_EQ(Run(Extract(cls, serial, olap)).exit_code, 0);
    const auto want = TableRows(EmbeddedServer(olap), "olap", table_name);
    fs::remove(olap + "/olap.db");
    ASSERT_EQ(Run({"database", "create", "--server", olap, "--db", "olap"}).exit_code, 0);
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(acc)) files.insert(e.path().string());

    auto r = OnReadOnlyMedia(acc, Extract(cls, acc, olap));
    EXPECT_EQ(r.exit_code, 0) << cls << ": " << r.err;
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(TableRows(EmbeddedServer(olap), "olap", table_name), want) << cls;
    std::set<std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(acc)) after.insert(e.path().string());
    EXPECT_EQ(after, files) << cls;

    r = OnReadOnlyMedia(olap, Extract(cls, acc, olap));
    EXPECT_EQ(r.exit_code, 1) << cls;
    EXPECT_NE(r.err.find("olap.db: attempt to write a readonly database (read-only file system)"), std::string::npos)
        << cls << ": " << r.err;
  }
}

// Without write permission: an account set file is read, an analysis database fails
// naming the file and the system's reason, as does an account set whose directory
// cannot take the log index a reader of it needs.
TEST_F(Media, FilesWithoutWritePermissionAreNamedWithTheReason) {
  const std::string acc = Server("acc"), olap = Server("olap");
  const auto no_write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  for (const auto& e : fs::directory_iterator(acc))
    if (e.path().extension() == ".db") fs::permissions(e.path(), no_write, fs::perm_options::remove);
  auto r = AsOwner(Extract("summary", acc, olap));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(EmbeddedServer(olap).Scalar("olap", "select count(*) from Temp_Etl_GL_Sum"), "0");

  fs::permissions(olap + "/olap.db", no_write, fs::perm_options::remove);
  r = AsOwner(Extract("summary", acc, olap));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("olap.db: attempt to write a readonly database (Permission denied)"), std::string::npos)
      << r.err;
  fs::permissions(olap + "/olap.db", no_write, fs::perm_options::add);

  const std::string dir = Server("closed");
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().string().ends_with("-wal") || e.path().string().ends_with("-shm")) fs::remove(e.path());
  fs::permissions(dir, no_write, fs::perm_options::remove);
  r = AsOwner(Extract("summary", dir, olap));
  fs::permissions(dir, no_write, fs::perm_options::add);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("vxdata_001_2006.db: attempt to write a readonly database (the directory " + dir +
                       ": Permission denied)"),
            std::string::npos)
      << r.err;
}

// A disk that fills under the demo or a run: the failure names the one database
// whose file could not grow (and says the disk is full), never a list of every file
// the run has open; a run either fails so or succeeds.
TEST_F(Media, AFullDiskIsNamedByTheFileThatCouldNotGrow) {
  const std::regex one_file(
      "(^|: |The transaction of )(olap|tempdb|vxdata_001_2006|vxsystem)\\.db(: | could not be committed: )[^,]*"
      "\\(the disk is full\\)");
  auto demo = OnSmallDisk(home_.path() + "/demo", 200, "", {"demo", home_.path() + "/demo/d", "--vouchers", "400"});
  EXPECT_EQ(demo.exit_code, 1);
  EXPECT_TRUE(std::regex_search(demo.err, std::regex("demo: (vxsystem|vxdata_001_2006|olap)\\.db: database or disk is full")))
      << demo.err;

  const std::string src = Server("full");
  uintmax_t used = 0;
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file()) used += (e.file_size() + 4095) / 4096 * 4;
  int failures = 0;
  for (const std::string cls : {"summary", "cashvouch"}) {
    for (int room : {16, 48, 96, 160}) {
      const std::string mount = home_.path() + "/m-" + cls + std::to_string(room);
      auto r = OnSmallDisk(mount, static_cast<int>(used) + room, src, Extract(cls, mount + "/s", mount + "/s"));
      if (r.exit_code == 0) continue;
      ++failures;
      EXPECT_EQ(r.exit_code, 1) << cls << " " << room;
      EXPECT_TRUE(std::regex_search(r.err, one_file)) << cls << " " << room << ": " << r.err;
    }
  }
  EXPECT_GT(failures, 0) << "no run met the full disk";
}

// An initialised server keeps its login unless --replace says otherwise, and a
// refused init changes nothing, not even the directory it would have made.
TEST_F(UnderARun, InitRefusesAnExistingServerAndChecksBeforeChanging) {
  const std::string dir = Server("p");
  ASSERT_EQ(Run({"server", "init", dir, "--replace", "--sa-password", "old"}).exit_code, 0);
  const std::string other = Server("taken");
  ASSERT_EQ(Run({"server", "name", "TAKEN", other}).exit_code, 0);
  auto logs_in = [&](const std::string& pwd) {
    db::Connection cn;
    try {
      cn.Open(Conn(dir, "olap", pwd));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"server", "init", dir},
           {"server", "init", dir, "--sa-password", "new"},
           {"server", "init", dir, "--name", "TAKEN", "--sa-password", "new"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << args.size();
    EXPECT_TRUE(logs_in("old")) << args.size() << ": " << r.err;
    EXPECT_FALSE(logs_in("")) << args.size();
  }
  const std::string fresh = home_.path() + "/fresh";
  auto r = Run({"server", "init", fresh, "--name", "TAKEN", "--sa-password", "new"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the server name TAKEN is registered for"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(fresh));
  // --replace sets the new login; a protected server's new files are its owner's only.
  ASSERT_EQ(Run({"server", "init", dir, "--replace", "--sa-password", "new"}).exit_code, 0);
  EXPECT_TRUE(logs_in("new"));
  EXPECT_FALSE(logs_in("old"));
  ASSERT_EQ(Run({"database", "create", "--server", dir, "--db", "facts", "--password", "new"}).exit_code, 0);
  for (const char* f : {"/facts.db", "/.initialised", "/login"})
    EXPECT_EQ(fs::status(dir + f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << f;
}

// The engine takes VXDATA_001_2006.DB for the database vxdata_001_2006: the demo
// refuses a directory holding it, and --replace replaces it rather than adding a
// second copy that the engine would not open.
TEST_F(UnderARun, TheDemoSeesDatabasesWhateverTheCaseOfTheirExtension) {
  const std::string dir = home_.path() + "/upper";
  EmbeddedServer s(dir);
  testsupport::CreateAccountSet(s);
  fs::rename(s.DbPath("vxdata_001_2006"), dir + "/VXDATA_001_2006.DB");
  for (const char* db : {"olap", "vxsystem"}) fs::remove(s.DbPath(db));
  auto refused = Run({"demo", dir, "--vouchers", "40"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("already holds a server (VXDATA_001_2006.DB)"), std::string::npos) << refused.err;
  ASSERT_EQ(Run({"demo", dir, "--vouchers", "40", "--replace"}).exit_code, 0);
  std::vector<std::string> vxdata;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (n.rfind("vxdata_001_2006.db", 0) == 0 && n.size() == 18) vxdata.push_back(e.path().filename().string());
  }
  EXPECT_EQ(vxdata, std::vector<std::string>{"vxdata_001_2006.db"});
  auto r = Run(Extract("cashvouch", dir, dir));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(s.Scalar("olap", "select count(*) from Temp_ETL_GL_CashVouch"), "0");
}

// An account set name without a number and year is refused alike by both classes,
// before any statement, even where it is also no name the staging query could use.
TEST_F(UnderARun, BothClassesRefuseAnAccountSetNameWithoutNumberAndYear) {
  const std::string dir = Server("names");
  fs::copy_file(dir + "/vxdata_001_2006.db", dir + "/vxdata_001_1--x.db");
  for (const std::string cls : {"cashvouch", "summary"}) {
    auto args = Extract(cls, dir, dir);
    *std::find(args.begin(), args.end(), std::string("vxdata_001_2006")) = "vxdata_001_1--x";
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << cls;
    EXPECT_NE(r.err.find("'vxdata_001_1--x' does not give an account set number and year"), std::string::npos)
        << cls << ": " << r.err;
  }
}

}  // namespace
