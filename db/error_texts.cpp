// The table of the texts in error_texts.h. "{}" marks where a factory's arguments go, in
// order; an argument is put in as given (names are shown as the statement wrote them).
#include "db/error_texts.h"

#include <cstddef>
#include <string_view>

#include "db/connection_string_reader.h"

namespace db::errors {
namespace {

// Each enumerator is the position of its row in kTexts, starting at 0, so an Id converted to
// size_t indexes the table directly; Unsupported must stay last because InIdOrder counts the rows
// against it.
enum class Id {
  ObjectClosed,
  ObjectOpen,
  NoCurrentRecord,
  ItemNotFound,
  UpdateNotSupported,
  ConnectionUnusable,
  ConnectionBusy,
  ProviderNotFound,
  RowNotLocated,
  KeyNotUnique,
  QueryTimeout,
  MalformedConnectionString,
  InvalidArgument,
  LoginFailed,
  CannotOpenDatabase,
  DatabaseNotFound,
  DatabaseExists,
  InvalidObjectName,
  InvalidColumnName,
  AmbiguousColumn,
  IdentifierNotBound,
  ObjectExists,
  ConstraintExists,
  CannotDropTable,
  ColumnNotPermitted,
  DuplicateColumn,
  KeyColumnMissing,
  ColumnAssignedTwice,
  InsertMoreColumns,
  InsertFewerColumns,
  InsertMoreItems,
  InsertFewerItems,
  UnknownType,
  SameExposedNames,
  AggregateInWhere,
  AggregateOfAggregate,
  GroupByAggregate,
  GroupByOuterOnly,
  Ungrouped,
  SumOperandType,
  SyntaxNear,
  MissingEndComment,
  UnclosedQuoteAfter,
  UnclosedQuoteBefore,
  EmptyName,
  DateConversionFailed,
  DateOutOfRange,
  NumericConversion,
  StringTruncated,
  ColumnTruncated,
  PrimaryKeyViolation,
  NullNotAllowed,
  ProcedureNotFound,
  ProcedureArgumentCount,
  NotAParameter,
  Unsupported,  // the last
};

// One row of the table: the Id it belongs to, a message format whose "{}" places are filled by
// Make, and the native number and SQLSTATE copied unchanged into the Error.
struct Text {
  Id id;
  const char* format;
  // The native error number; 0 in rows that carry none, such as the ADO-shaped texts and
  // Unsupported.
  int native;
  // The SQLSTATE text; an empty string in rows that have none, and it is passed to Error as given.
  const char* sqlstate;
};

// In the order of Id (checked when compiling).
constexpr Text kTexts[] = {
    {Id::ObjectClosed, "Operation is not allowed when the object is closed.", 0, ""},
    {Id::ObjectOpen, "Operation is not allowed when the object is open.", 0, ""},
    {Id::NoCurrentRecord,
     "Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a current "
     "record.",
     0, ""},
    {Id::ItemNotFound, "Item cannot be found in the collection corresponding to the requested name or ordinal.", 0, ""},
    {Id::UpdateNotSupported,
     "Current Recordset does not support updating. This may be a limitation of the provider, or of the selected "
     "locktype.",
     0, ""},
    {Id::ConnectionUnusable,
     "The connection cannot be used to perform this operation. It is either closed or invalid in this context.", 0, ""},
    {Id::ConnectionBusy,
     "Invalid cursor state: the connection is still busy with the rows of another statement; read them to the end "
     "before sending the next statement.",
     0, "24000"},
    {Id::ProviderNotFound, "Provider cannot be found. It may not be properly installed.", 0, "IM002"},
    {Id::RowNotLocated, "Row cannot be located for updating. Some values may have been changed since it was last read.",
     0, ""},
    {Id::KeyNotUnique, "The update of one row of {} changed {} rows: its key does not find exactly one row.", 0, ""},
    {Id::QueryTimeout, "Query timeout expired", 0, "HYT00"},
    // The text stays in connection_string_reader.h beside the reader that refuses the string.
    {Id::MalformedConnectionString, kMalformedConnectionString, 0, "08001"},

    {Id::InvalidArgument,
     "Arguments are of the wrong type, are out of acceptable range, or are in conflict with one another.", 0, ""},
    {Id::LoginFailed, "Login failed for user 'sa'.{}", 18456, "28000"},
    {Id::CannotOpenDatabase, "Cannot open database \"{}\" requested by the login. The login failed.", 4060, "42000"},
    {Id::DatabaseNotFound, "Database '{}' does not exist. Make sure that the name is entered correctly.", 911, "42000"},
    {Id::DatabaseExists, "Database '{}' already exists. Choose a different database name.", 1801, "42000"},

    {Id::InvalidObjectName, "Invalid object name '{}'.", 208, "42S02"},
    {Id::InvalidColumnName, "Invalid column name '{}'.", 207, "42S22"},
    {Id::AmbiguousColumn, "Ambiguous column name '{}'.", 209, "42000"},
    {Id::IdentifierNotBound, "The multi-part identifier \"{}\" could not be bound.", 4104, "42000"},
    {Id::ObjectExists, "There is already an object named '{}' in the database.", 2714, "42S01"},
    {Id::ConstraintExists,
     "There is already an object named '{}' in the database. Could not create constraint or index. See previous "
     "errors.",
     2714, "42S01"},
    {Id::CannotDropTable, "Cannot drop the table '{}', because it does not exist or you do not have permission.", 3701,
     "42S02"},
    {Id::ColumnNotPermitted,
     "The name \"{}\" is not permitted in this context. Valid expressions are constants, constant expressions, and "
     "(in some contexts) variables. Column names are not permitted.",
     128, "42000"},
    {Id::DuplicateColumn,
     "Column names in each table must be unique. Column name '{}' in table '{}' is specified more than once.", 2705,
     "42S21"},
    {Id::KeyColumnMissing, "Column name '{}' does not exist in the target table or view.", 1911, "42000"},
    {Id::ColumnAssignedTwice,
     "The column name '{}' is specified more than once in the SET clause or column list of an INSERT. A column "
     "cannot be assigned more than one value in the same clause. Modify the clause to make sure that a column is "
     "updated only once. If this statement updates or inserts columns into a view, column aliasing can conceal "
     "these changes.",
     264, "42000"},
    {Id::InsertMoreColumns,
     "There are more columns in the INSERT statement than values specified in the {}. The number of values in the "
     "{} must match the number of columns specified in the INSERT statement.",
     109, "21S01"},
    {Id::InsertFewerColumns,
     "There are fewer columns in the INSERT statement than values specified in the {}. The number of values in the "
     "{} must match the number of columns specified in the INSERT statement.",
     110, "21S01"},
    {Id::InsertMoreItems,
     "The select list for the INSERT statement contains more items than the insert list. The number of SELECT "
     "values must match the number of INSERT columns.",
     121, "21S01"},
    {Id::InsertFewerItems,
     "The select list for the INSERT statement contains fewer items than the insert list. The number of SELECT "
     "values must match the number of INSERT columns.",
     120, "21S01"},
    {Id::UnknownType, "Column, parameter, or variable #{}: Cannot find data type {}.", 2715, "42000"},
    {Id::SameExposedNames,
     "The objects \"{}\" and \"{}\" in the FROM clause have the same exposed names. Use correlation names to "
     "distinguish them.",
     1013, "42000"},
    {Id::AggregateInWhere,
     "An aggregate may not appear in the WHERE clause unless it is in a subquery contained in a HAVING clause or a "
     "select list, and the column being aggregated is an outer reference.",
     147, "42000"},
    {Id::AggregateOfAggregate,
     "Cannot perform an aggregate function on an expression containing an aggregate or a subquery.", 130, "42000"},
    {Id::GroupByAggregate,
     "Cannot use an aggregate or a subquery in an expression used for the group by list of a GROUP BY clause.", 144,
     "42000"},
    {Id::GroupByOuterOnly, "Each GROUP BY expression must contain at least one column that is not an outer reference.",
     164, "42000"},
    {Id::Ungrouped,
     "Column '{}' is invalid in the {} because it is not contained in either an aggregate function or the GROUP BY "
     "clause.",
     8120, "42000"},
    {Id::SumOperandType, "Operand data type {} is invalid for sum operator.", 8117, "42000"},

    // Syntax errors reach an ODBC caller as SQLSTATE 42000, whichever stage finds them.
    {Id::SyntaxNear, "Incorrect syntax near '{}'.", 102, "42000"},
    {Id::MissingEndComment, "Missing end comment mark '*/'.", 113, "42000"},
    {Id::UnclosedQuoteAfter, "Unclosed quotation mark after the character string '{}'.", 105, "42000"},
    {Id::UnclosedQuoteBefore, "Unclosed quotation mark before the character string '{}'.", 1038, "42000"},
    {Id::EmptyName, "An object or column name is missing or empty.", 1038, "42000"},

    {Id::DateConversionFailed, "Conversion failed when converting date and/or time from character string.", 241,
     "22007"},
    {Id::DateOutOfRange,
     "The conversion of a varchar data type to a datetime data type resulted in an out-of-range value.", 242, "22008"},
    {Id::NumericConversion, "Error converting data type varchar to numeric.", 8114, "22018"},
    // SQL Server's sentence, then which parameter and its declared size, so a caller
    // can tell which of a procedure's values was too long.
    {Id::StringTruncated, "String or binary data would be truncated. (parameter {}, size {})", 8152, "22001"},

    {Id::ColumnTruncated,
     "String or binary data would be truncated in table '{}.dbo.{}', column '{}'. Truncated value: '{}'.", 2628,
     "22001"},
    {Id::PrimaryKeyViolation,
     "Violation of PRIMARY KEY constraint '{}'. Cannot insert duplicate key in object 'dbo.{}'.", 2627, "23000"},
    {Id::NullNotAllowed,
     "Cannot insert the value NULL into column '{}', table '{}.dbo.{}'; column does not allow nulls. {} fails.", 515,
     "23000"},

    {Id::ProcedureNotFound, "Could not find stored procedure '{}'.", 2812, "42000"},
    {Id::ProcedureArgumentCount, "Procedure or function '{}' has too many or too few arguments specified.", 8144,
     "42000"},
    {Id::NotAParameter, "'{}' is not a parameter for procedure '{}'.", 8145, "42000"},

    {Id::Unsupported, "unsupported in the embedded engine: {}", 0, ""},
};

// Walks kTexts once, failing at the first row whose id is not its position. It then requires the
// row count to be Unsupported plus one. A missing, repeated or reordered row therefore fails, and
// so does a row left over after Unsupported.
constexpr bool InIdOrder() {
  size_t i = 0;
  for (const Text& t : kTexts)
    if (static_cast<size_t>(t.id) != i++) return false;
  return i == static_cast<size_t>(Id::Unsupported) + 1;
}
// Make indexes kTexts by Id without any search, so this check is what keeps each factory paired
// with its own text.
static_assert(InIdOrder(), "kTexts lists every Id once, in the order of Id");

// The places ("{}") of a text, counted when compiling.
constexpr size_t Places(std::string_view format) {
  // Counts non-overlapping "{}" pairs from left to right, using the same scan Make uses to fill
  // them. For "{{}" the pair at 1..2 counts, giving 1; an empty format gives 0.
  size_t n = 0;
  // The bound i + 1 < size stops the scan one character early, so format[i + 1] never reads past
  // the end.
  for (size_t i = 0; i + 1 < format.size(); ++i)
    if (format[i] == '{' && format[i + 1] == '}') ++n, ++i;
  return n;
}

// The error of text `id` with `args` put in its places, in order. A call whose
// argument count differs from the text's places does not compile.
template <Id id, typename... Args>
Error Make(const Args&... args) {
  // Because id is a template argument, the row is found while compiling, which lets the
  // static_assert below read its format.
  constexpr const Text& t = kTexts[static_cast<size_t>(id)];
  // This is what makes a miscounted factory fail to build. For example, InsertValueCount passes
  // clause twice because those texts have two places.
  static_assert(Places(t.format) == sizeof...(Args), "as many arguments as the text has places");
  // A zero-length array would be ill-formed, so the trailing "" gives zero-argument calls a legal
  // array. The static_assert keeps next below the argument count, so this entry is never copied
  // into a message.
  const std::string_view values[] = {std::string_view(args)..., std::string_view("")};  // never empty
  std::string message;
  const std::string_view format = t.format;
  // The index of the next argument to put in; it moves once per place, so arguments fill places
  // strictly in order.
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // Near the end of format, compare looks at fewer than 2 characters and so never matches; the
    // last character is then copied as plain text.
    if (format.compare(i, 2, "{}") == 0) {
      message += values[next++];
      // Steps over the '}' so it is not copied. With "Invalid column name '{}'." and "x", the
      // message becomes "Invalid column name 'x'.".
      ++i;
    } else {
      message.push_back(format[i]);
    }
  }
  // The row's native number and SQLSTATE go with the message. Rows with 0 and "" give an Error
  // that is equal to one built with Error's defaults.
  return Error(std::move(message), t.native, t.sqlstate);
}

}  // namespace

