/* velmora-io.h: the I/O backend record a host hands to the handler's operations.
 *
 * Conventions:
 *  1. Ownership: the host owns the record, its `ctx` and the functions it names; the library
 *     reads them during a call (oviptv_set_io copies the four fields and keeps using `ctx`
 *     and the functions while the copy is selected). Whatever http_get or http_post stores in
 *     *out_body or *out_err belongs to their caller, who releases it with the same record's
 *     free_buf.
 *  2. NULL: a NULL record, or one whose http_get is NULL, is no backend. A `ctx` that is not
 *     NULL must point at readable memory of at least 4 bytes: the library reads a marker from
 *     it to find a velmora_io_http_ctx (velmora-http.h), and reads the whole 24-byte record
 *     only when the marker matches.
 *  3. Errors: http_get and http_post return 0 when a response arrived, whatever its status,
 *     and any other value when none did.
 *  4. Threads: the library calls a backend, and the transport its context carries, on the
 *     thread of the operation that uses it (ovrch.h, convention 5, says how operations share
 *     threads).
 *
 * How the handler uses a backend: its operations check that http_get is not NULL, then issue
 * their own requests (conditional GETs, one redirect hop at a time) on the velmora_http
 * transport that `ctx` carries, through a velmora_io_http_ctx; they call none of the three
 * functions of the record. A backend whose `ctx` carries no transport fails every fetch with
 * OVRCH_E_NOTSUPPORTED. The three functions are the plain interface for other callers, and the
 * library's own backends (the scripted transport of oviptv_use_fake) implement them.
 */
#ifndef VELMORA_IO_H
#define VELMORA_IO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct velmora_io {
  /* Passed back as the first argument of the three functions; see convention 2. */
  void *ctx;
  /* Blocking GET of the NUL-terminated `url`. On 0: *http_code holds the status and *out_body
   * a NUL-terminated body, never NULL, possibly empty (a body holding NUL bytes reads as a C
   * string cut at the first). Otherwise *out_err holds an allocated message or NULL, and
   * *out_body is not to be read. */
  int (*http_get)(void *ctx, const char *url, char **out_body, long *http_code, char **out_err);
  /* Blocking POST of the NUL-terminated `body` with the header "Content-Type: <content_type>";
   * results as http_get. The library's own backends post an empty body for NULL, send
   * application/x-www-form-urlencoded for a NULL content_type, and refuse a content type
   * holding a control byte ("bad content type"). */
  int (*http_post)(void *ctx, const char *url, const char *body, const char *content_type,
                   char **out_body, long *http_code, char **out_err);
  /* Releases a buffer that this record's functions stored in *out_body or *out_err. The
   * library's own backends free with the C allocator and accept NULL. */
  void (*free_buf)(void *ctx, void *p);
} velmora_io;

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_IO_H */
