// Expressions: OR, AND, NOT, comparisons and IS [NOT] NULL, + - * / %, unary signs,
// literals, column names, parentheses and the functions the component calls.
#include "db/exception.h"
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {
namespace {

using Kind = Token::Kind;

// Null operands are skipped, so args holds only the operands given, in order.
ExprPtr Node(Expr::Kind kind, std::string op = "", ExprPtr a = nullptr, ExprPtr b = nullptr) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->op = std::move(op);
  if (a) e->args.push_back(std::move(a));
  if (b) e->args.push_back(std::move(b));
  return e;
}

}  // namespace

// Precedence from loosest to tightest: OR, AND, NOT, comparison, + and -, then * / and %, unary
// sign, primary.
ExprPtr Parser::Expression() { return Or(); }

ExprPtr Parser::Or() {
  ExprPtr a = And();
  while (Accept("or")) a = Node(Expr::Kind::Logic, "or", std::move(a), And());
  return a;
}

ExprPtr Parser::And() {
  ExprPtr a = Not();
  while (Accept("and")) a = Node(Expr::Kind::Logic, "and", std::move(a), Not());
  return a;
}

ExprPtr Parser::Not() {
  // NOT nests, so not not x gives two Not nodes.
  if (Accept("not")) return Node(Expr::Kind::Not, "", Not());
  return Predicate();
}

ExprPtr Parser::Predicate() {
  if (Word("exists")) Unsupported("EXISTS");
  ExprPtr a = Additive();
  if (Accept("is")) {
    ExprPtr e = Node(Expr::Kind::IsNull, "", std::move(a));
    e->negated = Accept("not");
    Expect("null");
    return e;
  }
  // A NOT before LIKE, IN or BETWEEN is skipped so that the error names the predicate itself.
  if (Word("not") && (WordAt(1, "like") || WordAt(1, "in") || WordAt(1, "between"))) ++pos_;
  if (Word("like") || Word("in") || Word("between")) Unsupported(Lower(Peek().text) + " predicates");
  // Each written operator maps to a canonical one: != becomes <>, !< becomes >= and !> becomes <=.
  static const char* kOps[][2] = {{"=", "="},   {"<>", "<>"}, {"!=", "<>"}, {"<", "<"},  {">", ">"},
                                  {"<=", "<="}, {">=", ">="}, {"!<", ">="}, {"!>", "<="}};
  for (const auto& [op, same] : kOps)
    if (AcceptOp(op)) return Node(Expr::Kind::Compare, same, std::move(a), Additive());
  return a;
}

ExprPtr Parser::Additive() {
  ExprPtr a = Term();
  for (;;) {
    const char* op = AcceptOp("+") ? "+" : AcceptOp("-") ? "-" : nullptr;
    if (!op) return a;
    // Left-associative: a - b - c becomes (a - b) - c.
    a = Node(Expr::Kind::Arith, op, std::move(a), Term());
  }
}

ExprPtr Parser::Term() {
  ExprPtr a = Unary();
  for (;;) {
    const char* op = AcceptOp("*") ? "*" : AcceptOp("/") ? "/" : AcceptOp("%") ? "%" : nullptr;
    if (!op) return a;
    a = Node(Expr::Kind::Arith, op, std::move(a), Unary());
  }
}

ExprPtr Parser::Unary() {
  if (AcceptOp("-")) return Node(Expr::Kind::Neg, "", Unary());
  // A unary plus is dropped and leaves no node.
  if (AcceptOp("+")) return Unary();
  return Primary();
}

ExprPtr Parser::Param() {
  ExprPtr e = Node(Expr::Kind::Param);
  // The literal index comes from the map built in the constructor.
  e->param = lit_of_[pos_++];
  return e;
}

