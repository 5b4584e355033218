/* oviptv_fetch.h: the conditional fetch with its remembered validators (oviptv_fetch.cpp). */
#ifndef OVIPTV_FETCH_H
#define OVIPTV_FETCH_H

#include "oviptv_base.h"

struct velmora_http;

/* Remembered bodies, all validators together: one body of the largest size, or several smaller
 * ones; the least recently used is forgotten first. */
#define OVIPTV_VAL_BUDGET_BYTES 67108864u /* 64 MiB */

#ifdef __cplusplus
extern "C" {
#endif

extern oviptv_lock_t g_tlock;
extern oviptv_http_stats g_tstats OVIPTV_GUARDED_BY(g_tlock);
int fetch(const velmora_io *io, const char *url, char **body, size_t *len, char *emsg,
          size_t en);
/* A fetched body with its FNV-1a hash (taken as it arrived). When `shared` is set the bytes
 * are a remembered body lent read-only; either way oviptv::fetch_release gives the body back
 * (or the caller takes an unshared one over). The body ends at its first NUL, unless it opens
 * with a UTF-16 mark (FF FE or FE FF): such a text is full of NULs and is kept whole. */
typedef struct oviptv_fetched {
  char *body; /* NUL-terminated at len */
  size_t len;
  uint64_t hash;
  struct oviptv_blob *shared;
  char charset[OVIPTV_CHARSET_CAP]; /* of the final response, or remembered with its body */
} oviptv_fetched;
int map_status(long code);
/* The validator table (g_val), all under g_tlock. */
struct validator;
struct validator *val_find(const char *url) OVIPTV_REQUIRES(g_tlock);
void val_free(struct validator *v) OVIPTV_REQUIRES(g_tlock);
void val_store(const char *url, const char *etag, const char *last_modified, const char *body)
    OVIPTV_REQUIRES(g_tlock);
const struct velmora_http *http_of(const velmora_io *io);
/* The request's callbacks, `user` being the fetch's context, and the validator slot a store
 * fills (a free one, or the least recently used, emptied). */
int on_header(void *user, const char *name, const char *value);
int on_body(void *user, const void *data, size_t n);
struct validator *val_slot(void) OVIPTV_REQUIRES(g_tlock);
void oviptv_curl_stats(oviptv_http_stats *out);
void oviptv_curl_reset(void);

#ifdef __cplusplus
}

namespace oviptv {
/* Bytes of remembered bodies all validators together may hold (OVIPTV_VAL_BUDGET_BYTES; tests
 * lower it). */
extern size_t g_val_budget OVIPTV_GUARDED_BY(g_tlock);

/* fetch for the cache: a body that the remembered validator holds is lent rather than copied. */
int fetch_shared(const velmora_io *io, const char *url, oviptv_fetched *out, char *emsg,
                 size_t en);
void fetch_release(oviptv_fetched *f);
}  // namespace oviptv
#endif

#endif /* OVIPTV_FETCH_H */
