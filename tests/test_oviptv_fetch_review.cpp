// Conditional fetch and cache, second look: what one hop leaves for the next, which responses
// may change the validator table, bodies cut at a NUL, header capture that ignores other
// headers, and the statistics document after a mixed run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "oviptv_internal.h"
#include "test_support.h"
#include "velmora-http-exports.h"
#include "velmora-http-util.h"
#include "velmora-http.h"
#include "yyjson.h"

namespace {

using namespace test_support;

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kUA = "User-Agent: velmora-iptv/1.1.0";

struct Got {
  int rc = 0;
  bool has_body = false;
  std::string body;
  size_t len = 0;
  std::string msg;
};

Got get(const velmora_io *io, const std::string &url) {
  Got g;
  char emsg[OVIPTV_EMSG_SIZE] = "";
  char *body = nullptr;
  size_t len = 777;
  g.rc = fetch(io, url.c_str(), &body, &len, emsg, sizeof emsg);
  g.msg = emsg;
  if (body) {
    g.has_body = true;
    g.len = len;
    g.body.assign(body, strlen(body));
    free(body);
  }
  return g;
}

// A transport whose answers the test writes as a function of the hop.
struct Own {
  std::function<int(const velmora_http_request *, long *, char **)> fn;
  std::vector<std::string> urls;
  std::vector<std::vector<std::string>> sent;
  velmora_http http{};
  velmora_io_http_ctx hctx{};
  velmora_io io{};
  static int request(void *ctx, const velmora_http_request *rq, long *st, char **err) {
    Own *t = static_cast<Own *>(ctx);
    t->urls.push_back(rq->url);
    std::vector<std::string> hs;
    for (size_t i = 0; i < rq->header_count; i++) hs.push_back(rq->headers[i]);
    t->sent.push_back(hs);
    return t->fn(rq, st, err);
  }
  static void free_buf(void *, void *p) { free(p); }
  Own() {
    http.struct_size = sizeof http;
    http.abi = VELMORA_HTTP_ABI;
    http.ctx = this;
    http.request = request;
    http.free_buf = free_buf;
    hctx.magic = VELMORA_IO_HTTP_MAGIC;
    hctx.struct_size = sizeof hctx;
    hctx.http = &http;
    io.ctx = &hctx;
  }
  const std::vector<std::string> &last() const { return sent.back(); }
};

// Headers, then the body in one piece (none when empty).
void answer(const velmora_http_request *rq, long *st, long code, const Headers &hs,
            const std::string &body) {
  *st = code;
  rq->on_header(rq->user, ":status", std::to_string(code).c_str());
  for (auto &h : hs)
    if (rq->on_header(rq->user, h.first.c_str(), h.second.c_str())) return;
  if (!body.empty()) rq->on_body(rq->user, body.data(), body.size());
}

class FetchReview : public FreshFetch {};

// Each hop starts from nothing: validators and body of a redirect response are dropped.
TEST_F(FetchReview, RedirectResponseLeavesNothingForTheFinalOne) {
  Own t;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    if (t.urls.size() == 1)
      answer(rq, st, 302,
             {{"ETag", "hop-tag"}, {"Last-Modified", "hop-date"}, {"Location", "/final"}},
             "redirect page body");
    else if (t.urls.size() == 2)
      answer(rq, st, 200, {}, "#EXTM3U\n");
    else
      answer(rq, st, 500, {}, "");
    return 0;
  };
  Got g = get(&t.io, "http://h/start");
  ASSERT_EQ(OVRCH_OK, g.rc) << g.msg;
  EXPECT_EQ("#EXTM3U\n", g.body);
  EXPECT_EQ(0u, http_stats().validators_stored);
  get(&t.io, "http://h/start");
  EXPECT_EQ(std::vector<std::string>{kUA}, t.last());
}

