// The ODBC engine: connection-text mapping as pure cases, and sessions through the
// unixODBC driver manager with the SQLite ODBC driver standing in for a server: the
// data layer's suite (tests/db/data_layer_suite.h) with the driver's own error
// texts, and what only this engine does (date columns, keys SQLite allows, narrow
// drivers, the configured driver). Without the SQLite3 ODBC driver these tests fail
// in CI and skip elsewhere.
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
#include "db/connection_string_reader.h"
#include "db/odbc/connection.h"
#include "db/odbc/diagnostics.h"
#include "db/sqltext.h"
#include "tests/db/data_layer_suite.h"
#include "tests/support/errors.h"
#include "tests/support/fixture.h"
#include "tests/support/odbc_drivers.h"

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

// A session on a fresh SQLite file through the SQLite3 ODBC driver.
class OdbcSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    TP_NEED_ODBC_DRIVER(testsupport::OdbcDriverRegistered("SQLite3"), "the SQLite3 ODBC driver");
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

// The values every engine reads are in tests/db/data_layer_suite.h; SQLite's driver
// also has date columns and keeps fractions of a second.
TEST_F(OdbcSqlite, DatesAndFractionsOfASecondArriveTyped) {
  s_->Execute("create table t (id int primary key, d datetime, dd date)");
  s_->Execute("insert into t values (1, '2024-02-29 13:45:10.250', '2024-01-02')");
  s_->Execute("insert into t (id) values (2)");
  auto c = s_->Query("select * from t order by id");
  EXPECT_EQ(c->columns(), (std::vector<std::string>{"id", "d", "dd"}));
  std::vector<com::Variant> r;
  ASSERT_TRUE(c->Next(&r));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].type(), com::VT_I4);
  EXPECT_EQ(r[1].type(), com::VT_DATE);
  EXPECT_NEAR(r[1].ToDate(), com::DateFromParts(2024, 2, 29, 13, 45, 10) + 0.25 / 86400, 1e-9);
  EXPECT_EQ(r[2].type(), com::VT_DATE);
  EXPECT_EQ(r[2].ToDate(), com::DateFromParts(2024, 1, 2));
  ASSERT_TRUE(c->Next(&r));
  EXPECT_TRUE(r[1].IsNull());
  EXPECT_TRUE(r[2].IsNull());
  EXPECT_FALSE(c->Next(&r));
  EXPECT_FALSE(c->Next(&r));  // stays at the end
  c.reset();
  // Written back with its fraction too.
  const com::DATE when = com::DateFromParts(2021, 3, 4, 5, 6, 7) + 0.5 / 86400;
  s_->UpdateRow({"t", {"id"}}, {com::Variant::I4(2)}, {{"d", com::Variant::Date(when)}});
  EXPECT_NEAR(Rows("select d from t where id = 2")[0][0].ToDate(), when, 1e-9);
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

// Write-back by key is in tests/db/data_layer_suite.h; here what SQLite's tables
// allow that a key must not: no key at all, or a key that finds several rows.
TEST_F(OdbcSqlite, WriteBackNeedsAKeyThatFindsOneRow) {
  db::UpdateTarget target;
  // Without a primary key a table is refused: only a key finds exactly one row.
  s_->Execute("create table q (a int, b nvarchar(10))");
  s_->Execute("insert into q values (1, 'x'), (1, 'x')");
  db::Error keyless = ErrorOf([&] { s_->QueryForUpdate("select * from q", &target); });
  EXPECT_NE(std::string(keyless.what()).find("has no primary key"), std::string::npos) << keyless.what();
  EXPECT_EQ(Rows("select count(*) from q where a = 1")[0][0].ToDouble(), 2);

  // A key that finds several rows (SQLite lets a text key column hold NULLs) is an error.
  s_->Execute("create table n (k nvarchar(5) primary key, v int)");
  s_->Execute("insert into n values (NULL, 1), (NULL, 2)");
  auto c = s_->QueryForUpdate("SELECT  *  FROM n", &target);  // the form as SQL Server reads it
  EXPECT_EQ(target.table, "n");
  EXPECT_EQ(target.key_names, std::vector<std::string>{"k"});
  std::vector<com::Variant> row;
  while (c->Next(&row)) {
  }
  c.reset();
  db::Error several =
      ErrorOf([&] { s_->UpdateRow(target, {com::Variant::Null()}, {{"v", com::Variant::I4(9)}}); });
  EXPECT_NE(std::string(several.what()).find("changed 2 rows"), std::string::npos) << several.what();
  EXPECT_FALSE(std::string(ErrorOf([&] { s_->QueryForUpdate("select a from q", &target); }).what()).empty());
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

// The data layer's suite (tests/db/data_layer_suite.h) through the SQLite3 ODBC
// driver, with the driver's own error texts.
using datalayer::Failure;
const datalayer::Engine kOdbcSqlite{
    "odbc",
    [](const testsupport::EmbeddedServer& store, const std::string& db) {
      return "DRIVER=SQLite3;Database=" + store.DbPath(db);
    },
    [] { return testsupport::OdbcDriverRegistered("SQLite3") ? "" : "the SQLite3 ODBC driver"; },
    {
        {Failure::MissingTable, "no such table: Missing"},
        {Failure::QueryOfMissingTable, "no such table: Missing"},
        {Failure::TableExists, "table T already exists"},
        {Failure::DuplicateKey, "UNIQUE constraint failed: T.ID"},
        {Failure::NullInNotNull, "NOT NULL constraint failed: T.Code_No"},
        {Failure::MissingColumn, "no such column: nosuch"},
        {Failure::Syntax, "syntax error"},
        {Failure::MissingProcedure, ""},
    },
    false,
    "[SQLite]",
};
using datalayer::DataLayer;
INSTANTIATE_TEST_SUITE_P(Odbc, DataLayer, ::testing::Values(kOdbcSqlite), datalayer::EngineName);

TEST(OdbcOpen, FailuresCarryTheDriverManagersTextWithoutThePassword) {
  db::Error e = ErrorOf(
      [] { db::odbc::OpenOdbcSession("DRIVER={No Such Driver};SERVER=h;UID=sa;PWD=s3cret;DATABASE=d"); });
  std::string m = e.what();
  EXPECT_EQ(m.rfind("[unixODBC][Driver Manager]", 0), 0u) << m;
  EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST(OdbcOpen, FreeTdsRefusalComesFromTheDriver) {
  const bool as_sql_server = testsupport::OdbcDriverRegistered("SQL Server");
  TP_NEED_ODBC_DRIVER(as_sql_server || testsupport::OdbcDriverRegistered("FreeTDS"), "the FreeTDS ODBC driver");
  setenv("TALLYPORT_ODBC_DRIVER", as_sql_server ? "SQL Server" : "FreeTDS", 1);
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
