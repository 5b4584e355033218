// libFuzzer target for the small text routines that read untrusted bytes: the Content-Range
// parser, URL redaction at every output size, request header lines, channel identifiers, the
// two URL checks and the header-pair lookup. Each one is compared with a model written from
// its contract, and every output buffer is a heap block of exactly the size passed, so a
// write past it is caught by ASan.
//
// Input: byte 0 picks the routine, byte 1 is a parameter, the rest is the text.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_check.h"
#include "fuzz_small.h"
#include "oviptv_internal.h"
#include "velmora-http-exports.h"

namespace fuzz_small {

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

size_t scheme_len(const char *s) {
  if (!s || !is_alpha((unsigned char)s[0])) return 0;
  size_t i = 1;
  while (is_alpha((unsigned char)s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' ||
         s[i] == '-' || s[i] == '.')
    i++;
  return s[i] == ':' ? i : 0;
}

bool ends_authority(char c) { return c == '\0' || c == '/' || c == '?' || c == '#'; }

// The user-info runs to the last "@" before the first "?" or "#"; before a "?" or "#", an
// authority "user:<not a port>" is a password holding it, and the user-info runs to the next "@".
bool model_password_like(const std::string &before) {
  std::string auth = before.substr(0, before.find('/'));
  if (auth.empty() || auth[0] == '[') return false;
  size_t c = auth.find(':');
  return c != std::string::npos && (c + 1 == auth.size() || auth.find_first_not_of("0123456789", c + 1) != std::string::npos);
}

bool model_either(const std::string &before) {
  std::string auth = before.substr(0, before.find('/'));
  if (auth.empty() || auth[0] == '[') return false;
  size_t c = auth.find(':');
  return c != std::string::npos && c + 1 < auth.size() &&
         auth.find_first_not_of("0123456789", c + 1) == std::string::npos;
}

std::string model_redact(const char *url) {
  std::string u(url);
  size_t p = scheme_len(url);
  if (p) p++;
  while (p < u.size() && u[p] == '/') p++;
  std::string out = u.substr(0, p);
  for (;;) {
    size_t f = u.find_first_of("?#", p);
    size_t at = u.rfind('@', f == std::string::npos ? std::string::npos : f - 1);
    if (f == p) at = std::string::npos;
    if (at != std::string::npos && at >= p) {
      p = at + 1;
      break;
    }
    size_t next = f == std::string::npos ? f : u.find('@', f);
    if (next != std::string::npos && model_either(u.substr(p, f - p))) {
      p = f;  // "name:8080?...@...": user-info or host, shown as neither
      break;
    }
    if (next == std::string::npos || !model_password_like(u.substr(p, f - p))) break;
    p = next + 1;
  }
  size_t q = u.find_first_of("?#", p);
  out += u.substr(p, q == std::string::npos ? std::string::npos : q - p);
  if (q != std::string::npos) out += "?<redacted>";
  return out;
}

bool model_uri_is_absolute(const char *s) {
  size_t sl = scheme_len(s);
  if (!sl || s[sl + 1] == '\0') return false;
  for (const unsigned char *p = (const unsigned char *)s; *p; p++)
    if (*p < 0x20 || *p == 0x7F) return false;
  const char *r = s + sl + 1;
  if (r[0] == '/' && r[1] == '/') {
    size_t i = 2;
    for (; !ends_authority(r[i]); i++)
      if (r[i] == ' ') return false;
    if (i == 2) return false;
  }
  return true;
}

bool model_url_is_http(const char *s) {
  size_t sl = scheme_len(s);
  if (sl != 4 && sl != 5) return false;
  std::string sc;
  for (size_t i = 0; i < sl; i++) sc += (char)(s[i] | 0x20);
  if (sc != "http" && sc != "https") return false;
  if (s[sl + 1] != '/' || s[sl + 2] != '/') return false;
  return model_uri_is_absolute(s);
}

void run_redact(const char *url) {
  std::string want = model_redact(url);
  FZ_CHECK(want.size() <= strlen(url) + 11);
  oviptv_redact_url(url, nullptr, 16);
  char canary = 'Q';
  oviptv_redact_url(url, &canary, 0);
  FZ_CHECK(canary == 'Q');
  size_t top = strlen(url) + 12;
  for (size_t n = 1; n <= top; n++) {
    char *out = static_cast<char *>(malloc(n));
    FZ_CHECK(out);
    memset(out, 'Z', n);
    oviptv_redact_url(url, out, n);
    size_t keep = want.size() < n - 1 ? want.size() : n - 1;
    FZ_CHECK(memchr(out, '\0', n) != nullptr);
    FZ_CHECK(strlen(out) == keep);
    FZ_CHECK(memcmp(out, want.data(), keep) == 0);
    free(out);
  }
  char empty[4] = "xyz";
  oviptv_redact_url(nullptr, empty, sizeof empty);
  FZ_CHECK(empty[0] == '\0');
}

bool tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || is_alpha(c) || (c && strchr("!#$%&'*+-.^_`|~", c));
}

void run_header_line(const char *name, const char *value, size_t max_size) {
  bool ok = name && *name;
  for (const char *p = name; ok && *p; p++) ok = tchar((unsigned char)*p);
  const char *v = value ? value : "";
  for (const unsigned char *p = (const unsigned char *)v; ok && *p; p++)
    ok = *p >= 0x20 && *p != 0x7F;
  std::string line = ok ? std::string(name) + ": " + v : std::string();
  FZ_CHECK(velmora_header_line(name, value, nullptr, 64) == -1);
  for (size_t size = 0; size <= max_size; size++) {
    char *out = static_cast<char *>(malloc(size ? size : 1));
    FZ_CHECK(out);
    int r = velmora_header_line(name, value, out, size);
    bool want = ok && size >= 4 && line.size() < size;
    FZ_CHECK((r == 0) == want);
    if (want) FZ_CHECK(strcmp(out, line.c_str()) == 0);
    free(out);
  }
}

void run_parse_id(const char *s) {
  bool ok = strlen(s) == 16;
  uint64_t v = 0;
  for (size_t i = 0; ok && i < 16; i++) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = (unsigned)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = (unsigned)(c - 'A' + 10);
    else
      ok = false, d = 0;
    v = (v << 4) | d;
  }
  uint64_t got = 0x5a5a5a5a5a5a5a5aull;
  int r = parse_id_hex(s, &got);
  FZ_CHECK(r == (ok ? 1 : 0));
  if (ok) FZ_CHECK(got == v);
  if (ok) {
    // The identifier a listed channel shows must read back to the same value.
    char hex[17];
    id_hex(v, hex);
    FZ_CHECK(fuzz_check::is_lower_hex16(hex));
    uint64_t back = 0;
    FZ_CHECK(parse_id_hex(hex, &back) == 1 && back == v);
  }
}

