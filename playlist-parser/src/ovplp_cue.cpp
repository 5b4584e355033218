// CUE sheets: disc metadata, tracks with index points, and one item per track.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ovplp_internal.h"

namespace {

// 60 seconds of 75 frames each. The 64-bit type keeps the products in cue_time from overflowing
// for large 32-bit minute values.
constexpr int64_t OVPLP_FRAMES_PER_MIN = 4500;
constexpr int64_t OVPLP_FRAMES_PER_SEC = 75;

int is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

const char *skip_ws(const char *p) {
  while (*p && ovplp_is_space((unsigned char)*p)) p++;
  return p;
}

// Replaces an owned string field, taking ownership of `v`.
void set_field(char **field, char *v) {
  // The old string is freed first, so `v` must never be the field's own current pointer. A
  // repeated command simply replaces the earlier value.
  free(*field);
  *field = v;
}

// State carried from line to line. `track_on` is an index into g_ov.tracks, not a pointer, because
// growing the array can move it; -1 means no TRACK yet. The two strings are owned here and come
// from the latest FILE line.
struct cue_run {
  int32_t track_on;
  char *pend_file;
  char *pend_ftype;
};

void release_pending(cue_run *r) {
  free(r->pend_file);
  free(r->pend_ftype);
  r->pend_file = nullptr;
  r->pend_ftype = nullptr;
}

// The pointer holds only until cue_track next grows the array, so fetch it anew for each line.
ovplp_cue_track *current_track(const cue_run *r) {
  return r->track_on >= 0 ? &g_ov.tracks[r->track_on] : nullptr;
}

ovplp_cue_track *track_at(int t) {
  if (t < 0 || t >= g_ov.track_count) return nullptr;
  return &g_ov.tracks[t];
}

const ovplp_cue_index *index_at(int t, int n) {
  const ovplp_cue_track *tr = track_at(t);
  if (!tr || n < 0 || n >= tr->index_count) return nullptr;
  return &tr->indices[n];
}

}  // namespace

extern "C" {

// Accepts three digit runs joined by colons, with only whitespace after them. The outputs are
// written only on success, and the size of seconds or frames is not checked here.
int parse_msf(const char *s, int32_t *m, int32_t *sec, int32_t *f) {
  if (!s) return 0;
  int32_t v[3];
  const char *p = s;
  for (int k = 0; k < 3; k++) {
    if (k > 0) {
      if (*p != ':') return 0;
      p++;
    }
    if (!is_digit((unsigned char)*p)) return 0;
    v[k] = ovplp::read_decimal(&p);
  }
  if (*skip_ws(p)) return 0;
  *m = v[0];
  *sec = v[1];
  *f = v[2];
  return 1;
}

// Returns a new string that the caller frees. With a leading quote, the text up to the last quote
// is kept, so inner quotes survive and anything after the closing one is dropped. A lone opening
// quote is just removed: "abc without its end gives abc.
char *strip_quotes(const char *v) {
  if (!v) return xstrdup("");
  if (v[0] != '"') return xstrdup(v);
  const char *last = strrchr(v, '"');
  if (last > v) return xstrndup(v + 1, (size_t)(last - v - 1));
  return xstrdup(v + 1);
}

void upper_inplace(char *s) {
  if (!s) return;
  for (; *s; s++)
    if (*s >= 'a' && *s <= 'z') *s = (char)(*s - 'a' + 'A');
}

}  // extern "C"

