// Conformance of the shared library as a host sees it: every case goes through dlopen/dlsym and
// the exported functions only, and each answer is compared byte for byte with what a small
// model in this file derives from the playlist text (M3U reading, channel index, JSON layout).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decode_model.h"
#include "glibc_iconv.h"
#include "host_support.h"
#include "oviptv.h"
#include "ovrch.h"
#include "velmora-http.h"
#include "velmora-io.h"

namespace {

using test_support::fnv;
using test_support::hex16;
using test_support::structural_utf8;

// ---------------------------------------------------------------------------------------------
// The library, bound through dlvsym.

struct Api {
  void *so = nullptr;
  const ovrch_handler *(*get)(void) = nullptr;
  const char *(*last_error)(void) = nullptr;
  const char *(*result_json)(void) = nullptr;
  void (*cache_clear)(void) = nullptr;
  int (*cache_set_max_age)(int) = nullptr;
  const char *(*stats_json)(void) = nullptr;
  int (*set_io)(const velmora_io *) = nullptr;
  int (*use_curl)(void) = nullptr;
  int (*use_fake)(void) = nullptr;
  int (*validate)(const char *, char *, int) = nullptr;
  int (*list)(const char *, const char *, char *, int) = nullptr;
  int (*stream_url)(const char *, const char *, char *, int) = nullptr;
  int (*download)(const char *, const char *, char *, int) = nullptr;
  const char *(*version)(void) = nullptr;
  const char *(*runtime_type)(void) = nullptr;
  int (*caps)(void) = nullptr;
  void (*fake_reset)(void) = nullptr;
  int (*fake_set)(const char *, int, const char *) = nullptr;
  int (*fake_fail)(const char *, const char *) = nullptr;
  int (*fake_calls)(const char *) = nullptr;
  std::vector<std::string> missing;

  // What the process showed before any operation or backend selection.
  std::string init_err, init_result, init_stats;
  int init_validate_rc = 0, init_validate_bad_rc = 0, init_list_rc = 0, init_stream_id_rc = 0,
      init_stream_url_rc = 0, init_curl_rc = 0, init_curl_after_rc = 0;
  std::string init_validate_out, init_validate_err, init_validate_bad_err, init_list_err,
      init_stream_id_err, init_stream_url_out, init_curl_after_err;
};

template <typename F>
void bind(Api &a, const char *name, F *fn) {
  *fn = reinterpret_cast<F>(dlvsym(a.so, name, "OVIPTV_1.0"));
  if (!*fn) a.missing.push_back(name);
}

Api &api() {
  static Api a;
  static bool loaded = false;
  if (loaded) return a;
  loaded = true;
  a.so = dlopen(OVIPTV_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!a.so) return a;
  bind(a, "ovrch_get", &a.get);
  bind(a, "oviptv_last_error", &a.last_error);
  bind(a, "oviptv_result_json", &a.result_json);
  bind(a, "oviptv_cache_clear", &a.cache_clear);
  bind(a, "oviptv_cache_set_max_age", &a.cache_set_max_age);
  bind(a, "oviptv_stats_json", &a.stats_json);
  bind(a, "oviptv_set_io", &a.set_io);
  bind(a, "oviptv_use_curl", &a.use_curl);
  bind(a, "oviptv_use_fake", &a.use_fake);
  bind(a, "oviptv_validate", &a.validate);
  bind(a, "oviptv_list", &a.list);
  bind(a, "oviptv_stream_url", &a.stream_url);
  bind(a, "oviptv_download", &a.download);
  bind(a, "oviptv_version", &a.version);
  bind(a, "oviptv_runtime_type", &a.runtime_type);
  bind(a, "oviptv_caps", &a.caps);
  bind(a, "oviptv_fake_reset", &a.fake_reset);
  bind(a, "oviptv_fake_set", &a.fake_set);
  bind(a, "oviptv_fake_fail", &a.fake_fail);
  bind(a, "oviptv_fake_calls", &a.fake_calls);
  if (!a.missing.empty()) return a;

  // Fresh-process observations: nothing selected, no native transport.
  a.init_err = a.last_error();
  a.init_result = a.result_json();
  a.init_stats = a.stats_json();
  char out[512];
  a.init_validate_rc = a.validate("{}", out, sizeof out);
  a.init_validate_out = out;
  a.init_validate_err = a.last_error();
  a.init_validate_bad_rc = a.validate("[1]", out, sizeof out);
  a.init_validate_bad_err = a.last_error();
  a.init_list_rc = a.list("{\"URL\":\"http://init.test/p.m3u\"}", nullptr, out, sizeof out);
  a.init_list_err = a.last_error();
  a.init_stream_id_rc = a.stream_url("{}", "{\"id\":\"0123456789abcdef\"}", out, sizeof out);
  a.init_stream_id_err = a.last_error();
  a.init_stream_url_rc =
      a.stream_url(nullptr, "{\"stream_url\":\"http://x.test/live\"}", out, sizeof out);
  a.init_stream_url_out = out;
  a.init_curl_rc = a.use_curl();
  a.init_curl_after_rc = a.validate("{}", out, sizeof out);
  a.init_curl_after_err = a.last_error();
  return a;
}

// ---------------------------------------------------------------------------------------------
// Small models: bytes, URLs, hashing, JSON writing.

bool is_ws(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && is_ws((unsigned char)s[a])) a++;
  while (b > a && is_ws((unsigned char)s[b - 1])) b--;
  return s.substr(a, b - a);
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool ieq(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool istart(const std::string &s, const std::string &p) {
  return s.size() >= p.size() && ieq(s.substr(0, p.size()), p);
}

// Well-formed UTF-8 sequence length at s (n bytes available), 0 when none.
int utf8_seq(const unsigned char *s, size_t n) {
  if (n == 0) return 0;
  unsigned c = s[0];
  if (c < 0x80) return 1;
  int len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c == 0xE0)
    len = 3, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
    len = 3;
  else if (c == 0xED)
    len = 3, hi = 0x9F;
  else if (c == 0xF0)
    len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    len = 4;
  else if (c == 0xF4)
    len = 4, hi = 0x8F;
  else
    return 0;
  if ((size_t)len > n) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (int i = 2; i < len; i++)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return len;
}

// The string arena's repair: ill-formed bytes become U+FFFD one by one.
std::string repair(const std::string &s) {
  std::string o;
  const unsigned char *p = (const unsigned char *)s.data();
  size_t i = 0;
  while (i < s.size()) {
    int k = utf8_seq(p + i, s.size() - i);
    if (k)
      o.append(s, i, k), i += k;
    else
      o += "\xEF\xBF\xBD", i++;
  }
  return o;
}

// A User-Agent or Referer value, repaired, that a player can send as a header: no C0 control
// but TAB, no DEL, no U+0080..U+009F, U+2028 or U+2029, at most 4096 bytes.
bool header_ok(const std::string &raw) {
  std::string v = repair(raw);
  if (v.size() > 4096) return false;
  for (size_t i = 0; i < v.size(); i++) {
    unsigned char c = (unsigned char)v[i];
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < v.size() && (unsigned char)v[i + 1] <= 0x9F) return false;
    if (v.compare(i, 3, "\xE2\x80\xA8") == 0 || v.compare(i, 3, "\xE2\x80\xA9") == 0) return false;
  }
  return true;
}

// The last-error repair: ill-formed bytes become "?" one by one.
std::string sanitize(const std::string &s) {
  std::string o = s;
  const unsigned char *p = (const unsigned char *)s.data();
  size_t i = 0;
  while (i < s.size()) {
    int k = utf8_seq(p + i, s.size() - i);
    if (k)
      i += k;
    else
      o[i] = '?', i++;
  }
  return o;
}

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

size_t scheme_len(const std::string &s) {
  if (s.empty() || !is_alpha((unsigned char)s[0])) return 0;
  size_t i = 1;
  while (i < s.size() && (is_alpha((unsigned char)s[i]) || (s[i] >= '0' && s[i] <= '9') ||
                          s[i] == '+' || s[i] == '-' || s[i] == '.'))
    i++;
  return (i < s.size() && s[i] == ':') ? i : 0;
}

bool uri_is_absolute(const std::string &s) {
  size_t sl = scheme_len(s);
  if (!sl) return false;
  if (sl + 1 >= s.size()) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  if (s.compare(sl + 1, 2, "//") == 0) {
    size_t a = sl + 3, e = a;
    while (e < s.size() && s[e] != '/' && s[e] != '?' && s[e] != '#') e++;
    if (e == a) return false;
    if (s.substr(a, e - a).find(' ') != std::string::npos) return false;
  }
  return true;
}

// Schemes whose locations are skipped and whose logos are dropped (ASCII case ignored).
bool refused_scheme(const std::string &s) {
  for (const std::string r : {"javascript:", "vbscript:", "data:", "file:", "content:", "intent:",
                              "android-app:"}) {
    if (s.size() < r.size()) continue;
    std::string low;
    for (size_t i = 0; i < r.size(); i++) low += char(s[i] >= 'A' && s[i] <= 'Z' ? s[i] | 0x20 : s[i]);
    if (low == r) return true;
  }
  return false;
}

bool url_is_http(const std::string &s) {
  size_t sl = scheme_len(s);
  if (sl == 0 || sl > 5) return false;
  std::string sc;
  for (size_t i = 0; i < sl; i++) sc += char(s[i] | 0x20);
  if (sc != "http" && sc != "https") return false;
  if (s.compare(sl + 1, 2, "//") != 0) return false;
  return uri_is_absolute(s);
}

// Where a URL's secrets lie: the scheme and slashes [0, head), the user-info [head, ui_end)
// when has_ui, the host, port and path [keep, tail), then the query and fragment. The
// user-info runs to the last "@" before the first "?" or "#"; when an "@" comes only after
// it, text whose authority reads "user:" with no port after it is a password holding the "?"
// or "#" (the user-info runs to the next "@"), and "name:digits" may be either,
// so it counts as user-info and nothing of the host is kept.
struct UrlSplit {
  size_t head = 0, ui_end = 0, keep = 0, tail = 0;
  bool has_ui = false;
};

UrlSplit split_url(const std::string &url) {
  UrlSplit s;
  size_t i = scheme_len(url);
  if (i) i++;
  while (i < url.size() && url[i] == '/') i++;
  s.head = s.keep = i;
  for (;;) {
    size_t f = std::min(url.find_first_of("?#", i), url.size());
    size_t at = url.substr(i, f - i).rfind('@');
    if (at != std::string::npos) {
      s.has_ui = true, s.ui_end = i + at, s.keep = i + at + 1;
      break;
    }
    size_t next = f == url.size() ? std::string::npos : url.find('@', f);
    std::string before = url.substr(i, f - i), auth = before.substr(0, before.find('/'));
    size_t c = auth.find(':');
    bool colon = next != std::string::npos && !auth.empty() && auth[0] != '[' &&
                 c != std::string::npos;
    bool digits = colon && c + 1 < auth.size() &&
                  auth.find_first_not_of("0123456789", c + 1) == std::string::npos;
    if (colon && digits) {
      s.has_ui = true, s.ui_end = s.keep = f;
      break;
    }
    if (!colon || digits) {
      s.keep = s.has_ui ? s.ui_end + 1 : s.head;
      break;
    }
    s.has_ui = true, s.ui_end = next, i = next + 1;
  }
  s.tail = std::min(url.find_first_of("?#", s.keep), url.size());
  return s;
}

std::string redact_url(const std::string &url, size_t n = 512) {
  UrlSplit s = split_url(url);
  std::string o = url.substr(0, s.head) + url.substr(s.keep, s.tail - s.keep);
  if (s.tail < url.size()) o += "?<redacted>";
  return o.substr(0, n - 1);
}

// A JSON string as the library's writer emits it: raw UTF-8, slash kept, control bytes escaped.
std::string J(const std::string &s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\b':
        o += "\\b";
        break;
      case '\t':
        o += "\\t";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\f':
        o += "\\f";
        break;
      case '\r':
        o += "\\r";
        break;
      default:
        if (c < 0x20) {
          char b[8];
          snprintf(b, sizeof b, "\\u%04X", c);
          o += b;
        } else {
          o += char(c);
        }
    }
  }
  return o + "\"";
}

std::string envelope(const std::string &msg) { return "{\"error\":" + J(msg) + "}"; }

// Display name: "/" shown as U+2215, control bytes and DEL as spaces.
std::string seg(const std::string &s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '/')
      o += "\xE2\x88\x95";
    else if (c < 0x20 || c == 0x7F)
      o += ' ';
    else
      o += char(c);
  }
  return o;
}

std::string settings_for(const std::string &url) { return "{\"URL\":" + J(url) + "}"; }

// ---------------------------------------------------------------------------------------------
// Model of the playlist reader and the channel index, for structurally valid UTF-8 input.

struct Item {
  std::string loc, title;
  std::vector<std::pair<std::string, std::string>> attrs;
  const std::string *attr(const std::string &k) const {
    for (auto &kv : attrs)
      if (ieq(kv.first, k)) return &kv.second;
    return nullptr;
  }
  // Present and non-empty, else null.
  const std::string *attr_nn(const std::string &k) const {
    const std::string *v = attr(k);
    return (v && !v->empty()) ? v : nullptr;
  }
};

// Lines of the reader: LF, CR LF or lone CR; each cut at its first NUL.
std::vector<std::string> split_lines(const std::string &t) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t e = pos;
    while (e < t.size() && t[e] != '\n' && t[e] != '\r') e++;
    std::string line = t.substr(pos, e - pos);
    size_t z = line.find('\0');
    if (z != std::string::npos) line.resize(z);
    out.push_back(line);
    if (e >= t.size()) break;
    if (t[e] == '\r' && e + 1 < t.size() && t[e + 1] == '\n')
      pos = e + 2;
    else
      pos = e + 1;
  }
  return out;
}

void parse_extinf(const std::string &s, Item &it) {
  size_t p = 0, n = s.size();
  while (p < n && is_ws((unsigned char)s[p])) p++;
  if (p < n && s[p] == '-') p++;
  while (p < n && s[p] >= '0' && s[p] <= '9') p++;  // the duration is not needed here
  while (p < n && is_ws((unsigned char)s[p])) p++;
  size_t comma = std::string::npos;
  bool q = false;
  for (size_t k = p; k < n; k++) {
    if (s[k] == '"')
      q = !q;
    else if (s[k] == ',' && !q)
      comma = k;
  }
  size_t end = comma == std::string::npos ? n : comma;
  while (p < end && it.attrs.size() < 64) {
    while (p < end && is_ws((unsigned char)s[p])) p++;
    if (p >= end) break;
    size_t k = p;
    while (k < end && s[k] != '=' && !is_ws((unsigned char)s[k])) k++;
    if (k < end && s[k] == '=' && k > p) {
      std::string key = s.substr(p, k - p), val;
      size_t v = k + 1;
      if (v < end && s[v] == '"') {
        size_t cq = s.find('"', v + 1);
        if (cq == std::string::npos || cq >= end)
          val = s.substr(v + 1, end - v - 1), p = end;
        else
          val = s.substr(v + 1, cq - v - 1), p = cq + 1;
      } else {
        size_t e = v;
        while (e < end && !is_ws((unsigned char)s[e])) e++;
        val = s.substr(v, e - v);
        p = e;
      }
      it.attrs.push_back({key, val});
    } else {
      while (p < end && !is_ws((unsigned char)s[p])) p++;
    }
  }
  it.title = comma == std::string::npos ? "" : trim(s.substr(comma + 1));
}

struct Chan {
  std::string name, url, tvg_id, tvg_name, logo, ua, ref, gname;
  int group = -1;
  uint64_t id = 0;
};

struct Group {
  std::string name;
  std::vector<int> members;
};

struct Model {
  bool ok = false;    // an M3U playlist the index accepts
  std::string error;  // otherwise: the message of the refusal
  bool flat = true;
  int skipped = 0, dups = 0;
  std::vector<Chan> ch;
  std::vector<Group> g;
  Group root;

  int find(const std::string &name) const {
    for (size_t i = 0; i < g.size(); i++)
      if (g[i].name == name) return int(i);
    return -1;
  }
};

std::string c_str_of(const std::string &s) {
  size_t z = s.find('\0');
  return z == std::string::npos ? s : s.substr(0, z);
}

// FF FE or FE FF: 1 for little-endian, 2 for big-endian, 0 for none.
int utf16_mark(const std::string &b) {
  if (b.size() < 2) return 0;
  unsigned char a = (unsigned char)b[0], c = (unsigned char)b[1];
  return a == 0xFF && c == 0xFE ? 1 : a == 0xFE && c == 0xFF ? 2 : 0;
}

