// The scripted in-memory transport: routes, answers, ranges, drips, header delivery, records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "velmora-http-exports.h"
#include "yyjson.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Collects what one request produced, together with the controls that steer the callbacks. The
// status starts at -1, which differs from the 0 expected on failure, so a transport that forgot to
// store a status would show up in either case.
struct Reply {
  int rc = 0;
  long status = -1;
  std::string err;
  bool has_err = false;
  Headers headers;
  std::string body;
  std::vector<size_t> chunks;
  // Stop controls: a header name that answers non-zero, a chunk count after which to stop.
  const char *stop_at_header = nullptr;
  // Zero means no limit. rec_body counts the chunk it has just stored, so 1 keeps the first chunk
  // and then asks to stop.
  size_t stop_after_chunks = 0;
  // Runs inside the body callback once the chunk is stored. Its result is ignored, so it cannot
  // stop the delivery.
  bool (*during_body)() = nullptr;
};

// Copies name and value into strings before deciding whether to stop, so the header that triggers
// the stop is itself in the list. The user pointer must be the Reply that make_rq put in the
// request.
int rec_header(void *u, const char *name, const char *value) {
  Reply *r = (Reply *)u;
  r->headers.emplace_back(name, value);
  return (r->stop_at_header && strcmp(r->stop_at_header, name) == 0) ? 1 : 0;
}

// Appends by explicit length, so zero bytes inside a body survive, and keeps the piece sizes apart
// from the joined text: 130 bytes delivered as 64, 64 and 2 give one body string and three chunk
// entries.
int rec_body(void *u, const void *d, size_t n) {
  Reply *r = (Reply *)u;
  r->body.append((const char *)d, n);
  r->chunks.push_back(n);
  // The hook comes after both records are made, so whatever it does to the routes cannot affect
  // the chunk already stored.
  if (r->during_body) r->during_body();
  return (r->stop_after_chunks && r->chunks.size() >= r->stop_after_chunks) ? 1 : 0;
}

// Builds a request that borrows its pointers: the method, the URL, the header array and the Reply
// must outlive the call that uses it. Callers may adjust single fields afterwards, such as
// clearing a callback or changing the size.
velmora_http_request make_rq(const char *method, const char *url,
                             const std::vector<const char *> &lines, Reply *r) {
  velmora_http_request rq;
  // Zeroing leaves body, user name and password null, which means no body and no credentials
  // unless a caller sets them.
  memset(&rq, 0, sizeof rq);
  // The smallest size the transport is expected to accept: 127 is refused as a bad request, while
  // 4096 passes.
  rq.struct_size = 128;
  rq.method = method;
  rq.url = url;
  // An empty list becomes a null pointer, so a temporary {} passed by a caller leaves nothing
  // dangling in the returned request.
  rq.headers = lines.empty() ? nullptr : lines.data();
  rq.header_count = lines.size();
  rq.on_header = rec_header;
  rq.on_body = rec_body;
  rq.user = r;
  return rq;
}

// Performs the request and completes the Reply. Headers and body are filled in by the callbacks
// during the call, while the return code, the status and the error text are stored here.
void send(const velmora_http_request &rq, Reply *r) {
  const velmora_http *h = velmora_http_fake();
  // Starts non-null, so has_err can end up false only if the transport itself stored a null.
  char *err = (char *)"sentinel";
  r->rc = h->request(h->ctx, &rq, &r->status, &err);
  r->has_err = err != nullptr;
  if (err) {
    // The text is copied before the buffer goes back through the same table's free_buf; after that
    // err must not be read.
    r->err = err;
    h->free_buf(h->ctx, err);
  }
}

// Takes the Reply by value: stop controls go in with it, the callbacks fill this local copy, and
// the result comes back by return. A caller that presets controls must therefore assign the
// returned value to see what happened.
Reply request(const char *method, const char *url, const std::vector<const char *> &lines = {},
              Reply r = Reply()) {
  velmora_http_request rq = make_rq(method, url, lines, &r);
  send(rq, &r);
  return r;
}

// The header list expected when nothing but the status is delivered. The status arrives as a
// header named ":status" with its number as text.
Headers status_only(const char *code) { return {{":status", code}}; }

// Routes, counters and the last-request record are shared by the whole process, so they are
// cleared on both sides of a test: before it, against leftovers from elsewhere, and after it, so
// that it leaves none.
class VelmoraFake : public ::testing::Test {
 protected:
  void SetUp() override { velmora_fake_reset(); }
  void TearDown() override { velmora_fake_reset(); }
};

// Repeated calls must hand back the same pointer, so callers can fetch the table wherever they
// need it.
TEST_F(VelmoraFake, TableIsConstantAndVersioned) {
  const velmora_http *h = velmora_http_fake();
  EXPECT_EQ(h, velmora_http_fake());
  EXPECT_EQ(32u, h->struct_size);
  EXPECT_EQ(1u, h->abi);
  EXPECT_EQ(nullptr, h->ctx);
}