// Content-Range: the contract leaves two choices open (how strictly a number is read, and
// which total is too small), so the model tries every combination and the routine has to
// agree with one of them.
struct cr_result {
  int rc;
  long long a, b, t;
};

bool read_num(const char **s, bool strict, bool clamp, long long *out) {
  if (strict && !(**s >= '0' && **s <= '9')) return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(*s, &end, 10);
  if (end == *s) return false;
  if (errno == ERANGE && !clamp) return false;
  if (v < 0) return false;
  *s = end;
  *out = v;
  return true;
}

cr_result model_cr(const char *v, bool strict, bool clamp, bool rfc_total) {
  cr_result r = {-1, -1, -1, -1};
  if (strncmp(v, "bytes", 5) != 0) return r;
  const char *s = v + 5;
  while (*s == ' ') s++;
  bool both = false;
  if (*s == '*' || *s == '\0') {
    if (*s == '*') s++;
  } else {
    long long first, last;
    if (!read_num(&s, strict, clamp, &first) || *s != '-') return r;
    r.a = first;
    s++;
    if (*s == '*') {
      s++;
    } else {
      if (!read_num(&s, strict, clamp, &last) || (*s != '/' && *s != '\0')) return r;
      r.b = last;
      if (last < first) return r;
      both = true;
    }
  }
  if (*s == '\0') {
    r.rc = 0;
    return r;
  }
  if (*s != '/') return r;
  s++;
  if (s[0] == '*' && s[1] == '\0') {
    r.rc = 0;
    return r;
  }
  long long t;
  if (!read_num(&s, strict, clamp, &t) || *s != '\0') return r;
  if (both && (rfc_total ? t <= r.b : t < r.a)) return r;
  r.t = t;
  r.rc = 0;
  return r;
}