Model build_model(const std::string &body_in) {
  Model m;
  // The fetch hands on a C string, save a body that opens with a UTF-16 mark: it stays whole.
  const int mark = utf16_mark(body_in);
  std::string body = mark ? body_in : c_str_of(body_in);
  if (body.empty()) {
    m.error = "empty body";
    return m;
  }
  std::string t = body;
  if (mark) {
    // Converted with glibc, mark included; the U+FEFF it leaves goes.
    if (!glibc_iconv::to_utf8(mark == 1 ? "UTF-16LE" : "UTF-16BE", body, &t)) {
      m.error = mark == 1 ? "not an M3U playlist: utf16le fail" : "not an M3U playlist: utf16be fail";
      return m;
    }
    if (t.compare(0, 3, "\xEF\xBB\xBF") == 0) t = t.substr(3);
  } else if (t.size() >= 3 && t.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    t = t.substr(3);
  }
  std::string mended;
  size_t strays = 0;
  if (!mark && !structural_utf8(t) && decode_model::stray_mend(t, &mended, &strays)) t = mended;
  if (!structural_utf8(t)) {
    m.error = "<model: not modelled>";
    return m;
  }
  // Detection: M3U header after blanks, HLS markers in the first 64 KiB.
  size_t b = 0;
  while (b < t.size() && (t[b] == ' ' || t[b] == '\t' || t[b] == '\n' || t[b] == '\r')) b++;
  if (t.compare(b, 7, "#EXTM3U") != 0) {
    m.error = "<model: not modelled>";
    return m;
  }
  std::string win = c_str_of(t.substr(0, 65536));
  for (const char *mk : {"#EXT-X-TARGETDURATION", "#EXT-X-STREAM-INF", "#EXT-X-MEDIA-SEQUENCE",
                         "#EXT-X-ENDLIST", "#EXT-X-KEY:", "#EXT-X-MAP:"})
    if (win.find(mk) != std::string::npos) {
      m.error = "not an M3U playlist: HLS manifest detected; not parsed as playlist items";
      return m;
    }
  // M3U items.
  std::vector<Item> items;
  bool have = false, pending = false;
  Item pend;
  bool has_grp = false;
  std::string grp;
  std::vector<std::string> lines = split_lines(t);
  for (const std::string &line : lines) {
    std::string tr = trim(line);
    if (!have) {
      if (tr.empty()) continue;
      if (istart(tr, "#EXTM3U")) {
        have = true;
        continue;
      }
      m.error = "not an M3U playlist: Not a valid M3U file. Missing header.";
      return m;
    }
    if (tr.empty()) continue;
    if (tr[0] == '#') {
      if (istart(tr, "#EXTINF")) {
        pend = Item();
        size_t c = tr.find(':');
        if (c != std::string::npos) parse_extinf(tr.substr(c + 1), pend);
        if (has_grp) {
          bool own = false;
          for (auto &kv : pend.attrs)
            if (ieq(kv.first, "group-title")) own = true;
          if (!own && pend.attrs.size() <= 63) pend.attrs.push_back({"group-title", grp});
          has_grp = false;
        }
        pending = true;
      } else if (istart(tr, "#EXTGRP:")) {
        grp = trim(tr.substr(8));
        has_grp = true;
      }
      continue;
    }
    Item it = pending ? pend : Item();
    it.loc = tr;
    items.push_back(it);
    pending = false;
    pend = Item();
  }
  // Player options by position of the location lines.
  size_t n = items.size();
  std::vector<std::string> vua(n), vref(n);
  if (n) {
    std::string pua, pref;
    size_t item = 0;
    bool first = true;
    for (const std::string &line : lines) {
      std::string l = trim(line);
      if (l.empty()) continue;
      if (first) {
        first = false;
        continue;
      }
      if (l[0] != '#') {
        if (item < n) vua[item] = pua, vref[item] = pref;
        item++;
        pua.clear(), pref.clear();
        continue;
      }
      if (l.size() >= 10 && ieq(l.substr(1, 9), "EXTVLCOPT")) {
        size_t p = 10;
        while (p < l.size() && is_ws((unsigned char)l[p])) p++;
        if (p < l.size() && l[p] == ':') p++;
        std::string rest = l.substr(p);
        size_t eq = rest.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(rest.substr(0, eq));
        std::string val = rest.substr(eq + 1);
        size_t v = 0;
        while (v < val.size() && is_ws((unsigned char)val[v])) v++;
        val = val.substr(v);
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
          val = val.substr(1, val.size() - 2);
        if (val.empty() || !header_ok(val)) continue;
        if (ieq(key, "http-user-agent"))
          pua = repair(val);
        else if (ieq(key, "http-referrer") || ieq(key, "http-referer"))
          pref = repair(val);
      }
    }
  }
  // Accepted channels.
  bool grouped = false;
  for (size_t i = 0; i < n; i++) {
    const Item &it = items[i];
    std::string title = it.title;
    const std::string *tn = it.attr_nn("tvg-name");
    if (title.empty() && tn) title = *tn;
    if (it.loc.empty() || !uri_is_absolute(it.loc) || refused_scheme(it.loc) || title.empty()) {
      m.skipped++;
      continue;
    }
    Chan c;
    c.name = repair(title);
    c.url = repair(it.loc);
    if (auto v = it.attr_nn("tvg-id")) c.tvg_id = repair(*v);
    if (tn) c.tvg_name = repair(*tn);
    if (auto v = it.attr_nn("tvg-logo"); v && !refused_scheme(*v)) c.logo = repair(*v);
    if (auto v = it.attr_nn("group-title")) c.gname = repair(*v), grouped = true;
    if (!vua[i].empty())
      c.ua = vua[i];
    else if (auto v = it.attr_nn("http-user-agent"); v && header_ok(*v))
      c.ua = repair(*v);
    if (!vref[i].empty())
      c.ref = vref[i];
    else if (auto v = it.attr_nn("http-referrer"); v && header_ok(*v))
      c.ref = repair(*v);
    else if (auto v2 = it.attr_nn("http-referer"); v2 && header_ok(*v2))
      c.ref = repair(*v2);
    c.id = fnv(c.tvg_id, fnv("\x1f", fnv(c.url)));
    m.ch.push_back(c);
  }
  m.flat = !grouped;
  std::set<std::pair<uint64_t, int>> seen;
  for (size_t k = 0; k < m.ch.size(); k++) {
    int gi = -1;
    if (!m.flat) {
      std::string name = m.ch[k].gname.empty() ? "Other" : m.ch[k].gname;
      gi = m.find(name);
      if (gi < 0) {
        m.g.push_back({name, {}});
        gi = int(m.g.size()) - 1;
      }
    }
    m.ch[k].group = gi;
    if (!seen.insert({m.ch[k].id, gi}).second) {
      m.dups++;
      continue;
    }
    (gi < 0 ? m.root : m.g[gi]).members.push_back(int(k));
  }
  m.ok = true;
  return m;
}

std::string folder_json(const Group &g) {
  std::string id = J("/" + g.name);
  return "{\"id\":" + id + ",\"name\":" + J(seg(g.name)) + ",\"path\":" + id +
         ",\"folder\":true,\"is_folder\":true,\"size\":-1,\"count\":" +
         std::to_string(g.members.size()) + "}";
}

std::string channel_json(const Model &m, const Chan &c) {
  std::string id = hex16(c.id);
  std::string gname = c.group >= 0 ? m.g[c.group].name : "";
  std::string path = c.group >= 0 ? "/" + gname + "/" + id : "/" + id;
  return "{\"id\":\"" + id + "\",\"name\":" + J(seg(c.name)) + ",\"path\":" + J(path) +
         ",\"folder\":false,\"is_folder\":false,\"size\":-1,\"group\":" + J(gname) +
         ",\"tvg_id\":" + J(c.tvg_id) + ",\"tvg_name\":" + J(c.tvg_name) +
         ",\"tvg_logo\":" + J(c.logo) + ",\"stream_url\":" + J(c.url) + "}";
}

std::string members_json(const Model &m, const Group &g) {
  std::string o = "[";
  for (size_t i = 0; i < g.members.size(); i++) {
    if (i) o += ",";
    o += channel_json(m, m.ch[g.members[i]]);
  }
  return o + "]";
}

std::string root_json(const Model &m) {
  if (m.flat) return members_json(m, m.root);
  std::string o = "[";
  for (size_t i = 0; i < m.g.size(); i++) {
    if (i) o += ",";
    o += folder_json(m.g[i]);
  }
  return o + "]";
}

bool is_root_id(const char *f) { return !f || !*f || !strcmp(f, "/") || !strcmp(f, "root"); }

// Expected list answer for a folder identifier: {true, answer} or {false, message}.
std::pair<bool, std::string> expect_list(const Model &m, const char *f) {
  if (is_root_id(f)) return {true, root_json(m)};
  if (m.flat) return {false, "folder not found"};
  std::string s = f;
  int gi = -1;
  if (s[0] == '/') gi = m.find(s.substr(1));
  if (gi < 0) gi = m.find(s);
  if (gi < 0) return {false, "folder not found"};
  return {true, members_json(m, m.g[gi])};
}

std::string stream_json(const std::string &url, const std::string &ua, const std::string &ref) {
  std::string h;
  if (!ua.empty()) h += "\"User-Agent\":" + J(ua);
  if (!ref.empty()) h += std::string(h.empty() ? "" : ",") + "\"Referer\":" + J(ref);
  return "{\"url\":" + J(url) + ",\"headers\":{" + h + "}}";
}

const Chan *first_with_id(const Model &m, uint64_t id) {
  for (auto &c : m.ch)
    if (c.id == id) return &c;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Calling helpers: every call checks return code, buffer, last error and result text together.

struct Res {
  int rc;
  std::string out, err, result;
};

std::vector<char> &bigbuf() {
  static std::vector<char> b(16u << 20);
  return b;
}

Res fin(int rc, const char *out) {
  return Res{rc, out ? out : "", api().last_error(), api().result_json()};
}

Res do_list(const std::string &settings, const char *folder) {
  auto &b = bigbuf();
  b[0] = 'X';
  int rc = api().list(settings.c_str(), folder, b.data(), int(b.size()));
  return fin(rc, b.data());
}

Res do_validate(const char *settings) {
  auto &b = bigbuf();
  int rc = api().validate(settings, b.data(), int(b.size()));
  return fin(rc, b.data());
}

Res do_stream(const char *settings, const char *entry) {
  auto &b = bigbuf();
  int rc = api().stream_url(settings, entry, b.data(), int(b.size()));
  return fin(rc, b.data());
}

::testing::AssertionResult is_ok(const Res &r, const std::string &want) {
  if (r.rc != 0) return ::testing::AssertionFailure() << "rc " << r.rc << " err " << r.err;
  if (r.out != want)
    return ::testing::AssertionFailure() << "out\n  got  " << r.out << "\n  want " << want;
  if (r.result != want) return ::testing::AssertionFailure() << "result_json differs: " << r.result;
  if (!r.err.empty()) return ::testing::AssertionFailure() << "last error not empty: " << r.err;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult is_err(const Res &r, int code, const std::string &msg) {
  if (r.rc != code)
    return ::testing::AssertionFailure()
           << "rc " << r.rc << " want " << code << " (err " << r.err << ")";
  if (r.err != msg)
    return ::testing::AssertionFailure() << "last error\n  got  " << r.err << "\n  want " << msg;
  std::string env = envelope(msg);
  if (r.out != env) return ::testing::AssertionFailure() << "out " << r.out << " want " << env;
  if (r.result != env) return ::testing::AssertionFailure() << "result_json " << r.result;
  return ::testing::AssertionSuccess();
}

struct Cache {
  uint64_t hits = 0, misses = 0, revalidated = 0, parses = 0, evictions = 0, errors = 0,
           entries = 0, vlcopt = 0;
  int max_age = 21600;
};
struct Http {
  uint64_t requests = 0, not_modified = 0, validators = 0, transport_errors = 0;
};

std::string stats_text(const Cache &c, const Http &h, uint64_t fake) {
  char b[800];
  snprintf(b, sizeof b,
           "{\"cache\":{\"hits\":%llu,\"misses\":%llu,\"revalidated\":%llu,\"parses\":%llu,"
           "\"evictions\":%llu,\"errors\":%llu,\"entries\":%llu,\"vlcopt_mismatch\":%llu,"
           "\"max_age_s\":%d},\"http\":{\"requests\":%llu,\"not_modified\":%llu,"
           "\"validators_stored\":%llu,\"transport_errors\":%llu},\"fake\":{\"calls\":%llu}}",
           (unsigned long long)c.hits, (unsigned long long)c.misses,
           (unsigned long long)c.revalidated, (unsigned long long)c.parses,
           (unsigned long long)c.evictions, (unsigned long long)c.errors,
           (unsigned long long)c.entries, (unsigned long long)c.vlcopt, c.max_age,
           (unsigned long long)h.requests, (unsigned long long)h.not_modified,
           (unsigned long long)h.validators, (unsigned long long)h.transport_errors,
           (unsigned long long)fake);
  return b;
}

uint64_t num_after(const std::string &doc, const std::string &key) {
  size_t p = doc.find("\"" + key + "\":");
  if (p == std::string::npos) return ~0ull;
  return strtoull(doc.c_str() + p + key.size() + 3, nullptr, 10);
}

Http http_now() {
  std::string d = api().stats_json();
  Http h;
  h.requests = num_after(d, "requests");
  h.not_modified = num_after(d, "not_modified");
  h.validators = num_after(d, "validators_stored");
  h.transport_errors = num_after(d, "transport_errors");
  return h;
}

bool uuid_v4(const std::string &s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && strchr("89ab", s[19]);
}

// ---------------------------------------------------------------------------------------------
// A host transport of our own behind a velmora_io, for the handler table. The records are
// shared with the library by layout, so the layout is pinned here.

static_assert(sizeof(velmora_io) == 32 && offsetof(velmora_io, http_get) == 8 &&
                  offsetof(velmora_io, http_post) == 16 && offsetof(velmora_io, free_buf) == 24,
              "velmora_io layout");
static_assert(sizeof(velmora_http) == 32 && offsetof(velmora_http, abi) == 4 &&
                  offsetof(velmora_http, ctx) == 8 && offsetof(velmora_http, request) == 16 &&
                  offsetof(velmora_http, free_buf) == 24,
              "velmora_http layout");
static_assert(sizeof(velmora_io_http_ctx) == 24 &&
                  offsetof(velmora_io_http_ctx, struct_size) == 4 &&
                  offsetof(velmora_io_http_ctx, http) == 8 &&
                  offsetof(velmora_io_http_ctx, user) == 16,
              "velmora_io_http_ctx layout");
static_assert(sizeof(velmora_http_request) == 128 && offsetof(velmora_http_request, method) == 8 &&
                  offsetof(velmora_http_request, url) == 16 &&
                  offsetof(velmora_http_request, headers) == 24 &&
                  offsetof(velmora_http_request, header_count) == 32 &&
                  offsetof(velmora_http_request, body) == 40 &&
                  offsetof(velmora_http_request, body_len) == 48 &&
                  offsetof(velmora_http_request, username) == 56 &&
                  offsetof(velmora_http_request, password) == 64 &&
                  offsetof(velmora_http_request, timeout_ms) == 72 &&
                  offsetof(velmora_http_request, connect_timeout_ms) == 80 &&
                  offsetof(velmora_http_request, flags) == 88 &&
                  offsetof(velmora_http_request, stall_ms) == 96 &&
                  offsetof(velmora_http_request, on_header) == 104 &&
                  offsetof(velmora_http_request, on_body) == 112 &&
                  offsetof(velmora_http_request, user) == 120,
              "velmora_http_request layout");
static_assert(sizeof(ovrch_handler) == 48 && offsetof(ovrch_handler, caps) == 8 &&
                  offsetof(ovrch_handler, validate) == 16 && offsetof(ovrch_handler, list) == 24 &&
                  offsetof(ovrch_handler, stream_url) == 32 &&
                  offsetof(ovrch_handler, download) == 40,
              "ovrch_handler layout");
static_assert(OVRCH_OK == 0 && OVRCH_E_AUTH == -1 && OVRCH_E_NOTFOUND == -2 && OVRCH_E_RATE == -3 &&
                  OVRCH_E_NETWORK == -4 && OVRCH_E_PROTOCOL == -5 && OVRCH_E_NOTSUPPORTED == -6 &&
                  OVRCH_E_REFUSED_WRITE == -7 && OVRCH_E_CONFIG == -8 && OVRCH_E_BUFFER == -9,
              "status codes");

struct Reply {
  long status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool send_body = true;
  size_t chunk = 0;  // 0: the whole body in one call
  bool fail = false;
  bool fail_null_msg = false;
  std::string fail_msg;
  bool noise_on_success = false;  // also hand back an error text on success
};

struct Seen {
  uint32_t struct_size;
  std::string method, url;
  std::vector<std::string> headers;
  bool body_null;
  size_t body_len;
  bool user_null, pass_null;
  long timeout_ms, connect_timeout_ms, stall_ms;
  uint32_t flags;
  bool has_on_header, has_on_body;
};

struct HostNet {
  std::map<std::string, Reply> routes;
  std::vector<Seen> seen;
  std::set<void *> issued;  // error texts handed out, not yet released
  int released = 0, bad_release = 0, io_get_calls = 0, io_post_calls = 0;
};

int host_request(void *ctx, const velmora_http_request *rq, long *status, char **err) {
  HostNet *net = static_cast<HostNet *>(ctx);
  Seen s{};
  s.struct_size = rq->struct_size;
  s.method = rq->method ? rq->method : "<null>";
  s.url = rq->url ? rq->url : "<null>";
  for (size_t i = 0; i < rq->header_count; i++)
    s.headers.push_back(rq->headers[i] ? rq->headers[i] : "");
  s.body_null = rq->body == nullptr;
  s.body_len = rq->body_len;
  s.user_null = rq->username == nullptr;
  s.pass_null = rq->password == nullptr;
  s.timeout_ms = rq->timeout_ms;
  s.connect_timeout_ms = rq->connect_timeout_ms;
  s.stall_ms = rq->stall_ms;
  s.flags = rq->flags;
  s.has_on_header = rq->on_header != nullptr;
  s.has_on_body = rq->on_body != nullptr;
  net->seen.push_back(s);
  auto it = net->routes.find(s.url);
  static const Reply missing = [] {
    Reply r;
    r.status = 404;
    r.send_body = false;
    return r;
  }();
  const Reply &rp = it == net->routes.end() ? missing : it->second;
  if (rp.fail) {
    if (rp.fail_null_msg) {
      *err = nullptr;
    } else {
      *err = strdup(rp.fail_msg.c_str());
      net->issued.insert(*err);
    }
    return -1;
  }
  *status = rp.status;
  if (rp.noise_on_success) {
    *err = strdup("noise");
    net->issued.insert(*err);
  }
  if (rq->on_header) {
    std::string st = std::to_string(rp.status);
    if (rq->on_header(rq->user, ":status", st.c_str())) return 0;
    for (auto &h : rp.headers)
      if (rq->on_header(rq->user, h.first.c_str(), h.second.c_str())) return 0;
  }
  if (rp.send_body && rq->on_body) {
    size_t step = rp.chunk ? rp.chunk : rp.body.size();
    for (size_t off = 0; off < rp.body.size(); off += step) {
      size_t k = std::min(step, rp.body.size() - off);
      if (rq->on_body(rq->user, rp.body.data() + off, k)) break;
    }
  }
  return 0;
}

void host_free(void *ctx, void *p) {
  HostNet *net = static_cast<HostNet *>(ctx);
  if (net->issued.erase(p))
    net->released++;
  else
    net->bad_release++;
  free(p);
}

int host_io_get(void *ctx, const char *, char **, long *, char **) {
  // ctx is the adapter context; the HostNet sits in its user field.
  static_cast<HostNet *>(static_cast<velmora_io_http_ctx *>(ctx)->user)->io_get_calls++;
  return -1;
}

int host_io_post(void *ctx, const char *, const char *, const char *, char **, long *, char **) {
  static_cast<HostNet *>(static_cast<velmora_io_http_ctx *>(ctx)->user)->io_post_calls++;
  return -1;
}

void host_io_free(void *, void *p) { free(p); }

struct HostBackend {
  HostNet net;
  velmora_http http{};
  velmora_io_http_ctx ctx{};
  velmora_io io{};
  HostBackend() {
    http.struct_size = sizeof(velmora_http);
    http.abi = VELMORA_HTTP_ABI;
    http.ctx = &net;
    http.request = host_request;
    http.free_buf = host_free;
    ctx.magic = VELMORA_IO_HTTP_MAGIC;
    ctx.struct_size = sizeof(velmora_io_http_ctx);
    ctx.http = &http;
    ctx.user = &net;
    io.ctx = &ctx;
    io.http_get = host_io_get;
    io.http_post = host_io_post;
    io.free_buf = host_io_free;
  }
  Res list(const std::string &settings, const char *folder, int cap = 1 << 20) {
    std::vector<char> b(std::max(cap, 1));
    int rc = api().get()->list(&io, settings.c_str(), folder, cap > 0 ? b.data() : nullptr, cap);
    return fin(rc, cap > 0 ? b.data() : "");
  }
  Res validate(const std::string &settings) {
    std::vector<char> b(1 << 20);
    int rc = api().get()->validate(&io, settings.c_str(), b.data(), int(b.size()));
    return fin(rc, b.data());
  }
};

// ---------------------------------------------------------------------------------------------

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    Api &a = api();
    if (!a.so) GTEST_SKIP() << "cannot load " << OVIPTV_SO_PATH << ": " << dlerror();
    if (!a.missing.empty()) GTEST_SKIP() << "missing export " << a.missing[0];
    a.use_fake();
    a.fake_reset();
    a.cache_clear();
    a.cache_set_max_age(21600);
  }

  // The default playlist URL, learnt from the 404 message of an unscripted fetch.
  static std::string default_url() {
    static std::string url;
    if (!url.empty()) return url;
    char out[1024];
    api().list("{}", nullptr, out, sizeof out);
    std::string e = api().last_error();
    const std::string pre = "HTTP 404 from ";
    if (e.compare(0, pre.size(), pre) == 0) url = e.substr(pre.size());
    return url;
  }
};

