// Turning the caller's bytes into UTF-8: marks, hints, validation and the legacy fallbacks.
#include <iconv.h>
#include <limits.h>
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

// A Content-Type charset is read like a hint, with the Cyrillic code page added: servers of
// Russian lists label it so, and the chain would take such text for GBK.
constexpr hint_alias k_charset_extra[] = {{"windows-1251", "CP1251"}, {"cp1251", "CP1251"}};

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

// 1 when converted, 0 when the converter refused, -1 when memory ran out (then the caller must
// not go on to the next encoding: that would change the text rather than fail).
int convert_and_store(const char *from, const char *buf, size_t len) {
  char *out = nullptr;
  size_t ol = 0;
  int r = iconv_to_utf8(from, buf, len, &out, &ol);
  if (r == OVPLP_ICONV_OOM) return -1;
  if (r != 0) return 0;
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

}  // extern "C"

namespace {

// Continuation bytes of the sequence at u[i] when it passes the structural rule (lead byte, its
// announced count inside the text, every continuation 80..BF), else 0.
size_t utf8_extra(const unsigned char *u, size_t i, size_t n) {
  unsigned char c = u[i];
  size_t extra = c >= 0xC0 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF7 ? 3 : 0;
  if (extra == 0 || i + extra >= n) return 0;
  for (size_t k = 1; k <= extra; k++)
    if ((u[i + k] & 0xC0) != 0x80) return 0;
  return extra;
}

const unsigned char *text_u(const char *s) { return (const unsigned char *)s; }

// The structural rule byte by byte, and whether the text is also well-formed in the strict
// sense (no overlong forms, no surrogates, nothing above U+10FFFF): the index copies strict
// text without looking at it again.
int check_scalar(const unsigned char *u, size_t i, size_t n, int *strict) {
  while (i < n) {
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
    unsigned char d = u[i + 1];
    if (c < 0xC2 || c > 0xF4 || (c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) ||
        (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
      *strict = 0;
    i += extra + 1;
  }
  return 1;
}

}  // namespace

int ovplp::utf8_check(const char *s, size_t n, int *strict) {
  int dummy = 1;
  if (!strict) strict = &dummy;
  *strict = 1;
  const unsigned char *u = (const unsigned char *)s;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: every lead byte announces its continuation bytes, and the
  // announced positions must be exactly the continuation bytes. `carry` holds what the
  // previous block announced for this one; `prev` its last byte (for the strict rules).
  const __m128i c0 = _mm_set1_epi8((char)0xC0), e0 = _mm_set1_epi8((char)0xE0);
  const __m128i f0 = _mm_set1_epi8((char)0xF0), f8 = _mm_set1_epi8((char)0xF8);
  const __m128i x80 = _mm_set1_epi8((char)0x80), xa0 = _mm_set1_epi8((char)0xA0);
  const __m128i fe = _mm_set1_epi8((char)0xFE), ed = _mm_set1_epi8((char)0xED);
  unsigned prev_special = 0;
  __m128i carry = _mm_setzero_si128(), prev = _mm_setzero_si128(), bad_strict = carry;
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128((const __m128i *)(u + i));
    if (_mm_movemask_epi8(_mm_or_si128(v, carry)) == 0) {
      prev = v;
      prev_special = 0;
      i += 16;
      continue;
    }
    __m128i top2 = _mm_and_si128(v, c0), top3 = _mm_and_si128(v, e0);
    __m128i top4 = _mm_and_si128(v, f0), top5 = _mm_and_si128(v, f8);
    __m128i cont = _mm_cmpeq_epi8(top2, x80);
    __m128i l2 = _mm_cmpeq_epi8(top2, c0);  // C0..FF: every lead
    __m128i l3 = _mm_cmpeq_epi8(top3, e0);  // E0..FF
    __m128i l4 = _mm_cmpeq_epi8(top4, f0);  // F0..FF
    __m128i bad = _mm_cmpeq_epi8(top5, f8); // F8..FF
    __m128i want = _mm_or_si128(
        _mm_or_si128(_mm_slli_si128(l2, 1), _mm_slli_si128(l3, 2)),
        _mm_or_si128(_mm_slli_si128(l4, 3), carry));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_xor_si128(want, cont), bad))) return 0;
    // Only C0, C1, E0, ED and F0..F7 can break a strict rule, in this block or as the last
    // byte of the one before: most text has none of them and skips the rules.
    __m128i lead_c0c1 = _mm_cmpeq_epi8(_mm_and_si128(v, fe), c0);
    __m128i lead_f = _mm_cmpeq_epi8(_mm_max_epu8(v, f0), v);
    __m128i lead_e = _mm_or_si128(_mm_cmpeq_epi8(v, e0), _mm_cmpeq_epi8(v, ed));
    unsigned special =
        (unsigned)_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(lead_c0c1, lead_f), lead_e));
    if (special | prev_special) {
      // Strict rules on the byte after a lead: C0, C1 and F5..F7 never; after E0 and F0 not
      // too small, after ED and F4 not too large.
      __m128i before = _mm_or_si128(_mm_slli_si128(v, 1), _mm_srli_si128(prev, 15));
      __m128i hi3 = _mm_and_si128(v, e0), hi4 = _mm_and_si128(v, f0);
      __m128i sb = _mm_or_si128(  // F8..FF failed above
          lead_c0c1, _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8((char)0xF5)), v));
      sb = _mm_or_si128(sb, _mm_and_si128(_mm_cmpeq_epi8(before, e0), _mm_cmpeq_epi8(hi3, x80)));
      sb = _mm_or_si128(sb, _mm_and_si128(_mm_cmpeq_epi8(before, ed),
                                          _mm_cmpeq_epi8(hi3, xa0)));
      sb = _mm_or_si128(sb, _mm_and_si128(_mm_cmpeq_epi8(before, f0), _mm_cmpeq_epi8(hi4, x80)));
      sb = _mm_or_si128(sb, _mm_andnot_si128(_mm_cmpeq_epi8(hi4, x80),
                                             _mm_cmpeq_epi8(before, _mm_set1_epi8((char)0xF4))));
      bad_strict = _mm_or_si128(bad_strict, _mm_and_si128(sb, _mm_or_si128(cont, l2)));
    }
    prev_special = special >> 15;
    carry = _mm_or_si128(_mm_or_si128(_mm_srli_si128(l2, 15), _mm_srli_si128(l3, 14)),
                         _mm_srli_si128(l4, 13));
    prev = v;
    i += 16;
  }
  if (_mm_movemask_epi8(bad_strict)) *strict = 0;
  // The rest goes byte by byte, from the start of a sequence still open at the last block.
  if (_mm_movemask_epi8(carry)) {
    while (i > 0 && (u[i - 1] & 0xC0) == 0x80) i--;
    if (i > 0) i--;
  }
