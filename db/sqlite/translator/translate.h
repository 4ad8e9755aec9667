// The stages of the dialect translator, private to db/sqlite. A statement shape goes
//
//   tokenizer (tokenizer.cpp)  text -> tokens, and the statement's kind from its first word
//   parser    (parse*.cpp)     tokens -> Statement, a tree of the shapes we accept; refuses
//                              the rest by name and reports syntax as SQL Server does
//   binder    (bind*.cpp)      resolves tables and columns through the Catalog, types every
//                              expression, decides how each literal is bound and which
//                              columns are sought by equality; SQL Server's compile errors
//   emitter   (emit*.cpp)      bound tree -> SQLite statement texts; never fails
//
// and dialect.cpp runs them in that order (Translate). Each stage has one file per
// statement family: expressions, SELECT, DML (INSERT, UPDATE, DELETE), DDL (CREATE
// TABLE, DROP TABLE). A new statement shape is a new node or field here, read by the
// parser and written by the emitter; the binder changes too when the shape names
// tables or columns, brings a type of its own, or compares a column with a literal
// (a seek). What the engine may do beside the statement (index a seek, read a query
// of one table through a value map) is decided from the tree in Translate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/sqlite/translator/dialect.h"
#include "db/sqlite/translator/tokenizer.h"
#include "db/sqltext.h"

