/* velmora-http.h: the request-level HTTP transport ABI between host, handler and transport.
 *
 * A host that brings its own HTTP stack fills a velmora_http, points a velmora_io_http_ctx at
 * it and hands the library a velmora_io whose `ctx` is that context (velmora-io.h). The
 * handler then issues its requests on the transport itself.
 *
 * Conventions:
 *  1. Ownership: the creator of each record owns it and keeps it valid while others use it
 *     (a transport given to the library: while its backend is selected or being called).
 *     Strings and bytes handed to a callback live only for that call; copy what you keep. An
 *     error message that request() stores belongs to its caller, who releases it with the
 *     same table's free_buf (or not at all when free_buf is NULL).
 *  2. NULL: a field a caller does not need is zero or NULL. A NULL on_header or on_body drops
 *     what it would have received. What NULL means for each field is said below.
 *  3. Layout: field order and widths are ABI (64-bit: pointers, long and size_t are 8 bytes).
 *     Every record carries `struct_size` as its creator compiled it; readers refuse a value
 *     below the version-1 size (the *_MIN_SIZE macros) and ignore any tail they do not know.
 *  4. Errors: request() returns 0 when a response arrived, whatever its status (404 included),
 *     and non-zero (-1 in the library's transports) when none could be had.
 *  5. Threads: a transport may be called from several threads at once; one request record and
 *     its callbacks belong to the thread that calls request(), which runs the callbacks before
 *     it returns. The library calls a transport on the thread of the operation that needs it
 *     (ovrch.h, convention 5, says how operations share threads).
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

/* One request. The callbacks come in this order, each returning 0 to go on:
 *  1. on_header(user, ":status", "200"): the status in decimal;
 *  2. on_header once per response header, in order: the name without its colon, the value
 *     without leading spaces and without a trailing CR, both NUL-terminated;
 *  3. on_body with the body bytes, in order, in chunks of any size.
 * A callback that returns non-zero asks for nothing more to be delivered; the request still
 * counts as answered (request() returns 0 with the status), so the caller keeps its own note
 * of why it stopped. */
typedef struct velmora_http_request {
  uint32_t struct_size;       /* callers set 128 (sizeof); below 128 is refused */
  const char *method;         /* an RFC 9110 token of 1 to 32 characters; case kept */
  const char *url;            /* absolute URL, NUL-terminated */
  const char *const *headers; /* header_count lines "Name: value" without line ending (see
                                 velmora_header_line); a NULL entry is an empty line; the
                                 array may be NULL when header_count is 0 */
  size_t header_count;
  const void *body; /* body_len bytes, not NUL-terminated; NULL with body_len 0 for none */
  size_t body_len;
  const char *username;    /* credentials for the transport's authentication; NULL: none */
  const char *password;    /* NULL: none */
  long timeout_ms;         /* whole-request limit; 0: the transport's own (the handler: 120000) */
  long connect_timeout_ms; /* connection limit; 0: the transport's own (the handler: 15000) */
  uint32_t flags;          /* no bit is defined; pass 0 */
  long stall_ms;           /* stall limit; 0 for none, which the library passes */
  int (*on_header)(void *user, const char *name, const char *value);
  int (*on_body)(void *user, const void *data, size_t len);
  void *user; /* passed back as the first argument of both callbacks */
} velmora_http_request;

/* A transport. The library accepts one only when struct_size >= 32, abi == VELMORA_HTTP_ABI
 * and request is not NULL. */
typedef struct velmora_http {
  uint32_t struct_size; /* at least 32 */
  uint32_t abi;         /* VELMORA_HTTP_ABI */
  void *ctx;            /* passed back as the first argument of request and free_buf */
  /* Performs one request, calling rq's callbacks before it returns. On 0, *status holds the
   * status of the response. Otherwise *err holds an allocated NUL-terminated message, or
   * NULL. A message stored despite success is released by the caller too. The library
   * always passes both `status` and `err`. */
  int (*request)(void *ctx, const velmora_http_request *rq, long *status, char **err);
  /* Releases a message stored by request; may be NULL (messages are then not released). */
  void (*free_buf)(void *ctx, void *p);
} velmora_http;

/* The context of a velmora_io that carries a transport. Whoever builds it owns it; the
 * library reads `magic`, `struct_size` and `http` at every request, so it must stay valid
 * while its backend is in use. */
typedef struct velmora_io_http_ctx {
  uint32_t magic;           /* VELMORA_IO_HTTP_MAGIC; any other value: no transport */
  uint32_t struct_size;     /* at least 24 */
  const velmora_http *http; /* the transport; NULL: none */
  void *user;               /* for whoever built the context; never read by the library */
} velmora_io_http_ctx;

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_HTTP_H */
