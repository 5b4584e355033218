// URL helpers, FNV-1a, the clock and the UTF-8 sequence check.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "oviptv_internal.h"

namespace {

// ---- Reference models, written with regular expressions and std::string ----

const std::regex kScheme("^[A-Za-z][A-Za-z0-9+.\\-]*:");

bool model_has_scheme(const std::string &s, std::string *rest, size_t *slen) {
  std::smatch m;
  if (!std::regex_search(s, m, kScheme)) return false;
  *slen = (size_t)m.length(0) - 1;
  *rest = s.substr(m.length(0));
  return true;
}

bool model_is_absolute(const std::string &s) {
  std::string rest;
  size_t sl;
  if (!model_has_scheme(s, &rest, &sl) || rest.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  if (rest.compare(0, 2, "//") == 0) {
    size_t end = rest.find_first_of("/?#", 2);
    std::string auth = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    if (auth.empty() || auth.find(' ') != std::string::npos) return false;
  }
  return true;
}

bool model_is_http(const std::string &s) {
  static const std::regex http("^https?://", std::regex::icase);
  return std::regex_search(s, http) && model_is_absolute(s);
}

// The user-info runs to the last "@" before the first "?" or "#"; text before a "?" or "#" whose
// authority reads "user:" with no port after the ":" is user-info up to the next "@"; one that
// reads "name:digits" may be either and hides everything after the slashes.
std::string model_redact(const std::string &url, size_t n) {
  static const std::regex head_re("^([A-Za-z][A-Za-z0-9+.\\-]*:)?/*");
  static const std::regex user_pw("^(?!\\[)[^/:]*:([0-9]*[^0-9/]|/|$)");
  static const std::regex either("^(?!\\[)[^/:]*:[0-9]+(/|$)");
  std::smatch m;
  std::regex_search(url, m, head_re);
  std::string full = m.str(0), rest = url.substr(m.length(0));
  for (;;) {
    size_t f = rest.find_first_of("?#");
    std::string before = rest.substr(0, f);
    size_t at = before.rfind('@');
    if (at != std::string::npos) {
      rest = rest.substr(at + 1);
      break;
    }
    size_t next = f == std::string::npos ? f : rest.find('@', f);
    if (next != std::string::npos && std::regex_search(before, either)) {
      rest = rest.substr(f);  // "name:8080?...@...": user-info or host, shown as neither
      break;
    }
    if (next == std::string::npos || !std::regex_search(before, user_pw)) break;
    rest = rest.substr(next + 1);
  }
  size_t q = rest.find_first_of("?#");
  full += rest.substr(0, q);
  if (q != std::string::npos) full += "?<redacted>";
  return full.substr(0, n - 1);
}

// Decodes the code point and checks the RFC 3629 limits, instead of a per-lead-byte table.
int model_utf8_seq(const unsigned char *s, size_t n) {
  if (n == 0) return 0;
  unsigned c = s[0];
  if (c < 0x80) return 1;
  int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || (size_t)len > n) return 0;
  uint32_t cp = c & (0x7Fu >> len);
  for (int i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3Fu);
  }
  static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string redact(const char *url, size_t n) {
  std::vector<char> out(n + 8, '#');
  oviptv_redact_url(url, out.data(), n);
  for (size_t i = n; i < out.size(); i++) EXPECT_EQ(out[i], '#') << "wrote past n for " << url;
  return std::string(out.data());
}

// Strings built from pieces that exercise every branch of the scanners.
std::string random_url(std::mt19937 &rng) {
  static const char *const pieces[] = {
      "http", "HTTPS", "hTtP", "https", "ftp", "a", "Z", "1", "+", "-", ".", "_", ":", "//", "/",
      "@", "?", "#", " ", "\t", "\n", "\x7f", "\x01", "\xc3\xa9", "\xff", "host", "x:y", "%40",
      "user:pw@", "example.com", ":8080", "httpss", "c:\\", "mailto:", "urn:", "[", "]",
      "alice:Hun", "9"};
  std::uniform_int_distribution<size_t> count(0, 8);
  std::uniform_int_distribution<size_t> pick(0, sizeof pieces / sizeof pieces[0] - 1);
  std::string s;
  for (size_t k = count(rng); k > 0; k--) s += pieces[pick(rng)];
  return s;
}

TEST(OviptvUtil, UrlChecksAndRedactionAgreeWithModel) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> size(1, 40);
  for (int i = 0; i < 200000; i++) {
    std::string s = random_url(rng);
    ASSERT_EQ(oviptv_uri_is_absolute(s.c_str()), model_is_absolute(s) ? 1 : 0) << s;
    ASSERT_EQ(oviptv_url_is_http(s.c_str()), model_is_http(s) ? 1 : 0) << s;
    size_t n = (i % 4 == 0) ? size(rng) : 512;
    ASSERT_EQ(redact(s.c_str(), n), model_redact(s, n)) << s << " n=" << n;
  }
}

