/* oviptv_fnv_avx2.cpp: the block kernel on 32-byte vectors (AVX2, PCLMUL). */
#if defined(__x86_64__)
#include <immintrin.h>

#include "oviptv_fnv_blocks.h"

namespace {

struct Avx2 {
  static constexpr int W = 32, G = 8;
  static constexpr bool PLANES = false;
  using Acc = __m256i;
  static __m256i load(const unsigned char *p) { return _mm256_loadu_si256((const __m256i *)p); }
  static __m256i zero() { return _mm256_setzero_si256(); }
  static __m256i set1(unsigned char c) { return _mm256_set1_epi8((char)c); }
  static __m256i xorv(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  static uint64_t mask(__m256i lo, __m256i hi, int k) {
    return (uint32_t)_mm256_movemask_epi8(_mm256_slli_epi16(lo, 7 - k)) |
           (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_slli_epi16(hi, 7 - k)) << 32;
  }
  static uint64_t bits(const unsigned char *p, int k) { return mask(load(p), load(p + 32), k); }
  static uint64_t ybits(const __m256i *y, int k) { return mask(y[0], y[1], k); }
  static void add_step(__m256i *y, uint64_t x, int k) {
    const __m256i sel0 = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2,
                                          2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i sel1 = _mm256_add_epi8(sel0, _mm256_set1_epi8(4));
    const __m256i bits = _mm256_set1_epi64x((long long)0x8040201008040201ull);
    const __m256i c = _mm256_set1_epi64x(signed_step(k));
    __m256i e = _mm256_broadcastq_epi64(_mm_cvtsi64_si128((long long)x));
    __m256i t0 = _mm256_and_si256(_mm256_shuffle_epi8(e, sel0), bits);
    __m256i t1 = _mm256_and_si256(_mm256_shuffle_epi8(e, sel1), bits);
    y[0] = _mm256_add_epi8(y[0], _mm256_sign_epi8(c, t0));
    y[1] = _mm256_add_epi8(y[1], _mm256_sign_epi8(c, t1));
  }
  static __m256i shift_in(__m256i y, __m256i prev) {
    return _mm256_alignr_epi8(y, _mm256_permute2x128_si256(prev, y, 0x21), 15);
  }
  static Acc acc_zero() { return _mm256_setzero_si256(); }
  /* Unpacking x with L and a multiply-add by (1, -1) gives d = x - L in 16 bits. */
  static void madd(Acc *acc, __m256i x, __m256i l, int pos) {
    const __m256i pm = _mm256_set1_epi16(-255); /* bytes 1, -1 */
    __m256i d0 = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(x, l), pm);
    __m256i d1 = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(x, l), pm);
    for (int j = 0; j < 4; j++) {
      const int16_t *w = &oviptv_fnv_w.lanes[j][pos];
      __m256i a = _mm256_madd_epi16(d0, _mm256_loadu_si256((const __m256i *)w));
      __m256i b = _mm256_madd_epi16(d1, _mm256_loadu_si256((const __m256i *)(w + 16)));
      acc[j] = _mm256_add_epi32(acc[j], _mm256_add_epi32(a, b));
    }
  }
  static int64_t acc_sum(Acc a) { return lanes_sum<Acc, 8>(a); }
};

} // namespace

extern "C" uint64_t oviptv_fnv1a_avx2_blocks(const unsigned char *p, size_t nblocks, uint64_t h) {
  return fnv_blocks<Avx2>(p, nblocks, h);
}
#endif
