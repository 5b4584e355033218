// Extended M3U: "#EXTINF" lines with a duration, attributes and a title, then a location line.
//
// One scan serves every reader: it only reads its text, and hands each entry (views into the
// text) to a sink. The copying parse is the sink that makes items, copying strings once into
// the state's arena; the channel index is another, which builds its records directly.
#include <stdlib.h>
#include <string.h>

#include "ovplp_internal.h"
#include "ovplp_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int32_t k_scale_limit = 2147484;  // from here on, seconds × 1000 leave int32

using view = ovplp_view;
using view_kv = ovplp_view_attr;

struct extinf {
  int32_t dur;
  view title;
  view_kv attrs[OVPLP_MAX_ATTRS];
  int nac;
  int known;  // attrs[0, known) hold the previous line's attributes
};

using ovplp::fold;
using ovplp::is_ws;
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

view trim(view v) {
  while (v.n && is_ws(v.p[0])) {
    v.p++;
    v.n--;
  }
  while (v.n && is_ws(v.p[v.n - 1])) v.n--;
  return v;
}

bool istart(view v, const char *pfx, size_t pn) {
  if (v.n < pn) return false;
  for (size_t i = 0; i < pn; i++)
    if (fold(v.p[i]) != fold(pfx[i])) return false;
  return true;
}

template <size_t N>
bool istart(view v, const char (&pfx)[N]) {
  return istart(v, pfx, N - 1);
}

bool ieq(view v, const char *s) {
  size_t n = strlen(s);
  return v.n == n && istart(v, s, n);
}

const char *last_comma(const char *p, const char *end) {
  const char *last = nullptr;
  bool quoted = false;
#if defined(__SSE2__)
  // Only quotes and commas matter: visit them block by block.
  const __m128i q = _mm_set1_epi8('"'), c = _mm_set1_epi8(',');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128((const __m128i *)p);
    unsigned qm = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, q));
    unsigned cm = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, c));
    unsigned m = qm | cm;
    while (m) {
      unsigned bit = m & (0u - m);
      if (qm & bit)
        quoted = !quoted;
      else if (!quoted)
        last = p + __builtin_ctz(m);
      m ^= bit;
    }
    p += 16;
  }
#endif
  for (; p < end; p++) {
    if (*p == '"')
      quoted = !quoted;
    else if (*p == ',' && !quoted)
      last = p;
  }
  return last;
}

// Attributes of an "#EXTINF" attribute list [p, rend): at most 64 key=value views.
// `quote(v, rend)` finds the first quote in [v, rend), else null. Keys repeat line after line
// in the same order: a key equal to the one of the previous line's attribute `known` at its
// place is taken without a walk (none holds white space or '=').
template <class Quote>
int parse_attrs(const char *p, const char *rend, view_kv *attrs, int known, Quote quote) {
  int nac = 0;
  while (p < rend && nac < OVPLP_MAX_ATTRS) {
    while (p < rend && is_ws(*p)) p++;
    if (p >= rend) break;
    const char *k = p;
    view was = nac < known ? attrs[nac].key : view{nullptr, 0};
    if (was.n && (size_t)(rend - p) > was.n && p[was.n] == '=' && memcmp(p, was.p, was.n) == 0)
      p += was.n;
    else
      while (p < rend && *p != '=' && !is_ws(*p)) p++;
    if (p < rend && *p == '=' && p > k) {
      view key{k, (size_t)(p - k)};
      const char *v = p + 1;
      const char *ve;
      if (v < rend && *v == '"') {
        v++;
        const char *q = quote(v, rend);
        ve = q ? q : rend;
        p = q ? q + 1 : rend;
      } else {
        ve = v;
        while (ve < rend && !is_ws(*ve)) ve++;
        p = ve;
      }
      attrs[nac++] = view_kv{key, view{v, (size_t)(ve - v)}};
    } else {
      p = k;
      while (p < rend && !is_ws(*p)) p++;
    }
  }
  return nac;
}

const char *memchr_quote(const char *v, const char *rend) {
  return (const char *)memchr(v, '"', (size_t)(rend - v));
}

// The duration that opens an "#EXTINF" line's text, white space around it passed over, into
// *dur (-1 when there are no digits); returns what follows.
const char *read_duration(const char *p, const char *end, int32_t *dur) {
  while (p < end && is_ws(*p)) p++;
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    p++;
  }
  *dur = -1;
  if (p < end && is_digit(*p)) {
    int32_t v = 0;
    for (; p < end && is_digit(*p); p++)
      if (v < 100000000) v = v * 10 + (*p - '0');
    *dur = neg ? -v : v;
  }
  while (p < end && is_ws(*p)) p++;
  return p;
}

