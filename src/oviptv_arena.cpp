/* oviptv_arena.cpp: the string arena of a channel index. Strings are appended, never moved
 * within the arena and never removed; holders keep offsets. Every stored string is well-formed
 * UTF-8: an ill-formed byte becomes U+FFFD. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <atomic>

#include "oviptv_playlist.h"

#define OVIPTV_ARENA_MAX 0xFFFFFFF0u

#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 /* Linux 5.14; older kernels refuse it with EINVAL */
#endif
#define OVIPTV_ARENA_POPULATE_MIN 1048576u /* arenas the allocator maps on their own */
#define OVIPTV_ARENA_POPULATE_STEP 65536u
static std::atomic<bool> g_arena_populate{true}; /* false once the kernel refused the advice */

/* Faults in, one call per 64 KiB, the pages the next writes land on: on a virtual machine a
 * fault taken one page at a time costs several times the clearing of the page. At most one
 * step beyond a well-formed string's bytes is asked for, so the peak grows by 64 KiB at most. */
static void arena_populate(playlist *p, size_t end) {
  if (end <= p->apop || p->acap < OVIPTV_ARENA_POPULATE_MIN ||
      !g_arena_populate.load(std::memory_order_relaxed))
    return;
  size_t to = (end + OVIPTV_ARENA_POPULATE_STEP - 1) & ~(size_t)(OVIPTV_ARENA_POPULATE_STEP - 1);
  if (to > p->acap) to = p->acap;
  uintptr_t lo = (uintptr_t)(p->arena + p->apop) & ~(uintptr_t)4095;
  uintptr_t hi = ((uintptr_t)(p->arena + to) + 4095) & ~(uintptr_t)4095;
  uintptr_t cap_hi = (uintptr_t)(p->arena + p->acap) & ~(uintptr_t)4095; /* pages of the block only */
  if (hi > cap_hi) hi = cap_hi;
  if (hi > lo && madvise((void *)lo, hi - lo, MADV_POPULATE_WRITE) != 0 &&
      (errno == EINVAL || errno == ENOSYS))
    g_arena_populate.store(false, std::memory_order_relaxed);
  p->apop = to;
}
#else
static void arena_populate(playlist *, size_t) {}
#endif

extern "C" {

/* Room for alen + need bytes, growing by doubling within the cap; 0 on success. */
static int arena_reserve(playlist *p, size_t need) {
  if (need > OVIPTV_ARENA_MAX || p->alen > OVIPTV_ARENA_MAX - need) return -1;
  size_t want = p->alen + need;
  if (want <= p->acap && p->arena) {
    arena_populate(p, p->alen + need / 3 + 1);
    return 0;
  }
  if (!oviptv::grow(&p->arena, &p->acap, want, OVIPTV_ARENA_CAP0, OVIPTV_ARENA_MAX)) return -1;
  arena_populate(p, p->alen + need / 3 + 1);
  return 0;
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
