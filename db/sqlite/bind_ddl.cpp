// Binding CREATE TABLE and DROP TABLE: the database the table lives in, column
// names unique, key columns declared (and so not null, as on SQL Server).
#include "db/ado.h"
#include "db/sqlite/translate.h"

namespace db::sqlite::translate {

void Binder::BindCreate(CreateTable& s) {
  Resolve(s.target);
  for (size_t i = 0; i < s.columns.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (Same(s.columns[j].name, s.columns[i].name))
        throw Error("Column names in each table must be unique. Column name '" + s.columns[i].name +
                        "' in table '" + s.target.written + "' is specified more than once.",
                    2705, "42S21");
  for (std::string& k : s.key) {
    ColumnDef* found = nullptr;
    for (ColumnDef& d : s.columns)
      if (Same(d.name, k)) found = &d;
    if (!found) throw Error("Column name '" + k + "' does not exist in the target table or view.", 1911, "42000");
    found->not_null = true;
    k = found->name;
  }
}

void Binder::BindDrop(DropTable& s) {
  Resolve(s.target);
  if (s.target.catalogue)
    throw Error("Cannot drop the table '" + s.target.written +
                    "', because it does not exist or you do not have permission.",
                3701, "42S02");
}

}  // namespace db::sqlite::translate
