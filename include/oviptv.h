/* oviptv.h: the exported functions of the IPTV M3U source library.
 *
 * Conventions (see also ovrch.h):
 *  1. Ownership: strings returned by the library belong to it. oviptv_last_error() stays valid
 *     for the life of the process (its text changes with the next operation); the texts of
 *     oviptv_result_json() and oviptv_stats_json() stay valid until the next call of the same
 *     kind from any thread. Output buffers belong to the caller.
 *  2. NULL: string arguments may be NULL; `out_json` may be NULL and `cap` 0 or negative, in
 *     which case nothing is written and the answer can still be read with oviptv_result_json().
 *  3. Errors: OVRCH_OK or a negative OVRCH_E_* code. On failure `out_json` (when usable) holds
 *     {"error":"message"} or the empty string, and oviptv_last_error() gives the message.
 *     An answer that does not fit returns OVRCH_E_BUFFER and leaves the empty string in
 *     `out_json`; the message names the size needed.
 *  4. Threads: every function may be called from any thread; operations run one at a time.
 *     A host that runs operations from several threads reads oviptv_last_error() and
 *     oviptv_result_json() before it starts the next operation.
 */
#ifndef OVIPTV_H
#define OVIPTV_H

#include "ovrch.h"
#include "velmora-io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Identity: constants, no lock. "1.1.0", "IPTV" and 35. */
OVIPTV_API const char *oviptv_version(void);
OVIPTV_API const char *oviptv_runtime_type(void);
OVIPTV_API int oviptv_caps(void);

/* Last error message; never NULL, empty after a success. */
OVIPTV_API const char *oviptv_last_error(void);
/* Last JSON document (answer or error envelope) of any operation; never NULL. */
OVIPTV_API const char *oviptv_result_json(void);

/* Operations with the selected backend (see oviptv_set_io). */
OVIPTV_API int oviptv_validate(const char *settings_json, char *out_json, int cap);
OVIPTV_API int oviptv_list(const char *settings_json, const char *folder_id, char *out_json,
                           int cap);
OVIPTV_API int oviptv_stream_url(const char *settings_json, const char *entry_json,
                                 char *out_json, int cap);
/* Always OVRCH_E_NOTSUPPORTED: an IPTV source has nothing to download. */
OVIPTV_API int oviptv_download(const char *settings_json, const char *config_json,
                               char *out_json, int cap);

/* Backend selection. set_io copies the four pointers of `io` (NULL selects none); `io->ctx`
 * and its functions must stay valid while selected. use_curl returns OVRCH_E_NOTSUPPORTED
 * when the platform has no native transport, leaving the selection unchanged. */
OVIPTV_API int oviptv_set_io(const velmora_io *io);
OVIPTV_API int oviptv_use_curl(void);
OVIPTV_API int oviptv_use_fake(void);

/* Playlist cache. clear drops every entry and zeroes the cache counters (validators and
 * HTTP counters stay); set_max_age refuses a negative age with OVRCH_E_CONFIG. */
OVIPTV_API void oviptv_cache_clear(void);
OVIPTV_API int oviptv_cache_set_max_age(int seconds);
/* Statistics document; shared static buffer, valid until the next call. */
OVIPTV_API const char *oviptv_stats_json(void);

/* Scripted in-memory transport (selected with oviptv_use_fake). set/fail return OVRCH_OK,
 * OVRCH_E_CONFIG for a NULL url (or body), OVRCH_E_PROTOCOL when the route cannot be stored.
 * fake_calls(NULL) is the total of all requests. */
OVIPTV_API void oviptv_fake_reset(void);
OVIPTV_API int oviptv_fake_set(const char *url, int http_code, const char *body);
OVIPTV_API int oviptv_fake_fail(const char *url, const char *transport_error);
OVIPTV_API int oviptv_fake_calls(const char *url);

/* Backend factories, internal to the library (not exported). */
const velmora_io *oviptv_io_curl(void);
const velmora_io *oviptv_io_fake(void);

#ifdef __cplusplus
}
#endif

#endif /* OVIPTV_H */
