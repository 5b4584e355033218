// Regressions: every fault the fuzz targets found, as a named case, plus hostile-transport
// cases too slow to fuzz (64 MiB bodies). The seed corpora of the fuzz targets are replayed
// through the targets' own checks as well, so a harness and the library stay in step.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "oviptv.h"
#include "oviptv_internal.h"
#include "velmora-http-exports.h"
#include "velmora-http.h"

#include "fuzz_fetch.h"
#include "fuzz_ops.h"
#include "fuzz_small.h"
#include "test_transport.h"

namespace {

using test_support::test_transport;

// ---- a script for the test transport: one answer per request, in order ----

struct answer {
  long status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  const char *body = nullptr;  // `len` bytes, delivered in `chunk`-byte pieces
  size_t len = 0, chunk = 0;
  bool ignore_stop = false;
  const char *fail = nullptr;  // a transport failure with this text ("%U": the request URL)
};

struct script {
  std::vector<answer> answers;
  size_t next = 0;
  std::vector<std::string> urls;
};

int scripted_request(script *s, test_transport *t, const velmora_http_request *rq, long *status,
                     char **err) {
  s->urls.push_back(rq->url);
  answer a;
  if (s->next < s->answers.size())
    a = s->answers[s->next++];
  else
    a.status = 404;
  if (a.fail) {
    std::string m = a.fail;
    for (size_t at; (at = m.find("%U")) != std::string::npos;) m.replace(at, 2, rq->url);
    *err = t->error_text(m);
    return -1;
  }
  bool go = rq->on_header(rq->user, ":status", std::to_string(a.status).c_str()) == 0;
  for (auto &h : a.headers) go = go && rq->on_header(rq->user, h.first.c_str(), h.second.c_str()) == 0;
  size_t chunk = a.chunk ? a.chunk : (a.len ? a.len : 1);
  for (size_t off = 0; off < a.len && (go || a.ignore_stop); off += chunk)
    go = rq->on_body(rq->user, a.body + off, a.len - off < chunk ? a.len - off : chunk) == 0;
  *status = a.status;
  return 0;
}

struct host {
  script s;
  test_transport t;
  velmora_io &io = t.io;
  host() {
    t.fn = [this](const velmora_http_request *rq, long *st, char **err) {
      return scripted_request(&s, &t, rq, st, err);
    };
  }
};

void fresh() {
  oviptv_cache_clear();
  oviptv_curl_reset();
  oviptv_cache_set_max_age(OVIPTV_DEFAULT_MAX_AGE_S);
}

// Found by fuzz_fetch: after a redirect, a transport message that names the URL the request
// started from keeps that URL's password and query values. The message is redacted against
// the URL of the failing hop only, which no longer carries them.
TEST(Regressions, TransportMessageAfterRedirectHidesTheRequestedUrlsSecrets) {
  fresh();
  const char *settings =
      "{\"URL\":\"http://alice:Zq9Kp@tv.example:8080/list.m3u?token=Xy7Wv&k=Qm4Rt\"}";
  host h;
  answer moved;
  moved.status = 302;
  moved.headers = {{"Location", "https://mirror.example/list.m3u"}};
  answer failed;
  failed.fail =
      "proxy refused %U while following http://alice:Zq9Kp@tv.example:8080/list.m3u"
      "?token=Xy7Wv&k=Qm4Rt";
  h.s.answers = {moved, failed};
  char out[2048];
  int rc = ovrch_get()->list(&h.io, settings, nullptr, out, sizeof out);
  ASSERT_EQ(h.s.urls.size(), 2u);
  EXPECT_EQ(rc, OVRCH_E_NETWORK);
  const char *msg = oviptv_last_error();
  for (const char *secret : {"Zq9Kp", "Xy7Wv", "Qm4Rt"})
    EXPECT_EQ(strstr(msg, secret), nullptr) << secret << " in \"" << msg << "\"";
  EXPECT_EQ(strstr(oviptv_result_json(), "Zq9Kp"), nullptr);
}

// The size limit holds however the body is cut and whether or not the transport stops when
// asked: exactly 64 MiB is a body, one byte more is refused, and nothing is kept of it.
TEST(Regressions, BodySizeLimitUnderHostileChunking) {
  const size_t limit = OVIPTV_MAX_BODY_BYTES;
  std::vector<char> big(limit + 4096, '#');
  struct row {
    size_t len, chunk;
    bool ignore_stop;
    int rc;
  } rows[] = {
      {limit, 65535, false, OVRCH_OK},
      {limit, limit, false, OVRCH_OK},
      {limit + 1, 65535, false, OVRCH_E_PROTOCOL},
      {limit + 1, limit + 1, false, OVRCH_E_PROTOCOL},
      // The transport goes on after being asked to stop; a later small piece would fit again.
      {limit + 4096, 4097, true, OVRCH_E_PROTOCOL},
  };
  for (const row &r : rows) {
    SCOPED_TRACE("len " + std::to_string(r.len) + " chunk " + std::to_string(r.chunk));
    fresh();
    host h;
    answer a;
    a.headers = {{"ETag", "\"big\""}};
    a.body = big.data();
    a.len = r.len;
    a.chunk = r.chunk;
    a.ignore_stop = r.ignore_stop;
    h.s.answers = {a};
    char emsg[OVIPTV_EMSG_SIZE];
    char *body = nullptr;
    size_t len = 0;
    int rc;
    {
      oviptv_guard g(&g_lock);
      rc = fetch(&h.io, "http://big.example/list.m3u", &body, &len, emsg, sizeof emsg);
    }
    EXPECT_EQ(rc, r.rc) << emsg;
    if (rc == OVRCH_OK) {
      EXPECT_EQ(len, r.len);
      free(body);
    } else {
      EXPECT_STREQ(emsg, "body exceeds 64 MiB from http://big.example/list.m3u");
      oviptv_http_stats hs;
      oviptv_curl_stats(&hs);
      EXPECT_EQ(hs.validators_stored, 0u);
    }
  }
  fresh();
}

// ---- the seed corpora through the fuzz targets' checks ----

std::vector<std::string> corpus(const char *name) {
  std::vector<std::string> files;
  std::string dir = std::string(OVIPTV_SOURCE_DIR) + "/fuzz/corpus/" + name;
  DIR *d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
  closedir(d);
  return files;
}

std::string slurp(const std::string &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  fclose(f);
  return s;
}

void replay(const char *name, int (*one)(const uint8_t *, size_t)) {
  std::vector<std::string> files = corpus(name);
  if (files.empty()) GTEST_SKIP() << "no corpus for " << name;
  for (const std::string &f : files) {
    SCOPED_TRACE(f);
    std::string data = slurp(f);
    one(reinterpret_cast<const uint8_t *>(data.data()), data.size());  // aborts on a finding
  }
  fresh();
  velmora_fake_reset();
}

TEST(FuzzSeeds, Operations) { replay("ops", fuzz_ops_one_input); }
TEST(FuzzSeeds, Fetch) { replay("fetch", fuzz_fetch_one_input); }
TEST(FuzzSeeds, SmallParsers) { replay("small", fuzz_small_one_input); }

}  // namespace
