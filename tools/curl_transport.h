/* curl_transport.h: a velmora_http transport built on libcurl, and a velmora_io over it.
 *
 * A host fills a curl_transport_options, calls curl_transport_init, and installs
 * curl_transport_io(t) as its backend (oviptv_set_io, or pass it to the handler table).
 * The velmora_io's ctx is a velmora_io_http_ctx, so the library finds the transport behind it
 * and issues its own conditional requests on it.
 *
 * Conventions:
 *  1. Ownership: the host owns the curl_transport record; it must outlive every use of the
 *     tables it hands out. Error messages and bodies are allocated with malloc and released
 *     with the free_buf of the table that returned them (plain free).
 *  2. NULL: every pointer option may be NULL (no CA file, no progress callback).
 *  3. Errors: request() returns 0 when a response arrived (any status) and -1 with an allocated
 *     message otherwise. TLS certificates and host names are always verified.
 *  4. Threads: after init the record is read-only; requests may run on several threads at
 *     once (one easy handle is reused when free, others are made per request). init and
 *     cleanup run on one thread while nothing else uses the transport.
 *  Redirects are never followed here: the caller sees each 3xx and decides.
 */
#ifndef CURL_TRANSPORT_H
#define CURL_TRANSPORT_H

#include <pthread.h>
#include <stdint.h>

#include "velmora-http.h"
#include "velmora-io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the requesting thread after each body chunk (finished 0) and once when a request
 * that received body bytes ends (finished 1). expected is the announced length, or -1. */
typedef void (*curl_transport_progress_fn)(void *user, uint64_t received, int64_t expected,
                                           int finished);

typedef struct curl_transport_options {
  const char *cacert;         /* PEM file of the authorities to trust instead of the system's */
  long max_timeout_ms;        /* > 0: upper bound on every request's overall time limit */
  long max_connect_timeout_ms; /* > 0: upper bound on every request's connection time limit */
  curl_transport_progress_fn progress;
  void *progress_user;
} curl_transport_options;

typedef struct curl_transport {
  velmora_http http;          /* the transport table; its ctx is this record */
  velmora_io_http_ctx io_ctx; /* marks io as carrying http */
  velmora_io io;              /* blocking GET/POST over http */
  char *cacert;
  long max_timeout_ms;
  long max_connect_timeout_ms;
  curl_transport_progress_fn progress;
  void *progress_user;
  pthread_mutex_t easy_lock; /* guards the reusable easy handle */
  void *easy;                /* CURL *, kept for connection reuse; NULL until first use */
} curl_transport;

/* Initialises libcurl (once per process) and the record. Returns 0, or -1 with an allocated
 * message in *err (release with free). */
int curl_transport_init(curl_transport *t, const curl_transport_options *opt, char **err);
/* Releases what init and the requests left behind. The record may be initialised again. */
void curl_transport_cleanup(curl_transport *t);

const velmora_http *curl_transport_http(curl_transport *t);
const velmora_io *curl_transport_io(curl_transport *t);

/* The velmora_io calls, usable over any valid velmora_io_http_ctx (they only go through
 * ctx->http), so a host can build its own velmora_io table around another transport. They
 * apply time limits of 120 s overall and 15 s to connect; a POST without content type sends
 * "application/x-www-form-urlencoded". Bodies and messages are released with ..._free. */
int curl_transport_io_get(void *ctx, const char *url, char **out_body, long *http_code,
                          char **out_err);
int curl_transport_io_post(void *ctx, const char *url, const char *body,
                           const char *content_type, char **out_body, long *http_code,
                           char **out_err);
void curl_transport_io_free(void *ctx, void *p);

#ifdef __cplusplus
}
#endif

#endif /* CURL_TRANSPORT_H */