#endif
  return check_scalar(u, i, n, strict);
}

extern "C" {

int valid_utf8(const char *s, size_t n) { return ovplp::utf8_check(s, n, nullptr); }

int iconv_to_utf8(const char *from, const char *buf, size_t len, char **out, size_t *ol) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == (iconv_t)-1) return ovplp_builtin_to_utf8(ovplp_builtin_charset(from), buf, len, out, ol);
  if (len > (SIZE_MAX - 16) / 4) {
    iconv_close(cd);
    return -1;
  }
  size_t cap = len * 4 + 16;
  char *dst = (char *)malloc(cap);
  if (!dst) {
    iconv_close(cd);
    return OVPLP_ICONV_OOM;
  }
  // Never a null input pointer: that is the flush call, which crashes bionic's iconv (API 28-30).
  char *in = const_cast<char *>(buf ? buf : "");
  size_t inleft = len;
  char *op = dst;
  size_t outleft = cap - 1;
  size_t r = iconv(cd, &in, &inleft, &op, &outleft);
  iconv_close(cd);
  if (r == (size_t)-1) {
    free(dst);
    return -1;
  }
  return ovplp::hand_out_text(dst, (size_t)(op - dst), cap, out, ol);
}

// The structural walk of valid_utf8, going on past failures: sequences that pass with at least
// one continuation byte, and stray bytes (a byte of 0x80 or above where a sequence fails).
struct utf8_census {
  size_t multi, stray;
};

static utf8_census census(const unsigned char *u, size_t n) {
  utf8_census c{0, 0};
  for (size_t i = 0; i < n;) {
    size_t extra = utf8_extra(u, i, n);
    if (u[i] < 0x80) {
      i++;
    } else if (extra == 0) {
      c.stray++;
      i++;
    } else {
      c.multi++;
      i += extra + 1;
    }
  }
  return c;
}

