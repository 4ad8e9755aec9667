// The ODBC engine: connection-text mapping as pure cases, and sessions through the
// unixODBC driver manager with the SQLite ODBC driver standing in for a server
// (typed values, Unicode texts, cursors side by side, write-back by key, the
// driver's own error texts). Session tests skip only when the SQLite3 ODBC driver
// is not registered (scripts/odbc-setup.sh registers it).
#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "tests/odbc/freetds13.h"

#include "db/ado.h"
#include "db/connstr.h"
#include "db/odbc/connection.h"
#include "db/odbc/error.h"
#include "db/sqltext.h"
#include "tests/support/errors.h"
#include "tests/support/fixture.h"

namespace {

using db::odbc::DriverFacts;
using db::odbc::MapConnectionText;

const DriverFacts kFreeTds13{"libtdsodbc.so", "1.3.17"};
const DriverFacts kFreeTds14{"libtdsodbc.so", "1.4.1"};
const DriverFacts kSqlite{"sqlite3odbc.so", "0.9998"};

std::string Map(const std::string& text, const DriverFacts* driver = nullptr,
                const std::string& sqloledb_driver = "SQL Server") {
  return MapConnectionText(text, sqloledb_driver, driver);
}

const auto ErrorOf = testsupport::Thrown<db::Error>;

using freetds13::ReadAsFreeTds13;

TEST(OdbcMapping, ComponentTexts) {
  struct Case {
    const char* in;
    const DriverFacts* driver;
    const char* out;
  } cases[] = {
      {"Provider=sqloledb;SERVER=db1;UID=sa;PWD=pw;DATABASE=vxdata_001_2006", nullptr,
       "DRIVER={SQL Server};SERVER=db1;UID=sa;PWD=pw;DATABASE=vxdata_001_2006"},
      {"Provider=SQLOLEDB;SERVER=db1,1433;UID=sa;PWD=pw;DATABASE=d", &kFreeTds13,
       "DRIVER={SQL Server};SERVER=db1,1433;UID=sa;PWD=pw;DATABASE=d;TDS_Version=7.4;ClientCharset=UTF-8"},
      {"Provider=sqloledb;SERVER=db1\\OLAP;UID=sa;PWD=;DATABASE=d", &kSqlite,
       "DRIVER={SQL Server};SERVER=db1\\OLAP;UID=sa;PWD=;DATABASE=d"},
      // A value the component wrote braced stays braced: it cannot add a keyword.
      {"Provider=sqloledb;SERVER=db1;UID=sa;PWD={a;DATABASE=x}}};DATABASE=d", nullptr,
       "DRIVER={SQL Server};SERVER=db1;UID=sa;PWD={a;DATABASE=x}}};DATABASE=d"},
      // Each key once, the first occurrence winning; a braced value never ends the text.
      {"Provider=sqloledb;SERVER=a;UID=sa;PWD=p;DATABASE={d;1};DATABASE=e", nullptr,
       "DRIVER={SQL Server};SERVER=a;UID=sa;PWD=p;DATABASE={d;1};"},
      {"DRIVER={SQL Server};SERVER=db1;UID=sa;PWD=pw;database=vxsystem", nullptr,
       "DRIVER={SQL Server};SERVER=db1;UID=sa;PWD=pw;database=vxsystem"},
      {"DRIVER={SQL Server};SERVER=db1;UID=sa;PWD=pw;database=vxsystem", &kFreeTds14,
       "DRIVER={SQL Server};SERVER=db1;UID=sa;PWD=pw;database=vxsystem;TDS_Version=7.4;ClientCharset=UTF-8"},
      // What the text sets itself is kept.
      {"DRIVER={SQL Server};SERVER=db1;ClientCharset=CP936;TDS_Version=7.3", &kFreeTds13,
       "DRIVER={SQL Server};SERVER=db1;ClientCharset=CP936;TDS_Version=7.3"},
      // FreeTDS before 1.5 ignores Encrypt silently; its own key asks for TLS.
      {"DRIVER={SQL Server};SERVER=db1;Encrypt=yes", &kFreeTds13,
       "DRIVER={SQL Server};SERVER=db1;Encrypt=yes;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=require"},
      {"DRIVER={SQL Server};SERVER=db1;Encrypt=yes;Encryption=off", &kFreeTds13,
       "DRIVER={SQL Server};SERVER=db1;Encrypt=yes;Encryption=off;TDS_Version=7.4;ClientCharset=UTF-8"},
      {"DRIVER={SQL Server};SERVER=db1;Encrypt=no", &kFreeTds13,
       "DRIVER={SQL Server};SERVER=db1;Encrypt=no;TDS_Version=7.4;ClientCharset=UTF-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(Map(c.in, c.driver), c.out) << c.in;

  // The mapped hostile text reads back with the password whole and the right database.
  auto pairs = db::ParseConnectionString(Map(cases[3].in));
  ASSERT_TRUE(pairs);
  EXPECT_EQ(db::ConnGet(*pairs, "PWD"), "a;DATABASE=x}");
  EXPECT_EQ(db::ConnGet(*pairs, "DATABASE"), "d");
  EXPECT_EQ(Map("Provider=sqloledb;SERVER=h;UID=sa;PWD=p;DATABASE=d", nullptr, "My;Driver"),
            "DRIVER={My;Driver};SERVER=h;UID=sa;PWD=p;DATABASE=d");
}

// What FreeTDS 1.3 reads from a mapped text is the password and database as given, or
// the text is refused before it reaches the driver; FreeTDS 1.4 reads "}}" as ODBC does.
TEST(OdbcMapping, FreeTdsReadsTheValuesAsGivenOrTheTextIsRefused) {
  const std::string pwd_values[] = {"plain", "a;b",       "a;DATABASE=x", "{lead", "sp ace ", " lead",
                                    "x}",    "a};DATABASE=x", "}}",       "中文密码", ""};
  for (const std::string& pwd : pwd_values) {
    for (const char* shape : {"Provider=sqloledb;SERVER=h;UID=sa;PWD=%;DATABASE=vxdata_001_2006",
                              "DRIVER={SQL Server};SERVER=h;UID=sa;PWD=%;DATABASE=vxdata_001_2006"}) {
      std::string text = shape;
      text.replace(text.find('%'), 1, db::ConnValue(pwd));
      const bool has_brace = pwd.find('}') != std::string::npos;
      if (has_brace) {
        db::Error e = ErrorOf([&] { Map(text, &kFreeTds13); });
        EXPECT_NE(std::string(e.what()).find("FreeTDS before 1.4"), std::string::npos) << e.what();
        if (pwd.size() > 2) {
          EXPECT_EQ(std::string(e.what()).find(pwd), std::string::npos) << e.what();
        }
        // 1.4 reads the braces as ODBC does.
        auto pairs = db::ParseConnectionString(Map(text, &kFreeTds14));
        ASSERT_TRUE(pairs) << text;
        EXPECT_EQ(db::ConnGet(*pairs, "PWD"), pwd);
        continue;
      }
      auto read = ReadAsFreeTds13(Map(text, &kFreeTds13));
      EXPECT_EQ(read["PWD"], pwd) << text;
      EXPECT_EQ(read["DATABASE"], "vxdata_001_2006") << text;
      EXPECT_EQ(read["CLIENTCHARSET"], "UTF-8") << text;
    }
  }
  // A braced value at the end of a text is read by FreeTDS 1.3 as written.
  auto read = ReadAsFreeTds13(Map("Provider=sqloledb;SERVER=h;UID=sa;PWD=p;DATABASE={a;b}"));
  EXPECT_EQ(read["DATABASE"], "a;b");
}

TEST(OdbcMapping, DriverFactsFromWhatTheDriverSays) {
  EXPECT_TRUE(kFreeTds13.IsFreeTds());
  EXPECT_TRUE((DriverFacts{"tdsodbc.dll", "1.5.2"}.IsFreeTds()));
  EXPECT_FALSE(kSqlite.IsFreeTds());
  EXPECT_FALSE((DriverFacts{"msodbcsql18.dll", "18.3.2"}.IsFreeTds()));
  EXPECT_EQ(kFreeTds13.MajorMinor(), (std::pair<int, int>{1, 3}));
  EXPECT_EQ((DriverFacts{"libtdsodbc.so", "01.04.0001"}.MajorMinor()), (std::pair<int, int>{1, 4}));
  EXPECT_EQ((DriverFacts{"x", "unknown"}.MajorMinor()), (std::pair<int, int>{0, 0}));
  // An unreadable version counts as old: the refusal is the safe side.
  const DriverFacts unreadable{"libtdsodbc.so", "?"}, freetds15{"libtdsodbc.so", "1.5.1"};
  EXPECT_THROW(Map("DRIVER={SQL Server};PWD={a}}b}", &unreadable), db::Error);
  EXPECT_THROW(Map("DRIVER={SQL Server};SERVER=h;Encrypt=strict", &kFreeTds13), db::Error);
  EXPECT_NO_THROW(Map("DRIVER={SQL Server};SERVER=h;Encrypt=strict", &freetds15));
}

TEST(OdbcMapping, RefusalsNeverQuoteTheText) {
  for (const char* text : {"Provider=sqloledb;SERVER=h;UID=sa;PWD={s3cret;DATABASE=d",
                           "Provider=MSDASQL;SERVER=h;UID=sa;PWD=s3cret;DATABASE=d"}) {
    db::Error e = ErrorOf([&] { Map(text); });
    EXPECT_FALSE(std::string(e.what()).empty()) << text;
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }
}

// Diagnostics as FreeTDS, Microsoft's driver and the driver manager leave them: the
// error a failure reports.
TEST(OdbcErrors, RecordsBecomeOneErrorWithTheServersText) {
  using db::odbc::DiagRecord;
  const std::string ft = "[FreeTDS][SQL Server]";
  struct Case {
    const char* name;
    std::vector<DiagRecord> records;
    bool failed;
    std::string text;  // empty: no error
    int native;
    const char* state;
  } cases[] = {
      {"wrong database: FreeTDS ranks the login failure first; both are kept",
       {{"28000", 18456, ft + "Login failed for user 'sa'."},
        {"42000", 4060, ft + "Cannot open database \"D\" requested by the login. The login failed."}},
       true,
       "Login failed for user 'sa'. Cannot open database \"D\" requested by the login. The login failed.",
       18456,
       "28000"},
      {"OPENROWSET: the provider's informational message carries the cause",
       {{"42000", 7303, ft + "Cannot initialize the data source object of OLE DB provider \"SQLNCLI11\"."},
        {"01000", 7412, ft + "OLE DB provider \"SQLNCLI11\" returned message \"Login timeout expired\"."}},
       true,
       "Cannot initialize the data source object of OLE DB provider \"SQLNCLI11\". OLE DB provider "
       "\"SQLNCLI11\" returned message \"Login timeout expired\".",
       7303,
       "42000"},
      {"other informational messages stay out",
       {{"01000", 5701, ft + "Changed database context to 'd'."},
        {"42S02", 208, "[Microsoft][ODBC Driver 18 for SQL Server][SQL Server]Invalid object name 'T'."}},
       true,
       "Invalid object name 'T'.",
       208,
       "42S02"},
      {"the driver's own messages keep their prefix, repeated ones once",
       {{"08S01", 20009, ft + "Unable to connect: Adaptive Server is unavailable or does not exist"},
        {"08S01", 20009, ft + "Unable to connect: Adaptive Server is unavailable or does not exist"},
        {"08001", 0, ft + "Unable to connect to data source"}},
       true,
       ft + "Unable to connect: Adaptive Server is unavailable or does not exist " + ft +
           "Unable to connect to data source",
       20009,
       "08S01"},
      {"driver manager",
       {{"IM002", 0, "[unixODBC][Driver Manager]Data source name not found and no default driver specified"}},
       true,
       "[unixODBC][Driver Manager]Data source name not found and no default driver specified",
       0,
       "IM002"},
      {"an error after rows, reported with the end of data, is an error",
       {{"42000", 50000, ft + "no es bueno"}},
       false,
       "no es bueno",
       50000,
       "42000"},
      {"warnings with a success are no error", {{"01000", 5701, ft + "Changed database context to 'd'."}}, false, "",
       0, ""},
      {"a failure with warnings only reports them",
       {{"01004", 0, "[SQLite]String data, right truncated"}},
       true,
       "[SQLite]String data, right truncated",
       0,
       "01004"},
  };
  for (const Case& c : cases) {
    std::optional<db::Error> e = db::odbc::ErrorFromRecords(c.records, c.failed);
    if (c.text.empty()) {
      EXPECT_FALSE(e) << c.name;
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->what(), c.text) << c.name;
    EXPECT_EQ(e->native(), c.native) << c.name;
    EXPECT_EQ(e->sqlstate(), c.state) << c.name;
  }
}

bool DriverRegistered(const std::string& name) {
  SQLHENV env = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return false;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR desc[256], attrs[2048];
  SQLSMALLINT dl = 0, al = 0;
  bool found = false;
  for (SQLUSMALLINT dir = SQL_FETCH_FIRST;
       !found && SQL_SUCCEEDED(SQLDrivers(env, dir, desc, sizeof desc, &dl, attrs, sizeof attrs, &al));
       dir = SQL_FETCH_NEXT)
    found = name == reinterpret_cast<const char*>(desc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return found;
}

// A session on a fresh SQLite file through the SQLite3 ODBC driver.
class OdbcSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DriverRegistered("SQLite3"))
      GTEST_SKIP() << "the SQLite3 ODBC driver is not registered (run scripts/odbc-setup.sh)";
    path_ = dir_.path() + "/t.db";
    s_ = db::odbc::OpenOdbcSession(text());
    s_->SetCommandTimeout(0);
  }
  std::string text() const { return "DRIVER=SQLite3;Database=" + path_; }

  std::vector<std::vector<com::Variant>> Rows(const std::string& sql) {
    auto c = s_->Query(sql);
    std::vector<std::vector<com::Variant>> rows;
    std::vector<com::Variant> row;
    while (c->Next(&row)) rows.push_back(row);
    return rows;
  }

  testsupport::TempDir dir_;
  std::string path_;
  std::unique_ptr<db::Session> s_;
};

TEST_F(OdbcSqlite, ValuesArriveTypedByColumn) {
  s_->Execute(
      "create table t (id int primary key, d datetime, dd date, a decimal(27,8), m money, b bit, g bigint, "
      "f float, s nvarchar(50))");
  s_->Execute(
      "insert into t values (1, '2024-02-29 13:45:10.250', '2024-01-02', 1234.5678, 0.1, 1, 9000000000, 1.5, "
      "'ab')");
  s_->Execute("insert into t (id) values (2)");
  s_->Execute("insert into t (id, d, a, b) values (3, '1899-12-29 06:00:00', '-0.00000001', 0)");

  auto c = s_->Query("select * from t order by id");
  EXPECT_EQ(c->columns(), (std::vector<std::string>{"id", "d", "dd", "a", "m", "b", "g", "f", "s"}));
  std::vector<com::Variant> r;
  ASSERT_TRUE(c->Next(&r));
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0].type(), com::VT_I4);
  EXPECT_EQ(r[1].type(), com::VT_DATE);
  EXPECT_NEAR(r[1].ToDate(), com::DateFromParts(2024, 2, 29, 13, 45, 10) + 0.25 / 86400, 1e-9);
  EXPECT_EQ(r[2].ToDate(), com::DateFromParts(2024, 1, 2));
  EXPECT_EQ(r[3].type(), com::VT_DECIMAL);
  EXPECT_EQ(r[3].ToText(), "1234.5678");
  EXPECT_EQ(r[4].type(), com::VT_DECIMAL);
  EXPECT_EQ(r[4].ToText(), "0.1");
  EXPECT_EQ(r[5].type(), com::VT_BOOL);
  EXPECT_TRUE(r[5].ToBool());
  EXPECT_EQ(r[6].type(), com::VT_I8);
  EXPECT_EQ(r[6].raw().llVal, 9000000000LL);
  EXPECT_EQ(r[7].type(), com::VT_R8);
  EXPECT_EQ(r[7].ToDouble(), 1.5);
  EXPECT_EQ(r[8].type(), com::VT_BSTR);
  EXPECT_EQ(r[8].ToText(), "ab");

  ASSERT_TRUE(c->Next(&r));
  for (size_t i = 1; i < r.size(); ++i) EXPECT_TRUE(r[i].IsNull()) << c->columns()[i];

  // Before 1899-12-30 a COM date counts its time of day away from zero.
  ASSERT_TRUE(c->Next(&r));
  EXPECT_DOUBLE_EQ(r[1].ToDate(), -1.25);
  EXPECT_EQ(r[3].ToText(), "-0.00000001");
  EXPECT_FALSE(r[5].ToBool());
  EXPECT_FALSE(c->Next(&r));
  EXPECT_FALSE(c->Next(&r));  // stays at the end
}

