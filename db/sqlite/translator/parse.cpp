// The parser's cursor over a shape's tokens, the statement dispatch, and the names
// every statement family reads (tables, OPENROWSET, correlation names).
#include <strings.h>

#include <cassert>
#include <set>

#include "db/error_texts.h"
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {
namespace {

using Kind = Token::Kind;

// Words that end an expression or a name: never read as an implicit alias.
bool Reserved(const std::string& word) {
  // The set is built once, on first call. Words are compared after Lower, so any letter case of a
  // listed word counts as reserved.
  static const std::set<std::string> k = {
      "all",    "and",   "as",      "asc",    "between", "by",     "case",       "collate", "constraint",
      "create", "cross", "default", "delete", "desc",    "distinct", "drop",     "else",    "end",
      "except", "exists", "for",    "from",   "full",    "group",  "having",     "in",      "inner",
      "insert", "intersect", "into", "is",    "join",    "key",    "left",       "like",    "not",
      "null",   "on",    "option",  "or",     "order",   "outer",  "primary",    "right",   "select",
      "set",    "table", "then",    "top",    "union",   "update", "values",     "when",    "where",
      "with"};
  return k.count(Lower(word)) != 0;
}

}  // namespace

// A quoted identifier is never reserved, so a quoted keyword can still serve as a name.
bool IsReserved(const Token& t) { return t.kind == Kind::Ident && !t.quoted && Reserved(t.text); }

Parser::Parser(std::vector<Token> tokens, const std::vector<Literal>& literals)
    : toks_(std::move(tokens)), literals_(literals) {
  // Each placeholder knows its literal, wherever the parser meets it.
  size_t count = 0;
  // Maps each token to its literal index: the third ? gets 2, and every other token gets -1.
  // Param, Function and SyntaxErrorAt read this map.
  for (const Token& t : toks_)
    lit_of_.push_back(t.kind == Kind::Op && t.text == "?" ? static_cast<int>(count++) : -1);
  // With NDEBUG defined, this check vanishes.
  assert(count == literals_.size() && "the statement's literals do not match its shape");
  // The kind is fixed from the whole token list before parsing. It also decides how SyntaxErrorAt
  // names a text token.
  kind_ = KindOf(toks_);
}

// Each family parser consumes its own tokens. After it, one optional ';' may follow and nothing
// else.
Statement Parser::Parse() {
  if (toks_.empty()) Unsupported("an empty statement");
  // The body starts as an empty Select, which the family's result replaces.
  Statement st{kind_, Select{}};
  switch (kind_) {
    case StatementKind::Select: st.body = std::move(*ParseSelect()); break;
    case StatementKind::Insert: st.body = ParseInsert(); break;
    case StatementKind::Update: st.body = ParseUpdate(); break;
    case StatementKind::Delete: st.body = ParseDelete(); break;
    case StatementKind::Create: st.body = ParseCreate(); break;
    case StatementKind::Drop: st.body = ParseDrop(); break;
    // Nothing has been consumed yet, so the message names the first token.
    case StatementKind::Other: Unsupported("the statement " + Peek().text);
  }
  AcceptOp(";");
  if (!AtEnd()) {
    // Leftovers that start a new statement are reported as a batch. A set operator is reported by
    // name, and anything else is a syntax error.
    if (Peek().kind == Kind::Ident && !Peek().quoted &&
        (Word("select") || Word("insert") || Word("update") || Word("delete") || Word("create") ||
         Word("drop") || Word("exec") || Word("execute") || Word("declare") || Word("set")))
      Unsupported("more than one statement");
    if (Word("union") || Word("except") || Word("intersect")) Unsupported(Lower(Peek().text));
    SyntaxError();
  }
  return st;
}

// ------------------------------------------------------------------ cursor

const Token& Parser::Peek(size_t k) const {
  // Reading past the end yields an empty operator token, so lookahead never indexes out of range
  // and never matches a word.
  static const Token kEnd{Kind::Op, ""};
  return pos_ + k < toks_.size() ? toks_[pos_ + k] : kEnd;
}

bool Parser::WordAt(size_t k, const char* w) const {
  const Token& t = Peek(k);
  // Only unquoted identifiers match a word, compared case-insensitively.
  return t.kind == Kind::Ident && !t.quoted && strcasecmp(t.text.c_str(), w) == 0;
}

bool Parser::OpAt(size_t k, const char* op) const { return Peek(k).kind == Kind::Op && Peek(k).text == op; }

// Consumes the token only on a match; otherwise the position stays where it was.
bool Parser::Accept(const char* w) {
  if (!Word(w)) return false;
  ++pos_;
  return true;
}

bool Parser::AcceptOp(const char* op) {
  if (!OpAt(0, op)) return false;
  ++pos_;
  return true;
}

void Parser::Expect(const char* w) {
  if (!Accept(w)) SyntaxError();
}

void Parser::ExpectOp(const char* op) {
  if (!AcceptOp(op)) SyntaxError();
}

// SQL Server names the token where reading stopped; a placeholder shows its value.
void Parser::SyntaxErrorAt(size_t at) const {
  if (toks_.empty()) throw errors::SyntaxNear("");
  // A stop past the end is reported at the last token: in a 5-token statement, position 5 names
  // token 4.
  const size_t i = at < toks_.size() ? at : toks_.size() - 1;
  std::string near;
  const Token& t = toks_[i];
  // A placeholder is reported by the literal value it stands for, not by '?'.
  if (lit_of_[i] >= 0)
    near = literals_[static_cast<size_t>(lit_of_[i])].value;
  else if ((t.kind == Kind::Text || t.kind == Kind::NText) && kind_ != StatementKind::Create &&
           kind_ != StatementKind::Drop)
    near = "OPENROWSET";  // outside DDL, a literal kept in the shape holds an OPENROWSET login
  else
    near = t.text;
  throw errors::SyntaxNear(near);
}

std::string Parser::Ident() {
  // An unquoted reserved word cannot be a name, so a bare FROM fails here.
  if (Peek().kind != Kind::Ident || IsReserved(Peek())) SyntaxError();
  return toks_[pos_++].text;
}

// ------------------------------------------------------------------ names

TableRef Parser::ObjectName() {
  // The kind is checked before text[0] is read, and #- and @-names are refused before any part is
  // taken.
  if (Peek().kind != Kind::Ident) SyntaxError();
  if (Peek().text[0] == '#') Unsupported("temporary tables (#name)");
  if (Peek().text[0] == '@') Unsupported("table variables");
  std::vector<std::string> parts{Ident()};
  std::string written = parts[0];
  while (OpAt(0, ".")) {
    ++pos_;
    written += ".";
    if (OpAt(0, ".")) {  // db..T: the default schema
      parts.push_back("");
      continue;
    }
    parts.push_back(Ident());
    written += parts.back();
  }
  // Allowed forms are T, schema.T and db.schema.T; four or more parts are refused.
  if (parts.size() > 3) Unsupported("names with a server part (" + written + ")");
  // A written schema must be dbo. The empty schema of db..T counts as the default.
  if (parts.size() >= 2 && !parts[parts.size() - 2].empty() && !Same(parts[parts.size() - 2], "dbo"))
    Unsupported("schema " + parts[parts.size() - 2]);
  // A run of dots with no name after it, as in db..., leaves the last part empty.
  if (parts.back().empty()) SyntaxError();
  TableRef t;
  t.table = parts.back();
  t.written = written;
  // Only a three-part name sets the database; shorter names leave it empty.
  if (parts.size() == 3) t.database = parts[0];
  t.catalogue = Same(t.table, "sysobjects");
  return t;
}

TableRef Parser::WriteTarget() {
  TableRef t = ObjectName();
  if (t.catalogue) Unsupported("writing to sysobjects");
  return t;
}

// OPENROWSET('SQLOLEDB','server';'user';'password','SELECT * FROM db.dbo.T'): the
// table T of database db on another embedded server. No text of it is echoed in an
// error: the login is part of it.
TableRef Parser::Rowset() {
  // Exactly five text literals are read, separated by ( , ; ; , and ). Any other layout is refused
  // before the provider is checked.
  Expect("openrowset");
  auto text = [&]() -> std::string {
    if (Peek().kind != Kind::Text) Unsupported("this OPENROWSET form");
    return toks_[pos_++].text;
  };
  auto sep = [&](const char* op) {
    if (!AcceptOp(op)) Unsupported("this OPENROWSET form");
  };
  TableRef::Rowset r;
  sep("(");
  std::string provider = text();
  sep(",");
  r.server = text();
  sep(";");
  r.user = text();
  sep(";");
  r.password = text();
  sep(",");
  std::string query = text();
  sep(")");
  if (!Same(provider, "SQLOLEDB")) Unsupported("an OPENROWSET provider other than SQLOLEDB");
  // The query text is tokenized again and checked position by position against the two fixed
  // forms.
  std::vector<Token> q = Tokenize(query);
  auto word = [&](size_t i, const char* w) {
    return i < q.size() && q[i].kind == Kind::Ident && !q[i].quoted && Same(q[i].text, w);
  };
  auto op = [&](size_t i, const char* o) { return i < q.size() && q[i].kind == Kind::Op && q[i].text == o; };
  auto ident = [&](size_t i) { return i < q.size() && q[i].kind == Kind::Ident; };
  // SELECT * FROM db.dbo.T (8 tokens) or SELECT * FROM db..T (7 tokens)
  bool ok = (q.size() == 8 || q.size() == 7) && word(0, "select") && op(1, "*") && word(2, "from") && ident(3) &&
            op(4, ".") && ident(q.size() - 1) && (q.size() == 7 ? op(5, ".") : word(5, "dbo") && op(6, "."));
  if (!ok) Unsupported("an OPENROWSET query other than SELECT * FROM db.dbo.table");
  TableRef t;
  // Token 3 is the database and the last token is the table.
  t.database = q[3].text;
  t.table = q.back().text;
  t.written = q[3].text + (q.size() == 8 ? ".dbo." : "..") + t.table;
  t.rowset = std::move(r);
  return t;
}

// A correlation name: "AS x" or a bare name that is not a keyword.
std::string Parser::Correlation() {
  // Without AS, any unreserved identifier becomes the alias: in T x where, the alias is x, while T
  // where yields none.
  if (Accept("as")) return Ident();
  if (Peek().kind == Kind::Ident && !IsReserved(Peek())) return Ident();
  return "";
}

// Returns null when there is no WHERE.
ExprPtr Parser::Where() { return Accept("where") ? Expression() : nullptr; }

}  // namespace db::sqlite::translate
