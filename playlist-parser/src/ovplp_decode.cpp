// Turning the caller's bytes into UTF-8: marks, hints, validation and the legacy fallbacks.
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include "ovplp_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

struct hint_alias {
  const char *alias;
  const char *name;
};

constexpr hint_alias k_hints[] = {
    {"utf-8", "UTF-8"},       {"utf8", "UTF-8"},           {"utf-16le", "UTF-16LE"},
    {"utf16le", "UTF-16LE"},  {"utf-16be", "UTF-16BE"},    {"utf16be", "UTF-16BE"},
    {"gbk", "GBK"},           {"cp936", "GBK"},            {"gb2312", "GBK"},
    {"gb18030", "GBK"},       {"big5", "BIG5"},            {"cp1252", "CP1252"},
    {"windows-1252", "CP1252"}, {"latin1", "ISO-8859-1"}, {"iso-8859-1", "ISO-8859-1"},
};

struct fallback {
  const char *from;
  const char *warning;
};

constexpr fallback k_fallbacks[] = {
    {"GBK", "encoding: GBK fallback"},
    {"CP1252", "encoding: CP1252 fallback"},
    {"ISO-8859-1", "encoding: latin1 fallback"},
};

int store_copy(const char *s, size_t n) {
  char *d = (char *)malloc(n + 1);
  if (!d) return 0;
  memcpy(d, s, n);
  d[n] = 0;
  g_ov.utf8 = d;
  g_ov.utf8_len = n;
  return 1;
}

int convert_and_store(const char *from, const char *buf, size_t len) {
  char *out = nullptr;
  size_t ol = 0;
  if (iconv_to_utf8(from, buf, len, &out, &ol) != 0) return 0;
  g_ov.utf8 = out;
  g_ov.utf8_len = ol;
  return 1;
}

}  // namespace

extern "C" {

const char *hint_enc(const char *h) {
  if (!h || !*h) return nullptr;
  for (const hint_alias &a : k_hints)
    if (str_ieq(h, a.alias)) return a.name;
  return h;
}

int valid_utf8(const char *s, size_t n) {
  const unsigned char *u = (const unsigned char *)s;
  size_t i = 0;
  while (i < n) {
    // Plain ASCII runs dominate playlists: test many bytes at a time.
#if defined(__SSE2__)
    while (i + 32 <= n) {
      __m128i a = _mm_loadu_si128((const __m128i *)(u + i));
      __m128i b = _mm_loadu_si128((const __m128i *)(u + i + 16));
      if (_mm_movemask_epi8(_mm_or_si128(a, b))) break;
      i += 32;
    }
#endif
    while (i + 8 <= n) {
      uint64_t v;
      memcpy(&v, u + i, 8);
      if (v & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = u[i];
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
      return 0;
    if (i + extra >= n) return 0;
    for (size_t k = 1; k <= extra; k++)
      if ((u[i + k] & 0xC0) != 0x80) return 0;
    i += extra + 1;
  }
  return 1;
}

int iconv_to_utf8(const char *from, const char *buf, size_t len, char **out, size_t *ol) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == (iconv_t)-1) return -1;
  if (len > (SIZE_MAX - 16) / 4) {
    iconv_close(cd);
    return -1;
  }
  size_t cap = len * 4 + 16;
  char *dst = (char *)malloc(cap);
  if (!dst) {
    iconv_close(cd);
    return -1;
  }
  char *in = const_cast<char *>(buf);
  size_t inleft = len;
  char *op = dst;
  size_t outleft = cap - 1;
  size_t r = iconv(cd, &in, &inleft, &op, &outleft);
  iconv_close(cd);
  if (r == (size_t)-1) {
    free(dst);
    return -1;
  }
  size_t n = (size_t)(op - dst);
  dst[n] = 0;
  // The buffer was sized for the worst case; hand back only what the text needs.
  if (n + 1 < cap / 2) {
    char *shrunk = (char *)realloc(dst, n + 1);
    if (shrunk) dst = shrunk;
  }
  *out = dst;
  *ol = n;
  return 0;
}

// The text itself becomes the decoded text: `own` (the block holding `text`) is kept when the
// bytes would be copied unchanged, so a valid UTF-8 body is never duplicated. Without `own`
// the bytes are copied, as the converter chain requires.
static int keep_bytes(char *own, const char *body, size_t n, bool borrow) {
  if (borrow) {
    g_ov.utf8 = const_cast<char *>(body);
    g_ov.utf8_len = n;
    g_ov.utf8_borrowed = 1;
    return 1;
  }
  if (!own) return store_copy(body, n);
  if (body != own) memmove(own, body, n);
  char *d = (char *)realloc(own, n + 1);
  if (!d) {
    free(own);
    return 0;
  }
  d[n] = 0;
  g_ov.utf8 = d;
  g_ov.utf8_len = n;
  return 1;
}

static int decode(const char *text, size_t len, const char *enc, char *own, bool borrow) {
  ovplp_drop_text();
  // The owned block is either taken over by keep_bytes or released on the way out.
  struct release {
    char **p;
    ~release() { free(*p); }
  } guard{&own};
  if (!text || len == 0) {
    store_copy("", 0);
    return 0;
  }
  const char *forced = hint_enc(enc);
  const unsigned char *u = (const unsigned char *)text;
  size_t off = 0;
  if (len >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
    off = 3;
  } else if (len >= 2 && u[0] == 0xFF && u[1] == 0xFE) {
    if (convert_and_store("UTF-16LE", text, len)) return 0;
    set_error("utf16le fail");
    return 1;
  } else if (len >= 2 && u[0] == 0xFE && u[1] == 0xFF) {
    if (convert_and_store("UTF-16BE", text, len)) return 0;
    set_error("utf16be fail");
    return 1;
  }
  const char *body = text + off;
  size_t n = len - off;
  if (forced && strcmp(forced, "UTF-8") != 0) {
    if (convert_and_store(forced, body, n)) return 0;
    set_error("iconv %s fail", forced);
    return 1;
  }
  if (valid_utf8(body, n)) {
    char *keep = own;
    own = nullptr;
    keep_bytes(keep, body, n, borrow);
    return 0;
  }
  for (const fallback &f : k_fallbacks) {
    if (convert_and_store(f.from, body, n)) {
      warnf("%s", f.warning);
      return 0;
    }
  }
  char *keep = own;
  own = nullptr;
  keep_bytes(keep, body, n, borrow);
  warnf("encoding: copied bytes as-is");
  return 0;
}

int decode_to_utf8(const char *text, size_t len, const char *enc) {
  return decode(text, len, enc, nullptr, false);
}

int decode_adopt(char *buf, size_t len, const char *enc) {
  return decode(buf, len, enc, buf, false);
}

int decode_borrow(const char *text, size_t len) { return decode(text, len, nullptr, nullptr, true); }

}  // extern "C"