namespace {

// Milliseconds of a frame count; counts past the 32-bit range (about 596 hours) clamp to
// INT32_MAX rather than wrap.
int32_t frames_to_ms(int64_t total_frames) {
  if (total_frames < 0) return -1;
  // Checked before multiplying, since the product by 1000 would otherwise overflow 64 bits.
  if (total_frames > INT64_MAX / 1000) return INT32_MAX;
  int64_t ms = total_frames * 1000 / OVPLP_FRAMES_PER_SEC;
  return ms > INT32_MAX ? INT32_MAX : (int32_t)ms;
}

// The type is what follows the last space, so a quoted name may contain spaces: "My Disc.wav" WAVE
// gives My Disc.wav and WAVE. The pair waits for the TRACK lines that follow; a track already open
// is not changed.
void cue_file(cue_run *r, const char *value) {
  release_pending(r);
  const char *sp = strrchr(value, ' ');
  if (sp && sp != value) {
    r->pend_ftype = xstrdup(sp + 1);
    char *before = xstrndup(value, (size_t)(sp - value));
    if (before) r->pend_file = strip_quotes(before);
    free(before);
  } else {
    r->pend_file = strip_quotes(value);
    r->pend_ftype = xstrdup("");
  }
}

int cue_track(cue_run *r, const char *value) {
  if (g_ov.track_count >= g_ov.track_cap &&
      !ovplp::grow(&g_ov.tracks, &g_ov.track_cap, (size_t)g_ov.track_cap + 1, OVPLP_TRACK_CAP0,
                   INT32_MAX))
    return OVPLP_ERR_OOM;
  ovplp_cue_track *tr = &g_ov.tracks[g_ov.track_count];
  // Null pointers here are what let set_field free a field that was never set.
  memset(tr, 0, sizeof *tr);
  const char *p = skip_ws(value);
  tr->track_number = ovplp::read_decimal(&p);
  // What remains after the number is the type: 01 AUDIO gives 1 and AUDIO.
  tr->datatype = xstrdup(skip_ws(p));
  // Copied rather than moved, so every further TRACK under the same FILE gets the name too.
  if (r->pend_file) {
    tr->file = xstrdup(r->pend_file);
    tr->file_type = xstrdup(r->pend_ftype ? r->pend_ftype : "");
  }
  r->track_on = g_ov.track_count;
  g_ov.track_count++;
  return OVPLP_OK;
}

// INDEX, PREGAP and POSTGAP.
void cue_time(cue_run *r, const char *cmd, const char *value) {
  ovplp_cue_track *tr = current_track(r);
  if (!tr) {
    warnf("cue: %s before TRACK ignored", cmd);
    return;
  }
  int is_index = strcmp(cmd, "INDEX") == 0;
  const char *p = skip_ws(value);
  ovplp_cue_index ix = {};
  if (is_index) {
    if (!is_digit((unsigned char)*p)) {
      warnf("cue: malformed INDEX");
      return;
    }
    ix.number = ovplp::read_decimal(&p);
    p = skip_ws(p);
    if (!*p) {
      warnf("cue: malformed %s time", "INDEX");
      return;
    }
  }
  if (!parse_msf(p, &ix.minutes, &ix.seconds, &ix.frames)) {
    warnf("cue: malformed %s time", cmd);
    return;
  }
  // For example, 02:03:10 is 9000 + 225 + 10 = 9235 frames, which frames_to_ms turns into 123133
  // ms.
  ix.total_frames = (int64_t)ix.minutes * OVPLP_FRAMES_PER_MIN +
                    (int64_t)ix.seconds * OVPLP_FRAMES_PER_SEC + ix.frames;
  if (is_index) {
    // Entries past the fixed array are dropped without a warning.
    if (tr->index_count < OVPLP_MAX_INDICES) tr->indices[tr->index_count++] = ix;
  } else if (strcmp(cmd, "PREGAP") == 0) {
    tr->pregap = ix;
    // The flag tells a gap of zero length from no gap at all.
    tr->has_pregap = 1;
  } else {
    tr->postgap = ix;
    tr->has_postgap = 1;
  }
}

// TITLE, PERFORMER, SONGWRITER, CATALOG, CDTEXTFILE and ISRC.
void cue_text(cue_run *r, const char *cmd, const char *value) {
  if (strcmp(cmd, "TITLE") == 0 && !*value) warnf("cue: empty TITLE value");
  char *v = strip_quotes(value);
  ovplp_cue_track *tr = current_track(r);
  char **field = nullptr;
  if (strcmp(cmd, "TITLE") == 0) {
    field = tr ? &tr->title : &g_ov.cue_title;
  } else if (strcmp(cmd, "PERFORMER") == 0) {
    field = tr ? &tr->performer : &g_ov.cue_performer;
  } else if (strcmp(cmd, "SONGWRITER") == 0) {
    field = tr ? &tr->songwriter : &g_ov.cue_songwriter;
  } else if (strcmp(cmd, "CATALOG") == 0) {
    field = tr ? nullptr : &g_ov.cue_catalog;
  } else if (strcmp(cmd, "CDTEXTFILE") == 0) {
    field = tr ? nullptr : &g_ov.cue_cdtextfile;
  } else {  // ISRC
    field = tr ? &tr->isrc : nullptr;
  }
  if (field)
    set_field(field, v);
  else
    free(v);
}

// Keep this list in step with cue_text, whose last branch takes any other command for ISRC.
int is_text_cmd(const char *cmd) {
  static constexpr const char *kText[] = {"TITLE",   "PERFORMER",  "SONGWRITER",
                                          "CATALOG", "CDTEXTFILE", "ISRC"};
  for (const char *k : kText)
    if (strcmp(cmd, k) == 0) return 1;
  return 0;
}

// Expects `cmd` in upper case. Malformed or unknown lines only warn; running out of room for a
// track is the one error returned.
int cue_line(cue_run *r, const char *line, const char *cmd, const char *value) {
  if (strcmp(cmd, "FILE") == 0) {
    cue_file(r, value);
  } else if (strcmp(cmd, "TRACK") == 0) {
    return cue_track(r, value);
  } else if (strcmp(cmd, "INDEX") == 0 || strcmp(cmd, "PREGAP") == 0 ||
             strcmp(cmd, "POSTGAP") == 0) {
    cue_time(r, cmd, value);
  } else if (is_text_cmd(cmd)) {
    cue_text(r, cmd, value);
  } else if (strcmp(cmd, "FLAGS") == 0) {
    ovplp_cue_track *tr = current_track(r);
    if (tr)
      set_field(&tr->flags, xstrdup(value));
    else
      warnf("cue: FLAGS before TRACK ignored");
  } else if (strcmp(cmd, "REM") == 0) {
    warnf("cue: REM %s", value);
  } else {
    warnf("cue: garbage: %s", line);
  }
  return OVPLP_OK;
}

}  // namespace

