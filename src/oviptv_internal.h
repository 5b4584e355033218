/* oviptv_internal.h: private declarations shared by the handler's units. Nothing here is
 * exported from the shared library; the functions have C linkage so that tests, fuzzers and
 * outside harnesses linking the static core can call them. */
#ifndef OVIPTV_INTERNAL_H
#define OVIPTV_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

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
#define OVIPTV_CACHE_SLOTS 4
#define OVIPTV_DEFAULT_MAX_AGE_S 21600
#define OVIPTV_DEFAULT_URL "https://iptv-org.github.io/iptv/index.category.m3u"

typedef pthread_mutex_t oviptv_lock_t;

/* ---- statistics (shared record of the cache, the envelope and the index) ---- */
typedef struct oviptv_cache_stats {
  uint64_t hits, misses, revalidated, parses, evictions, errors, entries, vlcopt_mismatch;
} oviptv_cache_stats;

typedef struct oviptv_http_stats {
  uint64_t requests, not_modified, validators_stored, transport_errors;
} oviptv_http_stats;

extern oviptv_lock_t g_lock;       /* handler state, held for a whole operation */
extern oviptv_cache_stats g_cs;    /* guarded by g_lock */

/* ---- handler table and entries (oviptv_handler.cpp) ---- */
int h_validate(const velmora_io *io, const char *settings_json, char *out, int cap);
int h_list(const velmora_io *io, const char *settings_json, const char *folder_id, char *out,
           int cap);
int h_stream_url(const velmora_io *io, const char *settings_json, const char *entry_json,
                 char *out, int cap);
int h_download(const velmora_io *io, const char *settings_json, const char *config_json,
               char *out, int cap);
int op_download(const velmora_io *io, const char *settings_json, const char *config_json,
                char *out, int cap);

