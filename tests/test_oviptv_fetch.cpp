// Conditional fetch: request headers, validators, 304, redirects, status mapping, the body
// limit, transport failures and the redaction of secrets in every message.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "oviptv_internal.h"
#include "test_support.h"
#include "test_transport.h"
#include "velmora-http-exports.h"
#include "velmora-http.h"

namespace {

using namespace test_support;

struct FetchResult {
  int rc = 0;
  bool has_body = false;
  std::string body;  // whole buffer up to len
  size_t len = 0;
  std::string msg;
};

FetchResult do_fetch(const velmora_io *io, const std::string &url) {
  FetchResult r;
  char emsg[OVIPTV_EMSG_SIZE];
  emsg[0] = '\0';
  char *body = nullptr;
  size_t len = 12345;
  r.rc = fetch(io, url.c_str(), &body, &len, emsg, sizeof emsg);
  r.msg = emsg;
  if (body) {
    r.has_body = true;
    r.len = len;
    r.body.assign(body, len);
    free(body);
  }
  return r;
}

std::string red(const std::string &url) {
  char b[512];
  oviptv_redact_url(url.c_str(), b, sizeof b);
  return b;
}

const std::string kUA = "User-Agent: velmora-iptv/1.1.0";

void script(const std::string &url, long status, const std::string &hdrs,
            const std::string &body) {
  ASSERT_EQ(0, velmora_fake_set("GET", url.c_str(), status, hdrs.empty() ? nullptr : hdrs.c_str(),
                                body.data(), body.size()));
}

class Fetch : public FreshFetch {};

TEST_F(Fetch, FirstRequestCarriesOnlyTheUserAgent) {
  const std::string url = "http://example.com/list.m3u";
  script(url, 200, "", "#EXTM3U\n");
  FetchResult r = do_fetch(fake_io(), url);
  ASSERT_EQ(OVRCH_OK, r.rc) << r.msg;
  EXPECT_EQ("#EXTM3U\n", r.body);
  EXPECT_EQ(8u, r.len);
  LastRequest lr = last_request();
  EXPECT_EQ("GET", lr.method);
  EXPECT_EQ(url, lr.url);
  EXPECT_EQ(std::vector<std::string>{kUA}, lr.headers);
  EXPECT_EQ(0u, lr.body_len);
  EXPECT_FALSE(lr.credentials);
  oviptv_http_stats s = http_stats();
  EXPECT_EQ(1u, s.requests);
  EXPECT_EQ(0u, s.validators_stored);
}

TEST_F(Fetch, RequestRecordFields) {
  test_transport t;
  t.fn = [](const velmora_http_request *rq, long *st, char **) {
    respond(rq, st, 200, {}, "x");
    return 0;
  };
  ASSERT_EQ(OVRCH_OK, do_fetch(&t.io, "http://h/p").rc);
  ASSERT_EQ(1u, t.requests.size());
  const velmora_http_request &rq = t.requests[0];
  EXPECT_EQ(128u, rq.struct_size);
  EXPECT_STREQ("GET", rq.method);
  EXPECT_EQ(120000, rq.timeout_ms);
  EXPECT_EQ(15000, rq.connect_timeout_ms);
  EXPECT_EQ(0u, rq.flags);
  EXPECT_EQ(0, rq.stall_ms);
  EXPECT_EQ(nullptr, rq.body);
  EXPECT_EQ(0u, rq.body_len);
  EXPECT_EQ(nullptr, rq.username);
  EXPECT_EQ(nullptr, rq.password);
  EXPECT_EQ(std::vector<std::string>{kUA}, t.sent_headers[0]);
}

TEST_F(Fetch, ValidatorsOfAGoodResponseAreSentNextTime) {
  const std::string lm = "Wed, 21 Oct 2015 07:28:00 GMT";
  struct Row {
    const char *what;
    std::string response_headers;
    std::vector<std::string> next_headers;
    uint64_t stored;
  } rows[] = {
      {"etag", "ETag: \"v1\"\n", {"If-None-Match: \"v1\"", kUA}, 1},
      {"last-modified", "Last-Modified: " + lm + "\n", {"If-Modified-Since: " + lm, kUA}, 1},
      {"both", "Last-Modified: " + lm + "\nETag: W/\"x\"\n",
       {"If-None-Match: W/\"x\"", "If-Modified-Since: " + lm, kUA}, 1},
      {"lower-case names", "etag: e\nlast-modified: " + lm + "\n",
       {"If-None-Match: e", "If-Modified-Since: " + lm, kUA}, 1},
      {"later header wins", "ETag: first\nETag: second\n", {"If-None-Match: second", kUA}, 1},
      // An empty value is no validator.
      {"empty etag", "ETag:\n", {kUA}, 0},
      {"neither", "Content-Type: audio/x-mpegurl\n", {kUA}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    oviptv_curl_reset();
    velmora_fake_reset();
    const std::string url = "http://example.com/a.m3u";
    script(url, 200, row.response_headers, "#EXTM3U\n");
    ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), url).rc);
    EXPECT_EQ(row.stored, http_stats().validators_stored);
    script(url, 500, "", "");
    EXPECT_EQ(OVRCH_E_NETWORK, do_fetch(fake_io(), url).rc);
    EXPECT_EQ(row.next_headers, last_request().headers);
  }
}

TEST_F(Fetch, ResponseWithoutValidatorsForgetsTheOldOne) {
  const std::string url = "http://example.com/a.m3u";
  script(url, 200, "ETag: abc\n", "one");
  ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), url).rc);
  script(url, 200, "", "two");
  ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), url).rc);
  EXPECT_EQ((std::vector<std::string>{"If-None-Match: abc", kUA}), last_request().headers);
  script(url, 304, "", "");
  FetchResult r = do_fetch(fake_io(), url);
  EXPECT_EQ(std::vector<std::string>{kUA}, last_request().headers);
  EXPECT_EQ(OVRCH_E_PROTOCOL, r.rc);
  EXPECT_EQ("HTTP 304 from " + url, r.msg);
}

TEST_F(Fetch, NotModifiedAnswersFromTheRememberedBody) {
  const std::string url = "http://example.com/a.m3u";
  script(url, 200, "ETag: \"7\"\n", "#EXTM3U\nbody");
  ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), url).rc);
  script(url, 304, "", "");
  FetchResult r = do_fetch(fake_io(), url);
  ASSERT_EQ(OVRCH_OK, r.rc) << r.msg;
  EXPECT_EQ("#EXTM3U\nbody", r.body);
  EXPECT_EQ(12u, r.len);
  oviptv_http_stats s = http_stats();
  EXPECT_EQ(2u, s.requests);
  EXPECT_EQ(1u, s.not_modified);
  EXPECT_EQ(1u, s.validators_stored);
  // The 304 keeps the validator: the next request is conditional again.
  r = do_fetch(fake_io(), url);
  EXPECT_EQ(OVRCH_OK, r.rc);
  EXPECT_EQ((std::vector<std::string>{"If-None-Match: \"7\"", kUA}), last_request().headers);
}

TEST_F(Fetch, NotModifiedWithoutValidatorIsAnError) {
  const std::string url = "https://u:pw@example.com/a.m3u?k=v";
  script(url, 304, "", "");
  FetchResult r = do_fetch(fake_io(), url);
  EXPECT_EQ(OVRCH_E_PROTOCOL, r.rc);
  EXPECT_FALSE(r.has_body);
  EXPECT_EQ("HTTP 304 from https://example.com/a.m3u?<redacted>", r.msg);
  EXPECT_EQ(0u, http_stats().not_modified);
}

