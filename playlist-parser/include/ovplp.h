/* ovplp.h: the playlist parser engine: M3U (extended and plain), streaming lists and CUE
 * sheets, HLS manifests recognised and refused, any input decoded to UTF-8 first. Internal to
 * the library: not installed, and nothing of it is exported from the .so.
 *
 * Conventions:
 *  1. Ownership: the engine has one process-wide state. Every string an accessor returns
 *     belongs to it (never free it) and stays valid until the next ovplp_clear() or parse;
 *     the decoded text also only until the next ovplp_detect(), and ovplp_result_json()'s
 *     text only until its next call. The caller's text is only read, during the call.
 *  2. NULL and ranges: a NULL text with length 0 is the empty text; a NULL text with a
 *     non-zero length, or a NULL path, is OVPLP_ERR_INVALID_ARG. An index out of range
 *     (negative, or not below the count) gives NULL, 0 or -1 as each accessor says, never a
 *     crash; so does a NULL key.
 *  3. Errors: the parse entry points return OVPLP_OK or an OVPLP_ERR_* code; the error text,
 *     at most 511 bytes, is read with ovplp_last_error() (some failures leave it empty). A
 *     parse that finds no entry is OVPLP_OK with no items. Warnings never change the result.
 *  4. Threads: the state is not synchronised. Calls must be serialised by the caller (the
 *     handler holds one parser lock for each whole build), and a parse or clear from any
 *     thread invalidates every pointer obtained before.
 *
 * Decoding, before every parse and detection: a UTF-8 byte order mark is dropped; a UTF-16
 * mark (LE or BE) converts the text from UTF-16; an encoding hint other than UTF-8 converts
 * from it; valid UTF-8 is kept as it is, and UTF-8 with a few stray bytes has those read as
 * CP1252; anything else goes through a chain of legacy encodings (led by the charset a server
 * declared, for the handler's parse) and, failing those, is kept byte for byte. Every
 * repair and fallback adds a warning saying which.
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
  OVPLP_ERR_NOT_PLAYLIST = 3, /* HLS manifest, unknown format, M3U without its header */
  OVPLP_ERR_INVALID_ARG = 4,  /* NULL text with a length, NULL path */
  OVPLP_ERR_IO = 5,           /* a file cannot be opened, sized or positioned */
  OVPLP_ERR_OOM = 6           /* an allocation failed (no error text is set) */
};

/* Format codes, with the names ovplp_format_name() gives them. */
enum {
  OVPLP_FMT_AUTO = -1,     /* "auto": detect (parse argument only) */
  OVPLP_FMT_M3U = 0,       /* "m3u" */
  OVPLP_FMT_M3U8_HLS = 1,  /* "m3u8-hls": recognised and refused */
  OVPLP_FMT_STREAMING = 2, /* "streaming-list" */
  OVPLP_FMT_CUE = 3,       /* "cue" */
  OVPLP_FMT_UNKNOWN = 4    /* "unknown" */
};

/* Parsing. Each clears the state first, then decodes, detects (for OVPLP_FMT_AUTO) and
 * parses the `len` bytes at `text` (no NUL needed).
 *  - format: a format code; OVPLP_FMT_AUTO detects. OVPLP_FMT_M3U8_HLS, an M3U text with an
 *    HLS tag, and a code outside 0 to 3 give OVPLP_ERR_NOT_PLAYLIST ("HLS manifest detected;
 *    not parsed as playlist items", "unknown playlist format"); an M3U text whose first
 *    non-blank line does not begin with "#EXTM3U" (any case) gives it too ("Not a valid M3U
 *    file. Missing header.").
 *  - encoding_hint: "utf-8"/"utf8", "utf-16le"/"utf16le", "utf-16be"/"utf16be",
 *    "gbk"/"cp936"/"gb2312"/"gb18030", "big5", "cp1252"/"windows-1252", "latin1"/"iso-8859-1"
 *    (in any ASCII case), any other name the platform's iconv knows, or NULL or "" for none.
 *    A conversion that fails is OVPLP_ERR_PARSE ("iconv <name> fail").
 * The file forms read the whole file at `path` and parse it with detection. A file that cannot
 * be opened ("io: <the system's text>"), sized or positioned is OVPLP_ERR_IO and, like a NULL
 * path, leaves the previous results in place (only the error text is replaced). */