// Header lines in the script are separated by newlines and arrive in script order behind the
// status. The five body bytes come in a single callback.
TEST_F(VelmoraFake, CannedRouteAnswersInOnePiece) {
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/a", 201, "X-A: 1\nX-B: two\n", "hello", 5));
  Reply r = request("GET", "http://h/a");
  EXPECT_EQ(0, r.rc);
  EXPECT_FALSE(r.has_err);
  EXPECT_EQ(201, r.status);
  EXPECT_EQ((Headers{{":status", "201"}, {"X-A", "1"}, {"X-B", "two"}}), r.headers);
  EXPECT_EQ("hello", r.body);
  EXPECT_EQ(std::vector<size_t>{5}, r.chunks);
  EXPECT_EQ(1u, velmora_fake_calls("GET", "http://h/a"));
}

// Two counters are told apart here. With both arguments null the total rises even for a request
// that matched nothing, while a lookup by method and URL reads a route's own counter and gives 0
// when there is no such route.
TEST_F(VelmoraFake, UnscriptedUrlIs404AndStillCounted) {
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/a", 200, nullptr, "x", 1));
  Reply r = request("GET", "http://h/missing");
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(404, r.status);
  EXPECT_FALSE(r.has_err);
  EXPECT_EQ(status_only("404"), r.headers);
  EXPECT_EQ("", r.body);
  EXPECT_TRUE(r.chunks.empty());
  EXPECT_EQ(1u, velmora_fake_calls(nullptr, nullptr));
  EXPECT_EQ(0u, velmora_fake_calls("GET", "http://h/missing"));
  EXPECT_EQ(0u, velmora_fake_calls("GET", "http://h/a"));
  ASSERT_NE(nullptr, velmora_fake_last_request());
  EXPECT_NE(nullptr, strstr(velmora_fake_last_request(), "http://h/missing"));
}

// Four near misses and one exact match: the route's counter reads 1, while the total reads 5.
TEST_F(VelmoraFake, MethodsAndUrlsCompareExactly) {
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/a", 200, nullptr, "x", 1));
  EXPECT_EQ(404, request("get", "http://h/a").status);
  EXPECT_EQ(404, request("GET", "http://h/A").status);
  EXPECT_EQ(404, request("GET", "http://h/a/").status);
  EXPECT_EQ(404, request("POST", "http://h/a").status);
  EXPECT_EQ(200, request("GET", "http://h/a").status);
  EXPECT_EQ(1u, velmora_fake_calls("GET", "http://h/a"));
  EXPECT_EQ(0u, velmora_fake_calls("get", "http://h/a"));
  EXPECT_EQ(5u, velmora_fake_calls_method(nullptr));
  // A route scripted for a lower-case method is its own route.
  ASSERT_EQ(0, velmora_fake_set("get", "http://h/a", 299, nullptr, "", 0));
  EXPECT_EQ(299, request("get", "http://h/a").status);
  // The earlier "get" request got its 404 before this route existed and is not credited to it
  // afterwards, so the count is 1 and not 2.
  EXPECT_EQ(1u, velmora_fake_calls_method("get"));
  EXPECT_EQ(1u, velmora_fake_calls_method("GET"));
}

// A HEAD without a route of its own uses the GET route and is counted there, so asking for the
// HEAD calls gives 0.
TEST_F(VelmoraFake, HeadIsAnsweredFromTheGetRoute) {
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/c", 200, "X-K: v\n", "canned", 6));
  ASSERT_EQ(0, velmora_fake_file("http://h/f", "0123456789", 10, 1));
  Reply c = request("HEAD", "http://h/c");
  EXPECT_EQ(200, c.status);
  EXPECT_EQ("canned", c.body);  // a canned route sends its body even to HEAD
  EXPECT_EQ(1u, velmora_fake_calls("GET", "http://h/c"));
  EXPECT_EQ(0u, velmora_fake_calls("HEAD", "http://h/c"));

  Reply f = request("HEAD", "http://h/f");
  EXPECT_EQ(200, f.status);
  // The same headers as for a GET of the whole file: the length is announced although no body
  // follows.
  EXPECT_EQ((Headers{{":status", "200"}, {"Content-Length", "10"}, {"Accept-Ranges", "bytes"}}),
            f.headers);
  EXPECT_EQ("", f.body);
  Reply fr = request("HEAD", "http://h/f", {"Range: bytes=2-4"});
  EXPECT_EQ(206, fr.status);
  EXPECT_EQ("", fr.body);
  // Both the plain and the ranged HEAD are charged to the file's GET route.
  EXPECT_EQ(2u, velmora_fake_calls("GET", "http://h/f"));

  // A HEAD route of its own wins over the GET route.
  ASSERT_EQ(0, velmora_fake_set("HEAD", "http://h/c", 204, nullptr, nullptr, 0));
  EXPECT_EQ(204, request("HEAD", "http://h/c").status);
  // Still 1, from the first HEAD; the second was taken by the new HEAD route.
  EXPECT_EQ(1u, velmora_fake_calls("GET", "http://h/c"));
  // No fallback for other methods.
  EXPECT_EQ(404, request("OPTIONS", "http://h/c").status);
}