TEST_F(Fetch, Redirects) {
  struct Row {
    const char *what;
    std::string start;
    std::string location;
    std::string target;  // expected second request, empty when none is sent
  } rows[] = {
      {"absolute", "http://a.example/list", "https://b.example:444/other?x=1",
       "https://b.example:444/other?x=1"},
      {"absolute path keeps scheme, user info, host and port", "http://u:p@a.example:8080/d/list",
       "/new.m3u", "http://u:p@a.example:8080/new.m3u"},
      {"relative path replaces the last segment", "http://a.example/d/list.m3u?q=1", "x.m3u",
       "http://a.example/d/x.m3u"},
      {"network path keeps the scheme", "https://a.example/list", "//c.example/y",
       "https://c.example/y"},
      {"query reference", "http://a.example/d/list?old", "?new", "http://a.example/d/list?new"},
      // Without a "/" after the authority there is nothing to join to.
      {"no path in current URL", "http://a.example", "/x", ""},
      {"empty location", "http://a.example/p", "", ""},
      {"too long", "http://a.example/p", "/" + std::string(2047, 'z'), ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    velmora_fake_reset();
    test_transport t;
    t.fn = [&](const velmora_http_request *rq, long *st, char **) {
      if (t.urls.size() == 1)
        respond(rq, st, 302, {{"Location", row.location}}, "");
      else
        respond(rq, st, 200, {}, "final");
      return 0;
    };
    FetchResult r = do_fetch(&t.io, row.start);
    if (row.target.empty()) {
      EXPECT_EQ(1u, t.urls.size());
      EXPECT_EQ(OVRCH_E_PROTOCOL, r.rc);
      EXPECT_EQ("HTTP 302 from " + red(row.start), r.msg);
    } else {
      ASSERT_EQ(2u, t.urls.size());
      EXPECT_EQ(row.target, t.urls[1]);
      EXPECT_EQ(OVRCH_OK, r.rc) << r.msg;
      EXPECT_EQ("final", r.body);
    }
  }
}

// A target that is not an absolute http(s) URL, or that holds a control byte or a space,
// is never requested; the message names the requested URL, redacted, never the target.
TEST_F(Fetch, RedirectToARefusedUrlEndsTheFetch) {
  struct Row {
    const char *location;
    bool refused;
  } rows[] = {
      {"file:///etc/passwd", true},
      {"gopher://127.0.0.1:6379/_FLUSHALL", true},
      {"/a.m3u\r\nGET /admin HTTP/1.1\r\nHost: x", true},  // a forged request line
      {"ftp://h.example/x", true},
      {"http:///nohost", true},
      {"/a b.m3u", true},
      {"/tab\there", true},
      {"/esc\x1b[2J", true},
      {"/del\x7f", true},
      {"javascript://x.example/%0aalert(1)", true},
      {"HTTPS://b.example/ok?x=1", false},
      {"/fine.m3u?k=v", false},
      {"rel/fine.m3u", false},
  };
  const std::string start = "http://alice:Hunter2@a.example/d/list.m3u?token=T0psecret";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.location);
    test_transport t;
    t.fn = [&](const velmora_http_request *rq, long *st, char **) {
      if (t.urls.size() == 1)
        respond(rq, st, 301, {{"Location", row.location}}, "");
      else
        respond(rq, st, 200, {}, "final");
      return 0;
    };
    FetchResult r = do_fetch(&t.io, start);
    if (row.refused) {
      EXPECT_EQ(1u, t.urls.size());
      EXPECT_EQ(OVRCH_E_PROTOCOL, r.rc);
      EXPECT_EQ("redirect to a refused URL from " + red(start), r.msg);
      EXPECT_FALSE(r.has_body);
    } else {
      EXPECT_EQ(2u, t.urls.size());
      EXPECT_EQ(OVRCH_OK, r.rc) << r.msg;
    }
  }
  // The same through the scripted transport, on a later hop.
  velmora_fake_reset();
  script("http://h/a", 302, "Location: /b\n", "");
  script("http://h/b", 307, "Location: file:///etc/shadow\n", "");
  FetchResult r = do_fetch(fake_io(), "http://h/a");
  EXPECT_EQ(OVRCH_E_PROTOCOL, r.rc);
  EXPECT_EQ("redirect to a refused URL from http://h/a", r.msg);
  EXPECT_EQ(2u, velmora_fake_calls(nullptr, nullptr));
}

TEST_F(Fetch, LocationOfExactlyTheLimitIsFollowed) {
  test_transport t;
  const std::string loc = "http://b/" + std::string(2047 - 9, 'q');
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    respond(rq, st, t.urls.size() == 1 ? 307 : 200, {{"location", loc}}, "ok");
    return 0;
  };
  FetchResult r = do_fetch(&t.io, "http://a/p");
  ASSERT_EQ(2u, t.urls.size());
  EXPECT_EQ(loc, t.urls[1]);
  EXPECT_EQ(OVRCH_OK, r.rc);
}

TEST_F(Fetch, RedirectStatusesAndTheHopLimit) {
  for (long code : {301L, 302L, 303L, 307L, 308L}) {
    SCOPED_TRACE(code);
    velmora_fake_reset();
    oviptv_curl_reset();
    // Nine redirects in a row: u0 -> u1 -> ... -> u9.
    for (int i = 0; i < 9; i++)
      script("http://h/u" + std::to_string(i), code,
             "Location: http://h/u" + std::to_string(i + 1) + "\n", "");
    script("http://h/u9", 200, "", "end");
    FetchResult r = do_fetch(fake_io(), "http://h/u0");
    EXPECT_EQ(OVRCH_E_PROTOCOL, r.rc);
    EXPECT_EQ("HTTP " + std::to_string(code) + " from http://h/u0", r.msg);
    EXPECT_EQ(1u, velmora_fake_calls("GET", "http://h/u8"));
    EXPECT_EQ(0u, velmora_fake_calls("GET", "http://h/u9"));
    EXPECT_EQ(9u, velmora_fake_calls(nullptr, nullptr));
    // Eight are followed.
    r = do_fetch(fake_io(), "http://h/u1");
    EXPECT_EQ(OVRCH_OK, r.rc) << r.msg;
    EXPECT_EQ("end", r.body);
    EXPECT_EQ(2u, http_stats().requests);  // one per fetch, whatever the hops
  }
  for (long code : {300L, 305L, 306L}) {
    SCOPED_TRACE(code);
    velmora_fake_reset();
    script("http://h/a", code, "Location: http://h/b\n", "");
    EXPECT_EQ("HTTP " + std::to_string(code) + " from http://h/a", do_fetch(fake_io(), "http://h/a").msg);
    EXPECT_EQ(0u, velmora_fake_calls("GET", "http://h/b"));
  }
}

TEST_F(Fetch, RedirectWithoutLocationIsFinal) {
  script("http://h/a", 301, "Content-Length: 0\n", "moved");
  FetchResult r = do_fetch(fake_io(), "http://h/a");
  EXPECT_EQ(OVRCH_E_PROTOCOL, r.rc);
  EXPECT_EQ("HTTP 301 from http://h/a", r.msg);
  EXPECT_EQ(1u, velmora_fake_calls(nullptr, nullptr));
}

