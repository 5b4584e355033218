/* oviptv_fnv.cpp: FNV-1a, the byte loop and the choice of a block kernel for this CPU. */
#include <atomic>

#include "oviptv_fnv.h"
#include "oviptv_internal.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

// Hashes bytes with FNV-1a through the fastest kernel the CPU can run, and builds at compile time
// the weight table for block sums. A call of at least one block takes the kernel cached in g_fn,
// found on first use by probing the CPU from widest to narrowest. That kernel handles whole
// blocks, then passes its hash to the byte loop for the tail.
static constexpr oviptv_fnv_weights make_weights() {
  oviptv_fnv_weights t{};
  uint64_t w = OVIPTV_FNV_PRIME; /* the last position of a block is multiplied once */
  for (int i = OVIPTV_FNV_BLOCK - 1; i >= 0; i--) {
    uint64_t v = w;
    for (int j = 0; j < 4; j++) {
      int64_t s = (int64_t)(v & 0xffffu);
      // Digits at or above 32768 turn negative to fit int16_t, and the subtraction below then
      // carries 1 into the next digit: 0x8000 becomes -32768 followed by 1.
      if (s >= 32768) s -= 65536;
      t.digit[j][i] = (int16_t)s;
      v = (v - (uint64_t)s) >> 16;
    }
    if (i == 0) t.p_block = w;
    w *= OVIPTV_FNV_PRIME;
  }
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < OVIPTV_FNV_BLOCK; i++) {
      // Swaps the middle two 8-byte groups of each 32: position 8 takes digit 16, position 20
      // takes digit 12.
      int q = (i >> 3) & 3;
      t.lanes[j][i] = t.digit[j][(i & ~31) | ((q == 1 || q == 2 ? 3 - q : q) << 3) | (i & 7)];
    }
  return t;
}

extern "C" {

constinit const oviptv_fnv_weights oviptv_fnv_w = make_weights();

// Passing an earlier result as h continues that hash, which is how with_tail joins blocks and
// tail; n of 0 returns h unchanged.
uint64_t oviptv_fnv1a_loop(const void *p, size_t n, uint64_t h) {
  const unsigned char *b = (const unsigned char *)p;
  for (size_t i = 0; i < n; i++) {
    h ^= b[i];
    h *= OVIPTV_FNV_PRIME;
  }
  return h;
}

} // extern "C"

#if defined(__x86_64__)
typedef uint64_t (*blocks_fn)(const unsigned char *, size_t, uint64_t);

template <blocks_fn F>
static uint64_t with_tail(const void *p, size_t n, uint64_t h) {
  const unsigned char *b = (const unsigned char *)p;
  // For n = 1300, two blocks cover 1024 bytes and the loop takes the last 276.
  size_t nb = n / OVIPTV_FNV_BLOCK;
  if (nb) h = F(b, nb, h);
  return oviptv_fnv1a_loop(b + nb * OVIPTV_FNV_BLOCK, n % OVIPTV_FNV_BLOCK, h);
}

static uint64_t xgetbv0(void) {
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return ((uint64_t)hi << 32) | lo;
}

/* Read cpuid and the OS-enabled register state directly: the compiler's feature helpers need a
 * runtime library this plug-in does not link. */
static int cpu_runs(int kind) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  int sse = (c & bit_SSSE3) && (c & bit_SSE4_1) && (c & bit_SSE4_2) && (c & bit_PCLMUL);
  if (kind == OVIPTV_FNV_SSE42) return sse;
  // OSXSAVE must be confirmed before xgetbv0, as xgetbv faults without it.
  if (!sse || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return 0;
  uint64_t xcr0 = xgetbv0();
  unsigned a7, b7, c7, d7;
  if (!__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7)) return 0;
  // Bits 1 and 2 show that the OS saves XMM and YMM state; 0xe6 adds the AVX-512 mask and ZMM
  // state.
  if (kind == OVIPTV_FNV_AVX2) return (xcr0 & 0x6) == 0x6 && (b7 & bit_AVX2);
  if (kind == OVIPTV_FNV_AVX512)
    return (xcr0 & 0xe6) == 0xe6 && (b7 & bit_AVX512F) && (b7 & bit_AVX512BW);
  return 0;
}
#endif

extern "C" {

oviptv_fnv_fn oviptv_fnv1a_kernel(int kind) {
  if (kind == OVIPTV_FNV_LOOP) return oviptv_fnv1a_loop;
#if defined(__x86_64__)
  if (!cpu_runs(kind)) return nullptr;
  if (kind == OVIPTV_FNV_SSE42) return with_tail<oviptv_fnv1a_sse42_blocks>;
  if (kind == OVIPTV_FNV_AVX2) return with_tail<oviptv_fnv1a_avx2_blocks>;
  if (kind == OVIPTV_FNV_AVX512) return with_tail<oviptv_fnv1a_avx512_blocks>;
#endif
  return nullptr;
}

const char *oviptv_fnv1a_kernel_name(int kind) {
  static const char *const names[OVIPTV_FNV_KINDS] = {"loop", "sse4.2", "avx2", "avx512"};
  return kind >= 0 && kind < OVIPTV_FNV_KINDS ? names[kind] : "?";
}

static std::atomic<int> g_chosen{-1};
static std::atomic<oviptv_fnv_fn> g_fn{nullptr};

int oviptv_fnv1a_chosen(void) {
  int k = g_chosen.load(std::memory_order_relaxed);
  if (k >= 0) return k;
  static const int order[] = {OVIPTV_FNV_AVX512, OVIPTV_FNV_AVX2, OVIPTV_FNV_SSE42};
  // The loop needs no CPU feature, so a kernel is found even when every probe fails.
  k = OVIPTV_FNV_LOOP;
  for (int c : order)
    if (oviptv_fnv1a_kernel(c)) {
      k = c;
      break;
    }
  g_chosen.store(k, std::memory_order_relaxed);
  return k;
}

uint64_t oviptv_fnv1a(const void *p, size_t n, uint64_t h) {
  if (n < OVIPTV_FNV_BLOCK) return oviptv_fnv1a_loop(p, n, h);
  oviptv_fnv_fn f = g_fn.load(std::memory_order_relaxed);
  if (!f) {
    f = oviptv_fnv1a_kernel(oviptv_fnv1a_chosen());
    g_fn.store(f, std::memory_order_relaxed);
  }
  return f(p, n, h);
}

int oviptv_fnv1a_use(int kind) {
  // An unavailable kind returns before either atomic changes, leaving the current choice in place.
  oviptv_fnv_fn f = oviptv_fnv1a_kernel(kind);
  if (!f) return 0;
  g_chosen.store(kind, std::memory_order_relaxed);
  g_fn.store(f, std::memory_order_relaxed);
  return 1;
}

} // extern "C"
