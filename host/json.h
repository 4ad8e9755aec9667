// Text as a JSON string literal, for the program's --json output.
#pragma once

#include <cstdio>
#include <string>

namespace host {

// `s` between double quotes, with '"', '\\' and control characters escaped.
inline std::string JsonString(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

}  // namespace host
