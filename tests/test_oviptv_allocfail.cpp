// Allocation failure: every operation on a realistic playlist is run again and again with the
// n-th allocation inside the library failing (n = 1, 2, 3 ... until the run needs fewer than n
// allocations), and each outcome must be one the operation documents: the answer of a clean
// run, or its error, or "out of memory" (OVRCH_E_PROTOCOL) with the envelope, the last error,
// the result text and the error counter in agreement. Every block allocated during a run must
// be released once the caches are emptied, so a leak shows up in the round that caused it.
//
// malloc, calloc, realloc and free are wrapped at link time for this executable only
// (-Wl,--wrap=...), so every allocation of the static core, yyjson included, passes through
// the wrappers below; allocations made inside the C library itself (fopen, iconv_open) do not.
#include <execinfo.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "oviptv.h"
#include "oviptv_internal.h"
#include "ovplp.h"
#include "velmora-http-exports.h"
#include "yyjson.h"

extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t k, size_t n);
void *__real_realloc(void *p, size_t n);
void __real_free(void *p);
void *__wrap_malloc(size_t n);
void *__wrap_calloc(size_t k, size_t n);
void *__wrap_realloc(void *p, size_t n);
void __wrap_free(void *p);
}

namespace {

// ---- the injector: state of the thread that armed it, nothing allocated ----

struct injector {
  pthread_t owner;
  bool armed;        // counting, and failing allocation number fail_at
  long count;        // allocations seen while armed
  long fail_at;      // 0: none
  size_t fail_size;  // when non-zero: fail the first realloc to at least this many bytes
  bool injected;
  bool tracking;  // record live blocks
};
injector g_inj;

// Blocks allocated while tracking and not yet freed: open addressing with tombstones.
constexpr size_t k_track_slots = 1u << 17;
constexpr uintptr_t k_tomb = 1;
uintptr_t g_live[k_track_slots];
size_t g_live_n;

bool mine() { return pthread_equal(pthread_self(), g_inj.owner); }

size_t slot_of(uintptr_t p) { return (size_t)((p >> 4) * 0x9E3779B97F4A7C15ull >> 47); }

void track_add(void *p) {
  if (!p || !g_inj.tracking || !mine()) return;
  uintptr_t v = (uintptr_t)p;
  for (size_t i = slot_of(v), k = 0; k < k_track_slots; i = (i + 1) & (k_track_slots - 1), k++) {
    if (g_live[i] == 0 || g_live[i] == k_tomb) {
      g_live[i] = v;
      g_live_n++;
      return;
    }
  }
  abort();  // more live blocks than the table holds
}

void track_del(void *p) {
  if (!p || g_live_n == 0) return;
  uintptr_t v = (uintptr_t)p;
  for (size_t i = slot_of(v), k = 0; k < k_track_slots; i = (i + 1) & (k_track_slots - 1), k++) {
    if (g_live[i] == 0) return;
    if (g_live[i] == v) {
      g_live[i] = k_tomb;
      g_live_n--;
      return;
    }
  }
}

bool should_fail(size_t n, bool is_realloc) {
  if (!g_inj.armed || !mine()) return false;
  if (g_inj.fail_size) {
    if (is_realloc && n >= g_inj.fail_size && !g_inj.injected) return g_inj.injected = true;
    return false;
  }
  if (++g_inj.count == g_inj.fail_at) {
    // OVIPTV_ALLOCFAIL_TRACE=1 prints where each injected failure lands.
    if (getenv("OVIPTV_ALLOCFAIL_TRACE")) {
      void *frames[16];
      int k = backtrace(frames, 16);
      fprintf(stderr, "-- allocation %ld fails:\n", g_inj.count);
      backtrace_symbols_fd(frames, k, 2);
    }
    return g_inj.injected = true;
  }
  return false;
}

}  // namespace

extern "C" void *__wrap_malloc(size_t n) {
  if (should_fail(n, false)) return nullptr;
  void *p = __real_malloc(n);
  track_add(p);
  return p;
}

extern "C" void *__wrap_calloc(size_t k, size_t n) {
  if (should_fail(k * n, false)) return nullptr;
  void *p = __real_calloc(k, n);
  track_add(p);
  return p;
}

