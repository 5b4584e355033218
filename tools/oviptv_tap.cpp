/*
 * Places a transport in front of another and notes how the last exchange went, passing the inner
 * results through unchanged. tap_init() wires the structs together with pointers into the Tap
 * itself, so the Tap must stay at its address, and `inner` must outlive its use. Requests go
 * through tap_request(), which swaps in its own callbacks; these reach the caller's callbacks
 * through a TapCall on the stack, valid while the inner request runs.
 */
#include "oviptv_tap.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

struct TapCall {
  Tap *tap;
  const velmora_http_request *orig;
};

int tap_header(void *user, const char *name, const char *value) {
  auto *c = static_cast<TapCall *>(user);
  TapRecord &r = c->tap->rec;
  // A status opens a new response, so types noted from an earlier one must not linger.
  if (std::strcmp(name, ":status") == 0) {
    r.content_type.clear();
    r.content_encoding.clear();
  } else if (strcasecmp(name, "Content-Type") == 0) {
    r.content_type = value;
  } else if (strcasecmp(name, "Content-Encoding") == 0) {
    r.content_encoding = value;
  }
  return c->orig->on_header ? c->orig->on_header(c->orig->user, name, value) : 0;
}

int tap_body(void *user, const void *data, size_t n) {
  auto *c = static_cast<TapCall *>(user);
  return c->orig->on_body ? c->orig->on_body(c->orig->user, data, n) : 0;
}

int tap_request(void *ctx, const velmora_http_request *rq, long *status, char **err) {
  auto *tap = static_cast<Tap *>(ctx);
  TapRecord &r = tap->rec;
  velmora_http_request mine{};
  // The caller's struct may differ in size from this one: fields it lacks stay zero, fields beyond
  // ours are dropped.
  std::memcpy(&mine, rq, rq->struct_size < sizeof mine ? rq->struct_size : sizeof mine);
  mine.struct_size = sizeof mine;
  TapCall call{tap, rq};
  mine.on_header = tap_header;
  mine.on_body = tap_body;
  mine.user = &call;
  r.url = rq->url ? rq->url : "";
  if (r.redirects_in_row == 0) r.chain_url = r.url;
  r.content_type.clear();
  r.content_encoding.clear();
  int rc = tap->inner->request(tap->inner->ctx, &mine, status, err);
  r.failed = rc != 0;
  r.failure = rc != 0 && err && *err ? *err : "";
  r.status = rc == 0 && status ? *status : 0;
  // Answers 302, 302, 200 count 1, 2, 0; chain_url keeps the first URL until a request starts with
  // the count at 0.
  r.redirects_in_row = r.status >= 300 && r.status < 400 ? r.redirects_in_row + 1 : 0;
  return rc;
}

void tap_free(void *ctx, void *p) {
  auto *tap = static_cast<Tap *>(ctx);
  if (tap->inner->free_buf) tap->inner->free_buf(tap->inner->ctx, p);
}

// The library issues its requests on the transport; this entry only marks the backend present.
int no_get(void *, const char *, char **, long *, char **err) {
  *err = nullptr;
  return -1;
}

void plain_free(void *, void *p) { std::free(p); }

} // namespace

void tap_init(Tap &tap, const velmora_http *inner) {
  tap.inner = inner;
  tap.http.struct_size = sizeof tap.http;
  tap.http.abi = VELMORA_HTTP_ABI;
  tap.http.ctx = &tap;
  tap.http.request = tap_request;
  tap.http.free_buf = inner->free_buf ? tap_free : nullptr;
  tap.ctx.magic = VELMORA_IO_HTTP_MAGIC;
  tap.ctx.struct_size = sizeof tap.ctx;
  tap.ctx.http = &tap.http;
  tap.io.ctx = &tap.ctx;
  tap.io.http_get = no_get;
  tap.io.free_buf = plain_free;
}
