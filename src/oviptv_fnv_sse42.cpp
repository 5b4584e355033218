/* oviptv_fnv_sse42.cpp: the block kernel on 16-byte vectors (SSE4.1, SSSE3, PCLMUL). */
#if defined(__x86_64__)
#include <immintrin.h>

#include "oviptv_fnv_blocks.h"

namespace {

struct Sse {
  static constexpr int W = 16;
  using M = uint32_t;
  using Acc = __m128i;
  static __m128i load(const unsigned char *p) { return _mm_loadu_si128((const __m128i *)p); }
  static __m128i zero() { return _mm_setzero_si128(); }
  static __m128i xorv(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
  static M bit(__m128i v, int k) { return (M)_mm_movemask_epi8(_mm_slli_epi16(v, 7 - k)); }
  /* Y += (0xb3 << k) and X |= 1 << k in the bytes whose x has bit k set. */
  static void step(__m128i &y, __m128i &x, M m, int k) {
    const __m128i sel = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i bits = _mm_set1_epi64x((long long)0x8040201008040201ull);
    __m128i e = _mm_shuffle_epi8(_mm_cvtsi32_si128((int)m), sel);
    e = _mm_cmpeq_epi8(_mm_and_si128(e, bits), bits);
    if (k < 7) y = _mm_add_epi8(y, _mm_and_si128(e, _mm_set1_epi8((char)(0xb3u << k))));
    x = _mm_or_si128(x, _mm_and_si128(e, _mm_set1_epi8((char)(1u << k))));
  }
  static Acc acc_zero() { return _mm_setzero_si128(); }
  static void madd(Acc *acc, __m128i x, __m128i l, int pos) {
    const __m128i z = _mm_setzero_si128();
    __m128i d0 = _mm_sub_epi16(_mm_cvtepu8_epi16(x), _mm_cvtepu8_epi16(l));
    __m128i d1 = _mm_sub_epi16(_mm_unpackhi_epi8(x, z), _mm_unpackhi_epi8(l, z));
    for (int j = 0; j < 4; j++) {
      const int16_t *w = &oviptv_fnv_w.digit[j][pos];
      __m128i a = _mm_madd_epi16(d0, _mm_loadu_si128((const __m128i *)w));
      __m128i b = _mm_madd_epi16(d1, _mm_loadu_si128((const __m128i *)(w + 8)));
      acc[j] = _mm_add_epi32(acc[j], _mm_add_epi32(a, b));
    }
  }
  static int64_t acc_sum(Acc a) { return lanes_sum<Acc, 4>(a); }
};

} // namespace

extern "C" uint64_t oviptv_fnv1a_sse42_blocks(const unsigned char *p, size_t nblocks, uint64_t h) {
  return fnv_blocks<Sse>(p, nblocks, h);
}
#endif