extern "C" void *__wrap_realloc(void *p, size_t n) {
  if (should_fail(n, true)) return nullptr;
  void *q = __real_realloc(p, n);
  if (q) {
    track_del(p);
    track_add(q);
  }
  return q;
}

extern "C" void __wrap_free(void *p) {
  track_del(p);
  __real_free(p);
}

namespace {

const char kUrl[] = "http://tv.example/list.m3u";
const char kSettings[] =
    "{\"URL\":\"http://tv.example/list.m3u\",\"Name\":\"Wohnzimmer \xc3\xb6\","
    "\"Opts\":{\"a\":[1,2,{\"b\":null}],\"c\":true}}";
const char kSettingsWithId[] = "{\"URL\":\"http://tv.example/list.m3u\",\"ID\":\"src-7\"}";

std::string realistic_playlist() {
  std::string s = "#EXTM3U x-tvg-url=\"http://epg.example/guide.xml.gz\"\n";
  const char *groups[] = {"News", "Sports", "Kids/Family", "Films", "Music \xe2\x99\xab"};
  for (int i = 0; i < 40; i++) {
    std::string n = std::to_string(i);
    if (i % 9 == 4) {
      s += "#EXTINF:-1 tvg-id=\"nogroup" + n + "\",Loose " + n + "\n";
    } else {
      s += "#EXTINF:-1 tvg-id=\"ch" + n + ".example\" tvg-name=\"Channel " + n +
           "\" tvg-logo=\"http://img.example/" + n + ".png\" group-title=\"" +
           groups[i % 5] + "\",Channel " + n + " HD\n";
    }
    if (i % 7 == 0) s += "#EXTVLCOPT:http-user-agent=Player/" + n + " (Linux)\n";
    if (i % 5 == 1) s += "#EXTVLCOPT:http-referrer=\"http://portal.example/" + n + "\"\n";
    s += "http://streams.example/live/" + n + ".m3u8\n";
  }
  // A duplicate, a relative entry that is skipped, a name long enough for the heap path, an
  // encoded surrogate (UTF-8 in structure only, repaired by the index) and an attribute-only
  // name.
  s += "#EXTINF:-1 tvg-id=\"ch1.example\" group-title=\"Sports\",Channel 1 again\n"
       "http://streams.example/live/1.m3u8\n"
       "#EXTINF:-1 group-title=\"News\",Relative\nrelative/entry.ts\n"
       "#EXTINF:-1 group-title=\"Films\"," + std::string(700, 'L') + "/" + "\n"
       "rtsp://vod.example/long\n"
       "#EXTINF:-1 group-title=\"News\",Odd \xed\xa0\x80 bytes\nhttp://streams.example/odd\n"
       "#EXTINF:-1 tvg-name=\"Only Attr\" group-title=\"Music \xe2\x99\xab\",\n"
       "udp://@239.1.1.1:5000\n";
  return s;
}

// A Windows-1252 playlist: not UTF-8, so the text is converted.
std::string cp1252_playlist() {
  std::string s = "#EXTM3U\n";
  for (int i = 0; i < 12; i++)
    s += "#EXTINF:-1 group-title=\"Caf\xe9 " + std::to_string(i % 3) + "\",\x93" "Cha\xee" "ne " +
         std::to_string(i) + "\x94\nhttp://w.example/" + std::to_string(i) + "\n";
  return s;
}

void reset_world() {
  oviptv_cache_clear();
  oviptv_curl_reset();
  velmora_fake_reset();
  oviptv_cache_set_max_age(OVIPTV_DEFAULT_MAX_AGE_S);
  oviptv_use_fake();
  set_result(nullptr);
  set_err("%s", "");        // the last error is a block of its own now
  oviptv_envelope_flush();  // and so are the texts this thread has read
  oviptv_guard g(&g_plock);
  ovplp_clear();
}

void script(const std::string &body, long status = 200, const char *headers = nullptr) {
  ASSERT_EQ(velmora_fake_set("GET", kUrl, status, headers, body.data(), body.size()), 0);
}

uint64_t errors_counter() {
  oviptv_cache_stats cs;
  oviptv_cache_stats_get(&cs);
  return cs.errors;
}

// The answer without the one member that differs from run to run.
std::string without_id(const std::string &json) {
  yyjson_doc *d = yyjson_read(json.data(), json.size(), 0);
  yyjson_mut_doc *m = yyjson_doc_mut_copy(d, nullptr);
  yyjson_doc_free(d);
  yyjson_mut_val *r = yyjson_mut_doc_get_root(m);
  if (yyjson_mut_is_obj(r)) yyjson_mut_obj_remove_key(r, "ID");
  char *t = yyjson_mut_write(m, 0, nullptr);
  std::string s = t ? t : "";
  free(t);
  yyjson_mut_doc_free(m);
  return s;
}

bool is_envelope_of(const char *text, const char *msg) {
  yyjson_doc *d = yyjson_read(text, strlen(text), 0);
  yyjson_val *r = yyjson_doc_get_root(d);
  yyjson_val *e = yyjson_obj_get(r, "error");
  bool ok = yyjson_is_obj(r) && yyjson_obj_size(r) == 1 && yyjson_is_str(e) &&
            strcmp(yyjson_get_str(e), msg) == 0;
  yyjson_doc_free(d);
  return ok;
}

constexpr size_t k_out = 1u << 16;
constexpr char k_untouched[] = "UNTOUCHED";

struct op_case {
  const char *name;
  int want_rc;                  // of a run without failures
  std::function<void()> setup;  // after reset_world, not injected
  std::function<int(char *, int)> run;
  bool random_id = false;  // the answer carries a new "ID"
  bool envelope = true;    // an operation, with the envelope contract
};

struct clean_run {
  int rc;
  std::string out, last;
};

clean_run run_clean(const op_case &c) {
  reset_world();
  c.setup();
  std::vector<char> out(k_out);
  clean_run r;
  r.rc = c.run(out.data(), (int)out.size());
  r.out = out.data();
  r.last = oviptv_last_error();
  return r;
}

bool oom_message(const std::string &m) {
  return m == "out of memory" || m == "out of memory while parsing" ||
         m.rfind("empty body from ", 0) == 0;
}

long g_misread;  // rounds in which a document could not be read for lack of memory

// What a failed allocation may turn into: "out of memory" in one of its forms, or, where the
// JSON reader itself runs out, the same answer as a document that is not an object.
bool oom_outcome(int rc, const std::string &m) {
  if (rc == OVRCH_E_PROTOCOL && oom_message(m)) return true;
  if (rc == OVRCH_E_CONFIG &&
      (m == "settings_json is not a JSON object" || m == "entry_json is not a JSON object")) {
    g_misread++;
    return true;
  }
  return false;
}

int failures_so_far() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Runs the case with allocation 1, 2, ... failing; returns the number of points tried. Stops
// at the first round that breaks the contract. Rounds that end in another answer or another
// error than a clean run's, without saying that memory ran out, are collected and reported
// together at the end.
long sweep(const op_case &c) {
  clean_run base = run_clean(c);
  EXPECT_EQ(base.rc, c.want_rc) << c.name << ": " << base.last;
  std::string base_norm = c.random_id && base.rc == OVRCH_OK ? without_id(base.out) : base.out;
  std::vector<char> out(k_out);
  long tried = 0;
  std::string lost;  // rounds with another outcome
  long lost_n = 0;
  for (long n = 1;; n++) {
    reset_world();
    c.setup();
    memcpy(out.data(), k_untouched, sizeof k_untouched);
    uint64_t err0 = errors_counter();
    int parts0 = failures_so_far();
    memset(g_live, 0, sizeof g_live);
    g_live_n = 0;
    g_inj = injector{pthread_self(), true, 0, n, 0, false, true};
    int rc = c.run(out.data(), (int)out.size());
    g_inj.armed = false;
    bool injected = g_inj.injected;
    if (injected) tried++;
    std::string got = out.data();
    std::string last = oviptv_last_error();
    std::string res = oviptv_result_json();
    uint64_t raised = errors_counter() - err0;
    SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n) + " failing: rc " +
                 std::to_string(rc) + ", last error \"" + last + "\"");