namespace db::sqlite::translate {

// ------------------------------------------------------------------ shared helpers
// (dialect.cpp)

[[noreturn]] void Unsupported(const std::string& what);  // "unsupported in the embedded engine: ..."
std::string Lower(std::string s);
bool Same(const std::string& a, const std::string& b);   // equal but for case

// SQL Server types as far as translation cares.
enum class Type { Unknown, Null, Text, Int, Exact, Float, Bit, DateTime };
Type TypeOfDecl(const std::string& decl);  // "nvarchar(80)" -> Text
bool Numeric(Type t);
Type Widen(Type a, Type b);  // the type of arithmetic on a and b

// The upper-case GUID expression a newid() default and a newid() call become.
std::string NewIdExpr();

// ------------------------------------------------------------------ the tree

// What the binder learns of an expression. The emitter chooses its text by these.
struct Loose {        // a column used outside any aggregate
  std::string id;       // "source#column"
  std::string display;  // "table.column" for messages
};
struct Facts {
  Type type = Type::Unknown;
  std::string decl;           // declared base type of a bare column, varchar/nvarchar of a text literal
  int param = -1;             // a bare literal (a signed number included): its index
  bool column = false;        // a bare column reference
  std::string name;           // column name as written
  std::string column_id;      // "source#column" of a bare column
  int source = -1;            // a bare column: its source in scope
  std::string declared_name;  // and its name as declared
  bool aggregate = false;     // contains an aggregate
  std::vector<Loose> loose;
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;
struct Expr {
  enum class Kind {
    Param,      // a literal of the shape: param
    Number,     // a number kept in the shape: text
    Null,
    Column,     // [qualifier.]text
    Paren,      // (args[0])
    Not,        // NOT args[0]
    Neg,        // -args[0]
    IsNull,     // args[0] IS [NOT] NULL: negated
    Logic,      // args[0] op args[1], op "and" / "or"
    Compare,    // op one of = <> < > <= >=
    Arith,      // op one of + - * / %
    Aggregate,  // op count / sum / min / max; star for count(*)
    Replicate,  // replicate(args[0], args[1])
    Len,        // len(args[0])
    Convert,    // convert(char(text), args[0]); text is the length: digits or ?N
    NewId,
  };
  Kind kind;
  std::string op;
  std::string text;
  std::string qualifier;
  int param = -1;
  bool negated = false;
  bool star = false;
  std::vector<ExprPtr> args;
  Facts facts;  // filled by the binder
};

// A table named in a statement, as written and as bound.
struct TableRef {
  std::string database;  // the database part as written; empty: the connection's own
  std::string table;     // bare name as written
  std::string written;   // the whole name as written, for messages
  bool catalogue = false;  // sysobjects
  struct Rowset {          // OPENROWSET('SQLOLEDB', server; user; password, query)
    std::string server, user, password;
  };
  std::optional<Rowset> rowset;
  std::string corr;  // correlation name, if any
  // bound
  std::string schema;  // SQLite schema name
  std::vector<Column> columns;
  std::string Exposed() const { return corr.empty() ? table : corr; }
};

struct SelectItem {
  ExprPtr expr;           // null for * and q.*
  std::string qualifier;  // q of q.*
  std::string alias;
  bool star = false;
  size_t width = 1;  // columns it yields (bound)
};
struct OrderItem {
  int alias_item = -1;  // a select-list alias names the column: its item
  ExprPtr expr;
  bool desc = false;
};
struct FromItem {
  TableRef table;
  ExprPtr on;  // null for the first
};
struct Select {
  bool distinct = false;
  std::vector<SelectItem> items;
  std::vector<FromItem> from;
  ExprPtr where;
  std::vector<ExprPtr> group;
  std::vector<OrderItem> order;
};

struct Insert {
  TableRef target;
  bool has_list = false;
  std::vector<std::string> columns;  // as written
  std::vector<std::vector<ExprPtr>> rows;
  std::unique_ptr<Select> select;
  std::string new_id;  // bound: a key column left to its newid() default
};
struct Assignment {
  std::string column;
  ExprPtr value;
};
struct Update {
  TableRef target;
  std::vector<Assignment> set;
  ExprPtr where;
};
struct Delete {
  TableRef target;
  ExprPtr where;
};
struct ColumnDef {
  std::string name;
  std::string type;  // lower case, with its size: "nvarchar(80)"
  bool not_null = false;
  struct Default {  // DEFAULT newid() or a value kept in the shape
    enum class Kind { NewId, Number, Text, Null } kind;
    std::string value;  // a number as written (with its sign) or the text
  };
  std::vector<Default> defaults;  // in the order written
};
struct CreateTable {
  TableRef target;
  std::vector<ColumnDef> columns;
  std::string constraint;        // a named PRIMARY KEY
  std::vector<std::string> key;  // its columns as written; bound: as declared
};
struct DropTable {
  TableRef target;
  bool if_exists = false;  // DROP TABLE IF EXISTS: a missing table is no error
};

struct Statement {
  StatementKind kind;
  std::variant<Select, Insert, Update, Delete, CreateTable, DropTable> body;
};

// ------------------------------------------------------------------ parser

bool IsReserved(const Token& t);  // a keyword that ends an expression or a name

// Reads the tokens of one shape. Throws db::Error: "Incorrect syntax near 'x'." (a
// placeholder shows its literal's value, an OPENROWSET text shows OPENROWSET) or
// "unsupported in the embedded engine: <construct>". Consults no catalog.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::vector<Literal>& literals);
  Statement Parse();  // the whole statement, an optional ";" and nothing after it

 private:
  // parse.cpp: the cursor and names
  bool AtEnd() const { return pos_ >= toks_.size(); }
  const Token& Peek(size_t k = 0) const;
  bool WordAt(size_t k, const char* w) const;
  bool Word(const char* w) const { return WordAt(0, w); }
  bool OpAt(size_t k, const char* op) const;
  bool Accept(const char* w);
  bool AcceptOp(const char* op);
  void Expect(const char* w);
  void ExpectOp(const char* op);
  [[noreturn]] void SyntaxError() const { SyntaxErrorAt(pos_); }
  [[noreturn]] void SyntaxErrorAt(size_t at) const;
  std::string Ident();
  TableRef ObjectName();   // T, dbo.T, db..T, db.dbo.T
  TableRef WriteTarget();  // the table a DML statement writes: not sysobjects
  TableRef Rowset();       // OPENROWSET(...)
  std::string Correlation();
  ExprPtr Where();         // [WHERE expr]