void run_content_range(const char *v) {
  long long a = 7, b = 7, t = 7;
  int rc = velmora_content_range(v, &a, &b, &t);
  FZ_CHECK(rc == 0 || rc == -1);
  if (rc == 0) FZ_CHECK(a >= -1 && b >= -1 && t >= -1 && (b == -1 || b >= a));
  bool matched = false;
  for (int m = 0; m < 8 && !matched; m++) {
    cr_result w = model_cr(v, m & 1, m & 2, m & 4);
    matched = w.rc == rc && (rc != 0 || (w.a == a && w.b == b && w.t == t));
  }
  FZ_CHECK(matched);
  FZ_CHECK(velmora_content_range(nullptr, &a, &b, &t) == -1 && a == -1 && b == -1 && t == -1);
}

// Schemes the index refuses for locations and logos, in any ASCII case, read past leading
// controls and spaces and through tabs and line ends.
bool model_scheme_refused(const std::string &raw) {
  size_t i = 0;
  while (i < raw.size() && (unsigned char)raw[i] <= 0x20) i++;
  std::string s;
  for (; i < raw.size(); i++)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') s += raw[i];
  for (std::string r : {"javascript:", "vbscript:", "data:", "file:", "content:", "intent:",
                        "android-app:"}) {
    if (s.size() < r.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < r.size() && eq; i++) {
      char c = s[i] >= 'A' && s[i] <= 'Z' ? (char)(s[i] | 0x20) : s[i];
      eq = c == r[i];
    }
    if (eq) return true;
  }
  return false;
}

void run_url_checks(const char *s) {
  FZ_CHECK(oviptv_uri_is_absolute(s) == (model_uri_is_absolute(s) ? 1 : 0));
  FZ_CHECK(oviptv_url_is_http(s) == (model_url_is_http(s) ? 1 : 0));
  // A redirect target: http(s) and no byte up to the space, nor DEL.
  bool clean = true;
  for (const unsigned char *p = (const unsigned char *)s; *p; p++) clean = clean && *p > 0x20 && *p != 0x7F;
  FZ_CHECK(oviptv_redirect_ok(s) == (model_url_is_http(s) && clean ? 1 : 0));
  FZ_CHECK(oviptv_scheme_refused(s, strlen(s)) == (model_scheme_refused(s) ? 1 : 0));
}

// The captured-header block of a fetch is read only within its `n` bytes.
void run_hdrs_get(const uint8_t *data, size_t size, unsigned sel) {
  static const char *const names[] = {"Location", "etag", "Last-Modified", "", "x"};
  const char *name = names[sel % 5];
  unsigned char *copy = static_cast<unsigned char *>(malloc(size ? size : 1));
  FZ_CHECK(copy);
  if (size) memcpy(copy, data, size);
  velmora_buf b = {copy, size, size};
  const char *v = velmora_hdrs_get(&b, name);
  if (v) {
    const char *base = reinterpret_cast<const char *>(copy);
    FZ_CHECK(v > base && v < base + size);
    FZ_CHECK(memchr(v, '\0', (size_t)(base + size - v)) != nullptr);
    size_t nl = strlen(name);
    FZ_CHECK((size_t)(v - base) >= nl + 1 && v[-1] == '\0');
    FZ_CHECK(strncasecmp(v - 1 - nl, name, nl) == 0);
  }
  free(copy);
}

}  // namespace fuzz_small

int fuzz_small_one_input(const uint8_t *data, size_t size) {
  using namespace fuzz_small;
  if (size < 2 || size > 4096) return 0;
  unsigned sel = data[0], param = data[1];
  std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
  const char *s = text.c_str();  // ends at the first NUL, as every caller's C string does
  switch (sel % 7) {
    case 0:
      run_content_range(s);
      break;
    case 1:
      run_redact(s);
      break;
    case 2: {
      // param: length of the name; the value is the rest (NULL when the top bit is set).
      size_t nl = param & 0x3f;
      if (nl > text.size()) nl = text.size();
      std::string name = text.substr(0, nl);
      std::string value = text.substr(nl);
      size_t need = strlen(name.c_str()) + 2 + strlen(value.c_str()) + 2;
      run_header_line(name.c_str(), (param & 0x80) ? nullptr : value.c_str(),
                      need < 600 ? need : 600);
      break;
    }
    case 3:
      run_parse_id(s);
      break;
    case 4:
      run_url_checks(s);
      break;
    case 5:
      run_hdrs_get(data + 2, size - 2, param);
      break;
    default:
      run_content_range(s);
      run_redact(s);
      run_parse_id(s);
      run_url_checks(s);
      break;
  }
  return 0;
}