TEST_F(Fetch, ValidatorsBelongToTheRequestedUrlAndGoOnEveryHop) {
  script("http://h/a", 302, "Location: /b\n", "");
  script("http://h/b", 200, "ETag: tag-b\n", "B");
  ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), "http://h/a").rc);
  // Stored under /a, not under /b.
  script("http://h/b", 500, "", "");
  do_fetch(fake_io(), "http://h/b");
  EXPECT_EQ(std::vector<std::string>{kUA}, last_request().headers);
  script("http://h/b", 304, "", "");
  FetchResult r = do_fetch(fake_io(), "http://h/a");
  EXPECT_EQ((std::vector<std::string>{"If-None-Match: tag-b", kUA}), last_request().headers);
  EXPECT_EQ("http://h/b", last_request().url);
  ASSERT_EQ(OVRCH_OK, r.rc) << r.msg;
  EXPECT_EQ("B", r.body);
}

TEST_F(Fetch, StatusMapping) {
  struct Row {
    long code;
    int rc;
  } rows[] = {
      {200, OVRCH_OK},          {204, OVRCH_OK},           {299, OVRCH_OK},
      {199, OVRCH_E_PROTOCOL},  {300, OVRCH_E_PROTOCOL},   {100, OVRCH_E_PROTOCOL},
      {401, OVRCH_E_AUTH},      {403, OVRCH_E_AUTH},       {404, OVRCH_E_NOTFOUND},
      {410, OVRCH_E_NOTFOUND},  {429, OVRCH_E_RATE},       {0, OVRCH_E_NETWORK},
      {408, OVRCH_E_NETWORK},   {500, OVRCH_E_NETWORK},    {503, OVRCH_E_NETWORK},
      {599, OVRCH_E_NETWORK},   {400, OVRCH_E_PROTOCOL},   {402, OVRCH_E_PROTOCOL},
      {405, OVRCH_E_PROTOCOL},  {418, OVRCH_E_PROTOCOL},   {499, OVRCH_E_PROTOCOL},
      {600, OVRCH_E_PROTOCOL},  {-1, OVRCH_E_PROTOCOL},    {1000, OVRCH_E_PROTOCOL},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.rc, map_status(row.code));
    test_transport t;
    t.fn = [&](const velmora_http_request *rq, long *st, char **) {
      respond(rq, st, row.code, {}, "#EXTM3U\n");
      return 0;
    };
    FetchResult r = do_fetch(&t.io, "http://h/p?token=abc");
    EXPECT_EQ(row.rc, r.rc);
    if (row.rc == OVRCH_OK) {
      EXPECT_EQ("#EXTM3U\n", r.body);
    } else {
      EXPECT_FALSE(r.has_body);
      EXPECT_EQ("HTTP " + std::to_string(row.code) + " from http://h/p?<redacted>", r.msg);
    }
  }
}

TEST_F(Fetch, ErrorStatusesThroughTheScriptedTransport) {
  script("http://h/401", 401, "", "denied");
  EXPECT_EQ(OVRCH_E_AUTH, do_fetch(fake_io(), "http://h/401").rc);
  // An unscripted URL is a 404.
  FetchResult r = do_fetch(fake_io(), "http://h/none");
  EXPECT_EQ(OVRCH_E_NOTFOUND, r.rc);
  EXPECT_EQ("HTTP 404 from http://h/none", r.msg);
  EXPECT_EQ(0u, http_stats().validators_stored);
}

TEST_F(Fetch, EmptyBodies) {
  test_transport t;
  int mode = 0;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    if (mode == 0) respond(rq, st, 200, {{"ETag", "e"}}, "");  // no on_body call at all
    if (mode == 1) respond(rq, st, 200, {}, std::string("\0abc", 4));
    return 0;
  };
  FetchResult r = do_fetch(&t.io, "http://u:secret@h/p");
  EXPECT_EQ(OVRCH_E_PROTOCOL, r.rc);
  EXPECT_EQ("empty body from http://h/p", r.msg);
  EXPECT_EQ(0u, http_stats().validators_stored);
  // A body starting with NUL is handed over as an empty C string.
  mode = 1;
  r = do_fetch(&t.io, "http://h/p");
  EXPECT_EQ(OVRCH_OK, r.rc);
  EXPECT_EQ(0u, r.len);
}

// Serves `total` bytes of 'a' in 1 MiB chunks from one buffer, without allocating a copy.
struct BigBody {
  static constexpr size_t kChunk = 1u << 20;
  std::vector<char> chunk = std::vector<char>(kChunk, 'a');
  size_t offered = 0, accepted = 0;
  bool stopped = false;
  int serve(const velmora_http_request *rq, long *st, long code, size_t total) {
    *st = code;
    rq->on_header(rq->user, ":status", std::to_string(code).c_str());
    offered = accepted = 0;
    stopped = false;
    while (offered < total) {
      size_t k = std::min(kChunk, total - offered);
      offered += k;
      if (rq->on_body(rq->user, chunk.data(), k)) {
        stopped = true;
        break;
      }
      accepted += k;
    }
    return 0;
  }
};

TEST_F(Fetch, SixtyFourMebibyteLimit) {
  const size_t limit = 67108864;
  BigBody big;
  test_transport t;
  size_t total = 0;
  long code = 200;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    return big.serve(rq, st, code, total);
  };
  total = limit;
  {
    char emsg[OVIPTV_EMSG_SIZE] = "";
    char *body = nullptr;
    size_t len = 0;
    ASSERT_EQ(OVRCH_OK, fetch(&t.io, "http://h/big", &body, &len, emsg, sizeof emsg)) << emsg;
    EXPECT_EQ(limit, len);
    EXPECT_FALSE(big.stopped);
    EXPECT_EQ('a', body[limit - 1]);
    EXPECT_EQ('\0', body[limit]);
    free(body);
  }
  total = limit + 1;
  FetchResult r = do_fetch(&t.io, "http://h/big?sig=zz");
  EXPECT_EQ(OVRCH_E_PROTOCOL, r.rc);
  EXPECT_EQ("body exceeds 64 MiB from http://h/big?<redacted>", r.msg);
  EXPECT_TRUE(big.stopped);  // delivery was asked to stop
  EXPECT_EQ(limit, big.accepted);
  // The limit does not hide an error status.
  code = 404;
  r = do_fetch(&t.io, "http://h/big");
  EXPECT_EQ(OVRCH_E_NOTFOUND, r.rc);
  EXPECT_EQ("HTTP 404 from http://h/big", r.msg);
}

TEST_F(Fetch, BodyInPiecesGivesTheSameResult) {
  std::string body = "#EXTM3U\n";
  for (int i = 0; i < 300; i++)
    body += "#EXTINF:-1,Ch " + std::to_string(i) + "\nhttp://s/" + std::to_string(i) + "\n";
  ASSERT_GT(body.size(), 65536u / 8);
  std::string big(200000, 'b');  // crosses the first capacity doubling
  for (const std::string &payload : {body, big}) {
    for (size_t chunk : {1u, 7u, 64u, 0u}) {
      SCOPED_TRACE(chunk);
      oviptv_curl_reset();
      test_transport t;
      t.fn = [&](const velmora_http_request *rq, long *st, char **) {
        respond(rq, st, 200, {{"ETag", "\"t\""}}, payload, chunk);
        return 0;
      };
      FetchResult r = do_fetch(&t.io, "http://h/p");
      ASSERT_EQ(OVRCH_OK, r.rc);
      EXPECT_EQ(payload, r.body);
      EXPECT_EQ(1u, http_stats().validators_stored);
      // The remembered copy is the whole body too.
      t.fn = [&](const velmora_http_request *rq, long *st, char **) {
        respond(rq, st, 304, {}, "");
        return 0;
      };
      r = do_fetch(&t.io, "http://h/p");
      ASSERT_EQ(OVRCH_OK, r.rc);
      EXPECT_EQ(payload, r.body);
    }
  }
}