// A route is identified by its method and URL, so scripting the pair again changes the answer in
// place. The counter runs on through canned, failing and file answers, from 2 to 3, 4 and 5, with
// the failed request included.
TEST_F(VelmoraFake, RescriptKeepsCallsAndReplacesTheAnswer) {
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/a", 200, "X-Old: 1\n", "old", 3));
  request("GET", "http://h/a");
  request("GET", "http://h/a");
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/a", 203, nullptr, "new", 3));
  EXPECT_EQ(2u, velmora_fake_calls("GET", "http://h/a"));
  Reply r = request("GET", "http://h/a");
  EXPECT_EQ(203, r.status);
  // Null header text replaces the earlier lines instead of keeping them, so X-Old is gone.
  EXPECT_EQ(status_only("203"), r.headers);
  EXPECT_EQ("new", r.body);
  // Changing the kind keeps the count too.
  ASSERT_EQ(0, velmora_fake_fail("GET", "http://h/a", nullptr));
  Reply f = request("GET", "http://h/a");
  EXPECT_EQ(-1, f.rc);
  EXPECT_EQ("fake: transport failure", f.err);
  EXPECT_EQ(4u, velmora_fake_calls("GET", "http://h/a"));
  ASSERT_EQ(0, velmora_fake_file("http://h/a", "abc", 3, 0));
  EXPECT_EQ("abc", request("GET", "http://h/a").body);
  EXPECT_EQ(5u, velmora_fake_calls("GET", "http://h/a"));
}

// A full table refuses new keys from all four storing functions but still accepts changes to the
// keys it holds. The key is method and URL together, so a POST on a URL already stored for GET
// needs a slot of its own.
TEST_F(VelmoraFake, AtMost256Routes) {
  char url[64];
  for (int i = 0; i < 256; i++) {
    snprintf(url, sizeof url, "http://h/%d", i);
    ASSERT_EQ(0, velmora_fake_set("GET", url, 200, nullptr, "b", 1)) << i;
  }
  EXPECT_EQ(-1, velmora_fake_set("GET", "http://h/256", 200, nullptr, "b", 1));
  EXPECT_EQ(-1, velmora_fake_set("POST", "http://h/0", 200, nullptr, "b", 1));  // a new key
  EXPECT_EQ(-1, velmora_fake_file("http://h/257", "b", 1, 1));
  EXPECT_EQ(-1, velmora_fake_drip("http://h/258", 200, "b", 1, 0));
  EXPECT_EQ(-1, velmora_fake_fail("GET", "http://h/259", "m"));
  // The refused store left no route behind.
  EXPECT_EQ(404, request("GET", "http://h/256").status);
  // Re-scripting any of the 256 still works, the first and the last alike.
  EXPECT_EQ(0, velmora_fake_set("GET", "http://h/0", 201, nullptr, "c", 1));
  EXPECT_EQ(0, velmora_fake_fail("GET", "http://h/255", "m"));
  EXPECT_EQ(201, request("GET", "http://h/0").status);
  EXPECT_EQ(-1, request("GET", "http://h/255").rc);
  // An entry from the middle keeps its first answer while those at both ends are re-scripted.
  EXPECT_EQ(200, request("GET", "http://h/128").status);
  // Clears routes and counters alike, so the key refused above now fits and the old counter reads
  // 0.
  velmora_fake_reset();
  EXPECT_EQ(0, velmora_fake_set("GET", "http://h/256", 200, nullptr, "b", 1));
  EXPECT_EQ(0u, velmora_fake_calls("GET", "http://h/0"));
}