  // parse_expr.cpp
  ExprPtr Expression();
  ExprPtr Or();
  ExprPtr And();
  ExprPtr Not();
  ExprPtr Predicate();
  ExprPtr Additive();
  ExprPtr Term();
  ExprPtr Unary();
  ExprPtr Primary();
  ExprPtr Param();
  ExprPtr Function();

  // parse_select.cpp
  std::unique_ptr<Select> ParseSelect();
  void FromClause(Select& s);

  // parse_dml.cpp
  Insert ParseInsert();
  Update ParseUpdate();
  Delete ParseDelete();

  // parse_ddl.cpp
  CreateTable ParseCreate();
  DropTable ParseDrop();

  std::vector<Token> toks_;
  std::vector<int> lit_of_;  // per token: its literal index, or -1
  const std::vector<Literal>& literals_;
  StatementKind kind_ = StatementKind::Other;
  size_t pos_ = 0;
};

// ------------------------------------------------------------------ binder

// Resolves a parsed statement against the catalog, fills every expression's Facts
// and every table's schema and columns, and records for the plan how each literal
// is bound (params) and which columns are compared for equality with a literal
// (seeks). Throws db::Error with SQL Server's compile-time texts (unknown objects
// and columns, ambiguous or unbound names, grouping, insert counts) or
// "unsupported in the embedded engine: <construct>".
class Binder {
 public:
  Binder(const std::vector<Literal>& literals, Catalog& catalog);
  void Bind(Statement& st);
  std::vector<ParamConv> params;  // one per literal
  std::vector<Plan::Seek> seeks;

 private:
  // bind.cpp: tables
  void Resolve(TableRef& t);  // schema of its database
  void Open(TableRef& t);     // and its columns; "Invalid object name"

  // bind_expr.cpp
  void Expression(Expr& e);
  void ColumnRef(Expr& e);
  void Compare(Expr& e);
  void Aggregate(Expr& e);
  void DateParam(const Facts& v, const std::string& column);
  void NoteSeek(const Facts& a, const Facts& b);
  void AssignTo(const Facts& v, const Column& target);  // a literal stored into a column
  void Condition(const ExprPtr& e);                      // WHERE / ON: no aggregate

  // bind_select.cpp
  void BindSelect(Select& s);

  // bind_dml.cpp
  void BindInsert(Insert& s);
  void BindUpdate(Update& s);
  void BindDelete(Delete& s);

  // bind_ddl.cpp
  void BindCreate(CreateTable& s);
  void BindDrop(DropTable& s);

  const std::vector<Literal>& literals_;
  Catalog& catalog_;
  std::vector<const TableRef*> scope_;  // the tables the current statement sees
  bool in_aggregate_ = false;
  bool values_context_ = false;
};

// Two bound expressions that read the same: GROUP BY matches select items by this.
bool SameExpr(const Expr& a, const Expr& b);

// ------------------------------------------------------------------ emitter

// The SQLite text of bound trees. Never throws for a tree the binder accepted.
std::string EmitExpr(const Expr& e);          // emit_expr.cpp
std::string Collated(const Expr& e);          // compared under TPCI
// emit_select.cpp; `first_source`, when given, receives where the first table's
// reference stands in the text.
std::string EmitSelect(const Select& s, std::pair<size_t, size_t>* first_source = nullptr);
std::string EmitTable(const TableRef& t);     // a FROM source
std::string EmitInsert(const Insert& s);      // emit_dml.cpp
std::string EmitUpdate(const Update& s);
std::string EmitDelete(const Delete& s);
std::vector<std::string> EmitCreate(const CreateTable& s);  // emit_ddl.cpp
std::string EmitDrop(const DropTable& s);

}  // namespace db::sqlite::translate
