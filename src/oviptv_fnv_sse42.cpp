/* oviptv_fnv_sse42.cpp: the block kernel on 16-byte vectors (SSE4.1, SSSE3, PCLMUL). */
#if defined(__x86_64__)
#include <immintrin.h>

#include "oviptv_fnv_blocks.h"

namespace {

struct Sse {
  static constexpr int W = 16, G = 4;
  using Acc = __m128i;
  static __m128i load(const unsigned char *p) { return _mm_loadu_si128((const __m128i *)p); }
  static __m128i zero() { return _mm_setzero_si128(); }
  static __m128i set1(unsigned char c) { return _mm_set1_epi8((char)c); }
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
  static uint64_t ybits(const __m128i *y, int k) { return mask(y, k); }
  /* Y += 0xb3 << k in the bytes whose x has bit k set. */
  static void add_step(__m128i *y, uint64_t x, int k) {
    const __m128i sel = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i bits = _mm_set1_epi64x((long long)0x8040201008040201ull);
    const __m128i c = _mm_set1_epi64x(signed_step(k));
    __m128i e = _mm_cvtsi64_si128((long long)x);
    for (int n = 0; n < 4; n++) {
      __m128i t = _mm_and_si128(_mm_shuffle_epi8(e, _mm_add_epi8(sel, _mm_set1_epi8((char)(2 * n)))), bits);
      y[n] = _mm_add_epi8(y[n], _mm_sign_epi8(c, t));
    }
  }
  static __m128i shift_in(__m128i y, __m128i prev) { return _mm_alignr_epi8(y, prev, 15); }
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