const char *kP1 =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"one\" group-title=\"News\",News One\n"
    "http://s.test/1\n";

// ---------------------------------------------------------------------------------------------

TEST_F(Host, ExportsCarryTheVersionAndNothingInternalIsExported) {
  Api &a = api();
  EXPECT_TRUE(a.missing.empty());
  for (const char *name : {"oviptv_io_curl", "oviptv_io_fake", "velmora_http_fake",
                           "velmora_fake_set", "velmora_io_over_http", "velmora_http_of",
                           "ovplp_parse", "oviptv_fake_total_calls", "oviptv_cache_stats_get"})
    EXPECT_EQ(dlsym(a.so, name), nullptr) << name << " is exported";
}

TEST_F(Host, FreshProcessState) {
  Api &a = api();
  EXPECT_EQ(a.init_err, "");
  EXPECT_EQ(a.init_result, "");
  EXPECT_EQ(a.init_stats, stats_text(Cache{}, Http{}, 0));
  // No backend selected and no native transport.
  EXPECT_EQ(a.init_validate_rc, OVRCH_E_CONFIG);
  EXPECT_EQ(a.init_validate_err, "no velmora_io backend");
  EXPECT_EQ(a.init_validate_out, envelope("no velmora_io backend"));
  EXPECT_EQ(a.init_validate_bad_rc, OVRCH_E_CONFIG);
  EXPECT_EQ(a.init_validate_bad_err, "settings_json is not a JSON object");
  EXPECT_EQ(a.init_list_rc, OVRCH_E_CONFIG);
  EXPECT_EQ(a.init_list_err, "no velmora_io backend");
  EXPECT_EQ(a.init_stream_id_rc, OVRCH_E_CONFIG);
  EXPECT_EQ(a.init_stream_id_err, "no velmora_io backend");
  EXPECT_EQ(a.init_stream_url_rc, 0);
  EXPECT_EQ(a.init_stream_url_out, "{\"url\":\"http://x.test/live\",\"headers\":{}}");
  EXPECT_EQ(a.init_curl_rc, OVRCH_E_NOTSUPPORTED);
  EXPECT_EQ(a.init_curl_after_rc, OVRCH_E_CONFIG);
  EXPECT_EQ(a.init_curl_after_err, "no velmora_io backend");
}

TEST_F(Host, Identity) {
  Api &a = api();
  const char *e = a.last_error(), *st = a.stats_json();
  a.download(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(a.last_error(), e);
  EXPECT_EQ(a.stats_json(), st);
  const ovrch_handler *t = a.get();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(a.get(), t);
  EXPECT_STREQ(t->runtime_type, "IPTV");
  EXPECT_EQ(t->caps, 0x23u);
  EXPECT_EQ(a.runtime_type(), t->runtime_type);
  EXPECT_EQ(a.caps(), 35);
  EXPECT_STREQ(a.version(), "1.1.0");
  EXPECT_TRUE(t->validate && t->list && t->stream_url && t->download);
}

TEST_F(Host, DownloadIsRefusedWithTheEnvelopeUnderTheBufferContract) {
  Api &a = api();
  const std::string msg = "IPTV sources do not download";
  const std::string env = envelope(msg);
  const int L = int(env.size());
  struct Row {
    const char *settings, *config;
    bool null_out;
    int cap;
    const char *want;  // nullptr: buffer untouched
  } rows[] = {
      {nullptr, nullptr, false, 64, env.c_str()},
      {"{}", "{\"x\":1}", false, L + 1, env.c_str()},  // exactly fits
      {"not json", nullptr, false, L, ""},             // one byte short: empty string only
      {"{}", "{}", false, 1, ""},
      {nullptr, nullptr, false, 0, nullptr},
      {nullptr, nullptr, false, -7, nullptr},
      {"{}", nullptr, true, 64, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "cap " << r.cap << " null " << r.null_out);
    uint64_t before = num_after(a.stats_json(), "errors");
    char buf[128];
    memset(buf, 'X', sizeof buf);
    a.validate("[]", nullptr, 0);  // leave another error behind
    int rc = a.download(r.settings, r.config, r.null_out ? nullptr : buf, r.cap);
    EXPECT_EQ(rc, OVRCH_E_NOTSUPPORTED);
    EXPECT_EQ(std::string(a.last_error()), msg);
    EXPECT_EQ(std::string(a.result_json()), env);
    if (r.want) {
      EXPECT_EQ(std::string(buf), r.want);
      EXPECT_EQ(buf[strlen(r.want) + 1], 'X');
    } else {
      for (char c : buf) ASSERT_EQ(c, 'X');
    }
    EXPECT_EQ(num_after(a.stats_json(), "errors"), before + 2);
  }
  // The table entry behaves alike, whatever the backend.
  char buf[128];
  EXPECT_EQ(a.get()->download(nullptr, nullptr, nullptr, buf, sizeof buf), OVRCH_E_NOTSUPPORTED);
  EXPECT_EQ(std::string(buf), env);
  a.set_io(nullptr);
  EXPECT_EQ(a.download(nullptr, nullptr, buf, sizeof buf), OVRCH_E_NOTSUPPORTED);
  a.use_fake();
}

TEST_F(Host, AnswerBufferContract) {
  Api &a = api();
  const std::string u = "http://buf.test/p.m3u";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  Model m = build_model(kP1);
  const std::string want = expect_list(m, "/News").second;
  const std::string s = settings_for(u);
  ASSERT_TRUE(is_ok(do_list(s, "/News"), want));
  const int L = int(want.size());
  const std::string small = "output buffer too small: need " + std::to_string(L + 1) + " bytes";
  uint64_t errors = num_after(a.stats_json(), "errors");
  struct Row {
    bool null_out;
    int cap;
    int rc;
    const char *out;  // nullptr: untouched
  } rows[] = {
      {false, L + 1, 0, want.c_str()},        {false, L + 100, 0, want.c_str()},
      {false, L, OVRCH_E_BUFFER, ""},         {false, 1, OVRCH_E_BUFFER, ""},
      {false, 0, OVRCH_E_BUFFER, nullptr},    {false, -1, OVRCH_E_BUFFER, nullptr},
      {true, L + 1, OVRCH_E_BUFFER, nullptr}, {true, 0, OVRCH_E_BUFFER, nullptr},
  };
  std::vector<char> buf(L + 200);
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "cap " << r.cap << " null " << r.null_out);
    a.download(nullptr, nullptr, nullptr, 0);  // leave an error behind
    errors++;
    std::fill(buf.begin(), buf.end(), 'X');
    int rc = a.list(s.c_str(), "News", r.null_out ? nullptr : buf.data(), r.cap);
    EXPECT_EQ(rc, r.rc);
    EXPECT_EQ(std::string(a.result_json()), want);
    EXPECT_EQ(std::string(a.last_error()), r.rc ? small : "");
    if (r.out) {
      EXPECT_EQ(std::string(buf.data()), r.out);
      EXPECT_EQ(buf[strlen(r.out) + 1], 'X');
    } else {
      for (char c : buf) ASSERT_EQ(c, 'X');
    }
    // A -9 is not counted as an error.
    EXPECT_EQ(num_after(a.stats_json(), "errors"), errors);
  }
  // An error envelope that does not fit: the failure's own code, the empty string.
  const std::string env = envelope("folder not found");
  std::fill(buf.begin(), buf.end(), 'X');
  EXPECT_EQ(a.list(s.c_str(), "Nope", buf.data(), int(env.size())), OVRCH_E_NOTFOUND);
  EXPECT_EQ(std::string(buf.data()), "");
  EXPECT_EQ(buf[1], 'X');
  EXPECT_EQ(std::string(a.result_json()), env);
  EXPECT_EQ(std::string(a.last_error()), "folder not found");
  std::fill(buf.begin(), buf.end(), 'X');
  EXPECT_EQ(a.list(s.c_str(), "Nope", buf.data(), int(env.size()) + 1), OVRCH_E_NOTFOUND);
  EXPECT_EQ(std::string(buf.data()), env);
  EXPECT_EQ(num_after(a.stats_json(), "errors"), errors + 2);
}

TEST_F(Host, SettingsDocument) {
  Api &a = api();
  const std::string def = default_url();
  ASSERT_FALSE(def.empty()) << "default URL not learnt";
  EXPECT_EQ(def.compare(0, 8, "https://"), 0) << def;
  ASSERT_GE(def.size(), 24u);
  EXPECT_EQ(def.substr(def.size() - 24), "/iptv/index.category.m3u") << def;
  EXPECT_TRUE(url_is_http(def)) << def;
  ASSERT_EQ(a.fake_set(def.c_str(), 200, kP1), 0);
  const std::string ok = root_json(build_model(kP1));
  const std::string nobj = "settings_json is not a JSON object";
  const std::string nstr = "URL is not a string";
  auto bad = [](const std::string &url) {
    size_t ws = 0;  // leading white space is shown as written, the rest redacted
    while (ws < url.size() && ws < 64 && (url[ws] == ' ' || (url[ws] >= 9 && url[ws] <= 13))) ws++;
    return "URL is not an absolute http(s) URL: " + url.substr(0, ws) +
           redact_url(url.substr(ws), 512 - ws);
  };
  // Long rejected URLs: the message is cut at 399 bytes, then repaired.
  std::string long2 = "ftp://h.test/a";
  for (int i = 0; i < 300; i++) long2 += "\xC3\xA9";
  std::string long3 = "ftp://h.test/";
  for (int i = 0; i < 200; i++) long3 += "\xE2\x82\xAC";
  auto cut = [&](const std::string &url) { return sanitize(bad(url).substr(0, 399)); };
  struct Row {
    const char *settings;
    int rc;
    std::string msg;  // empty: the default playlist's root
  } rows[] = {
      {nullptr, -8, "settings_json is NULL"},
      {"", -8, nobj},
      {"[]", -8, nobj},
      {"null", -8, nobj},
      {"\"s\"", -8, nobj},
      {"42", -8, nobj},
      {"nope", -8, nobj},
      {"{} x", -8, nobj},
      {"{}{}", -8, nobj},
      {"{\"a\":1,}", -8, nobj},                        // trailing comma
      {"/*c*/{}", -8, nobj},                           // comment
      {"{'URL':'http://h/'}", -8, nobj},               // single quotes
      {"{\"URL\":\"http://h.test/\xFF\"}", -8, nobj},  // invalid UTF-8 in the settings
      {"{\"URL\":1}", -8, nstr},
      {"{\"URL\":true}", -8, nstr},
      {"{\"URL\":[]}", -8, nstr},
      {"{\"URL\":{}}", -8, nstr},
      {"{\"URL\":1.5}", -8, nstr},
      {"{\"URL\":5,\"URL\":\"http://h.test/\"}", -8, nstr},  // the first one counts
      {"{\"URL\":\"ftp://h.test/p\"}", -8, bad("ftp://h.test/p")},
      {"{\"URL\":\"http:h.test/p\"}", -8, bad("http:h.test/p")},
      {"{\"URL\":\"http:/h.test/p\"}", -8, bad("http:/h.test/p")},
      {"{\"URL\":\"http://\"}", -8, bad("http://")},
      {"{\"URL\":\"http:///p\"}", -8, bad("http:///p")},
      {"{\"URL\":\"http://a b/p\"}", -8, bad("http://a b/p")},
      {"{\"URL\":\" http://h.test/p\"}", -8, bad(" http://h.test/p")},
      {"{\"URL\":\"http://h.test/\\tp\"}", -8, bad("http://h.test/\tp")},
      {"{\"URL\":\"http://h.test/\x7f\"}", -8, bad("http://h.test/\x7f")},
      {"{\"URL\":\"httpx://h.test/\"}", -8, bad("httpx://h.test/")},
      {"{\"URL\":\"h://h.test/\"}", -8, bad("h://h.test/")},
      {"{\"URL\":\"/iptv/index.m3u\"}", -8, bad("/iptv/index.m3u")},
      {"{\"URL\":\"ftp://user:pw@h.test:21/p?q=1#f\"}", -8,
       "URL is not an absolute http(s) URL: ftp://h.test:21/p?<redacted>"},
      // Whatever stands before an "@" is taken for user-info, whatever the scheme.
      {"{\"URL\":\"mailto:a@b.test\"}", -8, "URL is not an absolute http(s) URL: mailto:b.test"},
      {"{}", 0, ""},
      {" \n{}\t ", 0, ""},
      {"{\"URL\":null}", 0, ""},
      {"{\"URL\":\"\"}", 0, ""},
      {"{\"url\":\"ftp://ignored\"}", 0, ""},  // the name is matched with case
      {"{\"Url\":5}", 0, ""},
      {"{\"URL\":\"HTTPS://H.TEST/P\"}", -2, "HTTP 404 from HTTPS://H.TEST/P"},
      {"{\"URL\":\"hTTp://h.test:8080\"}", -2, "HTTP 404 from hTTp://h.test:8080"},
      {"{\"URL\":\"http://dup.test/a\",\"URL\":5}", -2, "HTTP 404 from http://dup.test/a"},
      {"{\"URL\":\"http://h.test/a b\"}", -2, "HTTP 404 from http://h.test/a b"},
  };
  std::string s2 = settings_for(long2), s3 = settings_for(long3);
  for (const Row &r : rows) {
    const char *st = r.settings;
    const std::string &msg = r.msg;
    SCOPED_TRACE(st ? st : "(null)");
    for (int op = 0; op < 3; op++) {
      SCOPED_TRACE(op);
      Res res;
      if (op == 0) {
        auto &b = bigbuf();
        res = fin(a.list(st, nullptr, b.data(), int(b.size())), b.data());
      } else if (op == 1) {
        res = do_stream(st, "{\"id\":\"0123456789abcdef\"}");
        if (r.rc == 0) {
          // Settings are fine: the id is simply not in the playlist.
          EXPECT_TRUE(is_err(res, -2, "entry id not found"));
          continue;
        }
      } else {
        res = do_validate(st);
        if (r.rc == 0) {
          EXPECT_EQ(res.rc, 0) << res.err;
          continue;
        }
      }
      if (r.rc == 0)
        EXPECT_TRUE(is_ok(res, ok));
      else
        EXPECT_TRUE(is_err(res, r.rc, msg));
    }
  }
  // Cut in the middle of a two-byte and of a three-byte character.
  std::string m2 = cut(long2), m3 = cut(long3);
  EXPECT_EQ(m2.back(), '?');
  EXPECT_EQ(m3.substr(m3.size() - 2), "??");
  EXPECT_TRUE(is_err(do_list(s2, nullptr), -8, m2));
  EXPECT_TRUE(is_err(do_list(s3, nullptr), -8, m3));
}

// Compares an answer holding one new identifier with a template that marks it as @ID@.
::testing::AssertionResult is_ok_with_id(const Res &r, const std::string &tmpl, std::string *id) {
  if (r.rc != 0) return ::testing::AssertionFailure() << "rc " << r.rc << " err " << r.err;
  size_t at = tmpl.find("@ID@");
  if (at == std::string::npos) return is_ok(r, tmpl);
  std::string pre = tmpl.substr(0, at), post = tmpl.substr(at + 4);
  if (r.out.size() != pre.size() + 36 + post.size() || r.out.compare(0, pre.size(), pre) ||
      r.out.compare(pre.size() + 36, std::string::npos, post))
    return ::testing::AssertionFailure() << "out\n  got  " << r.out << "\n  want " << tmpl;
  *id = r.out.substr(pre.size(), 36);
  if (!uuid_v4(*id)) return ::testing::AssertionFailure() << "not a v4 UUID: " << *id;
  if (r.result != r.out) return ::testing::AssertionFailure() << "result_json " << r.result;
  if (!r.err.empty()) return ::testing::AssertionFailure() << "last error " << r.err;
  return ::testing::AssertionSuccess();
}

