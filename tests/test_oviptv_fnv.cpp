/* FNV-1a kernels: every kernel this CPU runs gives the byte loop's value on every input. */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "oviptv_fnv.h"
#include "oviptv_internal.h"

namespace {

std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto &c : v) c = (unsigned char)rng();
  return v;
}

class FnvKernel : public ::testing::TestWithParam<int> {
protected:
  oviptv_fnv_fn f = nullptr;
  void SetUp() override {
    f = oviptv_fnv1a_kernel(GetParam());
    if (!f) GTEST_SKIP() << oviptv_fnv1a_kernel_name(GetParam()) << " is not available on this CPU";
  }
};

TEST_P(FnvKernel, EveryLengthUpTo4096AtEveryAlignment) {
  auto buf = random_bytes(4096 + 64, 1);
  std::mt19937_64 rng(2);
  for (size_t n = 0; n <= 4096; n++) {
    size_t off = n % 64;
    uint64_t h = n % 3 ? rng() : OVIPTV_FNV_BASIS;
    ASSERT_EQ(f(buf.data() + off, n, h), oviptv_fnv1a_loop(buf.data() + off, n, h))
        << "length " << n << " offset " << off;
  }
}

TEST_P(FnvKernel, ByteValuesThatStressTheLowByteChain) {
  /* Runs of one byte value drive the low byte through fixed points and short cycles; 0x00 and
   * 0xff and the low byte itself make x = L ^ b zero or all ones. */
  const size_t n = 3 * OVIPTV_FNV_BLOCK + 17;
  for (int v = 0; v < 256; v++) {
    std::vector<unsigned char> buf(n, (unsigned char)v);
    for (uint64_t h : {(uint64_t)OVIPTV_FNV_BASIS, (uint64_t)0, ~(uint64_t)0, (uint64_t)(v * 0x0101010101010101ull)})
      ASSERT_EQ(f(buf.data(), n, h), oviptv_fnv1a_loop(buf.data(), n, h)) << "byte " << v;
  }
  /* A body that cancels its own low byte: each byte equals the low byte before it. */
  std::vector<unsigned char> self(2 * OVIPTV_FNV_BLOCK);
  uint64_t h = OVIPTV_FNV_BASIS;
  for (auto &c : self) {
    c = (unsigned char)h;
    h = oviptv_fnv1a_loop(&c, 1, h);
  }
  EXPECT_EQ(f(self.data(), self.size(), OVIPTV_FNV_BASIS), h);
}

TEST_P(FnvKernel, LongInputsWholeAndInPieces) {
  auto buf = random_bytes((8u << 20) + 333, 3);
  uint64_t want = oviptv_fnv1a_loop(buf.data(), buf.size(), OVIPTV_FNV_BASIS);
  EXPECT_EQ(f(buf.data(), buf.size(), OVIPTV_FNV_BASIS), want);
  for (size_t piece : {(size_t)1, (size_t)7, (size_t)511, (size_t)513, (size_t)65536, (size_t)100003}) {
    uint64_t h = OVIPTV_FNV_BASIS;
    for (size_t at = 0; at < buf.size(); at += piece)
      h = f(buf.data() + at, std::min(piece, buf.size() - at), h);
    EXPECT_EQ(h, want) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FnvKernel,
                         ::testing::Values(OVIPTV_FNV_LOOP, OVIPTV_FNV_SSE42, OVIPTV_FNV_AVX2,
                                           OVIPTV_FNV_AVX512),
                         [](const ::testing::TestParamInfo<int> &i) {
                           std::string s = oviptv_fnv1a_kernel_name(i.param);
                           for (auto &c : s)
                             if (!isalnum((unsigned char)c)) c = '_';
                           return s;
                         });

TEST(Fnv, ChosenKernelRunsHereAndMatchesKnownValues) {
  int k = oviptv_fnv1a_chosen();
  ASSERT_NE(oviptv_fnv1a_kernel(k), nullptr) << oviptv_fnv1a_kernel_name(k);
  /* Published FNV-1a 64 test vectors. */
  EXPECT_EQ(oviptv_fnv1a("", 0, OVIPTV_FNV_BASIS), 0xcbf29ce484222325ull);
  EXPECT_EQ(oviptv_fnv1a("a", 1, OVIPTV_FNV_BASIS), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(oviptv_fnv1a("foobar", 6, OVIPTV_FNV_BASIS), 0x85944171f73967e8ull);
  auto buf = random_bytes(1 << 16, 4);
  EXPECT_EQ(oviptv_fnv1a(buf.data(), buf.size(), 5), oviptv_fnv1a_loop(buf.data(), buf.size(), 5));
}

} // namespace