TEST_F(Fetch, TransportFailureMessagesAreRedacted) {
  const std::string url =
      "https://alice:Pa55word@example.com:8443/path/list.m3u?token=T0KEN123&sig=S1gVal#frag";
  const std::string r = "https://example.com:8443/path/list.m3u?<redacted>";
  struct Row {
    std::string transport_text;
    std::string expected;  // redacted transport text
  } rows[] = {
      {"could not connect to " + url, "could not connect to " + r},
      {"auth alice:Pa55word refused", "auth <redacted> refused"},
      {"password Pa55word wrong", "password <redacted> wrong"},
      {"query token=T0KEN123&sig=S1gVal#frag dropped", "query <redacted> dropped"},
      {"values T0KEN123 and S1gVal", "values <redacted> and <redacted>"},
      {"fragment frag", "<redacted>ment <redacted>"},  // the fragment is a secret of its own
      {"plain failure", "plain failure"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.transport_text);
    velmora_fake_reset();
    oviptv_curl_reset();
    ASSERT_EQ(0, velmora_fake_fail("GET", url.c_str(), row.transport_text.c_str()));
    FetchResult res = do_fetch(fake_io(), url);
    EXPECT_EQ(OVRCH_E_NETWORK, res.rc);
    EXPECT_FALSE(res.has_body);
    EXPECT_EQ("network: " + row.expected + " (" + r + ")", res.msg);
    EXPECT_EQ(1u, http_stats().transport_errors);
    EXPECT_EQ(1u, http_stats().requests);
  }
}

TEST_F(Fetch, TransportFailureDetails) {
  test_transport t;
  std::string text;
  bool give_text = true;
  t.fn = [&](const velmora_http_request *, long *, char **err) {
    *err = give_text ? velmora_strdup(text.c_str()) : nullptr;
    return -7;
  };
  // No text from the transport.
  give_text = false;
  FetchResult r = do_fetch(&t.io, "http://h/p");
  EXPECT_EQ("network: transport failure (http://h/p)", r.msg);
  EXPECT_EQ(0, t.frees);
  // A long text is cut to 255 bytes and released with the transport's own free_buf.
  give_text = true;
  text = std::string(1000, 'x');
  r = do_fetch(&t.io, "http://h/p");
  EXPECT_EQ(OVRCH_E_NETWORK, r.rc);
  EXPECT_EQ("network: " + std::string(255, 'x') + " (http://h/p)", r.msg);
  EXPECT_EQ(1, t.frees);
  // A failure on a redirect hop redacts that hop's URL.
  int n = 0;
  t.fn = [&](const velmora_http_request *rq, long *st, char **err) {
    if (n++ == 0) {
      respond(rq, st, 302, {{"Location", "/next?k=hopsecret"}}, "");
      return 0;
    }
    *err = velmora_strdup((std::string("failed: ") + rq->url).c_str());
    return -1;
  };
  r = do_fetch(&t.io, "http://h/first");
  EXPECT_EQ("network: failed: http://h/first (http://h/first)", r.msg);
  EXPECT_EQ(std::string::npos, r.msg.find("hopsecret"));
  EXPECT_EQ(3u, http_stats().transport_errors);
}

TEST_F(Fetch, ErrorTextReturnedWithASuccessIsReleased) {
  test_transport t;
  t.fn = [&](const velmora_http_request *rq, long *st, char **err) {
    *err = velmora_strdup("note");
    respond(rq, st, 200, {}, "body");
    return 0;
  };
  EXPECT_EQ(OVRCH_OK, do_fetch(&t.io, "http://h/p").rc);
  EXPECT_EQ(1, t.frees);
}

TEST_F(Fetch, ReplaceAll) {
  struct Row {
    const char *src, *needle, *repl, *out;
  } rows[] = {
      {"aXbXc", "X", "--", "a--b--c"},
      {"aaaa", "aa", "b", "bb"},  // left to right, no overlap
      {"abc", "", "z", "abc"},    // empty needle copies
      {"abc", "abcd", "z", "abc"},
  };
  for (const Row &row : rows) {
    char out[256];
    replace_all(row.src, row.needle, row.repl, out, sizeof out);
    EXPECT_STREQ(row.out, out);
  }
  // The output stops at 255 bytes, cutting a replacement that does not fit.
  std::string src(250, 'a');
  src += "XY";
  char out[256];
  replace_all(src.c_str(), "X", "0123456789", out, sizeof out);
  EXPECT_EQ(std::string(250, 'a') + "01234", out);
}

TEST_F(Fetch, RedactMessageCases) {
  struct Row {
    const char *url, *msg, *out;
  } rows[] = {
      // User info without password; the "@" must stand after the first character.
      {"http://bob@h/p", "bob says", "<redacted> says"},
      {"http://@h/p", "@h", "@h"},
      {"http://a:@h/p", "a: x", "<redacted> x"},  // no password after ":"
      // The last "@" of the authority wins; an "@" in the path is not user info.
      {"http://x@y:pw@h/p", "x@y:pw and pw", "<redacted> and <redacted>"},
      {"http://h/p@q", "p@q", "p@q"},
      // Fragment only; pieces without "=" are not values.
      {"http://h/p#a=b", "a=b b", "<redacted> <redacted>"},
      {"http://h/p?flag&k=", "flag k=", "flag k="},
      {"http://h/p?", "?", "?"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.url);
    char out[256];
    redact_message(row.msg, row.url, "RED", out, sizeof out);
    EXPECT_STREQ(row.out, out);
  }
}

TEST_F(Fetch, FullValidatorTableReplacesTheLeastRecentlyUsed) {
  auto u = [](int i) { return "http://h/v" + std::to_string(i); };
  for (int i = 0; i < 8; i++) {
    script(u(i), 200, "ETag: e" + std::to_string(i) + "\n", "b" + std::to_string(i));
    ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), u(i)).rc);
  }
  // A 304 reuses v0, so v1 is now the oldest.
  script(u(0), 304, "", "");
  ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), u(0)).rc);
  script(u(8), 200, "ETag: e8\n", "b8");
  ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), u(8)).rc);
  EXPECT_EQ(9u, http_stats().validators_stored);
  for (int i = 0; i <= 8; i++) {
    SCOPED_TRACE(i);
    script(u(i), 503, "", "");  // an error changes nothing in the table
    do_fetch(fake_io(), u(i));
    std::vector<std::string> want = {kUA};
    if (i != 1) want.insert(want.begin(), "If-None-Match: e" + std::to_string(i));
    EXPECT_EQ(want, last_request().headers);
  }
}