TEST_F(Host, ValidateCompletesTheSettings) {
  Api &a = api();
  const std::string def = default_url();
  ASSERT_FALSE(def.empty());
  const std::string u = "http://val.test/p.m3u";
  ASSERT_EQ(a.fake_set(def.c_str(), 200, kP1), 0);
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  const std::string U = J(u), D = J(def);
  struct Row {
    std::string settings, want;
  } rows[] = {
      {"{}", "{\"RuntimeType\":\"IPTV\",\"URL\":" + D + ",\"ID\":\"@ID@\"}"},
      {"{\"URL\":" + U + ",\"ID\":\"abc\"}",
       "{\"URL\":" + U + ",\"ID\":\"abc\",\"RuntimeType\":\"IPTV\"}"},
      {"{\"RuntimeType\":\"x\",\"URL\":" + U + ",\"a\":1,\"RuntimeType\":{\"y\":2}}",
       "{\"URL\":" + U + ",\"a\":1,\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{\"ID\":null,\"URL\":" + U + "}",
       "{\"URL\":" + U + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{\"ID\":\"\",\"URL\":null,\"k\":0}",
       "{\"k\":0,\"RuntimeType\":\"IPTV\",\"URL\":" + D + ",\"ID\":\"@ID@\"}"},
      {"{\"URL\":" + U + ",\"ID\":42}", "{\"URL\":" + U + ",\"ID\":42,\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":\"x\",\"URL\":" + U + ",\"ID\":null}",  // the first "ID" decides
       "{\"ID\":\"x\",\"URL\":" + U + ",\"ID\":null,\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":null,\"URL\":" + U + ",\"ID\":\"x\"}",
       "{\"URL\":" + U + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{\"ID\":{\"k\":[1]},\"URL\":" + U + "}",
       "{\"ID\":{\"k\":[1]},\"URL\":" + U + ",\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":false,\"URL\":" + U + "}",
       "{\"ID\":false,\"URL\":" + U + ",\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":[],\"URL\":" + U + "}", "{\"ID\":[],\"URL\":" + U + ",\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":\" \",\"URL\":" + U + "}",
       "{\"ID\":\" \",\"URL\":" + U + ",\"RuntimeType\":\"IPTV\"}"},
      {"{\"URL\":" + U + ",\"id\":\"lower\"}",
       "{\"URL\":" + U + ",\"id\":\"lower\",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{\"url\":\"http://ignored\",\"URL\":" + U + ",\"runtimetype\":1}",
       "{\"url\":\"http://ignored\",\"URL\":" + U +
           ",\"runtimetype\":1,\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{ \"URL\" : \"\" , \"x\" : [ 1 , { \"b\" : [ true , false , null ] } ] ,"
       " \"s\" : \"\\u00e9\\/\\n\\u001f\\\"\\\\\" , \"n\" : -5 , \"e\":{} , \"ea\":[] }",
       "{\"x\":[1,{\"b\":[true,false,null]}],\"s\":\"\xC3\xA9/\\n\\u001F\\\"\\\\\",\"n\":-5,"
       "\"e\":{},\"ea\":[],\"RuntimeType\":\"IPTV\",\"URL\":" +
           D + ",\"ID\":\"@ID@\"}"},
      {"{\"URL\":" + U +
           ",\"ID\":\"keep\",\"URL\":null}",  // the first URL decides; nothing removed
       "{\"URL\":" + U + ",\"ID\":\"keep\",\"URL\":null,\"RuntimeType\":\"IPTV\"}"},
      {"{\"o\":{\"RuntimeType\":\"x\",\"ID\":null,\"URL\":1},\"URL\":" + U +
           ",\"ID\":\"k\"}",  // nested members untouched
       "{\"o\":{\"RuntimeType\":\"x\",\"ID\":null,\"URL\":1},\"URL\":" + U +
           ",\"ID\":\"k\",\"RuntimeType\":\"IPTV\"}"},
      {"{\"URL\":null,\"ID\":\"keep\",\"URL\":" + U + "}",
       "{\"ID\":\"keep\",\"RuntimeType\":\"IPTV\",\"URL\":" + D + "}"},
  };
  std::set<std::string> ids;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.settings);
    std::string id;
    EXPECT_TRUE(is_ok_with_id(do_validate(r.settings.c_str()), r.want, &id));
    if (!id.empty()) {
      EXPECT_TRUE(ids.insert(id).second) << "repeated identifier " << id;
    }
  }
  // Two validations of the same settings: two identifiers.
  std::string id1, id2;
  const std::string t = "{\"URL\":" + U + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}";
  EXPECT_TRUE(is_ok_with_id(do_validate(settings_for(u).c_str()), t, &id1));
  EXPECT_TRUE(is_ok_with_id(do_validate(settings_for(u).c_str()), t, &id2));
  EXPECT_NE(id1, id2);
  // Validate always asks the server again.
  EXPECT_EQ(a.fake_calls(u.c_str()), int(sizeof rows / sizeof rows[0]) - 4 + 2);
}

TEST_F(Host, ValidateFailures) {
  Api &a = api();
  struct Row {
    int status;
    const char *body;  // nullptr: a transport failure with `fail` as its message
    const char *fail;
    int rc;
    std::string msg;  // %s stands for the redacted URL
  } rows[] = {
      {200, "#EXTM3U\n", nullptr, -5, "playlist has no playable entries (0 skipped)"},
      {200,
       "#EXTM3U\n#EXTINF:-1,a\nrel/a\n#EXTINF:-1,b\n\n#EXTINF:-1,\nhttp://h.test/c\n"
       "#EXTINF:-1 tvg-name=\"\",\nhttp://h.test/d\nbare/e\n",
       nullptr, -5, "playlist has no playable entries (4 skipped)"},
      {404, kP1, nullptr, -2, "HTTP 404 from %s"},
      {410, kP1, nullptr, -2, "HTTP 410 from %s"},
      {401, kP1, nullptr, -1, "HTTP 401 from %s"},
      {403, "", nullptr, -1, "HTTP 403 from %s"},
      {429, kP1, nullptr, -3, "HTTP 429 from %s"},
      {408, kP1, nullptr, -4, "HTTP 408 from %s"},
      {500, kP1, nullptr, -4, "HTTP 500 from %s"},
      {599, kP1, nullptr, -4, "HTTP 599 from %s"},
      {402, kP1, nullptr, -5, "HTTP 402 from %s"},
      {405, kP1, nullptr, -5, "HTTP 405 from %s"},
      {418, kP1, nullptr, -5, "HTTP 418 from %s"},
      {600, kP1, nullptr, -5, "HTTP 600 from %s"},
      {199, kP1, nullptr, -5, "HTTP 199 from %s"},
      {304, kP1, nullptr, -5, "HTTP 304 from %s"},  // no validator remembered
      {302, kP1, nullptr, -5, "HTTP 302 from %s"},  // no Location
      {301, kP1, nullptr, -5, "HTTP 301 from %s"},
      {200, "", nullptr, -5, "empty body from %s"},
      {200, "hello", nullptr, -5, "not an M3U playlist: unknown playlist format"},
      {200, "\v#EXTM3U\n#EXTINF:-1,a\nrtmp://h.test/a\n", nullptr, -5,
       "not an M3U playlist: unknown playlist format"},
      {200, "A,http://h.test/a\nB,http://h.test/b\n", nullptr, -5,
       "not an M3U playlist (detected streaming-list)"},
      {200, "#extm3u\n#EXTINF:-1,a\nhttp://h.test/a\n", nullptr, -5,
       "not an M3U playlist (detected streaming-list)"},
      {200, "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", nullptr, -5,
       "not an M3U playlist (detected cue)"},
      {200, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg.ts\n", nullptr, -5,
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {200, "#EXTM3U\n#EXTINF:-1,a\nhttp://h.test/a\n#EXT-X-ENDLIST\n", nullptr, -5,
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {0, nullptr, "boom", -4, "network: boom (%s)"},
      {0, nullptr, nullptr, -4, "network: fake: transport failure (%s)"},
      {-1, kP1, nullptr, -5, "HTTP -1 from %s"},
      {0, kP1, nullptr, -4, "HTTP 0 from %s"},
      {1000, kP1, nullptr, -5, "HTTP 1000 from %s"},
      {204, kP1, nullptr, 0, ""},
      {299, kP1, nullptr, 0, ""},
  };
  int i = 0;
  for (const Row &r : rows) {
    std::string u = "http://vf" + std::to_string(i++) + ".test/list.m3u";
    SCOPED_TRACE(u);
    if (r.body)
      ASSERT_EQ(a.fake_set(u.c_str(), r.status, r.body), 0);
    else
      ASSERT_EQ(a.fake_fail(u.c_str(), r.fail), 0);
    std::string msg = r.msg;
    size_t p = msg.find("%s");
    if (p != std::string::npos) msg.replace(p, 2, redact_url(u));
    Res res = do_validate(settings_for(u).c_str());
    if (r.rc == 0) {
      std::string id;
      EXPECT_TRUE(is_ok_with_id(
          res, "{\"URL\":" + J(u) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}", &id));
    } else {
      EXPECT_TRUE(is_err(res, r.rc, msg));
    }
    // The same failure through list.
    Res l = do_list(settings_for(u), nullptr);
    if (r.rc == 0)
      EXPECT_TRUE(is_ok(l, root_json(build_model(r.body))));
    else if (msg.compare(0, 8, "playlist") == 0)
      EXPECT_TRUE(is_ok(l, "[]"));
    else
      EXPECT_TRUE(is_err(l, r.rc, msg));
  }
}

// Builds a channel object by hand, field by field, for the hand-checked list cases.
std::string chan_obj(const std::string &id, const std::string &name, const std::string &group,
                     const std::string &tvg_id, const std::string &tvg_name,
                     const std::string &logo, const std::string &url) {
  std::string path = group.empty() ? "/" + id : "/" + group + "/" + id;
  return "{\"id\":\"" + id + "\",\"name\":" + J(name) + ",\"path\":" + J(path) +
         ",\"folder\":false,\"is_folder\":false,\"size\":-1,\"group\":" + J(group) +
         ",\"tvg_id\":" + J(tvg_id) + ",\"tvg_name\":" + J(tvg_name) + ",\"tvg_logo\":" + J(logo) +
         ",\"stream_url\":" + J(url) + "}";
}

std::string id_of(const std::string &loc, const std::string &tvg_id) {
  return hex16(fnv(tvg_id, fnv("\x1f", fnv(loc))));
}

TEST_F(Host, ListOfAGroupedPlaylist) {
  Api &a = api();
  const std::string u = "http://grouped.test/p.m3u";
  const char *body =
      "#EXTM3U x-tvg-url=\"http://epg.test/\"\n"
      "#EXTINF:-1 tvg-id=\"n1\" tvg-name=\"News One\" tvg-logo=\"http://l.test/1.png\" "
      "group-title=\"News\",News One\n"
      "http://s.test/1\n"
      "#EXTINF:-1 group-title=\"A/B\",Slash/Name\tTab\x01\x7f\n"
      "http://s.test/2\n"
      "#EXTINF:-1,No Group\n"
      "http://s.test/3\n"
      "#EXTINF:-1 group-title=\"root\",R\n"
      "http://s.test/4\n"
      "#EXTINF:-1 group-title=\"News\",News Again\n"
      "http://s.test/1\n"
      "#EXTINF:-1 tvg-id=\"n1\" group-title=\"News\",Dup Of First\n"
      "http://s.test/1\n"
      "#EXTINF:-1 tvg-id=\"n1\" group-title=\"Other\",In Other Too\n"
      "http://s.test/1\n"
      "#EXTINF:-1 tvg-name=\"From TvgName\" group-title=\"news\",\n"
      "http://s.test/5\n"
      "#EXTINF:-1 group-title=\"Kids\tTV\",K\n"
      "http://s.test/6\n"
      "#EXTINF:-1 group-title=\"/lead\",L\n"
      "http://s.test/7\n"
      "#EXTINF:-1 group-title=\"ROOT\",Upper\n"
      "http://s.test/8\n";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, body), 0);
  const std::string S = settings_for(u);
  const std::string i1 = id_of("http://s.test/1", "n1"), i2 = id_of("http://s.test/2", ""),
                    i3 = id_of("http://s.test/3", ""), i4 = id_of("http://s.test/4", ""),
                    i1b = id_of("http://s.test/1", ""), i5 = id_of("http://s.test/5", ""),
                    i6 = id_of("http://s.test/6", ""), i7 = id_of("http://s.test/7", ""),
                    i8 = id_of("http://s.test/8", "");
  auto folder = [](const std::string &name, const std::string &shown, int n) {
    return "{\"id\":" + J("/" + name) + ",\"name\":" + J(shown) + ",\"path\":" + J("/" + name) +
           ",\"folder\":true,\"is_folder\":true,\"size\":-1,\"count\":" + std::to_string(n) + "}";
  };
  const std::string root =
      "[" + folder("News", "News", 2) + "," +
      folder("A/B",
             "A\xE2\x88\x95"
             "B",
             1) +
      "," + folder("Other", "Other", 2) + "," + folder("root", "root", 1) + "," +
      folder("news", "news", 1) + "," + folder("Kids\tTV", "Kids TV", 1) + "," +
      folder("/lead", "\xE2\x88\x95lead", 1) + "," + folder("ROOT", "ROOT", 1) + "]";
  const std::string news =
      "[" +
      chan_obj(i1, "News One", "News", "n1", "News One", "http://l.test/1.png", "http://s.test/1") +
      "," + chan_obj(i1b, "News Again", "News", "", "", "", "http://s.test/1") + "]";
  const std::string ab =
      "[" + chan_obj(i2, "Slash\xE2\x88\x95Name Tab  ", "A/B", "", "", "", "http://s.test/2") + "]";
  const std::string other =
      "[" + chan_obj(i3, "No Group", "Other", "", "", "", "http://s.test/3") + "," +
      chan_obj(i1, "In Other Too", "Other", "n1", "", "", "http://s.test/1") + "]";
  const std::string rootg = "[" + chan_obj(i4, "R", "root", "", "", "", "http://s.test/4") + "]";
  const std::string lnews =
      "[" + chan_obj(i5, "From TvgName", "news", "", "From TvgName", "", "http://s.test/5") + "]";
  const std::string kids = "[" + chan_obj(i6, "K", "Kids\tTV", "", "", "", "http://s.test/6") + "]";
  const std::string lead = "[" + chan_obj(i7, "L", "/lead", "", "", "", "http://s.test/7") + "]";
  const std::string upper =
      "[" + chan_obj(i8, "Upper", "ROOT", "", "", "", "http://s.test/8") + "]";
  struct Row {
    const char *folder;
    std::string want;  // empty: folder not found
  } rows[] = {
      {nullptr, root},
      {"", root},
      {"/", root},
      {"root", root},
      {"/News", news},
      {"News", news},
      {"/A/B", ab},
      {"A/B", ab},
      {"/Other", other},
      {"Other", other},
      {"/root", rootg},
      {"/news", lnews},
      {"news", lnews},
      {"Kids\tTV", kids},
      {"/Kids\tTV", kids},
      {"//lead", lead},
      {"/lead", lead},
      {"ROOT", upper},
      {"/ROOT", upper},
      {"/Root", ""},
      {"NEWS", ""},
      {"/News/", ""},
      {" News", ""},
      {"//News", ""},
      {"/A\xE2\x88\x95"
       "B",
       ""},
      {"Nothing", ""},
      {"Kids TV", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.folder ? r.folder : "(null)");
    Res res = do_list(S, r.folder);
    if (r.want.empty())
      EXPECT_TRUE(is_err(res, -2, "folder not found"));
    else
      EXPECT_TRUE(is_ok(res, r.want));
    // The model of this file agrees with the hand-made answer.
    auto m = expect_list(build_model(body), r.folder);
    EXPECT_EQ(m.first ? m.second : "", r.want);
  }
  // One fetch for all of these: the entry is fresh.
  EXPECT_EQ(a.fake_calls(u.c_str()), 1);
}

TEST_F(Host, ListOfAFlatPlaylist) {
  Api &a = api();
  const std::string u = "http://flat.test/p.m3u";
  const char *body =
      "\xEF\xBB\xBF#EXTM3U\r\n"
      "#EXTINF:-1 tvg-id=\"t\" tvg-logo=\"http://l.test/a.png\" group-title=\"\",Alpha\r\n"
      "http://s.test/a\r\n"
      "\r\n"
      "#EXTINF:-1,\r\n"  // no title and no tvg-name: skipped
      "http://s.test/skip\r\n"
      "http://s.test/bare\r\n"  // no #EXTINF: no title, skipped
      "#EXTINF:-1 tvg-name=\"Beta\",\r\n"
      "udp://@239.0.0.1:1234\r\n"
      "#EXTINF:-1,Gamma\xED\xA0\x80\xC0\x80\r\n"
      "http://s.test/\xF4\x90\x80\x80g\r\n"
      "#EXTINF:-1,Alpha again\r\n"
      "#EXTINF:-1 tvg-id=\"t\",Alpha dup\r\n"  // replaces the pending entry
      "http://s.test/a";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, body), 0);
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string gloc = "http://s.test/" + fffd + fffd + fffd + fffd + "g";
  const std::string want =
      "[" +
      chan_obj(id_of("http://s.test/a", "t"), "Alpha", "", "t", "", "http://l.test/a.png",
               "http://s.test/a") +
      "," +
      chan_obj(id_of("udp://@239.0.0.1:1234", ""), "Beta", "", "", "Beta", "",
               "udp://@239.0.0.1:1234") +
      "," +
      chan_obj(id_of(gloc, ""), "Gamma" + fffd + fffd + fffd + fffd + fffd, "", "", "", "",
               gloc) +
      "]";  // the second "t" entry is a duplicate of the first and is listed nowhere
  const std::string S = settings_for(u);
  for (const char *f : {(const char *)nullptr, "", "/", "root"})
    EXPECT_TRUE(is_ok(do_list(S, f), want));
  EXPECT_EQ(root_json(build_model(body)), want);
  for (const char *f : {"/Other", "Other", "ROOT", "/root", "x",
                        "/"
                        "Alpha"})
    EXPECT_TRUE(is_err(do_list(S, f), -2, "folder not found")) << f;
}

TEST_F(Host, ListDisplayNamesAroundTheLocalBuffer) {
  Api &a = api();
  const std::string u = "http://names.test/p.m3u";
  std::string n511 = std::string(170, '/') + "a";  // 511 bytes once shown
  std::string n512 = std::string(170, '/') + "ab";
  std::string big(3000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = '/';
  std::string body = "#EXTM3U\n";
  for (const std::string &n : {n511, n512, big})
    body += "#EXTINF:-1 group-title=\"" + n + "\"," + n + "\nhttp://s.test/" +
            std::to_string(n.size()) + "\n";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, body.c_str()), 0);
  Model m = build_model(body);
  ASSERT_EQ(m.g.size(), 3u);
  EXPECT_EQ(seg(n511).size(), 511u);
  EXPECT_EQ(seg(n512).size(), 512u);
  EXPECT_TRUE(is_ok(do_list(settings_for(u), nullptr), root_json(m)));
  for (const Group &g : m.g)
    EXPECT_TRUE(is_ok(do_list(settings_for(u), ("/" + g.name).c_str()), members_json(m, g)));
}

TEST_F(Host, ListOfALargeGroupNeedsALargeBuffer) {
  Api &a = api();
  const std::string u = "http://large.test/p.m3u";
  std::string body = "#EXTM3U\n";
  for (int i = 0; i < 3000; i++)
    body += "#EXTINF:-1 tvg-id=\"id" + std::to_string(i) + "\" group-title=\"G\",Channel " +
            std::to_string(i) + "\nhttp://s.test/" + std::to_string(i) + ".m3u8\n";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, body.c_str()), 0);
  Model m = build_model(body);
  std::string want = members_json(m, m.g[0]);
  char small[4096];
  memset(small, 'X', sizeof small);
  EXPECT_EQ(a.list(settings_for(u).c_str(), "G", small, sizeof small), OVRCH_E_BUFFER);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], 'X');
  EXPECT_EQ(std::string(a.result_json()), want);
  EXPECT_EQ(std::string(a.last_error()),
            "output buffer too small: need " + std::to_string(want.size() + 1) + " bytes");
  EXPECT_TRUE(is_ok(do_list(settings_for(u), "/G"), want));
}

