/* oviptv_cache.cpp: the four-slot cache of channel indexes, its age limit and statistics, and
 * the library's statistics document. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oviptv_cache.h"
#include "oviptv_fetch.h"
#include "oviptv_ops.h"

static uint64_t g_use_tick OVIPTV_GUARDED_BY(g_lock);
static uint64_t g_gen OVIPTV_GUARDED_BY(g_lock); /* installs and confirmations */

/* The statistics document goes into the calling thread's own buffers; when those cannot be
 * had, into this ring, where a text stays whole until OVIPTV_TEXT_RING more are written. */
static oviptv_lock_t g_slock = PTHREAD_MUTEX_INITIALIZER;
static char g_stats_json[OVIPTV_TEXT_RING][OVIPTV_STATS_JSON_SIZE] OVIPTV_GUARDED_BY(g_slock);
static unsigned g_stats_next OVIPTV_GUARDED_BY(g_slock);

/* One exchange at a time per source: a stale source's operations queue here, while every other
 * source stays reachable under g_lock alone. A slot lives while a thread uses it; when more
 * sources than slots are being fetched at once, the extra ones share a slot chosen by URL and
 * take turns. */
#define OVIPTV_FLIGHTS 16
#define OVIPTV_FLIGHT_URL 2048 /* a fetch refuses longer URLs */
typedef struct flight {
  char url[OVIPTV_FLIGHT_URL];
  int users OVIPTV_GUARDED_BY(g_lock);
  oviptv_lock_t m; /* held for the exchange and the build */
} flight;
#define OVIPTV_FLIGHT_INIT {{0}, 0, PTHREAD_MUTEX_INITIALIZER}
#define OVIPTV_FLIGHT_INIT4 \
  OVIPTV_FLIGHT_INIT, OVIPTV_FLIGHT_INIT, OVIPTV_FLIGHT_INIT, OVIPTV_FLIGHT_INIT
static flight g_flights[OVIPTV_FLIGHTS] = {OVIPTV_FLIGHT_INIT4, OVIPTV_FLIGHT_INIT4,
                                           OVIPTV_FLIGHT_INIT4, OVIPTV_FLIGHT_INIT4};

static uint64_t occupied(void) OVIPTV_REQUIRES(g_lock) {
  uint64_t n = 0;
  for (int i = 0; i < OVIPTV_CACHE_SLOTS; i++)
    if (g_cache[i]) n++;
  return n;
}

static void touch(playlist *p) OVIPTV_REQUIRES(g_lock) { p->used = ++g_use_tick; }

/* Gives back one hold; the record when that was the last one, for the caller to free once it
 * has let go of g_lock. */
static playlist *unhold_locked(playlist *p) OVIPTV_REQUIRES(g_lock) {
  if (!p || __atomic_sub_fetch(&p->refs, 1, __ATOMIC_ACQ_REL) > 0) return NULL;
  return p;
}

/* The source's flight slot, taken; NULL for a URL too long to fetch (its fetch fails before
 * any exchange, so it needs no order). Caller holds g_lock. */
static flight *flight_join_locked(const char *url) OVIPTV_REQUIRES(g_lock) {
  size_t n = strlen(url);
  if (n >= OVIPTV_FLIGHT_URL) return NULL;
  flight *free_slot = NULL;
  for (int i = 0; i < OVIPTV_FLIGHTS; i++) {
    flight *f = &g_flights[i];
    if (f->users > 0 && strcmp(f->url, url) == 0) {
      f->users++;
      return f;
    }
    if (f->users == 0 && !free_slot) free_slot = f;
  }
  if (!free_slot) {
    flight *f = &g_flights[oviptv_fnv1a(url, n, OVIPTV_FNV_BASIS) % OVIPTV_FLIGHTS];
    f->users++;
    return f;
  }
  memcpy(free_slot->url, url, n + 1);
  free_slot->users = 1;
  return free_slot;
}

static void flight_leave_locked(flight *f) OVIPTV_REQUIRES(g_lock) {
  if (f) f->users--;
}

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
  playlist_free(unhold_locked(g_cache[i]));
  g_cache[i] = NULL;
}

/* Into a free slot, or the least recently used one's; returns the record that falls out when
 * nothing else holds it (for the caller to free). */