// Remembered bodies share one byte budget: the least recently used go first, and a URL whose
// body is gone is fetched without conditional headers.
TEST_F(Fetch, RememberedBodiesStayWithinTheirBudget) {
  struct Budget {
    size_t was;
    explicit Budget(size_t b) : was(oviptv::g_val_budget) { oviptv::g_val_budget = b; }
    ~Budget() { oviptv::g_val_budget = was; }
  } budget(1000);
  auto u = [](int i) { return "http://h/b" + std::to_string(i); };
  auto conditional = [&](int i) {
    script(u(i), 304, "", "");
    FetchResult r = do_fetch(fake_io(), u(i));
    return last_request().headers.size() == 2 && r.rc == OVRCH_OK;
  };
  for (int i = 0; i < 3; i++) {
    script(u(i), 200, "ETag: e\n", std::string(400, static_cast<char>('a' + i)));
    ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), u(i)).rc);
  }
  // 1200 bytes do not fit 1000: b0, the oldest, is forgotten.
  EXPECT_FALSE(conditional(0));
  EXPECT_TRUE(conditional(2));
  EXPECT_TRUE(conditional(1));  // b1 is now the most recent, b2 the oldest
  // 600 more: b2 goes, and 400 + 600 fill the budget exactly.
  script(u(3), 200, "ETag: e\n", std::string(600, 'd'));
  ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), u(3)).rc);
  EXPECT_FALSE(conditional(2));
  EXPECT_TRUE(conditional(1));
  EXPECT_TRUE(conditional(3));
  // A body larger than the whole budget is not remembered, and displaces nothing.
  script(u(4), 200, "ETag: e\n", std::string(1001, 'e'));
  ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), u(4)).rc);
  EXPECT_FALSE(conditional(4));
  EXPECT_TRUE(conditional(1));
  EXPECT_TRUE(conditional(3));
}

