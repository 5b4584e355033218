// Requests from several threads while another thread re-scripts, resets and rebinds.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "velmora-http-exports.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kRequestsPerWorker = 1500;
constexpr int kScriptOps = 1500;
// Few URLs for several threads, so requests and script changes keep meeting on the same routes.
constexpr int kUrls = 8;

// Other threads add to this counter and the main thread tests it after joining them, so the
// expectations run on one thread.
std::atomic<int> g_bad{0};

std::string url_of(int i) { return "http://h/" + std::to_string(i); }

// Every scripted body names its own status, so a response can be checked on its own.
std::string body_for(long status, int len) {
  // For 212 and a length of 8 this gives "212:xxxx". The length must cover the prefix, or resize
  // would cut it off; the scripter passes at least 8.
  std::string b = std::to_string(status) + ":";
  b.resize((size_t)len, 'x');
  return b;
}

// One per request, on the stack of the requesting thread, so the callbacks need no lock.
struct Got {
  long status_hdr = -1;
  std::string body;
};

int on_header(void *u, const char *name, const char *value) {
  if (strcmp(name, ":status") == 0) ((Got *)u)->status_hdr = strtol(value, nullptr, 10);
  return 0;
}

int on_body(void *u, const void *d, size_t n) {
  ((Got *)u)->body.append((const char *)d, n);
  return 0;
}

// Routes may change at any moment, so no particular answer is expected; instead the status, the
// status header and the body must agree with one another. A failure must carry the scripted text,
// as the requests themselves are valid.
void check(int rc, long status, const Got &g, const char *err) {
  if (rc != 0) {
    if (rc != -1 || err == nullptr || strcmp(err, "fake: scripted failure") != 0) g_bad++;
    return;
  }
  if (g.status_hdr != status) g_bad++;
  if (status == 404) {
    if (!g.body.empty()) g_bad++;
  } else if (status == 206) {
    // The workers ask for bytes 0-1, which are "01" in the scripted file.
    if (g.body != "01") g_bad++;
  } else if (status == 200 && g.body == "0123456789") {
    // a file route without a Range line
  } else if (g.body.compare(0, std::to_string(status).size() + 1,
                            std::to_string(status) + ":") != 0) {
    g_bad++;
  }
}

void worker(int id) {
  const velmora_http *h = velmora_http_fake();
  const char *range[] = {"Range: bytes=0-1"};
  for (int i = 0; i < kRequestsPerWorker; i++) {
    std::string url = url_of((i + id) % kUrls);
    Got g;
    velmora_http_request rq;
    memset(&rq, 0, sizeof rq);
    rq.struct_size = 128;
    rq.method = (i % 5 == 0) ? "HEAD" : "GET";
    rq.url = url.c_str();
    rq.headers = range;
    rq.header_count = (i % 3 == 0) ? 1 : 0;
    rq.on_header = on_header;
    rq.on_body = on_body;
    rq.user = &g;
    long status = -1;
    char *err = nullptr;
    int rc = h->request(h->ctx, &rq, &status, &err);
    // HEAD answers are left unchecked: a file route sends them no body, which the rules in check
    // would count as bad.
    if (strcmp(rq.method, "GET") == 0) check(rc, status, g, err);
    free(err);
    if (i % 64 == 0) {
      (void)velmora_fake_calls("GET", url.c_str());
      (void)velmora_fake_calls_method(nullptr);
      (void)velmora_fake_writes_sent();
      (void)velmora_fake_last_request();  // the pointer only: its text may go at any time
    }
  }
}

int other_request(void *, const velmora_http_request *, long *status, char **err) {
  *status = 204;
  *err = nullptr;
  return 0;
}

