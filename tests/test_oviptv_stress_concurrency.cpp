// Concurrency stress: threads call every export at once for a bounded number of iterations:
// the operations through the wrappers and through the handler table with backends of their
// own, backend switching, scripting and resetting the scripted transport, cache clears and
// age changes, statistics and the constant exports. Every answer must be well-formed JSON of
// the operation's kind or a documented error, and the run must end (a lock-order fault would
// hang it). Meant for ThreadSanitizer; OVIPTV_STRESS_THREADS and OVIPTV_STRESS_ITERS raise
// the bounds.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "oviptv.h"
#include "oviptv_internal.h"
#include "ovrch.h"
#include "velmora-http-exports.h"
#include "velmora-http.h"
#include "yyjson.h"

namespace {

const char kUrlA[] = "http://stress.example/a.m3u";
const char kUrlB[] = "https://stress.example/b.m3u";
const char *const kSettings[] = {
    "{\"URL\":\"http://stress.example/a.m3u\",\"ID\":\"s-a\"}",
    "{\"URL\":\"https://stress.example/b.m3u\"}",
    "{}",                      // the default URL: never scripted, so a 404 or a failure
    "{\"URL\":\"ftp://x/\"}",  // refused before any backend is used
    nullptr,
};

const char kBodyA[] =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"a1\" group-title=\"News\",Alpha News\n"
    "#EXTVLCOPT:http-user-agent=StressPlayer/1.0\n"
    "http://streams.example/a1.m3u8\n"
    "#EXTINF:-1 tvg-id=\"a2\" group-title=\"Sports\",Alpha Sport\n"
    "http://streams.example/a2.m3u8\n"
    "#EXTINF:-1 group-title=\"News\",Alpha Late\n"
    "http://streams.example/a3.ts\n";
const char kBodyB[] =
    "#EXTM3U\n"
    "#EXTINF:-1,Beta One\nhttp://streams.example/b1\n"
    "#EXTINF:-1,Beta Two\nrtsp://streams.example/b2\n";
// What the host's own transport serves for every URL.
const char kHostBody[] =
    "#EXTM3U\n"
    "#EXTINF:-1 group-title=\"Host\",Host Channel\n"
    "#EXTVLCOPT:http-referrer=http://host.example/\n"
    "http://host.example/live/1\n";

std::string chan_id(const char *url, const char *tvg_id) {
  uint64_t h = oviptv_fnv1a(url, strlen(url), OVIPTV_FNV_BASIS);
  h = oviptv_fnv1a("\x1f", 1, h);
  h = oviptv_fnv1a(tvg_id, strlen(tvg_id), h);
  char b[17];
  snprintf(b, sizeof b, "%016llx", (unsigned long long)h);
  return b;
}

// ---- the host's own transport: stateless apart from a counter ----

std::atomic<unsigned long> g_host_requests{0};

int host_request(void *, const velmora_http_request *rq, long *status, char **err) {
  g_host_requests.fetch_add(1, std::memory_order_relaxed);
  if (err) *err = nullptr;
  if (!rq || !rq->url) return -1;
  if (strstr(rq->url, "fail")) {
    *err = strdup("host: unreachable");
    return -1;
  }
  if (rq->on_header && rq->on_header(rq->user, ":status", "200") != 0) return 0;
  if (rq->on_header) rq->on_header(rq->user, "ETag", "\"host-1\"");
  size_t n = sizeof kHostBody - 1;
  for (size_t off = 0; off < n && rq->on_body; off += 16)
    if (rq->on_body(rq->user, kHostBody + off, n - off < 16 ? n - off : 16) != 0) break;
  *status = 200;
  return 0;
}
void host_free(void *, void *p) { free(p); }
int host_get(void *, const char *, char **, long *, char **err) {
  if (err) *err = nullptr;
  return -1;
}

const velmora_http kHostHttp = {32, 1, nullptr, host_request, host_free};
const velmora_io_http_ctx kHostCtx = {VELMORA_IO_HTTP_MAGIC, 24, &kHostHttp, nullptr};
const velmora_io kHostIo = {const_cast<velmora_io_http_ctx *>(&kHostCtx), host_get, nullptr,
                            host_free};
// A backend whose context is not a transport context: fetch finds no transport.
const uint32_t kNotACtx[4] = {0x12345678u, 24, 0, 0};
const velmora_io kOpaqueIo = {const_cast<uint32_t *>(kNotACtx), host_get, nullptr, host_free};
// A backend without http_get: no backend at all for the operations.
const velmora_io kHalfIo = {const_cast<velmora_io_http_ctx *>(&kHostCtx), nullptr, nullptr,
                            host_free};

// ---- answers ----

enum kind { K_VALIDATE, K_LIST, K_STREAM, K_DOWNLOAD };

bool is_envelope(yyjson_val *r) {
  yyjson_val *e = yyjson_obj_get(r, "error");
  return yyjson_is_obj(r) && yyjson_obj_size(r) == 1 && yyjson_is_str(e) &&
         yyjson_get_len(e) > 0;
}

bool shape_ok(kind k, yyjson_val *r) {
  switch (k) {
    case K_VALIDATE: {
      yyjson_val *rt = yyjson_obj_get(r, "RuntimeType");
      return yyjson_is_obj(r) && yyjson_is_str(rt) && strcmp(yyjson_get_str(rt), "IPTV") == 0;
    }
    case K_LIST: {
      if (!yyjson_is_arr(r)) return false;
      size_t i, n;
      yyjson_val *v;
      yyjson_arr_foreach(r, i, n, v) {
        if (!yyjson_is_obj(v) || !yyjson_is_str(yyjson_obj_get(v, "id"))) return false;
      }
      return true;
    }
    case K_STREAM:
      return yyjson_is_obj(r) && yyjson_is_str(yyjson_obj_get(r, "url")) &&
             yyjson_is_obj(yyjson_obj_get(r, "headers"));
    case K_DOWNLOAD:
      return false;
  }
  return false;
}

struct tally {
  std::atomic<unsigned long> ops{0}, ok{0}, errors{0}, too_small{0}, calls{0};
  std::atomic<unsigned long> bad{0};
} g_tally;

std::string g_first_bad;
pthread_mutex_t g_bad_lock = PTHREAD_MUTEX_INITIALIZER;

void bad(const std::string &what) {
  if (g_tally.bad.fetch_add(1) == 0) {
    pthread_mutex_lock(&g_bad_lock);
    g_first_bad = what;
    pthread_mutex_unlock(&g_bad_lock);
  }
}

// One answer checked against the calling contract; out is the caller's own buffer.
void check(kind k, int rc, const char *out, int cap, const char *what) {
  g_tally.ops++;
  bool allowed = k == K_DOWNLOAD ? rc == OVRCH_E_NOTSUPPORTED
                                 : (rc == OVRCH_OK || (rc <= -1 && rc >= -9 && rc != -7));
  if (!allowed) return bad(std::string(what) + ": status " + std::to_string(rc));
  if (rc == OVRCH_E_BUFFER) {
    if (out[0] != '\0') bad(std::string(what) + ": text left after -9");
    g_tally.too_small++;
    return;
  }
  if (rc != OVRCH_OK && out[0] == '\0' && cap < 1024) {  // an envelope too long for the buffer
    g_tally.errors++;
    return;
  }
  yyjson_doc *d = yyjson_read(out, strlen(out), 0);
  yyjson_val *r = yyjson_doc_get_root(d);
  bool good = rc == OVRCH_OK ? shape_ok(k, r) : is_envelope(r);
  if (good && k == K_DOWNLOAD)
    good = strcmp(yyjson_get_str(yyjson_obj_get(r, "error")), "IPTV sources do not download") == 0;
  yyjson_doc_free(d);
  if (!good) return bad(std::string(what) + ": rc " + std::to_string(rc) + ", answer " + out);
  (rc == OVRCH_OK ? g_tally.ok : g_tally.errors)++;
}

void check_stats() {
  std::string s = oviptv_stats_json();  // this thread's text until it asks four more times
  yyjson_doc *d = yyjson_read(s.data(), s.size(), 0);
  yyjson_val *c = yyjson_obj_get(yyjson_doc_get_root(d), "cache");
  yyjson_val *e = yyjson_obj_get(c, "entries");
  bool ok = yyjson_is_uint(e) && yyjson_get_uint(e) <= 4 &&
            yyjson_is_obj(yyjson_obj_get(yyjson_doc_get_root(d), "http"));
  yyjson_doc_free(d);
  if (!ok) bad("statistics: " + s);
  g_tally.calls++;
}

struct worker {
  int index;
  int iters;
  uint64_t rng;
  std::vector<char> out;
};

uint64_t next(worker *w) {
  w->rng ^= w->rng << 13;
  w->rng ^= w->rng >> 7;
  w->rng ^= w->rng << 17;
  return w->rng;
}

// Entries: by identifier (of each playlist), by URL, and malformed ones.
std::vector<std::string> g_entries;

void *run_worker(void *arg) {
  worker *w = static_cast<worker *>(arg);
  const ovrch_handler *h = ovrch_get();
  const char *folders[] = {nullptr, "", "/News", "Sports", "/Host", "/nope", "root"};
  const velmora_io *ios[] = {&kHostIo, oviptv_io_fake(), &kHostIo, oviptv_io_fake(),
                             &kOpaqueIo, &kHalfIo, nullptr};
  for (int it = 0; it < w->iters; it++) {
    uint64_t r = next(w);
    static const int pick[] = {0, 0, 0, 1, 1, 2, 3, 4};  // mostly the two scripted sources
    const char *settings = kSettings[pick[r % 8]];
    const char *folder = folders[(r >> 8) % 7];
    const char *entry = g_entries[(r >> 16) % g_entries.size()].c_str();
    const velmora_io *io = ios[(r >> 24) % 7];
    int cap = (r >> 32) % 16 == 0 ? 48 : (int)w->out.size();  // sometimes too small
    char *out = w->out.data();
    switch ((r >> 40) % 20) {
      case 0:
      case 1:
        check(K_VALIDATE, oviptv_validate(settings, out, cap), out, cap, "validate");
        break;
      case 2:
      case 3:
      case 4:
        check(K_LIST, oviptv_list(settings, folder, out, cap), out, cap, "list");
        break;
      case 5:
      case 6:
        check(K_STREAM, oviptv_stream_url(settings, entry, out, cap), out, cap, "stream_url");
        break;
      case 7:
        check(K_DOWNLOAD, oviptv_download(settings, "{}", out, cap), out, cap, "download");
        break;
      case 8:
        check(K_VALIDATE, h->validate(io, settings, out, cap), out, cap, "table validate");
        break;
      case 9:
      case 10:
        check(K_LIST, h->list(io, settings, folder, out, cap), out, cap, "table list");
        break;
      case 11:
        check(K_STREAM, h->stream_url(io, settings, entry, out, cap), out, cap, "table stream_url");
        break;
      case 12:
        check(K_DOWNLOAD, h->download(io, settings, nullptr, out, cap), out, cap, "table download");
        break;
      case 13: {  // backend selection
        int which = (int)((r >> 48) % 4);
        int rc;
        if (which == 0) {
          // The table is copied: the caller's record may change the moment the call returns.
          velmora_io mine = kHostIo;
          rc = oviptv_set_io(&mine);
          memset(&mine, 0xA5, sizeof mine);
          __asm__ __volatile__("" : : "r"(&mine) : "memory");
        } else {
          rc = which == 1 ? oviptv_set_io(nullptr) : which == 2 ? oviptv_use_fake() : oviptv_use_curl();
        }
        if (rc != (which == 3 ? OVRCH_E_NOTSUPPORTED : OVRCH_OK)) bad("selection status");
        g_tally.calls++;
        break;
      }
      case 14: {  // scripting the transport
        int which = (int)((r >> 48) % 6);
        int rc = OVRCH_OK;
        if (which == 0) rc = oviptv_fake_set(kUrlA, 200, kBodyA);
        if (which == 1) rc = oviptv_fake_set(kUrlB, 200, kBodyB);
        if (which == 2) rc = oviptv_fake_fail(kUrlB, "stress: link down http://u:p@x/?k=v");
        if (which == 3) rc = oviptv_fake_set(kUrlA, (r >> 56) % 2 ? 503 : 304, "");
        if (which == 4 && (r >> 56) % 8 == 0) oviptv_fake_reset();
        if (which == 5 && velmora_fake_drip(kUrlB, 200, kBodyB, sizeof kBodyB - 1, 0) != 0)
          rc = OVRCH_E_PROTOCOL;
        if (rc != OVRCH_OK) bad("scripting status " + std::to_string(rc));
        if (oviptv_fake_calls(which % 2 ? kUrlA : nullptr) < 0) bad("negative call count");
        g_tally.calls++;
        break;
      }
      case 15: {  // the cache
        int which = (int)((r >> 48) % 5);
        if (which == 0) oviptv_cache_clear();
        if (which == 1 && oviptv_cache_set_max_age(0) != OVRCH_OK) bad("max age 0");
        if (which == 2 && oviptv_cache_set_max_age(1) != OVRCH_OK) bad("max age 1");
        if (which == 3 && oviptv_cache_set_max_age(OVIPTV_DEFAULT_MAX_AGE_S) != OVRCH_OK)
          bad("max age default");
        if (which == 4 && oviptv_cache_set_max_age(-1) != OVRCH_E_CONFIG) bad("max age -1");
        g_tally.calls++;
        break;
      }
      case 16:
      case 17:
        check_stats();
        break;
      default: {  // the constant exports and the two lock-free readers
        if (ovrch_get() != h || strcmp(oviptv_version(), "1.1.0") != 0 ||
            strcmp(oviptv_runtime_type(), "IPTV") != 0 || oviptv_caps() != 35)
          bad("identity");
        // Their texts belong to whichever operation ended last, but each is whole: a document
        // (or nothing) and a message.
        const char *res = oviptv_result_json(), *err = oviptv_last_error();
        if (!err || !res) {
          bad("NULL text");
          break;
        }
        yyjson_doc *d = res[0] ? yyjson_read(res, strlen(res), 0) : nullptr;
        if (res[0] && !d) bad(std::string("result text not a document: ") + res);
        yyjson_doc_free(d);
        if (strlen(err) >= OVIPTV_ERR_SIZE) bad("error text not terminated");
        g_tally.calls++;
        break;
      }
    }
  }
  return nullptr;
}

int env_int(const char *name, int dflt) {
  const char *v = getenv(name);
  int n = v ? atoi(v) : 0;
  return n > 0 ? n : dflt;
}

TEST(StressConcurrency, EveryExportAtOnce) {
  const int threads = env_int("OVIPTV_STRESS_THREADS", 8);
  const int iters = env_int("OVIPTV_STRESS_ITERS", 2000);
  oviptv_fake_reset();
  ASSERT_EQ(oviptv_fake_set(kUrlA, 200, kBodyA), OVRCH_OK);
  ASSERT_EQ(oviptv_fake_set(kUrlB, 200, kBodyB), OVRCH_OK);
  ASSERT_EQ(oviptv_use_fake(), OVRCH_OK);
  oviptv_cache_clear();

  const std::string ids[] = {chan_id("http://streams.example/a1.m3u8", "a1"),
                             chan_id("http://streams.example/b1", ""),
                             chan_id("http://host.example/live/1", ""), "00000000000000ff"};
  for (const std::string &id : ids) {
    g_entries.push_back("{\"id\":\"" + id + "\"}");
    g_entries.push_back("{\"id\":\"" + id + "\",\"stream_url\":\"http://x.example/\"}");
  }
  g_entries.push_back("{\"stream_url\":\"http://direct.example/live\"}");
  g_entries.push_back("{\"url\":\"rtsp://cam.example/1\"}");
  g_entries.push_back("{\"id\":\"xyz\"}");
  g_entries.push_back("[]");
  g_entries.push_back("not json");

  std::vector<worker> ws((size_t)threads);
  std::vector<pthread_t> tids((size_t)threads);
  for (int i = 0; i < threads; i++) {
    ws[(size_t)i] = worker{i, iters, 0x9E3779B97F4A7C15ull * (uint64_t)(i + 1),
                           std::vector<char>(1u << 16)};
    ASSERT_EQ(pthread_create(&tids[(size_t)i], nullptr, run_worker, &ws[(size_t)i]), 0);
  }
  for (pthread_t t : tids) ASSERT_EQ(pthread_join(t, nullptr), 0);

  EXPECT_EQ(g_tally.bad.load(), 0u) << "first: " << g_first_bad;
  EXPECT_GT(g_tally.ok.load(), 0u);
  EXPECT_GT(g_tally.errors.load(), 0u);

  // Afterwards the library is in a usable state: a fresh sequence works from the start.
  ASSERT_EQ(oviptv_use_fake(), OVRCH_OK);
  oviptv_cache_set_max_age(OVIPTV_DEFAULT_MAX_AGE_S);
  oviptv_cache_clear();
  ASSERT_EQ(oviptv_fake_set(kUrlA, 200, kBodyA), OVRCH_OK);
  std::vector<char> out(1u << 16);
  ASSERT_EQ(oviptv_list(kSettings[0], "/News", out.data(), (int)out.size()), OVRCH_OK);
  EXPECT_NE(strstr(out.data(), "Alpha Late"), nullptr);
  std::string entry = "{\"id\":\"" + ids[0] + "\"}";
  ASSERT_EQ(oviptv_stream_url(kSettings[0], entry.c_str(), out.data(), (int)out.size()),
            OVRCH_OK);
  EXPECT_STREQ(out.data(),
               "{\"url\":\"http://streams.example/a1.m3u8\",\"headers\":{\"User-Agent\":"
               "\"StressPlayer/1.0\"}}");
  check_stats();

  unsigned long total = g_tally.ops + g_tally.calls;
  printf("[ stress ] %d threads x %d iterations: %lu operations (%lu answers, %lu errors, %lu "
         "too large for the buffer), %lu other calls, %lu host transport requests\n",
         threads, iters, g_tally.ops.load(), g_tally.ok.load(), g_tally.errors.load(),
         g_tally.too_small.load(), g_tally.calls.load(), g_host_requests.load());
  RecordProperty("threads", threads);
  RecordProperty("calls", (int)total);
}

// ---- overlapping operations: who waits for whom ----

// A host transport whose answers for URLs containing "gate" wait until the test opens the gate;
// every other URL is answered at once. Each URL serves the host body with a per-URL title.
struct gate {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  int inside = 0;  // requests waiting at the gate
  bool open = false;
  std::atomic<int> requests{0};
} g_gate;

int gated_request(void *, const velmora_http_request *rq, long *status, char **err) {
  if (err) *err = nullptr;
  if (!rq || !rq->url) return -1;
  g_gate.requests++;
  if (strstr(rq->url, "gate")) {
    pthread_mutex_lock(&g_gate.m);
    g_gate.inside++;
    pthread_cond_broadcast(&g_gate.cv);
    while (!g_gate.open) pthread_cond_wait(&g_gate.cv, &g_gate.m);
    g_gate.inside--;
    pthread_mutex_unlock(&g_gate.m);
  }
  std::string body = std::string("#EXTM3U\n#EXTINF:-1 group-title=\"G\",") + rq->url +
                     "\nhttp://streams.example/one\n";
  if (rq->on_body) rq->on_body(rq->user, body.data(), body.size());
  *status = 200;
  return 0;
}

const velmora_http kGatedHttp = {32, 1, nullptr, gated_request, host_free};
const velmora_io_http_ctx kGatedCtx = {VELMORA_IO_HTTP_MAGIC, 24, &kGatedHttp, nullptr};
const velmora_io kGatedIo = {const_cast<velmora_io_http_ctx *>(&kGatedCtx), host_get, nullptr,
                             host_free};

std::string settings_of(const std::string &url) { return "{\"URL\":\"" + url + "\"}"; }

struct gated_call {
  std::string settings;
  int rc = 1;
  std::string out;
};

void *gated_validate(void *arg) {
  gated_call *c = static_cast<gated_call *>(arg);
  std::vector<char> out(1u << 12);
  c->rc = ovrch_get()->validate(&kGatedIo, c->settings.c_str(), out.data(), (int)out.size());
  c->out = out.data();
  return nullptr;
}

void wait_inside(int n) {
  pthread_mutex_lock(&g_gate.m);
  while (g_gate.inside < n) pthread_cond_wait(&g_gate.cv, &g_gate.m);
  pthread_mutex_unlock(&g_gate.m);
}

void open_gate() {
  pthread_mutex_lock(&g_gate.m);
  g_gate.open = true;
  pthread_cond_broadcast(&g_gate.cv);
  pthread_mutex_unlock(&g_gate.m);
}

// While one source's exchange hangs, a fresh cached source is listed and resolved, a stale (never
// fetched) source is fetched and built, and the statistics, last error and result texts are
// read: none of them waits for the hung exchange (a wait would hang the test).
TEST(StressConcurrency, NoOperationWaitsForAnotherSourcesExchange) {
  oviptv_cache_clear();
  oviptv_cache_set_max_age(OVIPTV_DEFAULT_MAX_AGE_S);
  const ovrch_handler *h = ovrch_get();
  std::vector<char> out(1u << 12);
  const std::string cached = settings_of("http://cached.example/list.m3u");
  ASSERT_EQ(h->validate(&kGatedIo, cached.c_str(), out.data(), (int)out.size()), OVRCH_OK);

  gated_call slow;
  slow.settings = settings_of("http://gate.example/slow.m3u");
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, gated_validate, &slow), 0);
  wait_inside(1);

  ASSERT_EQ(h->list(&kGatedIo, cached.c_str(), "/G", out.data(), (int)out.size()), OVRCH_OK);
  EXPECT_NE(strstr(out.data(), "cached.example"), nullptr) << out.data();
  ASSERT_EQ(h->list(&kGatedIo, settings_of("http://other.example/new.m3u").c_str(), "/G",
                    out.data(), (int)out.size()),
            OVRCH_OK);
  EXPECT_NE(strstr(out.data(), "other.example"), nullptr) << out.data();
  EXPECT_EQ(h->list(&kGatedIo, cached.c_str(), "/nope", out.data(), (int)out.size()),
            OVRCH_E_NOTFOUND);
  EXPECT_STREQ(oviptv_last_error(), "folder not found");
  EXPECT_STREQ(oviptv_result_json(), "{\"error\":\"folder not found\"}");
  EXPECT_NE(strstr(oviptv_stats_json(), "\"entries\":2"), nullptr) << oviptv_stats_json();
  {
    pthread_mutex_lock(&g_gate.m);
    EXPECT_EQ(g_gate.inside, 1);  // the slow exchange is still hanging
    pthread_mutex_unlock(&g_gate.m);
  }

  open_gate();
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  EXPECT_EQ(slow.rc, OVRCH_OK) << slow.out;
  ASSERT_EQ(h->list(&kGatedIo, slow.settings.c_str(), "/G", out.data(), (int)out.size()),
            OVRCH_OK);
  EXPECT_NE(strstr(out.data(), "slow.m3u"), nullptr) << out.data();
  oviptv_cache_clear();
}

