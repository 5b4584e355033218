/* oviptv_index.cpp: the channel index of one fetched playlist. The parser engine's items are
 * copied into one arena; channels are grouped by "group-title" and de-duplicated per group. */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "oviptv_fetch.h"
#include "oviptv_fnv.h"
#include "oviptv_keyhash.h"
#include "oviptv_playlist.h"
#include "ovplp.h"
#include "ovplp_scan.h"

#define OVIPTV_GROUPS_CAP0 16
#define OVIPTV_MEMBERS_CAP0 16
#define OVIPTV_CHANNELS_CAP0 256
#define OVIPTV_GTAB_CAP0 64u
#define OVIPTV_DEDUP_CAP0 64u
#define OVIPTV_ARENA_FIT_MIN 1048576u /* arenas the allocator maps on their own */
#define OVIPTV_OTHER_GROUP "Other"

namespace {

/* Frees a block at scope exit. */
struct free_guard {
  void *p;
  ~free_guard() { free(p); }
};

/* Room for one more element of an int-counted array, by doubling (cap0 from 0). */
template <typename T>
bool grow_one(T **arr, int *cap, size_t cap0) {
  return oviptv::grow(arr, cap, static_cast<size_t>(*cap) + 1, cap0, INT_MAX);
}

}  // namespace

