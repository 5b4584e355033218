/* oviptv_validate.cpp: the validate operation and source identifiers. */
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "oviptv_ops.h"
#include "yyjson.h"

// Validates a source by opening it and requiring at least one playable entry, then returns a
// completed copy of its settings. The copy gets a fixed RuntimeType, the default URL if none was
// given, and a fresh random identifier if it lacks one. The parsed settings themselves are left
// unchanged.
#define OVIPTV_GUID_BYTES 16

const char *oviptv::g_random_dev = "/dev/urandom";
static std::atomic<uint64_t> ctr; /* fallback generator calls */

extern "C" void random_bytes(unsigned char *b, size_t n) {
  FILE *f = fopen(oviptv::g_random_dev, "rb");
  if (f) {
    size_t got = fread(b, 1, n, f);
    fclose(f);
    // A short read counts as failure, and the loop below then overwrites the whole buffer.
    if (got == n) return;
  }
  // The counter goes into the seed so that calls within one millisecond, on the same buffer, need
  // not start alike.
  uint64_t c = ++ctr;
  uint64_t x = oviptv_now_ms() ^ (uint64_t)(uintptr_t)b ^ (c * OVIPTV_GOLDEN_GAMMA);
  for (size_t i = 0; i < n; i++) {
    x += OVIPTV_GOLDEN_GAMMA;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z = z ^ (z >> 31);
    b[i] = (unsigned char)(z & 0xff);
  }
}

extern "C" void new_guid(char out[37]) {
  unsigned char b[OVIPTV_GUID_BYTES];
  random_bytes(b, sizeof b);
  // Sets the version 4 and variant bits of a random UUID: 0xAB becomes 0x4B here, and 0xFF becomes
  // 0xBF in b[8].
  b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
  b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
  snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
           b[13], b[14], b[15]);
}

/* A fresh identifier is due when "ID" is missing, null or the empty string. */
static bool id_needed(yyjson_doc *doc) {
  yyjson_val *id = yyjson_obj_get(yyjson_doc_get_root(doc), "ID");
  if (!id || yyjson_is_null(id)) return true;
  // An ID of another type, such as a number, is kept as it is.
  return yyjson_is_str(id) && yyjson_get_len(id) == 0;
}

/* Completes the copy of the settings; false when memory ran out. */
static bool complete(yyjson_mut_doc *m, const settings_t *s, bool need_id) {
  yyjson_mut_val *root = yyjson_mut_doc_get_root(m);
  if (!yyjson_mut_is_obj(root)) return false;
  // Adding to a yyjson object does not look for an existing key, so the old one is removed first
  // to avoid a duplicate.
  yyjson_mut_obj_remove_key(root, "RuntimeType");
  if (!yyjson_mut_obj_add_str(m, root, "RuntimeType", "IPTV")) return false;
  if (s->url_defaulted) {
    yyjson_mut_obj_remove_key(root, "URL");
    if (!yyjson_mut_obj_add_strcpy(m, root, "URL", s->url)) return false;
  }
  if (need_id) {
    char guid[37];
    new_guid(guid);
    yyjson_mut_obj_remove_key(root, "ID");
    // guid is on the stack, so it must be copied; the literal "IPTV" above can be referenced
    // directly.
    if (!yyjson_mut_obj_add_strcpy(m, root, "ID", guid)) return false;
  }
  return true;
}

extern "C" int op_validate(const velmora_io *io, const char *settings_json, char *out,
                           int cap) {
  oviptv::source src;
  int rc = src.open(io, settings_json, 1);
  if (rc != OVRCH_OK) return fail(rc, out, cap, "%s", src.emsg);
  if (src.p->nch == 0)
    return fail(OVRCH_E_PROTOCOL, out, cap, "playlist has no playable entries (%d skipped)",
                src.p->skipped);

  const settings_t &s = src.settings;
  yyjson_mut_doc *m = yyjson_doc_mut_copy(s.doc, NULL);
  bool ok = m && complete(m, &s, id_needed(s.doc));
  if (!ok) {
    // m is NULL here if the copy itself failed, which yyjson_mut_doc_free accepts.
    yyjson_mut_doc_free(m);
    return fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
  }
  return emit_doc(m, out, cap);
}
