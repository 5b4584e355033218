// Request header lookup, Content-Range parsing, the response collector and ranged GETs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "velmora-http-exports.h"

namespace {

// Exercises request-header lookup, Content-Range parsing, response collection and ranged GETs
// through calls with known results. Parser and lookup cases run from tables, while the transfer
// tests drive velmora_http_range with either a local callback that ignores Range or the scripted
// transport. Collector owns the response storage for one scope, and the request callback feeds it
// through the on_header and on_body hooks. The request built here borrows the caller's vector
// storage, so that vector must outlive the lookups made on the request. The scripted transport
// keeps shared state, so its test resets it before and after use.
velmora_http_request request_with(const std::vector<const char *> &lines) {
  velmora_http_request rq;
  memset(&rq, 0, sizeof rq);
  rq.struct_size = sizeof rq;
  rq.method = "GET";
  rq.url = "http://h/";
  rq.headers = lines.data();
  rq.header_count = lines.size();
  return rq;
}

TEST(VelmoraHeaderGet, FindsTheFirstMatchingLine) {
  // The null entry, the longer name and the line with a space before its colon stand ahead of the
  // match, so the lookup has to step over them rather than stop.
  std::vector<const char *> lines = {nullptr,          "X-Long-Name: no", "Range : spaced",
                                     "range: \tbytes=1-2", "Range: second",  "Accept:none"};
  velmora_http_request rq = request_with(lines);
  const char *v = velmora_header_get(&rq, "Range");
  ASSERT_NE(nullptr, v);
  EXPECT_STREQ("bytes=1-2", v);  // the space before a colon never matches; tab skipped
  EXPECT_STREQ("none", velmora_header_get(&rq, "ACCEPT"));
  EXPECT_EQ(nullptr, velmora_header_get(&rq, "X-Long"));
  EXPECT_EQ(nullptr, velmora_header_get(&rq, "X-Long-Name-Longer"));
  EXPECT_EQ(nullptr, velmora_header_get(&rq, ""));
  EXPECT_EQ(nullptr, velmora_header_get(&rq, nullptr));
  EXPECT_EQ(nullptr, velmora_header_get(nullptr, "Range"));
  // The vector behind this call is a temporary that is gone after the statement, so the header
  // pointer is replaced before the request is used.
  velmora_http_request none = request_with({});
  none.headers = nullptr;
  none.header_count = 3;  // a count without lines is no lines
  EXPECT_EQ(nullptr, velmora_header_get(&none, "Range"));
}

TEST(VelmoraContentRange, ParsesTheResponseForms) {
  struct Row {
    const char *v;
    int rc;
    long long a, b, total;
  } rows[] = {
      {"bytes 0-9/10", 0, 0, 9, 10},
      {"bytes   2-4/10", 0, 2, 4, 10},
      {"bytes */10", 0, -1, -1, 10},
      {"bytes 2-4", 0, 2, 4, -1},
      {"bytes 2-4/*", 0, 2, 4, -1},
      {"bytes 5-*", 0, 5, -1, -1},
      {"bytes 5-*/7", 0, 5, -1, 7},
      {"bytes", 0, -1, -1, -1},
      {"bytes *", 0, -1, -1, -1},
      {"bytes 4-2/10", -1, 0, 0, 0},   // last below first
      {"bytes -1-2/10", -1, 0, 0, 0},  // negative first
      {"bytes 1--2/10", -1, 0, 0, 0},  // negative last
      {"bytes 1-2/x", -1, 0, 0, 0},
      {"bytes 1-2/10 ", -1, 0, 0, 0},  // anything after the total
      {"bytes 1-2/-10", -1, 0, 0, 0},
      {"bytes 1-2 /10", -1, 0, 0, 0},
      {"bytes 1-/10", -1, 0, 0, 0},
      {"bytes 1/10", -1, 0, 0, 0},
      {"bytes=0-9/10", -1, 0, 0, 0},  // the request syntax
      {"Bytes 0-9/10", -1, 0, 0, 0},
      {"bytes 0-9/9", -1, 0, 0, 0},    // the total cannot end before the last byte
      {"bytes 0-9/x10", -1, 0, 0, 0},
      {"bytes */*", 0, -1, -1, -1},
      {"bytes 99999999999999999999-1/2", -1, 0, 0, 0},  // beyond 64 bits
      {"", -1, 0, 0, 0},
  };
  for (const Row &r : rows) {
    // Starting from 7, which no successful row expects in the same column except as a total,
    // exposes outputs the parser leaves unwritten.
    long long a = 7, b = 7, t = 7;
    int rc = velmora_content_range(r.v, &a, &b, &t);
    EXPECT_EQ(r.rc, rc) << '"' << r.v << '"';
    if (r.rc == 0) {
      EXPECT_EQ(r.a, a) << r.v;
      EXPECT_EQ(r.b, b) << r.v;
      EXPECT_EQ(r.total, t) << r.v;
    }
  }
  // A null value must still reset the three outputs to -1, so a caller can't mistake old numbers
  // for a parsed range.
  long long a = 7, b = 7, t = 7;
  EXPECT_EQ(-1, velmora_content_range(nullptr, &a, &b, &t));
  EXPECT_EQ(-1, a);
  EXPECT_EQ(-1, b);
  EXPECT_EQ(-1, t);
}

// Ties init and free to a scope, so the storage is released even when an ASSERT leaves the test
// early. One test also frees by hand, so freeing must be repeatable.
struct Collector {
  velmora_collect c;
  explicit Collector(size_t max) { velmora_collect_init(&c, max); }
  ~Collector() { velmora_collect_free(&c); }
};

TEST(VelmoraCollect, StoresStatusAndHeaderPairs) {
  Collector k(0);
  EXPECT_EQ(0, velmora_collect_header(&k.c, ":status", "206"));
  EXPECT_EQ(206, k.c.code);
  EXPECT_EQ(0, velmora_collect_header(&k.c, "Content-Range", "bytes 0-1/2"));
  EXPECT_EQ(0, velmora_collect_header(&k.c, "X-Null", nullptr));
  EXPECT_EQ(0, velmora_collect_header(&k.c, "ETag", "\"v1\""));
  // Names and values lie back to back, each with its own terminator, and a null value becomes an
  // empty one. The literal's implicit terminator closes the last value, making 44 bytes in total.
  const char want[] = "Content-Range\0bytes 0-1/2\0X-Null\0\0ETag\0\"v1\"";
  ASSERT_EQ(sizeof want, k.c.hdrs.n);
  EXPECT_EQ(0, memcmp(want, k.c.hdrs.p, sizeof want));
  EXPECT_STREQ("bytes 0-1/2", velmora_hdrs_get(&k.c.hdrs, "content-range"));
  EXPECT_STREQ("", velmora_hdrs_get(&k.c.hdrs, "X-Null"));
  EXPECT_STREQ("\"v1\"", velmora_hdrs_get(&k.c.hdrs, "etag"));
  // The status goes into code as a number and is not stored among the pairs.
  EXPECT_EQ(nullptr, velmora_hdrs_get(&k.c.hdrs, ":status"));
}

TEST(VelmoraCollect, BodyLimitInChunksOfEverySize) {
  std::string data;
  for (int i = 0; i < 300; i++) data.push_back((char)('a' + i % 26));
  // Steps that divide the limit and steps that straddle it are both covered. With step 7 and limit
  // 10, the second chunk adds just 3 bytes and returns 1.
  for (size_t step : {1, 7, 64, 300}) {
    for (size_t max : {0, 10, 64, 299, 300}) {
      Collector k(max);
      size_t off = 0;
      int rc = 0;
      // A nonzero result ends the feed, as it would end a transfer. The checks below then see the
      // state at the moment the limit was hit.
      while (off < data.size() && rc == 0) {
        size_t n = data.size() - off < step ? data.size() - off : step;
        rc = velmora_collect_body(&k.c, data.data() + off, n);
        off += n;
      }
      // A limit of 0 means no limit, and a limit equal to the 300 bytes of data is not a
      // truncation.
      size_t want = (max == 0 || max >= data.size()) ? data.size() : max;
      ASSERT_EQ(want, k.c.body.n) << step << "/" << max;
      EXPECT_EQ(0, memcmp(k.c.body.p, data.data(), want));
      // The byte after the counted body must be zero, which lets other tests read the body as a C
      // string.
      EXPECT_EQ(0, k.c.body.p[want]);
      bool over = max != 0 && max < data.size();
      EXPECT_EQ(over ? 1 : 0, k.c.truncated) << step << "/" << max;
      EXPECT_EQ(over ? 1 : 0, rc) << step << "/" << max;
    }
  }
}

TEST(VelmoraCollect, LimitOfTenWithTwoChunksOfSix) {
  Collector k(10);
  EXPECT_EQ(0, velmora_collect_body(&k.c, "abcdef", 6));
  EXPECT_EQ(0, k.c.truncated);
  // Six bytes are stored already, so four of these six fit; the call keeps "ghij" and reports the
  // cut.
  EXPECT_EQ(1, velmora_collect_body(&k.c, "ghijkl", 6));
  EXPECT_EQ(1, k.c.truncated);
  EXPECT_EQ(10u, k.c.body.n);
  EXPECT_STREQ("abcdefghij", (const char *)k.c.body.p);
  EXPECT_EQ(1, velmora_collect_body(&k.c, "m", 1));  // already full
  EXPECT_EQ(10u, k.c.body.n);
  // Freeing drops the storage but keeps the limit and the truncation flag, so the outcome can
  // still be read afterwards.
  velmora_collect_free(&k.c);
  EXPECT_EQ(nullptr, k.c.body.p);
  EXPECT_EQ(10u, k.c.max);
  EXPECT_EQ(1, k.c.truncated);
}

// A server that ignores Range and always answers 200 with `body`.
struct WholeServer {
  std::string body;
  std::string range_seen;
};

// Records the Range header and then sends the full body regardless. A refusal from on_header skips
// the body but still returns 0, because stopping is the receiver's choice and not a transport
// failure.
int whole_request(void *ctx, const velmora_http_request *rq, long *status, char **err) {
  WholeServer *s = (WholeServer *)ctx;
  *err = nullptr;
  const char *r = velmora_header_get(rq, "Range");
  s->range_seen = r ? r : "";
  *status = 200;
  if (rq->on_header && rq->on_header(rq->user, ":status", "200")) return 0;
  if (rq->on_body) rq->on_body(rq->user, s->body.data(), s->body.size());
  return 0;
}

TEST(VelmoraHttpRange, DropsTheHeadWhenTheServerIgnoresTheRange) {
  WholeServer s{"0123456789abcdefghij", ""};
  velmora_http h = {32, 1, &s, whole_request, nullptr};
  // The server's body has 20 bytes. A first of 5 drops five and leaves 15, 19 leaves the last
  // byte, and 20 reaches the length, so nothing is dropped.
  struct Row {
    long long first, last;
    const char *body;
  } rows[] = {
      {5, 9, "56789abcdefghij"},  // the end is not trimmed
      {0, 4, "0123456789abcdefghij"},
      {20, 25, "0123456789abcdefghij"},  // no longer than first: left as it came
      {19, 19, "j"},
  };
  for (const Row &r : rows) {
    Collector k(0);
    long status = 0;
    // A preset non-null pointer proves that success clears err. It points at a literal, so it must
    // not be freed.
    char *err = (char *)"unchanged";
    ASSERT_EQ(0, velmora_http_range(&h, "http://h/f", r.first, r.last, &k.c, &status, &err));
    EXPECT_EQ(200, status);
    EXPECT_EQ(200, k.c.code);
    EXPECT_EQ(nullptr, err);
    EXPECT_EQ("bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last), s.range_seen);
    EXPECT_STREQ(r.body, (const char *)k.c.body.p) << r.first;
    EXPECT_EQ(strlen(r.body), k.c.body.n);
  }
}

TEST(VelmoraHttpRange, ServedRangeThroughTheScriptedTransport) {
  velmora_fake_reset();
  ASSERT_EQ(0, velmora_fake_file("http://h/f", "0123456789", 10, 1));
  Collector k(0);
  long status = 0;
  char *err = nullptr;
  // Both ends are inclusive, so 3 to 5 asks for three bytes.
  ASSERT_EQ(0, velmora_http_range(velmora_http_fake(), "http://h/f", 3, 5, &k.c, &status, &err));
  EXPECT_EQ(206, status);
  EXPECT_STREQ("345", (const char *)k.c.body.p);
  const char *cr = velmora_hdrs_get(&k.c.hdrs, "Content-Range");
  ASSERT_NE(nullptr, cr);
  long long a, b, t;
  ASSERT_EQ(0, velmora_content_range(cr, &a, &b, &t));
  EXPECT_EQ(3, a);
  EXPECT_EQ(5, b);
  EXPECT_EQ(10, t);

  // Transport failures come back unchanged.
  ASSERT_EQ(0, velmora_fake_fail("GET", "http://h/down", "fake: boom"));
  // A fresh collector keeps the failed request apart from the response already stored in k.
  Collector k2(0);
  EXPECT_EQ(-1, velmora_http_range(velmora_http_fake(), "http://h/down", 0, 1, &k2.c, &status,
                                   &err));
  ASSERT_NE(nullptr, err);
  EXPECT_STREQ("fake: boom", err);
  // This message came from the transport, so it goes back through the transport's own free_buf.
  velmora_http_fake()->free_buf(nullptr, err);
  velmora_fake_reset();
}

TEST(VelmoraHttpRange, RefusesBadArguments) {
  WholeServer s{"x", ""};
  velmora_http h = {32, 1, &s, whole_request, nullptr};
  Collector k(0);
  long status = 0;
  // Each row breaks one argument and keeps the others usable, so the refusal can be traced to that
  // argument.
  struct Row {
    const velmora_http *h;
    const char *url;
    long long first, last;
    velmora_collect *c;
  } rows[] = {
      {&h, "u", 5, 4, &k.c},
      {&h, "u", -1, 4, &k.c},
      {nullptr, "u", 0, 4, &k.c},
      {&h, nullptr, 0, 4, &k.c},
      {&h, "u", 0, 4, nullptr},
  };
  for (const Row &r : rows) {
    char *err = nullptr;
    EXPECT_EQ(-1, velmora_http_range(r.h, r.url, r.first, r.last, r.c, &status, &err));
    ASSERT_NE(nullptr, err);
    EXPECT_STREQ("bad range args", err);
    // The refusal text is made before a transport is involved, so plain free releases it.
    free(err);
  }
  char *err = nullptr;
  // The URL and range are valid here, which leaves the null status, and then the null err, as the
  // cause of the refusal.
  EXPECT_EQ(-1, velmora_http_range(&h, "u", 0, 1, &k.c, nullptr, &err));
  free(err);
  EXPECT_EQ(-1, velmora_http_range(&h, "u", 0, 1, &k.c, &status, nullptr));
  EXPECT_EQ("", s.range_seen);  // no request was sent
}

}  // namespace
