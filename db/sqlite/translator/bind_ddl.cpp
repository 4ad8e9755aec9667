// Binding CREATE TABLE and DROP TABLE: the database the table lives in, column
// names unique, key columns declared (and so not null, as on SQL Server).
#include "db/error_texts.h"
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {

void Binder::BindCreate(CreateTable& s) {
  Resolve(s.target);
  for (size_t i = 0; i < s.columns.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (Same(s.columns[j].name, s.columns[i].name))
        throw errors::DuplicateColumn(s.columns[i].name, s.target.written);
  for (std::string& k : s.key) {
    ColumnDef* found = nullptr;
    for (ColumnDef& d : s.columns)
      if (Same(d.name, k)) found = &d;
    if (!found) throw errors::KeyColumnMissing(k);
    found->not_null = true;
    k = found->name;
  }
}

void Binder::BindDrop(DropTable& s) {
  Resolve(s.target);
  if (s.target.catalogue) throw errors::CannotDropTable(s.target.written);
}

}  // namespace db::sqlite::translate
