/* velmora-http-exports.h: the entry points of the transport layer. Internal to the library:
 * not installed and not exported from the .so; the handler, the tools and the tests link them.
 *
 * Conventions:
 *  1. Ownership: a string returned as a new copy (velmora_strdup, velmora_strndup, a message
 *     stored through an `err` argument) belongs to the caller and is released with free().
 *     A pointer returned into a caller's record (velmora_hdrs_get, velmora_header_get) lives
 *     as long as that record's storage is unchanged. The transport tables and the adapter's
 *     velmora_io live for the whole process and are never freed.
 *  2. NULL: every pointer argument may be NULL unless a function says otherwise; the function
 *     then fails (-1, or 0 for a predicate) or returns NULL, and writes nothing.
 *  3. Errors: 0 for success, -1 for failure (a transport's request may return its own non-zero
 *     value).
 *  4. Threads: the helpers touch no shared state. The scripted transport guards its state with
 *     one mutex of its own, never held while a callback runs. velmora_io_over_http takes no
 *     lock: the binding is published atomically, and a request keeps the transport it read at
 *     its start.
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

/* Appends len bytes of d (none for len 0, when d may be NULL) and keeps the NUL after them;
 * even an empty append allocates. -1, buffer unchanged, for a NULL b, a NULL d with len > 0,
 * a size that overflows, or no memory. addc appends one byte; adds the bytes of a C string
 * without its NUL (-1 for a NULL s). */
int velmora_buf_add(velmora_buf *b, const void *d, size_t len);
int velmora_buf_addc(velmora_buf *b, unsigned char c);
int velmora_buf_adds(velmora_buf *b, const char *s);
/* Frees the storage and zeroes all three fields; NULL is ignored. */
void velmora_buf_free(velmora_buf *b);
/* A new NUL-terminated copy of exactly len bytes of s (NUL bytes included), or NULL for a NULL
 * s or no memory. */
char *velmora_strndup(const char *s, size_t len);
/* A new copy of the C string s; NULL for NULL or no memory. */
char *velmora_strdup(const char *s);
/* 1 when m is an RFC 9110 token of 1 to 32 characters (letters of either case, digits and
 * !#$%&'*+-.^_`|~), else 0 (also for NULL). */
int velmora_method_ok(const char *m);
/* Writes "name: value" and a NUL into out. -1 when name is NULL, empty or not a token, out is
 * NULL, size is below 4, value holds a byte below 0x20 or 0x7F (CR, LF and tab included, so
 * no line can carry another), or the line needs size bytes or more: it refuses rather than
 * truncates, and out's content is then unspecified. A NULL value is the empty one. */
int velmora_header_line(const char *name, const char *value, char *out, size_t size);
/* In hdrs->n bytes of NUL-terminated name, value pairs (as velmora_collect gathers them): the
 * value of the first pair whose name has the length of `name` and equals it in ASCII case, or
 * NULL (also for a NULL hdrs, storage or name). The pointer is into hdrs' storage. */
const char *velmora_hdrs_get(const velmora_buf *hdrs, const char *name);

/* ---- ranged downloads and the response collector ---- */

/* The value of rq's first header line whose first strlen(name) characters equal `name` in
 * ASCII case and are followed by ":", after the spaces and tabs that follow the colon; a
 * pointer into that line. NULL when none matches, and for a NULL rq, headers or name or an
 * empty name. */
const char *velmora_header_get(const velmora_http_request *rq, const char *name);
/* Parses a Content-Range value into the first and last positions and the total, each -1 when
 * the value does not give it: "bytes 0-499/1234", "bytes 0-499", "bytes 5-*", and "*" in
 * place of the positions or of the total. -1 for any other form (a last below the first, a
 * total not above the last, a negative or non-numeric number, anything after the total, a
 * value that begins "bytes="), and for a NULL output pointer; the three outputs are set to
 * -1 first. */
int velmora_content_range(const char *v, long long *a, long long *b, long long *total);
/* Zeroes the collector and sets its body limit (0: none); NULL is ignored. */
void velmora_collect_init(velmora_collect *c, size_t max);
/* on_header callback, `c` the collector: ":status" sets `code` (strtol, base 10); any other
 * header is appended to `hdrs` as name, NUL, value, NUL (NULL as ""). Returns 1, which stops
 * the transfer, when the pair cannot be stored (it is then left out whole) or c is NULL. */
int velmora_collect_header(void *c, const char *name, const char *value);
/* on_body callback: appends the chunk. A chunk that would pass `max` is cut there, sets
 * `truncated` and returns 1; a failed append, or a NULL c, returns 1 too. */
int velmora_collect_body(void *c, const void *data, size_t len);
/* Frees and zeroes both buffers; `code`, `max` and the flags stay. NULL is ignored. */
void velmora_collect_free(velmora_collect *c);
/* GET of bytes first..last of url on h, with the one header "Range: bytes=first-last",
 * gathered into c (set up by the caller). `err` is required (NULL returns -1 and does
 * nothing) and set to NULL first. -1 with "bad range args" in *err for a NULL status, h,
 * h->request, url or c, a negative first or a last below the first. Otherwise the result of
 * h's request, with its message in *err (release it with h->free_buf). When the server ignored
 * the range (200 for a first above 0, with a longer body) the body's first `first` bytes are
 * dropped. */
int velmora_http_range(const velmora_http *h, const char *url, long long first, long long last,
                       velmora_collect *c, long *status, char **err);

/* ---- the I/O adapter and transport factories ---- */

