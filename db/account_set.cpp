// The account-set key of the account database name, and period numbers.
#include "db/account_set.h"

#include <cmath>

#include "com/error.h"
#include "db/exception.h"

namespace db {

long long PeriodNumber(const com::Variant& iid) {
  const double d = std::trunc(iid.ToDouble());
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) com::ThrowOverflow();
  return static_cast<long long>(d);
}

AccountSetKey AccountSetFromDbName(std::string_view name) {
  // Positions count characters (UTF-16 units, as the name's own string type does).
  const std::u16string u = com::Utf16FromUtf8(name);
  std::u16string lower = u;
  for (char16_t& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  size_t found = lower.find(u"vxdata");
  size_t pos = found == std::u16string::npos ? 0 : found + 1;  // 1-based, 0 when absent
  // Mid(name, start, n): start is 1-based; past the end gives a short or empty piece.
  auto mid = [&](size_t start, size_t n) -> std::string {
    if (start < 1 || start > u.size()) return "";
    return com::Utf8FromUtf16(std::u16string_view(u).substr(start - 1, n));
  };
  return {mid(pos + 7, 3), mid(pos + 11, 4)};
}

AccountSetKey CheckedAccountSet(std::string_view name) {
  AccountSetKey k = AccountSetFromDbName(name);
  auto digits = [](const std::string& s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(k.zt_no, 3) || !digits(k.zt_year, 4))
    throw Error("The account set database name '" + std::string(name) +
                "' does not give an account set number and year (vxdata_NNN_YYYY, such as vxdata_001_2006).");
  return k;
}

}  // namespace db
