// The binder's dispatch and its tables: database names become SQLite schemas through
// the catalog, and a table's columns come from it.
#include "db/error_texts.h"
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {

// params holds one conversion per literal, by index. A literal written as a number starts as
// Number and any other literal as Text. Binding may later change an entry to DateTime or Decimal
// where the literal meets such a column.
Binder::Binder(const std::vector<Literal>& literals, Catalog& catalog) : literals_(literals), catalog_(catalog) {
  params.resize(literals_.size());
  for (size_t i = 0; i < literals_.size(); ++i)
    params[i] = literals_[i].kind == Literal::Kind::Number ? ParamConv::Number : ParamConv::Text;
}

void Binder::Bind(Statement& st) {
  // The std::visit dispatch treats any body that is not one of the five named kinds as a DROP
  // TABLE.
  std::visit(
      [this](auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, Select>) BindSelect(body);
        else if constexpr (std::is_same_v<T, Insert>) BindInsert(body);
        else if constexpr (std::is_same_v<T, Update>) BindUpdate(body);
        else if constexpr (std::is_same_v<T, Delete>) BindDelete(body);
        else if constexpr (std::is_same_v<T, CreateTable>) BindCreate(body);
        else BindDrop(body);
      },
      st.body);
}

void Binder::Resolve(TableRef& t) {
  // A table reached through a rowset takes its schema from the remote alias. Otherwise a table
  // with no database lies in "main", the session's own database.
  if (t.rowset)
    t.schema = catalog_.AliasForRemote(t.rowset->server, t.rowset->user, t.rowset->password, t.database);
  else
    t.schema = t.database.empty() ? "main" : catalog_.AliasForDatabase(t.database);
}

void Binder::Open(TableRef& t) {
  Resolve(t);
  // The catalogue has two fixed columns, and the catalog is not asked for them.
  if (t.catalogue) {
    t.columns = {{"name", "nvarchar(128)"}, {"xtype", "char(2)"}};
    return;
  }
  auto cols = catalog_.Columns(t.schema, t.table);
  // No columns means no such table in that schema, and the error names the table as it was
  // written.
  if (!cols) throw errors::InvalidObjectName(t.written);
  t.columns = std::move(*cols);
}

void Binder::Condition(const ExprPtr& e) {
  if (!e) return;
  Expression(*e);
  // This check can only come after Expression, because Expression is what sets facts.aggregate.
  if (e->facts.aggregate) throw errors::AggregateInWhere();
}

}  // namespace db::sqlite::translate
