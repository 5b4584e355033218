/* velmora-http.h: the request-level HTTP transport ABI between host, handler and transport.
 *
 * Conventions:
 *  1. Ownership: the creator of each record owns it. Strings passed to callbacks live only for
 *     the call. An error message a transport returns is released with its own free_buf (or not
 *     at all when free_buf is NULL).
 *  2. NULL: fields a caller does not need are zero. A NULL on_header or on_body drops what it
 *     would have received.
 *  3. Layout: every record carries `struct_size` as its creator compiled it; readers refuse a
 *     value below the version-1 size and ignore any tail. Field order and widths are ABI.
 *  4. Errors: request() returns 0 when a response arrived (any status, 404 included) and
 *     non-zero when none could be had, with an allocated message in *err.
 *  5. Threads: a transport may be called from several threads at once; a request record and
 *     its callbacks belong to one thread.
 */
#ifndef VELMORA_HTTP_H
#define VELMORA_HTTP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMORA_HTTP_ABI 1u
#define VELMORA_IO_HTTP_MAGIC 0x4F494D56u
#define VELMORA_HTTP_MIN_SIZE 32u
#define VELMORA_HTTP_REQUEST_MIN_SIZE 128u
#define VELMORA_IO_HTTP_CTX_MIN_SIZE 24u

/* One request. Callbacks, in order: on_header(":status", "200"), on_header once per response
 * header (name without colon, value without leading spaces or trailing CR), then on_body in
 * chunks. A callback returning non-zero stops delivery; request() still returns 0. */
typedef struct velmora_http_request {
  uint32_t struct_size; /* callers set 128 */
  const char *method;
  const char *url;
  const char *const *headers; /* "Name: value" lines without line ending; NULL = empty line */
  size_t header_count;
  const void *body;
  size_t body_len;
  const char *username;
  const char *password;
  long timeout_ms;
  long connect_timeout_ms;
  uint32_t flags; /* no bit is defined; pass 0 */
  long stall_ms;  /* pass 0 */
  int (*on_header)(void *user, const char *name, const char *value);
  int (*on_body)(void *user, const void *data, size_t len);
  void *user;
} velmora_http_request;

typedef struct velmora_http {
  uint32_t struct_size; /* at least 32 */
  uint32_t abi;         /* VELMORA_HTTP_ABI */
  void *ctx;
  int (*request)(void *ctx, const velmora_http_request *rq, long *status, char **err);
  void (*free_buf)(void *ctx, void *p);
} velmora_http;

/* The context of a velmora_io that carries a transport. */
typedef struct velmora_io_http_ctx {
  uint32_t magic;       /* VELMORA_IO_HTTP_MAGIC */
  uint32_t struct_size; /* at least 24 */
  const velmora_http *http;
  void *user; /* never read by the library */
} velmora_io_http_ctx;

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_HTTP_H */
