/* ovplp_internal.h: the parser engine's private records, its single state and the helpers its
 * units share. C linkage so that tests and harnesses linking the static core can reach them. */
#ifndef OVPLP_INTERNAL_H
#define OVPLP_INTERNAL_H


#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
#include "ov_grow.h"
#endif
#include "ovplp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OVPLP_MAX_ATTRS 64
#define OVPLP_MAX_WARNINGS 512
#define OVPLP_TEXT_MAX 512 /* warning and error buffers: 511 bytes of text and a NUL */
#define OVPLP_MAX_INDICES 32
#define OVPLP_ITEM_CAP0 64
#define OVPLP_TRACK_CAP0 16

typedef struct ovplp_kv {
  char *key;
  char *val;
} ovplp_kv;

/* Attributes are stored compactly (grown on demand up to OVPLP_MAX_ATTRS) rather than in 64
 * inline slots: a large list has hundreds of thousands of items with a handful each. */
typedef struct ovplp_item {
  char *location;
  char *title;
  int32_t duration_ms;
  int32_t extinf_sec;
  int32_t release_date;
  int32_t attr_count;
  int32_t attr_cap;
  ovplp_kv *attrs;
} ovplp_item;

typedef struct ovplp_cue_index {
  int32_t number, minutes, seconds, frames;
  int64_t total_frames;
} ovplp_cue_index;

typedef struct ovplp_cue_track {
  int32_t track_number;
  char *datatype, *title, *performer, *songwriter, *isrc, *file, *file_type, *flags;
  ovplp_cue_index indices[OVPLP_MAX_INDICES];
  int32_t index_count;
  ovplp_cue_index pregap;
  int32_t has_pregap;
  ovplp_cue_index postgap;
  int32_t has_postgap;
} ovplp_cue_track;

typedef struct ovplp_state {
  ovplp_item *items;
  int32_t item_count, item_cap;
  int32_t is_imdb_date;
  char *cue_title, *cue_performer, *cue_songwriter, *cue_catalog, *cue_cdtextfile;
  ovplp_cue_track *tracks;
  int32_t track_count, track_cap;
  char *warns[OVPLP_MAX_WARNINGS];
  int32_t warn_count;
  char err[OVPLP_TEXT_MAX];
  char *json_cache;
  int32_t detected;
  char *utf8;
  size_t utf8_len;
  int32_t utf8_borrowed; /* utf8 is the caller's text, not released by the clear */
  int32_t utf8_strict;   /* utf8 was found well-formed in the strict sense (utf8_check) */
  /* Item strings and attribute slots live in chunks released together by the clear. */
  struct ovplp_chunk *arena;
  char *arena_ptr;
  size_t arena_left;
  size_t arena_next;
} ovplp_state;

extern ovplp_state g_ov;

typedef struct lines_t {
  char *buf;
  size_t len;
  size_t pos;
} lines_t;

/* Engine (ovplp_engine.cpp). */
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warnf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
ovplp_item *item_add(const char *loc, const char *title, int32_t dur_ms, int32_t extinf_sec);
void item_set_attr(ovplp_item *it, const char *k, const char *v);
/* Memory owned by the state until the next clear (never released one by one); null when out of
 * memory. The string form copies n bytes and adds a NUL. */
void *ovplp_arena_alloc(size_t n);
char *ovplp_arena_strndup(const char *s, size_t n);

/* Text primitives (ovplp_text.cpp). */
char *xstrdup(const char *s);
char *xstrndup(const char *s, size_t n);
int str_ieq(const char *a, const char *b);
int str_istart(const char *s, const char *pfx);
char *trim_copy(const char *s);
void trim_inplace(char *s);
char *lines_next(lines_t *L);
int ovplp_is_space(unsigned char c);
/* Offset of the first line feed or carriage return in s[0..n), or n. With nul_at, also stores
 * the offset of the first NUL before that point (or the returned offset when there is none). */
size_t ovplp_find_eol(const char *s, size_t n, size_t *nul_at);

/* Decoding (ovplp_decode.cpp): fills g_ov.utf8 / g_ov.utf8_len; 0 on success, 1 with the
 * error text set and no decoded text. */
int decode_to_utf8(const char *text, size_t len, const char *enc);
/* Releases the decoded text (unless it is borrowed) and empties utf8 / utf8_len. */
void ovplp_drop_text(void);
/* Converter name for a hint, or null for none; an unknown hint is returned as given. */
const char *hint_enc(const char *h);
/* Structural UTF-8 check: lead bytes and continuation counts only. */
int valid_utf8(const char *s, size_t n);
/* One converter call into a buffer of len * 4 + 16 bytes; 0 and a NUL-terminated *out, or -1. */
int iconv_to_utf8(const char *from, const char *buf, size_t len, char **out, size_t *ol);
/* iconv_to_utf8's result when its output buffer could not be allocated. */
#define OVPLP_ICONV_OOM (-2)