/* ---- result and error envelope (oviptv_envelope.cpp); callers hold g_lock ---- */
int fail(int code, char *out, int cap, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int emit_doc(struct yyjson_mut_doc *d, char *out, int cap); /* takes ownership of d */
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_result(char *json); /* takes ownership; NULL allowed */
int utf8_seq(const unsigned char *s, size_t n);

/* ---- settings (oviptv_settings.cpp) ---- */
typedef struct settings_t {
  struct yyjson_doc *doc; /* freed by the operation in every outcome */
  const char *url;        /* into doc, or the constant default URL */
  int url_defaulted;
} settings_t;

int read_settings(const char *json, settings_t *s, char *emsg, size_t en);

/* ---- backend selection (oviptv_exports.cpp) ---- */
extern oviptv_lock_t g_io_lock;
const velmora_io *oviptv_io_current(void);

/* ---- transport glue (oviptv_transport.cpp) ---- */
extern oviptv_lock_t g_tl;
uint64_t oviptv_fake_total_calls(void);

/* ---- utilities (oviptv_util.cpp, oviptv_fnv.cpp): reentrant, no allocation ---- */
uint64_t oviptv_fnv1a(const void *p, size_t n, uint64_t h);
uint64_t oviptv_now_ms(void);
int oviptv_uri_is_absolute(const char *s);
int oviptv_url_is_http(const char *s);
void oviptv_redact_url(const char *url, char *out, size_t n);
#define OVIPTV_FNV_BASIS 0xcbf29ce484222325ull

/* ---- channel index (oviptv_index.cpp) ---- */
typedef struct chan_t {
  uint32_t name, url, tvg_id, tvg_name, logo, ua, ref, gname; /* arena offsets, 0 = absent */
  int group;                                                  /* index into g, -1 = root */
  uint64_t id;
} chan_t;

typedef struct group_t {
  uint32_t name; /* arena offset */
  int *members;  /* indexes into ch, in playlist order */
  int n, cap;
} group_t;

typedef struct playlist {
  char *url;
  uint64_t hash;
  size_t len;
  uint64_t fetched_ms;
  uint64_t used;
  char *arena;
  size_t alen, acap;
  chan_t *ch;
  int nch, capch;
  group_t *g;
  int ng, capg;
  int *gtab;
  size_t gtab_cap;
  group_t root;
  int flat;
  int skipped;
  int dups;
} playlist;

/* String at an arena offset; offset 0 is the empty string. */
static inline const char *pl_str(const playlist *p, uint32_t off) { return p->arena + off; }

int parse_body(const velmora_io *io, const char *url, char *body, size_t len, uint64_t hash,
               playlist **out, char *emsg, size_t en);
void playlist_free(playlist *p);
struct oviptv_fetched;
/* The build of a fetched body for the cache: reads a shared body in place or takes an unshared
 * one over (released either way), and may reuse the memory of `donor`, the record this build
 * replaces, which it frees (NULL for none). Same results and messages as parse_body. */
int parse_fetched(const char *url, struct oviptv_fetched *f, playlist *donor, playlist **out,
                  char *emsg, size_t en);
int group_find(const playlist *p, const char *name);
uint32_t arena_add_n(playlist *p, const char *s, size_t n);
uint32_t arena_add(playlist *p, const char *s);
/* arena_add_n for bytes the caller knows to be well-formed UTF-8: the same result, without
 * looking at each sequence. */
uint32_t arena_add_wellformed(playlist *p, const char *s, size_t n);
void io_body_free(const velmora_io *io, char *b);
char *oviptv_oracle_dump(const char *body, int *rc);
/* Build steps over the parser's current result; 0, or -1 when out of memory. */
int build_from_parser(playlist *p);
int vlc_scan(playlist *p, int n, uint32_t *ua, uint32_t *ref);

/* ---- conditional fetch (oviptv_fetch.cpp) ---- */
extern oviptv_lock_t g_tlock;
extern oviptv_http_stats g_tstats; /* guarded by g_tlock */
int fetch(const velmora_io *io, const char *url, char **body, size_t *len, char *emsg,
          size_t en);
/* fetch for the cache: the body comes with its FNV-1a hash (taken as it arrived), and a body
 * that the remembered validator holds is lent rather than copied. When `shared` is set the
 * bytes are read-only; either way fetch_release gives the body back (or the caller takes an
 * unshared one over, e.g. by handing it to parse_body). */
typedef struct oviptv_fetched {
  char *body; /* NUL-terminated at len */
  size_t len;
  uint64_t hash;
  struct oviptv_blob *shared;
} oviptv_fetched;
int fetch_shared(const velmora_io *io, const char *url, oviptv_fetched *out, char *emsg,
                 size_t en);
void fetch_release(oviptv_fetched *f);
int map_status(long code);
const struct velmora_http *http_of(const velmora_io *io);
/* Message redaction over 256-byte texts; dst and out always end in a NUL. */
void replace_all(const char *src, const char *needle, const char *repl, char *dst, size_t n);
void redact_message(const char *msg, const char *url, const char *red, char *out, size_t n);
void oviptv_curl_stats(oviptv_http_stats *out);
void oviptv_curl_reset(void);

/* ---- playlist cache (oviptv_cache.cpp); callers of ensure hold g_lock ---- */
extern playlist *g_cache[OVIPTV_CACHE_SLOTS];
extern int g_max_age_s;
int ensure(const velmora_io *io, const char *url, int force, playlist **out, char *emsg,
           size_t en);
int cache_index(const char *url);
void cache_put(playlist *p);
void cache_drop(int i);
void oviptv_cache_stats_get(oviptv_cache_stats *out);

/* ---- operations (oviptv_validate.cpp, oviptv_list.cpp, oviptv_stream.cpp) ---- */
int op_validate(const velmora_io *io, const char *settings_json, char *out, int cap);
int op_list(const velmora_io *io, const char *settings_json, const char *folder_id, char *out,
            int cap);
int op_stream_url(const velmora_io *io, const char *settings_json, const char *entry_json,
                  char *out, int cap);
int parse_id_hex(const char *s, uint64_t *out);
extern const char *g_random_dev; /* "/dev/urandom"; tests point it elsewhere (g_lock) */
void random_bytes(unsigned char *b, size_t n);
void new_guid(char out[37]);
int is_root(const char *f);
void id_hex(uint64_t id, char out[17]);
struct yyjson_mut_val *seg_str(struct yyjson_mut_doc *d, const char *s);
int add_folder(struct yyjson_mut_doc *d, struct yyjson_mut_val *arr, const playlist *p,
               const group_t *g);
int add_channel(struct yyjson_mut_doc *d, struct yyjson_mut_val *arr, const playlist *p,
                const chan_t *c);

#ifdef __cplusplus
}

#include <string_view>

namespace oviptv {
/* The one way a step writes its failure text into an operation's message buffer. */
void put_msg(char *emsg, size_t en, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* The start every source operation shares: the settings, the backend and the playlist (from
 * the cache, fetched and built when due). The settings document lives as long as this. */
struct source {
  settings_t settings = {nullptr, nullptr, 0};
  playlist *p = nullptr;
  char emsg[OVIPTV_EMSG_SIZE];
  source() = default;
  source(const source &) = delete;
  source &operator=(const source &) = delete;
  ~source();
  /* OVRCH_OK with `p` set, or a status with the message in `emsg`. */
  int open(const velmora_io *io, const char *settings_json, int force);
};

/* What an "#EXTVLCOPT" line sets: the line trimmed, beginning with "#EXTVLCOPT" in any case;
 * `val` is the non-empty value (quotes removed) when the result is not `none`. */
enum class vlc_target { none, user_agent, referrer };
vlc_target vlc_option_read(std::string_view line, std::string_view *val);
}  // namespace oviptv

/* Scoped lock over a POSIX mutex. */
class oviptv_guard {
 public:
  explicit oviptv_guard(oviptv_lock_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~oviptv_guard() { pthread_mutex_unlock(m_); }
  oviptv_guard(const oviptv_guard &) = delete;
  oviptv_guard &operator=(const oviptv_guard &) = delete;

 private:
  oviptv_lock_t *m_;
};
#endif

#endif /* OVIPTV_INTERNAL_H */