TEST_F(Host, StreamUrlResolution) {
  Api &a = api();
  const std::string u = "http://stream.test/p.m3u";
  const char *body =
      "#EXTM3U\n"
      "#EXTVLCOPT:http-user-agent=UA1\n"
      "#EXTINF:-1 tvg-id=\"a\" group-title=\"G1\",Chan A\n"
      "#EXTVLCOPT:http-referrer=http://ref.test/a\n"
      "http://s.test/a\n"
      "#EXTINF:-1 http-referrer=\"http://ref.test/b\" group-title=\"G1\",Chan B\n"
      "http://s.test/b\n"
      "#EXTINF:-1 http-user-agent=\"AttrUA\" http-referer=\"http://ref.test/c\" "
      "group-title=\"G1\",Chan C\n"
      "  #extvlcopt : HTTP-User-Agent = \"Quoted UA\"  \n"
      "http://s.test/c\n"
      "#EXTINF:-1 http-user-agent=\"AttrD\" group-title=\"G1\",Chan D\n"
      "#EXTVLCOPT:http-user-agent=\n"
      "#EXTVLCOPT:http-user-agent=first\n"
      "#EXTVLCOPT:http-user-agent=second\n"
      "#EXTVLCOPT:http-referer=\"\"\n"
      "http://s.test/d\n"
      "#EXTINF:-1 tvg-id=\"x\" group-title=\"G1\" http-user-agent=\"one\",X1\n"
      "http://s.test/x\n"
      "#EXTINF:-1 tvg-id=\"x\" group-title=\"G2\" http-user-agent=\"two\",X2\n"
      "http://s.test/x\n"
      "#EXTINF:-1 group-title=\"G2\",Plain\n"
      "http://s.test/plain\n";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, body), 0);
  Model m = build_model(body);
  ASSERT_EQ(m.ch.size(), 7u);
  const std::string S = settings_for(u);
  const std::string ia = id_of("http://s.test/a", "a"), ib = id_of("http://s.test/b", ""),
                    ic = id_of("http://s.test/c", ""), idd = id_of("http://s.test/d", ""),
                    ix = id_of("http://s.test/x", "x"), ip = id_of("http://s.test/plain", "");
  auto upper = [](std::string s) {
    for (char &c : s) c = char(toupper((unsigned char)c));
    return s;
  };
  auto E = [](const std::string &id) { return "{\"id\":\"" + id + "\"}"; };
  std::string decoy = channel_json(m, m.ch[0]);
  decoy.replace(decoy.find("http://s.test/a"), 15, "http://decoy.test/x");
  const std::string nf = "entry id not found";
  const std::string neither = "entry_json has neither id nor an absolute stream_url";
  const std::string nobj = "entry_json is not a JSON object";
  struct Row {
    const char *settings;  // "S": the playlist above
    std::string entry;
    bool null_entry;
    int rc;
    std::string want;  // answer, or message
  } rows[] = {
      {"S", E(ia), false, 0, stream_json("http://s.test/a", "UA1", "http://ref.test/a")},
      {"S", E(upper(ia)), false, 0, stream_json("http://s.test/a", "UA1", "http://ref.test/a")},
      {"S", E(ib), false, 0, stream_json("http://s.test/b", "", "http://ref.test/b")},
      {"S", E(ic), false, 0, stream_json("http://s.test/c", "Quoted UA", "http://ref.test/c")},
      {"S", E(idd), false, 0, stream_json("http://s.test/d", "second", "")},
      {"S", E(ix), false, 0, stream_json("http://s.test/x", "one", "")},  // first of the two
      {"S", E(ip), false, 0, stream_json("http://s.test/plain", "", "")},
      {"S", channel_json(m, m.ch[1]), false, 0,
       stream_json("http://s.test/b", "", "http://ref.test/b")},
      {"S", decoy, false, 0, stream_json("http://s.test/a", "UA1", "http://ref.test/a")},
      {"S", "{\"id\":" + J(ia) + ",\"id\":5}", false, 0,
       stream_json("http://s.test/a", "UA1", "http://ref.test/a")},
      {"S", "{\"id\":5,\"id\":" + J(ia) + ",\"stream_url\":\"http://o.test/5\"}", false, 0,
       stream_json("http://o.test/5", "", "")},
      {"S", "{\"id\":null,\"url\":\"http://o.test/n\"}", false, 0,
       stream_json("http://o.test/n", "", "")},
      {"S", "{\"id\":\"0000000000000000\"}", false, -2, nf},
      {"S", E(ia.substr(1)), false, -2, nf},
      {"S", E(ia + "0"), false, -2, nf},
      {"S", "{\"id\":\"" + ia.substr(0, 15) + "g\",\"stream_url\":\"http://o.test/1\"}", false, -2,
       nf},
      {"S", "{\"id\":\"\",\"stream_url\":\"http://o.test/1\"}", false, -2, nf},
      {"S", "{\"id\":\" " + ia.substr(1) + "\"}", false, -2, nf},
      {"S", "{\"id\":\"0x" + ia.substr(2) + "\"}", false, -2, nf},
      {"S", "{\"id\":\"+" + ia.substr(1) + "\"}", false, -2, nf},
      {"S", "{\"id\":\"-" + ia.substr(1) + "\"}", false, -2, nf},
      {nullptr, "{\"id\":\"abc\"}", false, -2, nf},  // refused before the settings are read
      {nullptr, E(ia), false, -8, "settings_json is NULL"},
      {"nope", E(ia), false, -8, "settings_json is not a JSON object"},
      {"{\"URL\":\"ftp://h.test/p\"}", E(ia), false, -8,
       "URL is not an absolute http(s) URL: ftp://h.test/p"},
      {"{\"URL\":\"http://unscripted.test/p?k=v\"}", E(ia), false, -2,
       "HTTP 404 from http://unscripted.test/p?<redacted>"},
      {"nope", "{\"stream_url\":\"http://o.test/s\"}", false, 0,
       stream_json("http://o.test/s", "", "")},
      {"S", "{\"url\":\"rtsp://cam.test/1\"}", false, 0, stream_json("rtsp://cam.test/1", "", "")},
      {"S", "{\"stream_url\":\"mailto:a@b.test\"}", false, 0,
       stream_json("mailto:a@b.test", "", "")},
      {"S", "{\"stream_url\":\"http://h.test/a b\"}", false, 0,
       stream_json("http://h.test/a b", "", "")},
      {"S", "{\"stream_url\":5,\"url\":\"http://o.test/u\"}", false, 0,
       stream_json("http://o.test/u", "", "")},
      {"S", "{\"url\":\"http://o.test/u\",\"stream_url\":\"http://o.test/s\"}", false, 0,
       stream_json("http://o.test/s", "", "")},
      {"S", "{\"Stream_URL\":\"http://o.test/s\",\"url\":\"x:y\"}", false, 0,
       stream_json("x:y", "", "")},
      {"S", "{\"stream_url\":\"rel/x\",\"url\":\"http://o.test/u\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"rel\",\"stream_url\":\"http://o.test/s\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"http://\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"http://a b/\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"http://h.test/\\u0001\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"http:\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"1http://h.test/\"}", false, -8, neither},
      {"S", "{}", false, -8, neither},
      {"S", "{\"URL\":\"http://o.test/\"}", false, -8, neither},
      {"S", "", true, -8, nobj},
      {nullptr, "", false, -8, nobj},
      {"nope", "[]", false, -8, nobj},
      {"S", "null", false, -8, nobj},
      {"S", "\"http://o.test/\"", false, -8, nobj},
      {"S", "{\"stream_url\":\"http://o.test/\"} x", false, -8, nobj},
      {"S", "{\"stream_url\":\"http://o.test/\",}", false, -8, nobj},
      {"S", "{\"stream_url\":\"http://o.test/\xC0\"}", false, -8, nobj},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.entry);
    std::string st = r.settings && !strcmp(r.settings, "S") ? S : r.settings ? r.settings : "";
    Res res =
        do_stream(r.settings ? st.c_str() : nullptr, r.null_entry ? nullptr : r.entry.c_str());
    if (r.rc == 0)
      EXPECT_TRUE(is_ok(res, r.want));
    else
      EXPECT_TRUE(is_err(res, r.rc, r.want));
  }
  // The model agrees on every channel, and only one fetch served all of the above.
  for (const Chan &c : m.ch) {
    const Chan *f = first_with_id(m, c.id);
    EXPECT_TRUE(
        is_ok(do_stream(S.c_str(), E(hex16(c.id)).c_str()), stream_json(f->url, f->ua, f->ref)));
  }
  EXPECT_EQ(a.fake_calls(u.c_str()), 1);
  // A reloaded playlist without the channel: its id is gone.
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  ASSERT_EQ(do_validate(S.c_str()).rc, 0);
  EXPECT_TRUE(is_err(do_stream(S.c_str(), E(ia).c_str()), -2, nf));
  EXPECT_TRUE(is_ok(do_stream(S.c_str(), E(id_of("http://s.test/1", "one")).c_str()),
                    stream_json("http://s.test/1", "", "")));
}

TEST_F(Host, StreamUrlNeedsNoBackendForItsOwnUrl) {
  Api &a = api();
  a.set_io(nullptr);
  EXPECT_TRUE(is_ok(do_stream(nullptr, "{\"stream_url\":\"http://o.test/s\",\"id\":1}"),
                    stream_json("http://o.test/s", "", "")));
  EXPECT_TRUE(is_ok(do_stream("{\"URL\":5}", "{\"url\":\"rtmp://o.test/s\"}"),
                    stream_json("rtmp://o.test/s", "", "")));
  EXPECT_TRUE(
      is_err(do_stream("{}", "{\"id\":\"0123456789ABCDEF\"}"), -8, "no velmora_io backend"));
  EXPECT_TRUE(
      is_err(do_stream("{\"URL\":5}", "{\"id\":\"0123456789ABCDEF\"}"), -8, "URL is not a string"));
  EXPECT_TRUE(
      is_ok(fin(a.get()->stream_url(nullptr, nullptr, "{\"stream_url\":\"http://o.test/t\"}",
                                    bigbuf().data(), 4096),
                bigbuf().data()),
            stream_json("http://o.test/t", "", "")));
  a.use_fake();
}

// Random playlists: titles with slashes, tabs, controls, commas and repaired bytes; groups by
// attribute and by #EXTGRP; options before and after #EXTINF; duplicates; skipped entries.
std::string gen_playlist(std::mt19937 &r, int n) {
  auto pick = [&](std::initializer_list<const char *> l) {
    return std::string(*(l.begin() + r() % l.size()));
  };
  std::string eol = pick({"\n", "\r\n", "\r", "\n"});
  bool grouped = r() % 4 != 0;
  std::string t =
      pick({"", "\n", " \t\n"}) + "#EXTM3U" + pick({"", " url-tvg=\"http://e.test/\""}) + eol;
  std::vector<std::string> locs;
  for (int i = 0; i < n; i++) {
    std::string title;
    int parts = r() % 4;
    for (int k = 0; k < parts; k++)
      title += pick({"Chan", "/", "\t", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7f",
                     "\x01", " x ", "Y", "\xED\xA0\x80", "\xC0\x80", "a,b", "\"q\"", "1"});
    std::string loc;
    int lk = r() % 10;
    if (lk == 0 && !locs.empty())
      loc = locs[r() % locs.size()];
    else if (lk == 1)
      loc = pick({"rel/x.ts", "", "//noscheme.test/x", "1abc:x", "javascript:alert(1)",
                  "Intent://x/#Intent;end", "data:,x", "FILE:///etc/hosts", "srt://s.test:9/"});
    else
      loc = pick({"http://h.test/", "https://h.test:8443/p/", "http://h.test/a b", "rtsp://c.test/",
                  "udp://@239.1.1.1:", "mailto:"}) +
            std::to_string(r() % 50) + pick({"", "?a=1&b=2", "/\xC3\xA9", "\xC0\x80"});
    locs.push_back(loc);
    std::string attrs;
    if (r() % 2) attrs += " tvg-id=\"" + pick({"", "a", "b", "a.b"}) + "\"";
    if (r() % 3 == 0) attrs += " tvg-name=\"" + pick({"", "TN", "T/N", "T\tN"}) + "\"";
    if (r() % 3 == 0)
      attrs += " tvg-logo=" + pick({"http://l.test/x.png", "\"\"", "\"a b\"", "javascript:x",
                                    "\"Content://p/1\""});
    std::string grp;
    if (grouped) {
      int gk = r() % 6;
      if (gk < 3)
        attrs += " " + pick({"group-title", "GROUP-TITLE", "Group-Title"}) + "=\"" +
                 pick({" Sp ", "News", "Sport", "A/B", "Other", "news", "Kids\tTV", "\xC3\x9Cni",
                       "root", "/lead", "", "bad\xED\xA0\x80"}) +
                 "\"";
      else if (gk == 3)
        grp = "#EXTGRP:" + pick({"News", "Films", " Spaced ", ""}) + eol;
      if (gk == 0 && r() % 2) grp = "#EXTGRP:Shadowed" + eol;  // the entry's own group-title wins
      if (gk == 1 && r() % 3 == 0) attrs += " group-title=\"Second\"";  // the first one counts
    }
    if (r() % 5 == 0)
      attrs += " http-user-agent=\"" + (r() % 9 ? pick({"AU", "", "A\x1b" "[0m", "N\xC2\x85"}) : std::string(4097, 'U')) +
               "\"";
    if (r() % 5 == 0)
      attrs +=
          " " + pick({"http-referrer", "http-referer", "HTTP-REFERER"}) + "=\"http://r.test/\"";
    std::string before, after;
    if (r() % 4 == 0)
      before += pick({"#EXTVLCOPT:http-user-agent=V", "#EXTVLCOPT:http-referrer=\"http://v.test/\"",
                      "#extvlcopt: http-user-agent = \"Q\"", "#EXTVLCOPT:http-user-agent=C\x7f",
                      "#EXTVLCOPT:http-referrer=L\xE2\x80\xA8S"}) +
                eol;
    if (r() % 4 == 0)
      after +=
          pick({"#EXTVLCOPT:http-referer=http://w.test/",
                "#EXTVLCOPT:http-user-agent=", "#EXTVLCOPThttp-user-agent=NoColon",
                "#EXTVLCOPT:ua-only", "#EXTVLCOPT: http-referrer =  \"\"",
                "#EXTVLCOPT:http-referrer=\"", "#EXTVLCOPT:network-caching=1000", "# comment"}) +
          eol;
    if (r() % 6 == 0) after += eol;  // a blank line
    std::string ext = "#EXTINF:" + pick({"-1", "0", "10.5", "180", "", "-"}) + attrs + "," + title;
    if (r() % 20 == 0) ext = "#EXTINF" + attrs;  // no colon at all
    t += grp + before + ext + eol + after + pick({"", " ", "\t"}) + loc + pick({"", " "}) + eol;
    if (r() % 25 == 0) t += "http://h.test/bare" + std::to_string(i) + eol;
  }
  if (r() % 3 == 0) t += "#EXTVLCOPT:http-user-agent=dangling" + eol + "#EXTINF:-1,dangling" + eol;
  return t;
}

TEST_F(Host, GeneratedPlaylistsAgreeWithTheModel) {
  Api &a = api();
  const char *seed = getenv("HOST_CONFORMANCE_SEED");  // to explore other playlists by hand
  std::mt19937 r(seed ? unsigned(strtoul(seed, nullptr, 10)) : 20240607u);
  int checked = 0;
  for (int round = 0; round < 150; round++) {
    std::string body = gen_playlist(r, 1 + int(r() % 40));
    std::string u = "http://gen.test/" + std::to_string(round) + ".m3u";
    SCOPED_TRACE(u);
    ASSERT_EQ(a.fake_set(u.c_str(), 200, body.c_str()), 0);
    Model m = build_model(body);
    ASSERT_TRUE(m.ok) << m.error;
    const std::string S = settings_for(u);
    std::vector<std::string> ids = {"/",     "root", "ROOT",  "/Nothing", "News",
                                    "/News", "A/B",  "/A/B",  "Other",    "/Other",
                                    "/root", "lead", "/lead", "//lead"};
    for (const Group &g : m.g) ids.push_back(g.name), ids.push_back("/" + g.name);
    for (const std::string &f : ids) {
      SCOPED_TRACE(f);
      auto want = expect_list(m, f.c_str());
      Res res = do_list(S, f.c_str());
      if (want.first)
        EXPECT_TRUE(is_ok(res, want.second));
      else
        EXPECT_TRUE(is_err(res, -2, want.second));
      checked++;
    }
    for (size_t k = 0; k < m.ch.size(); k++) {
      const Chan *f = first_with_id(m, m.ch[k].id);
      std::string hex = hex16(m.ch[k].id);
      if (k % 2)
        for (char &c : hex) c = char(toupper((unsigned char)c));
      std::string entry = k % 3 ? "{\"id\":\"" + hex + "\"}" : channel_json(m, m.ch[k]);
      EXPECT_TRUE(is_ok(do_stream(S.c_str(), entry.c_str()), stream_json(f->url, f->ua, f->ref)));
      checked++;
    }
    std::string id;
    if (!m.ch.empty())
      EXPECT_TRUE(is_ok_with_id(do_validate(S.c_str()),
                                "{\"URL\":" + J(u) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}",
                                &id));
    else
      EXPECT_TRUE(
          is_err(do_validate(S.c_str()), -5,
                 "playlist has no playable entries (" + std::to_string(m.skipped) + " skipped)"));
    if (HasFailure()) {
      ADD_FAILURE() << "playlist:\n" << body;
      break;
    }
  }
  EXPECT_GT(checked, 1000);
}

// Secrets of a URL, each also percent-decoded (and with "+" as a space); `keep` collects the
// texts a message may show: the redacted URL's scheme and slashes, and its host, port and path.
void url_secrets(const std::string &url, std::vector<std::string> &sec,
                 std::vector<std::string> &keep) {
  auto add = [&](const std::string &v) {
    if (v.empty()) return;
    sec.push_back(v);
    for (int plus = 0; plus < 2; plus++) {
      std::string d;
      for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '%' && i + 2 < v.size() && isxdigit((unsigned char)v[i + 1]) &&
            isxdigit((unsigned char)v[i + 2])) {
          d += char(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          d += plus && v[i] == '+' ? ' ' : v[i];
        }
      }
      if (d != v && !d.empty()) sec.push_back(d);
    }
  };
  UrlSplit sp = split_url(url);
  keep.push_back(url.substr(0, sp.head));
  keep.push_back(url.substr(sp.keep, sp.tail - sp.keep));
  if (sp.has_ui && sp.keep == sp.ui_end) {  // host or user-info: all of it is secret
    add(url.substr(sp.head));
    sp.ui_end = url.find('@', sp.tail);
  }
  if (sp.has_ui && sp.ui_end > sp.head) {
    std::string ui = url.substr(sp.head, sp.ui_end - sp.head);
    add(ui);
    size_t c = ui.find(':');
    add(ui.substr(0, c));
    if (c != std::string::npos) add(ui.substr(c + 1));
  }
  size_t tail = sp.tail;
  if (tail + 1 < url.size()) {
    std::string rest = url.substr(tail + 1);
    add(rest);
    size_t h = rest.find('#');
    if (h != std::string::npos) add(rest.substr(h + 1));
    size_t b = 0;
    for (;;) {
      size_t e = rest.find_first_of("&#", b);
      std::string piece = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
      size_t eq = piece.find('=');
      if (eq != std::string::npos) add(piece.substr(eq + 1));
      if (e == std::string::npos) break;
      b = e + 1;
    }
  }
}

