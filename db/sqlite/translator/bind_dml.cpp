// Binding INSERT, UPDATE and DELETE: the target's columns, the counts SQL Server
// checks, and how each literal is stored into its column.
#include <algorithm>
#include <set>

#include "db/error_texts.h"
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {
namespace {

[[noreturn]] void AssignedTwice(const std::string& c) { throw errors::ColumnAssignedTwice(c); }

const Column& TargetColumn(const TableRef& t, const std::string& c) {
  const Column* found = nullptr;
  for (const Column& col : t.columns)
    if (Same(col.name, c)) found = &col;
  if (!found) throw errors::InvalidColumnName(c);
  return *found;
}

void CountMatch(size_t columns, size_t values, const char* clause) {
  if (columns == values) return;
  throw errors::InsertValueCount(columns > values, clause);
}

}  // namespace

void Binder::BindInsert(Insert& s) {
  Open(s.target);
  std::vector<const Column*> cols;
  if (s.has_list) {
    for (const std::string& c : s.columns) {
      const Column* found = &TargetColumn(s.target, c);
      if (std::find(cols.begin(), cols.end(), found) != cols.end()) AssignedTwice(c);
      cols.push_back(found);
    }
    // A key column left to its newid() default gets its value from tp_newid(), the
    // same kind of GUID made in one call rather than by the default's expression.
    for (const Column& col : s.target.columns)
      if (col.new_id && std::find(cols.begin(), cols.end(), &col) == cols.end()) s.new_id = col.name;
  } else {
    for (const Column& col : s.target.columns) cols.push_back(&col);
  }
  for (std::vector<ExprPtr>& row : s.rows) {
    values_context_ = true;
    for (ExprPtr& v : row) Expression(*v);
    values_context_ = false;
    CountMatch(cols.size(), row.size(), "VALUES clause");
    for (size_t i = 0; i < row.size(); ++i) AssignTo(row[i]->facts, *cols[i]);
  }
  if (!s.select) return;
  BindSelect(*s.select);
  size_t width = 0;
  for (const SelectItem& it : s.select->items) width += it.width;
  if (width != cols.size()) throw errors::InsertSelectCount(width > cols.size());
  size_t k = 0;
  for (const SelectItem& it : s.select->items) {
    if (!it.star) AssignTo(it.expr->facts, *cols[k]);
    k += it.width;
  }
}

void Binder::BindUpdate(Update& s) {
  Open(s.target);
  scope_ = {&s.target};
  std::set<std::string> assigned;
  for (Assignment& a : s.set) {
    const Column& target = TargetColumn(s.target, a.column);
    if (!assigned.insert(Lower(a.column)).second) AssignedTwice(a.column);
    Expression(*a.value);
    if (a.value->facts.aggregate) Unsupported("an aggregate in SET");
    AssignTo(a.value->facts, target);
  }
  Condition(s.where);
}

void Binder::BindDelete(Delete& s) {
  Open(s.target);
  scope_ = {&s.target};
  Condition(s.where);
}

}  // namespace db::sqlite::translate