// The last argument of velmora_fake_file picks how a Range is treated: 0 ignores it, 1 cuts a too
// large last position to the end of the file, 2 answers 416 instead, and 7 acts like 1 in its row
// below. With 10 bytes, 5-99 becomes 5-9, so the Content-Length is 9 - 5 + 1 = 5.
TEST_F(VelmoraFake, FileRouteRanges) {
  ASSERT_EQ(0, velmora_fake_file("http://h/f1", "0123456789", 10, 1));
  ASSERT_EQ(0, velmora_fake_file("http://h/f2", "0123456789", 10, 2));
  ASSERT_EQ(0, velmora_fake_file("http://h/f0", "0123456789", 10, 0));
  ASSERT_EQ(0, velmora_fake_file("http://h/f7", "0123456789", 10, 7));
  const Headers whole = {{":status", "200"}, {"Content-Length", "10"}, {"Accept-Ranges", "bytes"}};
  const Headers unsat = {{":status", "416"}, {"Content-Range", "bytes */10"}};
  // The length is written out in the rows and not computed from the range, so a miscounted length
  // in the transport cannot be mirrored here.
  auto part = [](const char *cr, const char *len) {
    return Headers{{":status", "206"}, {"Content-Range", cr}, {"Content-Length", len}};
  };
  struct Row {
    const char *url;
    const char *range;  // NULL: no Range line
    long status;
    Headers headers;
    const char *body;
  } rows[] = {
      {"http://h/f1", nullptr, 200, whole, "0123456789"},
      {"http://h/f1", "Range: bytes=2-4", 206, part("bytes 2-4/10", "3"), "234"},
      {"http://h/f1", "Range: bytes=5-", 206, part("bytes 5-9/10", "5"), "56789"},
      {"http://h/f1", "Range: bytes=5-99", 206, part("bytes 5-9/10", "5"), "56789"},
      {"http://h/f2", "Range: bytes=5-99", 416, unsat, ""},
      {"http://h/f2", "Range: bytes=5-9", 206, part("bytes 5-9/10", "5"), "56789"},
      {"http://h/f7", "Range: bytes=5-99", 206, part("bytes 5-9/10", "5"), "56789"},
      {"http://h/f1", "Range: bytes=10-", 416, unsat, ""},
      {"http://h/f1", "Range: bytes=10-12", 416, unsat, ""},
      {"http://h/f1", "Range: bytes=9-9", 206, part("bytes 9-9/10", "1"), "9"},
      {"http://h/f1", "Range: bytes=0-0", 206, part("bytes 0-0/10", "1"), "0"},
      {"http://h/f0", "Range: bytes=2-4", 200, whole, "0123456789"},
      {"http://h/f1", "Range: items=2-4", 200, whole, "0123456789"},
      {"http://h/f1", "Range: Bytes=2-4", 200, whole, "0123456789"},
      // Suffix ranges read as a negative first position: never before the body's start.
      {"http://h/f1", "Range: bytes=-3", 416, unsat, ""},
      {"http://h/f2", "Range: bytes=-9999", 416, unsat, ""},
      // A last position before the first names no bytes.
      {"http://h/f1", "Range: bytes=5-3", 416, unsat, ""},
      {"http://h/f1", "range:bytes=2-4", 206, part("bytes 2-4/10", "3"), "234"},
      {"http://h/f1", "RANGE:    bytes=2-4", 206, part("bytes 2-4/10", "3"), "234"},
      {"http://h/f1", "Range : bytes=2-4", 200, whole, "0123456789"},
      {"http://h/f1", "Ranges: bytes=2-4", 200, whole, "0123456789"},
  };
  // No row changes a route, so their order does not matter. A Range line with another unit, a
  // differently cased unit or a space before the colon is not recognised and yields the whole file
  // with 200, not an error.
  for (const Row &r : rows) {
    std::vector<const char *> lines;
    if (r.range) lines.push_back(r.range);
    Reply got = request("GET", r.url, lines);
    // The trace tags failures in the rest of this pass with the URL and range, since all rows
    // share the same expectation lines.
    SCOPED_TRACE(std::string(r.url) + " " + (r.range ? r.range : "(none)"));
    EXPECT_EQ(0, got.rc);
    EXPECT_EQ(r.status, got.status);
    EXPECT_EQ(r.headers, got.headers);
    EXPECT_EQ(r.body, got.body);
  }
  // Only the first Range line counts.
  Reply two = request("GET", "http://h/f1", {"X: y", "Range: bytes=1-1", "Range: bytes=2-2"});
  // "1" is the byte at position 1, asked for by the first Range line; had the second one won, the
  // body would be "2". The unrelated line in front is skipped.
  EXPECT_EQ("1", two.body);
}

// Null data with length 0 makes a valid file. No body callback happens for it, and even "bytes=0-"
// cannot be satisfied, because position 0 is already past the end of an empty file.
TEST_F(VelmoraFake, EmptyFileRoute) {
  ASSERT_EQ(0, velmora_fake_file("http://h/e", nullptr, 0, 1));
  Reply r = request("GET", "http://h/e");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ((Headers{{":status", "200"}, {"Content-Length", "0"}, {"Accept-Ranges", "bytes"}}),
            r.headers);
  EXPECT_EQ("", r.body);
  EXPECT_TRUE(r.chunks.empty());
  EXPECT_EQ(416, request("GET", "http://h/e", {"Range: bytes=0-"}).status);
}

