// SQLite text of bound CREATE TABLE and DROP TABLE statements.
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {

std::vector<std::string> EmitCreate(const CreateTable& s) {
  std::string sql = "create table " + SqliteIdent(s.target.schema) + "." + SqliteIdent(s.target.table) + " (";
  for (size_t i = 0; i < s.columns.size(); ++i) {
    const ColumnDef& d = s.columns[i];
    std::string def = SqliteIdent(d.name) + " " + d.type;
    if (d.not_null) def += " not null";  // before DEFAULT, for readability only
    for (const ColumnDef::Default& v : d.defaults) {
      def += " default ";
      switch (v.kind) {
        case ColumnDef::Default::Kind::NewId: def += NewIdExpr(); break;
        case ColumnDef::Default::Kind::Number: def += v.value; break;
        case ColumnDef::Default::Kind::Null: def += "null"; break;
        case ColumnDef::Default::Kind::Text:
          def += "'";
          for (char c : v.value) def += c == '\'' ? std::string("''") : std::string(1, c);
          def += "'";
          break;
      }
    }
    sql += (i ? ", " : "") + def;
  }
  std::vector<std::string> out{sql + ")"};
  // A named constraint is an object of its database: the unique index carries the
  // name, so a second constraint of that name fails like SQL Server's 2714/1750
  // (the engine maps SQLite's "index ... already exists" to that text).
  // No further indexes on staging tables: on 90,000 staged cash lines an index on
  // the date made the per-date updates no faster, and indexes on the name
  // columns (under TPCI) made staging and the name passes slower.
  if (!s.constraint.empty()) {
    std::string key;
    for (const std::string& k : s.key) key += (key.empty() ? "" : ", ") + SqliteIdent(k);
    out.push_back("create unique index " + SqliteIdent(s.target.schema) + "." + SqliteIdent(s.constraint) + " on " +
                  SqliteIdent(s.target.table) + " (" + key + ")");
  }
  return out;
}

std::string EmitDrop(const DropTable& s) {
  return std::string("drop table ") + (s.if_exists ? "if exists " : "") + SqliteIdent(s.target.schema) + "." +
         SqliteIdent(s.target.table);
}

}  // namespace db::sqlite::translate
