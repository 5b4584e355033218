/* velmora-io.h: the I/O backend record a host hands to the handler's operations.
 *
 * Conventions:
 *  1. Ownership: the host owns the record, its `ctx` and the functions it names. Whatever a call
 *     stores in *out_body or *out_err belongs to the caller, released with the same record's
 *     free_buf.
 *  2. NULL: a NULL record or a NULL http_get means "no backend". A non-NULL `ctx` must point at
 *     readable memory of at least 4 bytes (the library reads a marker from it; see
 *     velmora-http.h).
 *  3. Errors: http_get and http_post return 0 when a response arrived (any status, stored in
 *     *http_code, with a NUL-terminated body in *out_body), anything else when none did (then
 *     *out_err holds an allocated message or NULL).
 *  4. Threads: the library calls a backend from the thread of the operation that uses it.
 */
#ifndef VELMORA_IO_H
#define VELMORA_IO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct velmora_io {
  void *ctx;
  int (*http_get)(void *ctx, const char *url, char **out_body, long *http_code, char **out_err);
  int (*http_post)(void *ctx, const char *url, const char *body, const char *content_type,
                   char **out_body, long *http_code, char **out_err);
  void (*free_buf)(void *ctx, void *p);
} velmora_io;

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_IO_H */
