// Helpers shared by the test programs that link the library's code: files and the corpus of
// real playlists, UTF-8 checks, the parser engine, the fetch layer and the cache, and fixtures
// for the operations on the scripted transport. Inline only: a program pays for what it calls.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host_support.h"
#include "oviptv.h"
#include "oviptv_internal.h"
#include "ovplp.h"
#include "velmora-http-exports.h"
#include "yyjson.h"

namespace test_support {

// ---- files and the corpus of real playlists -------------------------------------------------

// The whole file at `path` into *out; false when it cannot be opened.
inline bool read_file(const std::string &path, std::string *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

// The whole file at `path`, empty when it cannot be read.
inline std::string read_file(const std::string &path) {
  std::string s;
  read_file(path, &s);
  return s;
}

// A folder of the corpus, which not every machine has: tests skip when it is missing.
inline std::string corpus_dir(const std::string &sub) {
  return std::string(OVIPTV_CORPUS_DIR) + "/" + sub;
}

// Names in `dir` other than dot files, in directory order; false when `dir` cannot be opened.
inline bool list_dir(const std::string &dir, std::vector<std::string> *names) {
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  names->clear();
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names->push_back(e->d_name);
  closedir(d);
  return true;
}

// ---- UTF-8 ------------------------------------------------------------------------------------

// Well-formed UTF-8 (RFC 3629): what a JSON writer accepts. NUL bytes count as ASCII.
inline bool strict_utf8(const unsigned char *s, size_t n) {
  struct Lead {
    unsigned char from, to;
    size_t len;
    unsigned char lo, hi;  // range of the second byte
  };
  static const Lead leads[] = {
      {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      i++;
      continue;
    }
    const Lead *l = nullptr;
    for (const Lead &c : leads)
      if (s[i] >= c.from && s[i] <= c.to) l = &c;
    if (!l || i + l->len > n || s[i + 1] < l->lo || s[i + 1] > l->hi) return false;
    for (size_t k = 2; k < l->len; k++)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += l->len;
  }
  return true;
}

inline bool strict_utf8(const std::string &s) {
  return strict_utf8(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// ---- the parser engine ------------------------------------------------------------------------

inline int parse(const std::string &t, int fmt = OVPLP_FMT_AUTO) {
  return ovplp_parse(t.data(), t.size(), fmt);
}

inline std::vector<std::string> warnings() {
  std::vector<std::string> w;
  for (int i = 0; i < ovplp_warning_count(); i++) w.emplace_back(ovplp_warning(i));
  return w;
}

// Every test starts and ends with an empty engine.
class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override { ovplp_clear(); }
  void TearDown() override { ovplp_clear(); }
};

// ---- the fetch layer, the cache and the scripted transport -----------------------------------

inline const velmora_io *fake_io() { return oviptv_io_fake(); }

inline oviptv_http_stats http_stats() {
  oviptv_http_stats s;
  oviptv_curl_stats(&s);
  return s;
}

// A body as the fetch layer hands it over: malloc'd, NUL-terminated, owned by the callee.
inline char *dup_body(const std::string &s) {
  char *b = static_cast<char *>(malloc(s.size() + 1));
  memcpy(b, s.data(), s.size());
  b[s.size()] = '\0';
  return b;
}

struct EnsureResult {
  int rc;
  playlist *p;
  std::string msg;
};

// The record stays readable after its hold is given back while the cache keeps it (these tests
// run one thread).
inline EnsureResult run_ensure(const velmora_io *io, const std::string &url, int force) {
  char emsg[OVIPTV_EMSG_SIZE] = "";
  playlist *p = reinterpret_cast<playlist *>(1);
  int rc = ensure(io, url.c_str(), force, &p, emsg, sizeof emsg);
  if (rc == OVRCH_OK) playlist_release(p);
  return {rc, p, emsg};
}

// The scripted transport's record of the last request it was asked.
struct LastRequest {
  std::string method, url;
  std::vector<std::string> headers;
  uint64_t body_len = 99;
  bool credentials = true;
};

inline LastRequest last_request() {
  LastRequest lr;
  const char *js = velmora_fake_last_request();
  EXPECT_NE(js, nullptr);
  if (!js) return lr;
  yyjson_doc *d = yyjson_read(js, strlen(js), 0);
  EXPECT_NE(d, nullptr) << js;
  if (!d) return lr;
  yyjson_val *root = yyjson_doc_get_root(d);
  lr.method = yyjson_get_str(yyjson_obj_get(root, "method"));
  lr.url = yyjson_get_str(yyjson_obj_get(root, "url"));
  yyjson_val *h = yyjson_obj_get(root, "headers");
  size_t i, n;
  yyjson_val *e;
  yyjson_arr_foreach(h, i, n, e) lr.headers.push_back(yyjson_get_str(e));
  lr.body_len = yyjson_get_uint(yyjson_obj_get(root, "body_len"));
  lr.credentials = yyjson_get_bool(yyjson_obj_get(root, "credentials"));
  yyjson_doc_free(d);
  return lr;
}

// The fetch layer over a scripted transport with no routes, validators or counters, before and
// after each test.
class FreshFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    oviptv_curl_reset();
    velmora_fake_reset();
  }
  void TearDown() override {
    oviptv_curl_reset();
    velmora_fake_reset();
  }
};

// The same with the cache in front, emptied and back at the default maximum age.
class FreshCache : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    oviptv_cache_clear();
    oviptv_curl_reset();
    velmora_fake_reset();
    ASSERT_EQ(OVRCH_OK, oviptv_cache_set_max_age(OVIPTV_DEFAULT_MAX_AGE_S));
  }
};

