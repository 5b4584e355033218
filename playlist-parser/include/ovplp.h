/* ovplp.h: the playlist parser engine.
 *
 * Conventions:
 *  1. Ownership: the engine has one process-wide state. Every string an accessor returns
 *     belongs to it and stays valid until the next ovplp_clear() or parse (the decoded text
 *     also until the next ovplp_detect()); ovplp_result_json()'s text until its next call.
 *  2. NULL: a NULL text with length 0 is empty text; a NULL text with a non-zero length, or a
 *     NULL path, is OVPLP_ERR_INVALID_ARG. Accessors give NULL (or 0, or -1) for an index out
 *     of range, never crash.
 *  3. Errors: parse entry points return an OVPLP_* code; ovplp_last_error() gives the text.
 *  4. Threads: the state is not synchronised. Calls must be serialised by the caller, and a
 *     parse or clear from any thread invalidates every pointer obtained before.
 */
#ifndef OVPLP_H
#define OVPLP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes; append-only. */
enum {
  OVPLP_OK = 0,
  OVPLP_ERR_PARSE = 1,        /* the text cannot be converted to UTF-8 */
  OVPLP_ERR_EMPTY = 2,        /* declared for callers; never returned */
  OVPLP_ERR_NOT_PLAYLIST = 3, /* HLS manifest, unknown format, M3U without header */
  OVPLP_ERR_INVALID_ARG = 4,
  OVPLP_ERR_IO = 5,
  OVPLP_ERR_OOM = 6
};

/* Format codes. */
enum {
  OVPLP_FMT_AUTO = -1,
  OVPLP_FMT_M3U = 0,
  OVPLP_FMT_M3U8_HLS = 1,
  OVPLP_FMT_STREAMING = 2,
  OVPLP_FMT_CUE = 3,
  OVPLP_FMT_UNKNOWN = 4
};

/* Parsing. `format` OVPLP_FMT_AUTO detects; `encoding_hint` such as "utf-8", "gbk", "cp1252"
 * or NULL. The file forms read the whole file and detect. */
int ovplp_parse(const char *text, size_t len, int format);
int ovplp_parse_enc(const char *text, size_t len, int format, const char *encoding_hint);
int ovplp_parse_file(const char *path);
int ovplp_parse_file_enc(const char *path, const char *encoding_hint);

void ovplp_clear(void);
/* Decodes and classifies without parsing; replaces only the decoded text. */
int ovplp_detect(const char *text, size_t len);

const char *ovplp_last_error(void); /* never NULL */
int ovplp_detected_format(void);
const char *ovplp_format_name(int fmt); /* never NULL */
int ovplp_warning_count(void);
const char *ovplp_warning(int i);

/* Items, indexed from 0. */
int ovplp_item_count(void);
const char *ovplp_item_location(int i);
const char *ovplp_item_title(int i);
int32_t ovplp_item_duration_ms(int i);
const char *ovplp_item_attr(int i, const char *key); /* first match, ASCII case-insensitive */
int ovplp_item_attr_count(int i);
const char *ovplp_item_attr_key(int i, int n);
int32_t ovplp_item_release_date(int i);
int ovplp_m3u_is_imdb_date_playlist(void);

/* CUE sheets. Keys are ASCII case-insensitive. */
const char *ovplp_cue_meta(const char *key);
int ovplp_cue_track_count(void);
const char *ovplp_cue_track_field(int t, const char *key);
int ovplp_cue_track_index_count(int t);
int ovplp_cue_track_index_number(int t, int n);
int64_t ovplp_cue_track_index_frames(int t, int n);
int32_t ovplp_cue_track_index_ms(int t, int n);

/* The whole result as one JSON document; "{}" when none could be written. Never NULL. */
const char *ovplp_result_json(void);

#ifdef __cplusplus
}
#endif

#endif /* OVPLP_H */
