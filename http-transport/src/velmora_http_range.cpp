// Ranged downloads: request header lookup, Content-Range parsing, the response collector and a
// ranged GET built on it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velmora-http-exports.h"
#include "velmora_ascii.h"

// Supports partial downloads. One ranged GET builds its request, passes the collector's header and
// body callbacks to a transport, and trims the body if the server sent the whole resource. The
// collector can also be used alone: init must come before the first callback, and free releases
// its buffers afterwards. Separate helpers find a header in a request and parse a Content-Range
// value.
#define VELMORA_RANGE_LINE_SIZE 128

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a non-negative decimal that starts right at *s; advances *s past it.
static bool read_pos(const char **s, long long *out) {
  // strtoll itself would accept leading blanks and a sign, so "-5" and " 5" are refused here.
  if (!is_digit(**s)) return false;
  char *end = NULL;
  // strtoll sets errno only on failure, so an old ERANGE would look like an overflow of this
  // number.
  errno = 0;
  long long v = strtoll(*s, &end, 10);
  if (errno == ERANGE) return false;
  *s = end;
  *out = v;
  return true;
}

extern "C" {

const char *velmora_header_get(const velmora_http_request *rq, const char *name) {
  if (rq == NULL || name == NULL || name[0] == 0 || rq->headers == NULL) return NULL;
  size_t nl = strlen(name);
  for (size_t i = 0; i < rq->header_count; i++) {
    const char *line = rq->headers[i];
    if (line == NULL) continue;
    size_t k = 0;
    while (k < nl && line[k] &&
           velmora_ascii_lower((unsigned char)line[k]) == velmora_ascii_lower((unsigned char)name[k]))
      k++;
    // The colon check stops "Range" from matching a line such as "Range-Unit: x".
    if (k != nl || line[k] != ':') continue;
    const char *v = line + k + 1;
    while (*v == ' ' || *v == '\t') v++;
    return v;
  }
  return NULL;
}

int velmora_content_range(const char *v, long long *a, long long *b, long long *total) {
  if (a == NULL || b == NULL || total == NULL) return -1;
  *a = *b = *total = -1;
  if (v == NULL || strncmp(v, "bytes", 5) != 0) return -1;
  const char *s = v + 5;
  while (*s == ' ') s++;
  bool both = false;
  if (*s == '*' || *s == 0) {
    if (*s == '*') s++;
  } else {
    long long first, last;
    if (!read_pos(&s, &first) || *s != '-') return -1;
    *a = first;
    s++;
    if (*s == '*') {
      s++;
    } else {
      if (!read_pos(&s, &last) || (*s != '/' && *s != 0)) return -1;
      *b = last;
      if (last < first) return -1;
      both = true;
    }
  }
  if (*s == 0) return 0;
  if (*s != '/') return -1;
  s++;
  if (s[0] == '*' && s[1] == 0) return 0;
  long long t;
  if (!read_pos(&s, &t) || *s != 0) return -1;
  // A complete length must cover the last byte it says was sent.
  if (both && t <= *b) return -1;
  *total = t;
  return 0;
}

void velmora_collect_init(velmora_collect *c, size_t max) {
  if (c == NULL) return;
  // Old buffers are forgotten, not freed, so a used collector needs velmora_collect_free first. A
  // max of 0 means no limit.
  memset(c, 0, sizeof *c);
  c->max = max;
}

int velmora_collect_header(void *user, const char *name, const char *value) {
  velmora_collect *c = (velmora_collect *)user;
  if (c == NULL) return 1;
  if (name != NULL && strcmp(name, ":status") == 0) {
    c->code = value ? strtol(value, NULL, 10) : 0;
    return 0;
  }
  if (name == NULL) name = "";
  if (value == NULL) value = "";
  size_t keep = c->hdrs.n;
  // The +1 stores each terminator, so the list reads name, zero, value, zero, which is what
  // velmora_hdrs_get walks.
  if (velmora_buf_add(&c->hdrs, name, strlen(name) + 1) != 0 ||
      velmora_buf_add(&c->hdrs, value, strlen(value) + 1) != 0) {
    // Drop a half-stored pair so the list stays name/value aligned.
    if (c->hdrs.p != NULL) {
      c->hdrs.n = keep;
      c->hdrs.p[keep] = 0;
    }
    return 1;
  }
  return 0;
}

int velmora_collect_body(void *user, const void *data, size_t len) {
  velmora_collect *c = (velmora_collect *)user;
  if (c == NULL) return 1;
  // Subtracting avoids overflow in n + len. With max 100 and 90 held, a 20-byte piece stores 10,
  // sets truncated and returns 1 to stop the transfer.
  if (c->max != 0 && (c->body.n >= c->max || len > c->max - c->body.n)) {
    size_t room = c->body.n < c->max ? c->max - c->body.n : 0;
    if (room) velmora_buf_add(&c->body, data, room);
    c->truncated = 1;
    return 1;
  }
  return velmora_buf_add(&c->body, data, len) == 0 ? 0 : 1;
}

void velmora_collect_free(velmora_collect *c) {
  if (c == NULL) return;
  velmora_buf_free(&c->body);
  velmora_buf_free(&c->hdrs);
}

int velmora_http_range(const velmora_http *h, const char *url, long long first, long long last,
                       velmora_collect *c, long *status, char **err) {
  if (err == NULL) return -1;
  *err = NULL;
  if (status == NULL || last < first || first < 0 || h == NULL || h->request == NULL ||
      url == NULL || c == NULL) {
    *err = velmora_strdup("bad range args");
    return -1;
  }
  char line[VELMORA_RANGE_LINE_SIZE];
  snprintf(line, sizeof line, "Range: bytes=%lld-%lld", first, last);
  const char *lines[1] = {line};
  velmora_http_request rq;
  memset(&rq, 0, sizeof rq);
  rq.struct_size = sizeof rq;
  rq.method = "GET";
  rq.url = url;
  rq.headers = lines;
  rq.header_count = 1;
  rq.on_header = velmora_collect_header;
  rq.on_body = velmora_collect_body;
  rq.user = c;
  int rc = h->request(h->ctx, &rq, status, err);
  // A server that ignored the range sent the resource from its start: drop the unwanted head.
  if (rc == 0 && first > 0 && *status == 200 && c->body.n > (unsigned long long)first) {
    size_t skip = (size_t)first;
    // The extra byte moves the terminator along. For first = 100 and a 150-byte body, 50 bytes
    // remain.
    memmove(c->body.p, c->body.p + skip, c->body.n - skip + 1);
    c->body.n -= skip;
  }
  return rc;
}

}  // extern "C"
