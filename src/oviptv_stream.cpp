/* oviptv_stream.cpp: the stream URL operation, the URL and headers to play an entry with. */
#include <stdio.h>
#include <string.h>

#include "oviptv_ops.h"
#include "yyjson.h"

// Answers a request for one entry with a JSON object holding the URL to play and the headers to
// send with it. An entry with a string id is looked up in the source's playlist; without one it
// must carry its own absolute URL. Either way the strings stay borrowed, from the playlist or from
// the parsed entry, until they are copied into the reply.
#define OVIPTV_ID_DIGITS 16

// Takes exactly 16 hex digits in either case; on failure *out is left as it was.
extern "C" int parse_id_hex(const char *s, uint64_t *out) {
  if (!s || strlen(s) != OVIPTV_ID_DIGITS) return 0;
  uint64_t v = 0;
  for (int i = 0; i < OVIPTV_ID_DIGITS; i++) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = (unsigned)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = (unsigned)(c - 'A' + 10);
    else
      return 0;
    // Sixteen digits of four bits fill the 64 bits exactly, so none is shifted out: a final "ff"
    // gives (15 << 4) + 15 = 255.
    v = (v << 4) + d;
  }
  *out = v;
  return 1;
}

/* A JSON string that is also a C string: an embedded NUL would make the two disagree. */
static const char *plain_str(yyjson_val *v) {
  if (!yyjson_is_str(v)) return NULL;
  const char *s = yyjson_get_str(v);
  return strlen(s) == yyjson_get_len(v) ? s : "";
}

typedef struct stream_target {
  const char *url, *ua, *ref;
} stream_target;

/* Looks the channel up in the source's playlist; returns a status with the message in the
 * source's buffer. */
static int by_id(const velmora_io *io, const char *settings_json, uint64_t id,
                 stream_target *t, oviptv::source *src) {
  int rc = src->open(io, settings_json, 0);
  if (rc != OVRCH_OK) return rc;
  const playlist *p = src->p;
  for (int i = 0; i < p->nch; i++) {
    const chan_t *c = &p->ch[i];
    // Should two channels share an id, the first in playlist order is used.
    if (c->id != id) continue;
    t->url = pl_str(p, c->url);
    // An absent value has offset 0 and so reads as "", which answer takes as no header.
    t->ua = pl_str(p, c->ua);
    t->ref = pl_str(p, c->ref);
    return OVRCH_OK;
  }
  oviptv::put_msg(src->emsg, sizeof src->emsg, "%s", "entry id not found");
  return OVRCH_E_NOTFOUND;
}

static yyjson_mut_doc *answer(const stream_target *t) {
  yyjson_mut_doc *d = yyjson_mut_doc_new(NULL);
  if (!d) return NULL;
  yyjson_mut_val *root = yyjson_mut_obj(d);
  yyjson_mut_val *h = yyjson_mut_obj(d);
  bool ok = root && h && yyjson_mut_obj_add_strcpy(d, root, "url", t->url);
  if (ok && t->ua[0]) ok = yyjson_mut_obj_add_strcpy(d, h, "User-Agent", t->ua);
  if (ok && t->ref[0]) ok = yyjson_mut_obj_add_strcpy(d, h, "Referer", t->ref);
  // Added even when empty, so a reply has "headers" whether or not the channel sets any.
  if (ok) ok = yyjson_mut_obj_add_val(d, root, "headers", h);
  if (!ok) {
    yyjson_mut_doc_free(d);
    return NULL;
  }
  yyjson_mut_doc_set_root(d, root);
  return d;
}

extern "C" int op_stream_url(const velmora_io *io, const char *settings_json,
                             const char *entry_json, char *out, int cap) {
  yyjson_doc *e = entry_json ? yyjson_read(entry_json, strlen(entry_json), 0) : NULL;
  yyjson_val *root = yyjson_doc_get_root(e);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(e);
    return fail(OVRCH_E_CONFIG, out, cap, "entry_json is not a JSON object");
  }

  stream_target t = {NULL, "", ""};
  oviptv::source src;
  yyjson_val *idv = yyjson_obj_get(root, "id");
  // A string id settles the path: if it is malformed or unknown the call fails, without trying
  // stream_url.
  if (yyjson_is_str(idv)) {
    uint64_t id = 0;
    if (!parse_id_hex(plain_str(idv), &id)) {
      yyjson_doc_free(e);
      return fail(OVRCH_E_NOTFOUND, out, cap, "entry id not found");
    }
    int rc = by_id(io, settings_json, id, &t, &src);
    if (rc != OVRCH_OK) {
      yyjson_doc_free(e);
      return fail(rc, out, cap, "%s", src.emsg);
    }
  } else {
    yyjson_val *u = yyjson_obj_get(root, "stream_url");
    if (!yyjson_is_str(u)) u = yyjson_obj_get(root, "url");
    const char *url = plain_str(u);
    if (!url || !oviptv_uri_is_absolute(url)) {
      yyjson_doc_free(e);
      return fail(OVRCH_E_CONFIG, out, cap,
                  "entry_json has neither id nor an absolute stream_url");
    }
    t.url = url;
  }

  yyjson_mut_doc *d = answer(&t);
  // Only now may the entry go, since t.url can point into it.
  yyjson_doc_free(e);
  if (!d) return fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
  return emit_doc(d, out, cap);
}
