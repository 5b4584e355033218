// Text primitives shared by the decoder, the detector and the format parsers.
#include <stdlib.h>
#include <string.h>

#include "ovplp_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint64_t k_ones = 0x0101010101010101ull;
constexpr uint64_t k_highs = 0x8080808080808080ull;

inline uint64_t load8(const char *p) {
  uint64_t v;
  // Copying through memcpy lets p have any alignment.
  memcpy(&v, p, 8);
  return v;
}

// Non-zero when some byte of v equals the byte whose repetition is `rep`.
inline uint64_t has_byte(uint64_t v, uint64_t rep) {
  uint64_t x = v ^ rep;
  // A matching byte is zero in x, so subtracting one borrows into its high bit. The borrow can
  // also flag a 0x01 byte above a match, so the result says whether a match exists, not reliably
  // where.
  return (x - k_ones) & ~x & k_highs;
}

using ovplp::fold;

}  // namespace

extern "C" {

int ovplp_is_space(unsigned char c) { return ovplp::is_ws((char)c); }

// First line feed or carriage return (or also NUL, when `with_nul`) at or after i, else n.
static size_t scan_eol(const char *s, size_t i, size_t n, int with_nul) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  // Without with_nul the third comparison just repeats the line feed test, so one loop serves both
  // modes.
  const __m128i zero = with_nul ? _mm_setzero_si128() : lf;
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128((const __m128i *)(s + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                               _mm_cmpeq_epi8(v, zero));
    unsigned m = (unsigned)_mm_movemask_epi8(hit);
    if (m) return i + (size_t)__builtin_ctz(m);
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    uint64_t v = load8(s + i);
    uint64_t hit = has_byte(v, 0x0A * k_ones) | has_byte(v, 0x0D * k_ones);
    if (with_nul) hit |= has_byte(v, 0);
    // The word only proves a hit within these eight bytes; the byte loop below finds its position.
    if (hit) break;
    i += 8;
  }
  for (; i < n; i++) {
    char c = s[i];
    if (c == '\n' || c == '\r' || (with_nul && c == 0)) break;
  }
  return i;
}

size_t ovplp_find_eol(const char *s, size_t n, size_t *nul_at) {
  if (!nul_at) return scan_eol(s, 0, n, 0);
  size_t i = scan_eol(s, 0, n, 1);
  *nul_at = i;
  // A NUL ends the line's text but not the line: for "ab\0cd\n" *nul_at is 2 and the result is 5.
  // Without a NUL both are equal.
  if (i < n && s[i] == 0) i = scan_eol(s, i + 1, n, 0);
  return i;
}

char *xstrndup(const char *s, size_t n) {
  if (!s) return nullptr;
  char *d = (char *)malloc(n + 1);
  if (!d) return nullptr;
  // Exactly n bytes are copied, even past a NUL, so s must have n readable bytes.
  memcpy(d, s, n);
  d[n] = 0;
  return d;
}

char *xstrdup(const char *s) { return s ? xstrndup(s, strlen(s)) : nullptr; }

int str_ieq(const char *a, const char *b) {
  if (!a || !b) return a == b;
  for (; *a && *b; a++, b++)
    if (fold(*a) != fold(*b)) return 0;
  // The loop stops at the shorter string's end, so only equal lengths leave both at NUL.
  return *a == *b;
}

int str_istart(const char *s, const char *pfx) {
  if (!s || !pfx) return 0;
  for (; *pfx; s++, pfx++)
    if (!*s || fold(*s) != fold(*pfx)) return 0;
  return 1;
}

char *trim_copy(const char *s) {
  if (!s) return nullptr;
  while (ovplp_is_space((unsigned char)*s)) s++;
  size_t n = strlen(s);
  while (n > 0 && ovplp_is_space((unsigned char)s[n - 1])) n--;
  return xstrndup(s, n);
}

void trim_inplace(char *s) {
  if (!s) return;
  size_t lead = 0;
  while (ovplp_is_space((unsigned char)s[lead])) lead++;
  size_t n = strlen(s + lead);
  // The ranges overlap, and n + 1 carries the terminator along.
  if (lead) memmove(s, s + lead, n + 1);
  while (n > 0 && ovplp_is_space((unsigned char)s[n - 1])) s[--n] = 0;
}

char *lines_next(lines_t *L) {
  if (!L || !L->buf || L->pos >= L->len) return nullptr;
  char *s = L->buf + L->pos;
  size_t rem = L->len - L->pos;
  size_t k = ovplp_find_eol(s, rem, nullptr);
  if (k == rem) {  // last line: the buffer's own NUL ends it
    L->pos = L->len;
    return s;
  }
  // Kept because the next write erases it, and the CR LF test below needs it.
  char c = s[k];
  s[k] = 0;
  size_t next = L->pos + k + 1;
  if (c == '\r' && next < L->len && L->buf[next] == '\n') next++;
  L->pos = next;
  return s;
}

}  // extern "C"

int32_t ovplp::read_decimal(const char **p) {
  const char *s = *p;
  int32_t v = 0;
  // Digits beyond the ninth significant one are consumed but dropped, which keeps v within int32:
  // "12345678901" yields 123456789.
  for (; *s >= '0' && *s <= '9'; s++)
    if (v < 100000000) v = v * 10 + (*s - '0');
  *p = s;
  return v;
}