extern "C" {

/* Group names are the playlist's: their slots come from the keyed hash, so that no list can
 * make them share a probe sequence. */
uint64_t str_hash(const char *s) { return oviptv_keyhash(s, strlen(s)); }

int members_add(group_t *g, int idx) {
  if (g->n == g->cap && !grow_one(&g->members, &g->cap, OVIPTV_MEMBERS_CAP0)) return -1;
  g->members[g->n++] = idx;
  return 0;
}

/* A slot of the group table holds the group's index + 1 in the bits below the table's size
 * (the table has at least twice as many slots as groups) and bits of the name's hash above
 * them, so that a name is compared only when the tags agree. 0: empty. */
static inline uint32_t gtab_imask(size_t cap) {
  const unsigned ib = static_cast<unsigned>(__builtin_ctzll(cap));
  return ib >= 31 ? 0x7FFFFFFFu : (1u << ib) - 1;
}
static inline uint32_t gtab_tag(uint64_t h, size_t cap) {
  return static_cast<uint32_t>(h >> 32) & 0x7FFFFFFFu & ~gtab_imask(cap);
}
static inline int gtab_index(const playlist *p, size_t i) {
  return static_cast<int>(static_cast<uint32_t>(p->gtab[i]) & gtab_imask(p->gtab_cap)) - 1;
}
static inline void gtab_put(playlist *p, size_t i, uint64_t h, int gi) {
  p->gtab[i] = static_cast<int>(gtab_tag(h, p->gtab_cap) | static_cast<uint32_t>(gi + 1));
}

/* Slot of `name` in the group table: the slot holding it, or the empty slot where the probe
 * ended. The table is never full, so the probe ends. Adds the slots looked at to *probes. */
static size_t gtab_probe(const playlist *p, const char *name, uint64_t h, uint64_t *probes) {
  const size_t mask = p->gtab_cap - 1;
  const uint32_t imask = gtab_imask(p->gtab_cap), tag = gtab_tag(h, p->gtab_cap);
  size_t i = static_cast<size_t>(h) & mask;
  uint64_t k = 1;
  for (uint32_t s; (s = static_cast<uint32_t>(p->gtab[i])) != 0; i = (i + 1) & mask, k++)
    if ((s & ~imask) == tag && strcmp(pl_str(p, p->g[(s & imask) - 1].name), name) == 0) break;
  *probes += k;
  return i;
}

int group_find(const playlist *p, const char *name) {
  if (!p || !name || p->gtab_cap == 0 || !p->gtab) return -1;
  uint64_t probes = 0;
  size_t i = gtab_probe(p, name, str_hash(name), &probes);
  return p->gtab[i] ? gtab_index(p, i) : -1;
}

/* Rebuilds the group table for groups 0..upto-1 with room for at least `want` slots. */
static int gtab_rehash(playlist *p, int upto, size_t want, uint64_t *probes) {
  size_t nc = p->gtab_cap ? p->gtab_cap * 2 : OVIPTV_GTAB_CAP0;
  while (nc < want) nc *= 2;
  int *nt = static_cast<int *>(calloc(nc, sizeof(int)));
  if (!nt) return -1;
  free(p->gtab);
  p->gtab = nt;
  p->gtab_cap = nc;
  for (int j = 0; j < upto; j++) {
    const char *nm = pl_str(p, p->g[j].name);
    const uint64_t h = str_hash(nm);
    gtab_put(p, gtab_probe(p, nm, h, probes), h, j);
  }
  return 0;
}

/* Index of the group named by arena offset `off`, created when missing; -1 when out of memory. */
static int group_get(playlist *p, uint32_t off, uint64_t *probes) {
  const char *name = pl_str(p, off);
  uint64_t h = str_hash(name);
  if (p->gtab_cap != 0) {
    size_t i = gtab_probe(p, name, h, probes);
    if (p->gtab[i] != 0) return gtab_index(p, i);
  }
  if (p->ng == p->capg && !grow_one(&p->g, &p->capg, OVIPTV_GROUPS_CAP0)) return -1;
  group_t *ng = &p->g[p->ng++];
  ng->name = off;
  ng->members = nullptr;
  ng->n = ng->cap = 0;
  size_t need = 2 * static_cast<size_t>(p->ng);
  if (need > p->gtab_cap && gtab_rehash(p, p->ng - 1, need, probes) != 0) {
    p->ng--;
    return -1;
  }
  gtab_put(p, gtab_probe(p, name, h, probes), h, p->ng - 1);
  return p->ng - 1;
}

/* The attributes the index reads, looked up in one pass over an item's attributes with the
 * accessor's rule: the first key equal in ASCII case, its value NULL when missing or empty. */
enum { A_TVG_NAME, A_TVG_ID, A_GROUP, A_LOGO, A_UA, A_REFERRER, A_REFERER, A_COUNT };

static const std::string_view k_attr_keys[A_COUNT] = {
    "tvg-name",        "tvg-id",        "group-title", "tvg-logo",
    "http-user-agent", "http-referrer", "http-referer"};

/* A string of an item by pointer and length; n == 0 reads as absent. */
struct span {
  const char *p;
  size_t n;
};

struct item_in {
  span loc, title;
  span attr[A_COUNT];
};

static inline uint64_t load8(const char *s) {
  uint64_t v;
  memcpy(&v, s, 8);
  return v;
}

/* The first min(n, 8) bytes as a word, zero above them, read in registers: a copy of a short
 * string into a word on the stack is read back before the copy has landed. */
static inline uint64_t load_head(const char *s, size_t n) {
  if (n >= 8) return load8(s);
  const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(u[i]) << (8 * i);
  return v;
#endif
  if (n >= 4) {
    uint32_t lo, hi;
    memcpy(&lo, s, 4);
    memcpy(&hi, s + n - 4, 4);
    return static_cast<uint64_t>(lo) | static_cast<uint64_t>(hi) << (8 * (n - 4));
  }
  if (n == 0) return 0;
  return static_cast<uint64_t>(u[0]) | static_cast<uint64_t>(u[n / 2]) << (8 * (n / 2)) |
         static_cast<uint64_t>(u[n - 1]) << (8 * (n - 1));
}

/* The eight bytes with the ASCII capitals A to Z made small, nothing else changed. */
static inline uint64_t lower8(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t t = x & ~highs;
  uint64_t from_a = t + (0x80 - 'A') * ones, past_z = t + (0x80 - 'Z' - 1) * ones;
  uint64_t caps = from_a & ~past_z & ~x & highs;
  return x | (caps >> 2);
}

/* Equal length, then equal bytes with ASCII capitals folded, against a wanted key in small
 * letters (6 to 15 of them), eight bytes at a time. */
static inline bool key_is(const char *key, size_t n, std::string_view want) {
  if (n != want.size()) return false;
  if (n < 8) {
    return lower8(load_head(key, n)) == load_head(want.data(), n);
  }
  return lower8(load8(key)) == load8(want.data()) &&
         lower8(load8(key + n - 8)) == load8(want.data() + n - 8);
}

/* Which wanted attribute a key names, or -1. */
static int attr_slot(const char *key, size_t n) {
  switch (n) {
    case 6: return key_is(key, n, k_attr_keys[A_TVG_ID]) ? A_TVG_ID : -1;
    case 8:
      if (key_is(key, n, k_attr_keys[A_TVG_NAME])) return A_TVG_NAME;
      return key_is(key, n, k_attr_keys[A_LOGO]) ? A_LOGO : -1;
    case 11: return key_is(key, n, k_attr_keys[A_GROUP]) ? A_GROUP : -1;
    case 12: return key_is(key, n, k_attr_keys[A_REFERER]) ? A_REFERER : -1;
    case 13: return key_is(key, n, k_attr_keys[A_REFERRER]) ? A_REFERRER : -1;
    case 15: return key_is(key, n, k_attr_keys[A_UA]) ? A_UA : -1;
    default: return -1;
  }
}

/* The accessor's rule: the first key equal in ASCII case wins; an empty value is absent. */
static void take_attr(item_in *in, bool seen[A_COUNT], const char *key, size_t kn,
                      const char *val, size_t vn) {
  int a = attr_slot(key, kn);
  if (a < 0 || seen[a]) return;
  seen[a] = true;
  in->attr[a] = span{val, val ? vn : 0};
}

/* Why the build of a record stopped, and the record so far. Entries come from the parser's scan
 * (the options of that scan pending until their entry) or from a replay of a copying parse (the
 * options found by vlc_scan, by position). */
/* Recently met group names, looked up by their length and first bytes before the group table
 * (which stays the authority: a miss goes to group_get). */
struct name_memo {
  uint64_t head; /* the first up to eight bytes of the name */
  size_t len;
  int gi; /* -1: empty slot */
};
constexpr unsigned k_memo_slots = 64;

static inline unsigned memo_slot(uint64_t head, size_t len) {
  return static_cast<unsigned>(((head ^ len) * OVIPTV_GOLDEN_GAMMA) >> 58) & (k_memo_slots - 1);
}

struct build_ctx {
  playlist *p = nullptr;
  playlist *donor = nullptr; /* a record being replaced, whose memory may be taken over */
  const char *url = nullptr; /* for a record made on the first entry */
  size_t text_len = 0;
  bool wf = false; /* the text is strictly well-formed: strings need no repair */
  bool grouped = false, failed = false;
  const uint32_t *opt_ua = nullptr, *opt_ref = nullptr; /* by position, or NULL: pending */
  int nopt = 0, item = 0;
  ovplp_view pua{nullptr, 0}, pref{nullptr, 0};
  int other = -1; /* the group of channels without a group name, once met */
  uint64_t probes = 0;
  name_memo memo[k_memo_slots];
  build_ctx() {
    for (name_memo &m : memo) m.gi = -1;
  }
};

/* The group named by the string just stored at `off` (created when missing); a copy of an
 * existing group's name is given back to the arena. -1 when out of memory. */
static int group_of_stored(build_ctx *b, uint32_t off) {
  playlist *p = b->p;
  int gi = group_get(p, off, &b->probes);
  if (gi >= 0 && p->g[gi].name != off) p->alen = off;
  return gi;
}

/* The group of a channel whose group name is `g` (non-empty), created in order of first
 * appearance; *gname: the group's stored name. -1 when out of memory. */
static int channel_group(build_ctx *b, span g, bool wf, uint32_t *gname) {
  playlist *p = b->p;
  uint32_t off = 0;
  const char *name = g.p;
  size_t len = g.n;
  if (!wf) { /* looked up as stored, once repaired */
    off = arena_add_n(p, g.p, g.n);
    if (off == OVIPTV_ARENA_FAIL) return -1;
    name = pl_str(p, off);
    len = p->alen - off - 1;
  }
  const uint64_t head = load_head(name, len);
  name_memo &m = b->memo[memo_slot(head, len)];
  int gi;
  if (m.gi >= 0 && m.len == len && m.head == head &&
      (len <= 8 || memcmp(name + 8, pl_str(p, p->g[m.gi].name) + 8, len - 8) == 0)) {
    gi = m.gi;
    if (off) p->alen = off;
  } else {
    if (!off) {
      off = oviptv::arena_add_wellformed(p, g.p, g.n);
      if (off == OVIPTV_ARENA_FAIL) return -1;
    }
    gi = group_of_stored(b, off);
    if (gi < 0) return -1;
    m = name_memo{head, len, gi};
  }
  *gname = p->g[gi].name;
  return gi;
}

/* The group of channels without a group name. */
static int other_group(build_ctx *b) {
  if (b->other >= 0) return b->other;
  uint32_t off = arena_add(b->p, OVIPTV_OTHER_GROUP);
  if (off == OVIPTV_ARENA_FAIL) return -1;
  b->other = group_of_stored(b, off);
  return b->other;
}

/* Stores a present (non-empty) string; false when the arena cannot grow. `wf`: the bytes are
 * known to be well-formed UTF-8. */
static bool store(playlist *p, span s, uint32_t *off, bool wf) {
  *off = !s.n ? 0 : wf ? oviptv::arena_add_wellformed(p, s.p, s.n) : arena_add_n(p, s.p, s.n);
  return *off != OVIPTV_ARENA_FAIL;
}

/* True only for a URI that oviptv_uri_is_absolute accepts at first sight: a scheme of letters,
 * "://", a non-empty authority without spaces, and no control byte anywhere. Anything else is
 * left to oviptv_uri_is_absolute itself. */
static bool plainly_absolute(const char *s, size_t n) {
  size_t i = 0;
  while (i < n && ((s[i] | 0x20) >= 'a' && (s[i] | 0x20) <= 'z')) i++;
  if (i == 0 || i + 3 >= n || s[i] != ':' || s[i + 1] != '/' || s[i + 2] != '/') return false;
  size_t a = i + 3, e = a;
#if defined(__SSE2__)
  if (a + 16 <= n) {
    /* Most authorities end within sixteen bytes: find the end and any space at once. */
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + a));
    unsigned end = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('?'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('#')))));
    unsigned sp = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
    if (end) {
      unsigned first = static_cast<unsigned>(__builtin_ctz(end));
      if (first == 0 || (sp & ((1u << first) - 1))) return false;
      e = a + first;
    } else if (sp) {
      return false;
    } else {
      e = a + 16;
    }
  }