// The message with each URL put in as its redacted form; then every occurrence of a secret
// (longest first) and every 6-byte piece of one that no shown text holds, made "<redacted>".
std::string redact_message(const std::string &msg, const std::vector<std::string> &urls,
                           const std::string &red) {
  std::string t = msg.substr(0, 8192);
  std::vector<int> tag(t.size(), 0);  // 0 plain, 1 a redacted URL, >= 2 one secret
  std::vector<std::string> sec, keep = {red, "<redacted>"};
  for (const std::string &u : urls) {
    if (!u.empty()) {
      std::string o;
      std::vector<int> ot;
      for (size_t i = 0; i < t.size();) {
        bool plain = t.compare(i, u.size(), u) == 0;
        for (size_t j = i; plain && j < i + u.size(); j++) plain = tag[j] == 0;
        if (plain) {
          o += red, ot.insert(ot.end(), red.size(), 1), i += u.size();
        } else {
          o += t[i], ot.push_back(tag[i]), i++;
        }
      }
      t = o, tag = ot;
    }
    url_secrets(u, sec, keep);
  }
  std::stable_sort(sec.begin(), sec.end(),
                   [](const std::string &x, const std::string &y) { return x.size() > y.size(); });
  int next = 2;
  for (const std::string &v : sec)
    for (size_t i = 0; i + v.size() <= t.size();) {
      size_t f = t.find(v, i);
      if (f == std::string::npos) break;
      bool plain = true;
      for (size_t j = f; j < f + v.size(); j++) plain = plain && tag[j] == 0;
      if (!plain) {
        i = f + 1;
        continue;
      }
      std::fill(tag.begin() + f, tag.begin() + f + v.size(), next++);
      i = f + v.size();
    }
  auto held = [](const std::vector<std::string> &in, const std::string &w) {
    for (const std::string &x : in)
      if (x.find(w) != std::string::npos) return true;
    return false;
  };
  std::vector<bool> hit(t.size(), false);
  for (size_t i = 0; i + 6 <= t.size(); i++) {
    bool plain = true;
    for (size_t j = i; j < i + 6; j++) plain = plain && tag[j] == 0;
    std::string w = t.substr(i, 6);
    if (plain && held(sec, w) && !held(keep, w)) std::fill(hit.begin() + i, hit.begin() + i + 6, true);
  }
  for (size_t i = 0; i < t.size(); i++)
    if (hit[i]) tag[i] = (i > 0 && hit[i - 1]) ? tag[i - 1] : next++;
  std::string o;
  for (size_t i = 0; i < t.size();) {
    if (tag[i] < 2) {
      o += t[i++];
      continue;
    }
    o += "<redacted>";
    int g = tag[i];
    while (i < t.size() && tag[i] == g) i++;
  }
  return o.substr(0, 255);
}

std::string network_message(const std::string &msg, const std::string &hop,
                            const std::string &url) {
  std::string red = redact_url(url);
  std::vector<std::string> urls = {hop};
  if (hop != url) urls.push_back(url);
  return sanitize(("network: " + redact_message(msg, urls, red) + " (" + red + ")").substr(0, 399));
}

TEST_F(Host, TransportMessagesAreRedactedCutAndRepaired) {
  Api &a = api();
  const std::string plain = "http://msg.test/p.m3u";
  std::string long_a = std::string(254, 'a') + "\xC3\xA9";
  struct Row {
    std::string url, msg;
  } rows[] = {
      {plain,
       "a\xC0"
       "b"},
      {plain, "\x80"},
      {plain, "\xED\xA0\x80 surrogate"},
      {plain, "\xF4\x90\x80\x80 above"},
      {plain, "\xF5\x80\xFF"},
      {plain, "end \xC2"},
      {plain, "end \xE2\x82"},
      {plain, "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF ok"},
      {plain, "ctl \t\x01\x1f\x7f \"q\" \\ /"},
      {plain, long_a},  // cut inside the last character
      {plain, std::string(300, 'b')},
      {plain, "failed on " + plain + " twice " + plain},
      {"http://user:secret@cred.test:81/p.m3u?token=abc123&x=yz#frag",
       "GET http://user:secret@cred.test:81/p.m3u?token=abc123&x=yz#frag: user:secret secret "
       "token=abc123&x=yz#frag abc123 yz frag"},
      {"http://me@at.test/p.m3u", "me@at.test me"},
      {"http://frag.test/p.m3u#part=x1", "at http://frag.test/p.m3u#part=x1 part=x1 x1"},
      {"http://a:b@c:d@two.test/p", "a:b@c:d a b@c:d"},  // everything up to the last "@" goes
      {"http://@empty.test/p", "@ kept"},  // "@" at the first position: no user information
      {"https://h.test/" + std::string(380, 'p') + "\xC3\xA9\xC3\xA9\xC3\xA9?k=v", "boom k=v v"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.msg);
    a.fake_reset();
    ASSERT_EQ(a.fake_fail(r.url.c_str(), r.msg.c_str()), 0);
    std::string want = network_message(r.msg, r.url, r.url);
    EXPECT_TRUE(is_err(do_list(settings_for(r.url), nullptr), -4, want));
    EXPECT_EQ(want.find("secret"), std::string::npos);
  }
  // Spot checks of the model itself on hand-worked messages.
  EXPECT_EQ(network_message("a\xC0"
                            "b",
                            plain, plain),
            "network: a?b (" + plain + ")");
  EXPECT_EQ(network_message(long_a, plain, plain),
            "network: " + std::string(254, 'a') + "? (" + plain + ")");
  EXPECT_EQ(network_message("GET http://u:pw@h.test/p?t=1 pw", "http://u:pw@h.test/p?t=1",
                            "http://u:pw@h.test/p?t=1"),
            "network: GET http://h.test/p?<redacted> <redacted> (http://h.test/p?<redacted>)");
}

// Tests of the real corpus: ctest runs them on their own and reports them skipped without it.
using HostCorpus = Host;

