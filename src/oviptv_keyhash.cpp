/* oviptv_keyhash.cpp: SipHash-2-4 under a per-process random key, for table positions. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "oviptv_base.h"
#include "oviptv_keyhash.h"

namespace {

uint64_t g_k0, g_k1; /* written once under g_key_lock, before g_key_ready is set */
int g_key_ready;
oviptv_lock_t g_key_lock = PTHREAD_MUTEX_INITIALIZER;

// b must stay between 1 and 63, since a shift by 64 is undefined; the rounds pass 13 to 32.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip {
  uint64_t v0, v1, v2, v3;
  sip(uint64_t k0, uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ull), v1(k1 ^ 0x646f72616e646f6dull),
        v2(k0 ^ 0x6c7967656e657261ull), v3(k1 ^ 0x7465646279746573ull) {}
  void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
  void word(uint64_t m) {
    v3 ^= m;
    round(), round();
    v0 ^= m;
  }
  // last must already hold the leftover bytes with the message length in its top byte; it is
  // absorbed like any other word before the four closing rounds.
  uint64_t finish(uint64_t last) {
    word(last);
    v2 ^= 0xff;
    round(), round(), round(), round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Takes at most 8 bytes, the first lowest: 01 02 gives 0x0201, and n of 0 gives 0 without reading
// p.
inline uint64_t load_le(const unsigned char *p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; i++) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

// Runs with g_key_lock held. A short read counts as no device, so a partly filled buffer never
// becomes the key.
void draw_key() {
  unsigned char b[16];
  FILE *f = fopen("/dev/urandom", "rb");
  size_t got = f ? fread(b, 1, sizeof b, f) : 0;
  if (f) fclose(f);
  if (got == sizeof b) {
    g_k0 = load_le(b, 8);
    g_k1 = load_le(b + 8, 8);
    return;
  }
  /* No random device: the clock and addresses, spread by SplitMix64, still differ per run. */
  uint64_t x = oviptv_now_ms() ^ reinterpret_cast<uintptr_t>(&got) ^
               (reinterpret_cast<uintptr_t>(&g_k0) << 17);
  auto next = [&x]() {
    uint64_t z = (x += OVIPTV_GOLDEN_GAMMA);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  g_k0 = next();
  g_k1 = next();
}

// The acquire load pairs with the release store, so a thread that sees the flag set also sees both
// halves of the key. The second check, under the lock, keeps a thread that waited from drawing
// again and changing hashes already handed out.
inline void key(uint64_t *k0, uint64_t *k1) {
  if (!__atomic_load_n(&g_key_ready, __ATOMIC_ACQUIRE)) {
    oviptv_guard guard(&g_key_lock);
    if (!g_key_ready) {
      draw_key();
      __atomic_store_n(&g_key_ready, 1, __ATOMIC_RELEASE);
    }
  }
  *k0 = g_k0;
  *k1 = g_k1;
}

}  // namespace

namespace oviptv {
uint64_t g_index_probes;
}  // namespace oviptv

extern "C" {

uint64_t oviptv_siphash24(const void *p, size_t n, uint64_t k0, uint64_t k1) {
  const unsigned char *s = static_cast<const unsigned char *>(p);
  sip st(k0, k1);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m;
    // Copying avoids an unaligned read, as p may start at any address.
    memcpy(&m, s + i, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    m = __builtin_bswap64(m);
#endif
    st.word(m);
  }
  // At most 7 bytes remain, so the top byte is free for the length modulo 256. For n = 10, bytes 8
  // and 9 fill bits 0 to 15 and 10 goes in bits 56 to 63.
  return st.finish(load_le(s + i, n - i) | (static_cast<uint64_t>(n) << 56));
}

uint64_t oviptv_keyhash(const void *p, size_t n) {
  uint64_t k0, k1;
  key(&k0, &k1);
  return oviptv_siphash24(p, n, k0, k1);
}

uint64_t oviptv_keyhash2(uint64_t a, uint64_t b) {
  uint64_t k0, k1;
  key(&k0, &k1);
  sip st(k0, k1);
  st.word(a);
  st.word(b);
  // Sixteen bytes leave no tail, so the last word is the length alone, matching oviptv_siphash24
  // over a then b in little-endian order.
  return st.finish(static_cast<uint64_t>(16) << 56);
}

}  // extern "C"