#endif
  while (e < n && s[e] != '/' && s[e] != '?' && s[e] != '#') {
    if (s[e] == ' ') return false;
    e++;
  }
  if (e == a) return false;
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t x = load8(s + k), d = x ^ (0x7F * ones);
    /* any byte below 0x20, or equal to 0x7F */
    if (((x - 0x20 * ones) & ~x & highs) | ((d - ones) & ~d & highs)) return false;
  }
  for (; k < n; k++)
    if (static_cast<unsigned char>(s[k]) < 0x20 || s[k] == 0x7F) return false;
  return true;
}

/* Room for one more channel; false when out of memory. A channel array taken over from the
 * record being replaced has room already. */
static bool chan_room(build_ctx *b) {
  playlist *p = b->p;
  return p->nch < p->capch || grow_one(&p->ch, &p->capch, OVIPTV_CHANNELS_CAP0);
}

/* Until compute_ids, a channel's id holds the stored lengths of what its identifier covers. */
static inline uint64_t id_lens(uint32_t url_n, uint32_t tvg_n) {
  return static_cast<uint64_t>(url_n) | static_cast<uint64_t>(tvg_n) << 32;
}
static inline uint32_t id_url_len(uint64_t l) { return static_cast<uint32_t>(l); }
static inline uint32_t id_tvg_len(uint64_t l) { return static_cast<uint32_t>(l >> 32); }

