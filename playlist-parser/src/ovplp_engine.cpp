// The parser engine's state, entry points, accessors and the helpers its parsers share.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ovplp_internal.h"
#include "ovplp_scan.h"

extern "C" {
ovplp_state g_ov;
}

// Header at the front of each malloc'd arena block; the usable bytes follow it, after the header
// is rounded up to k_align. The links serve arena_free, and their order carries no meaning.
struct ovplp_chunk {
  ovplp_chunk *next;
};

namespace {

constexpr size_t k_chunk_first = 16384;
constexpr size_t k_chunk_max = 4u << 20;
constexpr size_t k_align = alignof(ovplp_kv);
constexpr int k_attr_cap0 = 4;

char k_empty[1];

// A formatted text cut at the end of `buf` may end inside a UTF-8 sequence; drop that piece.
void cut_to_whole_char(char *buf, size_t n) {
  size_t i = n;
  size_t back = 0;
  // Steps back over trailing continuation bytes, at most three, to the byte that should lead them.
  // A cut ending in E2 82 gives back 1 and want 3; 2 < 3, so the NUL lands on E2. With E2 82 AC,
  // back is 2 and the character stays.
  while (i > 0 && back < 3 && ((unsigned char)buf[i - 1] & 0xC0) == 0x80) {
    i--;
    back++;
  }
  if (i == 0) return;
  unsigned char lead = (unsigned char)buf[i - 1];
  size_t want = 0;
  if (lead >= 0xC0 && lead <= 0xDF)
    want = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    want = 3;
  else if (lead >= 0xF0 && lead <= 0xF7)
    want = 4;
  if (back + 1 < want) buf[i - 1] = 0;
}

// Warnings end up in the result document, which a split character would make "{}": they are
// cut back to a whole character. The error text is cut at exactly 511 bytes.
__attribute__((format(printf, 2, 0))) void vformat(char *buf, const char *fmt, va_list ap,
                                                  bool whole_chars) {
  int n = vsnprintf(buf, OVPLP_TEXT_MAX, fmt, ap);
  if (n < 0)
    buf[0] = 0;
  else if ((size_t)n >= OVPLP_TEXT_MAX && whole_chars)
    cut_to_whole_char(buf, OVPLP_TEXT_MAX - 1);
}

void arena_free(void) {
  ovplp_chunk *c = g_ov.arena;
  while (c) {
    ovplp_chunk *next = c->next;
    free(c);
    c = next;
  }
}

const ovplp_item *item_at(int i) {
  if (i < 0 || i >= g_ov.item_count || !g_ov.items) return nullptr;
  return &g_ov.items[i];
}

// Room for one more item in the array `*arr` of `elem`-byte entries; false when it cannot grow.
bool grow_items(void **arr, size_t elem) {
  if (g_ov.item_count < g_ov.item_cap) return true;
  return ovplp::grow(arr, &g_ov.item_cap, (size_t)g_ov.item_cap + 1, OVPLP_ITEM_CAP0, elem,
                     INT32_MAX);
}

// How the parse gets its decoded text: copied from the caller's bytes, taken over with the
// caller's block, or (when it needs no conversion) borrowed from the caller.
enum text_mode { k_copy, k_adopt, k_borrow };

// `sink`: an M3U text goes to it instead of the item list.
int parse_with(const char *text, size_t len, int format, const char *enc, text_mode mode,
               const ovplp_sink *sink = nullptr, const char *charset = nullptr) {
  // Frees the previous result before the new text is read, so text must not point into that
  // result, for example at the string from ovplp_decoded_text.
  ovplp_clear();
  if (!text && len) {
    set_error("null text");
    return OVPLP_ERR_INVALID_ARG;
  }
  int drc = mode == k_adopt    ? ovplp::decode_adopt(const_cast<char *>(text), len, enc, charset)
            : mode == k_borrow ? ovplp::decode_borrow(text, len, charset)
                               : decode_to_utf8(text, len, enc);
  if (drc != 0) return OVPLP_ERR_PARSE;
  if (!g_ov.utf8) return OVPLP_ERR_OOM;
  char *utf8 = g_ov.utf8;
  size_t n = g_ov.utf8_len;
  const bool sniffed = format == OVPLP_FMT_AUTO; /* sniff has told HLS from M3U already */
  if (sniffed) format = sniff(utf8, n);
  // Recorded before parsing, so ovplp_detected_format still names the format when the parse fails
  // or a sink skips it.
  g_ov.detected = format;
  switch (format) {
    case OVPLP_FMT_M3U:
      // A caller asking for M3U outright has not been through sniff, so the HLS test is made here
      // and the reported format corrected.
      if (!sniffed && looks_hls(utf8, n)) {
        g_ov.detected = OVPLP_FMT_M3U8_HLS;
        break;
      }
      if (!sink) return parse_m3u(utf8, n);
      if (sink->begin) sink->begin(sink->user, utf8, n, g_ov.utf8_strict);
      return ovplp::scan_m3u_sink(utf8, n, sink);
    case OVPLP_FMT_M3U8_HLS:
      break;
    case OVPLP_FMT_STREAMING:
    case OVPLP_FMT_CUE: {
      // A sink reads M3U only: another format is named, never built (a CUE sheet's tracks
      // cost far more than its text). Neither parser refuses a text but for lack of memory.
      if (sink) return OVPLP_OK;
      // These parsers cut their text into lines in place; the decoded text stays intact.
      char *copy = (char *)malloc(n + 1);
      if (!copy) return OVPLP_ERR_OOM;
      memcpy(copy, utf8, n + 1);
      int rc = format == OVPLP_FMT_CUE ? parse_cue(copy, n) : parse_streaming(copy, n);
      free(copy);
      return rc;
    }
    default:
      set_error("unknown playlist format");
      return OVPLP_ERR_NOT_PLAYLIST;
  }
  set_error("HLS manifest detected; not parsed as playlist items");
  return OVPLP_ERR_NOT_PLAYLIST;
}

const char *const k_format_names[5] = {"auto", "m3u", "m3u8-hls", "streaming-list", "cue"};

}  // namespace

