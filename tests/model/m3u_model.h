// m3u_model.h: the tests' one plain model of M3U reading and of the channel index, written from
// the rules and nothing else: std::string, std::vector and std::map, no arena, no hashing
// tricks, no code of the library. The parser's model (test_ovplp_model), the index's model
// (test_oviptv_index_model) and the host conformance programs all read playlists through it.
//
// Text is taken as given (the models around it decide what decoding came first); every
// comparison folds only the ASCII letters A to Z.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace m3u_model {

// How many generated playlists a comparison with the model runs: `usual`, or the number in
// OVIPTV_MODEL_ROUNDS (CI runs 10^5 of each once, in Release).
inline int rounds(int usual) {
  const char *e = getenv("OVIPTV_MODEL_ROUNDS");
  long n = e ? strtol(e, nullptr, 10) : 0;
  return n > 0 && n < 100000000 ? (int)n : usual;
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

// ---- text primitives -----------------------------------------------------------------------

inline bool ws(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

inline std::string to_lower(std::string s) {
  for (char &c : s) c = lower(c);
  return s;
}

inline std::string lstrip(const std::string &s) {
  size_t a = 0;
  while (a < s.size() && ws((unsigned char)s[a])) a++;
  return s.substr(a);
}

inline std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && ws((unsigned char)s[a])) a++;
  while (b > a && ws((unsigned char)s[b - 1])) b--;
  return s.substr(a, b - a);
}

