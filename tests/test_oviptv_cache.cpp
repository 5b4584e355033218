// Playlist cache: freshness, revalidation, failures dropping entries, eviction, clearing, the
// statistics document, the release of fetched bodies, and secrets kept out of every text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "oviptv_internal.h"
#include "test_support.h"
#include "test_transport.h"
#include "velmora-http-exports.h"
#include "velmora-http.h"
#include "yyjson.h"

namespace {

using namespace test_support;

// Read before any test runs: the document as the library starts.
const std::string g_doc_at_load = oviptv_stats_json();

// The comparison is on the full text, so the order of the fields and the absence of spaces are
// checked along with the zero counters. The one value that is not zero is the age limit in force
// before any test sets another.
const char kAtLoad[] =
    "{\"cache\":{\"hits\":0,\"misses\":0,\"revalidated\":0,\"parses\":0,\"evictions\":0,"
    "\"errors\":0,\"entries\":0,\"vlcopt_mismatch\":0,\"max_age_s\":21600},\"http\":{"
    "\"requests\":0,\"not_modified\":0,\"validators_stored\":0,\"transport_errors\":0},"
    "\"fake\":{\"calls\":0}}";

// Builds n channels in the group G, named by the tag and an index: "a" with the default n gives "a
// 0" and "a 1". Equal arguments give equal bytes, which the same-body tests rely on, while a new
// tag changes the body without changing the channel count.
std::string playlist_text(const std::string &tag, int n = 2) {
  std::string s = "#EXTM3U\n";
  for (int i = 0; i < n; i++)
    s += "#EXTINF:-1 group-title=\"G\"," + tag + " " + std::to_string(i) + "\nhttp://s/" + tag +
         "/" + std::to_string(i) + "\n";
  return s;
}

// Opens with the same #EXTM3U line as a channel list, so the refusal has to come from the HLS tag.
// The tests serve it with status 200 to get a failure after a successful transfer.
const char kHls[] = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg1.ts\n";

// Sets the reply for later GETs of the URL, and a second call replaces the first without resetting
// the URL's call count. Header lines each end in a newline. The assertion returns from this helper
// alone, so on failure the calling test records it and carries on.
void script(const std::string &url, long status, const std::string &body,
            const char *hdrs = nullptr) {
  ASSERT_EQ(0, velmora_fake_set("GET", url.c_str(), status, hdrs, body.data(), body.size()));
}

oviptv_cache_stats cstats() {
  oviptv_cache_stats s;
  oviptv_cache_stats_get(&s);
  return s;
}

// Gives the slot that holds the URL, or -1 when it has no entry. It takes g_lock itself, so the
// tests call it outside their own guarded blocks.
int slot_of(const std::string &url) {
  oviptv_guard guard(&g_lock);
  return cache_index(url.c_str());
}

class Cache : public FreshCache {};

TEST_F(Cache, StatisticsDocumentAtLoad) {
  EXPECT_EQ(kAtLoad, g_doc_at_load);
  EXPECT_LT(g_doc_at_load.size(), 768u);
}

TEST_F(Cache, MissThenHit) {
  const std::string url = "http://h/list.m3u";
  script(url, 200, playlist_text("a"));
  EnsureResult a = run_ensure(fake_io(), url, 0);
  ASSERT_EQ(OVRCH_OK, a.rc) << a.msg;
  ASSERT_NE(nullptr, a.p);
  EXPECT_EQ(2, a.p->nch);
  EXPECT_STREQ(url.c_str(), a.p->url);
  EnsureResult b = run_ensure(fake_io(), url, 0);
  ASSERT_EQ(OVRCH_OK, b.rc);
  // The same address means that the hit handed out the stored record and built no second one.
  EXPECT_EQ(a.p, b.p);
  EXPECT_EQ(1u, velmora_fake_calls("GET", url.c_str()));
  oviptv_cache_stats s = cstats();
  EXPECT_EQ(1u, s.misses);
  EXPECT_EQ(1u, s.parses);
  EXPECT_EQ(1u, s.hits);
  EXPECT_EQ(1u, s.entries);
  EXPECT_EQ(0u, s.revalidated);
  EXPECT_EQ(
      "{\"cache\":{\"hits\":1,\"misses\":1,\"revalidated\":0,\"parses\":1,\"evictions\":0,"
      "\"errors\":0,\"entries\":1,\"vlcopt_mismatch\":0,\"max_age_s\":21600},\"http\":{"
      "\"requests\":1,\"not_modified\":0,\"validators_stored\":0,\"transport_errors\":0},"
      "\"fake\":{\"calls\":1}}",
      std::string(oviptv_stats_json()));
}

// Each rebuild takes over the replaced record's channel array; it must keep its size rather than
// grow with every rebuild (which once ran out of room after a few dozen validations).
TEST_F(Cache, RebuildsOfOneSourceKeepTheirMemory) {
  const std::string url = "http://h/changing.m3u";
  int cap = -1;
  // Each round has a new tag and forces the lookup, so the body differs and is parsed anew: 64
  // rounds, 64 parses. Round 0 has no record to replace and round 1 is the first to take one over,
  // so its capacity is the baseline for rounds 2 to 63.
  for (int round = 0; round < 64; round++) {
    script(url, 200, playlist_text("v" + std::to_string(round), 3));
    EnsureResult r = run_ensure(fake_io(), url, 1);
    ASSERT_EQ(OVRCH_OK, r.rc) << "round " << round << ": " << r.msg;
    ASSERT_EQ(3, r.p->nch);
    if (round == 1) cap = r.p->capch;
    if (round > 1) {
      EXPECT_EQ(cap, r.p->capch) << "round " << round;
    }
  }
  EXPECT_EQ(64u, cstats().parses);
}

TEST_F(Cache, ForcedRevalidationKeepsTheEntry) {
  // Two ways for a server to say that nothing changed. In the first row a stored ETag lets it
  // answer 304 with no body; in the second there is no validator, and the full body that comes
  // back has to be recognised as the one already indexed. Only the first counts as not_modified.
  struct Row {
    const char *what;
    const char *first_headers;
    long second_status;
    uint64_t not_modified;
  } rows[] = {
      {"304 after an ETag", "ETag: \"1\"\n", 304, 1},
      {"same body again", nullptr, 200, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    reset();
    const std::string url = "http://h/r.m3u";
    script(url, 200, playlist_text("r"), row.first_headers);
    EnsureResult a = run_ensure(fake_io(), url, 1);
    ASSERT_EQ(OVRCH_OK, a.rc) << a.msg;
    EXPECT_EQ(1u, cstats().misses);  // counted also when forced
    script(url, row.second_status, row.second_status == 304 ? "" : playlist_text("r"));
    {
      oviptv_guard guard(&g_lock);
      // Moves the stamp far into the past, so that the later check can pass only if the
      // revalidation wrote a new one. Two lookups within the same millisecond would otherwise
      // leave an old stamp that looks new.
      a.p->fetched_ms = 1;
    }
    uint64_t before = oviptv_now_ms();
    EnsureResult b = run_ensure(fake_io(), url, 1);
    ASSERT_EQ(OVRCH_OK, b.rc) << b.msg;
    EXPECT_EQ(a.p, b.p);
    EXPECT_GE(b.p->fetched_ms, before);
    oviptv_cache_stats s = cstats();
    EXPECT_EQ(1u, s.revalidated);
    EXPECT_EQ(1u, s.parses);
    EXPECT_EQ(0u, s.hits);
    // The second forced lookup found an entry, so it adds to revalidated and not to misses.
    EXPECT_EQ(1u, s.misses);
    EXPECT_EQ(row.not_modified, http_stats().not_modified);
    EXPECT_EQ(2u, velmora_fake_calls("GET", url.c_str()));
  }
}

TEST_F(Cache, MaxAgeZeroAlwaysRefetches) {
  const std::string url = "http://h/z.m3u";
  // An age equal to the limit is already stale, so with a limit of 0 even a lookup in the same
  // millisecond as the fetch goes back to the server.
  ASSERT_EQ(OVRCH_OK, oviptv_cache_set_max_age(0));
  script(url, 200, playlist_text("one"));
  EnsureResult a = run_ensure(fake_io(), url, 0);
  ASSERT_EQ(OVRCH_OK, a.rc) << a.msg;
  int slot = slot_of(url);
  EXPECT_EQ(OVRCH_OK, run_ensure(fake_io(), url, 0).rc);
  EXPECT_EQ(2u, velmora_fake_calls("GET", url.c_str()));
  EXPECT_EQ(1u, cstats().revalidated);
  // A changed body rebuilds the entry in its slot.
  script(url, 200, playlist_text("two", 3));
  EnsureResult c = run_ensure(fake_io(), url, 0);
  ASSERT_EQ(OVRCH_OK, c.rc) << c.msg;
  EXPECT_EQ(3, c.p->nch);
  EXPECT_EQ(slot, slot_of(url));
  oviptv_cache_stats s = cstats();
  EXPECT_EQ(0u, s.hits);
  EXPECT_EQ(1u, s.misses);
  EXPECT_EQ(2u, s.parses);
  EXPECT_EQ(1u, s.entries);
}

TEST_F(Cache, AgeLimit) {
  const std::string url = "http://h/age.m3u";
  script(url, 200, playlist_text("age"));
  EnsureResult a = run_ensure(fake_io(), url, 0);
  ASSERT_EQ(OVRCH_OK, a.rc);
  // The first row's age is 21,540,000 ms against a limit of 21,600,000 ms, and the minute between
  // them keeps a slow run from tipping it over. All rows share one entry: a stale lookup gets the
  // same body back and keeps the record, so a.p remains usable for the next row.
  struct Row {
    int max_age_s;
    int64_t age_ms;  // age given to the entry before the lookup
    bool fresh;
  } rows[] = {
      {21600, 21600LL * 1000 - 60000, true},
      {21600, 21600LL * 1000, false},  // exactly the limit is stale
      {10, 20000, false},              // a lowered age applies to existing entries
      {10, 0, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.age_ms);
    ASSERT_EQ(OVRCH_OK, oviptv_cache_set_max_age(row.max_age_s));
    uint64_t calls = velmora_fake_calls("GET", url.c_str());
    uint64_t hits = cstats().hits;
    {
      oviptv_guard guard(&g_lock);
      // Ages the entry by moving its stamp back instead of waiting. Time that passes before the
      // lookup only adds to the age, so the row at the exact limit cannot turn fresh.
      a.p->fetched_ms = oviptv_now_ms() - (uint64_t)row.age_ms;
    }
    EnsureResult b = run_ensure(fake_io(), url, 0);
    ASSERT_EQ(OVRCH_OK, b.rc);
    EXPECT_EQ(a.p, b.p);
    EXPECT_EQ(row.fresh ? hits + 1 : hits, cstats().hits);
    EXPECT_EQ(row.fresh ? calls : calls + 1, velmora_fake_calls("GET", url.c_str()));
  }
  // A hit never touches the network, even when it would fail.
  ASSERT_EQ(OVRCH_OK, oviptv_cache_set_max_age(21600));
  ASSERT_EQ(0, velmora_fake_fail("GET", url.c_str(), "down"));
  EXPECT_EQ(OVRCH_OK, run_ensure(fake_io(), url, 0).rc);
}

TEST_F(Cache, FailedRefreshDropsTheEntry) {
  const std::string url = "http://h/f.m3u";
  // break_it runs once the entry is loaded and changes what the server answers next. The message
  // is compared as a whole, and the status decides the code: 503 counts as a network failure, 410
  // as not found.
  struct Row {
    const char *what;
    std::function<void()> break_it;
    int rc;
    std::string msg;
  } rows[] = {
      {"transport failure",
       [&] { ASSERT_EQ(0, velmora_fake_fail("GET", url.c_str(), "unreachable")); },
       OVRCH_E_NETWORK, "network: unreachable (http://h/f.m3u)"},
      {"server error", [&] { script(url, 503, "busy"); }, OVRCH_E_NETWORK,
       "HTTP 503 from http://h/f.m3u"},
      {"gone", [&] { script(url, 410, ""); }, OVRCH_E_NOTFOUND, "HTTP 410 from http://h/f.m3u"},
      {"no longer a playlist", [&] { script(url, 200, kHls); }, OVRCH_E_PROTOCOL,
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    reset();
    script(url, 200, playlist_text("f"));
    ASSERT_EQ(OVRCH_OK, run_ensure(fake_io(), url, 0).rc);
    row.break_it();
    // Has to be forced, because the entry is still fresh and a plain lookup would be a hit that
    // never sees the broken reply.
    EnsureResult b = run_ensure(fake_io(), url, 1);
    EXPECT_EQ(row.rc, b.rc);
    EXPECT_EQ(nullptr, b.p);
    EXPECT_EQ(row.msg, b.msg);
    EXPECT_EQ(-1, slot_of(url));
    EXPECT_EQ(0u, cstats().entries);
    script(url, 200, playlist_text("f"));
    ASSERT_EQ(OVRCH_OK, run_ensure(fake_io(), url, 0).rc);
    // The misses are the first load and this last one. The failed refresh still found an entry
    // when it began, so it is not among them, and the last load is a miss because that entry was
    // dropped.
    EXPECT_EQ(2u, cstats().misses);
  }
}

TEST_F(Cache, FailureWithoutEntryLeavesNothing) {
  // No reply is set for this URL, and the scripted transport is expected to answer that as not
  // found.
  EnsureResult r = run_ensure(fake_io(), "http://h/none.m3u", 0);
  EXPECT_EQ(OVRCH_E_NOTFOUND, r.rc);
  EXPECT_EQ(nullptr, r.p);
  EXPECT_EQ(1u, cstats().misses);
  EXPECT_EQ(0u, cstats().entries);
  r = run_ensure(nullptr, "http://h/none.m3u", 0);
  EXPECT_EQ(OVRCH_E_NOTSUPPORTED, r.rc);
}

TEST_F(Cache, LeastRecentlyUsedIsEvicted) {
  // The cache holds four lists. After 1 to 4 are loaded and 1 is used again, the order from oldest
  // is 2, 3, 4, 1. Loading 5 evicts 2 and takes its slot, leaving 3, 4, 1, 5; loading 6 then
  // evicts 3, and 1, 4, 5, 6 remain.
  auto u = [](int i) { return "http://h/l" + std::to_string(i) + ".m3u"; };
  for (int i = 1; i <= 6; i++) script(u(i), 200, playlist_text("l" + std::to_string(i)));
  for (int i = 1; i <= 4; i++) ASSERT_EQ(OVRCH_OK, run_ensure(fake_io(), u(i), 0).rc);
  EXPECT_EQ(4u, cstats().entries);
  EXPECT_EQ(0u, cstats().evictions);
  // Using the oldest makes the next oldest go.
  ASSERT_EQ(OVRCH_OK, run_ensure(fake_io(), u(1), 0).rc);
  int slot2 = slot_of(u(2));
  ASSERT_EQ(OVRCH_OK, run_ensure(fake_io(), u(5), 0).rc);
  EXPECT_EQ(-1, slot_of(u(2)));
  EXPECT_EQ(slot2, slot_of(u(5)));
  EXPECT_EQ(1u, cstats().evictions);
  ASSERT_EQ(OVRCH_OK, run_ensure(fake_io(), u(6), 0).rc);
  EXPECT_EQ(-1, slot_of(u(3)));
  // Asks the index rather than looking the lists up, since a lookup of a missing one would load it
  // and evict another.
  for (int i : {1, 4, 5, 6}) EXPECT_GE(slot_of(u(i)), 0) << i;
  oviptv_cache_stats s = cstats();
  EXPECT_EQ(2u, s.evictions);
  EXPECT_EQ(4u, s.entries);
  EXPECT_EQ(6u, s.misses);
}

TEST_F(Cache, ClearKeepsHttpCountersAndValidators) {
  const std::string url = "http://h/c.m3u";
  script(url, 200, playlist_text("c"), "ETag: \"c1\"\n");
  ASSERT_EQ(OVRCH_OK, run_ensure(fake_io(), url, 0).rc);
  ASSERT_EQ(OVRCH_OK, run_ensure(fake_io(), url, 0).rc);
  {
    oviptv_guard guard(&g_lock);
    // The lookups above leave these two counters at zero, so they are set by hand to give the
    // clear something to reset.
    g_cs.errors = 3;
    g_cs.vlcopt_mismatch = 2;
  }
  ASSERT_EQ(OVRCH_OK, oviptv_cache_set_max_age(77));
  oviptv_cache_clear();
  // The clear zeroes the cache counters but keeps the age limit of 77. The HTTP part still shows
  // one request, as the second lookup was a hit, and one stored validator.
  EXPECT_EQ(
      "{\"cache\":{\"hits\":0,\"misses\":0,\"revalidated\":0,\"parses\":0,\"evictions\":0,"
      "\"errors\":0,\"entries\":0,\"vlcopt_mismatch\":0,\"max_age_s\":77},\"http\":{"
      "\"requests\":1,\"not_modified\":0,\"validators_stored\":1,\"transport_errors\":0},"
      "\"fake\":{\"calls\":1}}",
      std::string(oviptv_stats_json()));
  EXPECT_EQ(-1, slot_of(url));
  // The remembered validator still goes out, and its body is parsed anew.
  script(url, 304, "");
  EnsureResult r = run_ensure(fake_io(), url, 0);
  ASSERT_EQ(OVRCH_OK, r.rc) << r.msg;
  EXPECT_EQ(2, r.p->nch);
  // The whole header list is compared, so its order counts and an extra header would fail. The
  // ETag goes back exactly as received, quotes included.
  EXPECT_EQ((std::vector<std::string>{"If-None-Match: \"c1\"", "User-Agent: velmora-iptv/1.1.0"}),
            last_request().headers);
  oviptv_cache_stats s = cstats();
  EXPECT_EQ(1u, s.misses);
  EXPECT_EQ(1u, s.parses);
  EXPECT_EQ(1u, http_stats().not_modified);
}

TEST_F(Cache, MaxAgeSetting) {
  ASSERT_EQ(OVRCH_OK, oviptv_cache_set_max_age(120));
  EXPECT_EQ(OVRCH_E_CONFIG, oviptv_cache_set_max_age(-1));
  EXPECT_EQ(120, g_max_age_s);
  // The closing brace pins the end of the number, so 1200 would not match, and also requires
  // max_age_s to be the last field of its object.
  EXPECT_NE(nullptr, strstr(oviptv_stats_json(), "\"max_age_s\":120}"));
  EXPECT_EQ(OVRCH_OK, oviptv_cache_set_max_age(0));
  EXPECT_EQ(0, g_max_age_s);
}

// A host backend over the scripted transport whose free_buf must never see a fetched body.
void abort_free(void *, void *) {
  // Aborting ends the whole test program, so this line on stderr is what tells which rule was
  // broken.
  fprintf(stderr, "backend free_buf called on a body from fetch\n");
  abort();
}

TEST_F(Cache, FetchedBodiesNeverReachTheBackendFreeBuf) {
  // The context carries its magic, its size and the scripted transport, and the two backend
  // members between it and abort_free stay null. The lookups below have to work through the
  // context alone.
  velmora_io_http_ctx hctx{VELMORA_IO_HTTP_MAGIC, sizeof(velmora_io_http_ctx),
                           velmora_http_fake(), nullptr};
  velmora_io io{&hctx, nullptr, nullptr, abort_free};
  const std::string url = "http://h/host.m3u";
  script(url, 200, playlist_text("h"), "ETag: \"h\"\n");
  EnsureResult a = run_ensure(&io, url, 0);  // parsed
  ASSERT_EQ(OVRCH_OK, a.rc) << a.msg;
  script(url, 200, playlist_text("h"));
  EnsureResult b = run_ensure(&io, url, 1);  // same body
  ASSERT_EQ(OVRCH_OK, b.rc);
  // The new ETag over the same bytes gives the 304 scripted next a validator to answer, so this
  // step has to come before it.
  script(url, 200, playlist_text("h"), "ETag: \"h2\"\n");
  ASSERT_EQ(OVRCH_OK, run_ensure(&io, url, 1).rc);
  script(url, 304, "");
  ASSERT_EQ(OVRCH_OK, run_ensure(&io, url, 1).rc);  // remembered copy, same hash
  script(url, 200, playlist_text("changed"));
  ASSERT_EQ(OVRCH_OK, run_ensure(&io, url, 1).rc);  // parsed, replaces
  script(url, 200, kHls);
  EXPECT_EQ(OVRCH_E_PROTOCOL, run_ensure(&io, url, 1).rc);  // refused by the build
  // Of the six lookups, the first and the changed body are parses; the same body, the same body
  // with a new ETag and the 304 are revalidations. The refused manifest counts as neither.
  oviptv_cache_stats s = cstats();
  EXPECT_EQ(3u, s.revalidated);
  EXPECT_EQ(2u, s.parses);
}

TEST_F(Cache, BodyInPiecesBuildsTheSameIndex) {
  std::string body = "#EXTM3U\n";
  for (int i = 0; i < 200; i++)
    body += "#EXTINF:-1 tvg-id=\"t" + std::to_string(i) + "\" group-title=\"G" +
            std::to_string(i % 5) + "\",Name " + std::to_string(i) + "\nhttp://s/" +
            std::to_string(i) + "\n";
  std::vector<std::string> reference;
  uint64_t ref_hash = 0;
  // The run with 0 has to come first, as it fills the reference that the others are compared with.
  // Pieces of 1, 7 and 64 bytes cut the body in the middle of lines, names and URLs.
  for (size_t chunk : {0u, 1u, 7u, 64u}) {
    SCOPED_TRACE(chunk);
    reset();
    test_transport t(false);
    t.fn = [&](const velmora_http_request *rq, long *st, char **) {
      respond(rq, st, 200, {}, body, chunk);
      return 0;
    };
    EnsureResult r = run_ensure(&t.io, "http://h/pieces.m3u", 0);
    ASSERT_EQ(OVRCH_OK, r.rc) << r.msg;
    std::vector<std::string> got;
    // Held to the end of the round, because pl_str reads names and URLs out of the cached record.
    // It is released before the next round calls reset.
    oviptv_guard guard(&g_lock);
    EXPECT_EQ(body.size(), r.p->len);
    for (int i = 0; i < r.p->nch; i++)
      got.push_back(std::string(pl_str(r.p, r.p->ch[i].name)) + "|" +
                    pl_str(r.p, r.p->ch[i].url) + "|" + std::to_string(r.p->ch[i].id));
    got.push_back("groups " + std::to_string(r.p->ng));
    if (chunk == 0) {
      reference = got;
      ref_hash = r.p->hash;
      // The stored hash must equal one taken over the raw body in a single pass, and the runs in
      // pieces must then arrive at the same value.
      EXPECT_EQ(oviptv_fnv1a(body.data(), body.size(), OVIPTV_FNV_BASIS), ref_hash);
      EXPECT_EQ(200, r.p->nch);
    } else {
      EXPECT_EQ(reference, got);
      EXPECT_EQ(ref_hash, r.p->hash);
    }
  }
}

TEST_F(Cache, OverlongUrlCountsAMissButNoRequest) {
  std::string url = "http://h/" + std::string(2100, 'x');
  EnsureResult r = run_ensure(fake_io(), url, 0);
  EXPECT_EQ(OVRCH_E_CONFIG, r.rc);
  EXPECT_EQ(0u, r.msg.find("URL too long (2109 bytes, limit 2047): http://h/xxx"));
  EXPECT_EQ(0u, http_stats().requests);
  EXPECT_EQ(0u, velmora_fake_calls(nullptr, nullptr));
  EXPECT_EQ(1u, cstats().misses);
}

// For generated URLs with user information and query tokens, neither the message of a failed
// lookup nor the last error or result text built from it holds a secret.
TEST_F(Cache, GeneratedSecretsNeverReachAnyText) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
  // iteration can be repeated by its number.
  std::mt19937 rng(77031);
  const char alnum[] = "abcdefghjkmnpqrstuvwxyz23456789";
  // Gives a capital Z and n characters from an alphabet of lower-case letters and digits. None of
  // them needs escaping in a URL or in JSON, so a leaked secret would appear unchanged and a plain
  // search finds it. The -1 leaves out the terminating zero.
  auto token = [&](size_t n) {
    std::string s = "Z";
    for (size_t i = 0; i < n; i++) s += alnum[rng() % (sizeof alnum - 1)];
    return s;
  };
  for (int iter = 0; iter < 200; iter++) {
    SCOPED_TRACE(iter);
    reset();
    std::string user = token(3 + rng() % 6), pass = token(6 + rng() % 12);
    std::vector<std::string> secrets = {pass};
    std::string url = "https://" + user + ":" + pass + "@iptv" + std::to_string(iter) +
                      ".example/get.php?";
    int nq = 1 + rng() % 3;
    for (int q = 0; q < nq; q++) {
      std::string v = token(4 + rng() % 16);
      secrets.push_back(v);
      url += (q ? "&" : "") + std::string(q ? "password=" : "username=") + v;
    }
    std::string setup;
    // Each kind of failure gets 40 of the 200 rounds: a transport error that itself quotes the
    // URL, a refused login, an HLS manifest, a redirect, and a URL over the length limit. The
    // padding in the last case extends the final query value, so the recorded secret is still a
    // part of it.
    switch (iter % 5) {
      case 0: velmora_fake_fail("GET", url.c_str(), ("timeout on " + url).c_str()); break;
      case 1: script(url, 401, "no"); break;
      case 2: script(url, 200, kHls); break;
      case 3: script(url, 302, "", "Location: /elsewhere\n"); break;
      default: url += std::string(2048, 'q'); break;
    }
    EnsureResult r = run_ensure(fake_io(), url, rng() % 2);
    ASSERT_NE(OVRCH_OK, r.rc);
    std::vector<std::string> texts = {r.msg};
    {
      oviptv_guard guard(&g_lock);
      // Records the message as the library's last failure, from which the error and result texts
      // are then read under the same lock. It goes through "%s" so that a percent sign in it is
      // not taken as a format.
      fail(r.rc, nullptr, 0, "%s", r.msg.c_str());
      texts.push_back(oviptv_last_error());
      texts.push_back(oviptv_result_json());
    }
    // The same request through the exported list operation.
    if (oviptv_use_fake() == OVRCH_OK) {
      yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
      yyjson_mut_val *o = yyjson_mut_obj(d);
      yyjson_mut_doc_set_root(d, o);
      yyjson_mut_obj_add_strcpy(d, o, "URL", url.c_str());
      // The text is a separate allocation made with malloc, as no allocator is passed. It
      // therefore outlives the document freed next and is released with free.
      char *settings = yyjson_mut_write(d, 0, nullptr);
      yyjson_mut_doc_free(d);
      char out[1024];
      EXPECT_NE(OVRCH_OK, oviptv_list(settings, nullptr, out, sizeof out));
      free(settings);
      texts.push_back(out);
      texts.push_back(oviptv_last_error());
      texts.push_back(oviptv_result_json());
    }
    for (const std::string &t : texts) {
      // An empty text would pass the search below without having shown anything.
      EXPECT_FALSE(t.empty());
      for (const std::string &s : secrets) EXPECT_EQ(std::string::npos, t.find(s)) << t;
    }
  }
}

// A one-channel playlist named by its tag.
std::string pl(const std::string &tag) {
  return "#EXTM3U\n#EXTINF:-1," + tag + "\nhttp://s/" + tag + "\n";
}

TEST_F(Cache, StatisticsDocumentAfterAMixedRun) {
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
  // The misses are a, b and c twice. The five requests are three for a and one each for b and the
  // first c; the hit and the lookup without a backend send none. Only a is left as an entry.
  EXPECT_EQ(
      "{\"cache\":{\"hits\":1,\"misses\":4,\"revalidated\":1,\"parses\":2,\"evictions\":0,"
      "\"errors\":0,\"entries\":1,\"vlcopt_mismatch\":0,\"max_age_s\":0},\"http\":{"
      "\"requests\":5,\"not_modified\":1,\"validators_stored\":1,\"transport_errors\":1},"
      "\"fake\":{\"calls\":5}}",
      std::string(oviptv_stats_json()));
  // The document is valid JSON and the numbers are the counters themselves.
  const char *js = oviptv_stats_json();
  // The parser returns null on malformed text, so the assertion that follows is the check for
  // valid JSON.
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
TEST_F(Cache, RememberedBodyIsBuiltAgainAfterAClear) {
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
    // The 304 carried no body, so the matching length and hash show that the remembered copy came
    // through whole.
    EXPECT_EQ(pl("r").size(), again.p->len);
    EXPECT_EQ(oviptv_fnv1a(pl("r").data(), pl("r").size(), OVIPTV_FNV_BASIS), again.p->hash);
  }
  oviptv_cache_stats s;
  oviptv_cache_stats_get(&s);
  // The clear reset the counters, so these are the second lookup's alone. Although the server
  // answered 304, there was no entry left to keep, and revalidated stays at 0.
  EXPECT_EQ(1u, s.misses);
  EXPECT_EQ(1u, s.parses);
  EXPECT_EQ(0u, s.revalidated);
}

}  // namespace