extern "C" {

/* ---- shared helpers ---- */

void set_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vformat(g_ov.err, fmt, ap, false);
  va_end(ap);
}

void warnf(const char *fmt, ...) {
  if (g_ov.warn_count >= OVPLP_MAX_WARNINGS) return;
  char buf[OVPLP_TEXT_MAX];
  va_list ap;
  va_start(ap, fmt);
  vformat(buf, fmt, ap, true);
  va_end(ap);
  // A null copy would still be counted, so readers must allow for null entries.
  g_ov.warns[g_ov.warn_count++] = xstrdup(buf);
}

void *ovplp_arena_alloc(size_t n) {
  // Leaves headroom so that rounding n up below cannot wrap.
  if (n > SIZE_MAX - 2 * k_align) return nullptr;
  n = (n + k_align - 1) & ~(k_align - 1);
  if (n == 0) n = k_align;
  // Strings leave arena_ptr at odd addresses, so slots need padding first: the negated address
  // masked by k_align - 1 is the distance to the next multiple. With an alignment of 8, an address
  // 5 past a multiple gets a pad of 3.
  size_t pad = (size_t)(-(uintptr_t)g_ov.arena_ptr) & (k_align - 1);
  if (pad <= g_ov.arena_left) {
    g_ov.arena_ptr += pad;
    g_ov.arena_left -= pad;
  } else {
    // Not even the padding fits; zero makes the test below fetch new memory, since n is at least
    // k_align.
    g_ov.arena_left = 0;
  }
  if (n > g_ov.arena_left) {
    size_t size = g_ov.arena_next ? g_ov.arena_next : k_chunk_first;
    size_t hdr = (sizeof(ovplp_chunk) + k_align - 1) & ~(k_align - 1);
    // size is that of the next regular chunk, not the room left. At first it is 16384, so a
    // request over 4096 goes alone.
    if (n > size / 4) {
      // A large block gets a chunk of its own, keeping the current one's room.
      if (n > SIZE_MAX - hdr) return nullptr;
      ovplp_chunk *c = (ovplp_chunk *)malloc(hdr + n);
      if (!c) return nullptr;
      if (g_ov.arena) {
        c->next = g_ov.arena->next;
        g_ov.arena->next = c;
      } else {
        c->next = nullptr;
        g_ov.arena = c;
      }
      return (char *)c + hdr;
    }
    ovplp_chunk *c = (ovplp_chunk *)malloc(hdr + size);
    if (!c) return nullptr;
    c->next = g_ov.arena;
    g_ov.arena = c;
    // What was left of the old chunk is given up until the clear. n is at most a quarter of size
    // here, so it fits the new one.
    g_ov.arena_ptr = (char *)c + hdr;
    g_ov.arena_left = size;
    // Regular chunks double from 16 KiB up to 4 MiB and then stay at that size.
    g_ov.arena_next = size < k_chunk_max ? size * 2 : size;
  }
  void *p = g_ov.arena_ptr;
  g_ov.arena_ptr += n;
  g_ov.arena_left -= n;
  return p;
}

