/* velmora-http-exports.h: the entry points of the transport layer (internal to the library).
 *
 * Conventions:
 *  1. Ownership: strings returned as new copies (velmora_strdup, messages stored in an `err`
 *     out-argument) belong to the caller and are released with free(). Pointers returned into a
 *     caller's record (velmora_hdrs_get, velmora_header_get) live as long as that record. The
 *     transport tables and the adapter's velmora_io live for the whole process.
 *  2. NULL: pointer arguments may be NULL unless stated; the routines then fail or return NULL.
 *  3. Errors: 0 for success, -1 (or a transport's own non-zero value) for failure.
 *  4. Threads: the helpers touch no shared state. The scripted transport guards its state with
 *     its own mutex, never held while a callback runs. velmora_io_over_http takes no lock; the
 *     binding is published atomically, so requests running meanwhile keep the transport they
 *     started with.
 */
#ifndef VELMORA_HTTP_EXPORTS_H
#define VELMORA_HTTP_EXPORTS_H

#include <stddef.h>
#include <stdint.h>

#include "velmora-http-util.h"
#include "velmora-http.h"
#include "velmora-io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- buffer, strings, methods and header lines ---- */
int velmora_buf_add(velmora_buf *b, const void *d, size_t len);
int velmora_buf_addc(velmora_buf *b, unsigned char c);
int velmora_buf_adds(velmora_buf *b, const char *s);
void velmora_buf_free(velmora_buf *b);
char *velmora_strndup(const char *s, size_t len);
char *velmora_strdup(const char *s); /* NULL for NULL */
int velmora_method_ok(const char *m); /* 1: an RFC 9110 token of 1 to 32 characters */
/* Writes "name: value" into out; refuses (-1) rather than truncates. */
int velmora_header_line(const char *name, const char *value, char *out, size_t size);
/* Value of the first pair whose name equals `name` (ASCII case-insensitive), or NULL. */
const char *velmora_hdrs_get(const velmora_buf *hdrs, const char *name);

/* ---- ranged downloads and the response collector ---- */
const char *velmora_header_get(const velmora_http_request *rq, const char *name);
int velmora_content_range(const char *v, long long *a, long long *b, long long *total);
void velmora_collect_init(velmora_collect *c, size_t max);
int velmora_collect_header(void *c, const char *name, const char *value); /* on_header */
int velmora_collect_body(void *c, const void *data, size_t len);          /* on_body */
void velmora_collect_free(velmora_collect *c);
/* GET of bytes first..last; `status` and `err` are required. */
int velmora_http_range(const velmora_http *h, const char *url, long long first, long long last,
                       velmora_collect *c, long *status, char **err);

/* ---- the I/O adapter and transport factories ---- */
/* Binds the single adapter to `http` and returns its velmora_io (always the same pointer);
 * NULL `http` returns NULL and keeps the binding. */
const velmora_io *velmora_io_over_http(const velmora_http *http, void *user);
const velmora_http *velmora_http_from_ctx(const void *ctx);
const velmora_http *velmora_http_of(const velmora_io *io);
const velmora_http *velmora_http_curl(void);    /* NULL: no platform transport */
const velmora_http *velmora_http_winhttp(void); /* NULL: no platform transport */

/* ---- scripted in-memory transport ---- */
enum { VMF_CANNED = 0, VMF_FILE = 1, VMF_FAIL = 2, VMF_DRIPROUTE = 3 };
#define VELMORA_FAKE_MAX_ROUTES 256

const velmora_http *velmora_http_fake(void);
void velmora_fake_reset(void);
/* `headers`: lines "Name: value\n"; NULL stores none. */
int velmora_fake_set(const char *method, const char *url, long status, const char *headers,
                     const void *body, size_t body_len);
/* range_support: 0 ignores Range, 1 clamps an end past the body, 2 answers it with 416. */
int velmora_fake_file(const char *url, const void *data, size_t len, int range_support);
/* Body in 64-byte chunks with a 10 ms pause after each; drop_after > 0 stops after that chunk. */
int velmora_fake_drip(const char *url, long status, const void *data, size_t len,
                      int drop_after);
int velmora_fake_fail(const char *method, const char *url, const char *msg);
uint64_t velmora_fake_calls(const char *method, const char *url); /* total when either is NULL */
uint64_t velmora_fake_calls_method(const char *method);           /* total when NULL */
uint64_t velmora_fake_writes_sent(void);
/* JSON record of the last request; valid until the next request or reset. */
const char *velmora_fake_last_request(void);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_HTTP_EXPORTS_H */
