// host_conformance.h: what the conformance programs share: the library bound through dlvsym,
// the small models every answer is compared with (M3U reading, channel index, JSON layout),
// the calling helpers that check code, buffer, last error and result together, a host transport
// of its own and the fixture. Each host_conformance_*.cpp program includes it once.
#pragma once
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
#include "test_transport.h"
#include "model/m3u_model.h"
#include "oviptv.h"
#include "ovrch.h"
#include "velmora-http.h"
#include "velmora-io.h"

namespace host_conf {

using test_support::fnv;
using test_support::hex16;
using test_support::structural_utf8;

// ---------------------------------------------------------------------------------------------
// The library, bound through dlvsym.

struct Api {
  // A null handle means dlopen failed. Nothing here closes it, so the function pointers below stay
  // usable for the rest of the process.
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
  // Names that bind could not resolve. One entry is enough for api() to skip the first probes and
  // for the fixture to skip its tests.
  std::vector<std::string> missing;

  // What the process showed before any operation or backend selection.
  std::string init_err, init_result, init_stats;
  // Each code is stored beside the text of the same probe, because the next library call replaces
  // the last error.
  int init_validate_rc = 0, init_validate_bad_rc = 0, init_list_rc = 0, init_stream_id_rc = 0,
      init_stream_url_rc = 0, init_curl_rc = 0, init_curl_after_rc = 0;
  std::string init_validate_out, init_validate_err, init_validate_bad_err, init_list_err,
      init_stream_id_err, init_stream_url_out, init_curl_after_err;
};

// F is deduced from the Api field, so the field's declared type is the only statement of the
// signature and must match the export by hand. An export that exists without the version
// OVIPTV_1.0 counts as missing.
template <typename F>
void bind(Api &a, const char *name, F *fn) {
  *fn = reinterpret_cast<F>(dlvsym(a.so, name, "OVIPTV_1.0"));
  if (!*fn) a.missing.push_back(name);
}

// Loads and probes once per process, then hands back the same record. A caller must look at so and
// missing before using a pointer, since both failure paths return the record half filled.
Api &api() {
  static Api a;
  static bool loaded = false;
  if (loaded) return a;
  // Set before dlopen, so a failed load is remembered and not tried again.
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
  // The probes below call straight through the pointers, and one unresolved name would make that a
  // call through null.
  if (!a.missing.empty()) return a;

  // Fresh-process observations: nothing selected, no native transport.
  a.init_err = a.last_error();
  // These three texts are read before validate is called, so they show the state that loading
  // alone leaves behind.
  a.init_result = a.result_json();
  a.init_stats = a.stats_json();
  char out[512];
  // One buffer serves all the probes. Output worth keeping is copied into a string before the next
  // call can overwrite it.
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
  // Backend selection comes last, because an earlier call would spoil the probes meant to run with
  // nothing selected. The same validate call is then repeated, so its code can be set against
  // init_validate_rc.
  a.init_curl_rc = a.use_curl();
  a.init_curl_after_rc = a.validate("{}", out, sizeof out);
  a.init_curl_after_err = a.last_error();
  return a;
}

// ---------------------------------------------------------------------------------------------
// Small models: bytes, URLs, hashing, JSON writing.

// The text rules shared with the other models (tests/model/m3u_model.h).
using m3u_model::header_ok;
using m3u_model::ieq;
using m3u_model::istart;
using m3u_model::refused_scheme;
using m3u_model::repair;
using m3u_model::scheme_len;
using m3u_model::trim;
using m3u_model::uri_is_absolute;

// Well-formed UTF-8 sequence length at s (n bytes available), 0 when none.
int utf8_seq(const unsigned char *s, size_t n) {
  if (n == 0) return 0;
  unsigned c = s[0];
  if (c < 0x80) return 1;
  int len;
  // Only the second byte has a range that depends on the first. E0 needs A0 or more and F0 needs
  // 90 or more, which rules out overlong forms; ED stops at 9F, which rules out surrogates; F4
  // stops at 8F, which keeps the value within U+10FFFF.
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
  // A sequence cut off by the end of the data counts as ill-formed, and this test must come before
  // the reads of s[1] and beyond.
  if ((size_t)len > n) return 0;
  // ED A0 80, a surrogate, fails here: A0 is a continuation byte but lies above the limit of 9F.
  if (s[1] < lo || s[1] > hi) return 0;
  for (int i = 2; i < len; i++)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return len;
}

// The last-error repair: ill-formed bytes become "?" one by one.
std::string sanitize(const std::string &s) {
  // The replacement is one byte for one byte, so positions in the copy and the source stay equal.
  // For the bytes 61 C3 28, C3 wants a continuation byte and 28 is none, so the result is "a?("
  // with the bracket kept.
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

bool url_is_http(const std::string &s) {
  size_t sl = scheme_len(s);
  // "https" has five letters, so a longer scheme can be turned down before it is copied.
  if (sl == 0 || sl > 5) return false;
  std::string sc;
  // Setting bit 0x20 lowers ASCII letters, so "HTTP" and "http" compare alike.
  for (size_t i = 0; i < sl; i++) sc += char(s[i] | 0x20);
  if (sc != "http" && sc != "https") return false;
  // The scheme length leaves out the colon, hence the step of one before the slashes.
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
    // The clamp turns "not found" into the end of the text, so f can be used as a bound in the
    // substrings that follow.
    size_t f = std::min(url.find_first_of("?#", i), url.size());
    size_t at = url.substr(i, f - i).rfind('@');
    if (at != std::string::npos) {
      s.has_ui = true, s.ui_end = i + at, s.keep = i + at + 1;
      break;
    }
    // A later "@" matters only if a "?" or "#" stands before it. Without one, the search above has
    // already covered the whole remainder.
    size_t next = f == url.size() ? std::string::npos : url.find('@', f);
    // The authority ends at the first slash, so a colon in the path, as in "h/a:b", is not
    // mistaken for the start of a password.
    std::string before = url.substr(i, f - i), auth = before.substr(0, before.find('/'));
    size_t c = auth.find(':');
    // An opening bracket marks an IPv6 literal, whose colons do not separate a user from a
    // password.
    bool colon = next != std::string::npos && !auth.empty() && auth[0] != '[' &&
                 c != std::string::npos;
    bool digits = colon && c + 1 < auth.size() &&
                  auth.find_first_not_of("0123456789", c + 1) == std::string::npos;
    if (colon && digits) {
      s.has_ui = true, s.ui_end = s.keep = f;
      break;
    }
    if (!colon || digits) {
      // After an earlier pass has found user-info, the host starts just behind its "@"; otherwise
      // it starts at head.
      s.keep = s.has_ui ? s.ui_end + 1 : s.head;
      break;
    }
    // Each further pass starts behind the "@" just found, so i grows and the loop ends.
    s.has_ui = true, s.ui_end = next, i = next + 1;
  }
  // The search starts at keep and not at the start of the URL, since a "?" inside the password
  // must not be taken for the query.
  s.tail = std::min(url.find_first_of("?#", s.keep), url.size());
  return s;
}

// The user-info disappears without a trace, while a query or a fragment leaves the same
// "?<redacted>" mark. The size n counts a terminator as a C buffer would, so the default gives at
// most 511 bytes, and the cut may fall inside the mark.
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
  // Only what is shown goes through this function. Identifiers and paths keep the raw name, so a
  // group with a slash in its name can still be looked up.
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

using m3u_model::Chan;
using m3u_model::Group;

// The inherited index is filled only when ok is true. After a refusal it keeps its initial state
// and error holds the text.
struct Model : m3u_model::Index {
  bool ok = false;    // an M3U playlist the index accepts
  std::string error;  // otherwise: the message of the refusal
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

// The steps run in a fixed order: cut, convert, mend, detect, read, index. Each refusal returns at
// once, so when several apply the earliest one decides the message.
Model build_model(const std::string &body_in) {
  Model m;
  // The fetch hands on a C string, save a body that opens with a UTF-16 mark: it stays whole.
  const int mark = utf16_mark(body_in);
  std::string body = mark ? body_in : c_str_of(body_in);
  // A body whose first byte is NUL ends up here too, since the cut leaves nothing of it.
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
    // One mark is removed, not several; a second U+FEFF stays in the text and makes the header
    // test fail.
    if (t.compare(0, 3, "\xEF\xBB\xBF") == 0) t = t.substr(3);
  } else if (t.size() >= 3 && t.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    t = t.substr(3);
  }
  std::string mended;
  size_t strays = 0;
  // Mending is tried only on unmarked text that fails the structure check, and t changes only when
  // it succeeds. The count of strays is not used here.
  if (!mark && !structural_utf8(t) && decode_model::stray_mend(t, &mended, &strays)) t = mended;
  if (!structural_utf8(t)) {
    // This text marks input outside the model's reach. It is no prediction of the library's
    // message and must not be compared with one.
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
  // A marker has to lie wholly inside the window: one that starts at byte 65530 is cut off and not
  // seen. Converted UTF-16 text may still hold a NUL, and that ends the window early.
  std::string win = c_str_of(t.substr(0, 65536));
  for (const char *mk : {"#EXT-X-TARGETDURATION", "#EXT-X-STREAM-INF", "#EXT-X-MEDIA-SEQUENCE",
                         "#EXT-X-ENDLIST", "#EXT-X-KEY:", "#EXT-X-MAP:"})
    if (win.find(mk) != std::string::npos) {
      // The markers are plain substrings looked for before any item is read, so a list with
      // ordinary channels is refused as well if one occurs in the window.
      m.error = "not an M3U playlist: HLS manifest detected; not parsed as playlist items";
      return m;
    }
  // M3U items, then the index over them and the options of the text.
  std::vector<m3u_model::Entry> entries;
  if (!m3u_model::read_m3u(t, &entries)) {
    m.error = "not an M3U playlist: Not a valid M3U file. Missing header.";
    return m;
  }
  std::vector<m3u_model::Item> items;
  for (const m3u_model::Entry &e : entries) items.push_back(m3u_model::item_of(e));
  // The cast assigns the base part alone and leaves ok and error as they were.
  static_cast<m3u_model::Index &>(m) = m3u_model::build_index(items, &t);
  m.ok = true;
  return m;
}

std::string folder_json(const Group &g) {
  // Identifier and path are the same string with the raw group name. A group "A/B" gets "/A/B" for
  // both, while its shown name carries U+2215 in place of the slash.
  std::string id = J("/" + g.name);
  return "{\"id\":" + id + ",\"name\":" + J(seg(g.name)) + ",\"path\":" + id +
         ",\"folder\":true,\"is_folder\":true,\"size\":-1,\"count\":" +
         std::to_string(g.members.size()) + "}";
}

std::string channel_json(const Model &m, const Chan &c) {
  std::string id = hex16(c.id);
  // A negative group index means the channel has no group: its group text is then empty and its
  // path is just "/" and the identifier.
  std::string gname = c.group >= 0 ? m.g[c.group].name : "";
  std::string path = c.group >= 0 ? "/" + gname + "/" + id : "/" + id;
  return "{\"id\":\"" + id + "\",\"name\":" + J(seg(c.name)) + ",\"path\":" + J(path) +
         ",\"folder\":false,\"is_folder\":false,\"size\":-1,\"group\":" + J(gname) +
         ",\"tvg_id\":" + J(c.tvg_id) + ",\"tvg_name\":" + J(c.tvg_name) +
         ",\"tvg_logo\":" + J(c.logo) + ",\"stream_url\":" + J(c.url) + "}";
}

// Members are indexes into m.ch and are written in stored order. An empty group gives "[]".
std::string members_json(const Model &m, const Group &g) {
  std::string o = "[";
  for (size_t i = 0; i < g.members.size(); i++) {
    if (i) o += ",";
    o += channel_json(m, m.ch[g.members[i]]);
  }
  return o + "]";
}

std::string root_json(const Model &m) {
  // A flat index lists its channels directly. Otherwise the answer holds one folder per group, and
  // m.root is not consulted.
  if (m.flat) return members_json(m, m.root);
  std::string o = "[";
  for (size_t i = 0; i < m.g.size(); i++) {
    if (i) o += ",";
    o += folder_json(m.g[i]);
  }
  return o + "]";
}

// These spellings win over any group name, so a group called "root" can be reached only as
// "/root".
bool is_root_id(const char *f) { return !f || !*f || !strcmp(f, "/") || !strcmp(f, "root"); }

// Expected list answer for a folder identifier: {true, answer} or {false, message}.
std::pair<bool, std::string> expect_list(const Model &m, const char *f) {
  if (is_root_id(f)) return {true, root_json(m)};
  // A flat index has no folders to open, so anything but a root identifier is refused.
  if (m.flat) return {false, "folder not found"};
  std::string s = f;
  int gi = -1;
  // The name without its slash is tried first, then the whole text. "/News" therefore finds the
  // group "News", and a group really named "/News" only if the first search fails.
  if (s[0] == '/') gi = m.find(s.substr(1));
  if (gi < 0) gi = m.find(s);
  if (gi < 0) return {false, "folder not found"};
  return {true, members_json(m, m.g[gi])};
}

std::string stream_json(const std::string &url, const std::string &ua, const std::string &ref) {
  // An empty value leaves its header out, and the comma appears only when both are present. With
  // neither, the result still carries an empty headers object.
  std::string h;
  if (!ua.empty()) h += "\"User-Agent\":" + J(ua);
  if (!ref.empty()) h += std::string(h.empty() ? "" : ",") + "\"Referer\":" + J(ref);
  return "{\"url\":" + J(url) + ",\"headers\":{" + h + "}}";
}

// When several channels share an identifier, the earliest in the index wins. The pointer leads
// into m, so it must not outlive the model, and it is null if nothing matches.
const Chan *first_with_id(const Model &m, uint64_t id) {
  for (auto &c : m.ch)
    if (c.id == id) return &c;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Calling helpers: every call checks return code, buffer, last error and result text together.

struct Res {
  // All four parts are copies, so a result stays valid after later library calls.
  int rc;
  std::string out, err, result;
};

// A single 16 MiB buffer shared by the do_ helpers. Each call overwrites it, so two helpers must
// not run at the same time.
std::vector<char> &bigbuf() {
  static std::vector<char> b(16u << 20);
  return b;
}

// Call this straight after the operation, before anything else in the library can replace the last
// error or result text. A null buffer is recorded as empty text.
Res fin(int rc, const char *out) {
  return Res{rc, out ? out : "", api().last_error(), api().result_json()};
}

Res do_list(const std::string &settings, const char *folder) {
  auto &b = bigbuf();
  // The shared buffer may still hold the previous answer. Spoiling its first byte keeps a call
  // that writes nothing from matching, as list answers begin with "[" and errors with "{".
  b[0] = 'X';
  int rc = api().list(settings.c_str(), folder, b.data(), int(b.size()));
  return fin(rc, b.data());
}

Res do_validate(const char *settings) {
  auto &b = bigbuf();
  int rc = api().validate(settings, b.data(), int(b.size()));
  return fin(rc, b.data());
}

// Both arguments are raw pointers, so a test can pass null as well as text.
Res do_stream(const char *settings, const char *entry) {
  auto &b = bigbuf();
  int rc = api().stream_url(settings, entry, b.data(), int(b.size()));
  return fin(rc, b.data());
}

::testing::AssertionResult is_ok(const Res &r, const std::string &want) {
  // The code is checked first because its failure message includes the error text, which explains
  // more than a differing buffer would. On success the buffer and result text must be identical
  // and the last error empty.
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
  // The last error holds the plain message, while the buffer and the result text both hold it
  // wrapped as JSON.
  std::string env = envelope(msg);
  if (r.out != env) return ::testing::AssertionFailure() << "out " << r.out << " want " << env;
  if (r.result != env) return ::testing::AssertionFailure() << "result_json " << r.result;
  return ::testing::AssertionSuccess();
}

// Expected counters that a test adjusts itself. The default max_age equals the value SetUp
// restores before each test.
struct Cache {
  uint64_t hits = 0, misses = 0, revalidated = 0, parses = 0, evictions = 0, errors = 0,
           entries = 0, vlcopt = 0;
  int max_age = 21600;
};
struct Http {
  uint64_t requests = 0, not_modified = 0, validators = 0, transport_errors = 0;
};

std::string stats_text(const Cache &c, const Http &h, uint64_t fake) {
  // Thirteen 64-bit counters of at most 20 digits, one int and the fixed text fit well within 800
  // bytes. The text is meant for exact comparison, so key order and spacing count.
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
  // A missing key yields the largest 64-bit value, which cannot pass for a plausible count the way
  // zero could.
  if (p == std::string::npos) return ~0ull;
  // The 3 covers two quotes and the colon: for "requests" the number starts 11 bytes after the
  // match. The first match counts, so a key must be unique in the document.
  return strtoull(doc.c_str() + p + key.size() + 3, nullptr, 10);
}

Http http_now() {
  // One document supplies all four counters, so they belong to the same moment.
  std::string d = api().stats_json();
  Http h;
  h.requests = num_after(d, "requests");
  h.not_modified = num_after(d, "not_modified");
  h.validators = num_after(d, "validators_stored");
  h.transport_errors = num_after(d, "transport_errors");
  return h;
}

// Accepts lower-case digits in groups of 8, 4, 4, 4 and 12; capitals are turned down.
bool uuid_v4(const std::string &s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  // Position 14 is the version digit and 19 the variant. strchr would also match a NUL, but the
  // loop has already shown that s[19] is a hexadecimal digit.
  return s[14] == '4' && strchr("89ab", s[19]);
}

// ---------------------------------------------------------------------------------------------
// A host transport of our own behind a velmora_io, for the handler table. The records are
// shared with the library by layout, so the layout is pinned here.

static_assert(sizeof(velmora_io) == 32 && offsetof(velmora_io, http_get) == 8 &&
                  offsetof(velmora_io, http_post) == 16 && offsetof(velmora_io, free_buf) == 24,
              "velmora_io layout");
// The offsets suppose 8-byte pointers, so the header compiles only for a target that has them.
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
// The checks compare return codes as numbers, so a renumbered header has to fail at compile time.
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
  // A failed reply ends with -1 before the status is set or a callback runs, so status, headers
  // and body have no effect.
  bool fail = false;
  bool fail_null_msg = false;
  std::string fail_msg;
  bool noise_on_success = false;  // also hand back an error text on success
};

// Strings are copied, so the record does not depend on the request's memory after the call.
// Pointers that are only tested for presence are kept as flags.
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

// What the host transport answers, by URL, and what it saw of each request.
struct HostNet {
  // Keys are matched against the entire request URL, query included. An unlisted URL is answered
  // with 404 and no body.
  std::map<std::string, Reply> routes;
  std::vector<Seen> seen;
};

int host_request(HostNet *net, test_support::test_transport *t, const velmora_http_request *rq,
                 long *status, char **err) {
  Seen s{};
  s.struct_size = rq->struct_size;
  s.method = rq->method ? rq->method : "<null>";
  s.url = rq->url ? rq->url : "<null>";
  // The transport must have stored this request's headers before it calls here, since back() on an
  // empty list is undefined.
  s.headers = t->sent_headers.back();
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
  // Recorded before the route is looked up, so refused and failed requests are counted as well.
  net->seen.push_back(s);
  auto it = net->routes.find(s.url);
  static const Reply missing = [] {
    Reply r;
    r.status = 404;
    r.send_body = false;
    return r;
  }();
  // The reply is used in place, so routes must stay unchanged while the request runs.
  const Reply &rp = it == net->routes.end() ? missing : it->second;
  if (rp.fail) {
    *err = rp.fail_null_msg ? nullptr : t->error_text(rp.fail_msg);
    return -1;
  }
  *status = rp.status;
  if (rp.noise_on_success) *err = t->error_text("noise");
  if (rq->on_header) {
    std::string st = std::to_string(rp.status);
    // The status arrives first, as a pseudo header. A non-zero return from the callback stops the
    // transfer: no more headers and no body follow, yet the request still returns 0.
    if (rq->on_header(rq->user, ":status", st.c_str())) return 0;
    for (auto &h : rp.headers)
      if (rq->on_header(rq->user, h.first.c_str(), h.second.c_str())) return 0;
  }
  if (rp.send_body && rq->on_body) {
    // An empty body gives a step of 0, which does no harm because the loop below is then never
    // entered.
    size_t step = rp.chunk ? rp.chunk : rp.body.size();
    for (size_t off = 0; off < rp.body.size(); off += step) {
      // The last piece may be shorter: a body of 10 bytes with chunk 4 goes out as 4, 4 and 2.
      size_t k = std::min(step, rp.body.size() - off);
      if (rq->on_body(rq->user, rp.body.data() + off, k)) break;
    }
  }
  return 0;
}

// The test transport behind a host backend, answering from `net`.
struct HostBackend {
  HostNet net;
  test_support::test_transport t;
  // These references point into t, and the callback set in the constructor holds this. A copied
  // object would still lead to the first one, so use it where it was built.
  velmora_http &http = t.http;
  velmora_io_http_ctx &ctx = t.hctx;
  velmora_io &io = t.io;
  HostBackend() {
    t.fn = [this](const velmora_http_request *rq, long *st, char **err) {
      return host_request(&net, &t, rq, st, err);
    };
    // Fetched bodies never reach it; the host's release function is the C allocator's.
    io.free_buf = [](void *, void *p) { free(p); };
  }
  Res list(const std::string &settings, const char *folder, int cap = 1 << 20) {
    // At least one byte is allocated even for a capacity of zero or less. In that case the library
    // gets a null pointer with the capacity unchanged, and the output is recorded as empty.
    std::vector<char> b(std::max(cap, 1));
    // The call goes through the handler table with this object's io, not through the exported
    // function that the do_ helpers use.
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
    // This test comes first: without a handle nothing was bound, and the list of missing names is
    // empty too.
    if (!a.so) GTEST_SKIP() << "cannot load " << OVIPTV_SO_PATH << ": " << dlerror();
    if (!a.missing.empty()) GTEST_SKIP() << "missing export " << a.missing[0];
    // The loaded library is shared by all tests in the process, so scripted replies, cached
    // playlists and a changed maximum age would otherwise carry over from one test to the next.
    a.use_fake();
    a.fake_reset();
    a.cache_clear();
    a.cache_set_max_age(21600);
  }