// Only a good response (2xx with a body within the limit) or a 304 touches the table.
TEST_F(FetchReview, OnlyAGoodResponseReplacesAValidator) {
  const std::string url = "http://h/list";
  struct Row {
    const char *what;
    std::function<int(const velmora_http_request *, long *, char **)> second;
    int rc;
    std::string msg;
  } rows[] = {
      {"2xx with validators but no body",
       [](const velmora_http_request *rq, long *st, char **) {
         answer(rq, st, 200, {{"ETag", "e2"}}, "");
         return 0;
       },
       OVRCH_E_PROTOCOL, "empty body from http://h/list"},
      {"error status with validators",
       [](const velmora_http_request *rq, long *st, char **) {
         answer(rq, st, 503, {{"ETag", "e3"}, {"Last-Modified", "d3"}}, "busy");
         return 0;
       },
       OVRCH_E_NETWORK, "HTTP 503 from http://h/list"},
      {"transport failure after the headers",
       [](const velmora_http_request *rq, long *st, char **err) {
         answer(rq, st, 200, {{"ETag", "e4"}}, "partial");
         *err = velmora_strdup("reset by peer");
         return -1;
       },
       OVRCH_E_NETWORK, "network: reset by peer (http://h/list)"},
      {"body over the limit",
       [](const velmora_http_request *rq, long *st, char **) {
         *st = 200;
         rq->on_header(rq->user, "ETag", "e5");
         static const std::string mib(1u << 20, 'm');
         for (int i = 0; i <= 64; i++)
           if (rq->on_body(rq->user, mib.data(), i == 64 ? 1 : mib.size())) break;
         return 0;
       },
       OVRCH_E_PROTOCOL, "body exceeds 64 MiB from http://h/list"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    oviptv_curl_reset();
    Own t;
    int n = 0;
    t.fn = [&](const velmora_http_request *rq, long *st, char **err) {
      n++;
      if (n == 1) {
        answer(rq, st, 200, {{"ETag", "e1"}}, "one");
        return 0;
      }
      if (n == 2) return row.second(rq, st, err);
      answer(rq, st, 304, {}, "");
      return 0;
    };
    ASSERT_EQ(OVRCH_OK, get(&t.io, url).rc);
    Got bad = get(&t.io, url);
    EXPECT_EQ(row.rc, bad.rc);
    EXPECT_EQ(row.msg, bad.msg);
    EXPECT_FALSE(bad.has_body);
    Got again = get(&t.io, url);
    EXPECT_EQ((std::vector<std::string>{"If-None-Match: e1", kUA}), t.last());
    ASSERT_EQ(OVRCH_OK, again.rc) << again.msg;
    EXPECT_EQ("one", again.body);
    EXPECT_EQ(1u, http_stats().validators_stored);
  }
}

// A new good response for a URL already in a full table takes that URL's own slot.
TEST_F(FetchReview, RestoringAUrlInAFullTableEvictsNoOther) {
  auto u = [](int i) { return "http://h/v" + std::to_string(i); };
  for (int i = 0; i < 8; i++) {
    std::string hdr = "ETag: e" + std::to_string(i) + "\n";
    ASSERT_EQ(0, velmora_fake_set("GET", u(i).c_str(), 200, hdr.c_str(), "b", 1));
    ASSERT_EQ(OVRCH_OK, get(oviptv_io_fake(), u(i)).rc);
  }
  ASSERT_EQ(0, velmora_fake_set("GET", u(5).c_str(), 200, "ETag: new5\n", "c", 1));
  ASSERT_EQ(OVRCH_OK, get(oviptv_io_fake(), u(5)).rc);
  EXPECT_EQ(9u, http_stats().validators_stored);
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(0, velmora_fake_set("GET", u(i).c_str(), 304, nullptr, "", 0));
    Got g = get(oviptv_io_fake(), u(i));
    ASSERT_EQ(OVRCH_OK, g.rc) << g.msg;
    EXPECT_EQ(i == 5 ? "c" : "b", g.body);
  }
  EXPECT_EQ(8u, http_stats().not_modified);
}

