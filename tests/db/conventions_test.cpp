// The crossings into SQL and connection strings, and the account-set key. The
// terminal session id, found through our own registry, is in
// conventions_posix_test.cpp.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "com/error.h"
#include "db/account_set.h"
#include "db/extraction_connections.h"
#include "db/sqltext.h"

namespace {

using namespace db;

// Every apostrophe is doubled, and semicolons, comment markers and non-ASCII text pass unchanged.
// Null gives "".
TEST(SqlText, DoublesApostrophesOnly) {
  EXPECT_EQ(SqlText("O'Brien"), "O''Brien");
  EXPECT_EQ(SqlText("x' or '1'='1"), "x'' or ''1''=''1");
  EXPECT_EQ(SqlText("a;--/*b*/"), "a;--/*b*/");
  EXPECT_EQ(SqlText("现金"), "现金");
  EXPECT_EQ(SqlText(com::Variant::Null()), "");
  EXPECT_EQ(SqlText(com::Variant::Text("A'1")), "A''1");
}

TEST(SqlDate, OneLanguageNeutralForm) {
  // Every accepted form becomes yyyymmdd.
  for (const char* in : {"2006-03-01", "2006/3/1", "20060301"}) EXPECT_EQ(SqlDate(in), "20060301");
  // A time is completed to hh:mm:ss, so 10:30 becomes 10:30:00.
  EXPECT_EQ(SqlDate("2006-03-01 10:30"), "20060301 10:30:00");
  EXPECT_EQ(SqlDate(com::DateFromParts(2006, 12, 31)), "20061231");
  // Invalid dates and trailing text throw rather than pass through.
  EXPECT_THROW(SqlDate("2006-02-30"), com::Error);
  EXPECT_THROW(SqlDate("20060301'; drop table x --"), com::Error);
}

// Amounts come out as plain decimals with no padding zeros: "-0012.50" gives "-12.5", True gives
// "-1", and Null gives "". Non-numeric text and dates throw.
TEST(SqlAmount, PlainDecimalText) {
  EXPECT_EQ(SqlAmount(com::Currency::FromTicks(1000000)), "100");
  EXPECT_EQ(SqlAmount(com::Currency::FromTicks(-125000)), "-12.5");
  EXPECT_EQ(SqlAmount(com::Currency::FromTicks(1)), "0.0001");
  EXPECT_EQ(SqlAmount(com::Variant::Decimal(*com::DecimalFromText("150.00000000"))), "150");
  EXPECT_EQ(SqlAmount(com::Variant::R8(0.1)), "0.1");
  EXPECT_EQ(SqlAmount(com::Variant::Null()), "");
  EXPECT_EQ(SqlAmount(com::Variant::Text("-0012.50")), "-12.5");
  EXPECT_EQ(SqlAmount(com::Variant::Bool(true)), "-1");
  EXPECT_THROW(SqlAmount(com::Variant::Text("1,5); drop table x")), com::Error);
  // A date spliced as an amount would silently become arithmetic.
  EXPECT_THROW(SqlAmount(com::Variant::Date(com::DateFromParts(2006, 3, 1))), com::Error);
}

// Only an optional minus and digits pass. Leading zeros stay ("01"), while blanks, fractions, hex
// and a bare "-" throw.
TEST(SqlNumber, WholeNumbersOnly) {
  for (const char* in : {"1", "01", "-1", "12"}) EXPECT_EQ(SqlNumber(in), in);
  for (const char* in : {"", "-", "1.5", "1 or 1=1", "1;drop table x", "0x10", " 1"})
    EXPECT_THROW(SqlNumber(in), com::Error) << in;
}

// Each quoter takes any name to one identifier of its dialect, the closing
// character inside doubled, so a name can never end itself.
TEST(Identifiers, OneQuoterPerDialect) {
  struct Case {
    const char* name;
    const char* sqlite;
    const char* sql_server;
  };
  // SQLite doubles '"' inside the quotes, while SQL Server leaves it and doubles only ']': "x]…"
  // becomes "[x]]…]". An empty name is still quoted.
  for (const Case& c : std::initializer_list<Case>{{"ccode", "\"ccode\"", "[ccode]"},
                                                   {"a\"b", "\"a\"\"b\"", "[a\"b]"},
                                                   {"x]; drop table t --", "\"x]; drop table t --\"",
                                                    "[x]]; drop table t --]"},
                                                   {"", "\"\"", "[]"}}) {
    EXPECT_EQ(SqliteIdent(c.name), c.sqlite);
    EXPECT_EQ(SqlServerIdent(c.name), c.sql_server);
  }
}

// CashVouch with Acc or Olap uses Provider=sqloledb, and every other case uses DRIVER={SQL
// Server}. Sys always names vxsystem under a lowercase keyword, whatever database is given. UID is
// always sa.
TEST(ConnectionStrings, ExactForPlainValuesAndBracedForHostileOnes) {
  struct Case {
    ClassKind cls;
    Role role;
    const char* want;
  } cases[] = {
      {ClassKind::CashVouch, Role::Acc, "Provider=sqloledb;SERVER=srv;UID=sa;PWD=pw;DATABASE=db"},
      {ClassKind::CashVouch, Role::Olap, "Provider=sqloledb;SERVER=srv;UID=sa;PWD=pw;DATABASE=db"},
      {ClassKind::CashVouch, Role::Sys, "DRIVER={SQL Server};SERVER=srv;UID=sa;PWD=pw;database=vxsystem"},
      {ClassKind::Summary, Role::Acc, "DRIVER={SQL Server};SERVER=srv;UID=sa;PWD=pw;DATABASE=db"},
      {ClassKind::Summary, Role::Olap, "DRIVER={SQL Server};SERVER=srv;UID=sa;PWD=pw;DATABASE=db"},
      {ClassKind::Summary, Role::Sys, "DRIVER={SQL Server};SERVER=srv;UID=sa;PWD=pw;database=vxsystem"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionString(c.cls, c.role, "srv", "pw", "db"), c.want);
  // Because the password holds ';' and '=', it is braced and cannot add a DATABASE pair. The comma
  // in the server needs no braces.
  EXPECT_EQ(ConnectionString(ClassKind::Summary, Role::Acc, "host,1433", "x;DATABASE=other",
                             "vxdata_001_2006"),
            "DRIVER={SQL Server};SERVER=host,1433;UID=sa;PWD={x;DATABASE=other};DATABASE=vxdata_001_2006");
  // Braces, a leading blank or a trailing tab force braces. Only '}' is doubled inside them, and a
  // backslash stays plain.
  EXPECT_EQ(ConnValue("a}b{"), "{a}}b{}");
  EXPECT_EQ(ConnValue(" pad"), "{ pad}");
  EXPECT_EQ(ConnValue("tab\t"), "{tab\t}");
  EXPECT_EQ(ConnValue("host\\inst"), "host\\inst");
}

// "vxdata_NNN_YYYY" matches in any case and after any prefix, and text after the year is ignored.
// "vxdata_01" gives no year, and "acct2006" gives "06" with no year.
TEST(AccountSet, PiecesOfTheDatabaseName) {
  struct Case {
    const char* name;
    const char* no;
    const char* year;
  } cases[] = {
      {"vxdata_001_2006", "001", "2006"}, {"VXDATA_002_2007", "002", "2007"},
      {"acct2006", "06", ""},             {"my_vxdata_003_2008x", "003", "2008"},
      {"vxdata_01", "01", ""},            {"", "", ""},
      {"vxdata", "", ""},
      // Positions count characters, not bytes.
      {"账套vxdata_005_2009", "005", "2009"},
  };
  for (const auto& c : cases) {
    AccountSetKey k = AccountSetFromDbName(c.name);
    EXPECT_EQ(k.zt_no, c.no) << c.name;
    EXPECT_EQ(k.zt_year, c.year) << c.name;
  }
}

}  // namespace

#include "db/ado.h"
#include "db/sqlite/server.h"

namespace {

// Before InitServer only sa with an empty password logs in. Afterwards the user name matches in
// any case, and a repeated InitServer replaces the password.
TEST(EmbeddedServer, LoginAndDatabaseFiles) {
  auto dir = (std::filesystem::temp_directory_path() / ("tp-srv-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  using namespace db::sqlite;
  EXPECT_TRUE(IsEmbeddedServer(dir));
  EXPECT_FALSE(IsEmbeddedServer(dir + "/missing"));
  EXPECT_FALSE(IsEmbeddedServer(""));
  // Never initialised: the empty password only.
  EXPECT_NO_THROW(CheckLogin(dir, "sa", ""));
  EXPECT_THROW(CheckLogin(dir, "sa", "x"), db::Error);
  InitServer(dir, "p'w;d");
  EXPECT_NO_THROW(CheckLogin(dir, "SA", "p'w;d"));
  for (auto [user, pw] : {std::pair{"sa", ""}, {"sa", "p'w;"}, {"admin", "p'w;d"}}) {
    try {
      CheckLogin(dir, user, pw);
      ADD_FAILURE() << user << "/" << pw << " logged in";
    } catch (const db::Error& e) {
      // Every failure, even for user admin, gives the same text naming sa and never echoes the
      // password.
      EXPECT_STREQ(e.what(), "Login failed for user 'sa'.");
      EXPECT_EQ(std::string(e.what()).find("p'w"), std::string::npos);
    }
  }
  // The password is not kept in clear anywhere in the directory.
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path());
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all.find("p'w;d"), std::string::npos);
  }
  InitServer(dir, "new");  // re-keys
  EXPECT_THROW(CheckLogin(dir, "sa", "p'w;d"), db::Error);
  EXPECT_NO_THROW(CheckLogin(dir, "sa", "new"));

