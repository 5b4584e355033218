/* ovrch.h: status codes and the remote content handler table of the IPTV M3U source library.
 *
 * Conventions of the library's public headers (ovrch.h, oviptv.h, velmora-io.h):
 *  1. Ownership: a string the library returns belongs to the library; never free or write it.
 *     How long each one stays valid is said where it is returned (oviptv.h, convention 1).
 *     Arguments and output buffers belong to the caller; string arguments are read only during
 *     the call and the library keeps no pointer to them.
 *  2. NULL: every string argument may be NULL, and each function says what NULL means. An
 *     output buffer (`out`, `out_json`) may be NULL and `cap` 0 or negative: the buffer is then
 *     unusable, nothing is written to it, and the operation still runs to its end.
 *  3. Output buffer: a text of n bytes fits when n + 1 <= cap. A text that fits is copied whole
 *     with its NUL; one that does not fit leaves the empty string (a single NUL) in a usable
 *     buffer. Nothing is ever truncated, and nothing else of the buffer is written.
 *  4. Errors: every fallible function returns an `int`, OVRCH_OK (0) or a negative OVRCH_E_*
 *     code. A failed operation leaves the error envelope {"error":"message"} in its buffer when
 *     that fits, otherwise the empty string; oviptv_last_error() gives the message. An answer
 *     that does not fit is OVRCH_E_BUFFER (see oviptv.h, convention 3).
 *  5. Threads: every function may be called from any thread, and operations may overlap. No
 *     lock is held across a network exchange but that of the source being fetched, so a slow
 *     server delays only operations on its own source (see oviptv.h, convention 2).
 *  6. JSON: the documents the library reads (settings, entries) must be strict RFC 8259 JSON in
 *     UTF-8: one value, no comments, no trailing commas. The documents it writes are compact
 *     (no white space), with members in the order documented, non-ASCII characters as raw
 *     UTF-8 and "/" not escaped.
 */
#ifndef OVRCH_H
#define OVRCH_H

#include <stdint.h>

#include "velmora-io.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define OVIPTV_API __declspec(dllexport)
#else
#define OVIPTV_API __attribute__((visibility("default")))
#endif

/* Append-only: new codes go last, none is ever renumbered or removed. */
typedef enum ovrch_status {
  OVRCH_OK = 0,
  OVRCH_E_AUTH = -1,          /* the playlist server refused access (HTTP 401, 403) */
  OVRCH_E_NOTFOUND = -2,      /* no such playlist (HTTP 404, 410), folder or channel id */
  OVRCH_E_RATE = -3,          /* the server asked the client to slow down (HTTP 429) */
  OVRCH_E_NETWORK = -4,       /* no response, or the server failed (HTTP 0, 408, 5xx) */
  OVRCH_E_PROTOCOL = -5,      /* unusable response or playlist, out of memory, or a scripted
                                 transport route that cannot be stored */
  OVRCH_E_NOTSUPPORTED = -6,  /* download; no native transport; a backend without a transport */
  OVRCH_E_REFUSED_WRITE = -7, /* part of the interface; never returned by this library */
  OVRCH_E_CONFIG = -8,        /* the caller's input is unusable: settings, entry, no backend,
                                 a negative cache age, NULL scripting arguments */
  OVRCH_E_BUFFER = -9         /* the answer does not fit in the caller's buffer */
} ovrch_status;

/* The handler table: the four operations of the oviptv_validate, oviptv_list,
 * oviptv_stream_url and oviptv_download wrappers (oviptv.h), with the I/O backend given to
 * each call instead of the one selected with oviptv_set_io(). The selection is not consulted.
 *  - `io`: the backend of this call, read during the call only (velmora-io.h). NULL, or a
 *    table whose http_get is NULL, is no backend: validate, list and stream_url by channel id
 *    then fail with OVRCH_E_CONFIG "no velmora_io backend", after the settings were read
 *    without error. A backend whose `ctx` carries no velmora_http transport fails the fetch
 *    with OVRCH_E_NOTSUPPORTED.
 *  - every other argument, the answers and the errors are those of the wrapper (oviptv.h).
 * `runtime_type` is "IPTV" and `caps` 0x23; the table and its strings never change. */
typedef struct ovrch_handler {
  const char *runtime_type;
  uint32_t caps;
  int (*validate)(const velmora_io *io, const char *settings_json, char *out, int cap);
  int (*list)(const velmora_io *io, const char *settings_json, const char *folder_id, char *out,
              int cap);
  int (*stream_url)(const velmora_io *io, const char *settings_json, const char *entry_json,
                    char *out, int cap);
  int (*download)(const velmora_io *io, const char *settings_json, const char *config_json,
                  char *out, int cap);
} ovrch_handler;

/* The constant handler table: the same pointer on every call, never NULL, valid for the life
 * of the process. Takes no lock. */
OVIPTV_API const ovrch_handler *ovrch_get(void);

#ifdef __cplusplus
}
#endif

#endif /* OVRCH_H */