extern "C" {

// Trims lines inside `text`, so the buffer must be writable. Tracks stored before a failure remain
// in g_ov.
int parse_cue(char *text, size_t len) {
  lines_t L = {text, len, 0};
  cue_run r = {-1, nullptr, nullptr};
  char *line;
  while ((line = lines_next(&L)) != nullptr) {
    trim_inplace(line);
    if (!*line) continue;
    const char *sp = strchr(line, ' ');
    char *cmd = sp ? xstrndup(line, (size_t)(sp - line)) : xstrdup(line);
    char *value = xstrdup(sp ? sp + 1 : "");
    int rc = (cmd && value) ? OVPLP_OK : OVPLP_ERR_OOM;
    if (rc == OVPLP_OK) {
      // `cmd` is a copy, so a garbage warning still shows the line in its own case.
      upper_inplace(cmd);
      rc = cue_line(&r, line, cmd, value);
    }
    free(cmd);
    free(value);
    if (rc != OVPLP_OK) {
      release_pending(&r);
      return rc;
    }
  }
  release_pending(&r);
  g_ov.detected = OVPLP_FMT_CUE;
  // Items wait until all lines are read, because a track's TITLE comes after its TRACK line.
  for (int32_t t = 0; t < g_ov.track_count; t++) {
    const ovplp_cue_track *tr = &g_ov.tracks[t];
    if (!item_add(tr->file, tr->title, -1, -1)) return OVPLP_ERR_OOM;
  }
  return OVPLP_OK;
}

// The string stays owned by the engine. Null means an unknown key or a value the sheet did not
// give.
const char *ovplp_cue_meta(const char *key) {
  if (!key) return nullptr;
  if (str_ieq(key, "TITLE")) return g_ov.cue_title;
  if (str_ieq(key, "PERFORMER")) return g_ov.cue_performer;
  if (str_ieq(key, "SONGWRITER")) return g_ov.cue_songwriter;
  if (str_ieq(key, "CATALOG")) return g_ov.cue_catalog;
  if (str_ieq(key, "CDTEXTFILE")) return g_ov.cue_cdtextfile;
  return nullptr;
}

int ovplp_cue_track_count(void) { return g_ov.track_count; }

// No fallback to the disc's values: a track without its own PERFORMER gives null.
const char *ovplp_cue_track_field(int t, const char *key) {
  const ovplp_cue_track *tr = track_at(t);
  if (!tr || !key) return nullptr;
  if (str_ieq(key, "TITLE")) return tr->title;
  if (str_ieq(key, "PERFORMER")) return tr->performer;
  if (str_ieq(key, "SONGWRITER")) return tr->songwriter;
  if (str_ieq(key, "ISRC")) return tr->isrc;
  if (str_ieq(key, "FILE")) return tr->file;
  if (str_ieq(key, "FLAGS")) return tr->flags;
  if (str_ieq(key, "DATATYPE")) return tr->datatype;
  return nullptr;
}

int ovplp_cue_track_index_count(int t) {
  const ovplp_cue_track *tr = track_at(t);
  return tr ? tr->index_count : 0;
}

// `n` is the position in the track, not the written number: if INDEX 01 is the only one, n = 0
// returns 1.
int ovplp_cue_track_index_number(int t, int n) {
  const ovplp_cue_index *ix = index_at(t, n);
  return ix ? ix->number : -1;
}

int64_t ovplp_cue_track_index_frames(int t, int n) {
  const ovplp_cue_index *ix = index_at(t, n);
  return ix ? ix->total_frames : -1;
}

int32_t ovplp_cue_track_index_ms(int t, int n) {
  const ovplp_cue_index *ix = index_at(t, n);
  return ix ? frames_to_ms(ix->total_frames) : -1;
}

}  // extern "C"
