/* oviptv_ascii.h: the handler's ASCII primitives. Every comparison the handler makes of names,
 * schemes and option keys folds only the letters A to Z, whatever the locale. */
#ifndef OVIPTV_ASCII_H
#define OVIPTV_ASCII_H

#include <stddef.h>

#include <string_view>

namespace oviptv {

inline unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

/* Space, tab, LF, vertical tab, form feed, CR. */
inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

/* Equal length, then byte by byte with ASCII letters folded. */
inline bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

inline std::string_view ascii_lstrip(std::string_view s) {
  while (!s.empty() && ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

inline std::string_view ascii_strip(std::string_view s) {
  s = ascii_lstrip(s);
  while (!s.empty() && ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace oviptv

#endif /* OVIPTV_ASCII_H */