// A UTF-8 text with a few stray bytes (a CP1252 name appended to a UTF-8 list) stays UTF-8:
// at least this many valid multi-byte sequences per stray byte. Real legacy files have far
// fewer, so they still go through the chain.
constexpr size_t k_mend_ratio = 4;

// Keeps the text as UTF-8 with each stray byte read as CP1252 (latin1 where CP1252 has none).
static int mend_strays(const char *body, size_t n, size_t stray) {
  const unsigned char *u = (const unsigned char *)body;
  if (stray > (SIZE_MAX - n - 1) / 2) return 0;
  char *d = (char *)malloc(n + 2 * stray + 1);
  if (!d) return 0;
  char *o = d;
  for (size_t i = 0; i < n;) {
    size_t extra = u[i] < 0x80 ? 0 : utf8_extra(u, i, n);
    if (u[i] >= 0x80 && extra == 0) {
      o = ovplp::put_utf8(o, ovplp::cp1252_char(u[i]));
      i++;
      continue;
    }
    memcpy(o, u + i, extra + 1);
    o += extra + 1;
    i += extra + 1;
  }
  *o = 0;
  g_ov.utf8 = d;
  g_ov.utf8_len = (size_t)(o - d);
  return 1;
}

// Converts from a Content-Type charset; 1 when stored, 0 when it names UTF-8 or fails, -1 out
// of memory.
static int convert_declared(const char *declared, const char *body, size_t n) {
  if (!declared || !*declared) return 0;
  const char *name = hint_enc(declared);
  for (const hint_alias &a : k_charset_extra)
    if (str_ieq(declared, a.alias)) name = a.name;
  if (strcmp(name, "UTF-8") == 0) return 0;
  int r = convert_and_store(name, body, n);
  if (r > 0) warnf("encoding: %s from Content-Type", name);
  return r;
}

// A UTF-16 text converted with its mark starts with U+FEFF, which would hide the header from
// detection: it goes, like the UTF-8 mark.
static void drop_converted_mark(void) {
  if (g_ov.utf8_len >= 3 && memcmp(g_ov.utf8, "\xEF\xBB\xBF", 3) == 0) {
    memmove(g_ov.utf8, g_ov.utf8 + 3, g_ov.utf8_len - 3 + 1);
    g_ov.utf8_len -= 3;
  }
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

static int decode(const char *text, size_t len, const char *enc, const char *declared, char *own,
                  bool borrow) {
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
    if (convert_and_store("UTF-16LE", text, len) != 0) {
      if (g_ov.utf8) drop_converted_mark();
      return 0;
    }
    set_error("utf16le fail");
    return 1;
  } else if (len >= 2 && u[0] == 0xFE && u[1] == 0xFF) {
    if (convert_and_store("UTF-16BE", text, len) != 0) {
      if (g_ov.utf8) drop_converted_mark();
      return 0;
    }
    set_error("utf16be fail");
    return 1;
  }
  const char *body = text + off;
  size_t n = len - off;
  if (forced && strcmp(forced, "UTF-8") != 0) {
    if (convert_and_store(forced, body, n) != 0) return 0;
    set_error("iconv %s fail", forced);
    return 1;
  }
  int strict = 0;
  if (ovplp::utf8_check(body, n, &strict)) {
    char *keep = own;
    own = nullptr;
    if (keep_bytes(keep, body, n, borrow)) g_ov.utf8_strict = strict;
    return 0;
  }
  utf8_census c = census(text_u(body), n);
  if (c.multi >= 1 && c.multi >= k_mend_ratio * c.stray) {
    if (mend_strays(body, n, c.stray))
      warnf("encoding: UTF-8 with %d stray bytes read as CP1252",
            c.stray > INT_MAX ? INT_MAX : (int)c.stray);
    return 0;
  }
  int dr = convert_declared(declared, body, n);
  if (dr != 0) return 0;  // converted, or out of memory (no decoded text)
  for (const fallback &f : k_fallbacks) {
    int r = convert_and_store(f.from, body, n);
    if (r < 0) return 0;  // no decoded text: the parse ends out of memory
    if (r > 0) {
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
  return decode(text, len, enc, nullptr, nullptr, false);
}

}  // extern "C"

int ovplp::decode_adopt(char *buf, size_t len, const char *enc, const char *charset) {
  return decode(buf, len, enc, charset, buf, false);
}

int ovplp::decode_borrow(const char *text, size_t len, const char *charset) {
  return decode(text, len, nullptr, charset, nullptr, true);
}
