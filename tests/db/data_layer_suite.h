// One suite of the data layer's guarantees, written once and run against every
// engine: values read back typed by their columns (also through the spill file),
// Unicode texts whole, write-back by key, failures with the engine's texts that
// leave data and connection as they were, the misuse of a recordset refused with
// ADO's texts, one pending result per connection with the round trips counted, and a
// fault at each operation. One file of each test program includes this header and
// instantiates DataLayer with its Engine (tests/db/layer_test.cpp: the embedded
// engine; tests/odbc/odbc_test.cpp: the SQLite3 ODBC driver), so the test list of
// each program stays as it is. The databases are SQLite files on both engines: a
// test prepares and inspects its data with plain SQLite and exercises it through the
// layer. What only one engine does stays in that engine's own tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/ado.h"
#include "db/engine.h"
#include "db/fault.h"
#include "db/spool.h"
#include "tests/support/ci.h"
#include "tests/support/errors.h"
#include "tests/support/fixture.h"

namespace datalayer {

// Where a statement fails, for the texts an engine gives.
enum class Failure { MissingTable, QueryOfMissingTable, TableExists, DuplicateKey, NullInNotNull,
                     MissingColumn, Syntax, MissingProcedure };

struct Engine {
  std::string name;
  // The connection text of the database `db` of `store` (a file store.DbPath(db)).
  std::function<std::string(const testsupport::EmbeddedServer& store, const std::string& db)> text;
  // "" when the engine can run here; else what is missing ("the SQLite3 ODBC driver").
  std::function<std::string()> missing;
  // What each failure says: the whole text, or (when texts_whole is false) a part of
  // it after the engine's `prefix`.
  std::map<Failure, std::string> failures;
  bool texts_whole = true;
  std::string prefix;
};

inline void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

class DataLayer : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const std::string missing = engine().missing ? engine().missing() : "";
    TP_NEED_ODBC_DRIVER(missing.empty(), missing);
    store_ = std::make_unique<testsupport::EmbeddedServer>(dir_.path() + "/srv");
    store_->Exec("olap", "create table seed (n int)");
  }
  const Engine& engine() const { return GetParam(); }
  // The database the tests use, written with plain SQLite.
  testsupport::EmbeddedServer& store() { return *store_; }
  std::string Text() const { return engine().text(*store_, "olap"); }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::EmbeddedServer> store_;
};

// Test names end with the engine's name.
inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) { return info.param.name; }