// Factories without arguments have texts with no places, so each one returns the same message
// every time.
Error ObjectClosed() { return Make<Id::ObjectClosed>(); }
Error ObjectOpen() { return Make<Id::ObjectOpen>(); }
Error NoCurrentRecord() { return Make<Id::NoCurrentRecord>(); }
Error ItemNotFound() { return Make<Id::ItemNotFound>(); }
Error UpdateNotSupported() { return Make<Id::UpdateNotSupported>(); }
Error ConnectionUnusable() { return Make<Id::ConnectionUnusable>(); }
Error ConnectionBusy() { return Make<Id::ConnectionBusy>(); }
Error ProviderNotFound() { return Make<Id::ProviderNotFound>(); }
Error RowNotLocated() { return Make<Id::RowNotLocated>(); }
// The count is put into the text in decimal. For table "T" and rows 3 the message is "The update
// of one row of T changed 3 rows: its key does not find exactly one row.".
Error KeyNotUnique(std::string_view table, size_t rows) {
  return Make<Id::KeyNotUnique>(table, std::to_string(rows));
}
Error QueryTimeout() { return Make<Id::QueryTimeout>(); }
Error MalformedConnectionString() { return Make<Id::MalformedConnectionString>(); }
Error InvalidArgument() { return Make<Id::InvalidArgument>(); }