TEST_F(Fetch, ValidatorThatCannotBeSentIsLeftOut) {
  const std::string lm = "Thu, 01 Jan 2015 00:00:00 GMT";
  struct Row {
    const char *what;
    std::string etag;
    bool sent;
  } rows[] = {
      {"tab", "a\tb", false},
      {"longest line that fits", std::string(512 - 1 - 15, 'e'), true},
      {"one byte too long", std::string(512 - 15, 'e'), false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    oviptv_curl_reset();
    test_transport t;
    t.fn = [&](const velmora_http_request *rq, long *st, char **) {
      respond(rq, st, 200, {{"ETag", row.etag}, {"Last-Modified", lm}}, "x");
      return 0;
    };
    ASSERT_EQ(OVRCH_OK, do_fetch(&t.io, "http://h/p").rc);
    ASSERT_EQ(OVRCH_OK, do_fetch(&t.io, "http://h/p").rc);
    std::vector<std::string> want = {"If-Modified-Since: " + lm, kUA};
    if (row.sent) want.insert(want.begin(), "If-None-Match: " + row.etag);
    EXPECT_EQ(want, t.sent_headers[1]);
  }
}

TEST_F(Fetch, CapturedHeadersAreBounded) {
  // Eight Last-Modified pairs take 8 * (13 + 490 + 2) = 4040 of the 4096 bytes; a ninth is
  // dropped whole. An ETag pair of 4 + 50 + 2 bytes then fills the block exactly.
  auto lmv = [](char c) { return std::string(490, c); };
  struct Row {
    size_t etag_len;
    bool captured;
  } rows[] = {{50, true}, {51, false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.etag_len);
    oviptv_curl_reset();
    Headers hs;
    for (int i = 0; i < 9; i++) hs.push_back({"Last-Modified", lmv(char('a' + i))});
    hs.push_back({"ETag", std::string(row.etag_len, 'e')});
    test_transport t;
    t.fn = [&](const velmora_http_request *rq, long *st, char **) {
      respond(rq, st, t.urls.size() == 1 ? 200 : 500, hs, "x");
      return 0;
    };
    ASSERT_EQ(OVRCH_OK, do_fetch(&t.io, "http://h/p").rc);
    do_fetch(&t.io, "http://h/p");
    std::vector<std::string> want = {"If-Modified-Since: " + lmv('h'), kUA};
    if (row.captured) want.insert(want.begin(), "If-None-Match: " + std::string(row.etag_len, 'e'));
    EXPECT_EQ(want, t.sent_headers[1]);
  }
  // A Location that no longer fits is not seen: the redirect is final.
  Headers hs;
  for (int i = 0; i < 8; i++) hs.push_back({"Last-Modified", lmv('a')});
  hs.push_back({"Location", "/" + std::string(60, 'L')});
  test_transport r;
  r.fn = [&](const velmora_http_request *rq, long *st, char **) {
    respond(rq, st, 302, hs, "");
    return 0;
  };
  EXPECT_EQ("HTTP 302 from http://h/p", do_fetch(&r.io, "http://h/p").msg);
  EXPECT_EQ(1u, r.urls.size());
}

TEST_F(Fetch, OverlongUrlIsRefusedBeforeAnyRequest) {
  const std::string base = "http://user:hunter2@h/";
  std::string ok_url = base + std::string(2047 - base.size(), 'p');
  script(ok_url, 200, "", "fine");
  FetchResult r = do_fetch(fake_io(), ok_url);
  EXPECT_EQ(OVRCH_OK, r.rc) << r.msg;
  EXPECT_EQ(ok_url, last_request().url);  // requested whole

  for (size_t extra : {0u, 1u, 5000u}) {
    std::string url = base + std::string(2048 - base.size() + extra, 'p') + "?tok=qv";
    uint64_t calls = velmora_fake_calls(nullptr, nullptr);
    oviptv_http_stats before = http_stats();
    r = do_fetch(fake_io(), url);
    EXPECT_EQ(OVRCH_E_CONFIG, r.rc);
    EXPECT_FALSE(r.has_body);
    std::string head = "URL too long (" + std::to_string(url.size()) + " bytes, limit 2047): ";
    ASSERT_EQ(head, r.msg.substr(0, head.size()));
    EXPECT_EQ((head + red(url)).substr(0, OVIPTV_EMSG_SIZE - 1), r.msg);
    EXPECT_EQ(std::string::npos, r.msg.find("hunter2"));
    EXPECT_EQ(calls, velmora_fake_calls(nullptr, nullptr));
    EXPECT_EQ(before.requests, http_stats().requests);
  }
}

TEST_F(Fetch, NoTransportBehindTheBackend) {
  FetchResult r = do_fetch(nullptr, "http://u:p@h/p?x=1");
  EXPECT_EQ(OVRCH_E_NOTSUPPORTED, r.rc);
  EXPECT_EQ("the velmora_io carries no velmora_http transport (http://h/p?<redacted>)", r.msg);
  uint32_t other = 0x12345678u;
  velmora_io io{&other, nullptr, nullptr, nullptr};
  EXPECT_EQ(OVRCH_E_NOTSUPPORTED, do_fetch(&io, "http://h/p").rc);
  EXPECT_EQ(nullptr, http_of(nullptr));
  EXPECT_EQ(0u, http_stats().requests);
}

TEST_F(Fetch, StatsAndReset) {
  script("http://h/a", 200, "ETag: x\n", "a");
  ASSERT_EQ(OVRCH_OK, do_fetch(fake_io(), "http://h/a").rc);
  oviptv_curl_reset();
  oviptv_http_stats s = http_stats();
  EXPECT_EQ(0u, s.requests + s.not_modified + s.validators_stored + s.transport_errors);
  do_fetch(fake_io(), "http://h/a");
  EXPECT_EQ(std::vector<std::string>{kUA}, last_request().headers);  // validators gone
}

// Secrets of generated URLs never survive into any fetch message.
TEST_F(Fetch, GeneratedSecretsNeverReachAMessage) {
  std::mt19937 rng(20240611);
  const char alnum[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  auto token = [&](size_t n) {
    std::string s = "Q";
    for (size_t i = 0; i < n; i++) s += alnum[rng() % (sizeof alnum - 1)];
    return s;
  };
  for (int iter = 0; iter < 300; iter++) {
    SCOPED_TRACE(iter);
    velmora_fake_reset();
    oviptv_curl_reset();
    std::string user = token(4 + rng() % 8), pass = token(6 + rng() % 10);
    std::vector<std::string> secrets = {pass};
    std::string url = std::string(rng() % 2 ? "https" : "http") + "://" + user + ":" + pass +
                      "@host" + std::to_string(iter) + ".example";
    if (rng() % 2) url += ":" + std::to_string(1000 + rng() % 9000);
    url += "/p/" + token(3) + ".m3u?";
    int nq = 1 + rng() % 4;
    for (int q = 0; q < nq; q++) {
      std::string v = token(5 + rng() % 20);
      secrets.push_back(v);
      url += (q ? "&" : "") + std::string("k") + std::to_string(q) + "=" + v;
    }
    if (rng() % 3 == 0) {
      std::string f = token(6);
      url += "#frag=" + f;
      secrets.push_back(f);
    }
    std::string text;
    switch (rng() % 4) {
      case 0: text = "cannot reach " + url; break;
      case 1: text = "user " + user + ":" + pass + " rejected at " + url.substr(0, url.find('?'));
              break;
      case 2: text = "bad values " + secrets.back() + "," + secrets[1]; break;
      default: text = "x"; break;
    }
    std::vector<std::string> msgs;
    velmora_fake_fail("GET", url.c_str(), text.c_str());
    msgs.push_back(do_fetch(fake_io(), url).msg);
    script(url, 400 + rng() % 200, "", "");
    msgs.push_back(do_fetch(fake_io(), url).msg);
    script(url, 301, "", "");
    msgs.push_back(do_fetch(fake_io(), url).msg);
    msgs.push_back(do_fetch(nullptr, url).msg);
    msgs.push_back(do_fetch(fake_io(), url + std::string(2048, 'z')).msg);
    for (const std::string &m : msgs) {
      ASSERT_FALSE(m.empty());
      for (const std::string &s : secrets) EXPECT_EQ(std::string::npos, m.find(s)) << m;
    }
  }
}

// The fetch for the cache, with the charset it hands on.
struct Shared {
  int rc;
  std::string body, charset;
  uint64_t hash;
};

Shared do_fetch_shared(const velmora_io *io, const std::string &url) {
  char emsg[OVIPTV_EMSG_SIZE] = "";
  oviptv_fetched f;
  Shared r{oviptv::fetch_shared(io, url.c_str(), &f, emsg, sizeof emsg), "", "", 0};
  if (r.rc == OVRCH_OK) {
    r.body.assign(f.body, f.len);
    r.charset = f.charset;
    r.hash = f.hash;
    oviptv::fetch_release(&f);
  }
  return r;
}

// The text a body's hash covers: up to its first NUL, or all of it after a UTF-16 mark.
std::string text_of(const std::string &b) {
  bool utf16 = b.size() >= 2 && ((b[0] == '\xFF' && b[1] == '\xFE') ||
                                 (b[0] == '\xFE' && b[1] == '\xFF'));
  return utf16 ? b : b.substr(0, b.find('\0'));
}

// A new body after a remembered one is compared with it while the two agree and hashed from
// where they part: its hash and length are always those of its own text, and the same body
// keeps the remembered hash. Rows differ at the start, at a 64 KiB chunk boundary of the
// scripted transport, at the end, in length, and around NULs.
TEST_F(Fetch, NewBodyAfterARememberedOneHashesItsOwnText) {
  std::string base(200000, '\0');
  for (size_t i = 0; i < base.size(); i++) base[i] = (char)('a' + (i * 7919) % 26);
  auto with = [&](size_t at, char c) {
    std::string b = base;
    b[at] = c;
    return b;
  };
  std::string utf16 = "\xFF\xFE" + std::string("a\0b\0c\0", 6) + base.substr(0, 70000);
  struct Row {
    const char *what;
    std::string first, second;
  } rows[] = {
      {"same", base, base},
      {"first byte", base, with(0, '#')},
      {"last byte of a chunk", base, with(65535, '#')},
      {"first byte of a chunk", base, with(65536, '#')},
      {"last byte", base, with(base.size() - 1, '#')},
      {"one byte longer", base, base + "z"},
      {"one byte shorter", base, base.substr(0, base.size() - 1)},
      {"a NUL ends the new text", base, with(100000, '\0')},
      {"the same text before a NUL", with(100000, '\0'), with(100000, '\0') + "tail"},
      {"the old text ended at a NUL", with(100000, '\0'), base},
      {"UTF-16, same", utf16, utf16},
      {"UTF-16, differs after a NUL", utf16, utf16.substr(0, 5) + "x" + utf16.substr(6)},
      {"short", "#EXTM3U\n", "#EXTM3U\r"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    oviptv_curl_reset();
    velmora_fake_set("GET", "http://h/p", 200, "ETag: \"1\"\n", r.first.data(), r.first.size());
    Shared a = do_fetch_shared(fake_io(), "http://h/p");
    ASSERT_EQ(OVRCH_OK, a.rc);
    velmora_fake_set("GET", "http://h/p", 200, "ETag: \"2\"\n", r.second.data(), r.second.size());
    Shared b = do_fetch_shared(fake_io(), "http://h/p");
    ASSERT_EQ(OVRCH_OK, b.rc);
    const std::string t = text_of(r.second);
    EXPECT_EQ(t.size(), b.body.size());
    EXPECT_EQ(oviptv_fnv1a(t.data(), t.size(), OVIPTV_FNV_BASIS), b.hash);
    // And the body remembered now carries its own hash for the next comparison.
    velmora_fake_set("GET", "http://h/p", 304, "", "", 0);
    Shared c = do_fetch_shared(fake_io(), "http://h/p");
    ASSERT_EQ(OVRCH_OK, c.rc);
    EXPECT_EQ(b.hash, c.hash);
  }
}

// Content-Length only sizes the first buffer: whatever it says (too small, too large, beyond
// the limit, malformed), the body is exactly the bytes that arrived.
TEST_F(Fetch, ContentLengthIsOnlyAHint) {
  std::string body = "#EXTM3U\n";
  while (body.size() < 300000)
    body += "#EXTINF:-1,x\nhttp://s/" + std::to_string(body.size()) + "\n";
  const char *values[] = {"",         "0",        "1",       "65535",
                          "65536",    "299999",   "300000",  "300001",
                          "67108864", "67108865", "99999999999999999999999",
                          "-5",       "12x",      " 300000 ", "3e5"};
  for (const char *v : values) {
    for (size_t len : {body.size(), (size_t)10, (size_t)70000}) {
      SCOPED_TRACE(std::string("Content-Length: ") + v + ", " + std::to_string(len) + " bytes");
      oviptv_curl_reset();
      std::string hdr = std::string("Content-Length: ") + v + "\nETag: \"c\"\n";
      ASSERT_EQ(0, velmora_fake_set("GET", "http://h/p", 200, hdr.c_str(), body.data(), len));
      Shared f = do_fetch_shared(fake_io(), "http://h/p");
      ASSERT_EQ(OVRCH_OK, f.rc);
      EXPECT_EQ(body.substr(0, len), f.body);
      EXPECT_EQ(oviptv_fnv1a(body.data(), len, OVIPTV_FNV_BASIS), f.hash);
    }
  }
}

// Large bodies reuse the buffer of the last large remembered body let go: each one fetched is
// exactly its own bytes, ended where it ends, whatever the buffer held before (a shorter body
// after a longer one, announced or not).
TEST_F(Fetch, LargeBodiesInAReusedBufferAreTheirOwn) {
  auto body = [](size_t n, char fill) {
    std::string b = "#EXTM3U\n";
    b.resize(n, fill);
    return b;
  };
  struct Row {
    size_t n;
    char fill;
    bool announced;
  } rows[] = {{20u << 20, 'a', true}, {20u << 20, 'b', false}, {17u << 20, 'c', true},
              {18u << 20, 'd', false}, {(17u << 20) + 5, 'e', false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.n) + " bytes of " + r.fill);
    const std::string b = body(r.n, r.fill);
    std::string hdr = std::string("ETag: \"") + r.fill + "\"\n";
    if (r.announced) hdr += "Content-Length: " + std::to_string(r.n) + "\n";
    ASSERT_EQ(0, velmora_fake_set("GET", "http://h/big", 200, hdr.c_str(), b.data(), b.size()));
    Shared f = do_fetch_shared(fake_io(), "http://h/big");
    ASSERT_EQ(OVRCH_OK, f.rc);
    ASSERT_EQ(b.size(), f.body.size());
    EXPECT_TRUE(f.body == b);
    EXPECT_EQ(oviptv_fnv1a(b.data(), b.size(), OVIPTV_FNV_BASIS), f.hash);
  }
}

TEST_F(Fetch, ContentTypeCharset) {
  struct Row {
    const char *value, *charset;
  } rows[] = {
      {"text/plain; charset=windows-1251", "windows-1251"},
      {"audio/x-mpegurl;charset=\"KOI8-R\"", "KOI8-R"},
      {"text/plain; CharSet=gbk; format=flowed", "gbk"},
      {"text/plain; format=flowed;charset=big5", "big5"},
      {"text/plain ; charset = cp1251 ", "cp1251"},
      {"text/plain; name=\"a;charset=x\"; charset=latin1", "latin1"},  // ';' inside quotes
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset=utf-8; charset=gbk", "utf-8"},  // the first one counts
      {"text/plain", ""},
      {"", ""},
      {"text/plain; charset=", ""},
      {"text/plain; charset=\"\"", ""},
      {"text/plain; charset=\"gbk", ""},  // unterminated quote
      {"text/plain; xcharset=gbk", ""},
      {"text/plain; charset", ""},
      {"charset=gbk", ""},  // no parameter without the media type before it
      {"text/plain; charset=\"g b\"", ""},  // no converter name holds a space
      {"text/plain; charset=\"gb\x01k\"", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.value);
    oviptv_curl_reset();
    script("http://h/p", 200, std::string("Content-Type: ") + r.value + "\n", "#EXTM3U\n");
    Shared f = do_fetch_shared(fake_io(), "http://h/p");
    ASSERT_EQ(OVRCH_OK, f.rc);
    EXPECT_EQ(r.charset, f.charset);
  }
  std::string longest(OVIPTV_CHARSET_CAP - 1, 'c'), over(OVIPTV_CHARSET_CAP, 'c');
  script("http://h/p", 200, "Content-Type: text/plain; charset=" + longest + "\n", "x");
  EXPECT_EQ(longest, do_fetch_shared(fake_io(), "http://h/p").charset);
  script("http://h/p", 200, "Content-Type: text/plain; charset=" + over + "\n", "x");
  EXPECT_EQ("", do_fetch_shared(fake_io(), "http://h/p").charset);
}

// The final response declares the charset; a 304 answers with the one remembered with the body.
TEST_F(Fetch, CharsetOfTheFinalResponseAndOfTheRememberedBody) {
  test_transport t;
  int mode = 0;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    std::string u = rq->url;
    if (u == "http://h/a")
      respond(rq, st, 302, {{"Location", "/b"}, {"Content-Type", "text/html; charset=gbk"}}, "");
    else if (mode == 0)
      respond(rq, st, 200, {{"ETag", "\"1\""}, {"Content-Type", "text/plain; charset=iso-8859-1"},
                            {"content-type", "text/plain; charset=windows-1251"}}, "#EXTM3U\n");
    else
      respond(rq, st, 304, {{"Content-Type", "text/plain; charset=utf-8"}}, "");
    return 0;
  };
  Shared f = do_fetch_shared(&t.io, "http://h/a");
  ASSERT_EQ(OVRCH_OK, f.rc);
  EXPECT_EQ("windows-1251", f.charset);  // the last Content-Type of the final response
  mode = 1;
  f = do_fetch_shared(&t.io, "http://h/a");
  ASSERT_EQ(OVRCH_OK, f.rc);
  EXPECT_EQ("#EXTM3U\n", f.body);
  EXPECT_EQ("windows-1251", f.charset);
  // A response without a Content-Type declares nothing.
  mode = 0;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    respond(rq, st, 200, {}, "#EXTM3U\n");
    return 0;
  };
  EXPECT_EQ("", do_fetch_shared(&t.io, "http://h/c").charset);
}

