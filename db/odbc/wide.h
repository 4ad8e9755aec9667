// The one crossing between our UTF-8 texts and ODBC's SQLWCHAR (UTF-16 code units).
// SQLWCHAR is unsigned short under unixODBC and a 2-byte wchar_t under Windows'
// headers; the texts are copied unit by unit, so neither is assumed.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>
#include <vector>

#include "com/com.h"

namespace db::odbc {

static_assert(sizeof(SQLWCHAR) == 2, "ODBC's SQLWCHAR must hold one UTF-16 code unit");

// A UTF-8 text as UTF-16 units, NUL-terminated; size() - 1 units are the text.
class WideText {
 public:
  explicit WideText(std::string_view utf8) {
    std::u16string u = com::Utf16FromUtf8(utf8);
    units_.reserve(u.size() + 1);
    for (char16_t c : u) units_.push_back(static_cast<SQLWCHAR>(c));
    units_.push_back(0);
  }
  SQLWCHAR* data() { return units_.data(); }
  size_t length() const { return units_.size() - 1; }
  SQLSMALLINT small_length() const { return static_cast<SQLSMALLINT>(length()); }
  SQLINTEGER int_length() const { return static_cast<SQLINTEGER>(length()); }

 private:
  std::vector<SQLWCHAR> units_;
};

// `units` UTF-16 units as UTF-8.
inline std::string Utf8FromWide(const SQLWCHAR* s, size_t units) {
  std::u16string u;
  u.reserve(units);
  for (size_t i = 0; i < units; ++i) u.push_back(static_cast<char16_t>(s[i]));
  return com::Utf8FromUtf16(u);
}

// A NUL-terminated buffer of UTF-16 units as UTF-8 (up to the first NUL or `capacity`).
inline std::string Utf8FromWideBuffer(const SQLWCHAR* s, size_t capacity) {
  size_t n = 0;
  while (n < capacity && s[n] != 0) ++n;
  return Utf8FromWide(s, n);
}

// How the statement and name texts of a connection travel: as UTF-16 through the
// wide calls, or as UTF-8 through the narrow ones for a driver without wide entry
// points, whose texts unixODBC would convert through the process's locale charset.
enum class Calls { kWide, kNarrow };

}  // namespace db::odbc