char *ovplp_arena_strndup(const char *s, size_t n) {
  if (n == 0) return k_empty;
  if (n == SIZE_MAX) return nullptr;
  // Strings need no alignment: take them byte-exact from the current chunk when they fit.
  if (n + 1 <= g_ov.arena_left) {
    char *d = g_ov.arena_ptr;
    g_ov.arena_ptr += n + 1;
    g_ov.arena_left -= n + 1;
    memcpy(d, s, n);
    d[n] = 0;
    return d;
  }
  char *d = (char *)ovplp_arena_alloc(n + 1);
  if (!d) return nullptr;
  memcpy(d, s, n);
  d[n] = 0;
  return d;
}

ovplp_item *item_add(const char *loc, const char *title, int32_t dur_ms, int32_t extinf_sec) {
  void *arr = g_ov.items;
  // grow takes a void ** and may move the array, so a local is passed and stored back before the
  // result is tested. The move also means that an item pointer returned here holds only until the
  // next item_add.
  bool room = grow_items(&arr, sizeof(ovplp_item));
  g_ov.items = (ovplp_item *)arr;
  if (!room) return nullptr;
  ovplp_item *it = &g_ov.items[g_ov.item_count++];
  memset(it, 0, sizeof *it);
  if (!loc) loc = "";
  if (!title) title = "";
  // A failed string copy leaves a null pointer in the item rather than failing the call, and the
  // readers allow for it.
  it->location = ovplp_arena_strndup(loc, strlen(loc));
  it->title = ovplp_arena_strndup(title, strlen(title));
  it->duration_ms = dur_ms;
  it->extinf_sec = extinf_sec;
  return it;
}

void item_set_attr(ovplp_item *it, const char *k, const char *v) {
  if (!it || !k || it->attr_count >= OVPLP_MAX_ATTRS) return;
  // Slots double from 4 to 64. The arena cannot extend a block, so the entries are copied and the
  // old array stays unused until the clear. If memory runs out, only the new attribute is lost.
  if (it->attr_count == it->attr_cap) {
    int32_t cap = it->attr_cap ? it->attr_cap * 2 : k_attr_cap0;
    if (cap > OVPLP_MAX_ATTRS) cap = OVPLP_MAX_ATTRS;
    ovplp_kv *a = (ovplp_kv *)ovplp_arena_alloc((size_t)cap * sizeof(ovplp_kv));
    if (!a) return;
    if (it->attr_count) memcpy(a, it->attrs, (size_t)it->attr_count * sizeof(ovplp_kv));
    it->attrs = a;
    it->attr_cap = cap;
  }
  if (!v) v = "";
  // A repeated key takes another slot; ovplp_item_attr then finds the first one.
  ovplp_kv *kv = &it->attrs[it->attr_count++];
  kv->key = ovplp_arena_strndup(k, strlen(k));
  kv->val = ovplp_arena_strndup(v, strlen(v));
}

