/* oviptv_fnv_avx512.cpp: the block kernel on 64-byte vectors with mask registers (AVX-512 F+BW). */
#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
/* GCC 12's own extract intrinsics start from an undefined vector and warn about it. */
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "oviptv_fnv_blocks.h"

namespace {

struct Avx512 {
  static constexpr int W = 64, G = 8;
  static constexpr bool PLANES = false;
  using Acc = __m512i;
  static __m512i load(const unsigned char *p) { return _mm512_loadu_si512((const void *)p); }
  static __m512i zero() { return _mm512_setzero_si512(); }
  static __m512i set1(unsigned char c) { return _mm512_set1_epi8((char)c); }
  static __m512i xorv(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
  static uint64_t bits(const unsigned char *p, int k) {
    return (uint64_t)_mm512_test_epi8_mask(load(p), _mm512_set1_epi8((char)(1u << k)));
  }
  static uint64_t ybits(const __m512i *y, int k) {
    return (uint64_t)_mm512_test_epi8_mask(*y, _mm512_set1_epi8((char)(1u << k)));
  }
  static void add_step(__m512i *y, uint64_t x, int k) {
    *y = _mm512_mask_add_epi8(*y, (__mmask64)x, *y, _mm512_set1_epi8((char)(0xb3u << k)));
  }
  static __m512i shift_in(__m512i y, __m512i prev) {
    return _mm512_alignr_epi8(y, _mm512_alignr_epi64(y, prev, 6), 15);
  }
  static Acc acc_zero() { return _mm512_setzero_si512(); }
  static void madd(Acc *acc, __m512i x, __m512i l, int pos) {
    __m512i d0 = _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(x)),
                                  _mm512_cvtepu8_epi16(_mm512_castsi512_si256(l)));
    __m512i d1 = _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(x, 1)),
                                  _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(l, 1)));
    for (int j = 0; j < 4; j++) {
      const int16_t *w = &oviptv_fnv_w.digit[j][pos];
      __m512i a = _mm512_madd_epi16(d0, _mm512_loadu_si512((const void *)w));
      __m512i b = _mm512_madd_epi16(d1, _mm512_loadu_si512((const void *)(w + 32)));
      acc[j] = _mm512_add_epi32(acc[j], _mm512_add_epi32(a, b));
    }
  }
  static int64_t acc_sum(Acc a) { return lanes_sum<Acc, 16>(a); }
};

} // namespace

extern "C" uint64_t oviptv_fnv1a_avx512_blocks(const unsigned char *p, size_t nblocks, uint64_t h) {
  return fnv_blocks<Avx512>(p, nblocks, h);
}
#endif