/* Takes an entry as a channel, or counts it as skipped; -1 when out of memory. Options: `ua`
 * and `ref` as stored offsets, else `pua` and `pref` as text to store. */
static int accept_entry(build_ctx *b, const ovplp_entry *e, uint32_t ua, uint32_t ref,
                        ovplp_view pua, ovplp_view pref) {
  playlist *p = b->p;
  item_in in;
  memset(&in, 0, sizeof in);
  in.loc = span{e->location.p, e->location.n};
  in.title = span{e->title.p, e->title.n};
  bool seen[A_COUNT] = {};
  for (int j = 0; j < e->attr_count; j++)
    take_attr(&in, seen, e->attrs[j].key.p, e->attrs[j].key.n, e->attrs[j].val.p,
              e->attrs[j].val.n);
  span title = in.title.n ? in.title : in.attr[A_TVG_NAME];
  if (!in.loc.n || !title.n) {
    p->skipped++;
    return 0;
  }
  if (!chan_room(b)) return -1;
  const bool wf = b->wf;
  /* Built in its slot: a copy from the stack would read back, wide, what was just written
   * narrow. */
  chan_t &c = p->ch[p->nch];
  memset(&c, 0, sizeof c);
  /* The location is checked as stored (the repair of ill-formed bytes cannot change the
   * verdict); a refused item takes its strings back out of the arena. */
  size_t mark = p->alen;
  if (!store(p, title, &c.name, wf) || !store(p, in.loc, &c.url, wf)) return -1;
  const char *url = pl_str(p, c.url);
  const size_t url_n = p->alen - c.url - 1;
  if ((!plainly_absolute(url, url_n) && !oviptv_uri_is_absolute(url)) ||
      oviptv_scheme_refused(url, url_n)) {
    p->alen = mark;
    p->skipped++;
    return 0;
  }
  span gname = in.attr[A_GROUP];
  /* A logo the host would open in a script or another application, and header values a player
   * could not send, count as absent. */
  if (oviptv_scheme_refused(in.attr[A_LOGO].p, in.attr[A_LOGO].n)) in.attr[A_LOGO].n = 0;
  for (int a : {A_UA, A_REFERRER, A_REFERER})
    if (in.attr[a].n && !oviptv::header_value_ok(std::string_view(in.attr[a].p, in.attr[a].n)))
      in.attr[a].n = 0;
  if (!store(p, in.attr[A_TVG_ID], &c.tvg_id, wf)) return -1;
  const size_t tvg_n = c.tvg_id ? p->alen - c.tvg_id - 1 : 0;
  if (!store(p, in.attr[A_TVG_NAME], &c.tvg_name, wf) || !store(p, in.attr[A_LOGO], &c.logo, wf))
    return -1;
  /* Groups come in order of first appearance; a list without any group name drops them. */
  int gi;
  if (gname.n) {
    b->grouped = true;
    gi = channel_group(b, gname, wf, &c.gname);
  } else {
    gi = other_group(b);
  }
  if (gi < 0) return -1;
  p->g[gi].cap++; /* counts the group's channels until its members are allocated */

  /* Options from "#EXTVLCOPT" lines take precedence over attributes. */
  if (ua) {
    c.ua = ua;
  } else if (!store(p, pua.n ? span{pua.p, pua.n} : in.attr[A_UA], &c.ua, pua.n ? false : wf)) {
    return -1;
  }
  span ref_attr = in.attr[A_REFERRER].n ? in.attr[A_REFERRER] : in.attr[A_REFERER];
  if (ref) {
    c.ref = ref;
  } else if (!store(p, pref.n ? span{pref.p, pref.n} : ref_attr, &c.ref, pref.n ? false : wf)) {
    return -1;
  }
  /* the identifier is computed after the last entry, four channels at a time (compute_ids) */
  c.id = id_lens(static_cast<uint32_t>(url_n), static_cast<uint32_t>(tvg_n));
  c.group = gi;
  p->nch++;
  return 0;
}


