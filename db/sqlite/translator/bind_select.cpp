// Binding a SELECT: its sources first (each ON sees the sources joined so far), then
// the select list, WHERE, GROUP BY, the grouping rule, ORDER BY.
#include "db/error_texts.h"
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {
namespace {

[[noreturn]] void Ungrouped(const std::string& column, const char* where) { throw errors::Ungrouped(column, where); }

// Passes when v matches a GROUP BY expression as a whole; otherwise each loose column of v must
// equal some grouped bare column by id, and the first that does not is reported.
void CheckGrouped(const Expr& v, const std::vector<ExprPtr>& groups, const char* where) {
  for (const ExprPtr& g : groups)
    if (SameExpr(*g, v)) return;
  for (const Loose& l : v.facts.loose) {
    bool ok = false;
    for (const ExprPtr& g : groups) ok = ok || (g->facts.column && g->facts.column_id == l.id);
    if (!ok) Ungrouped(l.display, where);
  }
}

}  // namespace

void Binder::BindSelect(Select& s) {
  // Outer sources are set aside so that this query's sources see only each other; they are put
  // back at the end.
  std::vector<const TableRef*> outer = std::move(scope_);
  scope_.clear();
  for (FromItem& f : s.from) {
    Open(f.table);
    // Exposed names compare case-insensitively, so "T" and "t" clash.
    for (const TableRef* other : scope_)
      if (Same(other->Exposed(), f.table.Exposed())) throw errors::SameExposedNames(other->written, f.table.written);
    scope_.push_back(&f.table);
    // ON is bound after the push, so it sees this source and the ones before it.
    Condition(f.on);
  }
  for (SelectItem& it : s.items) {
    if (it.expr) {
      Expression(*it.expr);
    } else if (it.qualifier.empty()) {
      // A bare star spans every source: sources of 3 and 4 columns give width 7.
      it.width = 0;
      for (const TableRef* t : scope_) it.width += t->columns.size();
    } else {
      const TableRef* found = nullptr;
      for (const TableRef* t : scope_)
        if (Same(t->Exposed(), it.qualifier)) found = t;
      if (!found) throw errors::IdentifierNotBound(it.qualifier);
      it.width = found->columns.size();
    }
  }
  Condition(s.where);
  for (ExprPtr& g : s.group) {
    Expression(*g);
    if (g->facts.aggregate) throw errors::GroupByAggregate();
    // Each grouping expression must be neither a parameter nor free of loose columns.
    if (g->facts.param >= 0 || g->facts.loose.empty()) throw errors::GroupByOuterOnly();
  }
  bool grouped = !s.group.empty();
  for (const SelectItem& it : s.items) grouped = grouped || (it.expr && it.expr->facts.aggregate);
  if (grouped)
    for (const SelectItem& it : s.items) {
      // Any star in a grouped query fails, named by the first source's first column.
      if (it.star) Ungrouped(scope_.front()->Exposed() + "." + scope_.front()->columns.front().name, "select list");
      CheckGrouped(*it.expr, s.group, "select list");
    }
  for (OrderItem& o : s.order) {
    if (!o.expr) continue;
    Expression(*o.expr);
    if (o.expr->facts.param >= 0) Unsupported("ORDER BY a column position or a constant");
    if (grouped) CheckGrouped(*o.expr, s.group, "ORDER BY clause");
  }
  scope_ = std::move(outer);
}

}  // namespace db::sqlite::translate
