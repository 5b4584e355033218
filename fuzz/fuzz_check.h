// Checks shared by the fuzz targets and by the tests that replay their inputs: a failed check
// prints where it failed and aborts, so libFuzzer keeps the input and a replay stops at once.
#ifndef OVIPTV_FUZZ_CHECK_H
#define OVIPTV_FUZZ_CHECK_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "oviptv_internal.h"
#include "yyjson.h"

#define FZ_CHECK(cond)                                                        \
  do {                                                                        \
    if (!(cond)) {                                                            \
      fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      abort();                                                                \
    }                                                                         \
  } while (0)

namespace fuzz_check {

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(const unsigned char *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t k;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) {
      k = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      k = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      k = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + k >= n) return false;
    for (size_t j = 1; j <= k; j++) {
      if ((s[i + j] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + j] & 0x3F);
    }
    if ((k == 1 && cp < 0x80) || (k == 2 && cp < 0x800) || (k == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += k + 1;
  }
  return true;
}

inline bool valid_utf8(const char *s) {
  return valid_utf8(reinterpret_cast<const unsigned char *>(s), strlen(s));
}

inline bool is_lower_hex16(const char *s) {
  if (strlen(s) != 16) return false;
  for (int i = 0; i < 16; i++)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

// A display name: no "/" and no control byte.
inline bool display_name_ok(const char *s) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
    if (*p == '/' || *p < 0x20 || *p == 0x7F) return false;
  return true;
}

// Strict RFC 8259 parse of a whole NUL-terminated text; NULL when it is not JSON.
inline yyjson_doc *parse(const char *text) {
  return text ? yyjson_read(text, strlen(text), 0) : nullptr;
}

inline bool is_str(yyjson_val *v, const char *want) {
  return yyjson_is_str(v) && strcmp(yyjson_get_str(v), want) == 0;
}

// The error envelope: exactly one member "error" whose string equals `msg`.
inline bool is_envelope_of(const char *text, const char *msg) {
  yyjson_doc *d = parse(text);
  yyjson_val *r = yyjson_doc_get_root(d);
  bool ok = yyjson_is_obj(r) && yyjson_obj_size(r) == 1 &&
            is_str(yyjson_obj_get(r, "error"), msg);
  yyjson_doc_free(d);
  return ok;
}

// A string stored in the arena: inside [0, alen), terminated before alen.
inline bool arena_str_ok(const playlist *p, uint32_t off) {
  if (off >= p->alen) return false;
  const void *nul = memchr(p->arena + off, '\0', p->alen - off);
  return nul != nullptr;
}

// Every invariant a finished channel index promises its readers.
inline void check_playlist(const playlist *p) {
  FZ_CHECK(p && p->url && p->arena);
  FZ_CHECK(p->alen >= 1 && p->alen <= p->acap && p->acap <= 0xFFFFFFF0u);
  FZ_CHECK(p->arena[0] == '\0' && p->arena[p->alen - 1] == '\0');
  FZ_CHECK(valid_utf8(reinterpret_cast<const unsigned char *>(p->arena), p->alen));
  FZ_CHECK(p->nch >= 0 && p->nch <= p->capch && p->skipped >= 0 && p->dups >= 0);
  FZ_CHECK(p->ng >= 0 && p->ng <= p->capg);
  FZ_CHECK(p->flat == 0 || p->flat == 1);
  if (p->flat) {
    FZ_CHECK(p->ng == 0);
    FZ_CHECK(group_find(p, "Other") < 0);
  } else {
    FZ_CHECK(p->root.n == 0);
  }
  FZ_CHECK(p->gtab_cap == 0 || (p->gtab_cap & (p->gtab_cap - 1)) == 0);
  FZ_CHECK((size_t)p->ng * 2 <= p->gtab_cap || p->ng == 0);
  for (int i = 0; i < p->nch; i++) {
    const chan_t *c = &p->ch[i];
    const uint32_t offs[] = {c->name, c->url, c->tvg_id, c->tvg_name,
                             c->logo, c->ua,  c->ref,    c->gname};
    for (uint32_t o : offs) FZ_CHECK(arena_str_ok(p, o));
    FZ_CHECK(pl_str(p, c->name)[0] != '\0');
    FZ_CHECK(oviptv_uri_is_absolute(pl_str(p, c->url)));
    if (p->flat)
      FZ_CHECK(c->group == -1);
    else
      FZ_CHECK(c->group >= 0 && c->group < p->ng);
    const char *u = pl_str(p, c->url), *t = pl_str(p, c->tvg_id);
    uint64_t h = oviptv_fnv1a(u, strlen(u), OVIPTV_FNV_BASIS);
    h = oviptv_fnv1a("\x1f", 1, h);
    h = oviptv_fnv1a(t, strlen(t), h);
    FZ_CHECK(h == c->id);
  }
  // Every channel listed at most once, and the unlisted ones are exactly the duplicates.
  unsigned char *seen = static_cast<unsigned char *>(calloc((size_t)p->nch + 1, 1));
  FZ_CHECK(seen);
  long listed = 0;
  auto walk = [&](const group_t *g, int gi) {
    FZ_CHECK(g->n >= 0 && g->n <= g->cap);
    for (int k = 0; k < g->n; k++) {
      int m = g->members[k];
      FZ_CHECK(m >= 0 && m < p->nch && !seen[m]);
      FZ_CHECK(p->ch[m].group == gi);
      if (k > 0) FZ_CHECK(g->members[k - 1] < m);
      seen[m] = 1;
      listed++;
    }
  };
  walk(&p->root, -1);
  for (int gi = 0; gi < p->ng; gi++) {
    const group_t *g = &p->g[gi];
    FZ_CHECK(arena_str_ok(p, g->name));
    FZ_CHECK(g->n >= 1);
    FZ_CHECK(group_find(p, pl_str(p, g->name)) == gi);
    walk(g, gi);
  }
  free(seen);
  FZ_CHECK(listed + p->dups == p->nch);
}

}  // namespace fuzz_check

#endif  // OVIPTV_FUZZ_CHECK_H
