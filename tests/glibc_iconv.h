// glibc's own iconv, reached through libc.so.6 even when a stand-in converter is preloaded:
// the reference that the library's converters (platform or built-in) must agree with.
#pragma once

#include <dlfcn.h>
#include <iconv.h>
#include <stdlib.h>

#include <string>

namespace glibc_iconv {

struct api {
  iconv_t (*open)(const char *, const char *);
  size_t (*conv)(iconv_t, char **, size_t *, char **, size_t *);
  int (*close)(iconv_t);
};

inline const api &get() {
  static api a = [] {
    api r{};
    void *h = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!h) abort();
    r.open = (iconv_t(*)(const char *, const char *))dlsym(h, "iconv_open");
    r.conv = (size_t(*)(iconv_t, char **, size_t *, char **, size_t *))dlsym(h, "iconv");
    r.close = (int (*)(iconv_t))dlsym(h, "iconv_close");
    if (!r.open || !r.conv || !r.close) abort();
    return r;
  }();
  return a;
}

// One call over the whole input, as the library converts: false on any error, on a name glibc
// does not know, or when the output would not fit in len * 4 + 15 bytes.
inline bool convert(const char *to, const char *from, const std::string &in, std::string *out) {
  const api &a = get();
  iconv_t cd = a.open(to, from);
  if (cd == (iconv_t)-1) return false;
  std::string buf(in.size() * 4 + 16, '\0');
  char *ip = const_cast<char *>(in.data()), *op = &buf[0];
  size_t il = in.size(), ol = buf.size() - 1;
  static char empty[1];
  if (!ip) ip = empty;
  size_t r = a.conv(cd, &ip, &il, &op, &ol);
  a.close(cd);
  if (r == (size_t)-1) return false;
  buf.resize((size_t)(op - buf.data()));
  *out = buf;
  return true;
}

inline bool to_utf8(const char *from, const std::string &in, std::string *out) {
  return convert("UTF-8", from, in, out);
}
inline bool from_utf8(const char *to, const std::string &in, std::string *out) {
  return convert(to, "UTF-8", in, out);
}

}  // namespace glibc_iconv