void adapter_user() {
  for (int i = 0; i < kRequestsPerWorker; i++) {
    // Binds again on each pass because the scripter may have switched the adapter to its other
    // transport; either one may then answer.
    const velmora_io *io = velmora_io_over_http(velmora_http_fake(), nullptr);
    std::string url = url_of(i % kUrls);
    char *body = nullptr, *err = nullptr;
    long code = 0;
    int rc = io->http_get(io->ctx, url.c_str(), &body, &code, &err);
    // The other transport answers 204 with no body; the scripted one as checked above.
    if (rc == 0 && body == nullptr) g_bad++;
    if (rc == 0) io->free_buf(io->ctx, body);
    if (err) io->free_buf(io->ctx, err);
  }
}

void scripter() {
  // Static, so the table stays valid after this function returns.
  static const velmora_http other = {32, 1, nullptr, other_request, nullptr};
  for (int i = 0; i < kScriptOps; i++) {
    // The 9 cases and 8 URLs share no factor, so case 0 at i = 0, 9, 18 meets URLs 0, 1, 2 and so
    // on through all of them.
    std::string url = url_of(i % kUrls);
    long status = 210 + i % 7;  // apart from the 200 and 206 of file routes
    std::string b = body_for(status, 8 + (i * 37) % 300);
    switch (i % 9) {
      case 0:
      case 1:
      case 2:
        velmora_fake_set("GET", url.c_str(), status, "X-I: 1\n", b.data(), b.size());
        break;
      case 3:
        velmora_fake_fail("GET", url.c_str(), "fake: scripted failure");
        break;
      case 4:
        velmora_fake_file(url.c_str(), "0123456789", 10, 1);
        break;
      case 5:
        // Alternates by round: i = 5 binds the fake, i = 14 the other table.
        velmora_io_over_http((i / 9) % 2 ? &other : velmora_http_fake(), nullptr);
        break;
      case 6:
        if (i % 90 == 6) velmora_fake_drip(url.c_str(), 200, "200:", 4, 0);
        break;
      case 7:
        // Resets in one round of three, at i = 7, 34, 61, so routes live for a while in between.
        if (i % 27 == 7) velmora_fake_reset();
        break;
      default:
        velmora_fake_set("POST", url.c_str(), 201, nullptr, "201:", 4);
        break;
    }
  }
}

TEST(VelmoraFakeConcurrency, RequestsWhileRescriptingAndResetting) {
  velmora_fake_reset();
  g_bad = 0;
  std::vector<std::thread> t;
  for (int i = 0; i < kWorkers; i++) t.emplace_back(worker, i);
  t.emplace_back(adapter_user);
  t.emplace_back(scripter);
  for (std::thread &x : t) x.join();
  EXPECT_EQ(0, g_bad.load());
  // The counters still add up once everything is quiet.
  velmora_fake_reset();
  ASSERT_EQ(0, velmora_fake_set("GET", "http://h/q", 200, nullptr, "200:", 4));
  std::vector<std::thread> q;
  for (int i = 0; i < kWorkers; i++)
    q.emplace_back([] {
      const velmora_http *h = velmora_http_fake();
      for (int k = 0; k < 500; k++) {
        velmora_http_request rq;
        memset(&rq, 0, sizeof rq);
        rq.struct_size = 128;
        // Each thread sends 250 GETs that match the route and 250 PUTs that do not; the PUTs still
        // enter the total and the write count.
        rq.method = k % 2 ? "GET" : "PUT";
        rq.url = "http://h/q";
        long st;
        char *err;
        h->request(h->ctx, &rq, &st, &err);
      }
    });
  for (std::thread &x : q) x.join();
  EXPECT_EQ(uint64_t(kWorkers * 500), velmora_fake_calls(nullptr, nullptr));
  EXPECT_EQ(uint64_t(kWorkers * 250), velmora_fake_calls("GET", "http://h/q"));
  EXPECT_EQ(uint64_t(kWorkers * 250), velmora_fake_writes_sent());
  velmora_fake_reset();
  // Leaves the adapter bound to the fake, so a later test in this process does not meet the other
  // table.
  velmora_io_over_http(velmora_http_fake(), nullptr);
}

}  // namespace