    if (!c.envelope) {
      EXPECT_EQ(rc, base.rc);
      EXPECT_EQ(got, base.out);
    } else if (rc == OVRCH_OK) {
      // Success after a failed allocation: only where nothing was lost.
      std::string norm = c.random_id ? without_id(got) : got;
      if (base.rc != OVRCH_OK || norm != base_norm) {
        size_t at = 0;
        while (at < norm.size() && at < base_norm.size() && norm[at] == base_norm[at]) at++;
        if (lost_n++ == 0)
          lost = "allocation " + std::to_string(n) + ": answer differs at byte " +
                 std::to_string(at) + ": \"" + norm.substr(at > 40 ? at - 40 : 0, 120) +
                 "\" instead of \"" + base_norm.substr(at > 40 ? at - 40 : 0, 120) + "\"";
      }
      EXPECT_EQ(last, "");
      EXPECT_EQ(got, res);
      EXPECT_EQ(raised, 0u);
    } else if (rc == OVRCH_E_PROTOCOL && last == "out of memory" && raised == 0) {
      // The answer document could not be written at all: out untouched, no result text.
      EXPECT_EQ(got, k_untouched);
      EXPECT_EQ(res, "");
    } else {
      if ((rc != base.rc || last != base.last) && !oom_outcome(rc, last) && lost_n++ == 0)
        lost = "allocation " + std::to_string(n) + ": rc " + std::to_string(rc) + " \"" + last +
               "\" instead of rc " + std::to_string(base.rc) + " \"" + base.last + "\"";
      EXPECT_EQ(raised, 1u);
      // The envelope when it could be built, else nothing at all.
      if (res.empty())
        EXPECT_EQ(got, "");
      else
        EXPECT_TRUE(is_envelope_of(res.c_str(), last.c_str()) && got == res);
    }

