/* oviptv_ops.cpp: what the operations share: the start of validate, list and stream URL, and
 * the one way every step writes its failure text. */
#include <stdarg.h>
#include <stdio.h>

#include "oviptv_cache.h"
#include "oviptv_ops.h"
#include "yyjson.h"

void oviptv::put_msg(char *emsg, size_t en, const char *fmt, ...) {
  if (!emsg || en == 0) return;
  va_list ap;
  va_start(ap, fmt);
  if (vsnprintf(emsg, en, fmt, ap) < 0) emsg[0] = '\0';
  va_end(ap);
}

oviptv::source::~source() {
  playlist_release(p);
  yyjson_doc_free(settings.doc);
}

int oviptv::source::open(const velmora_io *io, const char *settings_json, int force) {
  emsg[0] = '\0';
  int rc = read_settings(settings_json, &settings, emsg, sizeof emsg);
  if (rc != OVRCH_OK) return rc;
  if (!io || !io->http_get) {
    put_msg(emsg, sizeof emsg, "%s", "no velmora_io backend");
    return OVRCH_E_CONFIG;
  }
  return ensure(io, settings.url, force, &p, emsg, sizeof emsg);
}
