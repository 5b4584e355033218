/* oviptv_arena.cpp: the string arena of a channel index. Strings are appended, never moved
 * within the arena and never removed; holders keep offsets. Every stored string is well-formed
 * UTF-8: an ill-formed byte becomes U+FFFD. */
#include <stdlib.h>
#include <string.h>

#include "oviptv_playlist.h"

#define OVIPTV_ARENA_MAX 0xFFFFFFF0u

extern "C" {

/* Room for alen + need bytes, growing by doubling within the cap; 0 on success. */
static int arena_reserve(playlist *p, size_t need) {
  if (need > OVIPTV_ARENA_MAX || p->alen > OVIPTV_ARENA_MAX - need) return -1;
  size_t want = p->alen + need;
  if (want <= p->acap && p->arena) return 0;
  return oviptv::grow(&p->arena, &p->acap, want, OVIPTV_ARENA_CAP0, OVIPTV_ARENA_MAX) ? 0 : -1;
}

uint32_t arena_add_n(playlist *p, const char *s, size_t n) {
  if (!p || !s || n == 0) return 0;
  /* A record whose arena was never set up gets the leading NUL first, so that no stored
   * string can land at offset 0, which means "absent". */
  if (!p->arena || p->alen == 0) {
    if (arena_reserve(p, 1) != 0) return OVIPTV_ARENA_FAIL;
    p->arena[0] = '\0';
    p->alen = 1;
  }
  /* Worst case: every input byte becomes three output bytes, plus the terminator. */
  if (n > (OVIPTV_ARENA_MAX - 1) / 3) return OVIPTV_ARENA_FAIL;
  if (arena_reserve(p, 3 * n + 1) != 0) return OVIPTV_ARENA_FAIL;

  const unsigned char *in = reinterpret_cast<const unsigned char *>(s);
  char *dst = p->arena + p->alen;
  char *const start = dst;
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run + 8 <= n) {
      uint64_t w;
      memcpy(&w, in + run, 8);
      if (w & 0x8080808080808080ull) break;
      run += 8;
    }
    while (run < n && in[run] < 0x80) run++;
    if (run > i) {
      memcpy(dst, in + i, run - i);
      dst += run - i;
      i = run;
      if (i == n) break;
    }
    int k = utf8_seq(in + i, n - i);
    if (k > 0) {
      memcpy(dst, in + i, static_cast<size_t>(k));
      dst += k;
      i += static_cast<size_t>(k);
    } else {
      *dst++ = '\xEF';
      *dst++ = '\xBF';
      *dst++ = '\xBD';
      i++;
    }
  }
  *dst++ = '\0';
  uint32_t off = static_cast<uint32_t>(p->alen);
  p->alen += static_cast<size_t>(dst - start);
  return off;
}

uint32_t arena_add(playlist *p, const char *s) {
  if (!s) return 0;
  return arena_add_n(p, s, strlen(s));
}

}  // extern "C"

uint32_t oviptv::arena_add_wellformed(playlist *p, const char *s, size_t n) {
  if (!p || !s || n == 0) return 0;
  if (!p->arena || p->alen == 0) return arena_add_n(p, s, n);
  /* The same reservation as arena_add_n, so that the arena grows exactly as it would. */
  if (n > (OVIPTV_ARENA_MAX - 1) / 3) return OVIPTV_ARENA_FAIL;
  if (arena_reserve(p, 3 * n + 1) != 0) return OVIPTV_ARENA_FAIL;
  uint32_t off = static_cast<uint32_t>(p->alen);
  memcpy(p->arena + off, s, n);
  p->arena[off + n] = '\0';
  p->alen += n + 1;
  return off;
}