/* ---- entry points ---- */

void ovplp_drop_text(void) {
  // Borrowed text belongs to the caller. Resetting the flag below matters as much as the pointer,
  // or a later owned text would not be freed.
  if (!g_ov.utf8_borrowed) free(g_ov.utf8);
  g_ov.utf8 = nullptr;
  g_ov.utf8_len = 0;
  g_ov.utf8_borrowed = 0;
  g_ov.utf8_strict = 0;
}

void ovplp_clear(void) {
  // Item strings and attribute slots sit in the arena.
  free(g_ov.items);
  for (int32_t t = 0; t < g_ov.track_count; t++) {
    ovplp_cue_track *tr = &g_ov.tracks[t];
    free(tr->datatype);
    free(tr->title);
    free(tr->performer);
    free(tr->songwriter);
    free(tr->isrc);
    free(tr->file);
    free(tr->file_type);
    free(tr->flags);
  }
  free(g_ov.tracks);
  free(g_ov.cue_title);
  free(g_ov.cue_performer);
  free(g_ov.cue_songwriter);
  free(g_ov.cue_catalog);
  free(g_ov.cue_cdtextfile);
  for (int32_t w = 0; w < g_ov.warn_count; w++) free(g_ov.warns[w]);
  free(g_ov.json_cache);
  ovplp_drop_text();
  arena_free();
  // Zero is the empty state: it wipes the pointers just freed, including the arena's, so a second
  // clear finds nothing to free, and it also resets the error text and the detected format.
  memset(&g_ov, 0, sizeof g_ov);
}

int do_parse(const char *text, size_t len, int format, const char *enc) {
  return parse_with(text, len, format, enc, k_copy);
}

int ovplp_parse(const char *text, size_t len, int format) {
  return do_parse(text, len, format, nullptr);
}

int ovplp_parse_enc(const char *text, size_t len, int format, const char *encoding_hint) {
  return do_parse(text, len, format, encoding_hint);
}

int ovplp_parse_sink(char *own, const char *text, size_t len, const char *charset,
                     const ovplp_sink *sink) {
  // own wins when given: its block passes to the decoder and must not be freed by the caller. text
  // is only borrowed, must have a NUL at text[len] and has to stay valid until the next clear or
  // parse.
  if (own) return parse_with(own, len, OVPLP_FMT_AUTO, nullptr, k_adopt, sink, charset);
  return parse_with(text, len, OVPLP_FMT_AUTO, nullptr, k_borrow, sink, charset);
}

int ovplp_replay(const ovplp_sink *sink) {
  if (!sink || !sink->entry) return OVPLP_ERR_INVALID_ARG;
  // One array serves every item, as item_set_attr stops at its size; a sink that wants the
  // attribute views after its entry call returns must copy them.
  ovplp_view_attr a[OVPLP_MAX_ATTRS];
  for (int32_t i = 0; i < g_ov.item_count && g_ov.items; i++) {
    const ovplp_item *it = &g_ov.items[i];
    int na = 0;
    for (int32_t j = 0; j < it->attr_count; j++) {
      const ovplp_kv *kv = &it->attrs[j];
      if (!kv->key) continue;
      a[na++] = ovplp_view_attr{{kv->key, strlen(kv->key)},
                                {kv->val, kv->val ? strlen(kv->val) : 0}};
    }
    ovplp_entry e = {{it->location, it->location ? strlen(it->location) : 0},
                     {it->title, it->title ? strlen(it->title) : 0},
                     a,
                     na,
                     it->duration_ms,
                     it->extinf_sec};
    if (sink->entry(sink->user, &e) != 0) return OVPLP_ERR_OOM;
  }
  return OVPLP_OK;
}