static playlist *cache_put_locked(playlist *p) OVIPTV_REQUIRES(g_lock) {
  playlist *gone = NULL;
  int slot = -1;
  for (int i = 0; i < OVIPTV_CACHE_SLOTS && slot < 0; i++)
    if (!g_cache[i]) slot = i;
  if (slot < 0) {
    slot = 0;
    for (int i = 1; i < OVIPTV_CACHE_SLOTS; i++)
      if (g_cache[i]->used < g_cache[slot]->used) slot = i;
    gone = unhold_locked(g_cache[slot]);
    g_cache[slot] = NULL;
    g_cs.evictions++;
  }
  __atomic_add_fetch(&p->refs, 1, __ATOMIC_RELAXED);
  g_cache[slot] = p;
  return gone;
}

void cache_put(playlist *p) { playlist_free(cache_put_locked(p)); }

/* Without g_lock: a record whose last hold goes is in no slot any more (the cache holds one),
 * so nothing can find it again. */
void playlist_release(playlist *p) {
  if (p && __atomic_sub_fetch(&p->refs, 1, __ATOMIC_ACQ_REL) == 0) playlist_free(p);
}

static bool fresh_locked(int ci, uint64_t now) OVIPTV_REQUIRES(g_lock) {
  return ci >= 0 && g_max_age_s > 0 &&
         now - g_cache[ci]->fetched_ms < (uint64_t)g_max_age_s * 1000u;
}

static playlist *hand_out_locked(playlist *p) OVIPTV_REQUIRES(g_lock) {
  touch(p);
  __atomic_add_fetch(&p->refs, 1, __ATOMIC_RELAXED);
  return p;
}

/* The exchange and the build, under the source's flight lock and without g_lock. */
/* A source without a flight slot waits for no one, so its lock is taken only when there is
 * one; the analysis cannot follow a lock held on one branch only. */
static void flight_wait(flight *f) OVIPTV_NO_THREAD_SAFETY_ANALYSIS {
  if (f) pthread_mutex_lock(&f->m);
}
static void flight_done(flight *f) OVIPTV_NO_THREAD_SAFETY_ANALYSIS {
  if (f) pthread_mutex_unlock(&f->m);
}

static int refresh(const velmora_io *io, const char *url, playlist **out, char *emsg,
                   size_t en) OVIPTV_EXCLUDES(g_lock) {
  oviptv_fetched f;
  int rc = oviptv::fetch_shared(io, url, &f, emsg, en);
  playlist *gone = NULL;
  if (rc != OVRCH_OK) {
    {
      oviptv_guard guard(&g_lock);
      int ci = cache_index(url);
      if (ci >= 0) {
        gone = unhold_locked(g_cache[ci]);
        g_cache[ci] = NULL;
      }
    }
    playlist_free(gone);
    return rc;
  }
  /* The old entry goes whatever the outcome (replaced, or dropped when the build fails). When
   * no operation holds it, the build may reuse its memory; otherwise its readers keep it
   * until they finish. */
  playlist *donor = NULL;
  bool same = false;
  {
    oviptv_guard guard(&g_lock);
    int ci = cache_index(url);
    /* FNV-1a of the body, taken by the fetch as the bytes arrived, or known to equal the
     * remembered body's. A body declared in another charset may decode otherwise: it is not
     * the same body. */
    if (ci >= 0 && g_cache[ci]->hash == f.hash && g_cache[ci]->len == f.len &&
        strcmp(g_cache[ci]->charset, f.charset) == 0) {
      g_cs.revalidated++;
      g_cache[ci]->fetched_ms = oviptv_now_ms();
      g_cache[ci]->gen = ++g_gen;
      *out = hand_out_locked(g_cache[ci]);
      same = true;
    } else if (ci >= 0) {
      /* Holds are taken only under g_lock, so a count of one stays one. */
      if (__atomic_load_n(&g_cache[ci]->refs, __ATOMIC_ACQUIRE) == 1) donor = g_cache[ci];
      else gone = unhold_locked(g_cache[ci]);
      g_cache[ci] = NULL;
    }
  }
  if (same) {
    oviptv::fetch_release(&f);
    return OVRCH_OK;
  }
  playlist_free(gone);
  gone = NULL;
  playlist *p = NULL;
  {
    oviptv_guard build(&g_plock);
    rc = oviptv::parse_fetched(url, &f, donor, &p, emsg, en);
  }
  if (rc != OVRCH_OK) return rc;
  {
    oviptv_guard guard(&g_lock);
    g_cs.parses++;
    p->fetched_ms = oviptv_now_ms();
    p->gen = ++g_gen;
    touch(p);
    __atomic_store_n(&p->refs, 1, __ATOMIC_RELAXED); /* the caller's */
    /* One entry per URL, even if one was put in by other means meanwhile. */
    int ci = cache_index(url);
    if (ci >= 0) {
      gone = unhold_locked(g_cache[ci]);
      g_cache[ci] = NULL;
    }
    donor = cache_put_locked(p);
  }
  playlist_free(gone);
  playlist_free(donor); /* what fell out of the cache */
  *out = p;
  return OVRCH_OK;
}