// Many threads: some validate sources whose bodies change version by version, the others read
// fresh cached sources. Every answer must be one that some serial order of the calls gives:
// a read of a fresh source gives exactly its one answer, a validate gives the completed
// settings, and a list of a changing source one of its versions, whole. The texts read from
// oviptv_result_json right after an operation are complete documents.
struct versions {
  std::vector<std::string> bodies;
};

std::string versioned_body(int src, int v) {
  std::string b = "#EXTM3U\n";
  for (int i = 0; i <= v % 5; i++)
    b += "#EXTINF:-1 group-title=\"V\",src" + std::to_string(src) + " v" + std::to_string(v) +
         " ch" + std::to_string(i) + "\nhttp://streams.example/" + std::to_string(src) + "/" +
         std::to_string(i) + "\n";
  return b;
}

struct mixed_worker {
  int index, iters;
  std::vector<std::string> seen_bad;
};

const int kFreshSources = 2, kChanging = 2, kVersions = 40;  // the cache holds all four
std::string g_fresh_answer[kFreshSources];

std::string fresh_settings(int i) {
  return settings_of("http://fresh.example/" + std::to_string(i) + ".m3u");
}
std::string changing_url(int i) { return "http://changing.example/" + std::to_string(i) + ".m3u"; }

// A list of a changing source holds one version whole: "src<c> v<V> ch<i>" for i = 0..V%5.
bool one_whole_version(const char *answer, int c) {
  yyjson_doc *d = yyjson_read(answer, strlen(answer), 0);
  yyjson_val *arr = yyjson_doc_get_root(d);
  bool ok = yyjson_is_arr(arr) && yyjson_arr_size(arr) > 0;
  int version = -1;
  size_t i, n;
  yyjson_val *v;
  if (ok) {
    yyjson_arr_foreach(arr, i, n, v) {
      const char *name = yyjson_get_str(yyjson_obj_get(v, "name"));
      int src = -1, ver = -1, ch = -1;
      if (!name || sscanf(name, "src%d v%d ch%d", &src, &ver, &ch) != 3) {
        ok = false;
        break;
      }
      if (version < 0) version = ver;
      ok = ok && src == c && ver == version && ch == (int)i;
    }
    ok = ok && version >= 0 && yyjson_arr_size(arr) == (size_t)(version % 5 + 1);
  }
  yyjson_doc_free(d);
  return ok;
}