/* Built-in converters (ovplp_charset.cpp), used when the platform cannot open a name: GBK,
 * BIG5, CP1252, ISO-8859-1 and CP1251, with glibc's tables. The id of a name (ASCII case
 * ignored), or -1; the conversion has iconv_to_utf8's contract (-1 also for an unknown id). */
int ovplp_builtin_charset(const char *name);
int ovplp_builtin_to_utf8(int id, const char *buf, size_t len, char **out, size_t *ol);

/* Detection (ovplp_detect.cpp). */
int sniff(const char *text, size_t len);
int looks_hls(const char *text, size_t len);
/* The format tests behind sniff: 1 or 0. */
int looks_m3u(const char *t, size_t n);
int looks_cue(const char *t, size_t n);
int looks_streaming(const char *t, size_t n);
/* The copying parse behind ovplp_parse and ovplp_parse_enc. */
int do_parse(const char *text, size_t len, int format, const char *enc);

/* Format parsers: each works on the writable copy `text` of `len` bytes (NUL-terminated).
 * parse_m3u only reads its text, so the engine hands it the decoded text itself. */
int parse_m3u(char *text, size_t len);       /* ovplp_m3u.cpp */
/* The text after the first colon of an "#EXTINF" line: duration number, a new title string and
 * up to 64 attributes with owned copies. */
void parse_extinf(const char *payload, int32_t *dur_sec, char **title, ovplp_kv *attrs,
                  int *nac);
const char *last_unquoted_comma(const char *s);
int parse_streaming(char *text, size_t len); /* ovplp_streaming.cpp */
int parse_cue(char *text, size_t len);       /* ovplp_cue.cpp */

/* Streaming-list helpers (ovplp_streaming.cpp). */
const char *find_first_comma(const char *s, size_t *cb);
int url_has_scheme(const char *url);
/* CUE helpers (ovplp_cue.cpp). */
int parse_msf(const char *s, int32_t *m, int32_t *sec, int32_t *f);
char *strip_quotes(const char *v);
void upper_inplace(char *s);

#ifdef __cplusplus
}

struct ovplp_sink;
namespace ovplp {
/* The parser's ASCII primitives: white space is space, tab, LF, vertical tab, form feed and
 * CR; case folds only the letters A to Z. */
inline bool is_ws(char c) { return c == ' ' || (c >= 9 && c <= 13); }
inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

/* The M3U scan of the parse flow with a caller's sink in place of the item list. */
int scan_m3u_sink(const char *text, size_t len, const ovplp_sink *sink);

/* The decimal rule (ovplp_text.cpp): digits consumed while they come, at most nine significant
 * kept. */
int32_t read_decimal(const char **p);

/* decode_to_utf8 (ovplp_decode.cpp) over the malloc'd block `buf` of `len` bytes, which it
 * takes over: text that needs no conversion becomes the decoded text in place, without a copy.
 * `charset` (or null) is the one a server declared: tried after the stray-byte mend, before the
 * fallback chain. */
int decode_adopt(char *buf, size_t len, const char *enc, const char *charset);
/* The same without taking anything over: unconverted text is kept by reference (utf8_borrowed);
 * text[len] must be a NUL. */
int decode_borrow(const char *text, size_t len, const char *charset);
/* The CP1252 character of a byte, or U+0080..U+009F for the five bytes CP1252 leaves out
 * (ovplp_charset.cpp). */
unsigned cp1252_char(unsigned char b);
/* Writes the UTF-8 form of a code point below U+10000; returns the end. */
char *put_utf8(char *o, unsigned cp);
/* Ends a converted text of n bytes in dst (a block of cap bytes sized for the worst case) and
 * hands it out through *out and *ol, shrunk when it needs less than half the block; 0. */
int hand_out_text(char *dst, size_t n, size_t cap, char **out, size_t *ol);
/* valid_utf8, also telling through `strict` (when given) whether the text is well-formed in the
 * strict sense: no overlong form, no surrogate, nothing above U+10FFFF. */
int utf8_check(const char *s, size_t n, int *strict);

using ov_grow::grow;
using ov_grow::grown_cap;
}  // namespace ovplp
#endif

#endif /* OVPLP_INTERNAL_H */
