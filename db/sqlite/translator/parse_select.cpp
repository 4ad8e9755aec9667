// SELECT [DISTINCT] list [FROM source [INNER JOIN source ON expr]...] [WHERE expr]
// [GROUP BY exprs] [ORDER BY items].
#include "db/exception.h"
#include "db/sqlite/translator/translate.h"

namespace db::sqlite::translate {

using Kind = Token::Kind;

// Reads the clauses in T-SQL's order, each optional one tested by its first word; constructs with
// no translation are refused by name as soon as their word appears.
std::unique_ptr<Select> Parser::ParseSelect() {
  auto s = std::make_unique<Select>();
  Expect("select");
  s->distinct = Accept("distinct");
  Accept("all");
  if (Word("top")) Unsupported("TOP");
  size_t star_next = SIZE_MAX;  // where reading stood after a "*": without FROM it is a syntax error
  do {
    SelectItem it;
    if (OpAt(0, "*")) {
      ++pos_;
      it.star = true;
      // Only the first bare * is remembered, so the error points at the token right after it.
      if (star_next == SIZE_MAX) star_next = pos_;
    } else if (Peek().kind == Kind::Ident && OpAt(1, ".") && OpAt(2, "*")) {
      it.qualifier = toks_[pos_].text;
      it.star = true;
      pos_ += 3;
    } else {
      // Additive rather than Expression, so a comparison never becomes a select item; an = after
      // it is T-SQL's alias = expression form.
      it.expr = Additive();
      if (OpAt(0, "=")) Unsupported("alias = expression in the select list");
      it.alias = Correlation();
    }
    s->items.push_back(std::move(it));
  } while (AcceptOp(","));
  if (Word("into")) Unsupported("SELECT ... INTO");
  // With no FROM, a * has no table to expand.
  if (Accept("from")) FromClause(*s);
  else if (star_next != SIZE_MAX) SyntaxErrorAt(star_next);
  if (s->distinct)
    for (const SelectItem& it : s->items)
      if (it.star) Unsupported("DISTINCT with *");

  s->where = Where();
  if (Word("group")) {
    ++pos_;
    Expect("by");
    do s->group.push_back(Additive());
    while (AcceptOp(","));
  }
  if (Word("having")) Unsupported("HAVING");
  if (Word("order")) {
    ++pos_;
    Expect("by");
    do {
      OrderItem o;
      // A select-list alias names its column.
      if (Peek().kind == Kind::Ident && !OpAt(1, ".") && !OpAt(1, "("))
        for (size_t i = 0; i < s->items.size(); ++i)
          if (!s->items[i].alias.empty() && Same(s->items[i].alias, Peek().text)) o.alias_item = static_cast<int>(i);
      // A bare word naming a select alias, case aside, stands for that item (the last match wins),
      // and only that word is read: SELECT a+1 x ... ORDER BY x sets alias_item 0. Anything else
      // is parsed as an expression.
      if (o.alias_item >= 0) ++pos_;
      else o.expr = Additive();
      if (Accept("desc")) o.desc = true;
      else Accept("asc");
      s->order.push_back(std::move(o));
    } while (AcceptOp(","));
  }
  return s;
}

// Each joined source gets its ON condition on its own FromItem, so the first item's on stays null.
void Parser::FromClause(Select& s) {
  auto source = [&]() {
    TableRef t = Word("openrowset") ? Rowset() : ObjectName();
    t.corr = Correlation();
    if (Word("with")) Unsupported("table hints");
    s.from.push_back({std::move(t), nullptr});
  };
  source();
  for (;;) {
    if (OpAt(0, ",")) Unsupported("joins written with commas");
    if (Word("left") || Word("right") || Word("full") || Word("cross") || Word("outer"))
      Unsupported(Lower(Peek().text) + " joins");
    bool inner = Accept("inner");
    if (!Accept("join")) {
      // INNER without JOIN is a syntax error; any other word ends the FROM clause.
      if (inner) SyntaxError();
      return;
    }
    source();
    Expect("on");
    s.from.back().on = Expression();
  }
}

}  // namespace db::sqlite::translate
