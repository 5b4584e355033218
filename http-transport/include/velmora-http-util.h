/* velmora-http-util.h: the growable byte buffer and the response collector of the transport
 * layer. Internal to the library: not installed, and nothing of it is exported from the .so;
 * the routines that work on these records are in velmora-http-exports.h.
 *
 * Conventions:
 *  1. Ownership: a velmora_buf or velmora_collect belongs to whoever holds the record; its
 *     storage comes from the C allocator and is released with velmora_buf_free or
 *     velmora_collect_free (or free(p) on a buffer handed over, see below).
 *  2. NULL: a zeroed record is empty and ready for use; `p` stays NULL until the first
 *     successful append.
 *  3. Errors: the routines that can fail return 0 or -1 and leave the record unchanged on -1.
 *  4. Threads: no shared state; a record is used by one thread at a time.
 */
#ifndef VELMORA_HTTP_UTIL_H
#define VELMORA_HTTP_UTIL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* After any successful append, p[n] is a NUL byte not counted in n and cap >= n + 1, so the
 * content reads as a C string (up to its first NUL). Storage starts at 64 bytes and doubles.
 * A holder may take `p` over and release it with free(). */
typedef struct velmora_buf {
  unsigned char *p;
  size_t n;
  size_t cap;
} velmora_buf;

/* Gathers a response through the callbacks of a velmora_http_request (velmora_collect_header
 * and velmora_collect_body, with the collector as `user`). Set up with velmora_collect_init. */
typedef struct velmora_collect {
  velmora_buf body; /* the body bytes */
  velmora_buf hdrs; /* the headers as NUL-terminated name, value, name, value, ... */
  long code;        /* the ":status" value, 0 until it arrives */
  size_t max;       /* body limit in bytes, 0 = none */
  int truncated;    /* 1 once a chunk went past max; the body then ends at max */
  int stopped;      /* zeroed by velmora_collect_init, never set by the library */
} velmora_collect;

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_HTTP_UTIL_H */