Error LoginFailed(std::string_view why) {
  // The place comes straight after "'sa'.", so the space is added here and only when why is not
  // empty. An empty why leaves "Login failed for user 'sa'."; "bad password" gives "Login failed
  // for user 'sa'. bad password".
  return Make<Id::LoginFailed>(why.empty() ? std::string() : " " + std::string(why));
}
Error CannotOpenDatabase(std::string_view db) { return Make<Id::CannotOpenDatabase>(db); }
Error DatabaseNotFound(std::string_view db) { return Make<Id::DatabaseNotFound>(db); }
Error DatabaseExists(std::string_view db) { return Make<Id::DatabaseExists>(db); }

Error InvalidObjectName(std::string_view name) { return Make<Id::InvalidObjectName>(name); }
Error InvalidColumnName(std::string_view name) { return Make<Id::InvalidColumnName>(name); }
Error AmbiguousColumn(std::string_view name) { return Make<Id::AmbiguousColumn>(name); }
Error IdentifierNotBound(std::string_view multipart) { return Make<Id::IdentifierNotBound>(multipart); }
Error ObjectExists(std::string_view name) { return Make<Id::ObjectExists>(name); }
Error ConstraintExists(std::string_view name) { return Make<Id::ConstraintExists>(name); }
Error CannotDropTable(std::string_view table) { return Make<Id::CannotDropTable>(table); }
Error ColumnNotPermitted(std::string_view name) { return Make<Id::ColumnNotPermitted>(name); }
// The column comes first and then the table, matching the order of the two places in the text.
Error DuplicateColumn(std::string_view column, std::string_view table) {
  return Make<Id::DuplicateColumn>(column, table);
}
Error KeyColumnMissing(std::string_view column) { return Make<Id::KeyColumnMissing>(column); }
Error ColumnAssignedTwice(std::string_view column) { return Make<Id::ColumnAssignedTwice>(column); }
Error InsertValueCount(bool more_columns, std::string_view clause) {
  // Both texts name the clause twice, so the same clause fills both places. For "VALUES clause"
  // the message reads "...than values specified in the VALUES clause. The number of values in the
  // VALUES clause must match...".
  return more_columns ? Make<Id::InsertMoreColumns>(clause, clause) : Make<Id::InsertFewerColumns>(clause, clause);
}
// These two texts have no places; the flag only chooses between the row for more items and the row
// for fewer.
Error InsertSelectCount(bool more_items) {
  return more_items ? Make<Id::InsertMoreItems>() : Make<Id::InsertFewerItems>();
}
// The column number goes in as decimal digits after '#'. For example, 2 and "foo" give "Column,
// parameter, or variable #2: Cannot find data type foo.".
Error UnknownType(size_t column_number, std::string_view type) {
  return Make<Id::UnknownType>(std::to_string(column_number), type);
}
// The two names are put in the order given, as the first and the second quoted object.
Error SameExposedNames(std::string_view first, std::string_view second) {
  return Make<Id::SameExposedNames>(first, second);
}
Error AggregateInWhere() { return Make<Id::AggregateInWhere>(); }
Error AggregateOfAggregate() { return Make<Id::AggregateOfAggregate>(); }
Error GroupByAggregate() { return Make<Id::GroupByAggregate>(); }
Error GroupByOuterOnly() { return Make<Id::GroupByOuterOnly>(); }
// The clause text is put in as written, after "invalid in the". The caller supplies the whole
// phrase, such as a clause name.
Error Ungrouped(std::string_view column, std::string_view clause) { return Make<Id::Ungrouped>(column, clause); }
Error SumOperandType(std::string_view type) { return Make<Id::SumOperandType>(type); }