TEST_F(OdbcSqlite, UnicodeTextsArriveWhole) {
  // The long text puts an emoji across the edge of the first piece that is read.
  std::string long_text = std::string(2046, 'x') + "😀";
  for (int i = 0; i < 3000; ++i) long_text += "账";
  s_->Execute("create table u (id int, s nvarchar(4000), l text)");
  s_->Execute("insert into u values (1, '中文 😀 ünï', '" + long_text + "')");
  auto rows = Rows("select s, l from u");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].ToText(), "中文 😀 ünï");
  EXPECT_EQ(rows[0][1].ToText(), long_text);
}

// SQLite's driver has no wide entry points: a non-ASCII file name reaches it as UTF-8,
// not through the driver manager's conversion of the wide text.
TEST_F(OdbcSqlite, NonAsciiTextsReachANarrowDriverWhole) {
  const std::string path = dir_.path() + "/账套 ü.db";
  db::odbc::TEST_ForgetDrivers();  // the first login through the driver too
  {
    auto s = db::odbc::OpenOdbcSession("DRIVER=SQLite3;Database=" + path);
    s->Execute("create table 表 (名 nvarchar(10))");
    s->Execute("insert into 表 values ('中文')");
  }
  // That file and no other (a garbled name would be another file).
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(dir_.path())) files.push_back(f.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"t.db", "账套 ü.db"}));
  auto s = db::odbc::OpenOdbcSession("DRIVER=SQLite3;Database=" + path);
  auto c = s->Query("select 名 from 表");
  EXPECT_EQ(c->columns(), std::vector<std::string>{"名"});
  std::vector<com::Variant> row;
  ASSERT_TRUE(c->Next(&row));
  EXPECT_EQ(row[0].ToText(), "中文");
}

