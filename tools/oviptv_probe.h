/* oviptv_probe.h: probes stream URLs concurrently with libcurl's multi interface.
 *
 * Built into the tool's libcurl module, beside the transport, so that libcurl is loaded only
 * when a command needs the network.
 *
 * Conventions:
 *  1. Strings passed in are NUL-terminated UTF-8, borrowed for the call only. Strings handed
 *     to the callback live until it returns. An error message is allocated with malloc.
 *  2. NULL is accepted where a comment says so, nowhere else.
 *  3. One run at a time, on one thread; the callback runs on that thread. The run makes its
 *     own libcurl handles and leaves every transport alone.
 */
#ifndef OVIPTV_PROBE_H
#define OVIPTV_PROBE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What became of one stream. */
#define OVIPTV_PROBE_ALIVE 0
#define OVIPTV_PROBE_DEAD 1
#define OVIPTV_PROBE_TIMEOUT 2
#define OVIPTV_PROBE_UNCHECKED 3 /* not http or https */

#define OVIPTV_PROBE_MAX_REDIRECTS 8

typedef struct oviptv_probe_target {
  const char *url;
  const char *user_agent; /* NULL or "": the run's default */
  const char *referer;    /* NULL or "": none sent */
} oviptv_probe_target;

typedef struct oviptv_probe_options {
  int jobs;                       /* targets probed at once, >= 1 */
  long timeout_ms;                /* for all requests of one target together, >= 1 */
  const char *cacert;             /* NULL: the system's authorities for https */
  const char *default_user_agent; /* sent where a target names none */
} oviptv_probe_options;

/* Called once per target as it is decided, in no particular order. status is the last HTTP
 * status seen for it (of the first segment for an HLS manifest), 0 for none; time_ms is -1
 * for an unchecked target; detail says why a target is not alive ("" when it is). */
typedef void (*oviptv_probe_done_fn)(void *user, size_t index, int verdict, long status,
                                     long time_ms, const char *detail);

/* Probes targets[0..n): HEAD, then a one-byte ranged GET where HEAD is answered with 405, 501
 * or another 4xx; up to OVIPTV_PROBE_MAX_REDIRECTS redirects; an HLS manifest is read and the
 * first segment (of the first variant of a master playlist) decides. Returns 0 once every
 * target is reported, or -1 with a message in *err (release with free) when libcurl cannot be
 * set up; then no target is reported. */
int oviptv_probe_run(const oviptv_probe_target *targets, size_t n,
                     const oviptv_probe_options *o, oviptv_probe_done_fn done, void *user,
                     char **err);

typedef int (*oviptv_probe_run_fn)(const oviptv_probe_target *, size_t,
                                   const oviptv_probe_options *, oviptv_probe_done_fn, void *,
                                   char **);

#ifdef __cplusplus
}
#endif

#endif
