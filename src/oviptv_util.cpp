/* oviptv_util.cpp: URL classification and the monotonic clock (redaction: oviptv_redact.cpp;
 * FNV-1a: oviptv_fnv.cpp). */
#include <string.h>
#include <time.h>

#include <string_view>

#include "oviptv_base.h"

extern "C" int is_alpha(unsigned char c) {
  unsigned char u = (unsigned char)(c & ~0x20u);
  return c < 0x80 && u >= 'A' && u <= 'Z';
}

static int is_scheme_char(unsigned char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

/* Length of the scheme before the ':' at the start of s, or 0 when there is none. */
extern "C" size_t scheme_len(const char *s) {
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

int oviptv_scheme_refused(const char *s, size_t n) {
  /* Schemes that run script, read local data or open another application: a host handed one
   * as a stream or a logo would do just that. */
  static constexpr std::string_view k_refused[] = {"javascript:", "vbscript:", "data:",
                                                   "file:",       "content:",  "intent:",
                                                   "android-app:"};
  if (!s) return 0;
  /* Most values begin with a scheme of letters and its colon: then the scheme alone decides
   * (no refused scheme of letters is longer than ten). */
  size_t j = 0;
  while (j < n && j <= 10 && is_alpha((unsigned char)s[j])) j++;
  if (j > 0 && j < n && s[j] == ':') {
    if (j != 4 && j != 6 && j != 7 && j != 8 && j != 10) return 0;
    char low[10];
    for (size_t k = 0; k < j; k++) low[k] = (char)(s[k] | 0x20);
    std::string_view sch(low, j);
    return sch == "data" || sch == "file" || sch == "intent" || sch == "content" ||
           sch == "vbscript" || sch == "javascript";
  }
  /* Read as a browser reads a URL: leading controls and spaces go, and tabs and line ends
   * anywhere, so " java\tscript:" is javascript too. */
  char head[16];
  size_t h = 0, i = 0;
  while (i < n && (unsigned char)s[i] <= 0x20) i++;
  for (; i < n && h < sizeof head; i++)
    if (s[i] != '\t' && s[i] != '\n' && s[i] != '\r')
      head[h++] = is_alpha((unsigned char)s[i]) ? (char)(s[i] | 0x20) : s[i];
  std::string_view v(head, h);
  /* memcmp, not substr: substr's range check is a C++ runtime call in an unoptimised build */
  for (std::string_view r : k_refused)
    if (v.size() >= r.size() && memcmp(v.data(), r.data(), r.size()) == 0) return 1;
  return 0;
}

int oviptv_redirect_ok(const char *url) {
  if (!oviptv_url_is_http(url)) return 0;
  for (const unsigned char *p = (const unsigned char *)url; *p; p++)
    if (*p <= 0x20 || *p == 0x7F) return 0;
  return 1;
}

} /* extern "C" */