TEST_F(OdbcSqlite, UpdatableRowsAreWrittenBackByTheirKey) {
  s_->Execute("create table p (name nvarchar(20), id int primary key, amt decimal(18,4), d datetime)");
  s_->Execute("insert into p values ('one', 1, 1.5, '2020-01-01'), ('two', 2, 2.5, '2020-01-02')");
  db::UpdateTarget target;
  auto c = s_->QueryForUpdate("SELECT  *  FROM p", &target);
  EXPECT_EQ(target.table, "p");
  EXPECT_EQ(target.key_names, std::vector<std::string>{"id"});
  EXPECT_EQ(c->columns().size(), 4u);
  std::vector<std::vector<com::Variant>> rows;
  std::vector<com::Variant> row;
  while (c->Next(&row)) rows.push_back(row);
  c.reset();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[1].size(), 5u);  // columns, then the key
  EXPECT_EQ(rows[1][4].ToText(), "2");
  const com::DATE when = com::DateFromParts(2021, 3, 4, 5, 6, 7) + 0.5 / 86400;
  s_->UpdateRow(target, {rows[1][4]},
                {{"name", com::Variant::Text("中文😀")},
                 {"amt", com::Variant::Decimal(*com::DecimalFromText("-12.3456"))},
                 {"d", com::Variant::Date(when)}});
  auto after = Rows("select name, amt, d from p order by id");
  EXPECT_EQ(after[0][0].ToText(), "one");
  EXPECT_EQ(after[0][1].ToText(), "1.5");
  EXPECT_EQ(after[1][0].ToText(), "中文😀");
  EXPECT_EQ(after[1][1].ToText(), "-12.3456");
  EXPECT_NEAR(after[1][2].ToDate(), when, 1e-9);

  // Without a primary key a table is refused: only a key finds exactly one row.
  s_->Execute("create table q (a int, b nvarchar(10))");
  s_->Execute("insert into q values (1, 'x'), (1, 'x')");
  db::Error keyless = ErrorOf([&] { s_->QueryForUpdate("select * from q", &target); });
  EXPECT_NE(std::string(keyless.what()).find("has no primary key"), std::string::npos) << keyless.what();
  EXPECT_EQ(Rows("select count(*) from q where a = 1")[0][0].ToDouble(), 2);

  // A key that finds several rows (SQLite lets a text key column hold NULLs) is an error.
  s_->Execute("create table n (k nvarchar(5) primary key, v int)");
  s_->Execute("insert into n values (NULL, 1), (NULL, 2)");
  c = s_->QueryForUpdate("select * from n", &target);
  while (c->Next(&row)) {
  }
  c.reset();
  db::Error several =
      ErrorOf([&] { s_->UpdateRow(target, {com::Variant::Null()}, {{"v", com::Variant::I4(9)}}); });
  EXPECT_NE(std::string(several.what()).find("changed 2 rows"), std::string::npos) << several.what();

  // A row gone since it was read is reported, not silently skipped.
  s_->Execute("delete from p where id = 1");
  db::Error e = ErrorOf(
      [&] { s_->UpdateRow({"p", {"id"}}, {com::Variant::I4(1)}, {{"name", com::Variant::Text("z")}}); });
  EXPECT_STREQ(e.what(),
               "Row cannot be located for updating. Some values may have been changed since it was last read.");

  EXPECT_FALSE(std::string(ErrorOf([&] { s_->QueryForUpdate("select a from p", &target); }).what()).empty());
}

