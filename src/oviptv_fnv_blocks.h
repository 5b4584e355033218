/* oviptv_fnv_blocks.h: FNV-1a over whole blocks, written once over a small vector interface.
 * Included only by the kernel files, each compiled for its own instruction set; everything here
 * has internal linkage so no code built for a wider set can be picked for another file.
 *
 * Why it is exact: XOR-ing a byte b into h changes only its low byte L, so the step is
 * h' = (h + d) * P with d = (L ^ b) - L, and over a block h_n = h_0 P^n + sum d_i P^(n-i). The
 * low bytes form their own chain L' = (x * 0xb3) mod 256 with x = L ^ b. Bit k of L' is
 * L_k ^ b_k ^ y_k, where y_k is bit k of (x mod 2^k) * 0xb3: once the lower bits are known for
 * every position, bit k is a prefix-XOR over the positions (a carry-less multiply by all ones).
 * The bit levels run over 64 positions at a time; the vector y accumulates (x mod 2^k) * 0xb3 and
 * ends as L', so the L of each position is y shifted in by one byte.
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

/* 0xb3 << k in the bytes of a 64-bit lane, negated in its last byte: the expansions below test
 * byte j of a lane against bit j, and psignb negates where that bit is the sign bit. */
constexpr long long signed_step(int k) {
  uint64_t c = (0xb3u << k) & 0xffu, v = 0;
  for (int j = 0; j < 7; j++) v |= c << (8 * j);
  return (long long)(v | (((0x100u - c) & 0xffu) << 56));
}

/* V provides: W (bytes per vector), G (64-position words in flight), T, zero, set1, load, xorv,
 * bits(p, k) (bit k of the 64 bytes at p), ybits(y, k), add_step(y, x, k) (y += 0xb3 << k where
 * x has its bit), shift_in(y, prev) (y one byte later, prev's last byte first), acc_zero,
 * madd(acc[4], X, L, pos), acc_sum(acc) -> int64. Only the carry of each level passes from one
 * word to the next, so the words of a group are independent work for the out-of-order core. */
template <class V>
uint64_t fnv_blocks(const unsigned char *p, size_t nblocks, uint64_t h) {
  using T = decltype(V::zero());
  constexpr size_t W = V::W, N = 64 / W, G = V::G;
  static_assert(OVIPTV_FNV_BLOCK % (64 * G) == 0, "a block holds whole groups");
  uint64_t cm[8]; /* bit k of the low byte before the next word, as 0 or all ones */
  for (int k = 0; k < 8; k++) cm[k] = 0 - ((h >> k) & 1u);
  T prev = V::set1((unsigned char)h);
  for (size_t blk = 0; blk < nblocks; blk++, p += OVIPTV_FNV_BLOCK) {
    typename V::Acc acc[4] = {V::acc_zero(), V::acc_zero(), V::acc_zero(), V::acc_zero()};
    for (size_t pos = 0; pos < OVIPTV_FNV_BLOCK; pos += 64 * G) {
      const unsigned char *q = p + pos;
      T y[G][N];
      uint64_t x[G][3]; /* the first bit levels of x, whose y bits are cheaper from masks */
      for (size_t g = 0; g < G; g++)
        for (size_t n = 0; n < N; n++) y[g][n] = V::zero();
#pragma GCC unroll 8
      for (int k = 0; k < 8; k++) {
        uint64_t yk[G], pf[G];
        for (size_t g = 0; g < G; g++) {
          if (k == 0) yk[g] = 0;
          else if (k == 1) yk[g] = x[g][0];
          else if (k == 2) yk[g] = x[g][1] & ~x[g][0];
          else if (k == 3) yk[g] = x[g][2] ^ (x[g][1] & (x[g][2] | x[g][0]));
          else yk[g] = V::ybits(y[g], k);
          pf[g] = prefix_xor(V::bits(q + 64 * g, k) ^ yk[g]);
        }
        for (size_t g = 0; g < G; g++) {
          uint64_t xk = pf[g] ^ yk[g] ^ cm[k];
          cm[k] ^= (uint64_t)((int64_t)pf[g] >> 63);
          if (k < 3) x[g][k] = xk;
          V::add_step(y[g], xk, k);
        }
      }
      for (size_t g = 0; g < G; g++)
        for (size_t n = 0; n < N; n++) {
          T l = V::shift_in(y[g][n], prev);
          prev = y[g][n];
          V::madd(acc, V::xorv(l, V::load(q + 64 * g + W * n)), l, (int)(pos + 64 * g + W * n));
        }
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
