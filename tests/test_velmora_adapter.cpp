// The I/O adapter over a transport, and how a backend's context names its transport.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "velmora-http-exports.h"

namespace {

// A transport that records what it was asked and answers as scripted.
struct Recorder {
  // Counts the requests that reach the transport; zero shows that the adapter refused by itself.
  int calls = 0;
  // what arrived
  uint32_t struct_size = 0;
  std::string method, url, body;
  // Kept beside the copied text to tell a null body from an empty one. It is only compared with
  // null, not read through after the call.
  const void *body_ptr = nullptr;
  size_t body_len = 0;
  std::vector<std::string> lines;
  bool headers_null = false, had_on_header = false, had_on_body = false, had_creds = false;
  // The starting values here and in flags differ from the zeros the tests expect, so a match
  // proves that the request really delivered zeros.
  long timeout = -1, connect_timeout = -1, stall = -1;
  uint32_t flags = 99;
  // what to answer
  int rc = 0;
  long status = 200;
  std::string reply;
  const char *err = nullptr;
};

// Serves as the request function of a velmora_http whose ctx is a Recorder. It copies the request
// before choosing an answer, so failed requests are recorded too.
int rec_request(void *ctx, const velmora_http_request *rq, long *status, char **err) {
  Recorder *r = (Recorder *)ctx;
  r->calls++;
  r->struct_size = rq->struct_size;
  r->method = rq->method;
  r->url = rq->url;
  r->headers_null = rq->headers == nullptr;
  r->lines.clear();
  for (size_t i = 0; i < rq->header_count; i++) r->lines.push_back(rq->headers[i]);
  r->body_ptr = rq->body;
  r->body_len = rq->body_len;
  // Copies by length, so NUL bytes survive; a null body is recorded as an empty string and
  // body_ptr keeps the difference.
  r->body = rq->body ? std::string((const char *)rq->body, rq->body_len) : "";
  r->had_on_header = rq->on_header != nullptr;
  r->had_on_body = rq->on_body != nullptr;
  r->had_creds = rq->username || rq->password;
  r->timeout = rq->timeout_ms;
  r->connect_timeout = rq->connect_timeout_ms;
  r->stall = rq->stall_ms;
  r->flags = rq->flags;
  // A scripted failure leaves *status alone and delivers no body. The text is duplicated because
  // the receiver releases it, which a string literal would not survive.
  if (r->rc != 0) {
    *err = r->err ? strdup(r->err) : nullptr;
    return r->rc;
  }
  *status = r->status;
  // Deliver in pieces, as a network transport would.
  for (size_t off = 0; off < r->reply.size(); off += 7) {
    // A 17-byte reply arrives as 7, 7 and 3 bytes; an empty reply makes no on_body call at all.
    size_t k = r->reply.size() - off < 7 ? r->reply.size() - off : 7;
    if (rq->on_body(rq->user, r->reply.data() + off, k)) break;
  }
  return 0;
}

// Ties a fresh Recorder to the adapter. The http table holds the address of rec and the adapter
// holds the address of http, so a Bound must stay where it was built while requests are made. As
// the adapter is shared, the Bound built last is the one that answers.
struct Bound {
  Recorder rec;
  velmora_http http{32, 1, &rec, rec_request, nullptr};
  const velmora_io *io = nullptr;
  Bound() { io = velmora_io_over_http(&http, &rec); }
};

// Compared by address, not by text: a body still pointing here was never written by the adapter,
// which null could not show.
const char kSentinel[] = "untouched";

struct Call {
  int rc;
  long code = -1;
  char *body = (char *)kSentinel;
  char *err = nullptr;
};

Call get(const velmora_io *io, const char *url) {
  Call c;
  c.rc = io->http_get(io->ctx, url, &c.body, &c.code, &c.err);
  return c;
}

Call post(const velmora_io *io, const char *url, const char *body, const char *ct) {
  Call c;
  c.rc = io->http_post(io->ctx, url, body, ct, &c.body, &c.code, &c.err);
  return c;
}

// Skips the sentinel, a static array that must not be freed, and null. The pointers are not
// cleared, so call it once for each result.
void release(const velmora_io *io, Call &c) {
  if (c.body != kSentinel && c.body) io->free_buf(io->ctx, c.body);
  if (c.err) io->free_buf(io->ctx, c.err);
}

// Checks the whole request a plain GET produces, including that unused fields arrive as null or
// zero rather than with leftover values.
TEST(VelmoraAdapter, GetSendsNoHeaderLines) {
  Bound b;
  b.rec.reply = "line one\nline two";
  Call c = get(b.io, "http://h/list.m3u");
  ASSERT_EQ(0, c.rc);
  EXPECT_EQ(200, c.code);
  ASSERT_NE(nullptr, c.body);
  EXPECT_STREQ("line one\nline two", c.body);
  EXPECT_EQ(nullptr, c.err);
  EXPECT_EQ(1, b.rec.calls);
  EXPECT_EQ(128u, b.rec.struct_size);
  EXPECT_EQ("GET", b.rec.method);
  EXPECT_EQ("http://h/list.m3u", b.rec.url);
  EXPECT_TRUE(b.rec.lines.empty());
  EXPECT_TRUE(b.rec.headers_null);
  EXPECT_EQ(nullptr, b.rec.body_ptr);
  EXPECT_EQ(0u, b.rec.body_len);
  EXPECT_FALSE(b.rec.had_on_header);
  EXPECT_TRUE(b.rec.had_on_body);
  EXPECT_FALSE(b.rec.had_creds);
  EXPECT_EQ(0, b.rec.timeout);
  EXPECT_EQ(0, b.rec.connect_timeout);
  EXPECT_EQ(0, b.rec.stall);
  EXPECT_EQ(0u, b.rec.flags);
  release(b.io, c);
}

// A null content type selects the form default, while an empty string is sent as given. A null
// body is sent as an empty one with a non-null pointer.
TEST(VelmoraAdapter, PostCarriesOneContentTypeLine) {
  Bound b;
  struct Row {
    const char *body, *ct;
    const char *line, *sent;
  } rows[] = {
      {nullptr, nullptr, "Content-Type: application/x-www-form-urlencoded", ""},
      {"a=1&b=2", nullptr, "Content-Type: application/x-www-form-urlencoded", "a=1&b=2"},
      {"{}", "application/json", "Content-Type: application/json", "{}"},
      {"", "", "Content-Type: ", ""},
  };
  for (const Row &r : rows) {
    b.rec.reply = "ok";
    Call c = post(b.io, "http://h/p", r.body, r.ct);
    ASSERT_EQ(0, c.rc);
    EXPECT_STREQ("ok", c.body);
    EXPECT_EQ("POST", b.rec.method);
    EXPECT_EQ(std::vector<std::string>{r.line}, b.rec.lines);
    EXPECT_NE(nullptr, b.rec.body_ptr);
    EXPECT_EQ(r.sent, b.rec.body);
    EXPECT_EQ(strlen(r.sent), b.rec.body_len);
    release(b.io, c);
  }
}

// Control characters are refused, among them tab and 0x7f; a CR or LF would otherwise end the
// header line and start another. Length is checked at the edge: 14 + 241 = 255 passes, 14 + 242 =
// 256 does not.
TEST(VelmoraAdapter, RefusesBadContentTypes) {
  Bound b;
  // "Content-Type: " takes 14 characters; the line must stay below 256 bytes.
  std::string fits(241, 't'), too_long(242, 't');
  const char *bad[] = {"text/plain\r\nX-Evil: 1", "text/plain\n", "a\rb", "a\tb", "a\x01",
                       "a\x7f", too_long.c_str()};
  for (const char *ct : bad) {
    Call c = post(b.io, "http://h/p", "x", ct);
    EXPECT_EQ(-1, c.rc);
    ASSERT_NE(nullptr, c.err);
    EXPECT_STREQ("bad content type", c.err);
    EXPECT_EQ(kSentinel, c.body);  // left untouched
    release(b.io, c);
  }
  // No refused request got as far as the transport; the accepted one below shows that the limit is
  // not simply refusing everything.
  EXPECT_EQ(0, b.rec.calls);
  Call ok = post(b.io, "http://h/p", "x", fits.c_str());
  EXPECT_EQ(0, ok.rc);
  EXPECT_EQ(255u, b.rec.lines.at(0).size());
  release(b.io, ok);
}

// The return code reports the transport's outcome only, so a 404 still gives 0. The body must be a
// new empty string even though on_body was never called.
TEST(VelmoraAdapter, EmptyBodyAnd404AreSuccesses) {
  Bound b;
  b.rec.reply = "";
  b.rec.status = 404;
  Call c = get(b.io, "http://h/none");
  EXPECT_EQ(0, c.rc);
  EXPECT_EQ(404, c.code);
  ASSERT_NE(nullptr, c.body);
  EXPECT_NE(kSentinel, c.body);
  EXPECT_STREQ("", c.body);
  release(b.io, c);
}

TEST(VelmoraAdapter, BodiesArriveWholeIncludingNulBytes) {
  Bound b;
  // The explicit length keeps the bytes after the NUL, which construction from the bare literal
  // would drop.
  b.rec.reply = std::string("ab\0cd", 5);
  Call c = get(b.io, "http://h/bin");
  ASSERT_EQ(0, c.rc);
  EXPECT_EQ(0, memcmp(c.body, "ab\0cd", 6));  // with its terminator
  release(b.io, c);
  // At 7 bytes a piece this takes 14286 deliveries, so the collected body has to grow many times
  // without losing data.
  b.rec.reply = std::string(100000, 'z');
  c = get(b.io, "http://h/big");
  ASSERT_EQ(0, c.rc);
  EXPECT_EQ(b.rec.reply, c.body);
  release(b.io, c);
}

// The transport's own code, -7, must come back unchanged, and a failure without a text must leave
// err null.
TEST(VelmoraAdapter, TransportFailurePassesThrough) {
  Bound b;
  b.rec.rc = -7;
  b.rec.err = "net: unreachable";
  Call c = get(b.io, "http://h/x");
  EXPECT_EQ(-7, c.rc);
  ASSERT_NE(nullptr, c.err);
  EXPECT_STREQ("net: unreachable", c.err);
  EXPECT_EQ(nullptr, c.body);  // reset before the transport was asked
  release(b.io, c);
  b.rec.err = nullptr;
  c = post(b.io, "http://h/x", "b", nullptr);
  EXPECT_EQ(-7, c.rc);
  EXPECT_EQ(nullptr, c.err);
}

TEST(VelmoraAdapter, OverTheScriptedTransport) {
  velmora_fake_reset();
  // Routes are told apart by method as well as URL: the same address answers a GET and fails a
  // POST.
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/a", 200, "X: 1\n", "hello", 5));
  ASSERT_EQ(0, velmora_fake_fail("POST", "http://h/a", "fake: nope"));
  const velmora_io *io = velmora_io_over_http(velmora_http_fake(), nullptr);
  Call c = get(io, "http://h/a");
  EXPECT_EQ(0, c.rc);
  EXPECT_STREQ("hello", c.body);
  release(io, c);
  c = post(io, "http://h/a", "q", nullptr);
  EXPECT_EQ(-1, c.rc);
  EXPECT_STREQ("fake: nope", c.err);
  release(io, c);
  // The failed POST is recorded too, and being the latest request it replaces the GET in this
  // record.
  const char *rec = velmora_fake_last_request();
  ASSERT_NE(nullptr, rec);
  EXPECT_NE(nullptr,
            strstr(rec, "\"headers\":[\"Content-Type: application/x-www-form-urlencoded\"]"));
  velmora_fake_reset();
}

// Both calls return the same adapter, so a pointer obtained earlier follows the newest binding:
// the request sent through a reaches r2, not r1.
TEST(VelmoraAdapter, OneAdapterRebindsEveryHolder) {
  Recorder r1, r2;
  velmora_http h1{32, 1, &r1, rec_request, nullptr};
  velmora_http h2{32, 1, &r2, rec_request, nullptr};
  const velmora_io *a = velmora_io_over_http(&h1, &r1);
  const velmora_io *b = velmora_io_over_http(&h2, &r2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(&h2, velmora_http_of(a));
  EXPECT_EQ(&r2, ((const velmora_io_http_ctx *)a->ctx)->user);
  // NULL leaves the binding alone.
  EXPECT_EQ(nullptr, velmora_io_over_http(nullptr, &r1));
  EXPECT_EQ(&h2, velmora_http_of(a));
  EXPECT_EQ(&r2, ((const velmora_io_http_ctx *)a->ctx)->user);
  Call c = get(a, "http://h/");
  EXPECT_EQ(0, r1.calls);
  EXPECT_EQ(1, r2.calls);
  release(a, c);
}

// Each refused row spoils one field of the valid one, so a failure names the check that broke.
// Sizes are lower bounds, which lets larger records through, whereas the abi must be exactly 1:
// both 0 and 2 are refused.
TEST(VelmoraAdapter, HttpOfRefusesContextsThatNameNoTransport) {
  Recorder rec;
  const velmora_io *adapter = velmora_io_over_http(velmora_http_fake(), nullptr);
  struct Row {
    const char *what;
    uint32_t magic, ctx_size;
    bool http_null;
    uint32_t http_size, abi;
    bool request_null;
    bool ok;
  } rows[] = {
      {"valid", VELMORA_IO_HTTP_MAGIC, 24, false, 32, 1, false, true},
      {"larger records", VELMORA_IO_HTTP_MAGIC, 40, false, 64, 1, false, true},
      {"other magic", 0x4F494D57u, 24, false, 32, 1, false, false},
      {"context below 24", VELMORA_IO_HTTP_MAGIC, 23, false, 32, 1, false, false},
      {"no transport", VELMORA_IO_HTTP_MAGIC, 24, true, 32, 1, false, false},
      {"transport below 32", VELMORA_IO_HTTP_MAGIC, 24, false, 31, 1, false, false},
      {"abi 0", VELMORA_IO_HTTP_MAGIC, 24, false, 32, 0, false, false},
      {"abi 2", VELMORA_IO_HTTP_MAGIC, 24, false, 32, 2, false, false},
      {"no request", VELMORA_IO_HTTP_MAGIC, 24, false, 32, 1, true, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    // The sizes are only claims written into ordinary records; nothing is really 40 or 64 bytes
    // long.
    velmora_http h{r.http_size, r.abi, &rec, r.request_null ? nullptr : rec_request, nullptr};
    velmora_io_http_ctx ctx{r.magic, r.ctx_size, r.http_null ? nullptr : &h, nullptr};
    // A host backend with its own context but the adapter's callbacks.
    velmora_io io{&ctx, adapter->http_get, adapter->http_post, adapter->free_buf};
    EXPECT_EQ(r.ok ? &h : nullptr, velmora_http_of(&io));
    EXPECT_EQ(r.ok ? &h : nullptr, velmora_http_from_ctx(&ctx));
    // The callbacks work from the context they are handed, so this request uses the row's
    // transport and not the one bound to the adapter above.
    Call c = get(&io, "http://h/");
    if (r.ok) {
      EXPECT_EQ(0, c.rc);
    } else {
      EXPECT_EQ(-1, c.rc);
      ASSERT_NE(nullptr, c.err);
      EXPECT_STREQ("io_over_http: no transport installed", c.err);
      // A missing transport is found before the outputs are reset, so the body stays untouched;
      // when a transport fails, it is null instead.
      EXPECT_EQ(kSentinel, c.body);
    }
    release(&io, c);
    Call p = post(&io, "http://h/", "x", nullptr);
    EXPECT_EQ(r.ok ? 0 : -1, p.rc);
    release(&io, p);
  }
  // Only the context decides: function pointers are not looked at.
  velmora_http h{32, 1, &rec, rec_request, nullptr};
  velmora_io_http_ctx ctx{VELMORA_IO_HTTP_MAGIC, 24, &h, nullptr};
  velmora_io bare{&ctx, nullptr, nullptr, nullptr};
  EXPECT_EQ(&h, velmora_http_of(&bare));
  velmora_io no_ctx{nullptr, adapter->http_get, nullptr, nullptr};
  EXPECT_EQ(nullptr, velmora_http_of(&no_ctx));
  EXPECT_EQ(nullptr, velmora_http_of(nullptr));
  EXPECT_EQ(nullptr, velmora_http_from_ctx(nullptr));
  uint32_t four_bytes = 0x12345678u;  // a host context may be as small as its first field
  // The magic has to be compared before any later field is read, since this context ends after 4
  // bytes.
  EXPECT_EQ(nullptr, velmora_http_from_ctx(&four_bytes));
}

// In the build these tests run in, both factories return null, which velmora_io_over_http answers
// with null without changing its binding.
TEST(VelmoraAdapter, PlatformFactoriesHaveNoTransport) {
  EXPECT_EQ(nullptr, velmora_http_curl());
  EXPECT_EQ(nullptr, velmora_http_winhttp());
}

}  // namespace