ExprPtr Parser::Primary() {
  const Token& t = Peek();
  if (t.kind == Kind::Op && t.text == "?") return Param();
  if (t.kind == Kind::Number) {  // only where the shape keeps literals
    ExprPtr e = Node(Expr::Kind::Number);
    e->text = toks_[pos_++].text;
    return e;
  }
  if (AcceptOp("(")) {
    if (Word("select")) Unsupported("subqueries");
    ExprPtr e = Node(Expr::Kind::Paren, "", Expression());
    ExpectOp(")");
    return e;
  }
  if (t.kind != Kind::Ident) SyntaxError();
  // A quoted name is always a column, even one that spells null or a function name.
  if (!t.quoted) {
    if (Accept("null")) return Node(Expr::Kind::Null);
    if (Word("case") || Word("cast") || Word("exists")) Unsupported(Lower(t.text));
    if (t.text[0] == '@') Unsupported("variables");
    // Any other unquoted name followed by '(' is read as a function call.
    if (OpAt(1, "(")) return Function();
    if (IsReserved(t)) SyntaxError();
  }
  ExprPtr e = Node(Expr::Kind::Column);
  e->text = toks_[pos_++].text;
  if (!AcceptOp(".")) return e;
  if (Peek().kind != Kind::Ident) SyntaxError();
  // With one dot, the first name becomes the qualifier: T.c gives qualifier T and column c.
  e->qualifier = std::move(e->text);
  e->text = toks_[pos_++].text;
  if (OpAt(0, ".")) Unsupported("column names with more than two parts");
  return e;
}

ExprPtr Parser::Function() {
  std::string fn = Lower(toks_[pos_++].text);
  ExpectOp("(");
  ExprPtr e;
  if (fn == "sum" || fn == "count" || fn == "min" || fn == "max") {
    e = Node(Expr::Kind::Aggregate, fn);
    if (fn == "count" && OpAt(0, "*")) {
      ++pos_;
      e->star = true;
    } else {
      if (Word("distinct")) Unsupported(fn + "(DISTINCT ...)");
      // ALL is accepted and dropped.
      Accept("all");
      e->args.push_back(Expression());
    }
  } else if (fn == "replicate") {
    ExprPtr s = Expression();
    ExpectOp(",");
    e = Node(Expr::Kind::Replicate, "", std::move(s), Expression());
  } else if (fn == "len") {
    e = Node(Expr::Kind::Len, "", Expression());
  } else if (fn == "convert") {
    // CONVERT(char(n), x): n characters, blank-padded.
    if (Peek().kind != Kind::Ident) SyntaxError();
    std::string type = Lower(toks_[pos_++].text);
    if (type != "char") Unsupported("CONVERT to " + type);
    std::string length = "30";  // char without a length
    if (AcceptOp("(")) {
      if (Peek().kind == Kind::Op && Peek().text == "?") {
        const size_t at = pos_;
        const int lit = lit_of_[pos_++];
        const Literal& l = literals_[static_cast<size_t>(lit)];
        // A placeholder length must be a number with no point or exponent; pos_ is set just past
        // the placeholder before the error is reported.
        if (l.kind != Literal::Kind::Number || l.value.find_first_of(".eE") != std::string::npos) {
          pos_ = at + 1;
          SyntaxError();
        }
        // The length refers to the bound parameter: literal 2 gives ?3.
        length = "?" + std::to_string(lit + 1);
      } else if (Peek().kind == Kind::Number) {
        length = toks_[pos_++].text;
      } else {
        SyntaxError();
      }
      ExpectOp(")");
    }
    ExpectOp(",");
    e = Node(Expr::Kind::Convert, "", Expression());
    e->text = std::move(length);
    // A style argument after the expression is refused.
    if (OpAt(0, ",")) Unsupported("CONVERT with a style");
  } else if (fn == "newid") {
    // newid takes no arguments: the closing ')' must come straight after '('.
    e = Node(Expr::Kind::NewId);
  } else {
    Unsupported("function " + fn);
  }
  ExpectOp(")");
  return e;
}

}  // namespace db::sqlite::translate