TEST_F(OdbcSqlite, DriverErrorsKeepTheDriversText) {
  s_->Execute("create table t (n int)");
  struct Case {
    std::function<void()> run;
    const char* part;
  } cases[] = {
      {[&] { s_->Execute("selec 1"); }, "syntax error"},
      {[&] { s_->Query("select * from nosuch"); }, "no such table: nosuch"},
      {[&] { s_->Execute("insert into nosuch values (1)"); }, "no such table: nosuch"},
      {[&] { s_->CallProcedure("nosuch", {{"@a", "1", false}}, 0); }, "[SQLite]"},
  };
  for (const Case& c : cases) {
    db::Error e = ErrorOf(c.run);
    std::string m = e.what();
    EXPECT_EQ(m.rfind("[SQLite]", 0), 0u) << m;  // the driver's own prefix
    EXPECT_NE(m.find(c.part), std::string::npos) << m;
    EXPECT_EQ(e.sqlstate().size(), 5u) << m;
  }
  // The session is still usable after its statements failed.
  EXPECT_EQ(Rows("select count(*) from t")[0][0].ToDouble(), 0);
}

TEST_F(OdbcSqlite, DataLayerRunsTheUpdateLoopOverOdbc) {
  s_->Execute("create table j (ID varchar(36) primary key, cashItemid varchar(20), NatInMoney decimal(27,8))");
  s_->Execute("insert into j values ('A', '101', 5), ('B', '102', NULL)");
  s_.reset();
  db::Connection cn;
  cn.Open(text());  // no SERVER directory: the ODBC engine
  auto rs = db::Recordset::Create();
  rs->SetLockType(3);
  rs->Open("select * from j", cn, 2, -1, -1);
  int n = 0;
  while (!rs->Eof()) {
    rs->Collect("natinmoney", com::Variant::Text(rs->Field("CASHITEMID").ToText() + ".25"));
    rs->Update();
    rs->MoveNext();
    ++n;
  }
  rs->Close();
  EXPECT_EQ(n, 2);
  rs = db::Recordset::Create();
  rs->Open("select ID, NatInMoney from j order by ID", cn, 2, -1, -1);
  EXPECT_EQ(rs->Field("NatInMoney").ToText(), "101.25");
  rs->MoveNext();
  EXPECT_EQ(rs->Field("NatInMoney").ToText(), "102.25");
}