TEST_F(HostCorpus, RealWorldPlaylists) {
  Api &a = api();
  const std::string dir = OVIPTV_CORPUS_DIR;
  std::ifstream probe(dir + "/m3u/iptv-org_streams_es.m3u", std::ios::binary);
  if (!probe) GTEST_SKIP() << "no corpus at " << dir;
  auto slurp = [&](const std::string &rel) {
    std::ifstream f(dir + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  const char *m3u[] = {"m3u/drewlive_PPVLand.m3u8",
                       "m3u/iptv-org_index.category.m3u",
                       "m3u/iptv-org_streams_am_ucom.m3u",
                       "m3u/iptv-org_streams_es.m3u",
                       "m3u/iptv-org_streams_us_pluto.m3u",
                       "m3u/smolnp_IPTVmini.m3u",
                       "m3u/tundrak_iptvita.m3u"};
  int n = 0;
  for (const char *rel : m3u) {
    SCOPED_TRACE(rel);
    std::string body = slurp(rel);
    ASSERT_FALSE(body.empty());
    std::string u = "https://corpus.test/" + std::to_string(n++) + "/" + rel;
    ASSERT_EQ(a.fake_set(u.c_str(), 200, body.c_str()), 0);
    Model m = build_model(body);
    ASSERT_TRUE(m.ok) << m.error;
    const std::string S = settings_for(u);
    EXPECT_TRUE(is_ok(do_list(S, nullptr), root_json(m)));
    for (const Group &g : m.g) {
      EXPECT_TRUE(is_ok(do_list(S, ("/" + g.name).c_str()), members_json(m, g))) << g.name;
      EXPECT_TRUE(is_ok(do_list(S, g.name.c_str()), members_json(m, g))) << g.name;
    }
    size_t step = m.ch.size() > 3000 ? 7 : 1;
    for (size_t k = 0; k < m.ch.size(); k += step) {
      const Chan *f = first_with_id(m, m.ch[k].id);
      EXPECT_TRUE(is_ok(do_stream(S.c_str(), ("{\"id\":\"" + hex16(m.ch[k].id) + "\"}").c_str()),
                        stream_json(f->url, f->ua, f->ref)))
          << m.ch[k].name;
      if (HasFailure()) break;
    }
    std::string id;
    EXPECT_TRUE(is_ok_with_id(do_validate(S.c_str()),
                              "{\"URL\":" + J(u) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}",
                              &id));
    EXPECT_EQ(a.fake_calls(u.c_str()), 2);
    if (HasFailure()) break;
  }
  struct Refused {
    const char *rel, *msg;
  } refused[] = {
      {"hls/master-with-alternatives.m3u8",
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {"hls/wowza-master.m3u8",
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {"hls/wowza-vod-chunklist.m3u8",
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {"txt/vbskycn_tv_cs.txt", "not an M3U playlist (detected streaming-list)"},
      {"txt/vbskycn_dsyy_mylist.txt", "not an M3U playlist (detected streaming-list)"},
      {"cue/flacon_01_Meat_Loaf_-_Bat_Out_Of_Hell.cue", "not an M3U playlist (detected cue)"},
      {"cue/rcue_pregap.cue", "not an M3U playlist (detected cue)"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.rel);
    std::string body = slurp(r.rel);
    std::string u = "https://corpus.test/refused/" + std::string(r.rel);
    ASSERT_EQ(a.fake_set(u.c_str(), 200, body.c_str()), 0);
    EXPECT_TRUE(is_err(do_list(settings_for(u), nullptr), -5, r.msg));
    EXPECT_TRUE(is_err(do_validate(settings_for(u).c_str()), -5, r.msg));
  }
}

TEST_F(Host, StatisticsDocumentAfterSequencesOfOperations) {
  Api &a = api();
  Cache c;
  Http h = http_now();
  uint64_t f = 0;
  auto check = [&](const char *where) {
    c.max_age = c.max_age;
    EXPECT_EQ(std::string(a.stats_json()), stats_text(c, h, f)) << where;
  };
  check("start");
  std::string U[8], B[8];
  for (int i = 1; i < 8; i++) {
    U[i] = "http://stats.test/" + std::to_string(i) + ".m3u";
    B[i] = "#EXTM3U\n#EXTINF:-1 group-title=\"G\",C" + std::to_string(i) + "\nhttp://s.test/" +
           std::to_string(i) + "\n";
    ASSERT_EQ(a.fake_set(U[i].c_str(), 200, B[i].c_str()), 0);
  }
  auto list = [&](int i) { return do_list(settings_for(U[i]), nullptr).rc; };
  EXPECT_EQ(list(1), 0);
  c.misses++, c.parses++, c.entries = 1, h.requests++, f++;
  check("first list");
  EXPECT_EQ(list(1), 0);
  c.hits++;
  check("fresh hit");
  EXPECT_EQ(do_validate(settings_for(U[1]).c_str()).rc, 0);
  c.revalidated++, h.requests++, f++;
  check("forced, same body");
  std::string sid = "{\"id\":\"" + id_of("http://s.test/1", "") + "\"}";
  EXPECT_EQ(do_stream(settings_for(U[1]).c_str(), sid.c_str()).rc, 0);
  c.hits++;
  check("stream hit");
  const std::string changed = "#EXTM3U\n#EXTINF:-1,Changed\nhttp://s.test/changed\n";
  ASSERT_EQ(a.fake_set(U[1].c_str(), 200, changed.c_str()), 0);
  ASSERT_EQ(a.cache_set_max_age(0), 0);
  c.max_age = 0;
  EXPECT_TRUE(is_ok(do_list(settings_for(U[1]), nullptr), root_json(build_model(changed))));
  c.parses++, h.requests++, f++;
  check("age 0, changed body rebuilt in place");
  EXPECT_TRUE(is_err(do_stream(settings_for(U[1]).c_str(), sid.c_str()), -2, "entry id not found"));
  c.revalidated++, c.errors++, h.requests++, f++;
  check("age 0, same body again");
  ASSERT_EQ(a.fake_set(U[1].c_str(), 500, "x"), 0);
  EXPECT_EQ(list(1), -4);
  c.errors++, c.entries = 0, h.requests++, f++;
  check("failed refresh drops the entry");
  EXPECT_EQ(list(1), -4);
  c.misses++, c.errors++, h.requests++, f++;
  check("then a miss");
  ASSERT_EQ(a.cache_set_max_age(21600), 0);
  c.max_age = 21600;
  ASSERT_EQ(a.fake_set(U[1].c_str(), 200, B[1].c_str()), 0);
  for (int i : {1, 2, 3, 4}) {
    EXPECT_EQ(list(i), 0);
    c.misses++, c.parses++, c.entries++, h.requests++, f++;
  }
  check("four entries");
  EXPECT_EQ(list(1), 0);  // U1 becomes the most recently used
  c.hits++;
  EXPECT_EQ(list(5), 0);  // evicts U2
  c.misses++, c.parses++, c.evictions++, h.requests++, f++;
  check("fifth URL");
  EXPECT_EQ(list(3), 0);  // still cached: order now U4, U1, U5, U3
  c.hits++;
  EXPECT_EQ(list(2), 0);  // evicts U4
  c.misses++, c.parses++, c.evictions++, h.requests++, f++;
  EXPECT_EQ(list(1), 0);  // still cached
  c.hits++;
  EXPECT_EQ(list(4), 0);  // evicts U5
  c.misses++, c.parses++, c.evictions++, h.requests++, f++;
  EXPECT_EQ(list(3), 0);
  EXPECT_EQ(list(1), 0);
  EXPECT_EQ(list(2), 0);
  EXPECT_EQ(list(4), 0);
  c.hits += 4;
  check("least recently used evicted");
  EXPECT_EQ(a.fake_calls(U[5].c_str()), 1);
  EXPECT_EQ(a.fake_calls(U[2].c_str()), 2);
  EXPECT_EQ(a.fake_calls(U[3].c_str()), 1);
  a.download(nullptr, nullptr, nullptr, 0);
  c.errors++;
  char tiny[4];
  EXPECT_EQ(a.list(settings_for(U[1]).c_str(), nullptr, tiny, sizeof tiny), OVRCH_E_BUFFER);
  c.hits++;
  EXPECT_EQ(do_list(settings_for(U[1]), "/Nope").rc, -2);
  c.hits++, c.errors++;
  EXPECT_EQ(do_list("nope", nullptr).rc, -8);
  c.errors++;
  ASSERT_EQ(a.fake_set(U[6].c_str(), 200, "#EXTM3U\n#EXTINF:-1,a\nrel\n"), 0);
  EXPECT_TRUE(is_err(do_validate(settings_for(U[6]).c_str()), -5,
                     "playlist has no playable entries (1 skipped)"));
  c.misses++, c.parses++, c.evictions++, c.errors++, h.requests++, f++;
  ASSERT_EQ(a.fake_fail(U[7].c_str(), "down"), 0);
  EXPECT_EQ(list(7), -4);
  c.misses++, c.errors++, h.requests++, h.transport_errors++, f++;
  EXPECT_EQ(a.cache_set_max_age(-1), OVRCH_E_CONFIG);
  check("errors, -9 not counted, age refused");
  a.cache_clear();
  uint64_t keep_f = f;
  c = Cache{};
  check("cleared");
  EXPECT_EQ(list(1), 0);
  c.misses++, c.parses++, c.entries = 1, h.requests++, f++;
  check("after clear");
  a.fake_reset();
  f = 0;
  check("scripted transport reset");
  EXPECT_GT(keep_f, 10u);
  EXPECT_EQ(a.fake_calls(nullptr), 0);
}

TEST_F(Host, BackendSelection) {
  Api &a = api();
  HostBackend hb;
  const char *body = "#EXTM3U\n#EXTINF:-1,Host\nhttp://s.test/host\n";
  const std::string want = root_json(build_model(body));
  for (int i = 0; i < 8; i++) hb.net.routes["http://sel.test/" + std::to_string(i)].body = body;
  auto S = [](int i) { return settings_for("http://sel.test/" + std::to_string(i)); };
  velmora_io copy = hb.io;
  EXPECT_EQ(a.set_io(&copy), 0);
  copy.ctx = nullptr;  // the library keeps its own copy of the table
  copy.http_get = nullptr;
  EXPECT_TRUE(is_ok(do_list(S(0), nullptr), want));
  EXPECT_EQ(hb.net.seen.size(), 1u);
  EXPECT_EQ(a.fake_calls(nullptr), 0);
  EXPECT_EQ(a.use_curl(), OVRCH_E_NOTSUPPORTED);  // and the selection stays
  EXPECT_TRUE(is_ok(do_list(S(1), nullptr), want));
  EXPECT_EQ(hb.net.seen.size(), 2u);
  EXPECT_EQ(a.use_fake(), 0);
  EXPECT_TRUE(is_err(do_list(S(2), nullptr), -2, "HTTP 404 from http://sel.test/2"));
  EXPECT_EQ(a.fake_calls(nullptr), 1);
  EXPECT_EQ(hb.net.seen.size(), 2u);
  EXPECT_EQ(a.set_io(nullptr), 0);
  EXPECT_TRUE(is_err(do_list(S(3), nullptr), -8, "no velmora_io backend"));
  EXPECT_TRUE(is_err(do_validate(S(3).c_str()), -8, "no velmora_io backend"));
  EXPECT_TRUE(is_err(do_validate("[]"), -8, "settings_json is not a JSON object"));
  EXPECT_TRUE(is_err(do_list("{\"URL\":\"ftp://x\"}", nullptr), -8,
                     "URL is not an absolute http(s) URL: ftp://x"));
  // A table without http_get is no backend, whatever its context.
  velmora_io no_get = hb.io;
  no_get.http_get = nullptr;
  EXPECT_EQ(a.set_io(&no_get), 0);
  EXPECT_TRUE(is_err(do_list(S(3), nullptr), -8, "no velmora_io backend"));
  EXPECT_TRUE(is_err(
      fin(a.get()->validate(&no_get, S(3).c_str(), bigbuf().data(), 1 << 20), bigbuf().data()), -8,
      "no velmora_io backend"));
  EXPECT_TRUE(is_err(
      fin(a.get()->list(nullptr, S(3).c_str(), nullptr, bigbuf().data(), 1 << 20), bigbuf().data()),
      -8, "no velmora_io backend"));
  // Contexts that carry no transport.
  const std::string nt =
      "the velmora_io carries no velmora_http transport (http://sel.test/4?<redacted>)";
  struct Bad {
    const char *what;
    void (*spoil)(HostBackend &);
  } bads[] = {
      {"NULL ctx", [](HostBackend &b) { b.io.ctx = nullptr; }},
      {"magic", [](HostBackend &b) { b.ctx.magic ^= 1; }},
      {"ctx size 23", [](HostBackend &b) { b.ctx.struct_size = 23; }},
      {"NULL http", [](HostBackend &b) { b.ctx.http = nullptr; }},
      {"http size 31", [](HostBackend &b) { b.http.struct_size = 31; }},
      {"abi 0", [](HostBackend &b) { b.http.abi = 0; }},
      {"abi 2", [](HostBackend &b) { b.http.abi = 2; }},
      {"NULL request", [](HostBackend &b) { b.http.request = nullptr; }},
  };
  for (const Bad &b : bads) {
    SCOPED_TRACE(b.what);
    HostBackend x;
    b.spoil(x);
    std::string st = settings_for("http://sel.test/4?key=secret");
    EXPECT_TRUE(is_err(
        fin(a.get()->list(&x.io, st.c_str(), nullptr, bigbuf().data(), 1 << 20), bigbuf().data()),
        -6, nt));
    EXPECT_EQ(a.set_io(&x.io), 0);
    EXPECT_TRUE(is_err(do_validate(st.c_str()), -6, nt));
    EXPECT_TRUE(x.net.seen.empty());
  }
  // Sizes at the minimum, and larger records with a tail, are accepted.
  HostBackend ok;
  ok.ctx.struct_size = 24;
  ok.http.struct_size = 32;
  ok.net.routes["http://sel.test/5"].body = body;
  EXPECT_TRUE(is_ok(ok.list(S(5), nullptr), want));
  ok.ctx.struct_size = 4096;
  ok.http.struct_size = 4096;
  ok.net.routes["http://sel.test/6"].body = body;
  EXPECT_TRUE(is_ok(ok.list(S(6), nullptr), want));
  EXPECT_EQ(ok.net.seen.size(), 2u);
  EXPECT_EQ(hb.net.io_get_calls + hb.net.io_post_calls + ok.net.io_get_calls + ok.net.io_post_calls,
            0);
  a.use_fake();
}

const char *kUA = "User-Agent: velmora-iptv/1.1.0";

TEST_F(Host, OwnTransportRequestsValidatorsAndNotModified) {
  Api &a = api();
  HostBackend hb;
  const std::string u = "http://own.test/v.m3u";
  const std::string lm = "Mon, 01 Jan 2024 00:00:00 GMT";
  Reply &rp = hb.net.routes[u];
  rp.body = kP1;
  rp.headers = {{"ETag", "\"v1\""}, {"Last-Modified", lm}, {"X-Other", "1"}};
  const std::string want = root_json(build_model(kP1));
  Http h = http_now();
  EXPECT_TRUE(is_ok(hb.list(settings_for(u), nullptr), want));
  ASSERT_EQ(hb.net.seen.size(), 1u);
  const Seen &s0 = hb.net.seen[0];
  EXPECT_EQ(s0.struct_size, 128u);
  EXPECT_EQ(s0.method, "GET");
  EXPECT_EQ(s0.url, u);
  EXPECT_EQ(s0.headers, std::vector<std::string>({kUA}));
  EXPECT_TRUE(s0.body_null);
  EXPECT_EQ(s0.body_len, 0u);
  EXPECT_TRUE(s0.user_null && s0.pass_null);
  EXPECT_EQ(s0.timeout_ms, 120000);
  EXPECT_EQ(s0.connect_timeout_ms, 15000);
  EXPECT_EQ(s0.flags, 0u);
  EXPECT_EQ(s0.stall_ms, 0);
  EXPECT_TRUE(s0.has_on_header && s0.has_on_body);
  h.requests++, h.validators++;
  EXPECT_EQ(http_now().requests, h.requests);
  EXPECT_EQ(http_now().validators, h.validators);
  // Forced: conditional headers go out; a 304 is answered from the remembered body.
  rp.status = 304;
  rp.send_body = false;
  rp.headers.clear();
  std::string id;
  EXPECT_TRUE(is_ok_with_id(hb.validate(settings_for(u)),
                            "{\"URL\":" + J(u) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}",
                            &id));
  ASSERT_EQ(hb.net.seen.size(), 2u);
  EXPECT_EQ(hb.net.seen[1].headers,
            std::vector<std::string>({"If-None-Match: \"v1\"", "If-Modified-Since: " + lm, kUA}));
  h.requests++, h.not_modified++;
  Http now = http_now();
  EXPECT_EQ(now.requests, h.requests);
  EXPECT_EQ(now.not_modified, h.not_modified);
  EXPECT_EQ(num_after(a.stats_json(), "revalidated"), 1u);
  EXPECT_EQ(num_after(a.stats_json(), "parses"), 1u);
  // A 200 without validators forgets them.
  rp.status = 200;
  rp.send_body = true;
  EXPECT_EQ(hb.validate(settings_for(u)).rc, 0);
  EXPECT_EQ(hb.validate(settings_for(u)).rc, 0);
  ASSERT_EQ(hb.net.seen.size(), 4u);
  EXPECT_EQ(hb.net.seen[3].headers, std::vector<std::string>({kUA}));
  // Now a 304 has nothing to answer from.
  rp.status = 304;
  rp.send_body = false;
  EXPECT_TRUE(is_err(hb.validate(settings_for(u)), -5, "HTTP 304 from " + u));
  // Header names are matched without case; a later value replaces an earlier one; values
  // that cannot form a header line are not sent.
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> next;
  } rows[] = {
      {{{"etag", "w1"}}, {"If-None-Match: w1", kUA}},
      {{{"ETAG", "a"}, {"eTag", "b"}}, {"If-None-Match: b", kUA}},
      {{{"last-modified", "L"}}, {"If-Modified-Since: L", kUA}},
      {{{"ETag", ""}, {"Last-Modified", "L2"}}, {"If-Modified-Since: L2", kUA}},
      {{{"ETag", "x\ty"}, {"Last-Modified", "L3"}}, {"If-Modified-Since: L3", kUA}},
      {{{"ETag", std::string(600, 'e')}}, {kUA}},
      {{{"ETag", std::string(496, 'e')}}, {"If-None-Match: " + std::string(496, 'e'), kUA}},
      {{{"ETag", std::string(497, 'e')}}, {kUA}},  // the line would need 513 bytes with its NUL
      {{{"E-Tag", "z"}, {"ETagX", "z"}}, {kUA}},
      {{{"ETag", "W/\"\xC3\xA9\""}},
       {"If-None-Match: W/\"\xC3\xA9\"", kUA}},  // bytes above 0x7F are allowed
      {{{"Last-Modified", std::string(3000, 'm')},
        {"ETag", "small"},
        {"ETag", std::string(1100, 'x')}},
       {"If-None-Match: small", kUA}},  // the last ETag does not fit the 4096-byte block
  };
  int i = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(i);
    std::string v = "http://own.test/h" + std::to_string(i++) + ".m3u";
    Reply &x = hb.net.routes[v];
    x.body = kP1;
    x.headers = r.headers;
    EXPECT_EQ(hb.list(settings_for(v), nullptr).rc, 0);
    x.headers.clear();
    EXPECT_EQ(hb.validate(settings_for(v)).rc, 0);
    EXPECT_EQ(hb.net.seen.back().url, v);
    EXPECT_EQ(hb.net.seen.back().headers, r.next);
  }
}

TEST_F(Host, OwnTransportRedirects) {
  HostBackend hb;
  const std::string want = root_json(build_model(kP1));
  auto redirect = [&](const std::string &from, long code, const std::string &loc) {
    Reply &r = hb.net.routes[from];
    r.status = code;
    r.send_body = true;
    r.body = "moved";
    r.headers = {{"Location", loc}};
  };
  // Absolute target, then an absolute path keeping scheme, user information and port.
  const std::string u1 = "http://r1.test/a.m3u";
  redirect(u1, 301, "https://other.test/final.m3u?x=1");
  hb.net.routes["https://other.test/final.m3u?x=1"].body = kP1;
  hb.net.routes["https://other.test/final.m3u?x=1"].headers = {{"ETag", "r1"}};
  EXPECT_TRUE(is_ok(hb.list(settings_for(u1), nullptr), want));
  ASSERT_EQ(hb.net.seen.size(), 2u);
  EXPECT_EQ(hb.net.seen[1].url, "https://other.test/final.m3u?x=1");
  EXPECT_EQ(hb.net.seen[1].headers, std::vector<std::string>({kUA}));
  // The validator is kept under the requested URL and sent on every hop.
  EXPECT_EQ(hb.validate(settings_for(u1)).rc, 0);
  ASSERT_EQ(hb.net.seen.size(), 4u);
  EXPECT_EQ(hb.net.seen[2].url, u1);
  EXPECT_EQ(hb.net.seen[2].headers, std::vector<std::string>({"If-None-Match: r1", kUA}));
  EXPECT_EQ(hb.net.seen[3].headers, std::vector<std::string>({"If-None-Match: r1", kUA}));
  hb.net.seen.clear();
  const std::string u2 = "http://u:p@r2.test:8080/dir/a.m3u?k=v";
  redirect(u2, 302, "/abs/b.m3u");
  redirect("http://u:p@r2.test:8080/abs/b.m3u", 303, "/c.m3u");
  redirect("http://u:p@r2.test:8080/c.m3u", 307, "http://r2b.test/d");
  redirect("http://r2b.test/d", 308, "/e");
  hb.net.routes["http://r2b.test/e"].body = kP1;
  EXPECT_TRUE(is_ok(hb.list(settings_for(u2), nullptr), want));
  ASSERT_EQ(hb.net.seen.size(), 5u);
  EXPECT_EQ(hb.net.seen[1].url, "http://u:p@r2.test:8080/abs/b.m3u");
  EXPECT_EQ(hb.net.seen[4].url, "http://r2b.test/e");
  // Eight redirects are followed; the ninth is the final answer.
  for (int chain : {8, 9}) {
    SCOPED_TRACE(chain);
    hb.net.seen.clear();
    uint64_t req0 = http_now().requests;
    std::string base = "http://chain" + std::to_string(chain) + ".test/";
    for (int k = 0; k < chain; k++)
      redirect(base + std::to_string(k), 302, base + std::to_string(k + 1));
    hb.net.routes[base + std::to_string(chain)].body = kP1;
    Res r = hb.list(settings_for(base + "0"), nullptr);
    if (chain == 8)
      EXPECT_TRUE(is_ok(r, want));
    else
      EXPECT_TRUE(is_err(r, -5, "HTTP 302 from " + base + "0"));
    EXPECT_EQ(hb.net.seen.size(), 9u);
    EXPECT_EQ(http_now().requests, req0 + 1);  // one fetch, however many hops
  }
  // Redirects that are not followed end with their own status.
  struct Row {
    long code;
    std::vector<std::pair<std::string, std::string>> headers;
    int rc;
  } rows[] = {
      {302, {}, -5},
      {307, {{"Location", ""}}, -5},
      {301, {{"X-Location", "http://x.test/"}}, -5},
      {302, {{"Location", "http://x.test/" + std::string(2040, 'l')}}, -5},  // 2054 bytes
      {300, {{"Location", "http://x.test/ok"}}, -5},  // not a redirect status
      {304, {{"Location", "http://x.test/ok"}}, -5},
      {305, {{"Location", "http://x.test/ok"}}, -5},
  };
  hb.net.routes["http://x.test/ok"].body = kP1;
  int i = 0;
  for (const Row &r : rows) {
    std::string v = "http://nr" + std::to_string(i++) + ".test/p?t=1";
    SCOPED_TRACE(v);
    Reply &x = hb.net.routes[v];
    x.status = r.code;
    x.headers = r.headers;
    x.body = kP1;
    EXPECT_TRUE(is_err(hb.list(settings_for(v), nullptr), r.rc,
                       "HTTP " + std::to_string(r.code) + " from " + redact_url(v)));
  }
  // Targets that may not be requested end the fetch before any request goes to them.
  const char *refused[] = {
      "file:///etc/passwd",
      "gopher://127.0.0.1:6379/_INFO",
      "/p\r\nGET /admin HTTP/1.1",
      "http://x.test/a b",
      "data://x.test/,x",
  };
  for (const char *loc : refused) {
    SCOPED_TRACE(loc);
    hb.net.seen.clear();
    const std::string from = "http://alice:Hunter2Secret@rf.test/p?sig=T0kenValue";
    redirect(from, 302, loc);
    EXPECT_TRUE(is_err(hb.list(settings_for(from), nullptr), -5,
                       "redirect to a refused URL from " + redact_url(from)));
    EXPECT_EQ(hb.net.seen.size(), 1u);
  }
  // "location" in lower case is found too.
  redirect("http://lc.test/a", 302, "http://x.test/ok");
  hb.net.routes["http://lc.test/a"].headers = {{"location", "http://x.test/ok"}};
  EXPECT_TRUE(is_ok(hb.list(settings_for("http://lc.test/a"), nullptr), want));
}

TEST_F(Host, OwnTransportFailuresAndBodies) {
  Api &a = api();
  HostBackend hb;
  const std::string want = root_json(build_model(kP1));
  Http h = http_now();
  const std::string cu = "http://user:secret@fail.test/p.m3u?token=abc&x=yz#frag";
  Reply &f1 = hb.net.routes[cu];
  f1.fail = true;
  f1.fail_msg = "connect " + cu + " user:secret secret abc yz";
  EXPECT_TRUE(is_err(hb.list(settings_for(cu), nullptr), -4, network_message(f1.fail_msg, cu, cu)));
  EXPECT_EQ(network_message(f1.fail_msg, cu, cu),
            "network: connect http://fail.test/p.m3u?<redacted> <redacted> <redacted> <redacted> "
            "<redacted> (http://fail.test/p.m3u?<redacted>)");
  EXPECT_EQ(hb.net.released, 1);
  f1.fail_null_msg = true;
  EXPECT_TRUE(is_err(hb.list(settings_for(cu), nullptr), -4,
                     "network: transport failure (http://fail.test/p.m3u?<redacted>)"));
  h.requests += 2, h.transport_errors += 2;
  // A failure on a later hop: that hop's URL is what the message hides.
  const std::string hop = "http://hop.test/x?sig=zzz";
  hb.net.routes["http://first.test/a"].status = 302;
  hb.net.routes["http://first.test/a"].headers = {{"Location", hop}};
  hb.net.routes[hop].fail = true;
  hb.net.routes[hop].fail_msg = "cannot reach " + hop + " sig zzz";
  EXPECT_TRUE(
      is_err(hb.list(settings_for("http://first.test/a"), nullptr), -4,
             network_message("cannot reach " + hop + " sig zzz", hop, "http://first.test/a")));
  h.requests++, h.transport_errors++;
  EXPECT_EQ(hb.net.released, 2);
  // An error text handed back with a success is released too.
  Reply &n = hb.net.routes["http://noise.test/p"];
  n.body = kP1;
  n.noise_on_success = true;
  EXPECT_TRUE(is_ok(hb.list(settings_for("http://noise.test/p"), nullptr), want));
  EXPECT_EQ(hb.net.released, 3);
  EXPECT_EQ(hb.net.bad_release, 0);
  EXPECT_TRUE(hb.net.issued.empty());
  h.requests++;
  // A transport without free_buf: its text is used and not released through the table.
  HostBackend nf;
  nf.http.free_buf = nullptr;
  nf.net.routes["http://nofree.test/p"].fail = true;
  nf.net.routes["http://nofree.test/p"].fail_msg = "gone";
  EXPECT_TRUE(is_err(nf.list(settings_for("http://nofree.test/p"), nullptr), -4,
                     "network: gone (http://nofree.test/p)"));
  for (void *p : nf.net.issued) free(p);
  h.requests++, h.transport_errors++;
  Http now = http_now();
  EXPECT_EQ(now.requests, h.requests);
  EXPECT_EQ(now.transport_errors, h.transport_errors);
  // The body in pieces of 1, 7 and 64 bytes and whole gives the same answer.
  std::string big = "#EXTM3U\n";
  for (int i = 0; i < 400; i++)
    big += "#EXTINF:-1 group-title=\"G" + std::to_string(i % 5) + "\",C" + std::to_string(i) +
           "\nhttp://s.test/" + std::to_string(i) + "\n";
  Model bm = build_model(big);
  for (size_t chunk : {1, 7, 64, 0}) {
    SCOPED_TRACE(chunk);
    std::string v = "http://chunk.test/" + std::to_string(chunk);
    hb.net.routes[v].body = big;
    hb.net.routes[v].chunk = chunk;
    EXPECT_TRUE(is_ok(hb.list(settings_for(v), nullptr), root_json(bm)));
    EXPECT_TRUE(is_ok(hb.list(settings_for(v), "G3"), members_json(bm, bm.g[3])));
  }
  // Bodies: none at all, one that begins with NUL, one cut at a NUL, one above 64 MiB.
  hb.net.routes["http://nobody.test/p"].send_body = false;
  EXPECT_TRUE(is_err(hb.list(settings_for("http://nobody.test/p"), nullptr), -5,
                     "empty body from http://nobody.test/p"));
  hb.net.routes["http://nul.test/p"].body = std::string("\0", 1) + kP1;
  EXPECT_TRUE(is_err(hb.list(settings_for("http://nul.test/p"), nullptr), -5, "empty body"));
  std::string cutb = std::string(kP1) + "#EXTINF:-1,After\nhttp://s.test/after\n";
  cutb.insert(strlen(kP1), 1, '\0');
  hb.net.routes["http://nulmid.test/p"].body = cutb;
  EXPECT_TRUE(is_ok(hb.list(settings_for("http://nulmid.test/p"), nullptr), want));
  hb.net.routes["http://zero.test/p"].status = 0;
  hb.net.routes["http://zero.test/p"].body = kP1;
  EXPECT_TRUE(is_err(hb.list(settings_for("http://zero.test/p"), nullptr), -4,
                     "HTTP 0 from http://zero.test/p"));
  {
    Reply &huge = hb.net.routes["http://huge.test/p"];
    huge.body = std::string(kP1) + std::string((64u << 20) + 1 - strlen(kP1), '#');
    huge.chunk = 1 << 20;
    EXPECT_TRUE(is_err(hb.list(settings_for("http://huge.test/p"), nullptr), -5,
                       "body exceeds 64 MiB from http://huge.test/p"));
    huge.body.clear();
    huge.body.shrink_to_fit();
  }
  EXPECT_EQ(hb.net.io_get_calls + hb.net.io_post_calls, 0);
  (void)a;
}

TEST_F(Host, ScriptedTransportCounts) {
  Api &a = api();
  const std::string u = "http://count.test/p.m3u";
  EXPECT_EQ(a.fake_calls(nullptr), 0);
  EXPECT_EQ(a.fake_calls(u.c_str()), 0);
  EXPECT_TRUE(is_err(do_list(settings_for(u), nullptr), -2, "HTTP 404 from " + u));
  EXPECT_EQ(a.fake_calls(u.c_str()), 0);  // no route: counted in the total only
  EXPECT_EQ(a.fake_calls(nullptr), 1);
  EXPECT_EQ(a.fake_set(nullptr, 200, kP1), OVRCH_E_CONFIG);
  EXPECT_EQ(a.fake_set(u.c_str(), 200, nullptr), OVRCH_E_CONFIG);
  EXPECT_TRUE(
      is_err(do_list(settings_for(u), nullptr), -2, "HTTP 404 from " + u));  // nothing stored
  EXPECT_EQ(a.fake_fail(nullptr, "x"), OVRCH_E_CONFIG);
  EXPECT_EQ(a.fake_set("", 200, ""), 0);  // only NULL is refused
  EXPECT_EQ(a.fake_fail("", nullptr), 0);
  EXPECT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);  // fresh: no request
  EXPECT_EQ(a.fake_calls(u.c_str()), 1);
  EXPECT_EQ(a.fake_set(u.c_str(), 200, "#EXTM3U\n#EXTINF:-1,B\nhttp://s.test/b\n"), 0);
  EXPECT_EQ(a.fake_calls(u.c_str()), 1);  // a re-scripted route keeps its count
  EXPECT_EQ(do_validate(settings_for(u).c_str()).rc, 0);
  EXPECT_EQ(a.fake_calls(u.c_str()), 2);
  EXPECT_EQ(a.fake_fail(u.c_str(), nullptr), 0);
  EXPECT_TRUE(is_err(do_validate(settings_for(u).c_str()), -4,
                     "network: fake: transport failure (" + u + ")"));
  EXPECT_EQ(a.fake_calls(u.c_str()), 3);
  EXPECT_EQ(a.fake_calls(nullptr), 5);
  EXPECT_EQ(num_after(a.stats_json(), "calls"), 5u);
  EXPECT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  EXPECT_TRUE(is_ok(do_list(settings_for(u), nullptr), root_json(build_model(kP1))));
  EXPECT_EQ(a.fake_calls(u.c_str()), 4);
  EXPECT_EQ(a.fake_calls(nullptr), 6);
  // 256 routes at most; re-scripting one of them still works.
  a.fake_reset();
  EXPECT_EQ(a.fake_calls(nullptr), 0);
  EXPECT_EQ(a.fake_calls(u.c_str()), 0);
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(a.fake_set(("http://r.test/" + std::to_string(i)).c_str(), 200, kP1), 0) << i;
  EXPECT_EQ(a.fake_set("http://r.test/256", 200, kP1), OVRCH_E_PROTOCOL);
  EXPECT_EQ(a.fake_fail("http://r.test/257", "x"), OVRCH_E_PROTOCOL);
  EXPECT_EQ(a.fake_set("http://r.test/7", 404, "x"), 0);
  EXPECT_EQ(a.fake_fail("http://r.test/8", "eight"), 0);
  EXPECT_TRUE(is_err(do_list(settings_for("http://r.test/7"), nullptr), -2,
                     "HTTP 404 from http://r.test/7"));
  EXPECT_TRUE(is_err(do_list(settings_for("http://r.test/8"), nullptr), -4,
                     "network: eight (http://r.test/8)"));
  EXPECT_TRUE(is_err(do_list(settings_for("http://r.test/256"), nullptr), -2,
                     "HTTP 404 from http://r.test/256"));
  EXPECT_EQ(a.fake_calls("http://r.test/7"), 1);
  EXPECT_EQ(a.fake_calls("http://r.test/256"), 0);
  EXPECT_EQ(a.fake_calls(nullptr), 3);
  a.fake_reset();
  EXPECT_TRUE(is_err(do_list(settings_for("http://r.test/9"), nullptr), -2,
                     "HTTP 404 from http://r.test/9"));
  EXPECT_EQ(a.fake_calls("http://r.test/9"), 0);
  EXPECT_EQ(a.fake_calls(nullptr), 1);
}

