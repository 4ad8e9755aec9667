// The pipeline within a run: writes travel in batches and a failing one stops its
// batch where it fails, with the error an unbatched run gives; look-ups of a
// connection that reads what the run never writes are answered once per run.
#include <gtest/gtest.h>

#include "db/ado.h"
#include "db/engine.h"
#include "db/pipeline.h"
#include "tests/support/connect.h"
#include "tests/support/fixture.h"

namespace {

using testsupport::Conn;
using testsupport::EmbeddedServer;
using testsupport::Rows;
using testsupport::TempDir;

class Pipeline : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    s_.Exec("olap", "create table T (k int primary key, v varchar(10));");
    db::TEST_Pipeline(GetParam() ? 1 : 0);
  }
  void TearDown() override { db::TEST_Pipeline(-1); }
  int64_t Count(db::Connection& cn) {
    auto rs = db::Recordset::Create();
    rs->Open("select count(*) as n from T", cn);
    return static_cast<int64_t>(rs->Field("n").ToDouble());
  }
  TempDir d_;
  EmbeddedServer s_{d_.path()};
};

// As SQL Server runs a batch: the writes before the failing one stay done, those
// after it never run, and the run's message is the failing write's own, whether it
// surfaces at the next read, at the run's end, or after a later failure.
TEST_P(Pipeline, AFailingWriteStopsItsBatchWithItsOwnError) {
  const std::string duplicate = "Violation of PRIMARY KEY constraint";
  enum class Then { Read, Commit, LaterFailure, CloseThenCommit };
  for (Then then : {Then::Read, Then::Commit, Then::LaterFailure, Then::CloseThenCommit}) {
    SCOPED_TRACE(static_cast<int>(then));
    s_.Exec("olap", "delete from T");
    std::string message;
    {
      db::WriteBatch batch;
      db::Connection cn;
      cn.Open(Conn(s_.dir(), "olap"));
      try {
        cn.Execute("insert into T values (1, 'a')");
        cn.Execute("insert into T values (1, 'b')");
        cn.Execute("update T set v='c' where k=1");
        cn.Execute("insert into T values (2, 'd')");
        if (then == Then::Read) Count(cn);
        if (then == Then::LaterFailure) throw db::Error("a later failure");
        if (then == Then::CloseThenCommit) cn.Close();
        batch.Commit();
        FAIL() << "no error";
      } catch (const std::exception& e) {
        message = batch.CommitAfter(e);
      }
    }
    EXPECT_EQ(message.substr(0, duplicate.size()), duplicate);
    EXPECT_EQ(s_.Query("olap", "select k, v from T"), (Rows{{"1", "a"}}));
  }
}

// Rows written back travel in the same batches as statements, in their order.
TEST_P(Pipeline, WriteBacksAndStatementsKeepTheirOrder) {
  s_.Exec("olap", "insert into T values (1, 'a'), (2, 'b'), (3, 'c');");
  db::WriteBatch batch;
  db::Connection cn;
  cn.Open(Conn(s_.dir(), "olap"));
  {
    auto rs = db::Recordset::Create();
    rs->Open("select * from T", cn, db::adOpenDynamic, db::adLockOptimistic);
    for (; !rs->Eof(); rs->MoveNext()) {
      cn.Execute("update T set v='x' where k=" + rs->Field("k").ToText());
      rs->Collect("v", com::Variant::Text("y" + rs->Field("k").ToText()));
      rs->Update();
    }
    rs->Close();
  }
  cn.Execute("delete from T where k=2");
  EXPECT_EQ(Count(cn), 2);
  batch.Commit();
  EXPECT_EQ(s_.Query("olap", "select k, v from T order by k"), (Rows{{"1", "y1"}, {"3", "y3"}}));
  // Pipeline on: the query, one batch of seven writes, the count; off: one each.
  EXPECT_EQ(cn.round_trips().exchanges, GetParam() ? 3 : 9);
  EXPECT_EQ(cn.round_trips().statements, 6);
  EXPECT_EQ(cn.round_trips().write_backs, 3);
}

