// The whole parse result as one compact JSON document.
#include <stdlib.h>

#include "ovplp_internal.h"
#include "yyjson.h"

namespace {

// Strings are added by reference: the state outlives the document, which is written and
// freed before this unit returns.
const char *or_empty(const char *s) { return s ? s : ""; }

// Lack of memory for the object drops this entry alone; item_count in the document still gives the
// full number.
void add_item(yyjson_mut_doc *doc, yyjson_mut_val *arr, const ovplp_item *it) {
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  if (!o) return;
  // Title, location and duration are written even when empty or zero, while release_date and attrs
  // appear only when the item has them.
  yyjson_mut_obj_add_str(doc, o, "title", or_empty(it->title));
  yyjson_mut_obj_add_str(doc, o, "location", or_empty(it->location));
  yyjson_mut_obj_add_int(doc, o, "duration_ms", it->duration_ms);
  if (it->release_date != 0) yyjson_mut_obj_add_int(doc, o, "release_date", it->release_date);
  if (it->attr_count != 0) {
    yyjson_mut_val *attrs = yyjson_mut_obj(doc);
    if (attrs) {
      for (int32_t a = 0; a < it->attr_count; a++) {
        const ovplp_kv *kv = &it->attrs[a];
        // yyjson appends without looking for an equal key, so repeated attributes come out as
        // repeated keys.
        if (kv->key && kv->val) yyjson_mut_obj_add_str(doc, attrs, kv->key, kv->val);
      }
      yyjson_mut_obj_add_val(doc, o, "attrs", attrs);
    }
  }
  yyjson_mut_arr_append(arr, o);
}

// Takes the track's position, not a pointer, because ovplp_cue_track_index_ms is called with the
// positions of track and index.
void add_track(yyjson_mut_doc *doc, yyjson_mut_val *arr, int32_t t) {
  const ovplp_cue_track *tr = &g_ov.tracks[t];
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  if (!o) return;
  yyjson_mut_obj_add_int(doc, o, "number", tr->track_number);
  // Unlike an item's title, a missing track title or file is left out rather than written empty.
  if (tr->title) yyjson_mut_obj_add_str(doc, o, "title", tr->title);
  if (tr->file) yyjson_mut_obj_add_str(doc, o, "file", tr->file);
  yyjson_mut_val *indices = yyjson_mut_arr(doc);
  if (indices) {
    for (int32_t n = 0; n < tr->index_count; n++) {
      yyjson_mut_val *ix = yyjson_mut_obj(doc);
      if (!ix) continue;
      yyjson_mut_obj_add_int(doc, ix, "n", tr->indices[n].number);
      // This is total_frames, not the frames field, which is just one part of the time.
      yyjson_mut_obj_add_int(doc, ix, "frames", tr->indices[n].total_frames);
      yyjson_mut_obj_add_int(doc, ix, "ms", ovplp_cue_track_index_ms(t, n));
      yyjson_mut_arr_append(indices, ix);
    }
    yyjson_mut_obj_add_val(doc, o, "indices", indices);
  }
  yyjson_mut_arr_append(arr, o);
}

void add_cue(yyjson_mut_doc *doc, yyjson_mut_val *root) {
  yyjson_mut_val *cue = yyjson_mut_obj(doc);
  if (!cue) return;
  if (g_ov.cue_title) yyjson_mut_obj_add_str(doc, cue, "title", g_ov.cue_title);
  if (g_ov.cue_performer) yyjson_mut_obj_add_str(doc, cue, "performer", g_ov.cue_performer);
  yyjson_mut_val *tracks = yyjson_mut_arr(doc);
  if (tracks) {
    for (int32_t t = 0; t < g_ov.track_count; t++) add_track(doc, tracks, t);
    yyjson_mut_obj_add_val(doc, cue, "tracks", tracks);
  }
  yyjson_mut_obj_add_val(doc, root, "cue", cue);
}

void add_warnings(yyjson_mut_doc *doc, yyjson_mut_val *root) {
  yyjson_mut_val *w = yyjson_mut_arr(doc);
  if (!w) return;
  for (int32_t i = 0; i < g_ov.warn_count; i++)
    if (g_ov.warns[i]) yyjson_mut_arr_add_str(doc, w, g_ov.warns[i]);
  yyjson_mut_obj_add_val(doc, root, "warnings", w);
}

char *render(void) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return nullptr;
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  if (root) {
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_str(doc, root, "format", ovplp_format_name(g_ov.detected));
    yyjson_mut_obj_add_int(doc, root, "item_count", g_ov.item_count);
    yyjson_mut_obj_add_bool(doc, root, "imdb_date_playlist", g_ov.is_imdb_date != 0);
    yyjson_mut_val *items = yyjson_mut_obj_add_arr(doc, root, "items");
    if (items && g_ov.items)
      for (int32_t i = 0; i < g_ov.item_count; i++) add_item(doc, items, &g_ov.items[i]);
    // The cue object depends on the format alone, so a sheet without tracks still gets one with an
    // empty tracks array.
    if (g_ov.detected == OVPLP_FMT_CUE) add_cue(doc, root);
    if (g_ov.warn_count != 0) add_warnings(doc, root);
  }
  // Writing fails on invalid UTF-8 in a string, and also when no root was set; out is then null. A
  // good result is a block of its own, so the document can be freed next.
  char *out = yyjson_mut_write(doc, YYJSON_WRITE_NOFLAG, nullptr);
  yyjson_mut_doc_free(doc);
  return out;
}

}  // namespace

extern "C" const char *ovplp_result_json(void) {
  // Each call renders afresh and ends the life of the string returned before. Callers must not
  // free the result: it is either a literal or a block that the state keeps until the next call or
  // clear.
  free(g_ov.json_cache);
  g_ov.json_cache = render();
  return g_ov.json_cache ? g_ov.json_cache : "{}";
}