// A body that opens with a UTF-16 mark is text all the way, NULs included: it keeps its whole
// length through the fetch, the hash and the remembered copy, however it arrives. Any other
// body still ends at its first NUL.
TEST_F(Fetch, Utf16BodiesKeepTheirNuls) {
  const std::string le("\xFF\xFE#\0E\0X\0T\0M\0" "3\0U\0\n\0", 18);
  const std::string be("\xFE\xFF\0#\0E\0X\0T\0M\0" "3\0U\0\n", 18);
  struct Row {
    std::string body;
    size_t len;
  } rows[] = {
      {le, le.size()},
      {be, be.size()},
      {std::string("\xFF\xFE\0\0", 4), 4},
      {std::string("\xFF\0\xFE\0", 4), 1},  // no mark: the NUL ends it
      {std::string("\xFE\0", 2), 1},
      {std::string("\0\xFF\xFE", 3), 0},
      {std::string("ab\0\xFF\xFE\0", 6), 2},
      {std::string("\xFF\xFE", 2), 2},
  };
  for (const Row &r : rows) {
    for (size_t chunk : {1u, 2u, 3u, 0u}) {
      SCOPED_TRACE(testing::Message() << "row " << (&r - rows) << " chunk " << chunk);
      oviptv_curl_reset();
      test_transport t;
      long code = 200;
      t.fn = [&](const velmora_http_request *rq, long *st, char **) {
        respond(rq, st, code, {{"ETag", "\"u\""}}, code == 200 ? r.body : "", chunk);
        return 0;
      };
      const std::string want = r.body.substr(0, r.len);
      Shared f = do_fetch_shared(&t.io, "http://h/u16");
      ASSERT_EQ(OVRCH_OK, f.rc);
      EXPECT_EQ(want, f.body);
      EXPECT_EQ(fnv(want), f.hash);
      code = 304;
      f = do_fetch_shared(&t.io, "http://h/u16");
      ASSERT_EQ(OVRCH_OK, f.rc);
      EXPECT_EQ(want, f.body);
      EXPECT_EQ(fnv(want), f.hash);
      FetchResult c = do_fetch(&t.io, "http://h/u16");  // the caller's own copy
      ASSERT_EQ(OVRCH_OK, c.rc);
      EXPECT_EQ(want, c.body);
    }
  }
}

