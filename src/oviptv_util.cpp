/* oviptv_util.cpp: URL classification and redaction, the monotonic clock (messages quoting
 * URLs: oviptv_redact.cpp; FNV-1a: oviptv_fnv.cpp). */
#include <string.h>
#include <time.h>

#include <string_view>

#include "oviptv_base.h"
#include "oviptv_redact.h"

static constexpr char OVIPTV_REDACT_MARK[] = "?<redacted>";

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

/* What the text before a "?" or "#" is when an "@" follows later: 0 a host, port and path
 * (the "@" is in the query or fragment); 1 the start of a user-info whose password holds the
 * "?" or "#" (its authority reads "user:" with no port after it); 2 either (it reads
 * "name:digits", which a password beginning with digits reads too), so that neither it nor
 * what follows may be shown. */
static int before_query_kind(const char *s, size_t n) {
  size_t a = 0;
  while (a < n && s[a] != '/') a++;
  if (a == 0 || s[0] == '[') return 0;
  const char *c = static_cast<const char *>(memchr(s, ':', a));
  if (!c) return 0;
  if (c + 1 == s + a) return 1;
  for (const char *p = c + 1; p < s + a; p++)
    if (*p < '0' || *p > '9') return 1;
  return 2;
}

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

void oviptv_url_split_of(const char *url, oviptv_url_split *s) {
  memset(s, 0, sizeof *s);
  if (!url) return;
  size_t len = strlen(url), pos = scheme_len(url);
  if (pos) pos++; /* the ":" */
  while (url[pos] == '/') pos++;
  s->head = s->at = pos;
  s->len = len;
  for (;;) {
    size_t f = pos + strcspn(url + pos, "?#");
    const char *a = nullptr;
    for (size_t i = pos; i < f; i++)
      if (url[i] == '@') a = url + i;
    if (a) {
      s->has_ui = 1;
      s->at = (size_t)(a - url);
      pos = s->at + 1;
      s->keep = pos;
      s->tail = pos + strcspn(url + pos, "?#");
      return;
    }
    const char *next = url[f] ? strchr(url + f, '@') : nullptr;
    int kind = next ? before_query_kind(url + pos, f - pos) : 0;
    if (kind == 2) {
      s->has_ui = s->hidden = 1;
      s->at = s->keep = s->tail = f;
      return;
    }
    if (kind == 0) {
      s->keep = s->has_ui ? s->at + 1 : s->head;
      s->tail = f;
      return;
    }
    s->has_ui = 1;
    s->at = (size_t)(next - url);
    pos = s->at + 1;
  }
}

void oviptv_redact_url(const char *url, char *out, size_t n) {
  if (!out || n == 0) return;
  out[0] = '\0';
  if (!url) return;
  oviptv_url_split sp;
  oviptv_url_split_of(url, &sp);
  size_t w = 0;
  auto put = [&](const char *p, size_t k) {
    size_t room = n - 1 - w;
    if (k > room) k = room;
    memcpy(out + w, p, k);
    w += k;
  };
  put(url, sp.head);
  put(url + sp.keep, sp.tail - sp.keep);
  if (sp.tail < sp.len) put(OVIPTV_REDACT_MARK, sizeof OVIPTV_REDACT_MARK - 1);
  out[w] = '\0';
}

} /* extern "C" */
