// The texts of the errors the data layer raises where SQL Server or ADO would, each
// behind a named factory, so a text, its native number and its SQLSTATE are written
// once (the table is in error_texts.cpp). Every factory returns the db::Error to throw:
//
//   if (!open_) throw errors::ObjectClosed();
//
// Texts are SQL Server's and ADO's US-English wording, byte for byte, with the
// names a caller passes put where SQL Server puts them.
#pragma once

#include <string>
#include <string_view>

#include "db/exception.h"

namespace db::errors {

// ---- the ADO-shaped layer
Error ObjectClosed();        // Operation is not allowed when the object is closed.
Error ObjectOpen();          // Operation is not allowed when the object is open.
Error NoCurrentRecord();     // Either BOF or EOF is True, ... requires a current record.
Error ItemNotFound();        // Item cannot be found in the collection ... name or ordinal.
Error UpdateNotSupported();  // Current Recordset does not support updating. ...
Error ConnectionUnusable();  // The connection cannot be used to perform this operation. ...
// SQLSTATE 24000: a statement sent while another's rows are still being read.
Error ConnectionBusy();
Error ProviderNotFound();           // IM002: no driver for Provider=/DRIVER=
Error RowNotLocated();              // the row of a write-back changed since it was read
// A write-back whose key found `rows` (more than one) rows of `table`: all of them changed.
Error KeyNotUnique(std::string_view table, size_t rows);
Error QueryTimeout();               // HYT00
Error MalformedConnectionString();  // 08001
Error InvalidArgument();            // Arguments are of the wrong type, ... (a value the layer does not take)

// ---- logins and databases
// 18456 "Login failed for user 'sa'.", with `why` after it when not empty.
Error LoginFailed(std::string_view why = {});
Error CannotOpenDatabase(std::string_view db);  // 4060
Error DatabaseNotFound(std::string_view db);    // 911
Error DatabaseExists(std::string_view db);      // 1801

// ---- names and compile-time checks
Error InvalidObjectName(std::string_view name);                          // 208
Error InvalidColumnName(std::string_view name);                          // 207
Error AmbiguousColumn(std::string_view name);                            // 209
Error IdentifierNotBound(std::string_view multipart);                    // 4104
Error ObjectExists(std::string_view name);                               // 2714
// 2714 as a constraint or index of that name is created, which SQL Server follows by 1750.
Error ConstraintExists(std::string_view name);
Error CannotDropTable(std::string_view table);                           // 3701
Error ColumnNotPermitted(std::string_view name);                         // 128, a column among VALUES
Error DuplicateColumn(std::string_view column, std::string_view table);  // 2705
Error KeyColumnMissing(std::string_view column);                         // 1911
Error ColumnAssignedTwice(std::string_view column);                      // 264
// 109/110: more (or fewer) INSERT columns than values in `clause` ("VALUES clause").
Error InsertValueCount(bool more_columns, std::string_view clause);
// 121/120: the SELECT of an INSERT has more (or fewer) items than the insert list.
Error InsertSelectCount(bool more_items);
Error UnknownType(size_t column_number, std::string_view type);           // 2715
Error SameExposedNames(std::string_view first, std::string_view second);  // 1013
Error AggregateInWhere();                                                 // 147
Error AggregateOfAggregate();                                             // 130
Error GroupByAggregate();                                                 // 144
Error GroupByOuterOnly();                                                 // 164
Error Ungrouped(std::string_view column, std::string_view clause);        // 8120
Error SumOperandType(std::string_view type);                              // 8117

// ---- syntax
Error SyntaxNear(std::string_view near);           // 102
Error MissingEndComment();                         // 113
Error UnclosedQuoteAfter(std::string_view rest);   // 105, a string literal
Error UnclosedQuoteBefore(std::string_view rest);  // a bracketed or quoted name
Error EmptyName();                                 // 1038

// ---- conversions and values
Error DateConversionFailed();  // 241
Error DateOutOfRange();        // 242
Error NumericConversion();     // 8114
// 8152: a value longer than its procedure parameter's size, naming both.
Error StringTruncated(std::string_view parameter, size_t size);

// ---- constraints, as a row is written
// 2627: `table` is the table's own name, shown under dbo.
Error PrimaryKeyViolation(std::string_view constraint, std::string_view table);
// 515: a NULL for a column that does not allow it, in `database`'s `table`.
// 2628: a text longer than its column's declared length (trailing blanks aside), with
// the part that would have been kept.
Error ColumnTruncated(std::string_view database, std::string_view table, std::string_view column,
                      std::string_view value);
Error NullNotAllowed(std::string_view column, std::string_view database, std::string_view table, bool update);

// ---- procedures
Error ProcedureNotFound(std::string_view name);                               // 2812
Error ProcedureArgumentCount(std::string_view name);                          // 8144
Error NotAParameter(std::string_view parameter, std::string_view procedure);  // 8145

// ---- the embedded engine's own refusal of a construct it does not translate
Error Unsupported(std::string_view what);

}  // namespace db::errors