// The operations on the scripted transport, selected and emptied, with an empty cache at the
// default maximum age. Fixtures deriving from it script their playlists after this SetUp.
// Collision floods. The low k bits of FNV-1a depend only on the low k bits of the running
// state, so two 4-byte blocks that meet on the low 24 bits from one state are a pair; strings
// made of one block of each of m pairs (2^m of them) share their low 24 hash bits.
constexpr uint64_t kFnvPrime = 0x100000001b3ull, kLow24 = (1u << 24) - 1;

inline uint64_t fnv_step(uint64_t h, const std::string &s) {
  for (unsigned char c : s) h = (h ^ c) * kFnvPrime;
  return h;
}

// m pairs from state h (only its low 24 bits matter), each block four letters or digits.
inline std::vector<std::pair<std::string, std::string>> colliding_pairs(uint64_t h, int m) {
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::pair<std::string, std::string>> pairs;
  std::mt19937 r(2417);
  while (static_cast<int>(pairs.size()) < m) {
    std::map<uint64_t, std::string> met;
    for (;;) {
      std::string b(4, 'a');
      for (char &c : b) c = kAlnum[r() % 36];
      uint64_t low = fnv_step(h, b) & kLow24;
      auto f = met.find(low);
      if (f != met.end() && f->second != b) {
        pairs.emplace_back(f->second, b);
        h = fnv_step(h, b);
        break;
      }
      met[low] = b;
    }
  }
  return pairs;
}

// The 2^m strings of a flood from the state after `prefix`, in counting order.
inline std::vector<std::string> flood_strings(const std::string &prefix, int m) {
  auto pairs = colliding_pairs(fnv_step(0xcbf29ce484222325ull, prefix), m);
  std::vector<std::string> v;
  for (uint32_t i = 0; i < (1u << m); i++) {
    std::string s = prefix;
    for (int j = 0; j < m; j++) s += (i >> j & 1) ? pairs[j].second : pairs[j].first;
    v.push_back(s);
  }
  return v;
}

// The same number of ordinary strings of the same length.
inline std::vector<std::string> ordinary_strings(const std::string &prefix, int m) {
  std::vector<std::string> v;
  std::mt19937 r(99);
  for (uint32_t i = 0; i < (1u << m); i++) {
    std::string s = prefix;
    for (int j = 0; j < 4 * m; j++) s += static_cast<char>('a' + r() % 26);
    v.push_back(s);
  }
  return v;
}

class ScriptedOps : public ::testing::Test {
 protected:
  void SetUp() override {
    oviptv_use_fake();
    oviptv_fake_reset();
    oviptv_cache_clear();
    ASSERT_EQ(OVRCH_OK, oviptv_cache_set_max_age(OVIPTV_DEFAULT_MAX_AGE_S));
  }
};

}  // namespace test_support
