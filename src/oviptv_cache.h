/* oviptv_cache.h: the playlist cache (oviptv_cache.cpp); callers of ensure hold g_lock. */
#ifndef OVIPTV_CACHE_H
#define OVIPTV_CACHE_H

#include "oviptv_playlist.h"

#ifdef __cplusplus
extern "C" {
#endif

extern playlist *g_cache[OVIPTV_CACHE_SLOTS];
extern int g_max_age_s;
int ensure(const velmora_io *io, const char *url, int force, playlist **out, char *emsg,
           size_t en);
int cache_index(const char *url);
void cache_put(playlist *p);
void cache_drop(int i);
void oviptv_cache_stats_get(oviptv_cache_stats *out);

#ifdef __cplusplus
}
#endif

#endif /* OVIPTV_CACHE_H */
