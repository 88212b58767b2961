// JSON text for the documents the system writes (--explain=json, the answers of --why, a run's
// result for the browser): one way to quote a string.
//
// Values are bytes, not always UTF-8: bytes from 0x80 up pass as they are (the readers are
// UTF-8 text), the quote, the backslash and the control bytes are escaped.
#ifndef RULETAB_BASE_JSON_H_
#define RULETAB_BASE_JSON_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace ruletab {

inline std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + '"';
}

}  // namespace ruletab

#endif  // RULETAB_BASE_JSON_H_
