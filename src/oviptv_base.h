/* oviptv_base.h: what every part of the handler shares: limits, locks, the statistics records,
 * the answer envelope, the settings reader, the URL and clock utilities and the message writer.
 * Nothing here is exported from the shared library; the functions have C linkage so that
 * tests, fuzzers and outside harnesses linking the static core can call them. */
#ifndef OVIPTV_BASE_H
#define OVIPTV_BASE_H


#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
#include "ov_grow.h"
#endif
#include "oviptv.h"
#include "ovrch.h"
#include "velmora-io.h"

struct yyjson_doc;
struct yyjson_mut_doc;
struct yyjson_mut_val;

#ifdef __cplusplus
extern "C" {
#endif

#define OVIPTV_VERSION "1.1.0"
#define OVIPTV_USER_AGENT "velmora-iptv/" OVIPTV_VERSION
#define OVIPTV_EMSG_SIZE 400
#define OVIPTV_ERR_SIZE 512
#define OVIPTV_MAX_BODY_BYTES 67108864u /* 64 MiB */
/* The charset a response's Content-Type declares, NUL-terminated ("" for none). A longer
 * label is dropped: no converter name comes near it. */
#define OVIPTV_CHARSET_CAP 48
#define OVIPTV_CACHE_SLOTS 4
#define OVIPTV_TEXT_RING 64 /* statistics documents kept whole when a thread has no buffers */
#define OVIPTV_STATS_JSON_SIZE 768
#define OVIPTV_DEFAULT_MAX_AGE_S 21600
#define OVIPTV_DEFAULT_URL "https://iptv-org.github.io/iptv/index.category.m3u"

/* Clang's thread-safety attributes; elsewhere they expand to nothing. */
#if defined(__clang__)
#define OVIPTV_TSA(x) __attribute__((x))
#else
#define OVIPTV_TSA(x)
#endif
#define OVIPTV_CAPABILITY(x) OVIPTV_TSA(capability(x))
#define OVIPTV_SCOPED_CAPABILITY OVIPTV_TSA(scoped_lockable)
#define OVIPTV_GUARDED_BY(x) OVIPTV_TSA(guarded_by(x))
#define OVIPTV_PT_GUARDED_BY(x) OVIPTV_TSA(pt_guarded_by(x))
#define OVIPTV_REQUIRES(...) OVIPTV_TSA(requires_capability(__VA_ARGS__))
#define OVIPTV_EXCLUDES(...) OVIPTV_TSA(locks_excluded(__VA_ARGS__))
#define OVIPTV_ACQUIRE(...) OVIPTV_TSA(acquire_capability(__VA_ARGS__))
#define OVIPTV_RELEASE(...) OVIPTV_TSA(release_capability(__VA_ARGS__))
#define OVIPTV_NO_THREAD_SAFETY_ANALYSIS OVIPTV_TSA(no_thread_safety_analysis)

/* Still a plain pthread_mutex_t in memory and at link time, so harnesses that name the locks
 * keep working; the attribute only lets clang treat each one as a capability. */
typedef pthread_mutex_t oviptv_lock_t OVIPTV_CAPABILITY("mutex");

/* ---- statistics (shared record of the cache, the envelope and the index) ---- */
typedef struct oviptv_cache_stats {
  uint64_t hits, misses, revalidated, parses, evictions, errors, entries, vlcopt_mismatch;
} oviptv_cache_stats;

typedef struct oviptv_http_stats {
  uint64_t requests, not_modified, validators_stored, transport_errors;
} oviptv_http_stats;

/* Locks, in the order they may nest: a source's exchange lock (oviptv_cache.cpp), g_plock,
 * g_lock, g_tlock, g_tl; the envelope's lock and g_io_lock are taken alone. Only the exchange
 * locks and g_plock are held across slow work (a source's network exchange, an index build);
 * the others guard a few loads and stores. */
extern oviptv_lock_t g_lock;  /* the cache, its statistics and age limit, record holds */
extern oviptv_lock_t g_plock; /* the parser engine's single state, for a whole build */
/* Guarded by g_lock, except `errors` and `vlcopt_mismatch`, which are counted where no lock is
 * held and so are read and written with atomic builtins. */
extern oviptv_cache_stats g_cs;

/* ---- result and error envelope (oviptv_envelope.cpp); callers hold no lock ---- */
int fail(int code, char *out, int cap, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int emit_doc(struct yyjson_mut_doc *d, char *out, int cap); /* takes ownership of d */
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_result(char *json); /* takes ownership; NULL allowed */
/* Lets go of the texts the calling thread has read (tests, between rounds). */
void oviptv_envelope_flush(void);
/* One of the calling thread's buffers for the statistics document (they are used in turn), or
 * NULL when the thread's buffers cannot be had. */
char *oviptv_stats_buffer(void);
int utf8_seq(const unsigned char *s, size_t n);

/* ---- settings (oviptv_settings.cpp) ---- */
typedef struct settings_t {
  struct yyjson_doc *doc; /* freed by the operation in every outcome */
  const char *url;        /* into doc, or the constant default URL */
  int url_defaulted;
} settings_t;

int read_settings(const char *json, settings_t *s, char *emsg, size_t en);

/* ---- utilities (oviptv_util.cpp, oviptv_fnv.cpp): reentrant, no allocation ---- */
uint64_t oviptv_fnv1a(const void *p, size_t n, uint64_t h);
uint64_t oviptv_now_ms(void);
int oviptv_uri_is_absolute(const char *s);
int oviptv_url_is_http(const char *s);
/* The scanner under the URL routines: an ASCII letter; the length of the scheme before the ":"
 * that opens s (0 when none). */
int is_alpha(unsigned char c);
size_t scheme_len(const char *s);
void oviptv_redact_url(const char *url, char *out, size_t n);
/* A resolved redirect target that may be requested: an absolute http(s) URL with no control
 * byte and no space anywhere. */
int oviptv_redirect_ok(const char *url);
/* A location or logo of s[0..n) whose scheme (ASCII case ignored, leading controls and spaces
 * and any tab, LF or CR passed over) is javascript, vbscript, data, file, content, intent or
 * android-app: the index keeps none of them. */
int oviptv_scheme_refused(const char *s, size_t n);
/* Message redaction (oviptv_redact.cpp); dst and out always end in a NUL. */
void replace_all(const char *src, const char *needle, const char *repl, char *dst, size_t n);
void redact_message(const char *msg, const char *url, const char *red, char *out, size_t n);
/* redact_message against several URLs at once (a redirect hop and the requested URL). */
void oviptv_redact_text(const char *msg, const char *const *urls, int nurls, const char *red,
                           char *out, size_t n);
#define OVIPTV_FNV_BASIS 0xcbf29ce484222325ull
/* 2^64 divided by the golden ratio: the multiplier of the index's table mixing and the step of
 * the fallback random generator. */
#define OVIPTV_GOLDEN_GAMMA 0x9e3779b97f4a7c15ull

#ifdef __cplusplus
}

namespace oviptv {
/* emit_doc for an answer already written: takes over the malloc'd `text` of `len` bytes (NULL:
 * out of memory). */
int emit_text(char *text, size_t len, char *out, int cap);

/* The one way a step writes its failure text into an operation's message buffer. */
void put_msg(char *emsg, size_t en, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

using ov_grow::grow;
using ov_grow::grown_cap;
}  // namespace oviptv

/* Taking and dropping a lock where a scope cannot express it. */
inline void oviptv_lock(oviptv_lock_t *m) OVIPTV_ACQUIRE(*m) OVIPTV_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_lock(m);
}
inline void oviptv_unlock(oviptv_lock_t *m) OVIPTV_RELEASE(*m) OVIPTV_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_unlock(m);
}

/* Scoped lock over a POSIX mutex. */
class OVIPTV_SCOPED_CAPABILITY oviptv_guard {
 public:
  explicit oviptv_guard(oviptv_lock_t *m) OVIPTV_ACQUIRE(*m) : m_(m) { oviptv_lock(m_); }
  ~oviptv_guard() OVIPTV_RELEASE() { oviptv_unlock(m_); }
  oviptv_guard(const oviptv_guard &) = delete;
  oviptv_guard &operator=(const oviptv_guard &) = delete;

 private:
  oviptv_lock_t *m_;
};
#endif

#endif /* OVIPTV_BASE_H */
