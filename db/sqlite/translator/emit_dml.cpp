// SQLite text of bound INSERT, UPDATE and DELETE statements.
#include <cctype>

#include "db/sqlite/translator/translate.h"
#include "db/sqltext.h"

namespace db::sqlite::translate {
namespace {

// The schema and table names, each quoted by SqliteIdent and joined by a dot.
std::string Target(const TableRef& t) { return SqliteIdent(t.schema) + "." + SqliteIdent(t.table); }

std::string Text(std::string_view v) { return "'" + SqlText(v) + "'"; }

// `expr` as stored into `col`: a text column of a declared length holds it as SQL
// Server does (tp_fit), any other column as it is.
std::string Fitted(const std::string& expr, const TableRef& t, const Column* col) {
  // An unknown column passes the expression through unchanged. This covers a listed name the
  // target lacks and a value past the known columns.
  if (col == nullptr) return expr;
  std::string type;
  // Lower-cases the declared type, so VARCHAR(10) and varchar(10) match the same base names.
  for (char c : col->decl_type) type.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const size_t open = type.find('(');
  // A type with no parenthesised size, such as int or text, is never wrapped.
  if (open == std::string::npos) return expr;
  const std::string base = type.substr(0, open);
  if (base != "char" && base != "varchar" && base != "nchar" && base != "nvarchar") return expr;
  // The text between '(' and the next ')' is the length: varchar(10) gives 10.
  const std::string length = type.substr(open + 1, type.find(')', open) - open - 1);
  if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) return expr;  // (max)
  // The third argument is 0 for nchar and nvarchar and 1 for char and varchar. For example,
  // nvarchar(20) on column c of table T gives tp_fit(expr, 20, 0, 'db', 'T', 'c').
  return "tp_fit(" + expr + ", " + length + ", " + (base[0] == 'n' ? "0" : "1") + ", " + Text(t.database) + ", " +
         Text(t.table) + ", " + Text(col->name) + ")";
}

// Returns the first target column whose name Same matches, or null when none does.
const Column* ColumnNamed(const TableRef& t, const std::string& name) {
  for (const Column& c : t.columns)
    if (Same(c.name, name)) return &c;
  return nullptr;
}

// The columns an INSERT's values go to, in order.
std::vector<const Column*> InsertColumns(const Insert& s) {
  std::vector<const Column*> cols;
  // With a written list, position i is the i-th listed column. Otherwise positions follow the
  // target's columns in declared order.
  if (s.has_list) {
    for (const std::string& c : s.columns) cols.push_back(ColumnNamed(s.target, c));
  } else {
    for (const Column& c : s.target.columns) cols.push_back(&c);
  }
  return cols;
}

}  // namespace

std::string EmitInsert(const Insert& s) {
  std::string sql = "insert into " + Target(s.target);
  if (s.has_list) {
    // The new-id column goes first in the list, ahead of the written columns, and each row then
    // starts with tp_newid().
    std::string list = s.new_id.empty() ? "" : SqliteIdent(s.new_id) + ", ";
    for (size_t i = 0; i < s.columns.size(); ++i) list += (i ? ", " : "") + SqliteIdent(s.columns[i]);
    sql += " (" + list + ")";
  }
  if (!s.select) {
    sql += " values ";
    const std::vector<const Column*> cols = InsertColumns(s);
    for (size_t r = 0; r < s.rows.size(); ++r) {
      std::string row = s.new_id.empty() ? "" : "tp_newid(), ";
      for (size_t i = 0; i < s.rows[r].size(); ++i)
        row += (i ? ", " : "") + Fitted(EmitExpr(*s.rows[r][i]), s.target, i < cols.size() ? cols[i] : nullptr);
      sql += (r ? ", (" : "(") + row + ")";
    }
    return sql;
  }
  const std::string select = EmitSelect(*s.select);
  // The selected values pass through tp_fit where a column needs it: the select
  // becomes a common table expression whose columns are named by position.
  const std::vector<const Column*> cols = InsertColumns(s);
  std::string names, values;
  bool fitted = false;
  for (size_t i = 0; i < cols.size(); ++i) {
    // Selected columns are named by position: the first is tp_c0, the second tp_c1.
    const std::string name = "tp_c" + std::to_string(i);
    const std::string value = Fitted(name, s.target, cols[i]);
    // Records whether any column's value differs from its bare name, meaning Fitted wrapped it.
    fitted = fitted || value != name;
    names += (i ? ", " : "") + name;
    values += (i ? ", " : "") + value;
  }
  const std::string id = s.new_id.empty() ? "" : "tp_newid(), ";
  // With two columns where the second is varchar(5), this gives with tp_src(tp_c0, tp_c1) as
  // (select ...) insert into ... select tp_c0, tp_fit(tp_c1, 5, 1, ...) from tp_src.
  if (fitted) return "with tp_src(" + names + ") as (" + select + ") " + sql + " select " + id + values + " from tp_src";
  // Without fitting, a new id still needs a wrapping select to put tp_newid() before the selected
  // columns.
  if (!s.new_id.empty()) return sql + " select tp_newid(), * from (" + select + ")";
  return sql + " " + select;
}

// Each assigned value is fitted to the target column of the same name. The WHERE text comes
// straight from EmitExpr.
std::string EmitUpdate(const Update& s) {
  std::string sql = "update " + Target(s.target) + " set ";
  for (size_t i = 0; i < s.set.size(); ++i)
    sql += (i ? ", " : "") + SqliteIdent(s.set[i].column) + " = " +
           Fitted(EmitExpr(*s.set[i].value), s.target, ColumnNamed(s.target, s.set[i].column));
  if (s.where) sql += " where " + EmitExpr(*s.where);
  return sql;
}

std::string EmitDelete(const Delete& s) {
  std::string sql = "delete from " + Target(s.target);
  if (s.where) sql += " where " + EmitExpr(*s.where);
  return sql;
}

}  // namespace db::sqlite::translate
