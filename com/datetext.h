// The one grammar of date texts, shared by the COM date conversion (com/variant.cpp)
// and the embedded engine's date literals (db/sqlite/translator/dialect.cpp):
//
//   date  = YYYYMMDD | YYYY sep M[M] sep D[D]      (sep '-' or '/', the same twice)
//   time  = h[h]:mm [:ss [.f[f[f]]]]
//   text  = date [(' ' | 'T') time]
//
// It reads the form only; each caller decides which values it accepts (the years it
// covers, whether a fraction of a second is allowed).
#pragma once

#include <optional>
#include <string_view>

namespace com {

struct DateTextParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int millisecond = 0;    // the fraction as thousandths: ".5" is 500
  bool fraction = false;  // a fraction of a second was written
};

// The parts of `text`, or nullopt when it is not of the grammar's form (nothing
// before or after it, not even blanks). Values are not range-checked.
std::optional<DateTextParts> ReadDateText(std::string_view text);

// Days in `month` (1..12) of the proleptic Gregorian `year`.
int DaysInMonth(int year, int month);

}  // namespace com
