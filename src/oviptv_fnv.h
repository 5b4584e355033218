/* oviptv_fnv.h: FNV-1a kernels (private to the handler unit).
 *
 * Every kernel returns exactly what the byte loop returns, for any input, length and start value.
 * The vector kernels hash whole blocks of OVIPTV_FNV_BLOCK bytes and leave the rest to the loop.
 */
#ifndef OVIPTV_FNV_H
#define OVIPTV_FNV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t (*oviptv_fnv_fn)(const void *p, size_t n, uint64_t h);

enum { OVIPTV_FNV_LOOP, OVIPTV_FNV_SSE42, OVIPTV_FNV_AVX2, OVIPTV_FNV_AVX512, OVIPTV_FNV_KINDS };

#define OVIPTV_FNV_PRIME 0x100000001b3ull
#define OVIPTV_FNV_BLOCK 512

/* The kernel of that kind, or NULL when it is not built in or this CPU cannot run it. */
oviptv_fnv_fn oviptv_fnv1a_kernel(int kind);
const char *oviptv_fnv1a_kernel_name(int kind);
/* The kind oviptv_fnv1a uses on this CPU. */
int oviptv_fnv1a_chosen(void);
/* Benchmarks: makes oviptv_fnv1a use that kind from now on, as on a CPU whose best it is; 0 when
 * this CPU cannot run it. Every kernel gives the same values, so a hash already running may
 * finish with the one it took. */
int oviptv_fnv1a_use(int kind);
uint64_t oviptv_fnv1a_loop(const void *p, size_t n, uint64_t h);

/* Weights of the block sum, in balanced base-2^16 digits: digit[j][i] is the j-th digit of
 * P^(BLOCK - i) mod 2^64; p_block is P^BLOCK. lanes holds the same digits with positions 8-15 and
 * 16-23 of every 32 swapped, the order in which 32-byte unpacks leave them. */
typedef struct oviptv_fnv_weights {
  int16_t digit[4][OVIPTV_FNV_BLOCK];
  int16_t lanes[4][OVIPTV_FNV_BLOCK];
  uint64_t p_block;
} oviptv_fnv_weights;
extern const oviptv_fnv_weights oviptv_fnv_w;

uint64_t oviptv_fnv1a_sse42_blocks(const unsigned char *p, size_t nblocks, uint64_t h);
uint64_t oviptv_fnv1a_avx2_blocks(const unsigned char *p, size_t nblocks, uint64_t h);
uint64_t oviptv_fnv1a_avx512_blocks(const unsigned char *p, size_t nblocks, uint64_t h);

#ifdef __cplusplus
}
#endif

#endif
