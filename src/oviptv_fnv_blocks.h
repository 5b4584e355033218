/* oviptv_fnv_blocks.h: FNV-1a over whole blocks, written once over a small vector interface.
 * Included only by the kernel files, each compiled for its own instruction set; everything here
 * has internal linkage so no code built for a wider set can be picked for another file.
 *
 * Why it is exact: XOR-ing a byte b into h changes only its low byte L, so the step is
 * h' = (h + d) * P with d = (L ^ b) - L, and over a block h_n = h_0 P^n + sum d_i P^(n-i). The
 * low bytes form their own chain L' = (x * 0xb3) mod 256 with x = L ^ b. Bit k of L' is
 * L_k ^ b_k ^ y_k, where y_k is bit k of (x mod 2^k) * 0xb3: once the lower bits are known for
 * every position, bit k is a prefix-XOR over the positions (a carry-less multiply by all ones).
 * The bit levels run over 64 positions at a time. Where a vector y accumulates (x mod 2^k) * 0xb3
 * it ends as L', so the L of each position is y shifted in by one byte; with PLANES, x's eight
 * masks are transposed back to bytes and L = x ^ b.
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

/* Bit k of (x mod 2^k) * 0xb3 for 64 positions from the masks of x's lower bits, one level at a
 * time: 0xb3 x = 3x + (3x << 4) + (x << 7), added bit-serially with carries. */
struct YFromX {
  uint64_t xp = 0, c = 0, d = 0, t[8] = {}; /* x_{k-2}, carries into bit k-1 of 3x and of 51x */
  static uint64_t maj(uint64_t a, uint64_t b, uint64_t e) { return (a & b) | (e & (a | b)); }
  uint64_t next(int k, uint64_t xk1) { /* xk1 is x_{k-1}, k >= 1 */
    uint64_t ck = maj(xk1, xp, c), y = xk1 ^ ck;
    t[k - 1] = xk1 ^ xp ^ c;
    if (k >= 5) d = maj(t[k - 1], t[k - 5], d);
    if (k >= 4) y ^= t[k - 4] ^ d;
    if (k == 7) y ^= t[0];
    xp = xk1;
    c = ck;
    return y;
  }
};

/* Eight 64-bit masks to 64 bytes: byte i's bit k is bit i of m[k]. Bytes first (mask k's byte q
 * to byte k of lane q), then an 8x8 bit transpose in each 64-bit lane. */
inline void planes_to_bytes(const uint64_t m[8], __m128i out[4]) {
  __m128i r[8];
  for (int k = 0; k < 8; k++) r[k] = _mm_cvtsi64_si128((long long)m[k]);
  __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
  __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
  __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
  __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
  out[0] = _mm_unpacklo_epi32(b0, b2);
  out[1] = _mm_unpackhi_epi32(b0, b2);
  out[2] = _mm_unpacklo_epi32(b1, b3);
  out[3] = _mm_unpackhi_epi32(b1, b3);
  for (int n = 0; n < 4; n++) {
    __m128i v = out[n], t;
    t = _mm_and_si128(_mm_xor_si128(v, _mm_srli_epi64(v, 7)), _mm_set1_epi64x(0x00aa00aa00aa00aall));
    v = _mm_xor_si128(v, _mm_xor_si128(t, _mm_slli_epi64(t, 7)));
    t = _mm_and_si128(_mm_xor_si128(v, _mm_srli_epi64(v, 14)), _mm_set1_epi64x(0x0000cccc0000ccccll));
    v = _mm_xor_si128(v, _mm_xor_si128(t, _mm_slli_epi64(t, 14)));
    t = _mm_and_si128(_mm_xor_si128(v, _mm_srli_epi64(v, 28)), _mm_set1_epi64x(0x00000000f0f0f0f0ll));
    out[n] = _mm_xor_si128(v, _mm_xor_si128(t, _mm_slli_epi64(t, 28)));
  }
}

/* 0xb3 << k in the bytes of a 64-bit lane, negated in its last byte: the expansions below test
 * byte j of a lane against bit j, and psignb negates where that bit is the sign bit. */
constexpr long long signed_step(int k) {
  uint64_t c = (0xb3u << k) & 0xffu, v = 0;
  for (int j = 0; j < 7; j++) v |= c << (8 * j);
  return (long long)(v | (((0x100u - c) & 0xffu) << 56));
}

/* V provides: W (bytes per vector), G (64-position words in flight), PLANES, T, zero, load, xorv,
 * bits(p, k) (bit k of the 64 bytes at p), acc_zero, madd(acc[4], X, L, pos), acc_sum(acc) ->
 * int64. With PLANES every y bit comes from masks and from_planes(masks, bytes) gives x back at the
 * end of a group; otherwise the vector y is kept with set1, ybits(y, k), add_step(y, x, k) (y +=
 * 0xb3 << k where x has its bit) and shift_in(y, prev) (y one byte later, prev's last byte first).
 * Only the carry of each level passes from one word to the next, so the words of a group are
 * independent work for the out-of-order core. */
template <class V>
uint64_t fnv_blocks(const unsigned char *p, size_t nblocks, uint64_t h) {
  using T = decltype(V::zero());
  constexpr size_t W = V::W, N = 64 / W, G = V::G;
  static_assert(OVIPTV_FNV_BLOCK % (64 * G) == 0, "a block holds whole groups");
  uint64_t cm[8]; /* bit k of the low byte before the next word, as 0 or all ones */
  for (int k = 0; k < 8; k++) cm[k] = 0 - ((h >> k) & 1u);
  T prev = V::zero();
  if constexpr (!V::PLANES) prev = V::set1((unsigned char)h);
  for (size_t blk = 0; blk < nblocks; blk++, p += OVIPTV_FNV_BLOCK) {
    typename V::Acc acc[4] = {V::acc_zero(), V::acc_zero(), V::acc_zero(), V::acc_zero()};
    for (size_t pos = 0; pos < OVIPTV_FNV_BLOCK; pos += 64 * G) {
      const unsigned char *q = p + pos;
      T y[G][N];
      YFromX ym[G];
      uint64_t x[G][8];
      if constexpr (!V::PLANES)
        for (size_t g = 0; g < G; g++)
          for (size_t n = 0; n < N; n++) y[g][n] = V::zero();
#pragma GCC unroll 8
      for (int k = 0; k < 8; k++) {
        uint64_t yk[G], pf[G];
        for (size_t g = 0; g < G; g++) {
          if (k == 0) yk[g] = 0;
          else if (V::PLANES || k < 4) yk[g] = ym[g].next(k, x[g][k - 1]);
          else if constexpr (!V::PLANES) yk[g] = V::ybits(y[g], k);
          pf[g] = prefix_xor(V::bits(q + 64 * g, k) ^ yk[g]);
        }
        for (size_t g = 0; g < G; g++) {
          x[g][k] = pf[g] ^ yk[g] ^ cm[k];
          cm[k] ^= (uint64_t)((int64_t)pf[g] >> 63);
          if constexpr (!V::PLANES) V::add_step(y[g], x[g][k], k);
        }
      }
      for (size_t g = 0; g < G; g++) {
        T xb[N];
        if constexpr (V::PLANES) V::from_planes(x[g], xb);
        for (size_t n = 0; n < N; n++) {
          T b = V::load(q + 64 * g + W * n);
          if constexpr (!V::PLANES) {
            xb[n] = V::xorv(V::shift_in(y[g][n], prev), b);
            prev = y[g][n];
          }
          V::madd(acc, xb[n], V::xorv(xb[n], b), (int)(pos + 64 * g + W * n));
        }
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