int ovplp_parse(const char *text, size_t len, int format);
int ovplp_parse_enc(const char *text, size_t len, int format, const char *encoding_hint);
int ovplp_parse_file(const char *path);
int ovplp_parse_file_enc(const char *path, const char *encoding_hint);

/* Releases every result and zeroes the state: no items, empty error text, detected format
 * 0 (OVPLP_FMT_M3U). */
void ovplp_clear(void);
/* Decodes and classifies the text without parsing it; returns its format code
 * (OVPLP_FMT_UNKNOWN for a NULL text or a failed conversion). Replaces only the decoded text,
 * and may add warnings or set the error text; items, CUE data and the detected format stay. */
int ovplp_detect(const char *text, size_t len);

/* The error text of the last failure since the last clear or parse; "" when none. Never NULL. */
const char *ovplp_last_error(void);
/* The format the last parse took: the detected one, the one asked for, or 0 after a clear
 * (also when decoding failed). */
int ovplp_detected_format(void);
/* The name of a format code, never NULL: "unknown" for any code outside -1 to 3. */
const char *ovplp_format_name(int fmt);
/* The warnings of the last parse, in order, at most 512 (further ones are dropped); warning i
 * is NULL for i out of range. */
int ovplp_warning_count(void);
const char *ovplp_warning(int i);

/* Items, indexed from 0, in playlist order. Strings are never NULL for an index in range
 * (unless memory ran out); an empty title is "". */
int ovplp_item_count(void);
const char *ovplp_item_location(int i);   /* NULL out of range */
const char *ovplp_item_title(int i);      /* NULL out of range */
int32_t ovplp_item_duration_ms(int i);    /* -1 when unknown; 0 out of range */
/* The value of the item's first attribute whose key equals `key` in ASCII case, "" for an
 * attribute without a value; NULL when there is none, for a NULL key, or out of range. At
 * most 64 attributes are kept per item, in their order, duplicates included. */
const char *ovplp_item_attr(int i, const char *key);
int ovplp_item_attr_count(int i);             /* 0 out of range */
const char *ovplp_item_attr_key(int i, int n); /* key as written; NULL for i or n out of range */
/* An IMDb date playlist is an M3U playlist whose every title begins with "tt" (an IMDb id)
 * and whose every EXTINF number is positive; each item's release date is then that number,
 * otherwise 0 (also out of range). */
int32_t ovplp_item_release_date(int i);
int ovplp_m3u_is_imdb_date_playlist(void); /* 1 when the last parse gave one, else 0 */

/* CUE sheets, after a parse that gave OVPLP_FMT_CUE (tracks also stand as items). Keys are
 * matched in ASCII case: meta "TITLE", "PERFORMER", "SONGWRITER", "CATALOG", "CDTEXTFILE";
 * track fields "TITLE", "PERFORMER", "SONGWRITER", "ISRC", "FILE", "FLAGS", "DATATYPE". A
 * value the sheet does not give, another key, a NULL key or a track out of range give NULL.
 * Index points (at most 32 per track) give -1 for t or n out of range; frames count 1/75 s
 * from the start of the file, and _ms is frames * 1000 / 75, cut to an integer. */
const char *ovplp_cue_meta(const char *key);
int ovplp_cue_track_count(void);
const char *ovplp_cue_track_field(int t, const char *key);
int ovplp_cue_track_index_count(int t); /* 0 out of range */
int ovplp_cue_track_index_number(int t, int n);
int64_t ovplp_cue_track_index_frames(int t, int n);
int32_t ovplp_cue_track_index_ms(int t, int n);

/* The whole result as one compact JSON document, members in this order and the bracketed
 * ones only when they apply:
 *   {"format":"m3u","item_count":1,"imdb_date_playlist":false,
 *    "items":[{"title":"One","location":"http://s/1","duration_ms":-1,["release_date":N,]
 *              ["attrs":{"group-title":"News"}]}],
 *    ["cue":{["title":..,]["performer":..,]"tracks":[{"number":1,["title":..,]["file":..,]
 *            "indices":[{"n":1,"frames":0,"ms":0}]}]},]
 *    ["warnings":["..."]]}
 * "cue" only after a CUE parse; "attrs" keys as written, a key held twice written twice.
 * "{}" when no document could be written, which includes a state holding text that is not
 * valid UTF-8 (bytes kept as they were). Never NULL; valid until the next call, clear or
 * parse. */
const char *ovplp_result_json(void);

#ifdef __cplusplus
}
#endif

#endif /* OVPLP_H */