    reset_world();
    g_inj.tracking = false;
    EXPECT_EQ(g_live_n, 0u) << "blocks allocated in this round were never freed";
    if (!injected) {
      EXPECT_EQ(rc, base.rc);
      break;
    }
    if (failures_so_far() != parts0) break;  // one round's report is enough
  }
  EXPECT_EQ(lost_n, 0) << c.name << ": " << lost_n
                       << " rounds ended in another outcome than a clean run's, without "
                          "reporting the lack of memory; the first: "
                       << lost;
  return tried;
}

long g_total_points;

void record(const char *name, long points) {
  g_total_points += points;
  printf("[ allocfail ] %-28s %5ld allocation points\n", name, points);
  ::testing::Test::RecordProperty(name, (int)points);
}

std::string listed_id(int index) {
  reset_world();
  script(realistic_playlist());
  std::vector<char> out(k_out);
  EXPECT_EQ(oviptv_list(kSettings, "/Sports", out.data(), (int)out.size()), OVRCH_OK);
  yyjson_doc *d = yyjson_read(out.data(), strlen(out.data()), 0);
  yyjson_val *ch = yyjson_arr_get(yyjson_doc_get_root(d), (size_t)index);
  std::string id = yyjson_get_str(yyjson_obj_get(ch, "id")) ? yyjson_get_str(yyjson_obj_get(ch, "id")) : "";
  yyjson_doc_free(d);
  return id;
}