/* The identifier: FNV-1a over the stored location, a 0x1F byte and the stored tvg-id, from the
 * offset basis; `ulen` and `tlen` are the stored lengths. FNV-1a is one multiplication per byte
 * in a chain, so four channels are hashed side by side, each from a copy of its bytes. */
enum { ID_LANES = 4, ID_LANE_BYTES = 512 };

static size_t id_message(const playlist *p, const chan_t *c, unsigned char *buf) {
  const uint32_t ulen = id_url_len(c->id), tlen = id_tvg_len(c->id);
  size_t n = static_cast<size_t>(ulen) + 1 + tlen;
  if (n > ID_LANE_BYTES) return 0;
  memcpy(buf, pl_str(p, c->url), ulen);
  buf[ulen] = 0x1F;
  memcpy(buf + ulen + 1, pl_str(p, c->tvg_id), tlen);
  return n;
}

static uint64_t id_serial(const playlist *p, const chan_t *c) {
  const uint32_t ulen = id_url_len(c->id), tlen = id_tvg_len(c->id);
  const unsigned char sep = 0x1F;
  uint64_t h = oviptv_fnv1a(pl_str(p, c->url), ulen, OVIPTV_FNV_BASIS);
  h = oviptv_fnv1a(&sep, 1, h);
  return oviptv_fnv1a(pl_str(p, c->tvg_id), tlen, h);
}

static void compute_ids(playlist *p) {
  unsigned char buf[ID_LANES][ID_LANE_BYTES];
  int k = 0;
  for (; k + ID_LANES <= p->nch; k += ID_LANES) {
    chan_t *c = &p->ch[k];
    size_t n[ID_LANES], m = SIZE_MAX;
    for (int l = 0; l < ID_LANES; l++) {
      n[l] = id_message(p, &c[l], buf[l]);
      if (n[l] < m) m = n[l];
    }
    if (m == 0) { /* a message too long for its lane */
      for (int l = 0; l < ID_LANES; l++) c[l].id = id_serial(p, &c[l]);
      continue;
    }
    uint64_t h0 = OVIPTV_FNV_BASIS, h1 = h0, h2 = h0, h3 = h0;
    for (size_t i = 0; i < m; i++) {
      h0 = (h0 ^ buf[0][i]) * OVIPTV_FNV_PRIME;
      h1 = (h1 ^ buf[1][i]) * OVIPTV_FNV_PRIME;
      h2 = (h2 ^ buf[2][i]) * OVIPTV_FNV_PRIME;
      h3 = (h3 ^ buf[3][i]) * OVIPTV_FNV_PRIME;
    }
    c[0].id = oviptv_fnv1a(buf[0] + m, n[0] - m, h0);
    c[1].id = oviptv_fnv1a(buf[1] + m, n[1] - m, h1);
    c[2].id = oviptv_fnv1a(buf[2] + m, n[2] - m, h2);
    c[3].id = oviptv_fnv1a(buf[3] + m, n[3] - m, h3);
  }
  for (; k < p->nch; k++) p->ch[k].id = id_serial(p, &p->ch[k]);
}

/* Identifiers are FNV-1a of the playlist's text, whose low bits a list can make equal at will:
 * the slot and a tag come from the keyed hash of identifier and group. */
static inline uint64_t dedup_hash(const chan_t *c) {
  return oviptv_keyhash2(c->id, static_cast<uint64_t>(c->group) + 1);
}

/* A list without any group name lists every channel in the root: the groups made on the way
 * go. */
static void drop_groups(playlist *p) {
  for (int i = 0; i < p->ng; i++) free(p->g[i].members);
  free(p->g);
  free(p->gtab);
  p->g = nullptr;
  p->ng = p->capg = 0;
  p->gtab = nullptr;
  p->gtab_cap = 0;
  for (int k = 0; k < p->nch; k++) p->ch[k].group = -1;
}

/* Lists every channel in its group (or root), once per (identifier, group); `probes`: the
 * group table's so far. */
