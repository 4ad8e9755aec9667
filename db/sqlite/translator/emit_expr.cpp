// SQLite text of bound expressions. The types the binder found choose the text that
// does what SQL Server does: text meets text under TPCI (case- and trailing-blank-
// insensitive), a text meeting a number is read as a number, '+' concatenates or
// adds by its operands' types.
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {
namespace {

// The type SQL Server names when a text of this operand fails to convert.
std::string TextTypeName(const Facts& v) { return v.decl.empty() ? "varchar" : v.decl; }

// A text operand where SQL Server converts it to a number.
std::string AsNumber(const Expr& e) {
  const std::string sql = EmitExpr(e);
  return e.facts.type == Type::Text ? "tp_number(" + sql + ", '" + TextTypeName(e.facts) + "')" : sql;
}

bool TextLike(Type t) { return t == Type::Text || t == Type::Null; }

std::string Compare(const Expr& e) {
  const Expr &a = *e.args[0], &b = *e.args[1];
  const Type ta = a.facts.type, tb = b.facts.type;
  std::string l = EmitExpr(a), r = EmitExpr(b);
  if (ta == Type::DateTime || tb == Type::DateTime) {
    // the literal is bound as a date text: the comparison is chronological
  } else if (TextLike(ta) && TextLike(tb)) {
    l = Collated(a);
  } else if (ta == Type::Text && Numeric(tb)) {
    l = AsNumber(a);
  } else if (tb == Type::Text && Numeric(ta)) {
    r = AsNumber(b);
  }
  return "(" + l + " " + e.op + " " + r + ")";
}

std::string Arith(const Expr& e) {
  const Expr &a = *e.args[0], &b = *e.args[1];
  if (e.op == "+") {
    if (Numeric(a.facts.type) && Numeric(b.facts.type)) return "(" + EmitExpr(a) + " + " + EmitExpr(b) + ")";
    if (TextLike(a.facts.type) && TextLike(b.facts.type)) return "(" + EmitExpr(a) + " || " + EmitExpr(b) + ")";
    // decided row by row, as SQL Server's precedence would
    return "tp_plus(" + EmitExpr(a) + ", " + EmitExpr(b) + ", '" + TextTypeName(a.facts) + "', '" +
           TextTypeName(b.facts) + "')";
  }
  std::string l = AsNumber(a);
  // A decimal stored as an integer still divides as a decimal.
  if (e.op == "/" && (e.facts.type == Type::Exact || e.facts.type == Type::Float)) l = "cast(" + l + " as real)";
  return "(" + l + " " + e.op + " " + AsNumber(b) + ")";
}

std::string Aggregate(const Expr& e) {
  if (e.star) return "count(*)";
  const Expr& a = *e.args[0];
  // sum() is the exact sum registered with the connection; min and max compare text
  // under the collation.
  if (e.op == "min" || e.op == "max") return e.op + "(" + (a.facts.type == Type::Text ? Collated(a) : EmitExpr(a)) + ")";
  return e.op + "(" + EmitExpr(a) + ")";
}

}  // namespace

std::string Collated(const Expr& e) {
  const std::string sql = EmitExpr(e);
  return (e.facts.column || e.facts.param >= 0 ? sql : "(" + sql + ")") + " collate TPCI";
}

std::string EmitExpr(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::Param: return "?" + std::to_string(e.param + 1);
    case Expr::Kind::Number: return e.text;
    case Expr::Kind::Null: return "null";
    case Expr::Kind::Column: return (e.qualifier.empty() ? "" : SqliteIdent(e.qualifier) + ".") + SqliteIdent(e.text);
    case Expr::Kind::Paren: return "(" + EmitExpr(*e.args[0]) + ")";
    case Expr::Kind::Not: return "(not " + EmitExpr(*e.args[0]) + ")";
    case Expr::Kind::Neg: return "(- " + AsNumber(*e.args[0]) + ")";
    case Expr::Kind::IsNull: return "(" + EmitExpr(*e.args[0]) + (e.negated ? " is not null)" : " is null)");
    case Expr::Kind::Logic: return "(" + EmitExpr(*e.args[0]) + " " + e.op + " " + EmitExpr(*e.args[1]) + ")";
    case Expr::Kind::Compare: return Compare(e);
    case Expr::Kind::Arith: return Arith(e);
    case Expr::Kind::Aggregate: return Aggregate(e);
    case Expr::Kind::Replicate: return "replicate(" + EmitExpr(*e.args[0]) + ", " + AsNumber(*e.args[1]) + ")";
    case Expr::Kind::Len: return "len(" + EmitExpr(*e.args[0]) + ")";
    case Expr::Kind::Convert: return "tp_convert_char(" + EmitExpr(*e.args[0]) + ", " + e.text + ")";
    case Expr::Kind::NewId: return NewIdExpr();
  }
  return "";
}

}  // namespace db::sqlite::translate
