/* oviptv_settings.cpp: reading the source settings document and its playlist URL. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "oviptv_base.h"
#include "yyjson.h"

static constexpr size_t OVIPTV_REDACT_SIZE = 512;

static int config_error(char *emsg, size_t en, const char *msg, const char *red = nullptr) {
  if (red)
    oviptv::put_msg(emsg, en, "%s: %s", msg, red);
  else
    oviptv::put_msg(emsg, en, "%s", msg);
  return OVRCH_E_CONFIG;
}

extern "C" {

int read_settings(const char *json, settings_t *s, char *emsg, size_t en) {
  s->doc = nullptr;
  s->url = nullptr;
  s->url_defaulted = 0;
  if (!json) return config_error(emsg, en, "settings_json is NULL");
  s->doc = yyjson_read(json, strlen(json), 0);
  yyjson_val *root = yyjson_doc_get_root(s->doc);
  if (!yyjson_is_obj(root)) return config_error(emsg, en, "settings_json is not a JSON object");
  yyjson_val *v = yyjson_obj_get(root, "URL");
  if (v && !yyjson_is_null(v) && !yyjson_is_str(v))
    return config_error(emsg, en, "URL is not a string");
  const char *url = yyjson_is_str(v) ? yyjson_get_str(v) : nullptr;
  size_t ulen = yyjson_is_str(v) ? yyjson_get_len(v) : 0;
  if (!url || ulen == 0) {
    url = OVIPTV_DEFAULT_URL;
    ulen = strlen(url);
    s->url_defaulted = 1;
  }
  /* An escaped U+0000 is a control byte too; it would also cut the URL short as a C string. */
  if (strlen(url) != ulen || !oviptv_url_is_http(url)) {
    char red[OVIPTV_REDACT_SIZE];
    /* Leading white space would hide the scheme, and with it the user-info, from redaction:
     * it is shown as written, the rest redacted. */
    size_t ws = 0;
    while (ws < 64 && (url[ws] == ' ' || (url[ws] >= '\t' && url[ws] <= '\r'))) ws++;
    memcpy(red, url, ws);
    oviptv_redact_url(url + ws, red + ws, sizeof red - ws);
    return config_error(emsg, en, "URL is not an absolute http(s) URL", red);
  }
  s->url = url;
  return OVRCH_OK;
}

} /* extern "C" */