#if defined(__SSE2__)
// An "#EXTINF:" line of up to 512 bytes is read in one pass of 64-byte words that finds its end
// and marks its quotes and commas, a bit a byte.
constexpr size_t k_line_words = 8;

struct line_bits {
  uint64_t q[k_line_words], c[k_line_words];
};

// The offset of the first line feed, carriage return or NUL at p, with the bits of the words up
// to it; `avail` when it is not within the whole words that `avail` readable bytes hold.
size_t classify_line(const char *p, size_t avail, line_bits *m) {
  const __m128i qv = _mm_set1_epi8('"'), cv = _mm_set1_epi8(',');
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), nul = _mm_setzero_si128();
  for (size_t w = 0; w < k_line_words && (w + 1) * 64 <= avail; w++) {
    uint64_t q = 0, c = 0, eol = 0;
    for (unsigned b = 0; b < 4; b++) {
      __m128i v = _mm_loadu_si128((const __m128i *)(p + w * 64 + b * 16));
      __m128i ends = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                                  _mm_cmpeq_epi8(v, nul));
      unsigned shift = b * 16;
      q |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, qv)) << shift;
      c |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, cv)) << shift;
      eol |= (uint64_t)(unsigned)_mm_movemask_epi8(ends) << shift;
    }
    m->q[w] = q;
    m->c[w] = c;
    if (eol) return w * 64 + (size_t)__builtin_ctzll(eol);
  }
  return avail;
}

// The first set bit in [from, limit), else limit; the words up to limit were classified.
inline size_t next_set(const uint64_t *bits, size_t from, size_t limit) {
  if (from >= limit) return limit;
  size_t w = from >> 6;
  uint64_t x = bits[w] & (~0ull << (from & 63));
  while (!x) {
    if (++w * 64 >= limit) return limit;
    x = bits[w];
  }
  size_t i = w * 64 + (size_t)__builtin_ctzll(x);
  return i < limit ? i : limit;
}

// last_comma over the first n bytes, from the bits: a comma is quoted when an odd number of
// quotes precede it, which the prefix XOR of the quote bits marks. n when there is none.
size_t last_comma_bits(const line_bits &m, size_t n) {
  size_t last = n;
  uint64_t carry = 0;
  for (size_t w = 0; w * 64 < n; w++) {
    uint64_t in = m.q[w];
    in ^= in << 1;
    in ^= in << 2;
    in ^= in << 4;
    in ^= in << 8;
    in ^= in << 16;
    in ^= in << 32;
    in ^= carry;
    uint64_t open = m.c[w] & ~in;
    if (n - w * 64 < 64) open &= (1ull << (n - w * 64)) - 1;
    if (open) last = w * 64 + 63 - (size_t)__builtin_clzll(open);
    carry = 0 - (in >> 63);
  }
  return last;
}

inline bool is_letter(char c, char lower) { return (char)(c | 0x20) == lower; }

// An "#EXTINF:" line at s (rem bytes to the end of the text) read into x as the general path
// reads it, with the bytes up to the next line in *adv. false, having read nothing, for any
// other line and for one that the words cannot hold or that has a NUL: the general path
// takes those.
bool extinf_line(const char *s, size_t rem, size_t *adv, extinf *x) {
  size_t i = 0;
  while (i < rem && (s[i] == ' ' || s[i] == '\t' || s[i] == '\v' || s[i] == '\f')) i++;
  if (rem - i < 8 || s[i] != '#' || !is_letter(s[i + 1], 'e') || !is_letter(s[i + 2], 'x') ||
      !is_letter(s[i + 3], 't') || !is_letter(s[i + 4], 'i') || !is_letter(s[i + 5], 'n') ||
      !is_letter(s[i + 6], 'f') || s[i + 7] != ':')
    return false;
  const char *p = s + i + 8;
  size_t avail = rem - i - 8;
  line_bits m;
  size_t n = classify_line(p, avail, &m);
  if (n >= avail || p[n] == 0) return false;
  size_t k = (size_t)(p + n - s);
  *adv = k + 1 + (s[k] == '\r' && k + 1 < rem && s[k + 1] == '\n' ? 1 : 0);
  while (n > 0 && is_ws(p[n - 1])) n--;
  // parse_extinf_view on [p, p + n), its comma from the bits.
  x->nac = 0;
  x->title = view{p, 0};
  const char *end = p + n;
  const char *a = read_duration(p, end, &x->dur);
  size_t at = last_comma_bits(m, n);  // what precedes `a` holds no quote or comma
  auto quote = [&](const char *v, const char *e) -> const char * {
    size_t q = next_set(m.q, (size_t)(v - p), (size_t)(e - p));
    return p + q < e ? p + q : nullptr;
  };
  x->nac = parse_attrs(a, p + at, x->attrs, x->known, quote);
  if (at < n) x->title = trim(view{p + at + 1, n - at - 1});
  return true;
}
#endif