// The body is a C string from the fetch on: its length, the remembered copy and the 304 answer
// all stop at the first NUL; a body sent with a 304 is ignored.
TEST_F(FetchReview, BodyStopsAtTheFirstNul) {
  Own t;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    if (t.urls.size() == 1)
      answer(rq, st, 200, {{"ETag", "n"}}, std::string("abc\0def", 7));
    else
      answer(rq, st, 304, {}, "ignored 304 body");
    return 0;
  };
  Got g = get(&t.io, "http://h/nul");
  ASSERT_EQ(OVRCH_OK, g.rc);
  EXPECT_EQ(3u, g.len);
  EXPECT_EQ("abc", g.body);
  g = get(&t.io, "http://h/nul");
  ASSERT_EQ(OVRCH_OK, g.rc);
  EXPECT_EQ(3u, g.len);
  EXPECT_EQ("abc", g.body);
}

// Headers other than Location, ETag and Last-Modified take no room in the 4096-byte block.
TEST_F(FetchReview, OtherHeadersTakeNoRoom) {
  Own t;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    if (t.urls.size() == 1)
      answer(rq, st, 200,
             {{"X-Padding", std::string(5000, 'p')},
              {"Content-Type", std::string(3000, 't')},
              {"Set-Cookie", std::string(4000, 'c')},
              {"ETag", "kept"}},
             "x");
    else
      answer(rq, st, 500, {}, "");
    return 0;
  };
  ASSERT_EQ(OVRCH_OK, get(&t.io, "http://h/p").rc);
  get(&t.io, "http://h/p");
  EXPECT_EQ((std::vector<std::string>{"If-None-Match: kept", kUA}), t.last());
}

// Request headers: conditional ones first, If-None-Match before If-Modified-Since, the
// User-Agent always last, on the first request and on every hop.
TEST_F(FetchReview, HeaderOrderOnEveryHop) {
  Own t;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    size_t n = t.urls.size();
    if (n == 1)
      answer(rq, st, 200, {{"Last-Modified", "LM"}, {"ETag", "ET"}}, "body");
    else if (n <= 3)
      answer(rq, st, 301, {{"Location", "http://h/hop" + std::to_string(n)}}, "");
    else
      answer(rq, st, 304, {}, "");
    return 0;
  };
  ASSERT_EQ(OVRCH_OK, get(&t.io, "http://h/p").rc);
  Got g = get(&t.io, "http://h/p");
  ASSERT_EQ(OVRCH_OK, g.rc) << g.msg;
  EXPECT_EQ("body", g.body);
  ASSERT_EQ(4u, t.sent.size());
  EXPECT_EQ(std::vector<std::string>{kUA}, t.sent[0]);
  for (size_t i = 1; i < 4; i++)
    EXPECT_EQ((std::vector<std::string>{"If-None-Match: ET", "If-Modified-Since: LM", kUA}),
              t.sent[i])
        << i;
  EXPECT_EQ((std::vector<std::string>{"http://h/p", "http://h/p", "http://h/hop2", "http://h/hop3"}),
            t.urls);
  oviptv_http_stats s = http_stats();
  EXPECT_EQ(2u, s.requests);
  EXPECT_EQ(1u, s.not_modified);
}

// ---------------------------------------------------------------------------------------------
// The cache in front of the fetch

std::string pl(const std::string &tag) {
  return "#EXTM3U\n#EXTINF:-1," + tag + "\nhttp://s/" + tag + "\n";
}

class CacheReview : public FreshCache {};

