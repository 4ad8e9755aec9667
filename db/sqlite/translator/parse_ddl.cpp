// CREATE TABLE T (column type [(size)] [NOT NULL | NULL | DEFAULT value]..., ...
// [CONSTRAINT name PRIMARY KEY [CLUSTERED|NONCLUSTERED] (columns)]); DROP TABLE [IF EXISTS] T.
#include <set>

#include "db/error_texts.h"
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {

using Kind = Token::Kind;

DropTable Parser::ParseDrop() {
  DropTable s;
  Expect("drop");
  // Only DROP TABLE is read. IF must be followed by EXISTS.
  if (!Accept("table")) Unsupported("DROP other than TABLE");
  if (Accept("if")) {
    Expect("exists");
    s.if_exists = true;
  }
  s.target = ObjectName();
  return s;
}

CreateTable Parser::ParseCreate() {
  CreateTable s;
  Expect("create");
  if (!Accept("table")) Unsupported("CREATE other than TABLE");
  s.target = ObjectName();
  if (s.target.catalogue) Unsupported("creating sysobjects");
  ExpectOp("(");
  do {
    // A named constraint may appear anywhere among the columns. Its name and key columns become
    // the unique index that EmitCreate adds.
    if (Accept("constraint")) {
      if (!s.constraint.empty()) Unsupported("more than one table constraint");
      s.constraint = Ident();
      if (!Accept("primary")) Unsupported("constraints other than PRIMARY KEY");
      Expect("key");
      if (!Accept("nonclustered")) Accept("clustered");  // no clustering in SQLite
      ExpectOp("(");
      do {
        s.key.push_back(Ident());
        // ASC or DESC after a key column is refused rather than ignored.
        if (Word("asc") || Word("desc")) Unsupported("ordered key columns");
      } while (AcceptOp(","));
      ExpectOp(")");
      // In a do-while loop, continue jumps to the AcceptOp(",") test, so more columns may follow
      // the constraint.
      continue;
    }
    if (Word("primary") || Word("unique") || Word("foreign") || Word("check") || Word("index"))
      Unsupported("constraints without a name");
    ColumnDef d;
    d.name = Ident();
    if (Peek().kind != Kind::Ident) SyntaxError();
    // The type may be any identifier; it is lower-cased before the check below.
    d.type = Lower(toks_[pos_++].text);
    static const std::set<std::string> kTypes = {
        "char",       "varchar", "nchar",    "nvarchar", "text",     "ntext",         "int",
        "bigint",     "smallint", "tinyint", "bit",      "decimal",  "numeric",       "money",
        "smallmoney", "float",   "real",     "datetime", "smalldatetime", "date",     "uniqueidentifier"};
    // The error carries the column's 1-based position: the third column reports 3.
    if (!kTypes.count(d.type)) throw errors::UnknownType(s.columns.size() + 1, d.type);
    if (AcceptOp("(")) {  // the declared size stays readable in the catalogue
      d.type += "(";
      do {
        if (Peek().kind == Kind::Number) d.type += toks_[pos_++].text;
        else if (Accept("max")) d.type += "max";
        else SyntaxError();
        // Inner commas are kept, so decimal(10, 2) is stored as decimal(10,2).
        if (OpAt(0, ",")) d.type += ",";
      } while (AcceptOp(","));
      ExpectOp(")");
      d.type += ")";
    }
    // Options may repeat in any order. Every DEFAULT is kept, and EmitCreate writes each one.
    for (;;) {
      if (Accept("not")) {
        Expect("null");
        d.not_null = true;
      } else if (Accept("null")) {
        // nullable is the default
      } else if (Accept("default")) {
        // newid() is matched as three tokens. The continue skips the single-token advance below.
        if (Word("newid") && OpAt(1, "(") && OpAt(2, ")")) {
          pos_ += 3;
          d.defaults.push_back({ColumnDef::Default::Kind::NewId, ""});
          continue;
        }
        // A literal kept in the DDL shape (DEFAULT 0, DEFAULT 'x').
        bool minus = AcceptOp("-");
        const Token& t = Peek();
        if (t.kind == Kind::Number) {
          d.defaults.push_back({ColumnDef::Default::Kind::Number, (minus ? "-" : "") + t.text});
        } else if (!minus && (t.kind == Kind::Text || t.kind == Kind::NText)) {
          d.defaults.push_back({ColumnDef::Default::Kind::Text, t.text});
        } else if (!minus && Word("null")) {
          d.defaults.push_back({ColumnDef::Default::Kind::Null, ""});
        } else {
          Unsupported("this DEFAULT");
        }
        // Consumes the one literal token read above.
        ++pos_;
      } else if (Word("identity") || Word("primary") || Word("unique") || Word("constraint") || Word("collate") ||
                 Word("references") || Word("check")) {
        Unsupported("column option " + Lower(Peek().text));
      } else {
        break;
      }
    }
    s.columns.push_back(std::move(d));
  } while (AcceptOp(","));
  ExpectOp(")");
  return s;
}

}  // namespace db::sqlite::translate