namespace suite {

using testsupport::Rows;
inline const auto ErrorOf = testsupport::ErrorOf<com::Error>;
inline const auto Thrown = testsupport::Thrown<db::Error>;

TEST_P(DataLayer, ValuesReadBackTypedByTheirColumnsAlsoFromTheSpillFile) {
  store().Exec("olap",
               "create table v (k int primary key, d datetime, b bit, m decimal(18,6), y money, i int, g bigint, "
               "f float, t nvarchar(10), a decimal(27,8));"
               "insert into v values (1, '2006-03-01 10:30:00', 1, 0.1, 12345678901.2345, 7, 5000000000, 2.5, "
               "'0012', 1234.5678);"
               "insert into v (k) values (2);"
               "insert into v values (3, '1899-12-29 06:00:00', 0, -150, 0, -7, 1, 3, '现金', '-0.00000001');");
  struct Want {
    const char* column;
    com::VARTYPE type;
    std::string text;  // first row
  } want[] = {
      {"d", com::VT_DATE, "2006-03-01 10:30:00"}, {"b", com::VT_BOOL, "True"},
      {"m", com::VT_DECIMAL, "0.1"},              {"y", com::VT_DECIMAL, "12345678901.2345"},
      {"i", com::VT_I4, "7"},                     {"g", com::VT_I8, "5000000000"},
      {"f", com::VT_R8, "2.5"},                   {"t", com::VT_BSTR, "0012"},
      {"a", com::VT_DECIMAL, "1234.5678"},
  };
  for (size_t memory_rows : {size_t{4096}, size_t{0}}) {
    SCOPED_TRACE(memory_rows);
    db::TEST_SetDefaultMemoryRows(memory_rows);
    db::Connection cn;
    cn.Open(Text());
    auto rs = db::Recordset::Create();
    rs->Open("select * from v order by k", cn, db::adOpenDynamic);
    for (const auto& w : want) {
      com::Variant v = rs->Field(w.column);
      EXPECT_EQ(v.type(), w.type) << w.column;
      EXPECT_EQ(v.ToText(), w.text) << w.column;
    }
    rs->MoveNext();
    for (const auto& w : want) EXPECT_TRUE(rs->Field(w.column).IsNull()) << w.column;
    rs->MoveNext();
    EXPECT_EQ(rs->Field("M").ToCurrency().ticks, -1500000);
    EXPECT_EQ(rs->Field("t").ToText(), "现金");
    EXPECT_FALSE(rs->Field("b").ToBool());
    EXPECT_EQ(rs->Field("a").ToText(), "-0.00000001");
    // Before 1899-12-30 a COM date counts its time of day away from zero.
    EXPECT_DOUBLE_EQ(rs->Field("d").ToDate(), -1.25);
    rs->MoveNext();
    EXPECT_TRUE(rs->Eof());
    rs->Close();
  }
  db::TEST_SetDefaultMemoryRows(4096);
}

TEST_P(DataLayer, UnicodeTextsArriveWhole) {
  // The long text puts an emoji across the edge of the first piece an engine reads.
  std::string long_text = std::string(2046, 'x') + "😀";
  for (int i = 0; i < 3000; ++i) long_text += "账";
  store().Exec("olap", "create table u (id int primary key, s nvarchar(4000), l ntext);"
                       "insert into u values (1, '中文 😀 ünï', '" + long_text + "');");
  db::Connection cn;
  cn.Open(Text());
  // Written through the layer too.
  cn.Execute("insert into u values (2, '中文 😀 ünï', '" + long_text + "')");
  auto rs = db::Recordset::Create();
  rs->Open("select s, l from u order by id", cn);
  for (int id = 1; id <= 2; ++id, rs->MoveNext()) {
    ASSERT_FALSE(rs->Eof()) << id;
    EXPECT_EQ(rs->Field("s").ToText(), "中文 😀 ünï") << id;
    EXPECT_EQ(rs->Field("l").ToText(), long_text) << id;
  }
  EXPECT_EQ(store().Scalar("olap", "select count(*) from u where s = '中文 😀 ünï' and l = '" + long_text + "'"), "2");
}

// The update loop of an extraction: each row read, changed and written back by its
// key, with texts, amounts and dates as given.
TEST_P(DataLayer, UpdatedRowsAreWrittenBackByTheirKey) {
  store().Exec("olap", "create table j (name nvarchar(20), ID varchar(36) primary key, cashItemid varchar(20), "
                       "NatInMoney decimal(27,8), d datetime);"
                       "insert into j values ('one', 'A', '101', 5, '2020-01-01'), ('two', 'B', '102', NULL, NULL);");
  db::Connection cn;
  cn.Open(Text());
  const com::DATE when = com::DateFromParts(2021, 3, 4, 5, 6, 7);
  auto rs = db::Recordset::Create();
  rs->SetLockType(db::adLockOptimistic);
  rs->Open("select * from j", cn, db::adOpenDynamic);
  int n = 0;
  for (; !rs->Eof(); rs->MoveNext(), ++n) {
    rs->Collect("natinmoney", com::Variant::Text(rs->Field("CASHITEMID").ToText() + ".25"));
    if (rs->Field("ID").ToText() == "B") {
      rs->Collect("name", com::Variant::Text("中文😀"));
      rs->Collect("d", com::Variant::Date(when));
    }
    rs->Update();
  }
  rs->Close();
  EXPECT_EQ(n, 2);
  rs = db::Recordset::Create();
  rs->Open("select ID, name, NatInMoney, d from j order by ID", cn, db::adOpenDynamic);
  EXPECT_EQ(rs->Field("name").ToText(), "one");
  EXPECT_EQ(rs->Field("NatInMoney").ToText(), "101.25");
  EXPECT_EQ(rs->Field("d").ToDate(), com::DateFromParts(2020, 1, 1));
  rs->MoveNext();
  EXPECT_EQ(rs->Field("name").ToText(), "中文😀");
  EXPECT_EQ(rs->Field("NatInMoney").ToText(), "102.25");
  EXPECT_EQ(rs->Field("d").ToDate(), when);
  rs->Close();

  // The session underneath: each row ends with the key it is written back by, and a
  // row gone since it was read is reported, not silently skipped.
  db::UpdateTarget target;
  auto c = cn.session().QueryForUpdate("select * from j", &target);
  ASSERT_FALSE(target.key_names.empty());
  std::vector<com::Variant> row, key_of_a;
  while (c->Next(&row)) {
    ASSERT_EQ(row.size(), c->columns().size() + target.key_names.size());
    if (row[1].ToText() == "A") key_of_a.assign(row.end() - static_cast<long>(target.key_names.size()), row.end());
  }
  c.reset();
  ASSERT_FALSE(key_of_a.empty());
  cn.Execute("delete from j where ID='A'");
  const std::string gone =
      ErrorOf([&] { cn.session().UpdateRow(target, key_of_a, {{"name", com::Variant::Text("z")}}); });
  EXPECT_EQ(gone, "Row cannot be located for updating. Some values may have been changed since it was last read.");
  EXPECT_EQ(store().Query("olap", "select ID, name from j"), (Rows{{"B", "中文😀"}}));
}

// A failing statement is reported with the engine's text and leaves the table as it
// was and the connection usable.
TEST_P(DataLayer, FailuresLeaveTheDataAndTheConnectionAsTheyWere) {
  store().Exec("olap", "create table T (ID varchar(36) not null, Code_No varchar(15) not null, md decimal(18,6) null,"
                       " constraint PK_T primary key (ID));"
                       "insert into T (ID,Code_No,md) values ('a','1001',1);");
  db::Connection cn;
  cn.Open(Text());
  const std::map<Failure, std::function<void()>> statements = {
      {Failure::MissingTable, [&] { cn.Execute("delete from Missing where md=1"); }},
      {Failure::QueryOfMissingTable, [&] { db::Recordset::Create()->Open("select * from Missing", cn); }},
      {Failure::TableExists, [&] { cn.Execute("create table T (ID varchar(36) null)"); }},
      {Failure::DuplicateKey, [&] { cn.Execute("insert into T (ID,Code_No,md) values ('a','1002',2)"); }},
      {Failure::NullInNotNull, [&] { cn.Execute("insert into T (ID,md) values ('b',2)"); }},
      {Failure::MissingColumn, [&] { cn.Execute("update T set nosuch=1 where md=1"); }},
      {Failure::Syntax, [&] { cn.Execute("selec 1"); }},
      {Failure::MissingProcedure, [&] { cn.session().CallProcedure("nosuch", {{"@a", "1", false}}, 0); }},
  };
  ASSERT_EQ(engine().failures.size(), statements.size());
  for (const auto& [failure, run] : statements) {
    const std::string want = engine().failures.at(failure);
    db::Error e = Thrown(run);
    const std::string text = e.what();
    if (engine().texts_whole) {
      EXPECT_EQ(text, want) << static_cast<int>(failure);
    } else {
      EXPECT_EQ(text.rfind(engine().prefix, 0), 0u) << text;
      EXPECT_NE(text.find(want), std::string::npos) << text;
      EXPECT_EQ(e.sqlstate().size(), 5u) << text;
    }
  }
  EXPECT_EQ(store().Query("olap", "select ID, Code_No, md from T"), (Rows{{"a", "1001", "1"}}));
  cn.Execute("insert into T (ID,Code_No,md) values ('b','1002',2)");
  EXPECT_EQ(store().Scalar("olap", "select count(*) from T"), "2");
  cn.Execute("drop table T");
  EXPECT_FALSE(store().TableExists("olap", "T"));
}

TEST_P(DataLayer, RecordsetMisuseIsRefusedWithAdosTexts) {
  store().Exec("olap", "create table v (k int primary key, d datetime); insert into v values (1, '2006-03-01 00:00:00');");
  db::Connection cn;
  cn.Open(Text());
  auto rs = db::Recordset::Create();
  rs->Open("select d from v", cn);
  EXPECT_EQ(ErrorOf([&] { (void)rs->Field("nosuch"); }),
            "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  EXPECT_EQ(ErrorOf([&] { rs->Collect("d", com::Variant::Null()); }),
            "Current Recordset does not support updating. This may be a limitation of the provider, or of the "
            "selected locktype.");
  rs->MoveNext();
  EXPECT_TRUE(rs->Eof());
  const std::string no_record =
      "Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a current "
      "record.";
  EXPECT_EQ(ErrorOf([&] { (void)rs->Field("d"); }), no_record);
  EXPECT_EQ(ErrorOf([&] { rs->MoveNext(); }), no_record);
  rs->Close();
}

// SQL Server without MARS holds one pending result per connection; every engine holds
// the same rule, so a path that reads two results side by side fails here too, while
// recordsets (read whole when opened) may be walked with statements between them.
// Round trips are counted per connection on the same way.
TEST_P(DataLayer, OneStatementAtATime) {
  db::Connection cn;
  cn.Open(Text());
  cn.Execute("create table a (id int not null, n int, constraint PK_a primary key (id))");
  cn.Execute("create table log (n int)");
  for (int i = 1; i <= 3; ++i) cn.Execute("insert into a values (" + std::to_string(i) + ", " + std::to_string(i) + ")");
  EXPECT_EQ(cn.round_trips().statements, 5);

  auto outer = cn.session().Query("select n from a order by n");
  std::vector<com::Variant> row;
  ASSERT_TRUE(outer->Next(&row));
  db::UpdateTarget target{"a", {"id"}};
  const std::function<void()> while_rows_pending[] = {
      [&] { cn.Execute("insert into log values (1)"); },
      [&] { cn.session().Query("select count(*) from a"); },
      [&] { cn.session().QueryForUpdate("select * from a", &target); },
      [&] { cn.session().UpdateRow(target, {com::Variant::I4(1)}, {{"n", com::Variant::I4(5)}}); },
  };
  for (const auto& f : while_rows_pending) EXPECT_EQ(Thrown(f).sqlstate(), "24000");
  while (outer->Next(&row)) {
  }
  cn.Execute("insert into log values (1)");  // free again at the end of the rows
  outer = cn.session().Query("select n from a");
  outer.reset();  // or once the cursor is gone
  cn.Execute("insert into log values (2)");

  // Recordsets side by side with statements between them.
  const db::RoundTrips before = cn.round_trips();
  auto rs = db::Recordset::Create();
  rs->Open("select n from a order by n", cn);
  int seen = 0;
  while (!rs->Eof()) {
    ++seen;
    auto inner = db::Recordset::Create();
    inner->Open("select count(*) as c from a where n >= " + rs->Field("n").ToText(), cn);
    EXPECT_EQ(inner->Field("c").ToDouble(), 4 - seen);
    cn.Execute("insert into log values (" + rs->Field("n").ToText() + ")");
    rs->MoveNext();
  }
  EXPECT_EQ(seen, 3);
  const db::RoundTrips after = cn.round_trips();
  EXPECT_EQ(after.statements - before.statements, 1 + 3 * 2);
  EXPECT_EQ(after.fetch_batches - before.fetch_batches, 1 + 3);
  EXPECT_EQ(after.write_backs, 0);

  // An update loop: one write-back per changed row.
  auto upd = db::Recordset::Create();
  upd->SetLockType(db::adLockOptimistic);
  upd->Open("select * from a", cn, db::adOpenDynamic);
  while (!upd->Eof()) {
    upd->Collect("n", com::Variant::I4(static_cast<int32_t>(upd->Field("n").ToDouble()) * 10));
    upd->Update();
    upd->MoveNext();
  }
  EXPECT_EQ(cn.round_trips().write_backs, 3);
  cn.Close();
  EXPECT_EQ(cn.round_trips().total(), 0);
}

// Every operation of a small run fails in turn; each failure surfaces as the
// injected error at that operation, and the run after it is whole again.
TEST_P(DataLayer, AFaultAtEachOperationSurfacesThere) {
  store().Exec("olap", "create table t (k nvarchar(5) primary key, n int); insert into t values ('a',1),('b',2);");
  std::vector<std::string> steps;
  auto run = [&] {
    steps.clear();
    db::Connection cn;
    steps.push_back("open");
    cn.Open(Text());
    steps.push_back("execute");
    cn.Execute("update t set n=n+10 where k='a'");
    auto rs = db::Recordset::Create();
    rs->SetLockType(db::adLockOptimistic);
    steps.push_back("query");
    rs->Open("select * from t", cn, db::adOpenDynamic);
    while (!rs->Eof()) {
      rs->Collect("n", com::Variant::I4(0));
      steps.push_back("update");
      rs->Update();
      steps.push_back("fetch");
      rs->MoveNext();
    }
    rs->Close();
  };
  db::TEST_FailAt(0, "");
  run();
  const long operations = db::TEST_OperationCount();
  ASSERT_EQ(operations, 7);  // open, execute, query, 2 x (update, fetch)
  const std::vector<std::string> all = steps;
  for (long n = 1; n <= operations; ++n) {
    db::TEST_FailAt(n, "injected fault");
    EXPECT_EQ(ErrorOf(run), "injected fault") << n;
    EXPECT_EQ(steps.back(), all[static_cast<size_t>(n - 1)]) << n;
  }
  db::TEST_FailAt(0, "");
  EXPECT_EQ(ErrorOf(run), "");
  EXPECT_EQ(store().Query("olap", "select k, n from t order by k"), (Rows{{"a", "0"}, {"b", "0"}}));
}

}  // namespace suite
}  // namespace datalayer
