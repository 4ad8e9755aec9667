// Stored procedures as the embedded engine has them: an installed procedure is a
// row of tp_procedures (its parameters and their sizes), and a call is checked
// against it as SQL Server checks one, then recorded in tp_procedure_calls.
#include "db/sqlite/session.h"

#include <sqlite3.h>
#include <strings.h>

#include <cstdlib>

#include "com/variant.h"
#include "db/error_texts.h"

namespace db::sqlite {

namespace fs = std::filesystem;

void SqliteSession::CallProcedure(const std::string& name, const std::vector<ProcParam>& params, int) {
  // Installed procedures are rows of tp_procedures: name and "@p:size,..." in order.
  std::string declared;
  if (Columns("main", "tp_procedures")) {
    Stmt st(db_, "SELECT params FROM main.tp_procedures WHERE name = ?1 COLLATE NOCASE");
    st.BindText(1, name);
    if (st.Step()) declared = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
  }
  if (declared.empty()) throw errors::ProcedureNotFound(name);
  std::vector<std::pair<std::string, size_t>> decl;
  for (size_t start = 0; start <= declared.size();) {
    size_t comma = declared.find(',', start);
    std::string item = declared.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t colon = item.find(':');
    if (colon == std::string::npos) throw Error("the declaration of procedure '" + name + "' is damaged");
    decl.emplace_back(item.substr(0, colon), std::strtoul(item.c_str() + colon + 1, nullptr, 10));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (decl.size() != params.size()) throw errors::ProcedureArgumentCount(name);
  std::string args;
  for (size_t i = 0; i < params.size(); ++i) {
    if (strcasecmp(decl[i].first.c_str(), params[i].name.c_str()) != 0)
      throw errors::NotAParameter(params[i].name, name);
    if (com::Utf16FromUtf8(params[i].value).size() > decl[i].second)
      throw errors::StringTruncated(params[i].name, decl[i].second);
    // The call is recorded without the password.
    bool secret = strcasecmp(params[i].name.c_str(), "@sAccPwd") == 0;
    args += (i ? "," : "") + params[i].name + "=" +
            (params[i].is_null ? std::string("NULL") : secret ? std::string("***") : params[i].value);
  }
  Access calls;
  calls.writes.insert("main");
  Enter(calls);
  plans_.CountWrites(calls);
  Stmt st(db_, "INSERT INTO main.tp_procedure_calls (name, args) VALUES (?1, ?2)");
  st.BindText(1, name);
  st.BindText(2, args);
  try {
    st.Run({Op::Insert, db_name_});
  } catch (...) {
    Failed();
    throw;
  }
}

}  // namespace db::sqlite
