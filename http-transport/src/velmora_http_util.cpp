// Byte buffer, string copies, method and header-line checks, collected-header lookup.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velmora-http-exports.h"
#include "velmora_ascii.h"
#include "velmora_grow.h"

// Provides the small helpers the transport code shares: a growing byte buffer, malloc'd string
// copies, checks on methods and header lines, and a search through collected headers. The buffer
// keeps a zero byte after its content that n does not count, so text in it can be read as a C
// string. String copies and buffer contents belong to the caller, who frees them.
#define VELMORA_BUF_MIN_CAP 64u
#define VELMORA_METHOD_MAX 32u

// C linkage: harnesses check the token rule directly.
extern "C" int tchar_ok(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
  // strchr also finds the terminating zero, so c = 0 has to be ruled out first.
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != NULL;
}

extern "C" {

int velmora_buf_add(velmora_buf *b, const void *d, size_t len) {
  if (b == NULL || (d == NULL && len != 0)) return -1;
  // Keeps n + len + 1 from wrapping round to a small size.
  if (len > SIZE_MAX - 1 - b->n) return -1;
  size_t need = b->n + len + 1;
  if (need > b->cap && !velmora::grow(&b->p, &b->cap, need, VELMORA_BUF_MIN_CAP, SIZE_MAX))
    return -1;
  if (len) memcpy(b->p + b->n, d, len);
  b->n += len;
  b->p[b->n] = 0;
  return 0;
}

int velmora_buf_addc(velmora_buf *b, unsigned char c) { return velmora_buf_add(b, &c, 1); }

int velmora_buf_adds(velmora_buf *b, const char *s) {
  if (s == NULL) return -1;
  return velmora_buf_add(b, s, strlen(s));
}

void velmora_buf_free(velmora_buf *b) {
  if (b == NULL) return;
  free(b->p);
  b->p = NULL;
  b->n = 0;
  b->cap = 0;
}

char *velmora_strndup(const char *s, size_t len) {
  // A len of SIZE_MAX would make len + 1 wrap to 0.
  if (s == NULL || len == SIZE_MAX) return NULL;
  char *r = (char *)malloc(len + 1);
  if (r == NULL) return NULL;
  memcpy(r, s, len);
  r[len] = 0;
  return r;
}

char *velmora_strdup(const char *s) { return s ? velmora_strndup(s, strlen(s)) : NULL; }

int velmora_method_ok(const char *m) {
  if (m == NULL) return 0;
  size_t n = 0;
  for (; m[n]; n++) {
    // A 32-character method passes; a 33rd character is refused.
    if (n == VELMORA_METHOD_MAX || !tchar_ok((unsigned char)m[n])) return 0;
  }
  return n > 0;
}

int velmora_header_line(const char *name, const char *value, char *out, size_t size) {
  // The shortest result, "A: " with its terminator, takes 4 bytes.
  if (name == NULL || name[0] == 0 || out == NULL || size < 4) return -1;
  for (const char *p = name; *p; p++)
    if (!tchar_ok((unsigned char)*p)) return -1;
  if (value == NULL) value = "";
  // Refusing control characters keeps a CR or LF in the value from starting another header line.
  for (const unsigned char *p = (const unsigned char *)value; *p; p++)
    if (*p < 0x20 || *p == 0x7F) return -1;
  int r = snprintf(out, size, "%s: %s", name, value);
  // snprintf returns the length it wanted, so a cut line is reported as an error.
  if (r < 0 || (size_t)r >= size) return -1;
  return 0;
}

const char *velmora_hdrs_get(const velmora_buf *hdrs, const char *name) {
  if (hdrs == NULL || hdrs->p == NULL || name == NULL) return NULL;
  size_t want = strlen(name);
  const char *base = (const char *)hdrs->p;
  size_t n = hdrs->n, pos = 0;
  // Bounded by n alone: a view over a caller's array need not carry the spare terminator.
  while (pos < n) {
    size_t kl = strnlen(base + pos, n - pos);
    if (pos + kl >= n) break;  // unterminated name
    size_t vpos = pos + kl + 1;
    size_t vl = strnlen(base + vpos, n - vpos);
    if (vpos + vl >= n) break;  // unterminated value
    if (kl == want) {
      size_t i = 0;
      while (i < kl &&
             velmora_ascii_lower((unsigned char)base[pos + i]) == velmora_ascii_lower((unsigned char)name[i]))
        i++;
      // The pointer lies inside hdrs, so a later append or free may invalidate it.
      if (i == kl) return base + vpos;
    }
    pos = vpos + vl + 1;
  }
  return NULL;
}

}  // extern "C"