void *mixed_run(void *arg) {
  mixed_worker *w = static_cast<mixed_worker *>(arg);
  std::vector<char> out(1u << 14);
  for (int it = 0; it < w->iters; it++) {
    if (w->index < kChanging) {  // the validating threads, one per changing source
      int v = it % kVersions;
      std::string body = versioned_body(w->index, v);
      std::string etag = "ETag: \"v" + std::to_string(v) + "\"\n";
      velmora_fake_set("GET", changing_url(w->index).c_str(), 200, etag.c_str(), body.data(),
                       body.size());
      std::string st = settings_of(changing_url(w->index));
      int rc = oviptv_validate(st.c_str(), out.data(), (int)out.size());
      if (rc != OVRCH_OK || !strstr(out.data(), "\"RuntimeType\":\"IPTV\""))
        w->seen_bad.push_back("validate: " + std::string(out.data()));
      continue;
    }
    int f = (w->index + it) % kFreshSources;
    int rc = oviptv_list(fresh_settings(f).c_str(), "/V", out.data(), (int)out.size());
    if (rc != OVRCH_OK || g_fresh_answer[f] != out.data())
      w->seen_bad.push_back("fresh list " + std::to_string(f) + ": " + out.data());
    std::string res = oviptv_result_json();  // some operation's complete text
    yyjson_doc *d = yyjson_read(res.data(), res.size(), 0);
    if (!d) w->seen_bad.push_back("result text not a document: " + res);
    yyjson_doc_free(d);
    int c = it % kChanging;
    rc = oviptv_list(settings_of(changing_url(c)).c_str(), "/V", out.data(), (int)out.size());
    if (rc == OVRCH_OK) {
      if (!one_whole_version(out.data(), c))
        w->seen_bad.push_back("changing list: " + std::string(out.data()));
    } else if (rc != OVRCH_E_NOTFOUND) {  // not scripted yet: the fake's 404
      w->seen_bad.push_back("changing list rc " + std::to_string(rc) + ": " + out.data());
    }
  }
  return nullptr;
}