Error SyntaxNear(std::string_view near) { return Make<Id::SyntaxNear>(near); }
Error MissingEndComment() { return Make<Id::MissingEndComment>(); }
// The rest of the statement is put between the quotes exactly as passed, with no trimming or
// escaping.
Error UnclosedQuoteAfter(std::string_view rest) { return Make<Id::UnclosedQuoteAfter>(rest); }
// Uses the same format as UnclosedQuoteAfter but a different row, so the native number differs
// while the SQLSTATE stays 42000.
Error UnclosedQuoteBefore(std::string_view rest) { return Make<Id::UnclosedQuoteBefore>(rest); }
Error EmptyName() { return Make<Id::EmptyName>(); }

Error DateConversionFailed() { return Make<Id::DateConversionFailed>(); }
Error DateOutOfRange() { return Make<Id::DateOutOfRange>(); }
Error NumericConversion() { return Make<Id::NumericConversion>(); }
// The size is given in decimal. For parameter "@p" and size 10 the text ends "(parameter @p, size
// 10)".
Error StringTruncated(std::string_view parameter, size_t size) {
  return Make<Id::StringTruncated>(parameter, std::to_string(size));
}

// The table name is put after "dbo.", so a caller passes the bare name without a schema.
Error PrimaryKeyViolation(std::string_view constraint, std::string_view table) {
  return Make<Id::PrimaryKeyViolation>(constraint, table);
}
// There are four places, filled as database, table, column and value. The database and table go on
// either side of the fixed ".dbo.", so "D", "T", "C", "ab" gives "table 'D.dbo.T', column 'C'.
// Truncated value: 'ab'.".
Error ColumnTruncated(std::string_view database, std::string_view table, std::string_view column,
                      std::string_view value) {
  return Make<Id::ColumnTruncated>(database, table, column, value);
}
Error NullNotAllowed(std::string_view column, std::string_view database, std::string_view table, bool update) {
  // The last place names the failing statement. It is "UPDATE" when update is true and "INSERT"
  // otherwise, so the message ends "UPDATE fails." or "INSERT fails.".
  return Make<Id::NullNotAllowed>(column, database, table, update ? "UPDATE" : "INSERT");
}

Error ProcedureNotFound(std::string_view name) { return Make<Id::ProcedureNotFound>(name); }
Error ProcedureArgumentCount(std::string_view name) { return Make<Id::ProcedureArgumentCount>(name); }
// The parameter fills the first place and the procedure the second, the reverse of the order the
// text reads them in English.
Error NotAParameter(std::string_view parameter, std::string_view procedure) {
  return Make<Id::NotAParameter>(parameter, procedure);
}

// This row carries native 0 and an empty SQLSTATE. Its message is the fixed prefix followed by
// what, as given.
Error Unsupported(std::string_view what) { return Make<Id::Unsupported>(what); }

}  // namespace db::errors
