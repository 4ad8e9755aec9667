// The dialect translator's pipeline (tokenizer -> parser -> binder -> emitter, see
// translate.h), the helpers its stages share, and the conversion of literals for
// binding.
#include <strings.h>

#include <cstdio>

#include "com/datetext.h"
#include "db/error_texts.h"
#include "db/sqlite/translator/dialect.h"
#include "db/sqlite/translator/translate.h"

namespace db::sqlite {
namespace translate {

void Unsupported(const std::string& what) { throw errors::Unsupported(what); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

bool Same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

Type TypeOfDecl(const std::string& decl) {
  std::string t = Lower(decl);
  t = t.substr(0, t.find('('));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (t.find("char") != std::string::npos || t == "text" || t == "ntext" || t == "sysname" ||
      t == "uniqueidentifier")
    return Type::Text;
  if (t == "datetime" || t == "smalldatetime" || t == "date" || t == "datetime2") return Type::DateTime;
  if (t == "bit") return Type::Bit;
  if (t == "int" || t == "bigint" || t == "smallint" || t == "tinyint" || t == "integer") return Type::Int;
  if (t == "decimal" || t == "numeric" || t == "money" || t == "smallmoney") return Type::Exact;
  if (t == "float" || t == "real" || t == "double") return Type::Float;
  return Type::Unknown;
}

bool Numeric(Type t) { return t == Type::Int || t == Type::Exact || t == Type::Float || t == Type::Bit; }

Type Widen(Type a, Type b) {
  if (a == Type::Float || b == Type::Float) return Type::Float;
  if (a == Type::Exact || b == Type::Exact) return Type::Exact;
  if (Numeric(a) && Numeric(b)) return Type::Int;
  return Numeric(a) ? a : Numeric(b) ? b : Type::Unknown;
}

std::string NewIdExpr() {
  // A new upper-case GUID text (version 4), from SQLite's own functions only, so
  // that a table made here stays usable with any SQLite tool.
  return "(upper(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || "
         "substr(hex(randomblob(2)), 2) || '-' || substr('89AB', 1 + (abs(random()) % 4), 1) || "
         "substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))))";
}

}  // namespace translate

namespace {

// A date literal in a form SQL Server reads the same under every language setting
// (plus the separated forms the component writes), as the stored datetime text
// "YYYY-MM-DD HH:MM:SS[.fff]". Milliseconds round to datetime's 1/300 s.
std::string DateTimeText(std::string_view t) {
  const auto range = [] { return errors::DateOutOfRange(); };
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  const std::optional<com::DateTextParts> p = com::ReadDateText(t);
  if (!p) throw errors::DateConversionFailed();
  int y = p->year, mo = p->month, d = p->day, h = p->hour, mi = p->minute, s = p->second, ms = p->millisecond;
  if (y < 1753 || mo < 1 || mo > 12 || d < 1 || d > com::DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 59)
    throw range();
  int ticks = (ms * 3 + 5) / 10;  // 1/300 s
  ms = (ticks * 10 + 1) / 3;
  if (ms >= 1000) {  // .999 is the next second
    ms = 0;
    if (++s == 60 && (s = 0, ++mi == 60) && (mi = 0, ++h == 24) && (h = 0, ++d > com::DaysInMonth(y, mo)) &&
        (d = 1, ++mo == 13)) {
      mo = 1;
      if (++y > 9999) throw range();
    }
  }
  char buf[96];  // room for any int, so the compiler can prove no truncation
  if (ms)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return buf;
}

// Exact numeric text as SQL Server converts it to decimal: sign, digits, one point.
bool PlainNumber(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  bool digit = false, point = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c == '.' && !point) point = true;
    else return false;
  }
  return digit;
}

std::vector<std::string> Emit(const translate::Statement& st) {
  using namespace translate;
  return std::visit(
      [](const auto& body) -> std::vector<std::string> {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, Select>) return {EmitSelect(body)};
        else if constexpr (std::is_same_v<T, Insert>) return {EmitInsert(body)};
        else if constexpr (std::is_same_v<T, Update>) return {EmitUpdate(body)};
        else if constexpr (std::is_same_v<T, Delete>) return {EmitDelete(body)};
        else if constexpr (std::is_same_v<T, CreateTable>) return EmitCreate(body);
        else return {EmitDrop(body)};
      },
      st.body);
}

// Marks the seeks whose equality `e` holds as one of the conditions that must all
// hold: `e` is the WHERE clause or reached from it through AND and parentheses.
void MarkConjuncts(const translate::Expr* e, std::vector<Plan::Seek>& seeks) {
  using translate::Expr;
  if (e == nullptr) return;
  if (e->kind == Expr::Kind::Paren) return MarkConjuncts(e->args[0].get(), seeks);
  if (e->kind == Expr::Kind::Logic && e->op == "and") {
    MarkConjuncts(e->args[0].get(), seeks);
    MarkConjuncts(e->args[1].get(), seeks);
    return;
  }
  if (e->kind != Expr::Kind::Compare || e->op != "=") return;
  const translate::Facts &a = e->args[0]->facts, &b = e->args[1]->facts;
  const translate::Facts& col = a.column ? a : b;
  const translate::Facts& lit = a.column ? b : a;
  if (!col.column || lit.param < 0) return;
  for (Plan::Seek& s : seeks)
    if (s.param == lit.param && s.column == col.declared_name) s.conjunct = true;
}

}  // namespace

Plan Translate(const Shape& shape, Catalog& catalog) {
  translate::Statement st = translate::Parser(Tokenize(shape.key), shape.literals).Parse();
  translate::Binder binder(shape.literals, catalog);
  binder.Bind(st);
  Plan plan;
  plan.params = std::move(binder.params);
  plan.seeks = std::move(binder.seeks);
  plan.returns_rows = st.kind == StatementKind::Select;
  if (const auto* select = std::get_if<translate::Select>(&st.body)) {
    // The value map's chance is read off the tree here, not off the emitted text.
    std::pair<size_t, size_t> at;
    plan.statements = {translate::EmitSelect(*select, &at)};
    MarkConjuncts(select->where.get(), plan.seeks);
    if (select->from.size() == 1 && !select->from[0].table.catalogue)
      plan.single_source = Plan::Source{at.first, at.second, select->from[0].table.Exposed()};
  } else {
    plan.statements = Emit(st);
  }
  return plan;
}

std::string NewIdDefault() {
  const std::string e = translate::NewIdExpr();  // "(...)": SQLite reports it without the parentheses
  return e.substr(1, e.size() - 2);
}

std::string ConvertLiteral(const Literal& lit, ParamConv conv) {
  switch (conv) {
    case ParamConv::DateTime:
      return DateTimeText(lit.value);
    case ParamConv::Decimal:
      if (!PlainNumber(lit.value)) throw errors::NumericConversion();
      return lit.value;
    default:
      return lit.value;
  }
}

}  // namespace db::sqlite
