// How FreeTDS 1.3 reads a connection text, for the tests and the fake driver that
// answers as that version does.
#pragma once

#include <cctype>
#include <map>
#include <string>

namespace freetds13 {

// A connection text read the way FreeTDS 1.3 reads it (src/odbc/connectparams.c):
// ';' runs skipped, spaces before a key skipped, a braced value ends at the first '}'
// followed by ';' or the end of the text and "}}" is not undone, a plain value ends at
// ';', and a key given twice keeps its last value.
inline std::map<std::string, std::string> ReadAsFreeTds13(const std::string& s) {
  std::map<std::string, std::string> out;
  size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && s[p] == ';') ++p;
    size_t eq = s.find('=', p);
    if (eq == std::string::npos) break;
    while (p < eq && s[p] == ' ') ++p;
    std::string key = s.substr(p, eq - p);
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    p = eq + 1;
    size_t end;
    if (p < s.size() && s[p] == '{') {
      ++p;
      end = p;
      while ((end = s.find('}', end)) != std::string::npos && end + 1 < s.size() && s[end + 1] != ';') ++end;
      if (end == std::string::npos) end = s.size();
    } else {
      end = s.find(';', p);
      if (end == std::string::npos) end = s.size();
    }
    out[key] = s.substr(p, end - p);
    p = end;
    if (p < s.size() && s[p] == '}') ++p;
    ++p;
  }
  return out;
}

}  // namespace freetds13
