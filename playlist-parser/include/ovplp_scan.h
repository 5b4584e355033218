/* ovplp_scan.h: the M3U scan with a caller's sink, for readers inside the library that build
 * records of their own (the channel index) instead of reading the engine's copied items.
 *
 * Conventions:
 *  1. Ownership: every view points into the decoded text of the current parse, which the
 *     engine owns until the next ovplp_clear() or parse; a sink copies what it keeps.
 *  2. NULL: a sink callback left NULL is not called; a NULL sink is OVPLP_ERR_INVALID_ARG,
 *     except for ovplp_parse_sink (see there). Views of absent strings have n == 0 and are
 *     not NUL-terminated in general: read them by their length.
 *  3. Errors: a callback returning non-zero ends the scan, which then returns OVPLP_ERR_OOM;
 *     the sink keeps its own note of why.
 *  4. Threads: as ovplp.h: the engine's one state, calls serialised by the caller.
 */
#ifndef OVPLP_SCAN_H
#define OVPLP_SCAN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ovplp_view {
  const char *p;
  size_t n;
} ovplp_view;

typedef struct ovplp_view_attr {
  ovplp_view key, val;
} ovplp_view_attr;

/* One entry, as the copying parse would store it: the attributes in their order, with
 * "group-title" from a preceding "#EXTGRP:" line appended where that applies. */
typedef struct ovplp_entry {
  ovplp_view location, title;
  const ovplp_view_attr *attrs;
  int attr_count;
  int32_t duration_ms, extinf_sec;
} ovplp_entry;

typedef struct ovplp_sink {
  void *user;
  /* Once, before the first line: the decoded text; `strict` when it is well-formed UTF-8 in
   * the strict sense (no overlong form, surrogate or value above U+10FFFF). */
  void (*begin)(void *user, const char *text, size_t len, int strict);
  /* Each entry, in order, when its location line is met. */
  int (*entry)(void *user, const ovplp_entry *e);
  /* Each "#EXTVLCOPT" line, trimmed, in order among the entries. */
  int (*option)(void *user, ovplp_view line);
} ovplp_sink;

/* ovplp_parse(text, len, OVPLP_FMT_AUTO), an M3U text going to `sink` instead of the item
 * list; status and error text as ovplp_parse, HLS and unknown texts refused the same way. A
 * streaming list or CUE sheet is named, not parsed: OVPLP_OK with that format detected and no
 * items. A NULL sink makes this the copying parse (items for every format).
 *  - own: a malloc'd block holding the text, with a NUL at len, which the engine takes over
 *    (released by it in every outcome); NULL to read `text` instead.
 *  - text: used when own is NULL; text[len] must be a NUL, and the bytes must stay unchanged
 *    and alive until the next clear, since text that needs no conversion is read in place.
 *  - charset: the one the server declared for the text (NULL for none); it decides a text that
 *    is neither UTF-8 nor UTF-8 with a few stray bytes, before the fallback chain. */
int ovplp_parse_sink(char *own, const char *text, size_t len, const char *charset,
                     const ovplp_sink *sink);

/* The lines of `text` as the M3U scan splits and classifies them, with the first non-blank line
 * passed over unexamined: `entry` sees only each location line, `option` each option line.
 * Reads only the `len` bytes of `text` (NULL is the empty text) and leaves the engine's state
 * alone: no warning, no error text. OVPLP_OK, or OVPLP_ERR_OOM when a callback stopped it. */
int ovplp_scan_lines(const char *text, size_t len, const ovplp_sink *sink);

/* The items of the current copying parse, handed to `sink->entry` in order (`option` is not
 * called). OVPLP_ERR_INVALID_ARG without a sink or its `entry`; OVPLP_ERR_OOM when `entry`
 * stopped it; else OVPLP_OK. The views point into the engine's items. */
int ovplp_replay(const ovplp_sink *sink);

/* The decoded text of the current parse (NULL and 0 when there is none); `len` may be NULL.
 * Valid until the next clear, parse or ovplp_detect(). */
const char *ovplp_decoded_text(size_t *len);

#ifdef __cplusplus
}
#endif

#endif /* OVPLP_SCAN_H */