TEST(OviptvUtil, Utf8SeqAgreesWithModel) {
  // Every lead byte against every second byte, with the later bytes swept over boundaries.
  const unsigned char tails[] = {0x00, 0x7F, 0x80, 0xBF, 0xC0};
  for (int a = 0; a < 256; a++)
    for (int b = 0; b < 256; b++)
      for (unsigned char c : tails)
        for (unsigned char d : tails) {
          const unsigned char s[4] = {(unsigned char)a, (unsigned char)b, c, d};
          for (size_t n = 0; n <= 4; n++)
            ASSERT_EQ(utf8_seq(s, n), model_utf8_seq(s, n))
                << std::hex << a << " " << b << " " << (int)c << " " << (int)d << " n=" << n;
        }
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; i++) {
    unsigned char s[4];
    for (auto &x : s) x = (unsigned char)rng();
    size_t n = rng() % 5;
    ASSERT_EQ(utf8_seq(s, n), model_utf8_seq(s, n));
  }
}

TEST(OviptvUtil, Utf8SeqBoundaries) {
  struct Row {
    const char *s;
    size_t n;
    int want;
  } rows[] = {
      {"A", 1, 1},
      {"\xC2\x80", 2, 2},
      {"\xC1\xBF", 2, 0},  // overlong two-byte form
      {"\xDF\xBF", 2, 2},
      {"\xE0\x9F\xBF", 3, 0},  // overlong three-byte form
      {"\xE0\xA0\x80", 3, 3},
      {"\xED\x9F\xBF", 3, 3},  // U+D7FF, last before the surrogates
      {"\xED\xA0\x80", 3, 0},  // U+D800
      {"\xEF\xBF\xBF", 3, 3},
      {"\xF0\x8F\xBF\xBF", 4, 0},  // overlong four-byte form
      {"\xF0\x90\x80\x80", 4, 4},
      {"\xF4\x8F\xBF\xBF", 4, 4},  // U+10FFFF
      {"\xF4\x90\x80\x80", 4, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 4, 0},
      {"\xE2\x82\xAC", 2, 0},  // complete character, but only two bytes available
      {"\x80", 1, 0},
      {"A", 0, 0},
  };
  for (const Row &r : rows)
    EXPECT_EQ(utf8_seq((const unsigned char *)r.s, r.n), r.want) << r.s << " n=" << r.n;
}

TEST(OviptvUtil, UriIsAbsoluteCases) {
  struct Row {
    const char *s;
    int want;
  } rows[] = {
      {"http://host/path", 1},
      {"http://host/a path", 1},  // space after the authority is allowed
      {"mailto:someone@example.com", 1},
      {"urn:isbn:0451450523", 1},
      {"c:\\dir\\file", 1},
      {"http://host/\xc3\xa9t\xc3\xa9", 1},
      {"a+b-c.d:x", 1},
      {"http://", 0},
      {"http:///path", 0},
      {"http://?q", 0},
      {"http://#f", 0},
      {"http://a b/", 0},
      {"http:", 0},
      {"1http://host/", 0},
      {":foo", 0},
      {"", 0},
      {nullptr, 0},
      {"http://host/\tx", 0},
      {"http://host/\nx", 0},
      {"http://host/\x7fx", 0},
      {"ht_tp://host/", 0},
      {"\xc3\xa9:x", 0},
  };
  for (const Row &r : rows)
    EXPECT_EQ(oviptv_uri_is_absolute(r.s), r.want) << (r.s ? r.s : "(null)");
}

TEST(OviptvUtil, UrlIsHttpCases) {
  struct Row {
    const char *s;
    int want;
  } rows[] = {
      {"http://host/", 1},
      {"HTTPS://HOST/x", 1},
      {"HtTpS://host", 1},
      {"http:/host/", 0},
      {"http:host", 0},
      {"httpx://host/", 0},  // five letters, not "https"
      {"httpss://host/", 0},
      {"ftp://host/", 0},
      {"https://", 0},
      {"https:// host/", 0},
      {" http://host/", 0},
      {nullptr, 0},
  };
  for (const Row &r : rows) EXPECT_EQ(oviptv_url_is_http(r.s), r.want) << (r.s ? r.s : "(null)");
}

