// Helpers shared by the test programs that need nothing but the C and C++ libraries and the
// loader: the host programs, which see only the public headers, use them too.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace test_support {

// 64-bit FNV-1a, written out here so identifiers are checked against the definition.
inline uint64_t fnv(const std::string &s, uint64_t h = 0xcbf29ce484222325ull) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

inline std::string hex16(uint64_t v) {
  char b[17];
  snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
}

// Channel identifier: FNV-1a 64 over the location, a 0x1F byte and the tvg-id.
inline std::string chan_id(const std::string &url, const std::string &tvg_id) {
  return hex16(fnv(url + '\x1f' + tvg_id));
}

// UTF-8 by its structure alone: leads C0-F7 followed by enough continuation bytes. Overlong
// forms, surrogates and code points above U+10FFFF pass.
inline bool structural_utf8(const std::string &s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t extra;
    if (c >= 0xC0 && c <= 0xDF)
      extra = 1;
    else if (c >= 0xE0 && c <= 0xEF)
      extra = 2;
    else if (c >= 0xF0 && c <= 0xF7)
      extra = 3;
    else
      return false;
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; k++)
      if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// Binds the export `name` of the loaded library `so` to the function pointer `f`; a fatal
// failure when the library lacks it.
template <typename F>
void bind(void *so, const char *name, F &f) {
  f = reinterpret_cast<F>(dlsym(so, name));
  ASSERT_NE(nullptr, reinterpret_cast<void *>(f)) << name << ": " << dlerror();
}

}  // namespace test_support