TEST(StressConcurrency, OverlappingOperationsMatchASerialOrder) {
  const int threads = env_int("OVIPTV_STRESS_THREADS", 8);
  const int iters = env_int("OVIPTV_STRESS_ITERS", 2000) / 4;
  ASSERT_EQ(oviptv_use_fake(), OVRCH_OK);
  oviptv_fake_reset();
  oviptv_cache_clear();
  oviptv_cache_set_max_age(OVIPTV_DEFAULT_MAX_AGE_S);
  std::vector<char> out(1u << 14);
  for (int i = 0; i < kFreshSources; i++) {
    std::string url = "http://fresh.example/" + std::to_string(i) + ".m3u";
    std::string body = versioned_body(10 + i, i);
    ASSERT_EQ(velmora_fake_set("GET", url.c_str(), 200, "ETag: \"f\"\n", body.data(), body.size()),
              0);
    ASSERT_EQ(oviptv_list(fresh_settings(i).c_str(), "/V", out.data(), (int)out.size()), OVRCH_OK);
    g_fresh_answer[i] = out.data();
  }
  oviptv_cache_stats before;
  oviptv_cache_stats_get(&before);

  std::vector<mixed_worker> ws((size_t)std::max(threads, kChanging + 1));
  std::vector<pthread_t> tids(ws.size());
  for (size_t i = 0; i < ws.size(); i++) {
    ws[i].index = (int)i;
    ws[i].iters = iters;
    ASSERT_EQ(pthread_create(&tids[i], nullptr, mixed_run, &ws[i]), 0);
  }
  for (pthread_t t : tids) ASSERT_EQ(pthread_join(t, nullptr), 0);
  for (const mixed_worker &w : ws)
    EXPECT_TRUE(w.seen_bad.empty()) << w.seen_bad.size() << " bad answers, first: "
                                    << w.seen_bad.front();

  // The counters count what happened: the fresh sources were never fetched again, and every
  // read of one was a hit.
  oviptv_cache_stats after;
  oviptv_cache_stats_get(&after);
  for (int i = 0; i < kFreshSources; i++) {
    std::string url = "http://fresh.example/" + std::to_string(i) + ".m3u";
    EXPECT_EQ(oviptv_fake_calls(url.c_str()), 1) << url;
  }
  EXPECT_GE(after.hits - before.hits, (uint64_t)(ws.size() - kChanging) * (uint64_t)iters);
  EXPECT_EQ(after.evictions, before.evictions);
  oviptv_cache_clear();
}

}  // namespace