static int group_channels(playlist *p, uint64_t probes) {
  struct count_probes { /* added once, however the build ends */
    uint64_t *n;
    ~count_probes() { __atomic_fetch_add(&oviptv::g_index_probes, *n, __ATOMIC_RELAXED); }
  } counted{&probes};
  if (p->flat) {
    drop_groups(p);
    p->root.cap = p->nch;
  }
  /* Each member array holds its channels, duplicates aside, at once: no doubling. */
  for (int j = -1; j < p->ng; j++) {
    group_t *g = j < 0 ? &p->root : &p->g[j];
    if (g->members || g->cap == 0) continue;
    g->members = static_cast<int *>(malloc(static_cast<size_t>(g->cap) * sizeof(int)));
    if (!g->members) {
      g->cap = 0;
      return -1;
    }
  }
  size_t need = 2 * static_cast<size_t>(p->nch);
  size_t scap = OVIPTV_DEDUP_CAP0;
  while (scap < need) scap *= 2;
  /* A slot is the occupant's channel index + 1 in the low bits (0: empty) and bits of its hash
   * above them, so that a channel is read only when the tags agree. */
  const int ibits = p->nch > 0 ? 32 - __builtin_clz(static_cast<uint32_t>(p->nch)) : 1;
  const uint32_t imask = static_cast<uint32_t>((1ull << ibits) - 1), tmask = ~imask;
  uint32_t *tab = static_cast<uint32_t *>(calloc(scap, sizeof(uint32_t)));
  if (!tab) return -1;
  free_guard tab_guard{tab};
  const size_t mask = scap - 1;
  /* The table is larger than the cache: slots are fetched early, their hashes kept in a ring
   * so that each is computed once. */
  constexpr int ahead = 8;
  uint64_t hash[ahead];
  for (int k = 0; k < ahead && k < p->nch; k++) hash[k] = dedup_hash(&p->ch[k]);

  for (int k = 0; k < p->nch; k++) {
    const uint64_t h = hash[k % ahead];
    if (k + ahead < p->nch) {
      uint64_t f = dedup_hash(&p->ch[k + ahead]);
      hash[k % ahead] = f;
      __builtin_prefetch(&tab[static_cast<size_t>(f) & mask], 1);
    }
    const chan_t *c = &p->ch[k];
    const int gi = c->group;
    const uint32_t tag = static_cast<uint32_t>(h >> 32) & tmask;
    size_t i = static_cast<size_t>(h) & mask;
    for (;;) {
      probes++;
      const uint32_t s = tab[i];
      if (s == 0) {
        tab[i] = tag | static_cast<uint32_t>(k + 1);
        if (members_add(gi < 0 ? &p->root : &p->g[gi], k) != 0) return -1;
        break;
      }
      if ((s & tmask) == tag) {
        const chan_t *o = &p->ch[(s & imask) - 1];
        if (o->id == c->id && o->group == gi) {
          p->dups++;
          break;
        }
      }
      i = (i + 1) & mask;
    }
  }
  return 0;
}

/* Memory of a record about to be freed, taken over when it suits the new build: its pages are
 * already in place, where fresh ones would each cost a fault on first touch. */
static char *reuse_arena(playlist *donor, size_t text_len, size_t *cap, size_t *pop) {
  size_t want = text_len > OVIPTV_ARENA_CAP0 ? text_len : OVIPTV_ARENA_CAP0;
  if (!donor || !donor->arena || donor->acap < OVIPTV_ARENA_CAP0 || donor->acap / 4 > want)
    return nullptr;
  char *a = donor->arena;
  *cap = donor->acap;
  *pop = donor->apop;
  donor->arena = nullptr;
  donor->alen = donor->acap = donor->apop = 0;
  return a;
}

/* A fresh arena holding only the empty string at offset 0; false when out of memory. Sized
 * from the text when nothing is taken over: the strings rarely outgrow it, so it is neither
 * copied while doubling nor left as freed blocks, and its untouched pages cost no memory. */
static bool arena_start(playlist *p, char *a, size_t acap, size_t apop, size_t text_len) {
  if (!a) {
    acap = text_len > OVIPTV_ARENA_CAP0 ? text_len : OVIPTV_ARENA_CAP0;
    a = static_cast<char *>(malloc(acap));
    apop = 0;
  }
  if (!a) return false;
  free(p->arena);
  p->arena = a;
  p->arena[0] = '\0';
  p->alen = 1;
  p->acap = acap;
  p->apop = apop < acap ? apop : acap; /* a taken-over arena's pages are in place already */
  return true;
}

/* The record of a scan, made on its first entry (or at its end), taking the donor's arena and
 * channel array where they suit; false when out of memory. */
static bool record_start(build_ctx *b) {
  playlist *p = static_cast<playlist *>(calloc(1, sizeof(playlist)));
  if (!p) return false;
  b->p = p;
  size_t ul = b->url ? strlen(b->url) : 0;
  p->url = static_cast<char *>(malloc(ul + 1));
  if (!p->url) return false;
  if (ul) memcpy(p->url, b->url, ul);
  p->url[ul] = '\0';
  p->root.name = 0;
  size_t acap = 0, apop = 0;
  char *a = reuse_arena(b->donor, b->text_len, &acap, &apop);
  if (!arena_start(p, a, acap, apop, b->text_len)) {
    free(a);
    return false;
  }
  playlist *d = b->donor;
  if (d && d->ch && d->capch > 0) {
    p->ch = d->ch;
    p->capch = d->capch;
    d->ch = nullptr;
    d->nch = d->capch = 0;
  }
  return true;
}

