/* oviptv_list.cpp: the list operation, one level of the folder tree as a JSON array. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oviptv_ops.h"
#include "yyjson.h"

#define OVIPTV_SEG_STACK 512
#define OVIPTV_LIST_PIECE 4096    /* entries of a list built and written at once */
#define OVIPTV_LIST_TEXT0 1048576u /* first block of a long list's text */

extern "C" int is_root(const char *f) {
  return !f || f[0] == '\0' || strcmp(f, "/") == 0 || strcmp(f, "root") == 0;
}

extern "C" void id_hex(uint64_t id, char out[17]) {
  snprintf(out, 17, "%016llx", (unsigned long long)id);
}

/* Display name: "/" becomes U+2215 and control bytes a space, so a name is one path segment. */
extern "C" yyjson_mut_val *seg_str(yyjson_mut_doc *d, const char *s) {
  size_t len = 0;
  for (const char *q = s; *q; q++) len += *q == '/' ? 3 : 1;
  char stackbuf[OVIPTV_SEG_STACK];
  char *buf = stackbuf;
  if (len >= sizeof stackbuf) {
    buf = (char *)malloc(len + 1);
    if (!buf) return NULL;
  }
  size_t o = 0;
  for (const unsigned char *q = (const unsigned char *)s; *q; q++) {
    if (*q == '/') {
      buf[o++] = (char)0xE2;
      buf[o++] = (char)0x88;
      buf[o++] = (char)0x95;
    } else {
      buf[o++] = (*q < 0x20 || *q == 0x7F) ? ' ' : (char)*q;
    }
  }
  yyjson_mut_val *v = yyjson_mut_strncpy(d, buf, o);
  if (buf != stackbuf) free(buf);
  return v;
}

extern "C" int add_folder(yyjson_mut_doc *d, yyjson_mut_val *arr, const playlist *p,
                          const group_t *g) {
  const char *name = pl_str(p, g->name);
  size_t n = strlen(name) + 2;
  char *path = (char *)malloc(n);
  if (!path) return -1;
  snprintf(path, n, "/%s", name);
  yyjson_mut_val *o = yyjson_mut_obj(d);
  bool ok = o && yyjson_mut_obj_add_strcpy(d, o, "id", path) &&
            yyjson_mut_obj_add_val(d, o, "name", seg_str(d, name)) &&
            yyjson_mut_obj_add_strcpy(d, o, "path", path) &&
            yyjson_mut_obj_add_true(d, o, "folder") &&
            yyjson_mut_obj_add_true(d, o, "is_folder") &&
            yyjson_mut_obj_add_int(d, o, "size", -1) &&
            yyjson_mut_obj_add_int(d, o, "count", g->n) && yyjson_mut_arr_append(arr, o);
  free(path);
  return ok ? 0 : -1;
}

extern "C" int add_channel(yyjson_mut_doc *d, yyjson_mut_val *arr, const playlist *p,
                           const chan_t *c) {
  char id[17];
  id_hex(c->id, id);
  const char *gname = c->group >= 0 ? pl_str(p, p->g[c->group].name) : "";
  size_t n = strlen(gname) + 20;
  char *path = (char *)malloc(n);
  if (!path) return -1;
  if (c->group >= 0)
    snprintf(path, n, "/%s/%s", gname, id);
  else
    snprintf(path, n, "/%s", id);
  /* The operation holds the playlist until the answer's text is written, so its strings go by
   * reference. */
  yyjson_mut_val *o = yyjson_mut_obj(d);
  bool ok = o && yyjson_mut_obj_add_strcpy(d, o, "id", id) &&
            yyjson_mut_obj_add_val(d, o, "name", seg_str(d, pl_str(p, c->name))) &&
            yyjson_mut_obj_add_strcpy(d, o, "path", path) &&
            yyjson_mut_obj_add_false(d, o, "folder") &&
            yyjson_mut_obj_add_false(d, o, "is_folder") &&
            yyjson_mut_obj_add_int(d, o, "size", -1) &&
            yyjson_mut_obj_add_str(d, o, "group", gname) &&
            yyjson_mut_obj_add_str(d, o, "tvg_id", pl_str(p, c->tvg_id)) &&
            yyjson_mut_obj_add_str(d, o, "tvg_name", pl_str(p, c->tvg_name)) &&
            yyjson_mut_obj_add_str(d, o, "tvg_logo", pl_str(p, c->logo)) &&
            yyjson_mut_obj_add_str(d, o, "stream_url", pl_str(p, c->url)) &&
            yyjson_mut_arr_append(arr, o);
  free(path);
  return ok ? 0 : -1;
}

