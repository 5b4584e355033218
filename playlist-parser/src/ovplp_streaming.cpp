// Streaming lists: one channel a line, "name,url" (ASCII or full-width comma) or a bare URL.
#include <stdlib.h>
#include <string.h>

#include "ovplp_internal.h"

namespace {

// Bytes to step over at a lead byte when searching for the separator.
size_t utf8_step(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC0 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF7) return 4;
  return 1;
}

void free3(char *a, char *b, char *c) {
  free(a);
  free(b);
  free(c);
}

}  // namespace

extern "C" {

const char *find_first_comma(const char *s, size_t *cb) {
  size_t n = strlen(s);
  size_t i = 0;
  while (i < n) {
    const unsigned char *p = (const unsigned char *)s + i;
    // Short-circuit keeps the look-ahead inside the string: the NUL stops it.
    if (p[0] == 0xEF && p[1] == 0xBC && p[2] == 0x8C) {
      *cb = 3;
      return s + i;
    }
    if (p[0] == ',') {
      *cb = 1;
      return s + i;
    }
    size_t step = utf8_step(p[0]);
    i = (step > n - i) ? n : i + step;
  }
  return nullptr;
}

int url_has_scheme(const char *url) {
  if (!url) return 0;
  char *low = xstrdup(url);
  if (!low) return 0;
  for (char *p = low; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
  int ok = strstr(low, "http://") || strstr(low, "https://") || strstr(low, "rtsp://");
  free(low);
  return ok;
}

int parse_streaming(char *text, size_t len) {
  lines_t L = {text, len, 0};
  char *line;
  while ((line = lines_next(&L)) != nullptr) {
    char *t = trim_copy(line);
    if (!t || !*t) {
      free(t);
      continue;
    }
    char *name, *url;
    size_t cb = 0;
    const char *sep = find_first_comma(t, &cb);
    if (sep) {
      name = xstrndup(t, (size_t)(sep - t));
      url = xstrdup(sep + cb);
      trim_inplace(name);
      trim_inplace(url);
    } else {
      name = xstrdup(t);
      url = xstrdup(t);
    }
    if (!url_has_scheme(url)) {
      warnf("streaming: dropped non-http URL");
      free3(name, url, t);
      continue;
    }
    if (!name || !*name) {
      free(name);
      name = xstrdup(url);
    }
    if (!item_add(url, name, -1, -1)) {
      free3(name, url, t);
      return OVPLP_ERR_OOM;
    }
    free3(name, url, t);
  }
  g_ov.detected = OVPLP_FMT_STREAMING;
  return OVPLP_OK;
}

}  // extern "C"