inline bool ieq(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

inline bool istart(const std::string &s, const std::string &p) {
  return s.size() >= p.size() && ieq(s.substr(0, p.size()), p);
}

// What a C string operation sees of a text: everything before its first NUL.
inline std::string cstr(const std::string &s) {
  size_t z = s.find('\0');
  return z == std::string::npos ? s : s.substr(0, z);
}

// Lines of a text: LF, CR LF or a lone CR ends a line; a final terminator opens no new line.
inline std::vector<std::string> split_lines(const std::string &t) {
  std::vector<std::string> out;
  size_t pos = 0, len = t.size();
  while (pos < len) {
    size_t k = pos;
    while (k < len && t[k] != '\n' && t[k] != '\r') k++;
    out.push_back(t.substr(pos, k - pos));
    if (k == len) break;
    size_t next = k + 1;
    if (t[k] == '\r' && next < len && t[next] == '\n') next++;
    pos = next;
  }
  return out;
}

// The decimal rule: digits consumed while they come, at most nine significant kept.
inline int32_t decimal(const std::string &s, size_t &i) {
  int32_t v = 0;
  while (i < s.size() && digit(s[i])) {
    if (v < 100000000) v = v * 10 + (s[i] - '0');
    i++;
  }
  return v;
}

// Length of the well-formed RFC 3629 sequence at s[i], or 0.
inline size_t utf8_seq(const std::string &s, size_t i) {
  unsigned char b = (unsigned char)s[i];
  if (b < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    len = 3;
  } else if (b == 0xED) {
    len = 3, hi = 0x9F;
  } else if (b == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4;
  } else if (b == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  unsigned char c1 = (unsigned char)s[i + 1];
  if (c1 < lo || c1 > hi) return 0;
  for (size_t k = 2; k < len; k++) {
    unsigned char c = (unsigned char)s[i + k];
    if (c < 0x80 || c > 0xBF) return 0;
  }
  return len;
}

// The string arena's repair: ill-formed bytes become U+FFFD one by one.
inline std::string repair(const std::string &s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t k = utf8_seq(s, i);
    if (k) {
      out.append(s, i, k);
      i += k;
    } else {
      out += "\xEF\xBF\xBD";
      i++;
    }
  }
  return out;
}

inline bool alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the scheme before the ':' at the start of s, or 0 when there is none.
inline size_t scheme_len(const std::string &s) {
  if (s.empty() || !alpha((unsigned char)s[0])) return 0;
  size_t i = 1;
  while (i < s.size() && (alpha((unsigned char)s[i]) || digit(s[i]) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.'))
    i++;
  return (i < s.size() && s[i] == ':') ? i : 0;
}

// An absolute URI: a scheme and something after it, no control byte or DEL, and after "//" a
// non-empty authority without a space.
inline bool uri_is_absolute(const std::string &s) {
  size_t sl = scheme_len(s);
  if (!sl || sl + 1 >= s.size()) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  if (s.compare(sl + 1, 2, "//") == 0) {
    size_t a = sl + 3, e = a;
    while (e < s.size() && s[e] != '/' && s[e] != '?' && s[e] != '#') e++;
    if (e == a) return false;
    if (s.find(' ', a) < e) return false;
  }
  return true;
}

// Schemes whose locations are skipped and whose logos are dropped (ASCII case ignored).
// The scheme is read as a browser reads it: leading bytes up to the space dropped, and every
// tab, LF and CR.
inline bool refused_scheme(const std::string &raw) {
  size_t i = 0;
  while (i < raw.size() && (unsigned char)raw[i] <= 0x20) i++;
  std::string s;
  for (; i < raw.size(); i++)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') s += raw[i];
  for (const char *r : {"javascript:", "vbscript:", "data:", "file:", "content:", "intent:",
                        "android-app:"})
    if (to_lower(s.substr(0, strlen(r))) == r) return true;
  return false;
}

// A User-Agent or Referer value as stored (repaired) that a player can send: no C0 control but
// TAB, no DEL, no U+0080..U+009F, U+2028 or U+2029, and at most 4096 bytes.
inline bool header_ok(const std::string &raw) {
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

// ---- M3U reading ---------------------------------------------------------------------------

// The text after the first colon of an "#EXTINF" line: the duration (-1 when none), up to 64
// attributes and the title after the last comma outside quotes.
inline void read_extinf(const std::string &pl, int32_t &dur, std::string &title, Attrs &attrs) {
  size_t p = 0, n = pl.size();
  while (p < n && ws((unsigned char)pl[p])) p++;
  bool neg = false;
  if (p < n && pl[p] == '-') {
    neg = true;
    p++;
  }
  dur = -1;
  if (p < n && digit(pl[p])) {
    int32_t v = decimal(pl, p);
    dur = neg ? -v : v;
  }
  while (p < n && ws((unsigned char)pl[p])) p++;
  size_t comma = std::string::npos;
  bool q = false;
  for (size_t i = p; i < n; i++) {
    if (pl[i] == '"')
      q = !q;
    else if (pl[i] == ',' && !q)
      comma = i;
  }
  size_t end = comma == std::string::npos ? n : comma;
  attrs.clear();
  while (p < end && attrs.size() < 64) {
    while (p < end && ws((unsigned char)pl[p])) p++;
    if (p >= end) break;
    size_t k = p;
    while (p < end && pl[p] != '=' && !ws((unsigned char)pl[p])) p++;
    if (p < end && pl[p] == '=' && p > k) {
      std::string key = pl.substr(k, p - k), val;
      size_t v = p + 1;
      if (v < end && pl[v] == '"') {
        size_t cq = pl.find('"', v + 1);
        if (cq == std::string::npos || cq >= end) {
          val = pl.substr(v + 1, end - (v + 1));
          p = end;
        } else {
          val = pl.substr(v + 1, cq - (v + 1));
          p = cq + 1;
        }
      } else {
        size_t e = v;
        while (e < end && !ws((unsigned char)pl[e])) e++;
        val = pl.substr(v, e - v);
        p = e;
      }
      attrs.push_back({key, val});
    } else {
      while (p < end && !ws((unsigned char)pl[p])) p++;
    }
  }
  title = comma == std::string::npos ? std::string() : trim(pl.substr(comma + 1));
}

// One entry as the reader makes it at its location line.
struct Entry {
  std::string loc, title;
  Attrs attrs;
  bool extinf = false;  // an "#EXTINF" line came before it
  int32_t dur = -1;     // from that line
};

// Reads an extended M3U text: the first non-blank line must begin with "#EXTM3U"; each other
// line not beginning with "#" is an entry's location. `warn` (may be empty) hears the notes
// the reader makes, in order. False when the header is missing.
inline bool read_m3u(const std::string &text, std::vector<Entry> *entries,
                     const std::function<void(const char *)> &warn = {}) {
  auto note = [&](const char *w) {
    if (warn) warn(w);
  };
  bool have = false, pending = false, has_grp = false;
  Entry pend;
  std::string grp;
  for (const std::string &raw : split_lines(text)) {
    std::string line = cstr(raw);
    std::string tr = trim(line);
    if (tr.empty()) continue;
    if (!have) {
      if (!istart(tr, "#EXTM3U")) return false;
      have = true;
      continue;
    }
    if (tr[0] == '#') {
      if (istart(tr, "#EXTINF")) {
        pend = Entry();
        size_t c = tr.find(':');
        if (c != std::string::npos)
          read_extinf(tr.substr(c + 1), pend.dur, pend.title, pend.attrs);
        else
          note("m3u: invalid EXTINF");
        if (has_grp) {
          bool own = false;
          for (auto &kv : pend.attrs) own = own || ieq(kv.first, "group-title");
          if (!own && pend.attrs.size() <= 63) pend.attrs.push_back({"group-title", grp});
          has_grp = false;
        }
        pend.extinf = true;
        pending = true;
      } else if (istart(tr, "#EXTGRP:")) {
        grp = trim(tr.substr(8));
        has_grp = true;
      } else if (istart(tr, "#PLAYLIST:") || istart(tr, "#EXTVLCOPT") || istart(tr, "#EXTIMG") ||
                 istart(tr, "#EXT-X-")) {
        note("m3u: ignored tag");
      } else {
        note("m3u: unknown tag");
      }
      continue;
    }
    if (tr != line) note("m3u: location trimmed");
    Entry e = pending ? pend : Entry();
    if (!pending) note("m3u: bare path accepted");
    e.loc = tr;
    entries->push_back(e);
    pending = false;
    pend = Entry();
  }
  return have;
}

// ---- the channel index ---------------------------------------------------------------------

// An entry as the index takes it from the parser: a location and a title that may be absent.
struct Item {
  bool has_loc = false, has_title = false;
  std::string loc, title;
  Attrs attrs;
};

inline Item item_of(const Entry &e) { return Item{true, true, e.loc, e.title, e.attrs}; }

// First attribute with the key (ASCII case ignored); absent or empty gives no value.
inline bool attr(const Item &it, const std::string &key, std::string *v) {
  for (auto &kv : it.attrs)
    if (ieq(kv.first, key)) {
      if (kv.second.empty()) return false;
      *v = kv.second;
      return true;
    }
  return false;
}

// Player options by position: each "#EXTVLCOPT" User-Agent or Referer applies to the next
// location line below it (the first non-blank line passed over); the value, repaired, when it
// is one a player can send. Returns the number of location lines met.
inline int scan_options(const std::string *text, int n, std::vector<std::string> *ua,
                        std::vector<std::string> *ref) {
  ua->assign((size_t)n, "");
  ref->assign((size_t)n, "");
  int item = 0;
  if (!text || text->empty()) return 0;
  std::string pua, pref;
  bool header = false;
  for (const std::string &raw : split_lines(*text)) {
    std::string line = trim(cstr(raw));
    if (line.empty()) continue;
    if (!header) {
      header = true;
      continue;
    }
    if (line[0] != '#') {
      if (item < n) {
        (*ua)[(size_t)item] = pua;
        (*ref)[(size_t)item] = pref;
      }
      item++;
      pua.clear();
      pref.clear();
      continue;
    }
    if (line.size() < 10 || !ieq(line.substr(1, 9), "EXTVLCOPT")) continue;
    std::string rest = lstrip(line.substr(10));
    if (!rest.empty() && rest[0] == ':') rest.erase(0, 1);
    size_t eq = rest.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(rest.substr(0, eq));
    std::string val = lstrip(rest.substr(eq + 1));
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
      val = val.substr(1, val.size() - 2);
    std::string *target = nullptr;
    if (ieq(key, "http-user-agent")) target = &pua;
    if (ieq(key, "http-referrer") || ieq(key, "http-referer")) target = &pref;
    if (target && !val.empty() && header_ok(val)) *target = repair(val);
  }
  return item;
}

// 64-bit FNV-1a over the bytes of s, from h.
inline uint64_t fnv1a(const std::string &s, uint64_t h = 0xcbf29ce484222325ull) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

struct Chan {
  std::string name, url, tvg_id, tvg_name, logo, ua, ref, gname;
  int group = -1;
  uint64_t id = 0;
  bool ua_opt = false, ref_opt = false;  // taken from an option line, not an attribute
};

struct Group {
  std::string name;
  std::vector<int> members;
};

struct Index {
  std::vector<Chan> ch;
  std::vector<Group> g;
  Group root;
  bool flat = true;
  int skipped = 0, dups = 0;
  int mismatch = 0;  // the option scan met another number of location lines than items

  int find(const std::string &name) const {
    for (size_t i = 0; i < g.size(); i++)
      if (g[i].name == name) return (int)i;
    return -1;
  }
};

// The index of the items, the options read from `text` (NULL: none): accepted channels in
// order, groups from "group-title" (entries without one in "Other"), one listing per location,
// tvg-id and group.
inline Index build_index(const std::vector<Item> &items, const std::string *text) {
  Index m;
  int n = (int)items.size();
  std::vector<std::string> ua, ref;
  if (n >= 1) m.mismatch = scan_options(text, n, &ua, &ref) != n ? 1 : 0;
  bool grouped = false;
  for (int i = 0; i < n; i++) {
    const Item &it = items[(size_t)i];
    std::string title = it.has_title ? it.title : "";
    std::string tvg_name, v;
    bool has_tvg_name = attr(it, "tvg-name", &tvg_name);
    if (title.empty() && has_tvg_name) title = tvg_name;
    if (!it.has_loc || it.loc.empty() || !uri_is_absolute(it.loc) || refused_scheme(it.loc) ||
        title.empty()) {
      m.skipped++;
      continue;
    }
    Chan c;
    c.name = repair(title);
    c.url = repair(it.loc);
    if (attr(it, "tvg-id", &v)) c.tvg_id = repair(v);
    if (has_tvg_name) c.tvg_name = repair(tvg_name);
    if (attr(it, "tvg-logo", &v) && !refused_scheme(v)) c.logo = repair(v);
    if (attr(it, "group-title", &v)) {
      c.gname = repair(v);
      grouped = true;
    }
    if (!ua[(size_t)i].empty())
      c.ua = ua[(size_t)i], c.ua_opt = true;
    else if (attr(it, "http-user-agent", &v) && header_ok(v))
      c.ua = repair(v);
    if (!ref[(size_t)i].empty())
      c.ref = ref[(size_t)i], c.ref_opt = true;
    else if ((attr(it, "http-referrer", &v) && header_ok(v)) ||
             (attr(it, "http-referer", &v) && header_ok(v)))
      c.ref = repair(v);
    c.id = fnv1a(c.tvg_id, fnv1a("\x1f", fnv1a(c.url)));
    m.ch.push_back(c);
  }
  m.flat = !grouped;
  std::map<std::string, int> gidx;
  std::map<std::pair<uint64_t, int>, int> seen;
  for (size_t k = 0; k < m.ch.size(); k++) {
    Chan &c = m.ch[k];
    int gi = -1;
    if (!m.flat) {
      std::string name = c.gname.empty() ? "Other" : c.gname;
      auto f = gidx.find(name);
      if (f == gidx.end()) {
        gi = (int)m.g.size();
        gidx[name] = gi;
        m.g.push_back(Group{name, {}});
      } else {
        gi = f->second;
      }
    }
    c.group = gi;
    if (seen.count({c.id, gi})) {
      m.dups++;
      continue;
    }
    seen[{c.id, gi}] = 1;
    (gi < 0 ? m.root : m.g[(size_t)gi]).members.push_back((int)k);
  }
  return m;
}

}  // namespace m3u_model