// The last argument of velmora_fake_drip limits the number of chunks, with 0 for no limit. The 130
// bytes make 64 + 64 + 2; under a limit of 2 the final 2 bytes are withheld.
TEST_F(VelmoraFake, DripDeliversIn64ByteChunks) {
  std::string data;
  // The letters repeat after 26, which does not divide 64, so the chunks start at A, M and Y and a
  // repeated or swapped chunk would show in the joined body.
  for (int i = 0; i < 130; i++) data.push_back((char)('A' + i % 26));
  ASSERT_EQ(0, velmora_fake_drip("http://h/d", 200, data.data(), data.size(), 0));
  ASSERT_EQ(0, velmora_fake_drip("http://h/d2", 206, data.data(), data.size(), 2));
  Reply r = request("GET", "http://h/d");
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ((Headers{{":status", "200"}, {"Content-Type", "application/octet-stream"}}),
            r.headers);
  EXPECT_EQ((std::vector<size_t>{64, 64, 2}), r.chunks);
  EXPECT_EQ(data, r.body);

  Reply cut = request("GET", "http://h/d2");
  // Cutting the body short is not reported as a failure: the call returns 0 without error text,
  // and the shortfall shows in the bytes received.
  EXPECT_EQ(0, cut.rc);
  EXPECT_FALSE(cut.has_err);
  EXPECT_EQ(206, cut.status);
  EXPECT_EQ((std::vector<size_t>{64, 64}), cut.chunks);
  EXPECT_EQ(data.substr(0, 128), cut.body);

  // A receiver that stops after the first chunk gets nothing more.
  Reply one;
  one.stop_after_chunks = 1;
  one = request("GET", "http://h/d", {}, one);
  EXPECT_EQ((std::vector<size_t>{64}), one.chunks);
  EXPECT_EQ(200, one.status);
  // Stopping at the status ends the drip before any chunk.
  Reply st;
  st.stop_at_header = ":status";
  st = request("GET", "http://h/d", {}, st);
  EXPECT_EQ(status_only("200"), st.headers);
  EXPECT_TRUE(st.chunks.empty());
  EXPECT_EQ(0, st.rc);
  // The complete run and the two stopped ones all count; the cut drip has its own URL and counter.
  EXPECT_EQ(3u, velmora_fake_calls("GET", "http://h/d"));
}

// The body is dropped, yet the status and Content-Type are still delivered and the call succeeds.
TEST_F(VelmoraFake, DripWithoutBodyCallbackStillAnswers) {
  ASSERT_EQ(0, velmora_fake_drip("http://h/d", 200, "abc", 3, 0));
  Reply r;
  velmora_http_request rq = make_rq("GET", "http://h/d", {}, &r);
  rq.on_body = nullptr;
  send(rq, &r);
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(2u, r.headers.size());
}

// Pins down how scripted header text is split into names and values. A line over a limit is left
// out whole, not shortened: a name of 127 characters passes and 128 does not, a value of 511
// passes and 512 does not.
TEST_F(VelmoraFake, HeaderLineDelivery) {
  std::string n127(127, 'n'), n128(128, 'n'), v511(511, 'v'), v512(512, 'v');
  std::string text = "Name:   x\r\n"             // spaces and one CR dropped
                     "NoColon\n"                 // not delivered
                     "\n"                        // empty line
                     "Sp ace : y\n"              // the space before the colon is kept
                     "Tab:\tz\n"                 // only spaces are skipped
                     "Two: a\r\r\n"              // only one final CR goes
                     "Mid: a\rb\n"               // a CR inside stays
                     "Colons: a:b: c\n"          // the first colon splits
                     "Empty:\n"                  // empty value
                     ":novalue-name\n"           // empty name
                     + n127 + ": ok127\n" + n128 + ": too-long\n" + "V511: " + v511 + "\n" +
                     "V512: " + v512 + "\n" + "Last: no-newline";
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/h", 200, text.c_str(), "b", 1));
  Reply r = request("GET", "http://h/h");
  // The order follows the text. NoColon, the empty line, the 128-character name and V512 are
  // absent, and dropping them does not disturb the lines around them.
  Headers want = {{":status", "200"}, {"Name", "x"},       {"Sp ace ", "y"},
                  {"Tab", "\tz"},      {"Two", "a\r"},     {"Mid", "a\rb"},
                  {"Colons", "a:b: c"}, {"Empty", ""},      {"", "novalue-name"},
                  {n127, "ok127"},      {"V511", v511},     {"Last", "no-newline"}};
  EXPECT_EQ(want, r.headers);
  EXPECT_EQ("b", r.body);
}