/* Binds the process's single adapter to `http` (and the opaque `user`, stored in its context)
 * and returns the adapter's velmora_io: always the same pointer, valid for the whole process,
 * so a later binding rebinds every holder of it. NULL `http` returns NULL and keeps the
 * binding. The adapter's http_get sends a GET with no header lines, its http_post a POST with
 * one "Content-Type" line (velmora-io.h); their messages are "io_over_http: no transport
 * installed", "bad content type", "oom" or the transport's own; its free_buf is free(). */
const velmora_io *velmora_io_over_http(const velmora_http *http, void *user);
/* The transport a backend context carries, or NULL unless ctx is a velmora_io_http_ctx with
 * the magic and a struct_size of at least 24 whose `http` has a struct_size of at least 32,
 * abi VELMORA_HTTP_ABI and a request function. A non-NULL ctx must be readable for 4 bytes,
 * and for 24 when the magic matches. */
const velmora_http *velmora_http_from_ctx(const void *ctx);
/* velmora_http_from_ctx(io->ctx); NULL for a NULL io or ctx. The backend's functions are not
 * looked at. */
const velmora_http *velmora_http_of(const velmora_io *io);
/* The platform transports; both NULL in this build, which has none. */
const velmora_http *velmora_http_curl(void);
const velmora_http *velmora_http_winhttp(void);

/* ---- scripted in-memory transport ---- */

/* What a route answers:
 *  VMF_CANNED    the scripted status, header lines and body, in one piece;
 *  VMF_FILE      a file: 200 with the whole body, 206 with a byte range of it, or 416;
 *  VMF_FAIL      no response: request() fails with the scripted message;
 *  VMF_DRIPROUTE the status and header lines, then the body in 64-byte chunks with a 10 ms
 *                pause after each, optionally cut short. */
enum { VMF_CANNED = 0, VMF_FILE = 1, VMF_FAIL = 2, VMF_DRIPROUTE = 3 };
/* Distinct (method, url) routes the transport holds at most. */
#define VELMORA_FAKE_MAX_ROUTES 256

/* The scripted transport's table (struct_size 32, abi 1, ctx NULL; free_buf is free()). Its
 * request answers from the route for the exact method and URL (a HEAD from the GET route when
 * it has none of its own), and 404 with no header lines and an empty body when there is no
 * route; every request it accepts is counted and recorded. It refuses, uncounted, a NULL
 * request, a struct_size below 128 and a NULL method or url ("fake: bad request"), and a
 * method that is not a token ("fake: bad method"). status and err may be NULL. */
const velmora_http *velmora_http_fake(void);
/* Removes every route, zeroes both counters and drops the last request record. */
void velmora_fake_reset(void);

/* The four storing functions return 0, or -1 for a NULL url (or method), or when the route
 * cannot be stored (VELMORA_FAKE_MAX_ROUTES distinct routes exist already, or no memory).
 * Scripting a (method, url) again replaces its answer in place and keeps its call count.
 * Every argument is copied; a NULL body, or a length of 0, is the empty body, and so is a body
 * set or drip cannot copy (file fails instead). */

/* VMF_CANNED route. `method` must be a token (velmora_method_ok). `headers`: lines
 * "Name: value\n", delivered with the spaces after the colon and a CR before the LF dropped;
 * a line without ":", or with a name over 127 or a value over 511 bytes, is not delivered;
 * NULL stores none. */
int velmora_fake_set(const char *method, const char *url, long status, const char *headers,
                     const void *body, size_t body_len);
/* VMF_FILE route for GET url, with "Content-Length" and "Accept-Ranges: bytes". A request's
 * "Range: bytes=a-b" (b missing: to the end) gets 206 with "Content-Range" and the bytes; a
 * beyond the body, b below a, or a suffix range gets 416. range_support: 0 ignores Range,
 * 1 (or any other value) cuts an end past the body, 2 answers such an end with 416. HEAD gets
 * the headers and no body. */
int velmora_fake_file(const char *url, const void *data, size_t len, int range_support);
/* VMF_DRIPROUTE route for GET url, with the header "Content-Type: application/octet-stream".
 * drop_after > 0 stops after that many chunks; the request still returns 0 with `status`. */
int velmora_fake_drip(const char *url, long status, const void *data, size_t len,
                      int drop_after);
/* VMF_FAIL route; `method` is not checked. msg NULL stores "fake: transport failure". */
int velmora_fake_fail(const char *method, const char *url, const char *msg);

/* Requests answered by the (method, url) route, 0 when there is none; the total of all
 * accepted requests (unrouted ones included) when method or url is NULL. */
uint64_t velmora_fake_calls(const char *method, const char *url);
/* Requests answered by the routes of exactly this method; the total when method is NULL. */
uint64_t velmora_fake_calls_method(const char *method);
/* Accepted requests with a write method: PUT, MKCOL, DELETE, MOVE, COPY, PROPPATCH, LOCK,
 * UNLOCK, POST. */
uint64_t velmora_fake_writes_sent(void);
/* The record of the last accepted request, NULL before any and after a reset:
 *   {"method":"GET","url":"http://h/x","headers":["Range: bytes=0-9"],"body_len":0,
 *    "credentials":false}
 * ("credentials": a username was given). Only '"', '\\' and bytes below 0x20 are escaped, so
 * it is valid JSON but not always valid UTF-8. It is the transport's and is freed by the next
 * request or reset of any thread: use it only while no other thread scripts or requests. */
const char *velmora_fake_last_request(void);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_HTTP_EXPORTS_H */
