// A model of the decoding step that sits between the UTF-8 check and the fallback chain: the
// stray-byte mend. Plain std::string code, glibc for the CP1252 characters.
#pragma once

#include <string>

#include "glibc_iconv.h"

namespace decode_model {

// The UTF-8 form of a stray byte: its CP1252 character, or U+0080..U+00FF where CP1252 has none.
inline std::string stray_char(unsigned char b) {
  std::string out;
  if (glibc_iconv::to_utf8("CP1252", std::string(1, (char)b), &out)) return out;
  glibc_iconv::to_utf8("ISO-8859-1", std::string(1, (char)b), &out);
  return out;
}

// Text that fails the structural UTF-8 check but has at least one valid multi-byte sequence and
// at least four for every stray byte: *out gets the text with each stray byte replaced, and
// *strays their number. False when the mend does not apply.
inline bool stray_mend(const std::string &s, std::string *out, size_t *strays) {
  std::string o;
  size_t multi = 0, stray = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    size_t len = c < 0x80 ? 1 : c < 0xC0 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 0;
    bool ok = len == 1 || (len > 1 && i + len <= s.size());
    for (size_t k = 1; ok && k < len; k++) ok = ((unsigned char)s[i + k] & 0xC0) == 0x80;
    if (!ok) {
      o += stray_char(c);
      stray++;
      i++;
      continue;
    }
    if (len > 1) multi++;
    o += s.substr(i, len);
    i += len;
  }
  if (stray == 0 || multi == 0 || multi < 4 * stray) return false;
  *out = o;
  *strays = stray;
  return true;
}

inline std::string mend_warning(size_t strays) {
  return "encoding: UTF-8 with " + std::to_string(strays) + " stray bytes read as CP1252";
}

}  // namespace decode_model