  // The default playlist URL, learnt from the 404 message of an unscripted fetch.
  static std::string default_url() {
    // Only a successful answer is remembered; an unexpected message returns an empty string and
    // the next call tries again. The first call needs the fake backend with this URL unscripted,
    // and it replaces the last error, so make it before taking expectations.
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

// Compares an answer holding one new identifier with a template that marks it as @ID@.
::testing::AssertionResult is_ok_with_id(const Res &r, const std::string &tmpl, std::string *id) {
  // Without a marker in the template the check falls back to is_ok and leaves id untouched.
  if (r.rc != 0) return ::testing::AssertionFailure() << "rc " << r.rc << " err " << r.err;
  size_t at = tmpl.find("@ID@");
  if (at == std::string::npos) return is_ok(r, tmpl);
  std::string pre = tmpl.substr(0, at), post = tmpl.substr(at + 4);
  // The length is compared first. Once it fits, the positions used for the two fixed parts are
  // certain to lie inside the answer.
  if (r.out.size() != pre.size() + 36 + post.size() || r.out.compare(0, pre.size(), pre) ||
      r.out.compare(pre.size() + 36, std::string::npos, post))
    return ::testing::AssertionFailure() << "out\n  got  " << r.out << "\n  want " << tmpl;
  *id = r.out.substr(pre.size(), 36);
  if (!uuid_v4(*id)) return ::testing::AssertionFailure() << "not a v4 UUID: " << *id;
  // The identifier is not known beforehand, so the result text is compared with the answer itself
  // and not with the template.
  if (r.result != r.out) return ::testing::AssertionFailure() << "result_json " << r.result;
  if (!r.err.empty()) return ::testing::AssertionFailure() << "last error " << r.err;
  return ::testing::AssertionSuccess();
}

// Builds a channel object by hand, field by field, for the hand-checked list cases.
std::string chan_obj(const std::string &id, const std::string &name, const std::string &group,
                     const std::string &tvg_id, const std::string &tvg_name,
                     const std::string &logo, const std::string &url) {
  // Unlike channel_json this does not pass the name through seg, so the caller writes it the way
  // it should be shown. An empty group means a path without a folder.
  std::string path = group.empty() ? "/" + id : "/" + group + "/" + id;
  return "{\"id\":\"" + id + "\",\"name\":" + J(name) + ",\"path\":" + J(path) +
         ",\"folder\":false,\"is_folder\":false,\"size\":-1,\"group\":" + J(group) +
         ",\"tvg_id\":" + J(tvg_id) + ",\"tvg_name\":" + J(tvg_name) + ",\"tvg_logo\":" + J(logo) +
         ",\"stream_url\":" + J(url) + "}";
}

std::string id_of(const std::string &loc, const std::string &tvg_id) {
  // The calls nest from the inside out: the location first, then the byte 0x1F, then the tvg id,
  // each continuing from the hash before it. The separator keeps "ab" with "c" apart from "a" with
  // "bc".
  return hex16(fnv(tvg_id, fnv("\x1f", fnv(loc))));
}

}  // namespace host_conf
