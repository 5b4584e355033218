/* oviptv_fnv_avx2.cpp: the block kernel on 32-byte vectors (AVX2, PCLMUL). */
#if defined(__x86_64__)
#include <immintrin.h>

#include "oviptv_fnv_blocks.h"

namespace {

struct Avx2 {
  static constexpr int W = 32;
  using M = uint32_t;
  using Acc = __m256i;
  static __m256i load(const unsigned char *p) { return _mm256_loadu_si256((const __m256i *)p); }
  static __m256i zero() { return _mm256_setzero_si256(); }
  static __m256i xorv(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  static M bit(__m256i v, int k) { return (M)_mm256_movemask_epi8(_mm256_slli_epi16(v, 7 - k)); }
  static void step(__m256i &y, __m256i &x, M m, int k) {
    const __m256i sel = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2,
                                         2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bits = _mm256_set1_epi64x((long long)0x8040201008040201ull);
    __m256i e = _mm256_shuffle_epi8(_mm256_set1_epi32((int)m), sel);
    e = _mm256_cmpeq_epi8(_mm256_and_si256(e, bits), bits);
    if (k < 7) y = _mm256_add_epi8(y, _mm256_and_si256(e, _mm256_set1_epi8((char)(0xb3u << k))));
    x = _mm256_or_si256(x, _mm256_and_si256(e, _mm256_set1_epi8((char)(1u << k))));
  }
  static Acc acc_zero() { return _mm256_setzero_si256(); }
  static void madd(Acc *acc, __m256i x, __m256i l, int pos) {
    __m256i d0 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(x)),
                                  _mm256_cvtepu8_epi16(_mm256_castsi256_si128(l)));
    __m256i d1 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(x, 1)),
                                  _mm256_cvtepu8_epi16(_mm256_extracti128_si256(l, 1)));
    for (int j = 0; j < 4; j++) {
      const int16_t *w = &oviptv_fnv_w.digit[j][pos];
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
