// INSERT [INTO] T [(columns)] VALUES (...)[, (...)] | SELECT ...;
// UPDATE T SET c = expr, ... [WHERE]; DELETE [FROM] T [WHERE].
#include "db/exception.h"
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {

Insert Parser::ParseInsert() {
  Insert s;
  Expect("insert");
  // INTO is optional. After the optional column list, either VALUES or a SELECT must follow.
  Accept("into");
  s.target = WriteTarget();
  if (AcceptOp("(")) {
    s.has_list = true;
    // Listed names are kept as written; they are matched to target columns only when emitted.
    do s.columns.push_back(Ident());
    while (AcceptOp(","));
    ExpectOp(")");
  }
  if (Accept("values")) {
    do {
      ExpectOp("(");
      std::vector<ExprPtr> row;
      // The parser does not check that rows have the same length.
      do row.push_back(Expression());
      while (AcceptOp(","));
      ExpectOp(")");
      s.rows.push_back(std::move(row));
    } while (AcceptOp(","));
    return s;
  }
  if (!Word("select")) {
    if (Word("exec") || Word("execute")) Unsupported("INSERT ... EXEC");
    if (Word("default")) Unsupported("DEFAULT VALUES");
    SyntaxError();
  }
  s.select = ParseSelect();
  return s;
}

Update Parser::ParseUpdate() {
  Update s;
  Expect("update");
  s.target = WriteTarget();
  Expect("set");
  do {
    Assignment a;
    a.column = Ident();
    // For T.c only c is kept; the qualifier is not compared with the target.
    if (AcceptOp(".")) a.column = Ident();  // T.c
    ExpectOp("=");
    a.value = Expression();
    s.set.push_back(std::move(a));
  } while (AcceptOp(","));
  // FROM is refused, so only an optional WHERE may end the statement.
  if (Word("from")) Unsupported("UPDATE ... FROM");
  s.where = Where();
  return s;
}

Delete Parser::ParseDelete() {
  Delete s;
  Expect("delete");
  // FROM is optional, as in INSERT's INTO.
  Accept("from");
  s.target = WriteTarget();
  if (Word("from")) Unsupported("DELETE ... FROM");
  s.where = Where();
  return s;
}

}  // namespace db::sqlite::translate