TEST(OviptvUtil, RedactCases) {
  struct Row {
    const char *url;
    size_t n;
    const char *want;
  } rows[] = {
      {"https://user:pw@host:8443/p/a?token=1#frag", 512, "https://host:8443/p/a?<redacted>"},
      {"http://a@b@host/x", 512, "http://host/x"},  // everything up to the last "@" goes
      {"http://host/x#frag", 512, "http://host/x?<redacted>"},
      {"ftp://host/plain", 512, "ftp://host/plain"},
      // An "@" anywhere before the query ends a user-info, so "/", "?" and "#" may stand in a
      // password; an "@" in the query or fragment alone changes nothing.
      {"mailto:user@example.com", 512, "mailto:example.com"},
      {"http://host/p@th", 512, "http://th"},
      {"http://alice:Hunter2/Secret@tv.example/a.m3u", 512, "http://tv.example/a.m3u"},
      {"http://alice:Hun#ter2@tv.example/a?k=v", 512, "http://tv.example/a?<redacted>"},
      {"http://alice:Hun?t#r/2@x@tv.example/a", 512, "http://tv.example/a"},
      {"http:/alice:Hunter2Secret@tv.example/", 512, "http:/tv.example/"},
      {"http:user:secret@host?key=abc", 512, "http:host?<redacted>"},
      {"http://tv.example?mail=bob@mail.example", 512, "http://tv.example?<redacted>"},
      {"http://[::1]:80?u=a@b", 512, "http://[::1]:80?<redacted>"},
      {"//alice:pw@tv.example/p", 512, "//tv.example/p"},
      {"http://alice:/x#y@tv.example/p", 512, "http://tv.example/p"},
      {"http://alice:1234#5@tv.example/p", 512, "http://?<redacted>"},  // or a port
      {"http://alice:1234/p#5@tv.example/p", 512, "http://?<redacted>"},
      {"http://tv.example:8080/p?mail=bob@mail.example", 512, "http://?<redacted>"},
      {"no scheme?secret", 512, "no scheme?<redacted>"},
      {"HTTP://u@H/", 512, "HTTP://H/"},
      {"http://user@", 512, "http://"},
      {"http://host/x?a", 1, ""},
      {"http://host/x?a", 8, "http://"},
      {"http://host/x?a", 17, "http://host/x?<r"},
      {nullptr, 4, ""},
  };
  for (const Row &r : rows)
    EXPECT_EQ(redact(r.url, r.n), r.want) << (r.url ? r.url : "(null)") << " n=" << r.n;

  char buf[4] = {'x', 'y', 'z', 'w'};
  oviptv_redact_url("http://host/", buf, 0);
  oviptv_redact_url("http://host/", nullptr, 16);
  EXPECT_EQ(std::string(buf, 4), "xyzw");
}

TEST(OviptvUtil, Fnv1a) {
  EXPECT_EQ(oviptv_fnv1a(nullptr, 0, OVIPTV_FNV_BASIS), OVIPTV_FNV_BASIS);
  EXPECT_EQ(oviptv_fnv1a(nullptr, 0, 12345u), 12345u);
  // Published FNV-1a 64-bit test vectors.
  EXPECT_EQ(oviptv_fnv1a("a", 1, OVIPTV_FNV_BASIS), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(oviptv_fnv1a("foobar", 6, OVIPTV_FNV_BASIS), 0x85944171f73967e8ull);
  // Bytes above 0x7F must not sign-extend.
  const unsigned char hi[] = {0xFF, 0x80};
  uint64_t h = OVIPTV_FNV_BASIS;
  for (unsigned char c : hi) h = (h ^ c) * 0x100000001b3ull;
  EXPECT_EQ(oviptv_fnv1a(hi, 2, OVIPTV_FNV_BASIS), h);
  uint64_t step = oviptv_fnv1a("fo", 2, OVIPTV_FNV_BASIS);
  EXPECT_EQ(oviptv_fnv1a("obar", 4, step), 0x85944171f73967e8ull);
}

TEST(OviptvUtil, NowMsFollowsMonotonicClock) {
  auto ms = [] {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
  };
  uint64_t before = ms();
  uint64_t got = oviptv_now_ms();
  uint64_t after = ms();
  EXPECT_LE(before, got);
  EXPECT_LE(got, after);
}

}  // namespace