TEST_F(OdbcSqlite, SqloledbTextsReachTheConfiguredDriver) {
  s_->Execute("create table t (n int)");
  s_.reset();
  setenv("TALLYPORT_ODBC_DRIVER", "SQLite3", 1);
  auto s = db::odbc::OpenOdbcSession("Provider=sqloledb;SERVER=anyhost;UID=sa;PWD=pw;DATABASE=" + path_);
  unsetenv("TALLYPORT_ODBC_DRIVER");
  s->Execute("insert into t values (42)");
  auto c = s->Query("select n from t");
  std::vector<com::Variant> row;
  ASSERT_TRUE(c->Next(&row));
  EXPECT_EQ(row[0].ToDouble(), 42);
}

// SQL Server without MARS holds one pending result per connection; every engine holds
// the same rule, so a path that reads two results side by side fails here too, while
// recordsets (read whole when opened) may be walked with statements between them.
// Round trips are counted per connection on the same way.
class OneStatementAtATime : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "odbc") {
      if (!DriverRegistered("SQLite3")) GTEST_SKIP() << "the SQLite3 ODBC driver is not registered";
      text_ = "DRIVER=SQLite3;Database=" + dir_.path() + "/t.db";
    } else {
      testsupport::EmbeddedServer server(dir_.path() + "/srv");
      server.Exec("olap", "create table seed (n int)");
      text_ = "Provider=sqloledb;SERVER=" + dir_.path() + "/srv;UID=sa;PWD=;DATABASE=olap";
    }
  }
  testsupport::TempDir dir_;
  std::string text_;
};

