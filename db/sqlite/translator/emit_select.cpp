// SQLite text of a bound SELECT. Text compared by DISTINCT, GROUP BY and ORDER BY
// goes under TPCI; sysobjects becomes the schema's catalogue.
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {

std::string EmitTable(const TableRef& t) {
  if (t.catalogue) {
    // The schema's tables and views, and the unique indexes that stand for named
    // constraints (a plain index is no object on SQL Server).
    return "(select name, case type when 'index' then 'PK' when 'view' then 'V' else 'U' end as xtype from " +
           SqliteIdent(t.schema) +
           ".sqlite_schema where (type in ('table', 'view') and name not like 'sqlite!_%' escape '!') or "
           "(type = 'index' and sql like 'create unique index%')) as " +
           SqliteIdent(t.Exposed());
  }
  return SqliteIdent(t.schema) + "." + SqliteIdent(t.table) + (t.corr.empty() ? "" : " as " + SqliteIdent(t.corr));
}

std::string EmitSelect(const Select& s, std::pair<size_t, size_t>* first_source) {
  std::string sql = s.distinct ? "select distinct " : "select ";
  for (size_t i = 0; i < s.items.size(); ++i) {
    const SelectItem& it = s.items[i];
    std::string item;
    if (!it.expr) {
      item = it.qualifier.empty() ? "*" : SqliteIdent(it.qualifier) + ".*";
    } else {
      const std::string plain = EmitExpr(*it.expr);
      const std::string name = !it.alias.empty() ? it.alias : it.expr->facts.column ? it.expr->facts.name : "";
      // DISTINCT compares text as SQL Server's collation does.
      item = s.distinct && it.expr->facts.type == Type::Text ? Collated(*it.expr) : plain;
      if (!name.empty() && (item != plain || !it.alias.empty())) item += " as " + SqliteIdent(name);
    }
    sql += (i ? ", " : "") + item;
  }
  for (size_t i = 0; i < s.from.size(); ++i) {
    sql += i ? " join " : " from ";
    if (i == 0 && first_source) first_source->first = sql.size();
    sql += EmitTable(s.from[i].table);
    if (i == 0 && first_source) first_source->second = sql.size();
    if (s.from[i].on) sql += " on " + EmitExpr(*s.from[i].on);
  }
  if (s.where) sql += " where " + EmitExpr(*s.where);
  for (size_t i = 0; i < s.group.size(); ++i) {
    const Expr& g = *s.group[i];
    sql += (i ? ", " : " group by ") + (g.facts.type == Type::Text ? Collated(g) : EmitExpr(g));
  }
  for (size_t i = 0; i < s.order.size(); ++i) {
    const OrderItem& o = s.order[i];
    std::string item;
    if (o.alias_item >= 0) {
      const SelectItem& named = s.items[static_cast<size_t>(o.alias_item)];
      item = SqliteIdent(named.alias);
      if (named.expr->facts.type == Type::Text && !s.distinct) item += " collate TPCI";
    } else {
      item = o.expr->facts.type == Type::Text ? Collated(*o.expr) : EmitExpr(*o.expr);
    }
    if (o.desc) item += " desc";
    sql += (i ? ", " : " order by ") + item;
  }
  return sql;
}

}  // namespace db::sqlite::translate