// Within a run a look-up's exact text is answered once; a new run asks again.
TEST_P(Pipeline, LookupsAnsweredOncePerRun) {
  s_.Exec("olap", "insert into T values (1, 'a');");
  db::Connection cn;
  cn.Open(Conn(s_.dir(), "olap"));
  cn.RememberLookups();
  for (int run = 0; run < 2; ++run) {
    db::WriteBatch batch;
    for (int i = 0; i < 3; ++i) {
      for (const char* q : {"select v from T where k=1", "select v from T where k=2"}) {
        auto rs = db::Recordset::Create();
        rs->Open(q, cn);
        EXPECT_EQ(rs->Eof() ? "" : rs->Field("v").ToText(), q[sizeof "select v from T where k=" - 1] == '1' ? "a" : "");
      }
    }
    batch.Commit();
  }
  EXPECT_EQ(cn.round_trips().statements, 12);
  EXPECT_EQ(cn.round_trips().exchanges, GetParam() ? 4 : 12);
}

// Look-ups sent ahead together are answered from memory when made; one that failed
// there is made again in its turn and fails there with its own error.
TEST_P(Pipeline, LookupsSentAheadAnswerInTurn) {
  s_.Exec("olap", "insert into T values (1, 'a'), (2, 'b'), (3, 'c');");
  db::Connection cn;
  cn.Open(Conn(s_.dir(), "olap"));
  cn.RememberLookups();
  db::WriteBatch batch;
  std::vector<std::string> lookups;
  for (const char* k : {"1", "2", "3"}) lookups.push_back(std::string("select v from T where k=") + k);
  lookups.push_back("select v from Missing where k=4");
  cn.Prefetch(lookups);
  for (size_t i = 0; i < 3; ++i) {
    auto rs = db::Recordset::Create();
    rs->Open(lookups[i], cn);
    EXPECT_EQ(rs->Field("v").ToText(), std::string(1, static_cast<char>('a' + i)));
  }
  auto rs = db::Recordset::Create();
  EXPECT_THROW(rs->Open(lookups[3], cn), db::Error);
  EXPECT_EQ(cn.round_trips().statements, 4);
  EXPECT_EQ(cn.round_trips().exchanges, GetParam() ? 2 : 4);
}

// Queries of many rows sent ahead together are read back whole, once each, in their
// turn; from a failing one on, each is asked again alone and fails in its own turn.
TEST_P(Pipeline, ResultsSentAheadAreReadOnceInTurn) {
  std::string values;
  for (int k = 1; k <= 60; ++k) values += (k > 1 ? "," : "") + std::string("(") + std::to_string(k) + ", 'v')";
  s_.Exec("olap", "insert into T values " + values + ";");
  db::Connection cn;
  cn.Open(Conn(s_.dir(), "olap"));
  cn.RememberLookups();
  db::WriteBatch batch;
  const std::vector<std::string> queries = {"select k from T where k<=20 order by k",
                                            "select k from T where k>20 and k<=50 order by k",
                                            "select k from Missing", "select k from T where k>50 order by k"};
  cn.PrefetchResults(queries);
  auto keys = [&](const std::string& q) {
    auto rs = db::Recordset::Create();
    rs->Open(q, cn);
    std::vector<int> got;
    for (; !rs->Eof(); rs->MoveNext()) got.push_back(static_cast<int>(rs->Field("k").ToDouble()));
    return got;
  };
  auto range = [](int from, int to) {
    std::vector<int> r;
    for (int k = from; k <= to; ++k) r.push_back(k);
    return r;
  };
  EXPECT_EQ(keys(queries[0]), range(1, 20));
  EXPECT_EQ(keys(queries[1]), range(21, 50));
  auto rs = db::Recordset::Create();
  EXPECT_THROW(rs->Open(queries[2], cn), db::Error);
  EXPECT_EQ(keys(queries[3]), range(51, 60));
  // Read once: asked again, a result too long to remember goes to the server again.
  EXPECT_EQ(keys(queries[0]), range(1, 20));
  EXPECT_EQ(cn.round_trips().statements, 5);
  EXPECT_EQ(cn.round_trips().exchanges, GetParam() ? 4 : 5);
}

INSTANTIATE_TEST_SUITE_P(OnAndOff, Pipeline, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "On" : "Off"); });

}  // namespace