// A non-zero result from on_header is the receiver's choice and not a failure: the call still
// returns 0 with the status set, but later headers and the body are withheld.
TEST_F(VelmoraFake, StoppingInOnHeaderEndsDelivery) {
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/a", 200, "A: 1\nB: 2\nC: 3\n", "body", 4));
  Reply st;
  st.stop_at_header = ":status";
  st = request("GET", "http://h/a", {}, st);
  EXPECT_EQ(0, st.rc);
  EXPECT_EQ(200, st.status);
  EXPECT_EQ(status_only("200"), st.headers);
  EXPECT_EQ("", st.body);
  Reply b;
  b.stop_at_header = "B";
  b = request("GET", "http://h/a", {}, b);
  // B is present because rec_header stores a header before it asks to stop; C is not.
  EXPECT_EQ((Headers{{":status", "200"}, {"A", "1"}, {"B", "2"}}), b.headers);
  EXPECT_TRUE(b.chunks.empty());
  // Without an on_header the body still arrives.
  Reply nh;
  velmora_http_request rq = make_rq("GET", "http://h/a", {}, &nh);
  rq.on_header = nullptr;
  send(rq, &nh);
  EXPECT_TRUE(nh.headers.empty());
  EXPECT_EQ("body", nh.body);
}

// 150000 = 65536 + 65536 + 18928. The marked first and last bytes make a lost or shifted end
// visible when the joined body is compared.
TEST_F(VelmoraFake, LargeBodiesArriveIn64KiBChunks) {
  std::string big(150000, 'q');
  big[0] = 'a';
  big[149999] = 'z';
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/big", 200, nullptr, big.data(), big.size()));
  Reply r = request("GET", "http://h/big");
  EXPECT_EQ((std::vector<size_t>{65536, 65536, 18928}), r.chunks);
  EXPECT_EQ(big, r.body);
  Reply s;
  s.stop_after_chunks = 1;
  s = request("GET", "http://h/big", {}, s);
  EXPECT_EQ(65536u, s.body.size());
}

// The length passed is 5, which leaves out the array's closing zero byte. The zeros inside are
// data, so the comparison needs a std::string built with an explicit length too.
TEST_F(VelmoraFake, BinaryBodiesPassWhole) {
  const char bin[] = "a\0b\0\xff";
  ASSERT_EQ(0, velmora_fake_set("POST", "http://h/p", 200, nullptr, bin, 5));
  Reply r = request("POST", "http://h/p");
  EXPECT_EQ(std::string(bin, 5), r.body);
}

// A failing route returns -1, sets the status to 0 and delivers no headers; a null message selects
// the default text. The request still counts as a call, and also as a write if its method is one.
TEST_F(VelmoraFake, FailRoutes) {
  ASSERT_EQ(0, velmora_fake_fail("GET", "http://h/x", "fake: refused"));
  ASSERT_EQ(0, velmora_fake_fail("PUT", "http://h/y", nullptr));
  Reply a = request("GET", "http://h/x");
  EXPECT_EQ(-1, a.rc);
  EXPECT_EQ(0, a.status);
  EXPECT_EQ("fake: refused", a.err);
  EXPECT_TRUE(a.headers.empty());
  Reply b = request("PUT", "http://h/y");
  EXPECT_EQ(-1, b.rc);
  EXPECT_EQ("fake: transport failure", b.err);
  EXPECT_EQ(1u, velmora_fake_calls("GET", "http://h/x"));
  // A null method makes this the overall total whatever the URL: the GET and the PUT give 2,
  // although this URL was asked for once.
  EXPECT_EQ(2u, velmora_fake_calls(nullptr, "http://h/x"));
  EXPECT_EQ(1u, velmora_fake_writes_sent());
  // A HEAD falls back to a failing GET route as well.
  EXPECT_EQ(-1, request("HEAD", "http://h/x").rc);
  // Failing routes store any method, even one no request could carry.
  EXPECT_EQ(0, velmora_fake_fail("NOT A TOKEN", "http://h/z", "m"));
}