static void build_discard(build_ctx *b) {
  playlist_free(b->p);
  b->p = nullptr;
}

/* Identifiers, groups and de-duplication once every entry is in; -1 when out of memory. */
static int build_finish(build_ctx *b) {
  if (!b->p && !record_start(b)) return -1;
  playlist *p = b->p;
  compute_ids(p);
  p->flat = b->grouped ? 0 : 1;
  if (group_channels(p, b->probes) != 0) return -1;
  /* An arena sized from the text but mostly unused (a list of refused lines) gives back its
   * tail: the record keeps it for as long as it is cached. Only mapped blocks, which shrink
   * in place. */
  if (p->acap >= OVIPTV_ARENA_FIT_MIN && p->acap / 2 > p->alen) {
    char *na = static_cast<char *>(realloc(p->arena, p->alen));
    if (na) {
      p->arena = na;
      p->acap = p->alen;
      if (p->apop > p->acap) p->apop = p->acap;
    }
  }
  return 0;
}

static void sink_begin(void *user, const char *, size_t len, int strict) {
  build_ctx *b = static_cast<build_ctx *>(user);
  b->text_len = len;
  b->wf = strict != 0;
}

static int sink_entry(void *user, const ovplp_entry *e) {
  build_ctx *b = static_cast<build_ctx *>(user);
  if (!b->p && !record_start(b)) {
    b->failed = true;
    return 1;
  }
  int i = b->item++;
  uint32_t ua = 0, ref = 0;
  ovplp_view pua{nullptr, 0}, pref{nullptr, 0};
  if (b->opt_ua) {
    if (i < b->nopt) {
      ua = b->opt_ua[i];
      ref = b->opt_ref[i];
    }
  } else {
    pua = b->pua;
    pref = b->pref;
    b->pua = ovplp_view{nullptr, 0};
    b->pref = ovplp_view{nullptr, 0};
  }
  if (accept_entry(b, e, ua, ref, pua, pref) != 0) {
    b->failed = true;
    return 1;
  }
  return 0;
}

/* An option line of the scan: pending until the next entry, the last one of a kind winning. */
static int sink_option(void *user, ovplp_view line) {
  build_ctx *b = static_cast<build_ctx *>(user);
  std::string_view val;
  switch (oviptv::vlc_option_read(std::string_view(line.p, line.n), &val)) {
    case oviptv::vlc_target::user_agent: b->pua = ovplp_view{val.data(), val.size()}; break;
    case oviptv::vlc_target::referrer: b->pref = ovplp_view{val.data(), val.size()}; break;
    case oviptv::vlc_target::none: break;
  }
  return 0;
}

int build_from_parser(playlist *p) {
  int n = ovplp_item_count();
  build_ctx b;
  b.p = p;
  if (!arena_start(p, nullptr, 0, 0, 0)) return -1;
  if (n >= 1) {
    uint32_t *ua = static_cast<uint32_t *>(calloc(static_cast<size_t>(n), sizeof(uint32_t)));
    uint32_t *ref = static_cast<uint32_t *>(calloc(static_cast<size_t>(n), sizeof(uint32_t)));
    free_guard ua_guard{ua}, ref_guard{ref};
    if (!ua || !ref || vlc_scan(p, n, ua, ref) != 0) return -1;
    /* The channel array grows with the entries accepted, not with the items. */
    b.opt_ua = ua;
    b.opt_ref = ref;
    b.nopt = n;
    ovplp_sink sink = {&b, nullptr, sink_entry, nullptr};
    if (ovplp_replay(&sink) != OVPLP_OK || b.failed) return -1;
    compute_ids(p);
  }
  p->flat = b.grouped ? 0 : 1;
  return group_channels(p, b.probes);
}

void io_body_free(const velmora_io *io, char *b) {
  if (!b) return;
  if (io && io->free_buf)
    io->free_buf(io->ctx, b);
  else
    free(b); /* a backend without free_buf: bodies then come from the C allocator */
}

/* The build of a body: `own` is the body when it is handed over (released here in every
 * outcome), or NULL when the caller keeps `text` and the parser only reads it. `charset`: the
 * one the response declared ("" for none). */
