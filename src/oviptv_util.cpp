/* oviptv_util.cpp: URL classification and redaction (of URLs and of messages quoting them),
 * the monotonic clock (FNV-1a: oviptv_fnv.cpp). */
#include <string.h>
#include <time.h>

#include <string_view>

#include "oviptv_base.h"

static constexpr char OVIPTV_REDACT_MARK[] = "?<redacted>";
static constexpr char OVIPTV_REDACTED[] = "<redacted>";
static constexpr size_t OVIPTV_TMSG_SIZE = 256; /* redacted transport message */

static int is_alpha(unsigned char c) {
  unsigned char u = (unsigned char)(c & ~0x20u);
  return c < 0x80 && u >= 'A' && u <= 'Z';
}

static int is_scheme_char(unsigned char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

/* Length of the scheme before the ':' at the start of s, or 0 when there is none. */
static size_t scheme_len(const char *s) {
  if (!s || !is_alpha((unsigned char)s[0])) return 0;
  size_t i = 1;
  while (is_scheme_char((unsigned char)s[i])) i++;
  return s[i] == ':' ? i : 0;
}

static int ends_authority(char c) { return c == '\0' || c == '/' || c == '?' || c == '#'; }

extern "C" {

uint64_t oviptv_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int oviptv_uri_is_absolute(const char *s) {
  size_t sl = scheme_len(s);
  if (sl == 0 || s[sl + 1] == '\0') return 0;
  for (const unsigned char *p = (const unsigned char *)s; *p; p++)
    if (*p < 0x20 || *p == 0x7F) return 0;
  const char *rest = s + sl + 1;
  if (rest[0] == '/' && rest[1] == '/') {
    const char *a = rest + 2;
    size_t i = 0;
    for (; !ends_authority(a[i]); i++)
      if (a[i] == ' ') return 0;
    if (i == 0) return 0;
  }
  return 1;
}

int oviptv_url_is_http(const char *s) {
  size_t sl = scheme_len(s);
  if (sl == 0 || sl > 5) return 0;
  char scheme[6] = {0};
  for (size_t i = 0; i < sl; i++) scheme[i] = (char)(s[i] | 0x20);
  std::string_view sv(scheme, sl);
  if (sv != "http" && sv != "https") return 0;
  if (s[sl + 1] != '/' || s[sl + 2] != '/') return 0;
  return oviptv_uri_is_absolute(s);
}

void oviptv_redact_url(const char *url, char *out, size_t n) {
  if (!out || n == 0) return;
  out[0] = '\0';
  if (!url) return;
  size_t w = 0;
  auto put = [&](char c) {
    if (w + 1 < n) out[w++] = c;
  };
  const char *p = url;
  size_t sl = scheme_len(url);
  if (sl != 0 && url[sl + 1] == '/' && url[sl + 2] == '/') {
    for (size_t i = 0; i < sl + 3; i++) put(url[i]);
    const char *a = url + sl + 3;
    size_t alen = 0;
    const char *host = a;
    for (; !ends_authority(a[alen]); alen++)
      if (a[alen] == '@') host = a + alen + 1;
    for (const char *q = host; q < a + alen; q++) put(*q);
    p = a + alen;
  }
  while (*p && *p != '?' && *p != '#') put(*p++);
  if (*p) {
    for (const char *m = OVIPTV_REDACT_MARK; *m; m++) put(*m);
  }
  out[w] = '\0';
}

} /* extern "C" */

static void copy_text(char *dst, size_t n, const char *src) {
  if (!dst || !n) return;
  size_t l = strnlen(src, n - 1);
  memcpy(dst, src, l);
  dst[l] = '\0';
}

/* Replaces every occurrence of needle in a (a 256-byte text) in place, through scratch b. */
static void redact_in(char *a, char *b, const char *needle) {
  replace_all(a, needle, OVIPTV_REDACTED, b, OVIPTV_TMSG_SIZE);
  memcpy(a, b, OVIPTV_TMSG_SIZE);
}

extern "C" {

void replace_all(const char *src, const char *needle, const char *repl, char *dst, size_t n) {
  if (!dst || n == 0) return;
  if (!src) src = "";
  if (!repl) repl = "";
  size_t nl = needle ? strlen(needle) : 0;
  size_t w = 0;
  while (*src && w + 1 < n) {
    if (nl && strncmp(src, needle, nl) == 0) {
      for (const char *r = repl; *r && w + 1 < n; r++) dst[w++] = *r;
      src += nl;
    } else {
      dst[w++] = *src++;
    }
  }
  dst[w] = '\0';
}

void redact_message(const char *msg, const char *url, const char *red, char *out, size_t n) {
  char a[OVIPTV_TMSG_SIZE], b[OVIPTV_TMSG_SIZE], piece[OVIPTV_TMSG_SIZE];
  if (!url) url = "";
  replace_all(msg, url, red, a, sizeof a);

  const char *sep = strstr(url, "://");
  if (sep) {
    const char *auth = sep + 3;
    size_t alen = strcspn(auth, "/?#");
    const char *at = NULL;
    for (size_t i = 0; i < alen; i++)
      if (auth[i] == '@') at = auth + i;
    if (at && at > auth) {
      size_t ul = (size_t)(at - auth);
      if (ul > sizeof piece - 1) ul = sizeof piece - 1;
      memcpy(piece, auth, ul);
      piece[ul] = '\0';
      redact_in(a, b, piece);
      const char *colon = strchr(piece, ':');
      if (colon && colon[1]) {
        char pw[OVIPTV_TMSG_SIZE];
        copy_text(pw, sizeof pw, colon + 1);
        redact_in(a, b, pw);
      }
    }
  }

  const char *q = strpbrk(url, "?#");
  if (q && q[1]) {
    const char *rest = q + 1;
    redact_in(a, b, rest);
    while (*rest) {
      size_t pl = strcspn(rest, "&#");
      const char *eq = (const char *)memchr(rest, '=', pl);
      if (eq) {
        size_t vl = pl - (size_t)(eq + 1 - rest);
        if (vl >= 1 && vl <= sizeof piece - 1) {
          memcpy(piece, eq + 1, vl);
          piece[vl] = '\0';
          redact_in(a, b, piece);
        }
      }
      rest += pl;
      if (*rest) rest++;
    }
  }
  copy_text(out, n, a);
}

} /* extern "C" */
