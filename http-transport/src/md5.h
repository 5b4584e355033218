/* md5.h: MD5 message digest (RFC 1321), incremental and one-shot. */
#ifndef VELMORA_MD5_H
#define VELMORA_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMORA_MD5_DIGEST_SIZE 16

typedef struct velmora_md5_ctx {
  uint32_t a, b, c, d;
  uint64_t len; /* bytes fed so far */
  unsigned char buf[64];
  size_t buflen; /* 0 to 63 between calls */
} velmora_md5_ctx;

void velmora_md5_init(velmora_md5_ctx *ctx);
void velmora_md5_update(velmora_md5_ctx *ctx, const void *data, size_t n);
/* Leaves the context spent; initialise it again before reuse. */
void velmora_md5_final(velmora_md5_ctx *ctx, unsigned char out[VELMORA_MD5_DIGEST_SIZE]);
void velmora_md5(const void *data, size_t n, unsigned char out[VELMORA_MD5_DIGEST_SIZE]);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_MD5_H */