/* A growable answer text, with room for its NUL. */
namespace {
struct text_buf {
  char *p = nullptr;
  size_t n = 0, cap = 0;
  bool put(const char *s, size_t k) {
    if (k > SIZE_MAX - 1 - n) return false;
    if (n + k + 1 > cap && !oviptv::grow(&p, &cap, n + k + 1, OVIPTV_LIST_TEXT0, SIZE_MAX))
      return false;
    memcpy(p + n, s, k);
    n += k;
    p[n] = '\0';
    return true;
  }
};
}  // namespace

/* The array of n entries as text, written as yyjson writes one document. A long list is built
 * and written OVIPTV_LIST_PIECE entries at a time, so that no more than one piece's values live
 * at once beside the text (a whole document costs some 600 bytes an entry). NULL when out of
 * memory. */
template <class Add>
static char *list_text(int n, Add add, size_t *len) {
  text_buf t;
  for (int from = 0; from < n || from == 0; from += OVIPTV_LIST_PIECE) {
    int to = n - from > OVIPTV_LIST_PIECE ? from + OVIPTV_LIST_PIECE : n;
    yyjson_mut_doc *d = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *arr = d ? yyjson_mut_arr(d) : NULL;
    bool ok = arr != NULL;
    if (ok) yyjson_mut_doc_set_root(d, arr);
    for (int i = from; i < to && ok; i++) ok = add(d, arr, i) == 0;
    size_t k = 0;
    char *piece = ok ? yyjson_mut_write(d, 0, &k) : NULL;
    yyjson_mut_doc_free(d);
    if (piece && n <= OVIPTV_LIST_PIECE) { /* the whole list in one document */
      *len = k;
      return piece;
    }
    /* "[a,b]" pieces become "[a,b" "," "c,d" ... "]". */
    const size_t skip = from == 0 ? 0 : 1; /* a later piece loses its "[" too */
    ok = piece && k >= 2 && (from == 0 || t.put(",", 1)) && t.put(piece + skip, k - 1 - skip) &&
         (to < n || t.put("]", 1));
    free(piece);
    if (!ok) {
      free(t.p);
      return NULL;
    }
    if (to >= n) break;
  }
  *len = t.n;
  return t.p;
}

/* The group a non-root identifier names, or NULL. */
static const group_t *find_folder(const playlist *p, const char *folder_id) {
  int gi = -1;
  if (folder_id[0] == '/') gi = group_find(p, folder_id + 1);
  if (gi < 0) gi = group_find(p, folder_id);
  return gi >= 0 ? &p->g[gi] : NULL;
}

extern "C" int op_list(const velmora_io *io, const char *settings_json, const char *folder_id,
                       char *out, int cap) {
  oviptv::source src;
  int rc = src.open(io, settings_json, 0);
  if (rc != OVRCH_OK) return fail(rc, out, cap, "%s", src.emsg);
  const playlist *p = src.p;

  bool folders = false;
  const group_t *grp = NULL;
  if (is_root(folder_id)) {
    folders = !p->flat;
    grp = p->flat ? &p->root : NULL;
  } else if (!p->flat) {
    grp = find_folder(p, folder_id);
  }
  if (!folders && !grp) return fail(OVRCH_E_NOTFOUND, out, cap, "folder not found");

  auto add = [&](yyjson_mut_doc *d, yyjson_mut_val *arr, int i) {
    return folders ? add_folder(d, arr, p, &p->g[i])
                   : add_channel(d, arr, p, &p->ch[grp->members[i]]);
  };
  const int n = folders ? p->ng : grp->n;
  size_t len = 0;
  char *text = list_text(n, add, &len);
  if (!text) return fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
  return oviptv::emit_text(text, len, out, cap);
}