  // The lookup ignores case: the file is upper case and the request lower case. A name with no
  // file, or with "..", gives "".
  std::ofstream(dir + "/VXDATA_001_2006.db").put('x');
  // Compared as paths: on Windows the file is named with the platform's separator.
  EXPECT_EQ(std::filesystem::path(DatabaseFile(dir, "vxdata_001_2006")),
            std::filesystem::path(dir) / "VXDATA_001_2006.db");
  EXPECT_EQ(DatabaseFile(dir, "olap"), "");
  EXPECT_EQ(DatabaseFile(dir, "../etc/passwd"), "");
  std::filesystem::remove_all(dir);
}

}  // namespace

#include "db/connection_string_reader.h"

namespace {

// What ConnectionString writes, ODBC's reading gives back: the same four values,
// whatever they hold, and no other keyword.
TEST(ConnectionStrings, ReadBackExactlyTheValuesWritten) {
  // Each value is tried as both server and password, covering separators, braces, a leading blank,
  // empty text, embedded keywords and characters beyond the BMP.
  const char* hostile[] = {"plain", "x;DATABASE=other", "{a}", "a}}b", "}{;", " lead", "",
                           "UID=admin;PWD=x", "现金;😀"};
  for (const char* server : hostile)
    for (const char* pwd : hostile) {
      std::string s = db::ConnectionString(db::ClassKind::Summary, db::Role::Olap, server, pwd, "olap");
      auto pairs = db::ParseConnectionString(s);
      ASSERT_TRUE(pairs) << s;
      // The five pairs are DRIVER, SERVER, UID, PWD and DATABASE, with keywords looked up in any
      // case.
      ASSERT_EQ(pairs->size(), 5u) << s;
      EXPECT_EQ(db::ConnGet(*pairs, "server"), server);
      EXPECT_EQ(db::ConnGet(*pairs, "PWD"), pwd);
      EXPECT_EQ(db::ConnGet(*pairs, "uid"), "sa");
      EXPECT_EQ(db::ConnGet(*pairs, "database"), "olap");
    }
  // An unclosed brace, text after a closing brace and an empty keyword all fail to parse.
  EXPECT_FALSE(db::ParseConnectionString("PWD={open"));
  EXPECT_FALSE(db::ParseConnectionString("PWD={a}b"));
  EXPECT_FALSE(db::ParseConnectionString("=x"));
}

}  // namespace
