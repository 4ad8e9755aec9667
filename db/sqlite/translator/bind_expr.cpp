// Typing of expressions. Each node's Facts follow SQL Server: a column has its
// declared type, a literal the type of how it is written, arithmetic widens, a
// comparison or a logical operator is a bit. Literals that meet datetime columns are
// bound as dates, literals stored into numeric columns as decimals.
#include "db/error_texts.h"
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {
namespace {

// The result has the given type and is an aggregate if either side is. Its loose list is a's
// entries followed by b's. Column, param and decl stay at their defaults, so the result is never a
// bare column or literal.
Facts Combine(Type type, const Facts& a, const Facts& b = Facts{}) {
  Facts v;
  v.type = type;
  v.aggregate = a.aggregate || b.aggregate;
  v.loose = a.loose;
  v.loose.insert(v.loose.end(), b.loose.begin(), b.loose.end());
  return v;
}

[[noreturn]] void DateArithmetic() { Unsupported("arithmetic on datetime values"); }

}  // namespace

void Binder::Expression(Expr& e) {
  for (ExprPtr& a : e.args) {
    // Arguments are typed first so the switch can read their facts. An aggregate's argument is
    // bound by Aggregate itself, with in_aggregate_ set so that a nested aggregate is caught.
    if (e.kind == Expr::Kind::Aggregate) break;  // its argument is bound inside the aggregate
    Expression(*a);
  }
  Facts& v = e.facts;
  const auto arg = [&](size_t i) -> const Facts& { return e.args[i]->facts; };
  switch (e.kind) {
    case Expr::Kind::Param: {
      const Literal& l = literals_[static_cast<size_t>(e.param)];
      v.param = e.param;
      // A literal is typed by how it is written. Quoted text is Text, with decl "nvarchar" for an
      // NText literal and "varchar" otherwise. A number is Float if it has an exponent ("1e3", and
      // "1.5e3" too, since the exponent is tested first), Exact if it has a dot ("12.5"), and Int
      // otherwise ("42").
      if (l.kind != Literal::Kind::Number) {
        v.type = Type::Text;
        v.decl = l.kind == Literal::Kind::NText ? "nvarchar" : "varchar";
      } else if (l.value.find_first_of("eE") != std::string::npos) {
        v.type = Type::Float;
      } else if (l.value.find('.') != std::string::npos) {
        v.type = Type::Exact;
      } else {
        v.type = Type::Int;
      }
      break;
    }
    case Expr::Kind::Number: v.type = Type::Int; break;
    case Expr::Kind::Null: v.type = Type::Null; break;
    case Expr::Kind::Column: ColumnRef(e); break;
    case Expr::Kind::Paren:
    case Expr::Kind::Not:
      // The operand's type and aggregate flag carry over, but the result is no longer a bare
      // column or literal, so NoteSeek, DateParam and AssignTo pass it by.
      v = arg(0);
      v.column = false;
      v.param = -1;
      break;
    case Expr::Kind::Neg:
      if (arg(0).type == Type::DateTime) DateArithmetic();
      // A numeric literal keeps its param index here, so "-5" still takes part in seeks and column
      // assignment.
      v = arg(0);
      v.column = false;
      // "-12.5" is still the literal's number; it stays a bare literal for typing.
      if (v.type == Type::Text) {
        v.type = Type::Unknown;
        v.param = -1;
      }
      break;
    case Expr::Kind::IsNull:
    // A logical operator may have one operand; a missing second one adds nothing.
    case Expr::Kind::Logic: v = Combine(Type::Bit, arg(0), e.args.size() > 1 ? arg(1) : Facts{}); break;
    case Expr::Kind::Compare: Compare(e); break;
    case Expr::Kind::Arith: {
      const Facts &a = arg(0), &b = arg(1);
      if (a.type == Type::DateTime || b.type == Type::DateTime) DateArithmetic();
      // NULL counts as text here, so NULL + 'a' concatenates, and 'a' + 'b' is Text. Any other
      // pairing takes Widen's type.
      const bool text = (a.type == Type::Text || a.type == Type::Null) && (b.type == Type::Text || b.type == Type::Null);
      const bool numeric = Numeric(a.type) && Numeric(b.type);
      // '+' concatenates texts; otherwise (and for every other operator) it is arithmetic.
      v = Combine(e.op == "+" && text && !numeric ? Type::Text : Widen(a.type, b.type), a, b);
      break;
    }
    case Expr::Kind::Aggregate: Aggregate(e); break;
    case Expr::Kind::Replicate: v = Combine(Type::Text, arg(0), arg(1)); break;
    case Expr::Kind::Len: v = Combine(Type::Int, arg(0)); break;
    case Expr::Kind::Convert: v = Combine(Type::Text, arg(0)); break;
    case Expr::Kind::NewId: v.type = Type::Text; break;
  }
}

void Binder::ColumnRef(Expr& e) {
  const std::string& name = e.text;
  const std::string& qualifier = e.qualifier;
  // A VALUES row may hold no column references at all.
  if (values_context_) throw errors::ColumnNotPermitted(name);
  int found_src = -1, found_col = -1;
  // Every source in scope is searched, restricted to the one whose exposed name matches the
  // qualifier when one is given. A second match anywhere makes the name ambiguous.
  for (size_t s = 0; s < scope_.size(); ++s) {
    const TableRef& src = *scope_[s];
    if (!qualifier.empty() && !Same(qualifier, src.Exposed())) continue;
    for (size_t c = 0; c < src.columns.size(); ++c) {
      if (!Same(src.columns[c].name, name)) continue;
      if (found_src >= 0) throw errors::AmbiguousColumn(name);
      found_src = static_cast<int>(s);
      found_col = static_cast<int>(c);
    }
  }
  if (found_src < 0) {
    // A qualifier that names no source is reported rather than the column.
    if (!qualifier.empty()) {
      bool known = false;
      for (const TableRef* src : scope_) known = known || Same(qualifier, src->Exposed());
      if (!known) throw errors::IdentifierNotBound(qualifier + "." + name);
    }
    throw errors::InvalidColumnName(name);
  }
  const TableRef& src = *scope_[static_cast<size_t>(found_src)];
  const Column& col = src.columns[static_cast<size_t>(found_col)];
  Facts& v = e.facts;
  v.type = TypeOfDecl(col.decl_type);
  // The length is cut off and the rest lowercased, so "NVarChar(50)" becomes "nvarchar".
  v.decl = Lower(col.decl_type.substr(0, col.decl_type.find('(')));
  v.column = true;
  v.name = name;
  // For example, the second column of the first source is "0#1".
  v.column_id = std::to_string(found_src) + "#" + std::to_string(found_col);
  v.source = found_src;
  v.declared_name = col.name;
  // The entry pairs the id with the exposed name, such as "t.Name"; Combine carries these entries
  // up through every enclosing node.
  v.loose.push_back({v.column_id, src.Exposed() + "." + col.name});
}

void Binder::DateParam(const Facts& v, const std::string& column) {
  // Only a bare literal is converted. A number literal cannot meet a datetime column, while a text
  // literal is bound as a DateTime.
  if (v.param < 0) return;
  if (literals_[static_cast<size_t>(v.param)].kind == Literal::Kind::Number)
    Unsupported("a number compared with or stored into datetime column '" + column + "'");
  params[static_cast<size_t>(v.param)] = ParamConv::DateTime;
}

void Binder::Compare(Expr& e) {
  const Facts &a = e.args[0]->facts, &b = e.args[1]->facts;
  if (a.type == Type::DateTime || b.type == Type::DateTime) {
    // The literal is read as a date, so the comparison is chronological.
    DateParam(a, b.name);
    DateParam(b, a.name);
  }
  if (e.op == "=") NoteSeek(a, b);
  e.facts = Combine(Type::Bit, a, b);
}

// A column of a table compared for equality with a literal: the engine may index it.
void Binder::NoteSeek(const Facts& a, const Facts& b) {
  // If both sides are columns, b is taken as the literal and its param of -1 ends the check.
  const Facts& col = a.column ? a : b;
  const Facts& lit = a.column ? b : a;
  if (!col.column || lit.param < 0 || col.source < 0) return;
  const TableRef& src = *scope_[static_cast<size_t>(col.source)];
  // Catalogue tables and tables without a schema are not recorded.
  if (src.catalogue || src.schema.empty()) return;
  seeks.push_back({src.schema, src.table, col.declared_name, col.type == Type::Text, lit.param});
}

void Binder::Aggregate(Expr& e) {
  if (in_aggregate_) throw errors::AggregateOfAggregate();
  Facts& v = e.facts;
  v.aggregate = true;
  // COUNT(*) is Int and has no argument to bind.
  if (e.star) {
    v.type = Type::Int;
    return;
  }
  in_aggregate_ = true;
  Expression(*e.args[0]);
  in_aggregate_ = false;
  const Facts& a = e.args[0]->facts;
  if (e.op == "count") {
    v.type = Type::Int;
  } else if (e.op == "sum") {
    if (a.type == Type::Text || a.type == Type::DateTime || a.type == Type::Bit)
      throw errors::SumOperandType(a.decl.empty() ? std::string("varchar") : a.decl);
    // SUM keeps Int and Float and makes any other type Exact.
    v.type = a.type == Type::Int ? Type::Int : a.type == Type::Float ? Type::Float : Type::Exact;
  } else {  // min, max
    v.type = a.type;
  }
}

// A literal stored into a column is converted as SQL Server converts it for the
// column's type.
void Binder::AssignTo(const Facts& v, const Column& target) {
  // Only a bare literal is converted. A quoted literal stored into a numeric column is bound as
  // Decimal, for example '12.50' into a decimal column, while a number literal stays Number.
  if (v.param < 0) return;
  const Literal& l = literals_[static_cast<size_t>(v.param)];
  switch (TypeOfDecl(target.decl_type)) {
    case Type::DateTime: DateParam(v, target.name); break;
    case Type::Exact:
    case Type::Int:
    case Type::Float:
      if (l.kind != Literal::Kind::Number) params[static_cast<size_t>(v.param)] = ParamConv::Decimal;
      break;
    default: break;
  }
}

bool SameExpr(const Expr& a, const Expr& b) {
  // Two expressions match structurally, node by node through their arguments; Facts are not
  // compared.
  if (a.kind != b.kind || a.op != b.op || a.text != b.text || a.qualifier != b.qualifier || a.param != b.param ||
      a.negated != b.negated || a.star != b.star || a.args.size() != b.args.size())
    return false;
  for (size_t i = 0; i < a.args.size(); ++i)
    if (!SameExpr(*a.args[i], *b.args[i])) return false;
  return true;
}

}  // namespace db::sqlite::translate