TEST_F(CacheReview, StatisticsDocumentAfterAMixedRun) {
  const velmora_io *io = oviptv_io_fake();
  const std::string a = "http://h/a.m3u", b = "http://h/b.m3u", c = "http://h/c.m3u";
  ASSERT_EQ(0, velmora_fake_set("GET", a.c_str(), 200, "ETag: \"a\"\n", pl("a").data(),
                                pl("a").size()));
  ASSERT_EQ(OVRCH_OK, run_ensure(io, a, 0).rc);  // miss, parse, validator stored
  ASSERT_EQ(OVRCH_OK, run_ensure(io, a, 0).rc);  // hit
  ASSERT_EQ(OVRCH_OK, oviptv_cache_set_max_age(0));
  ASSERT_EQ(0, velmora_fake_set("GET", a.c_str(), 304, nullptr, "", 0));
  ASSERT_EQ(OVRCH_OK, run_ensure(io, a, 0).rc);  // stale: 304, revalidated
  ASSERT_EQ(0, velmora_fake_set("GET", a.c_str(), 200, nullptr, pl("a2").data(),
                                pl("a2").size()));
  ASSERT_EQ(OVRCH_OK, run_ensure(io, a, 1).rc);  // changed body: parse, validator forgotten
  EXPECT_EQ(OVRCH_E_NOTFOUND, run_ensure(io, b, 0).rc);  // miss, 404
  ASSERT_EQ(0, velmora_fake_fail("GET", c.c_str(), "down"));
  EXPECT_EQ(OVRCH_E_NETWORK, run_ensure(io, c, 1).rc);  // miss, transport error
  EXPECT_EQ(OVRCH_E_NOTSUPPORTED, run_ensure(nullptr, c, 0).rc);  // miss, no request
  EXPECT_EQ(
      "{\"cache\":{\"hits\":1,\"misses\":4,\"revalidated\":1,\"parses\":2,\"evictions\":0,"
      "\"errors\":0,\"entries\":1,\"vlcopt_mismatch\":0,\"max_age_s\":0},\"http\":{"
      "\"requests\":5,\"not_modified\":1,\"validators_stored\":1,\"transport_errors\":1},"
      "\"fake\":{\"calls\":5}}",
      std::string(oviptv_stats_json()));
  // The document is valid JSON and the numbers are the counters themselves.
  const char *js = oviptv_stats_json();
  yyjson_doc *d = yyjson_read(js, strlen(js), 0);
  ASSERT_NE(nullptr, d);
  oviptv_cache_stats cs;
  oviptv_cache_stats_get(&cs);
  yyjson_val *cache = yyjson_obj_get(yyjson_doc_get_root(d), "cache");
  EXPECT_EQ(cs.misses, yyjson_get_uint(yyjson_obj_get(cache, "misses")));
  EXPECT_EQ(cs.entries, yyjson_get_uint(yyjson_obj_get(cache, "entries")));
  yyjson_doc_free(d);
}

// After a clear the index is gone but the validator is not: a 304 hands the remembered body to a
// new build, counted as a miss and a parse.
TEST_F(CacheReview, RememberedBodyIsBuiltAgainAfterAClear) {
  const velmora_io *io = oviptv_io_fake();
  const std::string u = "http://h/r.m3u";
  ASSERT_EQ(0, velmora_fake_set("GET", u.c_str(), 200, "ETag: \"r\"\n", pl("r").data(),
                                pl("r").size()));
  EnsureResult first = run_ensure(io, u, 0);
  ASSERT_EQ(OVRCH_OK, first.rc);
  oviptv_cache_clear();  // the validator stays, the index goes
  ASSERT_EQ(0, velmora_fake_set("GET", u.c_str(), 304, nullptr, "", 0));
  EnsureResult again = run_ensure(io, u, 0);
  ASSERT_EQ(OVRCH_OK, again.rc) << again.msg;
  {
    oviptv_guard guard(&g_lock);
    ASSERT_EQ(1, again.p->nch);
    EXPECT_STREQ("r", pl_str(again.p, again.p->ch[0].name));
    EXPECT_EQ(pl("r").size(), again.p->len);
    EXPECT_EQ(oviptv_fnv1a(pl("r").data(), pl("r").size(), OVIPTV_FNV_BASIS), again.p->hash);
  }
  oviptv_cache_stats s;
  oviptv_cache_stats_get(&s);
  EXPECT_EQ(1u, s.misses);
  EXPECT_EQ(1u, s.parses);
  EXPECT_EQ(0u, s.revalidated);
}

}  // namespace