static int parse_text(const char *url, const char *text, char *own, size_t len, uint64_t hash,
                      const char *charset, playlist *donor, playlist **out, char *emsg,
                      size_t en) {
  if (out) *out = nullptr;
  if (len == 0 || len > OVIPTV_MAX_BODY_BYTES) {
    oviptv::put_msg(emsg, en, "%s", len == 0 ? "empty body" : "body exceeds 64 MiB");
    free(own);
    return OVRCH_E_PROTOCOL;
  }
  build_ctx b;
  b.url = url;
  b.donor = donor;
  ovplp_sink sink = {&b, sink_begin, sink_entry, sink_option};
  /* A valid UTF-8 body becomes the parser's decoded text as it is, without a copy. */
  int prc = ovplp_parse_sink(own, text, len, *charset ? charset : nullptr, &sink);
  int fmt = ovplp_detected_format();
  if (b.failed) {
    ovplp_clear();
    build_discard(&b);
    oviptv::put_msg(emsg, en, "out of memory");
    return OVRCH_E_PROTOCOL;
  }
  if (prc != OVPLP_OK || fmt != OVPLP_FMT_M3U) {
    if (prc == OVPLP_ERR_OOM)
      oviptv::put_msg(emsg, en, "out of memory while parsing");
    else if (prc != OVPLP_OK)
      oviptv::put_msg(emsg, en, "not an M3U playlist: %s", ovplp_last_error());
    else
      oviptv::put_msg(emsg, en, "not an M3U playlist (detected %s)", ovplp_format_name(fmt));
    ovplp_clear();
    build_discard(&b);
    return OVRCH_E_PROTOCOL;
  }
  /* The record holds copies of everything it needs: the parser's memory goes first. */
  ovplp_clear();
  if (build_finish(&b) != 0) {
    build_discard(&b);
    oviptv::put_msg(emsg, en, "out of memory");
    return OVRCH_E_PROTOCOL;
  }
  playlist *p = b.p;
  p->hash = hash;
  p->len = len;
  snprintf(p->charset, sizeof p->charset, "%s", charset);
  if (out)
    *out = p;
  else
    playlist_free(p);
  return OVRCH_OK;
}

int parse_body(const velmora_io *io, const char *url, char *body, size_t len, uint64_t hash,
               playlist **out, char *emsg, size_t en) {
  /* Bodies reaching here were allocated by fetch with the C allocator, whatever the backend;
   * a host backend's free_buf may belong to another allocator, so io is not used to free. */
  (void)io;
  return parse_text(url, body, body, len, hash, "", nullptr, out, emsg, en);
}

void playlist_free(playlist *p) {
  if (!p) return;
  for (int i = 0; i < p->ng; i++) free(p->g[i].members);
  free(p->g);
  free(p->gtab);
  free(p->root.members);
  free(p->ch);
  free(p->arena);
  free(p->url);
  free(p);
}

char *oviptv_oracle_dump(const char *body, int *rc) {
  oviptv_guard lock(&g_plock);
  if (!body) body = "";
  size_t len = strlen(body);
  char *copy = static_cast<char *>(malloc(len + 1));
  char emsg[256];
  emsg[0] = '\0';
  if (!copy) {
    if (rc) *rc = OVRCH_E_PROTOCOL;
    set_err("%s", "out of memory");
    return nullptr;
  }
  memcpy(copy, body, len + 1);
  uint64_t h = oviptv_fnv1a(body, len, OVIPTV_FNV_BASIS);
  playlist *p = nullptr;
  int r = parse_body(nullptr, "oracle:", copy, len, h, &p, emsg, sizeof emsg);
  if (r != OVRCH_OK) {
    if (rc) *rc = r;
    set_err("%s", emsg);
    return nullptr;
  }

  size_t total = 1;
  for (int k = 0; k < p->nch; k++)
    total += strlen(pl_str(p, p->ch[k].name)) + strlen(pl_str(p, p->ch[k].url)) + 2;
  char *text = static_cast<char *>(malloc(total));
  if (!text) {
    playlist_free(p);
    if (rc) *rc = OVRCH_E_PROTOCOL;
    set_err("%s", "out of memory");
    return nullptr;
  }
  char *w = text;
  for (int k = 0; k < p->nch; k++) {
    const char *nm = pl_str(p, p->ch[k].name);
    const char *ur = pl_str(p, p->ch[k].url);
    size_t a = strlen(nm), b = strlen(ur);
    memcpy(w, nm, a);
    w += a;
    *w++ = '\t';
    memcpy(w, ur, b);
    w += b;
    *w++ = '\n';
  }
  *w = '\0';
  playlist_free(p);
  if (rc) *rc = OVRCH_OK;
  return text;
}

}  // extern "C"

int oviptv::parse_fetched(const char *url, oviptv_fetched *f, playlist *donor, playlist **out,
                  char *emsg, size_t en) {
  int rc;
  if (f->shared) {
    rc = parse_text(url, f->body, nullptr, f->len, f->hash, f->charset, donor, out, emsg, en);
    oviptv::fetch_release(f);
  } else {
    rc = parse_text(url, f->body, f->body, f->len, f->hash, f->charset, donor, out, emsg, en);
    f->body = nullptr; /* taken over */
  }
  playlist_free(donor);
  return rc;
}