// "group-title" from an "#EXTGRP:" line joins the attributes unless they name a group
// themselves or are full.
int add_group(view_kv *attrs, int nac, view grp);

// The text after the first colon of an "#EXTINF" line; `end` is the end of the trimmed line.
void parse_extinf_view(const char *p, const char *end, extinf *x) {
  x->nac = 0;
  x->title = view{p, 0};
  p = read_duration(p, end, &x->dur);
  const char *comma = last_comma(p, end);
  const char *rend = comma ? comma : end;
  x->nac = parse_attrs(p, rend, x->attrs, x->known, memchr_quote);
  if (comma) x->title = trim(view{comma + 1, (size_t)(end - comma - 1)});
}

int add_group(view_kv *attrs, int nac, view grp) {
  bool has = false;
  for (int i = 0; i < nac && !has; i++) has = ieq(attrs[i].key, "group-title");
  if (!has && nac <= OVPLP_MAX_ATTRS - 1) attrs[nac++] = view_kv{view{"group-title", 11}, grp};
  return nac;
}

// Attribute keys repeat line after line, usually in the same order: an attribute whose key
// equals the key at the same position on the previous entry shares that copy.
struct key_cache {
  const char *s[OVPLP_MAX_ATTRS];
  size_t n[OVPLP_MAX_ATTRS];

  const char *get(int i, view k) {
    if (s[i] && n[i] == k.n && memcmp(s[i], k.p, k.n) == 0) return s[i];
    char *c = ovplp_arena_strndup(k.p, k.n);
    if (!c) return nullptr;
    s[i] = c;
    n[i] = k.n;
    return c;
  }
};

void attach_attrs(ovplp_item *it, const view_kv *kv, int nac, key_cache *keys) {
  if (nac == 0) return;
  ovplp_kv *a = (ovplp_kv *)ovplp_arena_alloc((size_t)nac * sizeof(ovplp_kv));
  if (!a) return;
  int n = 0;
  for (int i = 0; i < nac; i++) {
    const char *k = keys->get(i, kv[i].key);
    if (!k) continue;
    const char *v = ovplp_arena_strndup(kv[i].val.p, kv[i].val.n);
    a[n].key = const_cast<char *>(k);
    a[n].val = const_cast<char *>(v ? v : "");
    n++;
  }
  it->attrs = a;
  it->attr_count = n;
  it->attr_cap = nac;
}

int32_t scaled_ms(int32_t sec) {
  if (sec < 0) return -1;
  if (sec < k_scale_limit) return sec * 1000;
  return sec;
}

ovplp_item *add_entry(view loc, view title, int32_t dur_ms, int32_t sec) {
  ovplp_item *it = item_add("", "", dur_ms, sec);
  if (!it) return nullptr;
  if (loc.n) it->location = ovplp_arena_strndup(loc.p, loc.n);
  if (title.n) it->title = ovplp_arena_strndup(title.p, title.n);
  return it;
}

void mark_imdb_dates(void) {
  if (g_ov.item_count == 0) return;
  for (int32_t i = 0; i < g_ov.item_count; i++) {
    const ovplp_item *it = &g_ov.items[i];
    const char *t = it->title ? it->title : "";
    if (t[0] != 't' || t[1] != 't' || it->extinf_sec <= 0) return;
  }
  g_ov.is_imdb_date = 1;
  for (int32_t i = 0; i < g_ov.item_count; i++)
    g_ov.items[i].release_date = g_ov.items[i].extinf_sec;
}