// A refusal comes before anything is counted or recorded, yet it still sets the status to 0 and
// hands out an error text that the caller has to free.
TEST_F(VelmoraFake, RefusesBadRequestsWithoutCountingThem) {
  const velmora_http *h = velmora_http_fake();
  long status = 99;
  char *err = nullptr;
  EXPECT_EQ(-1, h->request(nullptr, nullptr, &status, &err));
  EXPECT_EQ(0, status);
  ASSERT_NE(nullptr, err);
  EXPECT_STREQ("fake: bad request", err);
  h->free_buf(nullptr, err);
  EXPECT_EQ(-1, h->request(nullptr, nullptr, nullptr, nullptr));  // no out-arguments at all

  // 127 is one below the accepted size. The bad methods contain a space, are empty, or run to 33
  // letters.
  struct Row {
    const char *method, *url;
    uint32_t size;
    const char *msg;
  } rows[] = {
      {"GET", "http://h/", 127, "fake: bad request"},
      {nullptr, "http://h/", 128, "fake: bad request"},
      {"GET", nullptr, 128, "fake: bad request"},
      {"GE T", "http://h/", 128, "fake: bad method"},
      {"", "http://h/", 128, "fake: bad method"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG", "http://h/", 128, "fake: bad method"},
  };
  for (const Row &r : rows) {
    Reply rep;
    velmora_http_request rq = make_rq(r.method, r.url, {}, &rep);
    rq.struct_size = r.size;
    send(rq, &rep);
    EXPECT_EQ(-1, rep.rc);
    EXPECT_EQ(0, rep.status);
    EXPECT_EQ(r.msg, rep.err);
    EXPECT_TRUE(rep.headers.empty());
  }
  // None of the refused calls above reached the counter or the record.
  EXPECT_EQ(0u, velmora_fake_calls(nullptr, nullptr));
  EXPECT_EQ(nullptr, velmora_fake_last_request());
  // A larger record from a newer caller is fine.
  Reply big;
  velmora_http_request rq = make_rq("GET", "http://h/", {}, &big);
  rq.struct_size = 4096;
  send(rq, &big);
  EXPECT_EQ(404, big.status);
}

TEST_F(VelmoraFake, StoringFunctionsRefuseBadArguments) {
  EXPECT_EQ(-1, velmora_fake_set(nullptr, "u", 200, nullptr, "", 0));
  EXPECT_EQ(-1, velmora_fake_set("GET", nullptr, 200, nullptr, "", 0));
  EXPECT_EQ(-1, velmora_fake_set("G T", "u", 200, nullptr, "", 0));
  EXPECT_EQ(-1, velmora_fake_file(nullptr, "", 0, 1));
  EXPECT_EQ(-1, velmora_fake_drip(nullptr, 200, "", 0, 0));
  EXPECT_EQ(-1, velmora_fake_fail(nullptr, "u", "m"));
  EXPECT_EQ(-1, velmora_fake_fail("GET", nullptr, "m"));
  // A 404 shows that none of the refused calls for this URL stored a route. URLs are matched as
  // plain text, so "u" will do as one.
  EXPECT_EQ(404, request("GET", "u").status);
  // A NULL body with a length stores an empty body.
  ASSERT_EQ(0, velmora_fake_set("GET", "u", 200, nullptr, nullptr, 5));
  Reply r = request("GET", "u");
  EXPECT_EQ("", r.body);
}

// A write is judged by its method alone, so the nine count although none of them matched a route.
// The lower-case "post" is not among them, which makes the total 9 + 3 = 12.
TEST_F(VelmoraFake, CountsWritesAndCallsPerMethod) {
  const char *writes[] = {"PUT", "MKCOL", "DELETE", "MOVE", "COPY", "PROPPATCH", "LOCK", "UNLOCK",
                          "POST"};
  for (const char *m : writes) request(m, "http://h/w");
  request("post", "http://h/w");  // compared exactly
  request("GET", "http://h/w");
  request("PROPFIND", "http://h/w");
  EXPECT_EQ(9u, velmora_fake_writes_sent());
  EXPECT_EQ(12u, velmora_fake_calls(nullptr, nullptr));
  // A null URL also selects the overall total, so the method is ignored here: just one of the 12
  // requests was a GET.
  EXPECT_EQ(12u, velmora_fake_calls("GET", nullptr));
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/1", 200, nullptr, "", 0));
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/2", 200, nullptr, "", 0));
  ASSERT_EQ(0, velmora_fake_set("POST", "http://h/1", 200, nullptr, "", 0));
  request("GET", "http://h/1");
  request("GET", "http://h/2");
  request("GET", "http://h/2");
  request("POST", "http://h/1");
  // The sum over the routes of that method: one call to the first GET route and two to the second.
  // The earlier GET that got a 404 is left out.
  EXPECT_EQ(3u, velmora_fake_calls_method("GET"));
  EXPECT_EQ(1u, velmora_fake_calls_method("POST"));
  EXPECT_EQ(0u, velmora_fake_calls_method("PUT"));  // 404s belong to no route
  // The total again: 12 unmatched requests and 4 matched ones.
  EXPECT_EQ(16u, velmora_fake_calls_method(nullptr));
  velmora_fake_reset();
  EXPECT_EQ(0u, velmora_fake_calls(nullptr, nullptr));
  EXPECT_EQ(0u, velmora_fake_writes_sent());
  EXPECT_EQ(nullptr, velmora_fake_last_request());
}

// Sends one request and returns a copy of its record, so later requests cannot change the string.
// body_len must not exceed the length of the literal body below; 0 sends a null body.
std::string record_of(const char *method, const char *url, const std::vector<const char *> &lines,
                      size_t body_len, const char *user, const char *password) {
  Reply r;
  velmora_http_request rq = make_rq(method, url, lines, &r);
  rq.body = body_len ? "xxxxxxxxxxxxxxxx" : nullptr;
  rq.body_len = body_len;
  rq.username = user;
  rq.password = password;
  send(rq, &r);
  const char *rec = velmora_fake_last_request();
  // A std::string cannot be built from a null pointer, so an absent record becomes a visible
  // marker.
  return rec ? rec : "(null)";
}

// The record is compared byte for byte and then parsed, to show that the escapes decode back to
// the original URL. A tab is written in the four-digit form, and a null header line is kept as an
// empty string, so the array size equals the number of lines given.
TEST_F(VelmoraFake, RequestRecordIsOneLineOfJson) {
  struct Row {
    const char *method, *url;
    std::vector<const char *> lines;
    size_t body_len;
    const char *user, *password;
    const char *want;
  } rows[] = {
      {"GET", "http://h/a", {}, 0, nullptr, nullptr,
       "{\"method\":\"GET\",\"url\":\"http://h/a\",\"headers\":[],\"body_len\":0,"
       "\"credentials\":false}"},
      {"GET", "http://h/a\tb", {}, 0, nullptr, nullptr,
       "{\"method\":\"GET\",\"url\":\"http://h/a\\u0009b\",\"headers\":[],\"body_len\":0,"
       "\"credentials\":false}"},
      {"POST", "http://h/\"q\"\\", {"Content-Type: a/b", nullptr, "X: \"v\"\x01"}, 12, "u",
       nullptr,
       "{\"method\":\"POST\",\"url\":\"http://h/\\\"q\\\"\\\\\",\"headers\":[\"Content-Type: a/b\","
       "\"\",\"X: \\\"v\\\"\\u0001\"],\"body_len\":12,\"credentials\":true}"},
      // Only the user name counts as credentials; DEL and UTF-8 pass unchanged.
      {"PUT", "http://h/\x7f\xc3\xa9", {}, 0, nullptr, "secret",
       "{\"method\":\"PUT\",\"url\":\"http://h/\x7f\xc3\xa9\",\"headers\":[],\"body_len\":0,"
       "\"credentials\":false}"},
  };
  for (const Row &r : rows) {
    std::string rec = record_of(r.method, r.url, r.lines, r.body_len, r.user, r.password);
    EXPECT_EQ(r.want, rec);
    yyjson_doc *d = yyjson_read(rec.c_str(), rec.size(), 0);
    ASSERT_NE(nullptr, d) << rec;
    yyjson_val *root = yyjson_doc_get_root(d);
    // The parsed strings belong to the document, so they are compared before it is freed.
    EXPECT_STREQ(r.url, yyjson_get_str(yyjson_obj_get(root, "url")));
    EXPECT_EQ(r.lines.size(), yyjson_arr_size(yyjson_obj_get(root, "headers")));
    EXPECT_EQ(r.body_len, yyjson_get_uint(yyjson_obj_get(root, "body_len")));
    yyjson_doc_free(d);
  }
  // Every valid request replaces the record, matched or not; refused ones do not.
  record_of("GET", "http://h/one", {}, 0, nullptr, nullptr);
  Reply bad;
  velmora_http_request rq = make_rq("B A D", "http://h/two", {}, &bad);
  send(rq, &bad);
  // The refused request for the second URL left the earlier record in place.
  EXPECT_NE(nullptr, strstr(velmora_fake_last_request(), "http://h/one"));
}

// Changes the very route being delivered, then clears all routes and counters. It runs once per
// chunk, so it has to work when repeated.
bool rescript_during_body() {
  velmora_fake_set("GET", "http://h/cb", 500, nullptr, "changed", 7);
  velmora_fake_reset();
  return true;
}

TEST_F(VelmoraFake, CallbacksMayRescriptAndReset) {
  // Runs only if no lock is held while the callback runs; the delivery in progress works from
  // its own copy.
  std::string body(200000, 'k');
  // 200000 bytes need four chunks, three of 65536 and one of 3392, so the route is already gone
  // while three chunks are still to come.
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/cb", 200, "X: 1\n", body.data(), body.size()));
  Reply r;
  r.during_body = rescript_during_body;
  r = request("GET", "http://h/cb", {}, r);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(body, r.body);
  // The request was counted before its body went out; the hook's reset then cleared the counter,
  // and nothing is added when the delivery ends.
  EXPECT_EQ(0u, velmora_fake_calls(nullptr, nullptr));
  EXPECT_EQ(404, request("GET", "http://h/cb").status);
}

}  // namespace
