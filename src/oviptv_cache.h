/* oviptv_cache.h: the playlist cache (oviptv_cache.cpp). */
#ifndef OVIPTV_CACHE_H
#define OVIPTV_CACHE_H

#include "oviptv_playlist.h"

#ifdef __cplusplus
extern "C" {
#endif

extern playlist *g_cache[OVIPTV_CACHE_SLOTS] OVIPTV_GUARDED_BY(g_lock);
extern int g_max_age_s OVIPTV_GUARDED_BY(g_lock);
/* The source's record, fresh from the cache or fetched and built; the caller holds no lock and
 * gets a hold on *out, which it gives back with playlist_release. An operation on a fresh
 * entry takes g_lock only; a fetch runs under its source's own exchange lock, so it delays only
 * operations on the same source. */
int ensure(const velmora_io *io, const char *url, int force, playlist **out, char *emsg,
           size_t en) OVIPTV_EXCLUDES(g_lock);
void playlist_release(playlist *p);
/* cache_index, cache_put and cache_drop: caller holds g_lock. */
int cache_index(const char *url) OVIPTV_REQUIRES(g_lock);
void cache_put(playlist *p) OVIPTV_REQUIRES(g_lock);
void cache_drop(int i) OVIPTV_REQUIRES(g_lock);
void oviptv_cache_stats_get(oviptv_cache_stats *out);

#ifdef __cplusplus
}
#endif

#endif /* OVIPTV_CACHE_H */