TEST_P(OneStatementAtATime, OnEveryEngine) {
  db::Connection cn;
  cn.Open(text_);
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
  for (const auto& f : while_rows_pending) EXPECT_EQ(ErrorOf(f).sqlstate(), "24000");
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
  upd->SetLockType(3);
  upd->Open("select * from a", cn, 2);
  while (!upd->Eof()) {
    upd->Collect("n", com::Variant::I4(static_cast<int32_t>(upd->Field("n").ToDouble()) * 10));
    upd->Update();
    upd->MoveNext();
  }
  EXPECT_EQ(cn.round_trips().write_backs, 3);
  cn.Close();
  EXPECT_EQ(cn.round_trips().total(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, OneStatementAtATime, ::testing::Values("odbc", "embedded"));

TEST(OdbcOpen, FailuresCarryTheDriverManagersTextWithoutThePassword) {
  db::Error e = ErrorOf(
      [] { db::odbc::OpenOdbcSession("DRIVER={No Such Driver};SERVER=h;UID=sa;PWD=s3cret;DATABASE=d"); });
  std::string m = e.what();
  EXPECT_EQ(m.rfind("[unixODBC][Driver Manager]", 0), 0u) << m;
  EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST(OdbcOpen, FreeTdsRefusalComesFromTheDriver) {
  if (!DriverRegistered("FreeTDS") && !DriverRegistered("SQL Server"))
    GTEST_SKIP() << "no FreeTDS driver is registered (run scripts/odbc-setup.sh)";
  setenv("TALLYPORT_ODBC_DRIVER", DriverRegistered("SQL Server") ? "SQL Server" : "FreeTDS", 1);
  // Port 1 on the local host: refused at once.
  db::Error e = ErrorOf(
      [] { db::odbc::OpenOdbcSession("Provider=sqloledb;SERVER=127.0.0.1,1;UID=sa;PWD=s3cret;DATABASE=d"); });
  unsetenv("TALLYPORT_ODBC_DRIVER");
  std::string m = e.what();
  EXPECT_EQ(m.rfind("[FreeTDS]", 0), 0u) << m;
  EXPECT_EQ(e.sqlstate().substr(0, 2), "08") << m;
  EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

}  // namespace
