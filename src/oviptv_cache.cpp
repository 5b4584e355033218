/* oviptv_cache.cpp: the four-slot cache of channel indexes, its age limit and statistics, and
 * the library's statistics document. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oviptv_cache.h"
#include "oviptv_fetch.h"
#include "oviptv_ops.h"

#define OVIPTV_STATS_JSON_SIZE 768

static uint64_t g_use_tick;                     /* guarded by g_lock */
static char g_stats_json[OVIPTV_STATS_JSON_SIZE]; /* written under g_lock */

static uint64_t occupied(void) {
  uint64_t n = 0;
  for (int i = 0; i < OVIPTV_CACHE_SLOTS; i++)
    if (g_cache[i]) n++;
  return n;
}

static void touch(playlist *p) { p->used = ++g_use_tick; }

extern "C" {

playlist *g_cache[OVIPTV_CACHE_SLOTS];
int g_max_age_s = OVIPTV_DEFAULT_MAX_AGE_S;
oviptv_cache_stats g_cs;

int cache_index(const char *url) {
  if (!url) return -1;
  for (int i = 0; i < OVIPTV_CACHE_SLOTS; i++)
    if (g_cache[i] && strcmp(g_cache[i]->url, url) == 0) return i;
  return -1;
}

void cache_drop(int i) {
  if (i < 0 || i >= OVIPTV_CACHE_SLOTS) return;
  playlist_free(g_cache[i]);
  g_cache[i] = NULL;
}

void cache_put(playlist *p) {
  int slot = -1;
  for (int i = 0; i < OVIPTV_CACHE_SLOTS && slot < 0; i++)
    if (!g_cache[i]) slot = i;
  if (slot < 0) {
    slot = 0;
    for (int i = 1; i < OVIPTV_CACHE_SLOTS; i++)
      if (g_cache[i]->used < g_cache[slot]->used) slot = i;
    cache_drop(slot);
    g_cs.evictions++;
  }
  g_cache[slot] = p;
}

int ensure(const velmora_io *io, const char *url, int force, playlist **out, char *emsg,
           size_t en) {
  *out = NULL;
  int ci = cache_index(url);
  uint64_t now = oviptv_now_ms();
  if (!force && ci >= 0 && g_max_age_s > 0 &&
      now - g_cache[ci]->fetched_ms < (uint64_t)g_max_age_s * 1000u) {
    g_cs.hits++;
    touch(g_cache[ci]);
    *out = g_cache[ci];
    return OVRCH_OK;
  }
  if (ci < 0) g_cs.misses++;

  oviptv_fetched f;
  int rc = oviptv::fetch_shared(io, url, &f, emsg, en);
  if (rc != OVRCH_OK) {
    cache_drop(ci);
    return rc;
  }
  /* FNV-1a of the body, taken by the fetch as the bytes arrived (or kept with a remembered
   * body since it arrived). */
  uint64_t h = f.hash;
  size_t len = f.len;
  /* A body declared in another charset may decode otherwise: it is not the same body. */
  if (ci >= 0 && g_cache[ci]->hash == h && g_cache[ci]->len == len &&
      strcmp(g_cache[ci]->charset, f.charset) == 0) {
    oviptv::fetch_release(&f);
    g_cs.revalidated++;
    g_cache[ci]->fetched_ms = oviptv_now_ms();
    touch(g_cache[ci]);
    *out = g_cache[ci];
    return OVRCH_OK;
  }

  /* The old entry goes whatever the outcome (replaced, or dropped when the build fails), so
   * the build may reuse its memory. */
  playlist *old = NULL;
  if (ci >= 0) {
    old = g_cache[ci];
    g_cache[ci] = NULL;
  }
  playlist *p = NULL;
  rc = oviptv::parse_fetched(url, &f, old, &p, emsg, en);
  if (rc != OVRCH_OK) return rc;
  g_cs.parses++;
  p->fetched_ms = oviptv_now_ms();
  touch(p);
  if (ci >= 0)
    g_cache[ci] = p;
  else
    cache_put(p);
  *out = p;
  return OVRCH_OK;
}

void oviptv_cache_stats_get(oviptv_cache_stats *out) {
  oviptv_guard guard(&g_lock);
  if (!out) return;
  *out = g_cs;
  out->entries = occupied();
}

OVIPTV_API void oviptv_cache_clear(void) {
  oviptv_guard guard(&g_lock);
  for (int i = 0; i < OVIPTV_CACHE_SLOTS; i++) cache_drop(i);
  memset(&g_cs, 0, sizeof g_cs);
}

OVIPTV_API int oviptv_cache_set_max_age(int seconds) {
  if (seconds < 0) return OVRCH_E_CONFIG;
  oviptv_guard guard(&g_lock);
  g_max_age_s = seconds;
  return OVRCH_OK;
}

OVIPTV_API const char *oviptv_stats_json(void) {
  oviptv_cache_stats cs;
  oviptv_cache_stats_get(&cs);
  oviptv_http_stats hs;
  oviptv_curl_stats(&hs);
  uint64_t fake = oviptv_fake_total_calls();
  oviptv_guard guard(&g_lock);
  snprintf(g_stats_json, sizeof g_stats_json,
           "{\"cache\":{\"hits\":%lu,\"misses\":%lu,\"revalidated\":%lu,\"parses\":%lu,"
           "\"evictions\":%lu,\"errors\":%lu,\"entries\":%lu,\"vlcopt_mismatch\":%lu,"
           "\"max_age_s\":%d},\"http\":{\"requests\":%lu,\"not_modified\":%lu,"
           "\"validators_stored\":%lu,\"transport_errors\":%lu},\"fake\":{\"calls\":%lu}}",
           (unsigned long)cs.hits, (unsigned long)cs.misses, (unsigned long)cs.revalidated,
           (unsigned long)cs.parses, (unsigned long)cs.evictions, (unsigned long)cs.errors,
           (unsigned long)cs.entries, (unsigned long)cs.vlcopt_mismatch, g_max_age_s,
           (unsigned long)hs.requests, (unsigned long)hs.not_modified,
           (unsigned long)hs.validators_stored, (unsigned long)hs.transport_errors,
           (unsigned long)fake);
  return g_stats_json;
}

}  // extern "C"