// The scan. `lines_only`: the line structure alone, as an option scan of a text reads it: the
// first non-blank line is passed over whatever it holds, entries carry only their location,
// nothing is noted in the state.
template <class Sink>
int scan_m3u(const char *buf, size_t len, Sink &sink, bool lines_only) {
  size_t pos = 0;
  bool have = false, pending = false, grp_set = false;
  view grp{nullptr, 0};
  extinf pend;
  pend.dur = -1;
  pend.title = view{nullptr, 0};
  pend.nac = 0;
  pend.known = 0;
  while (buf && pos < len) {
    const char *s = buf + pos;
    size_t rem = len - pos;
#if defined(__SSE2__)
    size_t adv;
    if (have && !lines_only && extinf_line(s, rem, &adv, &pend)) {
      if (grp_set) pend.nac = add_group(pend.attrs, pend.nac, grp);
      pend.known = pend.nac;
      grp_set = false;
      pending = true;
      pos += adv;
      continue;
    }
#endif
    size_t nul;
    size_t k = ovplp_find_eol(s, rem, &nul);
    if (k == rem) {
      pos = len;
    } else {
      pos += k + 1;
      if (s[k] == '\r' && pos < len && buf[pos] == '\n') pos++;
    }
    view line{s, nul};
    view tr = trim(line);
    if (tr.n == 0) continue;
    if (!have) {
      if (!lines_only && !istart(tr, "#EXTM3U")) {
        set_error("Not a valid M3U file. Missing header.");
        return OVPLP_ERR_NOT_PLAYLIST;
      }
      have = true;
      continue;
    }
    if (tr.p[0] == '#') {
      if (lines_only) {
        if (istart(tr, "#EXTVLCOPT") && !sink.option(tr)) return OVPLP_ERR_OOM;
      } else if (istart(tr, "#EXTINF")) {
        pend.nac = 0;
        const char *colon = (const char *)memchr(tr.p, ':', tr.n);
        if (colon) {
          parse_extinf_view(colon + 1, tr.p + tr.n, &pend);
        } else {
          pend.title = view{tr.p, 0};
          pend.dur = -1;
          warnf("m3u: invalid EXTINF");
        }
        if (grp_set) pend.nac = add_group(pend.attrs, pend.nac, grp);
        pend.known = pend.nac;
        grp_set = false;
        pending = true;
      } else if (istart(tr, "#EXTGRP:")) {
        grp = trim(view{tr.p + 8, tr.n - 8});
        grp_set = true;
      } else if (istart(tr, "#EXTVLCOPT")) {
        if (!sink.option(tr)) return OVPLP_ERR_OOM;
        warnf("m3u: ignored tag");
      } else if (istart(tr, "#PLAYLIST:") || istart(tr, "#EXTIMG") || istart(tr, "#EXT-X-")) {
        warnf("m3u: ignored tag");
      } else {
        warnf("m3u: unknown tag");
      }
      continue;
    }
    ovplp_entry e = {tr, view{nullptr, 0}, nullptr, 0, -1, -1};
    if (!lines_only) {
      if (tr.n != line.n) warnf("m3u: location trimmed");
      if (pending) {
        e.title = pend.title;
        e.attrs = pend.attrs;
        e.attr_count = pend.nac;
        e.duration_ms = scaled_ms(pend.dur);
        e.extinf_sec = pend.dur;
      } else {
        warnf("m3u: bare path accepted");
      }
    }
    if (!sink.entry(e)) return OVPLP_ERR_OOM;
    pend.nac = 0;
    pend.title = view{nullptr, 0};
    pending = false;
  }
  if (lines_only) return OVPLP_OK;
  if (!have) {
    set_error("Not a valid M3U file. Missing header.");
    return OVPLP_ERR_NOT_PLAYLIST;
  }
  g_ov.detected = OVPLP_FMT_M3U;
  return OVPLP_OK;
}

// The copying parse: entries become the state's items.
struct copy_sink {
  key_cache keys = {};
  bool entry(const ovplp_entry &e) {
    ovplp_item *it = add_entry(e.location, e.title, e.duration_ms, e.extinf_sec);
    if (!it) return false;
    attach_attrs(it, e.attrs, e.attr_count, &keys);
    return true;
  }
  bool option(view) { return true; }
};

// A caller's sink.
struct c_sink {
  const ovplp_sink *s;
  bool entry(const ovplp_entry &e) { return !s->entry || s->entry(s->user, &e) == 0; }
  bool option(view v) { return !s->option || s->option(s->user, v) == 0; }
};

}  // namespace

int ovplp::scan_m3u_sink(const char *text, size_t len, const ovplp_sink *sink) {
  c_sink cs{sink};
  return scan_m3u(text, len, cs, false);
}

extern "C" {

int ovplp_scan_lines(const char *text, size_t len, const ovplp_sink *sink) {
  if (!sink) return OVPLP_ERR_INVALID_ARG;
  c_sink cs{sink};
  return scan_m3u(text, len, cs, true);
}

const char *last_unquoted_comma(const char *s) {
  return s ? last_comma(s, s + strlen(s)) : nullptr;
}

void parse_extinf(const char *payload, int32_t *dur_sec, char **title, ovplp_kv *attrs,
                  int *nac) {
  extinf x;
  x.known = 0;
  parse_extinf_view(payload, payload + strlen(payload), &x);
  *dur_sec = x.dur;
  *title = xstrndup(x.title.p, x.title.n);
  for (int i = 0; i < x.nac; i++) {
    attrs[i].key = xstrndup(x.attrs[i].key.p, x.attrs[i].key.n);
    attrs[i].val = xstrndup(x.attrs[i].val.p, x.attrs[i].val.n);
    if (!attrs[i].val) attrs[i].val = xstrdup("");
  }
  *nac = x.nac;
}

int parse_m3u(char *text, size_t len) {
  copy_sink sink;
  int rc = scan_m3u(text, len, sink, false);
  if (rc == OVPLP_OK) mark_imdb_dates();
  return rc;
}

}  // extern "C"
