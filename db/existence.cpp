// Table existence tests through sysobjects, the value spliced through SqlText.
#include "db/existence.h"

#include "db/sqltext.h"

namespace db {

bool OpenExistenceTest(Recordset& rs, Connection& cn, std::string_view table, bool in_tempdb) {
  std::string sql =
      in_tempdb ? "select name from tempdb..sysobjects where name='" : "select name from sysobjects where name='";
  sql += SqlText(table);
  sql += "'";
  rs.Open(sql, cn, adOpenDynamic);
  return !rs.Eof();
}

}  // namespace db
