// What the translator decides once for everyone: a statement's kind (read by the
// engine for its error texts and its plan cache), the DDL forms it writes, and the
// date grammar shared with the COM date conversion.
#include <gtest/gtest.h>

#include "com/variant.h"
#include "db/ado.h"
#include "db/sqlite/translator/dialect.h"
#include "tests/support/connect.h"
#include "tests/support/errors.h"
#include "tests/support/fixture.h"

namespace {

using namespace db::sqlite;

TEST(StatementKind, IsTheFirstTokenWhateverComesBeforeIt) {
  const struct {
    const char* sql;
    StatementKind kind;
  } cases[] = {
      {"select 1", StatementKind::Select},
      {"  \n\tINSERT into T values (1)", StatementKind::Insert},
      {"-- a note\nupdate T set a = 1", StatementKind::Update},
      {"/* made here */ delete from T", StatementKind::Delete},
      {"/* x */ -- y\n Create table T (a int)", StatementKind::Create},
      {"drop table T", StatementKind::Drop},
      {"[select] from T", StatementKind::Other},  // a quoted name is never a keyword
      {"exec sp_x", StatementKind::Other},
      {"", StatementKind::Other},
      {"-- only a comment", StatementKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatementKindOf(c.sql), c.kind) << c.sql;
    EXPECT_EQ(Normalize(c.sql).kind, c.kind) << c.sql;
  }
}

// A connection to the analysis database of a fresh server holding the table `create`
// makes, through the engine.
class OneTable : public ::testing::Test {
 protected:
  void Open(const std::string& create) {
    s_.Exec("olap", create);
    cn.Open(testsupport::Conn(s_.dir(), "olap"));
  }
  testsupport::TempDir d_;
  testsupport::EmbeddedServer s_{d_.path()};
  db::Connection cn;
};

// The engine reads the kind for its error texts: a comment in front of a statement
// changes none of them.
TEST_F(OneTable, CommentFirstStatementsFailAsTheirKind) {
  Open("CREATE TABLE T (a int NOT NULL)");
  cn.Execute("-- one row\ninsert into T values (1)");
  const auto error = testsupport::ErrorOf<db::Error>;
  EXPECT_EQ(error([&] { cn.Execute("/* clear it */ update T set a = NULL"); }),
            "Cannot insert the value NULL into column 'a', table 'olap.dbo.T'; column does not allow nulls. "
            "UPDATE fails.");
  EXPECT_EQ(error([&] { cn.Execute("-- tidy up\ndrop table Missing"); }),
            "Cannot drop the table 'Missing', because it does not exist or you do not have permission.");
  // A table made again after comment-first DDL is read with its new columns.
  cn.Execute("insert into T select 5");
  cn.Execute("/* again */ drop table T");
  cn.Execute("-- wider\ncreate table T (a int, b int)");
  EXPECT_EQ(error([&] { cn.Execute("insert into T select 5"); }),
            "The select list for the INSERT statement contains fewer items than the insert list. The number of "
            "SELECT values must match the number of INSERT columns.");
}

// DROP TABLE IF EXISTS (SQL Server 2016 on): a missing table is no error, a present
// one is dropped, in another database too.
TEST_F(OneTable, DropTableIfExists) {
  Open("CREATE TABLE T (a int)");
  cn.Execute("drop table if exists Missing");
  cn.Execute("drop table if exists tempdb..Missing");
  cn.Execute("create table tempdb..Staged (a int)");
  cn.Execute("drop table if exists tempdb..Staged");
  cn.Execute("DROP TABLE IF EXISTS dbo.T");
  const auto error = testsupport::ErrorOf<db::Error>;
  EXPECT_EQ(error([&] { cn.Execute("select a from T"); }), "Invalid object name 'T'.");
  EXPECT_EQ(error([&] { cn.Execute("select a from tempdb..Staged"); }), "Invalid object name 'tempdb..Staged'.");
  EXPECT_EQ(error([&] { cn.Execute("drop table if Missing"); }), "Incorrect syntax near 'Missing'.");
  EXPECT_EQ(error([&] { cn.Execute("drop table if exists sysobjects"); }),
            "Cannot drop the table 'sysobjects', because it does not exist or you do not have permission.");
}

// A catalog for statements that read no table.
class NoTables : public Catalog {
 public:
  std::string AliasForDatabase(std::string_view) override { return "main"; }
  std::string AliasForRemote(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return "main";
  }
  std::optional<std::vector<Column>> Columns(std::string_view, std::string_view) override { return std::nullopt; }
};

// NOT NULL lands on the column it was written for, whatever the column's name holds.
TEST(Ddl, NotNullBeforeTheDefaultOfItsOwnColumn) {
  NoTables catalog;
  const Plan plan = Translate(
      Normalize("create table T ([x default y] int not null default 0, k varchar(3) default 'a'' b',"
                " constraint PK_T primary key (k))"),
      catalog);
  const std::vector<std::string> want = {
      R"(create table "main"."T" ("x default y" int not null default 0, "k" varchar(3) not null default 'a'' b'))",
      R"(create unique index "main"."PK_T" on "T" ("k"))"};
  EXPECT_EQ(plan.statements, want);
}

// Both readers of date texts take the same forms: the engine's literals add a
// fraction of a second and refuse years before 1753, the COM conversion takes whole
// seconds from year 100.
TEST(DateGrammar, SharedByTheEngineAndTheComConversion) {
  const struct {
    const char* text;
    const char* engine;  // "" where the engine refuses the form (241)
    bool com;
  } cases[] = {
      {"20060131", "2006-01-31 00:00:00", true},
      {"2006-1-5", "2006-01-05 00:00:00", true},
      {"2006/01/05 7:05", "2006-01-05 07:05:00", true},
      {"2006-01-05T07:05:09", "2006-01-05 07:05:09", true},
      {"2006-01-05 07:05:09.5", "2006-01-05 07:05:09.500", false},
      {"2006-01/05", "", false},
      {"2006-01-05 7", "", false},
      {"2006-01-05 07:5", "", false},
      {"06-01-05", "", false},
      {"200601311", "", false},
      {"2006-01-05 07:05:09.", "", false},
  };
  for (const auto& c : cases) {
    const Literal lit{Literal::Kind::Text, c.text};
    if (*c.engine) {
      EXPECT_EQ(ConvertLiteral(lit, ParamConv::DateTime), c.engine) << c.text;
    } else {
      EXPECT_EQ(testsupport::ErrorOf<db::Error>([&] { ConvertLiteral(lit, ParamConv::DateTime); }),
                "Conversion failed when converting date and/or time from character string.")
          << c.text;
    }
    EXPECT_EQ(com::ParseDateText(c.text).has_value(), c.com) << c.text;
  }
}

}  // namespace