const char *ovplp_decoded_text(size_t *len) {
  if (len) *len = g_ov.utf8 ? g_ov.utf8_len : 0;
  return g_ov.utf8;
}

int ovplp_parse_file(const char *path) { return ovplp_parse_file_enc(path, nullptr); }

// A failure to open, measure or allocate returns before parse_with, so the result of the previous
// parse stays in place.
int ovplp_parse_file_enc(const char *path, const char *encoding_hint) {
  if (!path) {
    set_error("null path");
    return OVPLP_ERR_INVALID_ARG;
  }
  FILE *f = fopen(path, "rb");
  if (!f) {
    set_error("io: %s", strerror(errno));
    return OVPLP_ERR_IO;
  }
  if (fseek(f, 0, SEEK_END) != 0) {
    fclose(f);
    set_error("seek");
    return OVPLP_ERR_IO;
  }
  long size = ftell(f);
  if (size < 0) {
    fclose(f);
    set_error("tell");
    return OVPLP_ERR_IO;
  }
  rewind(f);
  // One byte more for the NUL, which also gives an empty file a real block.
  char *buf = (char *)malloc((size_t)size + 1);
  if (!buf) {
    fclose(f);
    return OVPLP_ERR_OOM;
  }
  size_t got = fread(buf, 1, (size_t)size, f);
  fclose(f);
  buf[got] = 0;
  // The decoder takes buf over, hence no free here.
  return parse_with(buf, got, OVPLP_FMT_AUTO, encoding_hint, k_adopt);
}

/* ---- accessors ---- */

const char *ovplp_last_error(void) { return g_ov.err; }

int ovplp_detected_format(void) { return g_ov.detected; }

const char *ovplp_format_name(int fmt) {
  // Adding 1 turns -1 into index 0, "auto", and 3 into index 4, "cue". In unsigned arithmetic a
  // value below -1 wraps to a huge one, so the single test catches both ends.
  unsigned idx = (unsigned)fmt + 1u;
  return idx > 4u ? "unknown" : k_format_names[idx];
}

int ovplp_warning_count(void) { return g_ov.warn_count; }

const char *ovplp_warning(int i) {
  return i < 0 || i >= g_ov.warn_count ? nullptr : g_ov.warns[i];
}

int ovplp_item_count(void) { return g_ov.item_count; }

const char *ovplp_item_location(int i) {
  const ovplp_item *it = item_at(i);
  return it ? it->location : nullptr;
}

const char *ovplp_item_title(int i) {
  const ovplp_item *it = item_at(i);
  return it ? it->title : nullptr;
}

int32_t ovplp_item_duration_ms(int i) {
  const ovplp_item *it = item_at(i);
  return it ? it->duration_ms : 0;
}

const char *ovplp_item_attr(int i, const char *key) {
  const ovplp_item *it = item_at(i);
  if (!it || !key) return nullptr;
  for (int32_t n = 0; n < it->attr_count; n++) {
    const ovplp_kv *kv = &it->attrs[n];
    if (kv->key && str_ieq(kv->key, key)) return kv->val;
  }
  return nullptr;
}

int ovplp_item_attr_count(int i) {
  const ovplp_item *it = item_at(i);
  return it ? it->attr_count : 0;
}

const char *ovplp_item_attr_key(int i, int n) {
  const ovplp_item *it = item_at(i);
  if (!it || n < 0 || n >= it->attr_count) return nullptr;
  return it->attrs[n].key;
}

// 0 means no date as well as a bad index.
int32_t ovplp_item_release_date(int i) {
  const ovplp_item *it = item_at(i);
  return it ? it->release_date : 0;
}

int ovplp_m3u_is_imdb_date_playlist(void) { return g_ov.is_imdb_date; }

}  // extern "C"