int ensure(const velmora_io *io, const char *url, int force, playlist **out, char *emsg,
           size_t en) {
  *out = NULL;
  flight *fl;
  uint64_t gen0;
  {
    oviptv_guard guard(&g_lock);
    int ci = cache_index(url);
    if (!force && fresh_locked(ci, oviptv_now_ms())) {
      g_cs.hits++;
      *out = hand_out_locked(g_cache[ci]);
      return OVRCH_OK;
    }
    if (ci < 0) g_cs.misses++;
    gen0 = g_gen;
    fl = url ? flight_join_locked(url) : NULL;
  }
  flight_wait(fl);
  int rc = -1;
  {
    /* An exchange of this source that ended while this one waited answers it too. */
    oviptv_guard guard(&g_lock);
    int ci = cache_index(url);
    if (fl && ci >= 0 && g_cache[ci]->gen > gen0) {
      *out = hand_out_locked(g_cache[ci]);
      rc = OVRCH_OK;
    }
  }
  if (rc != OVRCH_OK) rc = refresh(io, url, out, emsg, en);
  if (fl) {
    flight_done(fl);
    oviptv_guard guard(&g_lock);
    flight_leave_locked(fl);
  }
  return rc;
}

void oviptv_cache_stats_get(oviptv_cache_stats *out) {
  oviptv_guard guard(&g_lock);
  if (!out) return;
  out->hits = g_cs.hits;
  out->misses = g_cs.misses;
  out->revalidated = g_cs.revalidated;
  out->parses = g_cs.parses;
  out->evictions = g_cs.evictions;
  out->errors = __atomic_load_n(&g_cs.errors, __ATOMIC_RELAXED);
  out->entries = occupied();
  out->vlcopt_mismatch = __atomic_load_n(&g_cs.vlcopt_mismatch, __ATOMIC_RELAXED);
}

OVIPTV_API void oviptv_cache_clear(void) {
  oviptv_guard guard(&g_lock);
  for (int i = 0; i < OVIPTV_CACHE_SLOTS; i++) cache_drop(i);
  g_cs.hits = g_cs.misses = g_cs.revalidated = g_cs.parses = g_cs.evictions = g_cs.entries = 0;
  __atomic_store_n(&g_cs.errors, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_cs.vlcopt_mismatch, 0, __ATOMIC_RELAXED);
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
  int max_age;
  {
    oviptv_guard guard(&g_lock);
    max_age = g_max_age_s;
  }
  char *doc = oviptv_stats_buffer();
  oviptv_guard guard(&g_slock);
  if (!doc) doc = g_stats_json[g_stats_next++ % OVIPTV_TEXT_RING];
  snprintf(doc, OVIPTV_STATS_JSON_SIZE,
           "{\"cache\":{\"hits\":%lu,\"misses\":%lu,\"revalidated\":%lu,\"parses\":%lu,"
           "\"evictions\":%lu,\"errors\":%lu,\"entries\":%lu,\"vlcopt_mismatch\":%lu,"
           "\"max_age_s\":%d},\"http\":{\"requests\":%lu,\"not_modified\":%lu,"
           "\"validators_stored\":%lu,\"transport_errors\":%lu},\"fake\":{\"calls\":%lu}}",
           (unsigned long)cs.hits, (unsigned long)cs.misses, (unsigned long)cs.revalidated,
           (unsigned long)cs.parses, (unsigned long)cs.evictions, (unsigned long)cs.errors,
           (unsigned long)cs.entries, (unsigned long)cs.vlcopt_mismatch, max_age,
           (unsigned long)hs.requests, (unsigned long)hs.not_modified,
           (unsigned long)hs.validators_stored, (unsigned long)hs.transport_errors,
           (unsigned long)fake);
  return doc;
}

}  // extern "C"
