/* ovrch.h: status codes and the remote content handler table.
 *
 * Conventions of this library's public headers:
 *  1. Ownership: strings the library returns belong to the library; never free them. Each stays
 *     valid until the next call of the same kind (documented per function). Output buffers are
 *     the caller's: the library writes into them only as the output-buffer contract says.
 *  2. NULL: every string argument may be NULL; every output buffer may be NULL (then nothing is
 *     written to it), and a `cap` of 0 or less makes the buffer unusable in the same way.
 *  3. Errors: every fallible function returns an `int` status code, OVRCH_OK (0) or a negative
 *     OVRCH_E_* value; the message of the last failure is read with oviptv_last_error().
 *  4. Threads: every function may be called from any thread. Operations run one at a time
 *     across the process (they share one handler mutex, held for the whole operation).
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

/* Append-only: new codes go last, none is ever renumbered. */
typedef enum ovrch_status {
  OVRCH_OK = 0,
  OVRCH_E_AUTH = -1,          /* the playlist server refused access */
  OVRCH_E_NOTFOUND = -2,      /* playlist, folder or entry does not exist */
  OVRCH_E_RATE = -3,          /* the server asked the client to slow down */
  OVRCH_E_NETWORK = -4,       /* the transport or the server failed */
  OVRCH_E_PROTOCOL = -5,      /* unusable playlist, or out of memory */
  OVRCH_E_NOTSUPPORTED = -6,  /* operation not offered */
  OVRCH_E_REFUSED_WRITE = -7, /* part of the interface; never returned by this library */
  OVRCH_E_CONFIG = -8,        /* the caller's input is unusable */
  OVRCH_E_BUFFER = -9         /* the answer does not fit in the caller's buffer */
} ovrch_status;

/* The handler table. `io` may be NULL (the operations then report a missing backend); `out` is
 * a caller buffer of `cap` bytes. On OVRCH_OK `out` holds the answer document; on failure the
 * error envelope {"error":"..."} or the empty string. */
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

/* The constant handler table; the same pointer on every call. Never NULL, no lock. */
OVIPTV_API const ovrch_handler *ovrch_get(void);

#ifdef __cplusplus
}
#endif

#endif /* OVRCH_H */