TEST(AllocFail, EveryOperationReachesADocumentedOutcome) {
  const std::string body = realistic_playlist();
  const std::string id = listed_id(2);
  ASSERT_EQ(id.size(), 16u);
  const std::string by_id = "{\"id\":\"" + id + "\",\"stream_url\":\"http://ignored.example/\"}";
  auto plain = [&] { script(body); };
  // Validators stored and the playlist cached, then the server answers 304.
  auto revalidate = [&] {
    script(body, 200, "ETag: \"v1\"\n");
    std::vector<char> out(k_out);
    ASSERT_EQ(oviptv_validate(kSettingsWithId, out.data(), (int)out.size()), OVRCH_OK);
    script("", 304, nullptr);
  };
  auto warm = [&] {
    script(body);
    std::vector<char> out(k_out);
    ASSERT_EQ(oviptv_list(kSettings, nullptr, out.data(), (int)out.size()), OVRCH_OK);
  };
  auto stats = [](char *o, int n) {
    const char *s = oviptv_stats_json();
    size_t l = strlen(s);
    if ((size_t)n <= l) return OVRCH_E_BUFFER;
    memcpy(o, s, l + 1);
    return OVRCH_OK;
  };
  const op_case cases[] = {
      {"validate", OVRCH_OK, plain,
       [](char *o, int n) { return oviptv_validate(kSettings, o, n); }, true},
      {"validate kept ID", OVRCH_OK, plain,
       [](char *o, int n) { return oviptv_validate(kSettingsWithId, o, n); }},
      {"validate 304", OVRCH_OK, revalidate,
       [](char *o, int n) { return oviptv_validate(kSettingsWithId, o, n); }},
      {"list root", OVRCH_OK, plain,
       [](char *o, int n) { return oviptv_list(kSettings, "", o, n); }},
      {"list folder", OVRCH_OK, plain,
       [](char *o, int n) { return oviptv_list(kSettings, "/Films", o, n); }},
      {"list folder cached", OVRCH_OK, warm,
       [](char *o, int n) { return oviptv_list(kSettings, "Sports", o, n); }},
      {"list unknown folder", OVRCH_E_NOTFOUND, plain,
       [](char *o, int n) { return oviptv_list(kSettings, "/Nope", o, n); }},
      {"stream URL by id", OVRCH_OK, plain,
       [&](char *o, int n) { return oviptv_stream_url(kSettings, by_id.c_str(), o, n); }},
      {"stream URL by id cached", OVRCH_OK, warm,
       [&](char *o, int n) { return oviptv_stream_url(kSettings, by_id.c_str(), o, n); }},
      {"stream URL by url", OVRCH_OK, plain,
       [](char *o, int n) {
         return oviptv_stream_url(nullptr, "{\"url\":\"rtsp://cam.example/1\"}", o, n);
       }},
      {"stream URL bad entry", OVRCH_E_CONFIG, plain,
       [](char *o, int n) { return oviptv_stream_url(kSettings, "[1,2]", o, n); }},
      {"stats", OVRCH_OK, warm, stats, false, false},
      {"download", OVRCH_E_NOTSUPPORTED, plain,
       [](char *o, int n) { return oviptv_download(kSettings, "{}", o, n); }},
  };
  const char *only = getenv("OVIPTV_ALLOCFAIL_CASE");  // one case by name, for a closer look
  for (const op_case &c : cases)
    if (!only || strcmp(only, c.name) == 0) record(c.name, sweep(c));
  printf("[ allocfail ] %ld allocation points in all; %ld read as a malformed document\n",
         g_total_points, g_misread);
}

// Text in a legacy encoding is converted once; a conversion that cannot get its buffer must
// not make the next encoding of the chain take over and produce other characters.
TEST(AllocFail, ConvertedTextIsTheSameOrNothing) {
  const std::string body = cp1252_playlist();
  const op_case c = {"list converted folder", OVRCH_OK, [&] { script(body); },
                     [](char *o, int n) { return oviptv_list(kSettings, "/Caf\xc3\xa9 1", o, n); }};
  record(c.name, sweep(c));
}

// A body that arrives in several chunks and whose buffer cannot grow must not be taken for the
// whole playlist: the operation fails, or answers exactly as with all of it.
TEST(AllocFail, BodyThatCannotGrowIsNotCachedCut) {
  std::string body = "#EXTM3U\n";
  for (int i = 0; body.size() < 300000; i++)
    body += "#EXTINF:-1 group-title=\"G" + std::to_string(i % 3) + "\",Channel " +
            std::to_string(i) + "\nhttp://streams.example/" + std::to_string(i) + ".ts\n";
  reset_world();
  script(body);
  std::vector<char> out(8u << 20);
  ASSERT_EQ(oviptv_list(kSettings, "/G1", out.data(), (int)out.size()), OVRCH_OK);
  std::string whole = out.data();

  reset_world();
  script(body);
  g_inj = injector{pthread_self(), true, 0, 0, 256u << 10, false, false};
  int rc = oviptv_list(kSettings, "/G1", out.data(), (int)out.size());
  g_inj.armed = false;
  ASSERT_TRUE(g_inj.injected);
  if (rc == OVRCH_OK) {
    EXPECT_TRUE(out.data() == whole)
        << "a playlist cut short by a failed allocation was listed: " << strlen(out.data())
        << " bytes of answer instead of " << whole.size();
  } else {
    EXPECT_EQ(rc, OVRCH_E_PROTOCOL);
    EXPECT_STREQ(oviptv_last_error(), "out of memory");
  }
  reset_world();
}

}  // namespace
