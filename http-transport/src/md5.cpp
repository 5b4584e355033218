// MD5 message digest (RFC 1321).
#include <string.h>

#include "md5.h"

// Computes 16-byte MD5 digests, either incrementally or in one call. Init sets the four state
// words, update gathers input in a 64-byte buffer and hands each full block to the compression
// function, and final pads, appends the bit length and writes the state out. All progress lives in
// the caller's context, so init must come first and separate contexts do not affect each other.
static constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

static constexpr unsigned char R[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// s must be 1 to 31, since s = 0 would shift a 32-bit value by 32, which is undefined; the table R
// holds 4 to 23.
static inline uint32_t rotl(uint32_t x, unsigned s) { return (x << s) | (x >> (32 - s)); }

// C linkage: harnesses drive the compression function directly.
extern "C" void md5_block(velmora_md5_ctx *ctx, const unsigned char *blk) {
  uint32_t m[16];
  // Words are assembled low byte first, so the result does not depend on host byte order or on the
  // alignment of blk: bytes 01 02 03 04 give 0x04030201.
  for (int i = 0; i < 16; i++)
    m[i] = (uint32_t)blk[4 * i] | (uint32_t)blk[4 * i + 1] << 8 | (uint32_t)blk[4 * i + 2] << 16 |
           (uint32_t)blk[4 * i + 3] << 24;
  uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
  for (unsigned i = 0; i < 64; i++) {
    uint32_t f;
    unsigned g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t nb = b + rotl(a + f + K[i] + m[g], R[i]);
    a = d;
    d = c;
    c = b;
    b = nb;
  }
  ctx->a += a;
  ctx->b += b;
  ctx->c += c;
  ctx->d += d;
}

extern "C" {

void velmora_md5_init(velmora_md5_ctx *ctx) {
  ctx->a = 0x67452301;
  ctx->b = 0xefcdab89;
  ctx->c = 0x98badcfe;
  ctx->d = 0x10325476;
  ctx->len = 0;
  ctx->buflen = 0;
}

void velmora_md5_update(velmora_md5_ctx *ctx, const void *data, size_t n) {
  const unsigned char *p = (const unsigned char *)data;
  ctx->len += n;
  while (n > 0) {
    size_t k = sizeof ctx->buf - ctx->buflen;
    if (k > n) k = n;
    memcpy(ctx->buf + ctx->buflen, p, k);
    ctx->buflen += k;
    p += k;
    n -= k;
    if (ctx->buflen == sizeof ctx->buf) {
      md5_block(ctx, ctx->buf);
      ctx->buflen = 0;
    }
  }
}

void velmora_md5_final(velmora_md5_ctx *ctx, unsigned char out[VELMORA_MD5_DIGEST_SIZE]) {
  // Taken before padding, because the padding goes through update and raises len too.
  uint64_t bits = ctx->len * 8;
  static const unsigned char one = 0x80, zero = 0;
  // With 3 bytes buffered, 0x80 takes index 3 and 52 zeros bring buflen to 56. With 60, three
  // zeros first fill and compress this block, then 56 more start another.
  velmora_md5_update(ctx, &one, 1);
  while (ctx->buflen != 56) velmora_md5_update(ctx, &zero, 1);
  for (int i = 0; i < 8; i++) ctx->buf[56 + i] = (unsigned char)(bits >> (8 * i));
  md5_block(ctx, ctx->buf);
  ctx->buflen = 0;
  const uint32_t w[4] = {ctx->a, ctx->b, ctx->c, ctx->d};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = (unsigned char)(w[i] >> (8 * j));
}

void velmora_md5(const void *data, size_t n, unsigned char out[VELMORA_MD5_DIGEST_SIZE]) {
  velmora_md5_ctx ctx;
  velmora_md5_init(&ctx);
  velmora_md5_update(&ctx, data, n);
  velmora_md5_final(&ctx, out);
}

}  // extern "C"