// Each hop starts from nothing: validators and body of a redirect response are dropped.
TEST_F(Fetch, RedirectResponseLeavesNothingForTheFinalOne) {
  test_transport t;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    if (t.urls.size() == 1)
      respond(rq, st, 302,
             {{"ETag", "hop-tag"}, {"Last-Modified", "hop-date"}, {"Location", "/final"}},
             "redirect page body");
    else if (t.urls.size() == 2)
      respond(rq, st, 200, {}, "#EXTM3U\n");
    else
      respond(rq, st, 500, {}, "");
    return 0;
  };
  FetchResult g = do_fetch(&t.io, "http://h/start");
  ASSERT_EQ(OVRCH_OK, g.rc) << g.msg;
  EXPECT_EQ("#EXTM3U\n", g.body);
  EXPECT_EQ(0u, http_stats().validators_stored);
  do_fetch(&t.io, "http://h/start");
  EXPECT_EQ(std::vector<std::string>{kUA}, t.last());
}

// Only a good response (2xx with a body within the limit) or a 304 touches the table.
TEST_F(Fetch, OnlyAGoodResponseReplacesAValidator) {
  const std::string url = "http://h/list";
  struct Row {
    const char *what;
    std::function<int(const velmora_http_request *, long *, char **)> second;
    int rc;
    std::string msg;
  } rows[] = {
      {"2xx with validators but no body",
       [](const velmora_http_request *rq, long *st, char **) {
         respond(rq, st, 200, {{"ETag", "e2"}}, "");
         return 0;
       },
       OVRCH_E_PROTOCOL, "empty body from http://h/list"},
      {"error status with validators",
       [](const velmora_http_request *rq, long *st, char **) {
         respond(rq, st, 503, {{"ETag", "e3"}, {"Last-Modified", "d3"}}, "busy");
         return 0;
       },
       OVRCH_E_NETWORK, "HTTP 503 from http://h/list"},
      {"transport failure after the headers",
       [](const velmora_http_request *rq, long *st, char **err) {
         respond(rq, st, 200, {{"ETag", "e4"}}, "partial");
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
    test_transport t;
    int n = 0;
    t.fn = [&](const velmora_http_request *rq, long *st, char **err) {
      n++;
      if (n == 1) {
        respond(rq, st, 200, {{"ETag", "e1"}}, "one");
        return 0;
      }
      if (n == 2) return row.second(rq, st, err);
      respond(rq, st, 304, {}, "");
      return 0;
    };
    ASSERT_EQ(OVRCH_OK, do_fetch(&t.io, url).rc);
    FetchResult bad = do_fetch(&t.io, url);
    EXPECT_EQ(row.rc, bad.rc);
    EXPECT_EQ(row.msg, bad.msg);
    EXPECT_FALSE(bad.has_body);
    FetchResult again = do_fetch(&t.io, url);
    EXPECT_EQ((std::vector<std::string>{"If-None-Match: e1", kUA}), t.last());
    ASSERT_EQ(OVRCH_OK, again.rc) << again.msg;
    EXPECT_EQ("one", again.body);
    EXPECT_EQ(1u, http_stats().validators_stored);
  }
}

// A new good response for a URL already in a full table takes that URL's own slot.
TEST_F(Fetch, RestoringAUrlInAFullTableEvictsNoOther) {
  auto u = [](int i) { return "http://h/v" + std::to_string(i); };
  for (int i = 0; i < 8; i++) {
    std::string hdr = "ETag: e" + std::to_string(i) + "\n";
    ASSERT_EQ(0, velmora_fake_set("GET", u(i).c_str(), 200, hdr.c_str(), "b", 1));
    ASSERT_EQ(OVRCH_OK, do_fetch(oviptv_io_fake(), u(i)).rc);
  }
  ASSERT_EQ(0, velmora_fake_set("GET", u(5).c_str(), 200, "ETag: new5\n", "c", 1));
  ASSERT_EQ(OVRCH_OK, do_fetch(oviptv_io_fake(), u(5)).rc);
  EXPECT_EQ(9u, http_stats().validators_stored);
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(0, velmora_fake_set("GET", u(i).c_str(), 304, nullptr, "", 0));
    FetchResult g = do_fetch(oviptv_io_fake(), u(i));
    ASSERT_EQ(OVRCH_OK, g.rc) << g.msg;
    EXPECT_EQ(i == 5 ? "c" : "b", g.body);
  }
  EXPECT_EQ(8u, http_stats().not_modified);
}

// The body is a C string from the fetch on: its length, the remembered copy and the 304 answer
// all stop at the first NUL; a body sent with a 304 is ignored.
TEST_F(Fetch, BodyStopsAtTheFirstNul) {
  test_transport t;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    if (t.urls.size() == 1)
      respond(rq, st, 200, {{"ETag", "n"}}, std::string("abc\0def", 7));
    else
      respond(rq, st, 304, {}, "ignored 304 body");
    return 0;
  };
  FetchResult g = do_fetch(&t.io, "http://h/nul");
  ASSERT_EQ(OVRCH_OK, g.rc);
  EXPECT_EQ(3u, g.len);
  EXPECT_EQ("abc", g.body);
  g = do_fetch(&t.io, "http://h/nul");
  ASSERT_EQ(OVRCH_OK, g.rc);
  EXPECT_EQ(3u, g.len);
  EXPECT_EQ("abc", g.body);
}

// Headers other than Location, ETag and Last-Modified take no room in the 4096-byte block.
TEST_F(Fetch, OtherHeadersTakeNoRoom) {
  test_transport t;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    if (t.urls.size() == 1)
      respond(rq, st, 200,
             {{"X-Padding", std::string(5000, 'p')},
              {"Content-Type", std::string(3000, 't')},
              {"Set-Cookie", std::string(4000, 'c')},
              {"ETag", "kept"}},
             "x");
    else
      respond(rq, st, 500, {}, "");
    return 0;
  };
  ASSERT_EQ(OVRCH_OK, do_fetch(&t.io, "http://h/p").rc);
  do_fetch(&t.io, "http://h/p");
  EXPECT_EQ((std::vector<std::string>{"If-None-Match: kept", kUA}), t.last());
}

// Request headers: conditional ones first, If-None-Match before If-Modified-Since, the
// User-Agent always last, on the first request and on every hop.
TEST_F(Fetch, HeaderOrderOnEveryHop) {
  test_transport t;
  t.fn = [&](const velmora_http_request *rq, long *st, char **) {
    size_t n = t.urls.size();
    if (n == 1)
      respond(rq, st, 200, {{"Last-Modified", "LM"}, {"ETag", "ET"}}, "body");
    else if (n <= 3)
      respond(rq, st, 301, {{"Location", "http://h/hop" + std::to_string(n)}}, "");
    else
      respond(rq, st, 304, {}, "");
    return 0;
  };
  ASSERT_EQ(OVRCH_OK, do_fetch(&t.io, "http://h/p").rc);
  FetchResult g = do_fetch(&t.io, "http://h/p");
  ASSERT_EQ(OVRCH_OK, g.rc) << g.msg;
  EXPECT_EQ("body", g.body);
  ASSERT_EQ(4u, t.sent_headers.size());
  EXPECT_EQ(std::vector<std::string>{kUA}, t.sent_headers[0]);
  for (size_t i = 1; i < 4; i++)
    EXPECT_EQ((std::vector<std::string>{"If-None-Match: ET", "If-Modified-Since: LM", kUA}),
              t.sent_headers[i])
        << i;
  EXPECT_EQ((std::vector<std::string>{"http://h/p", "http://h/p", "http://h/hop2", "http://h/hop3"}),
            t.urls);
  oviptv_http_stats s = http_stats();
  EXPECT_EQ(2u, s.requests);
  EXPECT_EQ(1u, s.not_modified);
}

}  // namespace
