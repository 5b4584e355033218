// test_transport.h: the tests' one hand-written transport. A test writes its answers as a
// function of the request (status, headers, a body in chunks, a failure) and reads back what was
// asked: the URLs in order, the header lines of each request and the requests themselves. It
// uses only the public transport headers, so white-box and host tests alike can use it.
#ifndef OVIPTV_TEST_TRANSPORT_H
#define OVIPTV_TEST_TRANSPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velmora-http-exports.h"
#include "velmora-http.h"
#include "velmora-io.h"

namespace test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct test_transport {
  // Answers a request: sets *status and delivers through the request's callbacks; a failure
  // returns non-zero with *err from error_text (or NULL).
  std::function<int(const velmora_http_request *, long *, char **)> fn;
  std::vector<std::string> urls;
  std::vector<std::vector<std::string>> sent_headers;
  std::vector<velmora_http_request> requests;  // copies: their pointers are stale after the call
  int frees = 0;
  std::set<void *> issued;  // error texts handed out and not yet released
  int released = 0, bad_release = 0;
  int get_calls = 0, post_calls = 0;  // the backend's own functions, which refuse
  velmora_http http{};
  velmora_io_http_ctx hctx{};
  velmora_io io{};

  static int request(void *ctx, const velmora_http_request *rq, long *status, char **err) {
    auto *t = static_cast<test_transport *>(ctx);
    t->urls.push_back(rq->url ? rq->url : "<null>");
    t->requests.push_back(*rq);
    std::vector<std::string> hs;
    for (size_t i = 0; i < rq->header_count; i++) hs.push_back(rq->headers[i] ? rq->headers[i] : "");
    t->sent_headers.push_back(hs);
    return t->fn(rq, status, err);
  }
  static void free_buf(void *ctx, void *p) {
    auto *t = static_cast<test_transport *>(ctx);
    t->frees++;
    if (t->issued.erase(p))
      t->released++;
    else
      t->bad_release++;
    free(p);
  }
  static test_transport *of(void *io_ctx) {
    return static_cast<test_transport *>(static_cast<velmora_io_http_ctx *>(io_ctx)->user);
  }
  static int refuse_get(void *ctx, const char *, char **, long *, char **) {
    of(ctx)->get_calls++;
    return -1;
  }
  static int refuse_post(void *ctx, const char *, const char *, const char *, char **, long *,
                         char **) {
    of(ctx)->post_calls++;
    return -1;
  }
  // Bodies are the C allocator's: a backend release function must never see one.
  static void host_free(void *, void *) {
    fprintf(stderr, "backend free_buf called on a fetched body\n");
    abort();
  }

  // `with_free`: the transport offers a release function for its error texts.
  explicit test_transport(bool with_free = true) {
    http.struct_size = sizeof http;
    http.abi = VELMORA_HTTP_ABI;
    http.ctx = this;
    http.request = request;
    http.free_buf = with_free ? free_buf : nullptr;
    hctx.magic = VELMORA_IO_HTTP_MAGIC;
    hctx.struct_size = sizeof hctx;
    hctx.http = &http;
    hctx.user = this;
    io.ctx = &hctx;
    io.http_get = refuse_get;
    io.http_post = refuse_post;
    io.free_buf = host_free;
  }
  test_transport(const test_transport &) = delete;
  test_transport &operator=(const test_transport &) = delete;

  // An error text for *err, which the library must give back through free_buf.
  char *error_text(const std::string &s) {
    char *c = strdup(s.c_str());
    if (c) issued.insert(c);
    return c;
  }

  const std::vector<std::string> &last() const { return sent_headers.back(); }
};

// Delivers one response through the request's callbacks in chunks of `chunk` bytes (0 = whole).
// Returns the number of body bytes the callbacks accepted before asking to stop.
inline size_t respond(const velmora_http_request *rq, long *status, long code, const Headers &hs,
                      const std::string &body, size_t chunk = 0) {
  *status = code;
  if (rq->on_header && rq->on_header(rq->user, ":status", std::to_string(code).c_str()))
    return 0;
  for (auto &h : hs)
    if (rq->on_header && rq->on_header(rq->user, h.first.c_str(), h.second.c_str())) return 0;
  size_t off = 0;
  if (!chunk) chunk = body.size() ? body.size() : 1;
  while (off < body.size()) {
    size_t k = std::min(chunk, body.size() - off);
    int stop = rq->on_body(rq->user, body.data() + off, k);
    off += k;
    if (stop) break;
  }
  return off;
}

}  // namespace test_support

#endif  // OVIPTV_TEST_TRANSPORT_H
