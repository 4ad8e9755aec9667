// What the account database's name and the account set's periods give: the
// account-set number and year cut from "vxdata_NNN_YYYY", and period numbers.
#pragma once

#include <string>
#include <string_view>

#include "com/variant.h"

namespace db {

// Account-set number and year from "vxdata_NNN_YYYY": the search for "vxdata" ignores
// case, the pieces keep the name's own; positions past the end give short or empty
// pieces, never an error.
struct AccountSetKey {
  std::string zt_no;
  std::string zt_year;
};
AccountSetKey AccountSetFromDbName(std::string_view acc_db_name);
// The same pieces, checked before any statement: the number three digits and the
// year four, as in vxdata_001_2006 (the year is written into statements as a
// number). Throws db::Error naming the database otherwise.
AccountSetKey CheckedAccountSet(std::string_view acc_db_name);

// A fiscal period number (ua_period.iid) as a whole number, its fraction dropped.
// A value no Long can hold (an embedded server's file may store anything) throws
// "Overflow", as the run-time's conversion does, never a wrapped number.
long long PeriodNumber(const com::Variant& iid);

}  // namespace db