TEST_F(Host, FetchMessagesAreCutAndRepaired) {
  Api &a = api();
  for (const char *ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(ch);
    for (int pad = 0; pad < 4; pad++) {
      std::string u = "http://cut.test/" + std::string(pad, 'p');
      while (u.size() < 900) u += ch;
      std::string want = sanitize(("HTTP 404 from " + redact_url(u)).substr(0, 399));
      EXPECT_TRUE(is_err(do_list(settings_for(u), nullptr), -2, want));
      EXPECT_EQ(want.size(), 399u);
    }
  }
  (void)a;
}

TEST_F(Host, OperationsFromSeveralThreads) {
  Api &a = api();
  const std::string u1 = "http://mt.test/1", u2 = "http://mt.test/2";
  std::string big = "#EXTM3U\n";
  for (int i = 0; i < 200; i++)
    big += "#EXTINF:-1 group-title=\"G\",C" + std::to_string(i) + "\nhttp://s.test/" +
           std::to_string(i) + "\n";
  ASSERT_EQ(a.fake_set(u1.c_str(), 200, kP1), 0);
  ASSERT_EQ(a.fake_set(u2.c_str(), 200, big.c_str()), 0);
  Model m1 = build_model(kP1), m2 = build_model(big);
  const std::string w1 = members_json(m1, m1.g[0]), w2 = members_json(m2, m2.g[0]);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      std::vector<char> b(1 << 16);
      for (int i = 0; i < 150; i++) {
        bool one = (i + t) % 2;
        int rc = a.list(settings_for(one ? u1 : u2).c_str(), "G", b.data(), int(b.size()));
        if (one) rc = a.list(settings_for(u1).c_str(), "News", b.data(), int(b.size()));
        if (rc != 0 || std::string(b.data()) != (one ? w1 : w2)) {
          if (bad++ == 0) fprintf(stderr, "rc %d one %d out %.200s\n", rc, one, b.data());
        }
        if (i % 10 == 0) {
          if (t == 0) {  // the statistics text is one shared buffer: one reader at a time
            std::string st = a.stats_json();
            const std::string pre = "{\"cache\":{\"hits\":";
            if (st.compare(0, pre.size(), pre) != 0 || st.back() != '}') bad++;
          }
          a.cache_set_max_age(i % 20 == 0 ? 0 : 21600);
          a.fake_calls(nullptr);
        }
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Host, OwnTransportValidatorTable) {
  Api &a = api();
  HostBackend hb;
  const std::string want = root_json(build_model(kP1));
  auto url = [](int i) { return "http://vt.test/" + std::to_string(i); };
  for (int i = 0; i < 9; i++) {
    Reply &r = hb.net.routes[url(i)];
    r.body = kP1;
    r.headers = {{"ETag", "e" + std::to_string(i)}};
    ASSERT_EQ(hb.list(settings_for(url(i)), nullptr).rc, 0);
  }
  for (int i = 0; i < 9; i++) {
    hb.net.routes[url(i)].status = 304;
    hb.net.routes[url(i)].send_body = false;
  }
  // Eight slots: the ninth store took the slot of the least recently stored URL.
  EXPECT_TRUE(is_err(hb.validate(settings_for(url(0))), -5, "HTTP 304 from " + url(0)));
  EXPECT_EQ(hb.net.seen.back().headers, std::vector<std::string>({kUA}));
  for (int i = 1; i < 9; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hb.validate(settings_for(url(i))).rc, 0);
    EXPECT_EQ(hb.net.seen.back().headers,
              std::vector<std::string>({"If-None-Match: e" + std::to_string(i), kUA}));
  }
  // Validators outlive the cache: after a clear, a 304 brings the remembered body to a new parse.
  a.cache_clear();
  Http h = http_now();
  EXPECT_TRUE(is_ok(hb.list(settings_for(url(5)), nullptr), want));
  EXPECT_EQ(hb.net.seen.back().headers, std::vector<std::string>({"If-None-Match: e5", kUA}));
  EXPECT_EQ(http_now().not_modified, h.not_modified + 1);
  EXPECT_EQ(num_after(a.stats_json(), "misses"), 1u);
  EXPECT_EQ(num_after(a.stats_json(), "parses"), 1u);
}

// A host's own transport delivering a UTF-16 twin (in any chunking: the mark is told across
// calls) or a legacy text with its Content-Type charset: the answers are the UTF-8 original's.
TEST_F(Host, Utf16TwinsAndDeclaredCharsetsAnswerAsTheOriginal) {
  const std::string utf8 =
      "#EXTM3U\n"
      "#EXTINF:-1 tvg-id=\"p1\" group-title=\"\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8\","
      "\xD0\x9F\xD0\xB5\xD1\x80\xD0\xB2\xD1\x8B\xD0\xB9\n"
      "http://s.test/1\n"
      "#EXTINF:-1 group-title=\"Sport\",Match\n"
      "#EXTVLCOPT:http-user-agent=Box/1\n"
      "http://s.test/2\n";
  const Model want = build_model(utf8);
  ASSERT_TRUE(want.ok);
  ASSERT_EQ(want.g.size(), 2u);
  struct Row {
    const char *encoding, *mark, *content_type;
  } rows[] = {
      {"UTF-16LE", "\xFF\xFE", ""},
      {"UTF-16BE", "\xFE\xFF", "text/plain; charset=iso-8859-1"},  // the mark outweighs it
      {"CP1251", "", "text/plain; charset=\"windows-1251\""},
      {"GBK", "", "audio/x-mpegurl; charset=gb18030"},
  };
  for (const Row &r : rows) {
    std::string enc;
    ASSERT_TRUE(glibc_iconv::from_utf8(r.encoding, utf8, &enc));
    enc = r.mark + enc;
    for (size_t chunk : {size_t(0), size_t(1), size_t(3)}) {
      SCOPED_TRACE(std::string(r.encoding) + " chunk " + std::to_string(chunk));
      api().cache_clear();
      HostBackend hb;
      const std::string u = "http://twin.test/p.m3u";
      Reply &rp = hb.net.routes[u];
      rp.body = enc;
      rp.chunk = chunk;
      if (*r.content_type) rp.headers = {{"Content-Type", r.content_type}};
      if (*r.mark) {
        EXPECT_EQ(root_json(build_model(enc)), root_json(want));  // the model reads the twin too
      }
      EXPECT_TRUE(is_ok(hb.list(settings_for(u), nullptr), root_json(want)));
      for (const Group &g : want.g)
        EXPECT_TRUE(is_ok(hb.list(settings_for(u), ("/" + g.name).c_str()), members_json(want, g)));
    }
  }
  // The twins of a real playlist, in chunks of 7 bytes.
  std::ifstream f(std::string(OVIPTV_CORPUS_DIR) + "/m3u/smolnp_IPTVmini.m3u", std::ios::binary);
  if (!f) GTEST_SKIP() << "no corpus at " << OVIPTV_CORPUS_DIR;
  std::stringstream ss;
  ss << f.rdbuf();
  const Model real = build_model(ss.str());
  ASSERT_TRUE(real.ok) << real.error;
  ASSERT_GT(real.g.size(), 1u);
  for (const Row &r : rows) {
    if (!*r.mark) continue;
    SCOPED_TRACE(std::string("real playlist in ") + r.encoding);
    std::string enc;
    ASSERT_TRUE(glibc_iconv::from_utf8(r.encoding, ss.str(), &enc));
    api().cache_clear();
    HostBackend hb;
    const std::string u = "http://twin.test/real.m3u";
    hb.net.routes[u].body = r.mark + enc;
    hb.net.routes[u].chunk = 7;
    EXPECT_TRUE(is_ok(hb.list(settings_for(u), nullptr), root_json(real)));
    for (const Group &g : real.g)
      EXPECT_TRUE(is_ok(hb.list(settings_for(u), ("/" + g.name).c_str()), members_json(real, g)));
  }
}

TEST_F(Host, LegacyEncodingsAndManyGroups) {
  Api &a = api();
  struct Row {
    const char *body, *name;
  } rows[] = {
      {"#EXTM3U\n#EXTINF:-1,Caf\xE9\nhttp://s.test/c\n", "Caf\xC3\xA9"},  // CP1252
      {"#EXTM3U\n#EXTINF:-1,\xC4\xE3\xBA\xC3\nhttp://s.test/g\n",
       "\xE4\xBD\xA0\xE5\xA5\xBD"},  // GBK
      {"#EXTM3U\n#EXTINF:-1,\x80uro\nhttp://s.test/e\n",
       "\xE2\x82\xAC"
       "uro"},  // CP1252 euro
  };
  int i = 0;
  for (const Row &r : rows) {
    std::string u = "http://enc.test/" + std::to_string(i++);
    SCOPED_TRACE(u);
    ASSERT_EQ(a.fake_set(u.c_str(), 200, r.body), 0);
    std::string loc = strstr(r.body, "http://");
    loc = loc.substr(0, loc.size() - 1);
    EXPECT_TRUE(is_ok(do_list(settings_for(u), nullptr),
                      "[" + chan_obj(id_of(loc, ""), r.name, "", "", "", "", loc) + "]"));
  }
  // Enough groups to grow the group table several times.
  std::string body = "#EXTM3U\n";
  for (int k = 0; k < 1500; k++)
    body += "#EXTINF:-1 group-title=\"G" + std::to_string((k * 7919) % 700) + "\",C" +
            std::to_string(k) + "\nhttp://s.test/" + std::to_string(k % 900) + "\n";
  ASSERT_EQ(a.fake_set("http://groups.test/p", 200, body.c_str()), 0);
  Model m = build_model(body);
  ASSERT_EQ(m.g.size(), 700u);
  const std::string S = settings_for("http://groups.test/p");
  EXPECT_TRUE(is_ok(do_list(S, nullptr), root_json(m)));
  for (const Group &g : m.g) {
    EXPECT_TRUE(is_ok(do_list(S, g.name.c_str()), members_json(m, g)));
    if (HasFailure()) break;
  }
  // More than 64 attributes: the rest, group-title included, is not seen.
  std::string attrs;
  for (int k = 0; k < 64; k++) attrs += " a" + std::to_string(k) + "=\"v\"";
  std::string many = "#EXTM3U\n#EXTINF:-1" + attrs +
                     " group-title=\"Late\",Many\nhttp://s.test/m\n"
                     "#EXTGRP:Lost\n#EXTINF:-1" +
                     attrs + ",Grp\nhttp://s.test/g\n";
  std::string a63;
  for (int k = 0; k < 63; k++) a63 += " a" + std::to_string(k) + "=\"v\"";
  std::string kept = "#EXTM3U\n#EXTGRP:Kept\n#EXTINF:-1" + a63 + ",Sixty-four\nhttp://s.test/k\n";
  ASSERT_EQ(a.fake_set("http://kept.test/p", 200, kept.c_str()), 0);
  EXPECT_TRUE(is_ok(do_list(settings_for("http://kept.test/p"), "Kept"),
                    "[" +
                        chan_obj(id_of("http://s.test/k", ""), "Sixty-four", "Kept", "", "", "",
                                 "http://s.test/k") +
                        "]"));
  ASSERT_EQ(a.fake_set("http://many.test/p", 200, many.c_str()), 0);
  EXPECT_TRUE(is_ok(
      do_list(settings_for("http://many.test/p"), nullptr),
      "[" + chan_obj(id_of("http://s.test/m", ""), "Many", "", "", "", "", "http://s.test/m") +
          "," + chan_obj(id_of("http://s.test/g", ""), "Grp", "", "", "", "", "http://s.test/g") +
          "]"));
  EXPECT_EQ(
      root_json(build_model(many)),
      "[" + chan_obj(id_of("http://s.test/m", ""), "Many", "", "", "", "", "http://s.test/m") +
          "," + chan_obj(id_of("http://s.test/g", ""), "Grp", "", "", "", "", "http://s.test/g") +
          "]");
}

TEST_F(Host, FolderIdentifiersWithLeadingSlashes) {
  Api &a = api();
  const char *body =
      "#EXTM3U\n"
      "#EXTINF:-1 group-title=\"X\",x\nhttp://s.test/x\n"
      "#EXTINF:-1 group-title=\"/X\",slash x\nhttp://s.test/sx\n"
      "#EXTINF:-1 group-title=\"/\",slash\nhttp://s.test/s\n"
      "#EXTINF:-1 group-title=\"//\",two\nhttp://s.test/two\n";
  ASSERT_EQ(a.fake_set("http://slashes.test/p", 200, body), 0);
  Model m = build_model(body);
  ASSERT_EQ(m.g.size(), 4u);
  const std::string S = settings_for("http://slashes.test/p");
  struct Row {
    const char *folder;
    int group;  // -1: root, -2: not found
  } rows[] = {{"X", 0},  {"/X", 0},  {"//X", 1},   {"///X", -2}, {"/", -1},
              {"//", 2}, {"///", 3}, {"////", -2}, {"root", -1}, {"/root", -2}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.folder);
    Res res = do_list(S, r.folder);
    if (r.group == -1)
      EXPECT_TRUE(is_ok(res, root_json(m)));
    else if (r.group == -2)
      EXPECT_TRUE(is_err(res, -2, "folder not found"));
    else
      EXPECT_TRUE(is_ok(res, members_json(m, m.g[r.group])));
    auto e = expect_list(m, r.folder);
    EXPECT_EQ(e.first ? e.second : "", r.group == -2   ? ""
                                       : r.group == -1 ? root_json(m)
                                                       : members_json(m, m.g[r.group]));
  }
  EXPECT_EQ(folder_json(m.g[2]),
            "{\"id\":\"//\",\"name\":\"\xE2\x88\x95\",\"path\":\"//\",\"folder\":true,"
            "\"is_folder\":true,\"size\":-1,\"count\":1}");
}

TEST_F(Host, MaximumAgeLimitsAndValidateIntoASmallBuffer) {
  Api &a = api();
  const std::string u = "http://age.test/p.m3u";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  EXPECT_EQ(a.cache_set_max_age(INT32_MIN), OVRCH_E_CONFIG);
  EXPECT_EQ(a.cache_set_max_age(2147483647), 0);
  EXPECT_EQ(num_after(a.stats_json(), "max_age_s"), 2147483647u);
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);  // the largest age still means fresh
  EXPECT_EQ(a.fake_calls(u.c_str()), 1);
  EXPECT_EQ(num_after(a.stats_json(), "hits"), 1u);
  EXPECT_EQ(a.cache_set_max_age(21600), 0);
  // The default URL given explicitly is not "defaulted": no URL is appended.
  const std::string def = default_url();
  ASSERT_EQ(a.fake_set(def.c_str(), 200, kP1), 0);
  std::string id;
  EXPECT_TRUE(is_ok_with_id(do_validate(settings_for(def).c_str()),
                            "{\"URL\":" + J(def) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}",
                            &id));
  // A validate answer that does not fit: -9, and the whole answer with its identifier is kept.
  char small[16];
  memset(small, 'X', sizeof small);
  EXPECT_EQ(a.validate(settings_for(u).c_str(), small, sizeof small), OVRCH_E_BUFFER);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], 'X');
  std::string kept = a.result_json();
  Res r{0, kept, "", kept};
  EXPECT_TRUE(
      is_ok_with_id(r, "{\"URL\":" + J(u) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}", &id));
  EXPECT_EQ(std::string(a.last_error()),
            "output buffer too small: need " + std::to_string(kept.size() + 1) + " bytes");
}

TEST_F(Host, ARefreshThatNoLongerParsesDropsTheEntry) {
  Api &a = api();
  const std::string u = "http://drop.test/p.m3u";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);
  ASSERT_EQ(a.fake_set(u.c_str(), 200, "hello"), 0);
  EXPECT_TRUE(is_err(do_validate(settings_for(u).c_str()), -5,
                     "not an M3U playlist: unknown playlist format"));
  EXPECT_EQ(num_after(a.stats_json(), "entries"), 0u);
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);
  EXPECT_EQ(num_after(a.stats_json(), "misses"), 2u);  // the first list and this one
  EXPECT_EQ(num_after(a.stats_json(), "parses"), 2u);
  EXPECT_EQ(num_after(a.stats_json(), "errors"), 1u);
  EXPECT_EQ(a.fake_calls(u.c_str()), 3);
}
}  // namespace
