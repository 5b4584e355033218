/* oviptv_fnv_blocks.h: FNV-1a over whole blocks, written once over a small vector interface.
 * Included only by the kernel files, each compiled for its own instruction set; everything here
 * has internal linkage so no code built for a wider set can be picked for another file.
 *
 * Why it is exact: XOR-ing a byte b into h changes only its low byte L, so the step is
 * h' = (h + d) * P with d = (L ^ b) - L, and over a block h_n = h_0 P^n + sum d_i P^(n-i). The
 * low bytes form their own chain L' = ((L ^ b) * 0xb3) mod 256, whose bit k is
 * L_k ^ b_k ^ (bit k of (x mod 2^k) * 0xb3), x = L ^ b: once the lower bits are known for
 * every position, bit k is a prefix-XOR over the positions (a carry-less multiply by all ones).
 */
#ifndef OVIPTV_FNV_BLOCKS_H
#define OVIPTV_FNV_BLOCKS_H

#include <stddef.h>
#include <stdint.h>
#include <wmmintrin.h>

#include "oviptv_fnv.h"

namespace {

inline uint64_t prefix_xor(uint64_t e) {
  __m128i v = _mm_clmulepi64_si128(_mm_cvtsi64_si128((long long)e), _mm_set1_epi64x(-1), 0);
  return (uint64_t)_mm_cvtsi128_si64(v);
}

/* V provides: W (bytes per vector), M (mask type), Acc, load, bit(v, k), step(Y, X, mask, k),
 * acc_zero, madd(acc[4], X, L, pos), acc_sum(acc) -> int64. The bit levels run over G vectors at
 * a time so that independent work sits close together for the out-of-order core; only the carry
 * of each level passes from one vector to the next. */
template <class V>
uint64_t fnv_blocks(const unsigned char *p, size_t nblocks, uint64_t h) {
  using M = typename V::M;
  using T = decltype(V::zero());
  constexpr int W = V::W, G = 8;
  unsigned carry[8];
  for (int k = 0; k < 8; k++) carry[k] = (unsigned)(h >> k) & 1u;
  for (size_t blk = 0; blk < nblocks; blk++, p += OVIPTV_FNV_BLOCK) {
    typename V::Acc acc[4] = {V::acc_zero(), V::acc_zero(), V::acc_zero(), V::acc_zero()};
    for (int pos = 0; pos < OVIPTV_FNV_BLOCK; pos += W * G) {
      T b[G], y[G], x[G];
      for (int g = 0; g < G; g++) {
        b[g] = V::load(p + pos + g * W);
        y[g] = V::zero(); /* (x mod 2^k) * 0xb3, byte-wise */
        x[g] = V::zero(); /* x = L ^ b, filled in one bit level at a time */
      }
#pragma GCC unroll 8
      for (int k = 0; k < 8; k++) {
        M bk[G];
        uint64_t pf[G];
        for (int g = 0; g < G; g++) {
          bk[g] = V::bit(b[g], k);
          pf[g] = prefix_xor(k ? (uint64_t)(M)(bk[g] ^ V::bit(y[g], k)) : (uint64_t)bk[g]);
        }
        for (int g = 0; g < G; g++) {
          unsigned l0 = carry[k];
          M lk = (M)((pf[g] << 1) ^ (0 - (uint64_t)l0));
          carry[k] = (l0 ^ (unsigned)(pf[g] >> (W - 1))) & 1u;
          V::step(y[g], x[g], (M)(lk ^ bk[g]), k);
        }
      }
      for (int g = 0; g < G; g++) V::madd(acc, x[g], V::xorv(x[g], b[g]), pos + g * W);
    }
    uint64_t s = 0;
    for (int j = 0; j < 4; j++) s += (uint64_t)V::acc_sum(acc[j]) << (16 * j);
    h = h * oviptv_fnv_w.p_block + s;
  }
  return h;
}

template <class Acc, size_t Lanes>
int64_t lanes_sum(Acc a) {
  int32_t t[Lanes];
  __builtin_memcpy(t, &a, sizeof t);
  int64_t s = 0;
  for (size_t i = 0; i < Lanes; i++) s += t[i];
  return s;
}

} // namespace

#endif
