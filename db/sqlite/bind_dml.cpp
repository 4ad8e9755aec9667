// Binding INSERT, UPDATE and DELETE: the target's columns, the counts SQL Server
// checks, and how each literal is stored into its column.
#include <algorithm>
#include <set>

#include "db/ado.h"
#include "db/sqlite/translate.h"

namespace db::sqlite::translate {
namespace {

// Throws SQL Server's error 264 for a column named twice; both an INSERT column list and an UPDATE
// SET clause report through it.
[[noreturn]] void AssignedTwice(const std::string& c) {
  throw Error("The column name '" + c +
                  "' is specified more than once in the SET clause or column list of an INSERT. A column cannot "
                  "be assigned more than one value in the same clause. Modify the clause to make sure that a "
                  "column is updated only once. If this statement updates or inserts columns into a view, column "
                  "aliasing can conceal these changes.",
              264, "42000");
}

// Scans the target's columns with Same and returns the last match, throwing 207 when none matches.
// The reference points into t.columns, so it is valid only while the TableRef lives.
const Column& TargetColumn(const TableRef& t, const std::string& c) {
  const Column* found = nullptr;
  for (const Column& col : t.columns)
    if (Same(col.name, c)) found = &col;
  if (!found) throw Error("Invalid column name '" + c + "'.", 207, "42S22");
  return *found;
}

// For example, 3 columns and 2 values read "more" with error 109, and 2 columns and 3 values read
// "fewer" with error 110.
void CountMatch(size_t columns, size_t values, const char* clause) {
  if (columns == values) return;
  const bool more = columns > values;
  throw Error(std::string("There are ") + (more ? "more" : "fewer") +
                  " columns in the INSERT statement than values specified in the " + clause +
                  ". The number of values in the " + clause +
                  " must match the number of columns specified in the INSERT statement.",
              more ? 109 : 110, "21S01");
}

}  // namespace

// Builds one column pointer per value position, so that row value i and select item position i are
// stored into *cols[i].
void Binder::BindInsert(Insert& s) {
  Open(s.target);
  std::vector<const Column*> cols;
  if (s.has_list) {
    for (const std::string& c : s.columns) {
      const Column* found = &TargetColumn(s.target, c);
      // Duplicates are found by pointer, so two spellings that Same maps to one column still count
      // as assigned twice.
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
    // The flag is on only while this row's values are bound.
    values_context_ = true;
    for (ExprPtr& v : row) Expression(*v);
    values_context_ = false;
    // Checked for each row, so a shorter second row throws even after a matching first.
    CountMatch(cols.size(), row.size(), "VALUES clause");
    for (size_t i = 0; i < row.size(); ++i) AssignTo(row[i]->facts, *cols[i]);
  }
  if (!s.select) return;
  BindSelect(*s.select);
  // A star item counts as its expanded width: SELECT *, x over a 3-column table gives 4.
  size_t width = 0;
  for (const SelectItem& it : s.select->items) width += it.width;
  if (width != cols.size())
    throw Error(std::string("The select list for the INSERT statement contains ") +
                    (width > cols.size() ? "more" : "fewer") +
                    " items than the insert list. The number of SELECT values must match the number of INSERT "
                    "columns.",
                width > cols.size() ? 121 : 120, "21S01");
  // k advances by each item's width, so a star item's columns get no AssignTo, having no single
  // expression.
  size_t k = 0;
  for (const SelectItem& it : s.select->items) {
    if (!it.star) AssignTo(it.expr->facts, *cols[k]);
    k += it.width;
  }
}

void Binder::BindUpdate(Update& s) {
  Open(s.target);
  // Only the target is in scope for SET and WHERE.
  scope_ = {&s.target};
  std::set<std::string> assigned;
  for (Assignment& a : s.set) {
    const Column& target = TargetColumn(s.target, a.column);
    // Keyed on the lowered name, after TargetColumn, so an unknown column throws 207 before any
    // duplicate check.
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
