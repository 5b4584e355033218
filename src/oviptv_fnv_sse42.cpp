/* oviptv_fnv_sse42.cpp: the block kernel on 16-byte vectors (SSE4.1, SSSE3, PCLMUL). */
#if defined(__x86_64__)
#include <immintrin.h>

#include "oviptv_fnv_blocks.h"

namespace {

struct Sse {
  static constexpr int W = 16, G = 4;
  static constexpr bool PLANES = true; /* the y updates cost more than a transpose here */
  using Acc = __m128i;
  static __m128i load(const unsigned char *p) { return _mm_loadu_si128((const __m128i *)p); }
  static __m128i zero() { return _mm_setzero_si128(); }
  static __m128i xorv(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
  static uint64_t mask(const __m128i *v, int k) {
    uint64_t m = 0;
    for (int n = 0; n < 4; n++)
      m |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_slli_epi16(v[n], 7 - k)) << (16 * n);
    return m;
  }
  static uint64_t bits(const unsigned char *p, int k) {
    const __m128i v[4] = {load(p), load(p + 16), load(p + 32), load(p + 48)};
    return mask(v, k);
  }
  static void from_planes(const uint64_t m[8], __m128i *out) { planes_to_bytes(m, out); }
  static Acc acc_zero() { return _mm_setzero_si128(); }
  /* Unpacking x with L and a multiply-add by (1, -1) gives d = x - L in 16 bits. */
  static void madd(Acc *acc, __m128i x, __m128i l, int pos) {
    const __m128i pm = _mm_set1_epi16(-255); /* bytes 1, -1 */
    __m128i d0 = _mm_maddubs_epi16(_mm_unpacklo_epi8(x, l), pm);
    __m128i d1 = _mm_maddubs_epi16(_mm_unpackhi_epi8(x, l), pm);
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
