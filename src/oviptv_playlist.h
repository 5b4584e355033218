/* oviptv_playlist.h: the channel index: one fetched M3U playlist as an arena-backed record, and
 * its build from a body (oviptv_index.cpp, oviptv_arena.cpp, oviptv_vlcopt.cpp). */
#ifndef OVIPTV_PLAYLIST_H
#define OVIPTV_PLAYLIST_H

#include "oviptv_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OVIPTV_ARENA_CAP0 4096u       /* first arena block */
#define OVIPTV_ARENA_FAIL 0xFFFFFFFFu /* the offset a failed store returns */
#define OVIPTV_HEADER_VALUE_MAX 4096u /* bytes of a stored User-Agent or Referer */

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
  char charset[OVIPTV_CHARSET_CAP]; /* declared with the body: part of what makes it the same */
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
  int refs;     /* the cache's hold and each operation's (atomic); taken under g_lock */
  uint64_t gen; /* when it was last installed or confirmed (g_gen); guarded by g_lock */
  size_t apop;  /* arena bytes whose pages were faulted in ahead of the writes */
} playlist;

/* String at an arena offset; offset 0 is the empty string. */
static inline const char *pl_str(const playlist *p, uint32_t off) { return p->arena + off; }

int parse_body(const velmora_io *io, const char *url, char *body, size_t len, uint64_t hash,
               playlist **out, char *emsg, size_t en);
void playlist_free(playlist *p);
int group_find(const playlist *p, const char *name);
/* A group name's table hash (keyed: no list can steer it), and a member appended to a group;
 * 0, or -1 when out of memory. */
uint64_t str_hash(const char *s);
int members_add(group_t *g, int idx);
uint32_t arena_add_n(playlist *p, const char *s, size_t n);
uint32_t arena_add(playlist *p, const char *s);
void io_body_free(const velmora_io *io, char *b);
char *oviptv_oracle_dump(const char *body, int *rc);
/* Build steps over the parser's current result; 0, or -1 when out of memory. */
int build_from_parser(playlist *p);
int vlc_scan(playlist *p, int n, uint32_t *ua, uint32_t *ref);

#ifdef __cplusplus
}

#include <string_view>

struct oviptv_fetched;

namespace oviptv {
/* arena_add_n for bytes the caller knows to be well-formed UTF-8: the same result, without
 * looking at each sequence. */
uint32_t arena_add_wellformed(playlist *p, const char *s, size_t n);

/* The build of a fetched body for the cache: reads a shared body in place or takes an unshared
 * one over (released either way), and may reuse the memory of `donor`, the record this build
 * replaces, which it frees (NULL for none). Same results and messages as parse_body. */
int parse_fetched(const char *url, oviptv_fetched *f, playlist *donor, playlist **out,
                  char *emsg, size_t en) OVIPTV_REQUIRES(g_plock);

/* A User-Agent or Referer value that may be stored: judged as stored (ill-formed bytes repaired
 * to U+FFFD), it holds no control character (C0 but TAB, DEL, U+0080..U+009F, U+2028, U+2029)
 * and is at most OVIPTV_HEADER_VALUE_MAX bytes. Players set these as request headers. */
bool header_value_ok(std::string_view v);

/* What an "#EXTVLCOPT" line sets: the line trimmed, beginning with "#EXTVLCOPT" in any case;
 * `val` is the non-empty value (quotes removed) when the result is not `none`. A value that
 * header_value_ok refuses reads as `none`, as if the line were absent. */
enum class vlc_target { none, user_agent, referrer };
vlc_target vlc_option_read(std::string_view line, std::string_view *val);
}  // namespace oviptv
#endif

#endif /* OVIPTV_PLAYLIST_H */
