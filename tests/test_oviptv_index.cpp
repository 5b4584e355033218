// Channel index: building a playlist record from a fetched body.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oviptv.h"
#include "oviptv_internal.h"
#include "oviptv_keyhash.h"
#include "ovplp.h"
#include "ovplp_internal.h"
#include "ovplp_scan.h"
#include "test_support.h"

namespace {

using namespace test_support;

std::string str(const playlist *p, uint32_t off) { return p->arena + off; }

struct Built {
  int rc = 0;
  playlist *p = nullptr;
  std::string emsg;
  Built() = default;
  Built(const Built &) = delete;
  Built &operator=(const Built &) = delete;
  ~Built() { playlist_free(p); }
};

void build_with(const velmora_io *io, const std::string &body, Built *out) {
  char emsg[400];
  emsg[0] = '\0';
  out->p = reinterpret_cast<playlist *>(0x1);  // must be reset to NULL first
  oviptv_guard lock(&g_lock);
  out->rc = parse_body(io, "http://host/list.m3u", dup_body(body), body.size(), fnv(body), &out->p,
                       emsg, sizeof emsg);
  out->emsg = emsg;
}

void build(const std::string &body, Built *out) { build_with(nullptr, body, out); }

// Invariants every successful build must satisfy.
void check_record(const playlist *p) {
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->arena, nullptr);
  EXPECT_EQ(p->arena[0], '\0');
  EXPECT_LE(p->alen, p->acap);
  EXPECT_LE(p->acap, 0xFFFFFFF0u);
  EXPECT_TRUE(strict_utf8(reinterpret_cast<const unsigned char *>(p->arena), p->alen));
  EXPECT_LE(p->nch, p->capch);
  EXPECT_TRUE(p->nch == 0 || p->ch != nullptr);
  EXPECT_EQ(p->root.name, 0u);
  for (int k = 0; k < p->nch; k++) {
    const chan_t &c = p->ch[k];
    EXPECT_FALSE(str(p, c.name).empty()) << k;
    EXPECT_TRUE(oviptv_uri_is_absolute(p->arena + c.url)) << k;
    EXPECT_EQ(c.id, fnv(str(p, c.tvg_id), fnv(str(p, c.url) + "\x1f"))) << k;
    if (p->flat) {
      EXPECT_EQ(c.group, -1) << k;
    } else {
      ASSERT_TRUE(c.group >= 0 && c.group < p->ng) << k;
    }
  }
  if (p->flat) {
    EXPECT_EQ(p->ng, 0);
  } else {
    EXPECT_EQ(p->root.n, 0);
    EXPECT_GE(p->gtab_cap, 2u * p->ng);
    EXPECT_EQ(p->gtab_cap & (p->gtab_cap - 1), 0u);
  }
  std::set<std::string> names;
  for (int j = 0; j < p->ng; j++) {
    EXPECT_TRUE(names.insert(str(p, p->g[j].name)).second) << "duplicate group " << j;
    EXPECT_EQ(group_find(p, p->arena + p->g[j].name), j);
  }
  std::vector<int> seen(p->nch, 0);
  int listed = 0;
  auto walk = [&](const group_t &g, int gi) {
    int prev = -1;
    for (int m = 0; m < g.n; m++) {
      int k = g.members[m];
      ASSERT_TRUE(k >= 0 && k < p->nch);
      EXPECT_GT(k, prev) << "members out of playlist order";
      prev = k;
      EXPECT_EQ(p->ch[k].group, gi);
      seen[k]++;
      listed++;
    }
  };
  walk(p->root, -1);
  for (int j = 0; j < p->ng; j++) walk(p->g[j], j);
  for (int k = 0; k < p->nch; k++) EXPECT_LE(seen[k], 1) << k;
  EXPECT_EQ(listed + p->dups, p->nch);
}

std::vector<std::string> group_names(const playlist *p) {
  std::vector<std::string> v;
  for (int j = 0; j < p->ng; j++) v.push_back(str(p, p->g[j].name));
  return v;
}

std::vector<int> members(const group_t &g) { return std::vector<int>(g.members, g.members + g.n); }

std::string entry(const std::string &attrs, const std::string &title, const std::string &url) {
  return "#EXTINF:-1" + (attrs.empty() ? "" : " " + attrs) + "," + title + "\n" + url + "\n";
}

// ---------------------------------------------------------------------------------------------

TEST(IndexArena, StoresWellFormedUtf8AndRepairsTheRest) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"abc", "abc"},
      {"\xC3\x28", "\xEF\xBF\xBD("},  // lead byte without continuation
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // surrogate: three bytes, three marks
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong
      {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut at the end of the input
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xFF", "\xEF\xBF\xBD"},
  };
  playlist p{};
  for (const Row &r : rows) {
    uint32_t off = arena_add_n(&p, r.in.data(), r.in.size());
    ASSERT_NE(off, 0u);
    ASSERT_NE(off, 0xFFFFFFFFu);
    EXPECT_EQ(std::string(p.arena + off), r.out) << "input " << r.in;
    EXPECT_EQ(p.alen, off + r.out.size() + 1);
  }
  EXPECT_EQ(p.arena[0], '\0');
  free(p.arena);
}

TEST(IndexArena, OffsetsSurviveGrowthAndLimitsHold) {
  playlist p{};
  p.arena = static_cast<char *>(malloc(4096));
  p.arena[0] = '\0';
  p.alen = 1;
  p.acap = 4096;
  EXPECT_EQ(arena_add_n(&p, nullptr, 5), 0u);
  EXPECT_EQ(arena_add_n(&p, "abc", 0), 0u);
  EXPECT_EQ(p.alen, 1u);
  uint32_t a = arena_add(&p, "first");
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(p.acap, 4096u);
  // 1 + 6 + 3*2000 + 1 needs more than 4096: doubled once.
  std::string big(2000, 'b');
  uint32_t b = arena_add(&p, big.c_str());
  EXPECT_EQ(b, 7u);
  EXPECT_EQ(p.acap, 8192u);
  std::string huge(20000, 'h');
  uint32_t c = arena_add(&p, huge.c_str());
  EXPECT_EQ(p.acap, 65536u);  // 2008 + 60001 rounds up to 65536
  EXPECT_EQ(str(&p, a), "first");
  EXPECT_EQ(str(&p, b), big);
  EXPECT_EQ(str(&p, c), huge);

  // Sizes the cap refuses: nothing read, nothing changed.
  size_t alen = p.alen, acap = p.acap;
  char *arena = p.arena;
  static const char tiny[1] = {'x'};
  EXPECT_EQ(arena_add_n(&p, tiny, 0x60000000u), 0xFFFFFFFFu);  // 3n alone exceeds the cap
  EXPECT_EQ(arena_add_n(&p, tiny, 0x30000000u), 0xFFFFFFFFu);  // doubling would pass 0xFFFFFFF0
  EXPECT_EQ(p.alen, alen);
  EXPECT_EQ(p.acap, acap);
  EXPECT_EQ(p.arena, arena);
  EXPECT_EQ(arena_add(&p, nullptr), 0u);
  free(p.arena);
}

TEST(IndexParseBody, RefusalsWriteTheirMessage) {
  struct Row {
    std::string body;
    std::string msg;
  } rows[] = {
      {"", "empty body"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg1.ts\n",
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {"just some words\n", "not an M3U playlist: unknown playlist format"},
      {"Radio One http://radio.example/one\n", "not an M3U playlist (detected streaming-list)"},
      // Lower-case header: detection does not see M3U, the URL makes it a streaming list.
      {"#extm3u\n#EXTINF:-1,A\nhttp://a.example/\n",
       "not an M3U playlist (detected streaming-list)"},
      {"FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
       "not an M3U playlist (detected cue)"},
  };
  for (const Row &r : rows) {
    Built b;
    build(r.body, &b);
    EXPECT_EQ(b.rc, OVRCH_E_PROTOCOL) << r.body;
    EXPECT_EQ(b.p, nullptr) << r.body;
    EXPECT_EQ(b.emsg, r.msg) << r.body;
    EXPECT_EQ(ovplp_item_count(), 0) << "parser state left behind";
    EXPECT_EQ(g_ov.utf8, nullptr);
  }
}

TEST(IndexParseBody, SizeLimitIsInclusive) {
  const size_t lim = OVIPTV_MAX_BODY_BYTES;
  std::string head = "#EXTM3U\n" + entry("", "A", "http://a.example/") + "#";
  std::string body = head + std::string(lim - head.size(), 'x');
  ASSERT_EQ(body.size(), 67108864u);
  {
    Built b;
    build(body, &b);
    ASSERT_EQ(b.rc, OVRCH_OK) << b.emsg;
    EXPECT_EQ(b.p->nch, 1);
    EXPECT_EQ(b.p->len, 67108864u);
    EXPECT_EQ(b.p->hash, fnv(body));
    EXPECT_EQ(std::string(b.p->url), "http://host/list.m3u");
  }
  body.push_back('x');
  Built b;
  build(body, &b);
  EXPECT_EQ(b.rc, OVRCH_E_PROTOCOL);
  EXPECT_EQ(b.p, nullptr);
  EXPECT_EQ(b.emsg, "body exceeds 64 MiB");
}

// A host backend whose free_buf belongs to another allocator: the library must never hand it a
// body that fetch allocated with malloc.
void aborting_free(void *, void *) { abort(); }
int counted_frees = 0;
void counting_free(void *, void *p) {
  counted_frees++;
  free(p);
}

TEST(IndexParseBody, BodyIsReleasedWithFreeNeverThroughTheBackend) {
  velmora_io io{};
  io.free_buf = aborting_free;
  struct Row {
    std::string body;
    int rc;
  } rows[] = {
      {"", OVRCH_E_PROTOCOL},
      {"not a playlist\n", OVRCH_E_PROTOCOL},
      {"#EXTM3U\n#EXT-X-ENDLIST\n", OVRCH_E_PROTOCOL},
      {"#EXTM3U\n" + entry("", "A", "http://a.example/"), OVRCH_OK},
  };
  for (const Row &r : rows) {
    Built b;
    build_with(&io, r.body, &b);  // a leak shows under ASan, a release through io aborts
    EXPECT_EQ(b.rc, r.rc) << r.body;
  }
  Built big;
  char emsg[400];
  {
    oviptv_guard lock(&g_lock);
    char *body = static_cast<char *>(malloc(16));
    memcpy(body, "#EXTM3U\n", 9);
    big.rc = parse_body(&io, "u", body, OVIPTV_MAX_BODY_BYTES + 1u, 0, &big.p, emsg, sizeof emsg);
  }
  EXPECT_EQ(big.rc, OVRCH_E_PROTOCOL);
  EXPECT_STREQ(emsg, "body exceeds 64 MiB");
}

TEST(IndexIoBodyFree, RoutesByBackend) {
  io_body_free(nullptr, nullptr);
  io_body_free(nullptr, static_cast<char *>(malloc(8)));  // C allocator
  velmora_io io{};
  io.free_buf = counting_free;
  counted_frees = 0;
  io_body_free(&io, nullptr);
  EXPECT_EQ(counted_frees, 0);
  io_body_free(&io, static_cast<char *>(malloc(8)));
  EXPECT_EQ(counted_frees, 1);
  velmora_io bare{};
  io_body_free(&bare, static_cast<char *>(malloc(8)));  // no free_buf: the C allocator
}

TEST(IndexBuild, EmptyPlaylistIsFlatAndEmpty) {
  for (const char *body :
       {"#EXTM3U\n", "\n  #EXTM3U tvg-url=\"x\"\n#EXTVLCOPT:http-user-agent=U\n"}) {
    uint64_t before = g_cs.vlcopt_mismatch;
    Built b;
    build(body, &b);
    ASSERT_EQ(b.rc, OVRCH_OK) << b.emsg;
    check_record(b.p);
    EXPECT_EQ(b.p->nch, 0);
    EXPECT_EQ(b.p->capch, 0);
    EXPECT_EQ(b.p->flat, 1);
    EXPECT_EQ(b.p->ng, 0);
    EXPECT_EQ(b.p->gtab_cap, 0u);
    EXPECT_EQ(b.p->root.n, 0);
    EXPECT_EQ(b.p->alen, 1u);
    EXPECT_EQ(b.p->acap, 4096u);
    EXPECT_EQ(group_find(b.p, "Other"), -1);
    EXPECT_EQ(g_cs.vlcopt_mismatch, before);  // no items: no scan, nothing counted
  }
}

TEST(IndexBuild, ChannelFieldsAndIdentifier) {
  std::string body =
      "#EXTM3U\n" +
      entry(
          "tvg-id=\"cnn.us\" tvg-name=\"CNN Intl\" tvg-logo=\"http://l/cnn.png\" "
          "group-title=\"News\"",
          "CNN", "http://cnn.example/live.m3u8") +
      entry("tvg-name=\"Fallback\"", "", "rtmp://r.example/x") +            // empty title: tvg-name
      entry("tvg-id=\"\" group-title=\"\"", "Plain", "http://p.example/");  // empty attrs: absent
  Built b;
  build(body, &b);
  ASSERT_EQ(b.rc, OVRCH_OK) << b.emsg;
  check_record(b.p);
  const playlist *p = b.p;
  ASSERT_EQ(p->nch, 3);
  EXPECT_EQ(p->skipped, 0);
  const chan_t &a = p->ch[0];
  EXPECT_EQ(str(p, a.name), "CNN");
  EXPECT_EQ(str(p, a.url), "http://cnn.example/live.m3u8");
  EXPECT_EQ(str(p, a.tvg_id), "cnn.us");
  EXPECT_EQ(str(p, a.tvg_name), "CNN Intl");
  EXPECT_EQ(str(p, a.logo), "http://l/cnn.png");
  EXPECT_EQ(str(p, a.gname), "News");
  EXPECT_EQ(a.ua, 0u);
  EXPECT_EQ(a.ref, 0u);
  EXPECT_EQ(a.id, fnv("http://cnn.example/live.m3u8\x1f"
                      "cnn.us"));
  const chan_t &f = p->ch[1];
  EXPECT_EQ(str(p, f.name), "Fallback");
  EXPECT_EQ(str(p, f.tvg_name), "Fallback");
  EXPECT_EQ(f.tvg_id, 0u);
  EXPECT_EQ(f.logo, 0u);
  EXPECT_EQ(f.gname, 0u);
  EXPECT_EQ(f.id, fnv("rtmp://r.example/x\x1f"));
  EXPECT_EQ(p->ch[2].tvg_id, 0u);
  EXPECT_EQ(p->ch[2].gname, 0u);
  // Grouped by the first entry; the other two share "Other".
  EXPECT_EQ(p->flat, 0);
  EXPECT_EQ(group_names(p), (std::vector<std::string>{"News", "Other"}));
}

TEST(IndexBuild, LogosAHostWouldRunOrOpenElsewhereAreDropped) {
  struct Row {
    const char *logo;
    bool kept;
  } rows[] = {
      {"javascript:alert(1)", false},  {"VBScript:x", false},
      {"data:image/png;base64,AA", false}, {"file:///sdcard/a.png", false},
      {"content://p/1", false},        {"intent://x#Intent;end", false},
      {"android-app://com.x", false},  {"http://l.example/a.png", true}, {"https://l/b.svg", true},
      {" javascript:alert(1)", false}, {"java\tscript:alert(1)", false}, {"\x01" "data:,x", false},
      {"jav ascript:x", true},
      {"logo.png", true},
  };
  for (const Row &r : rows) {
    Built b;
    build("#EXTM3U\n" + entry(std::string("tvg-logo=\"") + r.logo + "\"", "A", "http://a/"), &b);
    ASSERT_EQ(b.rc, OVRCH_OK) << b.emsg;
    ASSERT_EQ(b.p->nch, 1) << r.logo;  // the channel always stays
    EXPECT_EQ(str(b.p, b.p->ch[0].logo), r.kept ? r.logo : "") << r.logo;
  }
}

TEST(IndexBuild, IdentifierIsTakenOverRepairedText) {
  // These bytes pass the decoder's structural check unchanged and are repaired in the arena.
  std::string body =
      "#EXTM3U\n#EXTINF:-1 tvg-id=\"id\xC0\xAF\",T\xED\xA0\x80X\nhttp://x.example/\xC0\xAF\n";
  Built b;
  build(body, &b);
  ASSERT_EQ(b.rc, OVRCH_OK) << b.emsg;
  check_record(b.p);
  ASSERT_EQ(b.p->nch, 1);
  const std::string fffd = "\xEF\xBF\xBD";
  const chan_t &c = b.p->ch[0];
  EXPECT_EQ(str(b.p, c.name), "T" + fffd + fffd + fffd + "X");
  EXPECT_EQ(str(b.p, c.url), "http://x.example/" + fffd + fffd);
  EXPECT_EQ(str(b.p, c.tvg_id), "id" + fffd + fffd);
  EXPECT_EQ(c.id, fnv("http://x.example/" + fffd + fffd + "\x1fid" + fffd + fffd));
  EXPECT_NE(c.id, fnv("http://x.example/\xC0\xAF\x1fid\xC0\xAF"));
}

TEST(IndexBuild, RejectedEntriesAreCounted) {
  struct Row {
    std::string entries;
    int nch, skipped;
    const char *why;
  } rows[] = {
      {entry("", "Rel", "chan.ts"), 0, 1, "relative reference"},
      {entry("", "Path", "/srv/chan.ts"), 0, 1, "absolute path, no scheme"},
      {entry("", "Empty", "http:"), 0, 1, "scheme and nothing else"},
      {entry("", "NoHost", "http:///x"), 0, 1, "empty authority"},
      {entry("", "Space", "http://a b/x"), 0, 1, "space in the authority"},
      {entry("", "Digit", "1http://a/"), 0, 1, "scheme starts with a digit"},
      {entry("", "", "http://a.example/"), 0, 1, "no title, no tvg-name"},
      {entry("tvg-name=\"\"", "", "http://a.example/"), 0, 1, "empty tvg-name"},
      {"http://bare.example/\n", 0, 1, "bare location: no title"},
      {entry("tvg-name=\"N\"", "", "http://a.example/"), 1, 0, "tvg-name stands in"},
      {entry("", "Urn", "urn:isbn:123"), 1, 0, "absolute URI without authority"},
      {entry("", "A", "http://a.example/") + entry("", "B", "b.ts") +
           entry("", "C", "udp://@239.0.0.1:1234"),
       2, 1, "mixed"},
      {entry("", "Js", "javascript:alert(1)"), 0, 1, "javascript"},
      {entry("", "Js2", "JaVaScRiPt://x/%0aalert(1)"), 0, 1, "javascript in any case"},
      {entry("", "Vb", "vbscript:msgbox(1)"), 0, 1, "vbscript"},
      {entry("", "Data", "data:text/html,<b>x</b>"), 0, 1, "data"},
      {entry("", "File", "file:///etc/passwd"), 0, 1, "file"},
      {entry("", "Content", "content://media/external/1"), 0, 1, "content"},
      {entry("", "Intent", "intent://scan/#Intent;scheme=zxing;end"), 0, 1, "intent URL"},
      {entry("", "Intent2", "INTENT:#Intent;action=x;end"), 0, 1, "intent in another form"},
      {entry("", "App", "android-app://com.x/https/h/p"), 0, 1, "android-app"},
      {entry("", "Streams", "rtmp://a/b") + entry("", "S2", "rtsp://a/b") +
           entry("", "S3", "rtp://@239.1.1.1:5004") + entry("", "S4", "mms://a/b") +
           entry("", "S5", "srt://a:9000") + entry("", "S6", "datax://a/b") +
           entry("", "S7", "files://a/b"),
       7, 0, "every streaming scheme stays"},
  };
  for (const Row &r : rows) {
    Built b;
    build("#EXTM3U\n" + r.entries, &b);
    ASSERT_EQ(b.rc, OVRCH_OK) << r.why << ": " << b.emsg;
    check_record(b.p);
    EXPECT_EQ(b.p->nch, r.nch) << r.why;
    EXPECT_EQ(b.p->skipped, r.skipped) << r.why;
  }
}

TEST(IndexBuild, GroupingAndDeduplication) {
  struct Row {
    const char *why;
    std::string entries;
    int flat;
    std::vector<std::string> groups;
    std::vector<std::vector<int>> members;  // per group, or the root when flat
    int dups;
  } rows[] = {
      {"flat list", entry("", "A", "http://a/") + entry("", "B", "http://b/"), 1, {}, {{0, 1}}, 0},
      {"ungrouped entries land in Other, created where the first stands",
       entry("group-title=\"News\"", "A", "http://a/") + entry("", "B", "http://b/") +
           entry("group-title=\"Sports\"", "C", "http://c/") + entry("", "D", "http://d/"),
       0,
       {"News", "Other", "Sports"},
       {{0}, {1, 3}, {2}},
       0},
      {"an explicit Other is the same group",
       entry("", "B", "http://b/") + entry("group-title=\"Other\"", "A", "http://a/"),
       0,
       {"Other"},
       {{0, 1}},
       0},
      {"an explicit Other first is the same group",
       entry("group-title=\"Other\"", "A", "http://a/") + entry("", "B", "http://b/"),
       0,
       {"Other"},
       {{0, 1}},
       0},
      {"names differing in case are different groups",
       entry("group-title=\"News\"", "A", "http://a/") +
           entry("group-title=\"news\"", "B", "http://b/") +
           entry("group-title=\"NEWS\"", "C", "http://c/") +
           entry("group-title=\"other\"", "D", "http://d/") + entry("", "E", "http://e/"),
       0,
       {"News", "news", "NEWS", "other", "Other"},
       {{0}, {1}, {2}, {3}, {4}},
       0},
      {"same location and tvg-id twice in one group: the second is listed nowhere",
       entry("tvg-id=\"x\" group-title=\"G\"", "A", "http://a/") +
           entry("tvg-id=\"x\" group-title=\"G\"", "A again", "http://a/") +
           entry("tvg-id=\"y\" group-title=\"G\"", "A other id", "http://a/"),
       0,
       {"G"},
       {{0, 2}},
       1},
      {"the same channel in two groups is listed in each",
       entry("tvg-id=\"x\" group-title=\"G\"", "A", "http://a/") +
           entry("tvg-id=\"x\" group-title=\"H\"", "A", "http://a/") +
           entry("tvg-id=\"x\" group-title=\"G\"", "A", "http://a/"),
       0,
       {"G", "H"},
       {{0}, {1}},
       1},
      {"duplicates in the Other group",
       entry("group-title=\"G\"", "A", "http://a/") + entry("", "B", "http://b/") +
           entry("", "B2", "http://b/"),
       0,
       {"G", "Other"},
       {{0}, {1}},
       1},
      {"duplicates in a flat list; title and other attributes do not matter",
       entry("", "A", "http://a/") + entry("tvg-logo=\"l\"", "Z", "http://a/") +
           entry("", "C", "http://c/"),
       1,
       {},
       {{0, 2}},
       1},
      {"a tvg-id that only differs from the location split is a different channel",
       // "http://a/" + 0x1F + "b" and "http://a/b" + 0x1F: the separator keeps them apart
       entry("tvg-id=\"b\"", "A", "http://a/") + entry("", "B", "http://a/b"),
       1,
       {},
       {{0, 1}},
       0},
      {"an EXTGRP line groups the next entry",
       "#EXTGRP:Kids\n" + entry("", "A", "http://a/") + entry("", "B", "http://b/"),
       0,
       {"Kids", "Other"},
       {{0}, {1}},
       0},
  };
  for (const Row &r : rows) {
    Built b;
    build("#EXTM3U\n" + r.entries, &b);
    ASSERT_EQ(b.rc, OVRCH_OK) << r.why << ": " << b.emsg;
    check_record(b.p);
    const playlist *p = b.p;
    EXPECT_EQ(p->flat, r.flat) << r.why;
    EXPECT_EQ(group_names(p), r.groups) << r.why;
    EXPECT_EQ(p->dups, r.dups) << r.why;
    if (r.flat) {
      ASSERT_EQ(r.members.size(), 1u);
      EXPECT_EQ(members(p->root), r.members[0]) << r.why;
      EXPECT_EQ(group_find(p, "Other"), -1) << r.why;
    } else {
      ASSERT_EQ(static_cast<size_t>(p->ng), r.members.size()) << r.why;
      for (int j = 0; j < p->ng; j++)
        EXPECT_EQ(members(p->g[j]), r.members[j]) << r.why << " group " << j;
    }
  }
}

TEST(IndexBuild, ManyGroupsAndChannels) {
  // Enough groups to rebuild the group table several times, and enough channels that the
  // de-duplication table is larger than its minimum.
  std::string body = "#EXTM3U\n";
  const int ngroups = 300, per = 7;
  for (int i = 0; i < ngroups * per; i++) {
    std::string g = "group-title=\"G" + std::to_string(i % ngroups) + "\"";
    std::string id = "tvg-id=\"c" + std::to_string(i / 2) + "\"";  // pairs share an id...
    body +=
        entry(id + " " + g, "C" + std::to_string(i), "http://s.example/" + std::to_string(i / 2));
  }
  Built b;
  build(body, &b);
  ASSERT_EQ(b.rc, OVRCH_OK) << b.emsg;
  check_record(b.p);
  EXPECT_EQ(b.p->nch, ngroups * per);
  EXPECT_EQ(b.p->ng, ngroups);
  EXPECT_EQ(b.p->gtab_cap, 1024u);  // smallest power of two from 64 that is at least 600
  EXPECT_EQ(b.p->dups, 0);          // ...but a pair always falls into two different groups
  for (int j = 0; j < ngroups; j++) {
    EXPECT_EQ(group_find(b.p, ("G" + std::to_string(j)).c_str()), j);
    EXPECT_EQ(b.p->g[j].n, per);
  }
}

TEST(IndexBuild, OneChannelInManyGroupsIsListedInEach) {
  // Identical identifiers in different groups probe from different slots but may run into each
  // other; they must still never count as duplicates.
  // Other channels between them fill the table so that probes run through each other.
  for (int ngroups : {40, 500, 3000}) {
    std::string body = "#EXTM3U\n";
    for (int i = 0; i < ngroups; i++) {
      std::string g = "group-title=\"G" + std::to_string(i) + "\"";
      body += entry("tvg-id=\"same\" " + g, "Same", "http://same/");
      body += entry(g, "Own", "http://own/" + std::to_string(i));
    }
    body += entry("tvg-id=\"same\" group-title=\"G0\"", "Same", "http://same/");  // a real one
    Built b;
    build(body, &b);
    ASSERT_EQ(b.rc, OVRCH_OK) << b.emsg;
    check_record(b.p);
    EXPECT_EQ(b.p->ng, ngroups);
    EXPECT_EQ(b.p->dups, 1) << ngroups;
    for (int j = 0; j < b.p->ng; j++)
      EXPECT_EQ(members(b.p->g[j]), (std::vector<int>{2 * j, 2 * j + 1})) << j;
  }
}

TEST(IndexGroupFind, ExactBytesOnly) {
  Built b;
  build("#EXTM3U\n" + entry("group-title=\"News\"", "A", "http://a/") +
            entry("group-title=\"Новости\"", "B", "http://b/") + entry("", "C", "http://c/"),
        &b);
  ASSERT_EQ(b.rc, OVRCH_OK) << b.emsg;
  struct Row {
    const char *name;
    int idx;
  } rows[] = {
      {"News", 0}, {"Новости", 1}, {"Other", 2}, {"news", -1},
      {"New", -1}, {"News ", -1},  {"", -1},     {nullptr, -1},
  };
  for (const Row &r : rows) EXPECT_EQ(group_find(b.p, r.name), r.idx) << (r.name ? r.name : "NULL");
  EXPECT_EQ(group_find(nullptr, "News"), -1);
}

struct Opt {
  std::string ua, ref;
};

void expect_options(const std::string &why, const std::string &entries,
                    const std::vector<Opt> &want) {
  uint64_t before = g_cs.vlcopt_mismatch;
  Built b;
  build("#EXTM3U\n" + entries, &b);
  ASSERT_EQ(b.rc, OVRCH_OK) << why << ": " << b.emsg;
  check_record(b.p);
  ASSERT_EQ(static_cast<size_t>(b.p->nch), want.size()) << why;
  for (size_t k = 0; k < want.size(); k++) {
    EXPECT_EQ(str(b.p, b.p->ch[k].ua), want[k].ua) << why << " channel " << k;
    EXPECT_EQ(str(b.p, b.p->ch[k].ref), want[k].ref) << why << " channel " << k;
  }
  EXPECT_EQ(g_cs.vlcopt_mismatch, before) << why;
}

TEST(IndexOptions, OptionLinesAndAttributes) {
  struct Row {
    const char *why;
    std::string entries;
    std::vector<Opt> want;
  } rows[] = {
      {"before and after the EXTINF line",
       "#EXTVLCOPT:http-user-agent=UA/1\n#EXTINF:-1,A\n#EXTVLCOPT:http-referrer=http://r/\nhttp://"
       "a/\n" +
           entry("", "B", "http://b/"),
       {{"UA/1", "http://r/"}, {"", ""}}},
      {"lower case, spaces around colon and equals, mixed-case key, quoted value",
       "#extvlcopt : Http-User-Agent = \"Foo Bar/1.0\"\n#ExtVlcOpt:HTTP-REFERER=  \"http://r/\"\n" +
           entry("", "A", "http://a/"),
       {{"Foo Bar/1.0", "http://r/"}}},
      {"no colon after the tag",
       "#EXTVLCOPT http-user-agent=U\n" + entry("", "A", "http://a/"),
       {{"U", ""}}},
      {"the last option before the location wins",
       "#EXTVLCOPT:http-user-agent=first\n#EXTINF:-1,A\n#EXTVLCOPT:http-user-agent=second\n"
       "#EXTVLCOPT:http-referer=r1\n#EXTVLCOPT:http-referrer=r2\nhttp://a/\n",
       {{"second", "r2"}}},
      {"an empty value is ignored and the attribute is used",
       "#EXTVLCOPT:http-user-agent=\n#EXTVLCOPT:http-referrer=\"\"\n" +
           entry("http-user-agent=\"AttrUA\" http-referrer=\"AttrRef\"", "A", "http://a/"),
       {{"AttrUA", "AttrRef"}}},
      {"options take precedence over attributes",
       "#EXTVLCOPT:http-user-agent=OptUA\n" +
           entry("http-user-agent=\"AttrUA\" http-referer=\"AttrRef\"", "A", "http://a/"),
       {{"OptUA", "AttrRef"}}},
      {"http-referrer attribute before http-referer",
       entry("http-referer=\"one\" http-referrer=\"two\"", "A", "http://a/"),
       {{"", "two"}}},
      {"unknown keys, near-miss keys and lines without equals are ignored",
       "#EXTVLCOPT:http-origin=o\n#EXTVLCOPT:http-user-agent-x=x\n#EXTVLCOPT:http-user-agen=y\n"
       "#EXTVLCOPT:http-user-agent\n#EXTVLCOPTS:http-user-agent=z\n#EXTVLC:http-user-agent=w\n" +
           entry("", "A", "http://a/"),
       {{"", ""}}},
      {"a single quote is not a quoted value; inner quotes stay",
       "#EXTVLCOPT:http-user-agent=\"\n#EXTVLCOPT:http-referrer=\"a\"b\"\n" +
           entry("", "A", "http://a/"),
       {{"\"", "a\"b"}}},
      {"options do not carry over a location line",
       "#EXTVLCOPT:http-user-agent=U\n" + entry("", "A", "http://a/") + entry("", "B", "http://b/"),
       {{"U", ""}, {"", ""}}},
      {"options of a rejected entry are lost with it",
       "#EXTVLCOPT:http-user-agent=U\n" + entry("", "Rel", "rel.ts") + entry("", "B", "http://b/"),
       {{"", ""}}},
      {"CR LF and lone CR line ends",
       "#EXTVLCOPT:http-user-agent=U1\r\n#EXTINF:-1,A\r\nhttp://a/"
       "\r\n#EXTVLCOPT:http-user-agent=U2\r"
       "#EXTINF:-1,B\rhttp://b/\r",
       {{"U1", ""}, {"U2", ""}}},
      {"white space around the option line",
       "   #EXTVLCOPT:http-user-agent=U \t\n" + entry("", "A", "http://a/"),
       {{"U", ""}}},
  };
  for (const Row &r : rows) expect_options(r.why, r.entries, r.want);
}

// Values a player could not send as a request header count as absent; the channel stays.
TEST(IndexOptions, HeaderValuesAPlayerCannotSendAreAbsent) {
  const std::string u4096(4096, 'u'), u4097(4097, 'u');
  struct Row {
    const char *why;
    std::string entries;
    std::vector<Opt> want;
  } rows[] = {
      {"control bytes in options",
       "#EXTVLCOPT:http-user-agent=A\x01" "B\n#EXTVLCOPT:http-referrer=R\x1b[2J\n" +
           entry("", "A", "http://a/"),
       {{"", ""}}},
      {"DEL, NEL (C1), LS and PS",
       "#EXTVLCOPT:http-user-agent=D\x7f\n" + entry("", "A", "http://a/") +
           "#EXTVLCOPT:http-user-agent=N\xC2\x85\n" + entry("", "B", "http://b/") +
           "#EXTVLCOPT:http-user-agent=L\xE2\x80\xA8\n" + entry("", "C", "http://c/") +
           "#EXTVLCOPT:http-referer=P\xE2\x80\xA9\n" + entry("", "D", "http://d/"),
       {{"", ""}, {"", ""}, {"", ""}, {"", ""}}},
      {"a refused option leaves the earlier accepted one",
       "#EXTVLCOPT:http-user-agent=Good/1\n#EXTINF:-1,A\n#EXTVLCOPT:http-user-agent=Bad\x02\n"
       "http://a/\n",
       {{"Good/1", ""}}},
      {"with no accepted option the attribute applies",
       "#EXTVLCOPT:http-user-agent=Bad\x03\n" +
           entry("http-user-agent=\"AttrUA\" http-referrer=\"x\x05y\" http-referer=\"Ref2\"", "A",
                 "http://a/"),
       {{"AttrUA", "Ref2"}}},
      {"refused attributes are absent",
       entry("http-user-agent=\"A\x1b\" http-referrer=\"B\xC2\x9F\"", "A", "http://a/"),
       {{"", ""}}},
      {"TAB, U+00A0 and U+FFFD are allowed",
       "#EXTVLCOPT:http-user-agent=T\tab\n#EXTVLCOPT:http-referrer=\xC2\xA0x\xEF\xBF\xBD\n" +
           entry("", "A", "http://a/"),
       {{"T\tab", "\xC2\xA0x\xEF\xBF\xBD"}}},
      {"4096 bytes are kept, 4097 are not",
       "#EXTVLCOPT:http-user-agent=" + u4096 + "\n#EXTVLCOPT:http-referrer=" + u4097 + "\n" +
           entry("", "A", "http://a/"),
       {{u4096, ""}}},
  };
  for (const Row &r : rows) expect_options(r.why, r.entries, r.want);
}

// The judgement is on the stored form: an ill-formed byte counts as the three of U+FFFD.
TEST(IndexOptions, HeaderValueLengthCountsTheRepairedForm) {
  struct Row {
    std::string v;
    bool ok;
  } rows[] = {
      {std::string(4093, 'r') + "\xFF", true},   // 4096 stored
      {std::string(4094, 'r') + "\xFF", false},  // 4097 stored
      {std::string(1365, '\xFF') + "a", true},  // 4096 stored
      {std::string(1366, '\xFF'), false},
      {"\xC2", true},      // a lone lead byte of a C1 form is repaired, not a control
      {"\xC2\x80", false}, // U+0080
      {"\xC2\xA0", true},  // U+00A0
      {"\xE2\x80\xA7", true},
      {"\xE2\x80\xAA", true},
      {"\t", true},
      {std::string("\0", 1), false},
  };
  for (const Row &r : rows)
    EXPECT_EQ(oviptv::header_value_ok(r.v), r.ok) << r.v.size() << " bytes";
}

TEST(IndexOptions, ValuesAreRepairedInTheArena) {
  expect_options("ill-formed bytes in an option value",
                 "#EXTVLCOPT:http-user-agent=A\xC0\xAF"
                 "B\n" +
                     entry("", "A", "http://a/"),
                 {{"A\xEF\xBF\xBD\xEF\xBF\xBD"
                   "B",
                   ""}});
}

// The scan matches options to entries by counting location lines in the decoded text. When that
// count disagrees with the parser's items, options shift and the disagreement is counted.
struct Scanned {
  playlist *p = nullptr;
  ~Scanned() { playlist_free(p); }
};

void scan_with_text(const std::string &parsed, const char *text, Scanned *out, int *rc) {
  oviptv_guard lock(&g_lock);
  ASSERT_EQ(ovplp_parse(parsed.data(), parsed.size(), OVPLP_FMT_AUTO), OVPLP_OK);
  free(g_ov.utf8);
  g_ov.utf8 = text ? strdup(text) : nullptr;
  g_ov.utf8_len = text ? strlen(text) : 0;
  out->p = static_cast<playlist *>(calloc(1, sizeof(playlist)));
  out->p->url = strdup("u");
  *rc = build_from_parser(out->p);
  ovplp_clear();
}

TEST(IndexOptions, MismatchShiftsOptionsAndIsCounted) {
  const std::string parsed = "#EXTM3U\n#EXTVLCOPT:http-user-agent=UA-A\n" +
                             entry("", "A", "http://a/") + "#EXTVLCOPT:http-user-agent=UA-B\n" +
                             entry("", "B", "http://b/");
  struct Row {
    const char *why;
    const char *text;
    std::string ua0, ua1;
    uint64_t counted;
  } rows[] = {
      {"same text: no mismatch", nullptr, "UA-A", "UA-B", 0},
      {"one location line more: options move one entry up",
       "#EXTM3U\n#EXTVLCOPT:http-user-agent=U1\nhttp://x/\n#EXTVLCOPT:http-user-agent=U2\nhttp://a/"
       "\n"
       "#EXTVLCOPT:http-user-agent=U3\nhttp://b/\n",
       "U1", "U2", 1},
      {"one location line fewer", "#EXTM3U\n#EXTVLCOPT:http-user-agent=U1\nhttp://a/\n", "U1", "",
       1},
      {"no text at all", "", "", "", 1},
      {"header only", "#EXTM3U\n", "", "", 1},
      {"the first line is passed over whatever it holds", "http://a/\nhttp://b/\n", "", "", 1},
  };
  for (const Row &r : rows) {
    uint64_t before = g_cs.vlcopt_mismatch;
    Scanned s;
    int rc = -1;
    std::string same;
    const char *text = r.text;
    if (!text) {
      same = parsed;
      text = same.c_str();
    }
    scan_with_text(parsed, text, &s, &rc);
    ASSERT_EQ(rc, 0) << r.why;
    ASSERT_EQ(s.p->nch, 2) << r.why;
    EXPECT_EQ(str(s.p, s.p->ch[0].ua), r.ua0) << r.why;
    EXPECT_EQ(str(s.p, s.p->ch[1].ua), r.ua1) << r.why;
    EXPECT_EQ(g_cs.vlcopt_mismatch - before, r.counted) << r.why;
  }
  // A missing text (NULL) counts as well.
  uint64_t before = g_cs.vlcopt_mismatch;
  Scanned s;
  int rc = -1;
  scan_with_text(parsed, nullptr, &s, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(g_cs.vlcopt_mismatch - before, 1u);
  EXPECT_EQ(s.p->ch[0].ua, 0u);
}

// What is kept is sized by what is accepted: a list of items that are all refused costs no
// channel array of its item count, on the scan and on the replay of a copying parse alike.
TEST(IndexBuild, ChannelArrayIsSizedByAcceptedEntries) {
  std::string body = "#EXTM3U\n#EXTINF:-1,One\nhttp://a/1\n";
  for (int i = 0; i < 100000; i++) body += "a\n";
  Built b;
  build(body, &b);
  ASSERT_EQ(b.rc, OVRCH_OK) << b.emsg;
  EXPECT_EQ(b.p->nch, 1);
  EXPECT_EQ(b.p->skipped, 100000);
  EXPECT_LE(b.p->capch, 256);
  Scanned s;
  int rc = -1;
  scan_with_text(body, body.c_str(), &s, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(s.p->nch, 1);
  EXPECT_LE(s.p->capch, 256);
}

// The arena starts at the text's size; a record that keeps little of a large text keeps an
// arena of what it holds, not of the text.
TEST(IndexBuild, ArenaOfALargeMostlyRefusedTextIsTrimmed) {
  std::string body = "#EXTM3U\n#EXTINF:-1,One\nhttp://a/1\n";
  while (body.size() < (3u << 20)) body += "a\n";
  Built b;
  build(body, &b);
  ASSERT_EQ(b.rc, OVRCH_OK) << b.emsg;
  EXPECT_EQ(b.p->nch, 1);
  EXPECT_EQ(str(b.p, b.p->ch[0].name), "One");
  EXPECT_LE(b.p->acap, 2 * b.p->alen + 4096);
}

TEST(IndexOracle, DumpsNameAndUrlPerChannel) {
  int rc = 1;
  char *t =
      oviptv_oracle_dump(("#EXTM3U\n" + entry("group-title=\"G\"", "First", "http://a.example/1") +
                          entry("", "Skipped", "relative") +
                          entry("group-title=\"G\"", "Second",
                                "http://a.example/1") +  // a duplicate is still a channel
                          entry("tvg-name=\"Third\"", "", "https://b.example/3"))
                             .c_str(),
                         &rc);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(rc, OVRCH_OK);
  EXPECT_STREQ(
      t, "First\thttp://a.example/1\nSecond\thttp://a.example/1\nThird\thttps://b.example/3\n");
  free(t);

  t = oviptv_oracle_dump("#EXTM3U\n", &rc);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(rc, OVRCH_OK);
  EXPECT_STREQ(t, "");
  free(t);

  struct Row {
    const char *body;
    const char *err;
  } rows[] = {
      {"", "empty body"},
      {"#EXTM3U\n#EXT-X-ENDLIST\n",
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {"plain words", "not an M3U playlist: unknown playlist format"},
  };
  for (const Row &r : rows) {
    rc = 0;
    EXPECT_EQ(oviptv_oracle_dump(r.body, &rc), nullptr) << r.body;
    EXPECT_EQ(rc, OVRCH_E_PROTOCOL) << r.body;
    EXPECT_STREQ(oviptv_last_error(), r.err) << r.body;
  }
}

// ---------------------------------------------------------------------------------------------

// Location lines after the header, counted the simple way: every non-blank line not starting
// with "#" (all corpus files end lines with LF or CR LF).
int count_locations(const std::string &text) {
  int n = 0;
  bool header = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(pos, e - pos);
    pos = e + 1;
    size_t a = line.find_first_not_of(" \t\r\v\f");
    if (a == std::string::npos) continue;
    if (!header) {
      header = true;
      continue;
    }
    if (line[a] != '#') n++;
  }
  return n;
}

bool has_group_title(const std::string &text) {
  const std::string key = "group-title=\"";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
    if (at + key.size() < text.size() && text[at + key.size()] != '"') return true;
  return false;
}

TEST(IndexCorpus, RealPlaylistsBuildConsistently) {
  std::string dir = corpus_dir("m3u");
  std::vector<std::string> files;
  if (!list_dir(dir, &files)) GTEST_SKIP() << "no corpus at " << dir;
  if (files.empty()) GTEST_SKIP() << "no corpus at " << dir << " (empty)";
  std::map<std::string, std::pair<int, int>> counts;
  for (const std::string &name : files) {
    std::string text;
    ASSERT_TRUE(read_file(dir + "/" + name, &text)) << name;
    uint64_t before = g_cs.vlcopt_mismatch;
    Built b;
    build(text, &b);
    if (b.rc != OVRCH_OK) {
      ADD_FAILURE() << name << ": " << b.emsg;
      continue;
    }
    SCOPED_TRACE(name);
    check_record(b.p);
    const playlist *p = b.p;
    EXPECT_EQ(p->nch + p->skipped, count_locations(text));  // every item taken or counted
    EXPECT_EQ(g_cs.vlcopt_mismatch, before);
    EXPECT_GT(p->nch, 0);
    EXPECT_GE(p->nch, (p->nch + p->skipped) * 9 / 10);  // public lists: almost all absolute URLs
    EXPECT_LE(p->ng, p->nch);
    if (!has_group_title(text)) {
      EXPECT_EQ(p->flat, 1);
    }
    if (!p->flat) {
      EXPECT_GE(p->ng, 1);
    }
    counts[name] = {p->nch, p->ng};

    // Anchors read off the files themselves.
    if (name == "tundrak_iptvita.m3u") {
      EXPECT_EQ(str(p, p->ch[0].name), "[1] Rai 1");
      EXPECT_EQ(str(p, p->ch[0].ua), "HbbTV/1.6.1");
    }
    if (name == "drewlive_PPVLand.m3u8") {
      EXPECT_EQ(str(p, p->ch[0].ref), "https://veplay.top/");
      EXPECT_EQ(str(p, p->ch[0].gname), "PPVLand - Baseball Action HD");
    }
  }
  for (const auto &kv : counts)
    printf("  %-36s %6d channels %4d groups\n", kv.first.c_str(), kv.second.first,
           kv.second.second);
}

}  // namespace

namespace {

// A body's verdict as the copying parse with detection reads it: every item of every format
// built first, then anything that is not M3U refused. The index must give the same texts
// without building what it refuses.
std::string copying_verdict(const std::string &body) {
  if (body.empty()) return "empty body";
  oviptv_guard lock(&g_lock);
  int prc = ovplp_parse(body.data(), body.size(), OVPLP_FMT_AUTO);
  int fmt = ovplp_detected_format();
  std::string v;
  if (prc == OVPLP_OK && fmt == OVPLP_FMT_M3U)
    v = "OK";
  else if (prc == OVPLP_ERR_OOM)
    v = "out of memory while parsing";
  else if (prc != OVPLP_OK)
    v = std::string("not an M3U playlist: ") + ovplp_last_error();
  else
    v = std::string("not an M3U playlist (detected ") + ovplp_format_name(fmt) + ")";
  ovplp_clear();
  return v;
}

std::string index_verdict(const std::string &body) {
  Built b;
  build(body, &b);
  return b.rc == OVRCH_OK ? "OK" : b.emsg;
}

std::vector<std::string> refusal_bodies() {
  std::vector<std::string> v = {
      "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
      "REM x\nFILE \"a b.flac\" FLAC\nTRACK 1 AUDIO\nTITLE \"T\"\nINDEX 01 00:00:00\nTRACK 2 AUDIO\n"
      "INDEX 00 01:02:03\nINDEX 01 01:04:00\nPREGAP 00:02:00\nFLAGS DCP\ngarbage line\n",
      "Name,http://a.example/1\nOther，https://b.example/2\nrtsp://c.example/3\nftp://x\n",
      "http://only.example/x\n",
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg1.ts\n",
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n",
      "plain words and nothing else\n",
      "\xFF\xFE#\0E\0X\0T\0M\0\x33\0U\0\n\0",
      "\xFE\xFF\0#\0E\0X\0T\0M\0\x33\0U\0\n",
      std::string("\xEF\xBB\xBF") + "#EXTM3U\n#EXTINF:-1,A\nhttp://a/\n",
      "#EXTM3U\n#EXTINF:-1,A\nhttp://a/\n",
      "  \n#extm3u\nhttp://a/\n",
      "TRACK 01 AUDIO\nINDEX 01 00:00:00\n",
      std::string("FILE \"x\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n\0tail", 53),
      "\x81\x40\x82\xA0 http://gbk.example/\n",
  };
  // A CUE flood and a streaming flood, small enough for a unit test.
  std::string cue = "FILE \"f.wav\" WAVE\n";
  for (int i = 0; i < 3000; i++)
    cue += "TRACK " + std::to_string(i % 99 + 1) + " AUDIO\nINDEX 01 00:00:00\n";
  v.push_back(cue);
  std::string st;
  for (int i = 0; i < 3000; i++)
    st += "C" + std::to_string(i) + ",http://s.example/" + std::to_string(i) + "\n";
  v.push_back(st);
  return v;
}

// Bytes flipped, dropped, doubled and cut, from a seeded generator.
std::string mutate(const std::string &s, std::mt19937 &r) {
  std::string m = s;
  int edits = 1 + static_cast<int>(r() % 6);
  for (int e = 0; e < edits && !m.empty(); e++) {
    size_t at = r() % m.size();
    switch (r() % 5) {
      case 0: m[at] = static_cast<char>(r()); break;
      case 1: m.erase(at, 1 + r() % 8); break;
      case 2: m.insert(at, m.substr(at, 1 + r() % 16)); break;
      case 3: m.resize(at); break;
      default: m.insert(at, 1, "\n\r\0\",#: \xC3\xFF"[r() % 11]); break;
    }
  }
  return m;
}

TEST(IndexRefusal, TextsAreThoseOfTheCopyingParseOnGeneratedAndFuzzedBodies) {
  std::vector<std::string> bodies = refusal_bodies();
  const std::string dir = std::string(OVIPTV_SOURCE_DIR) + "/fuzz/corpus/ovplp";
  std::vector<std::string> seeds;
  ASSERT_TRUE(list_dir(dir, &seeds)) << dir;
  for (const std::string &f : seeds) bodies.push_back(read_file(dir + "/" + f));
  std::mt19937 r(1515);
  const size_t base = bodies.size();
  for (int i = 0; i < 4000; i++) bodies.push_back(mutate(bodies[r() % base], r));
  std::map<std::string, int> seen;
  for (const std::string &body : bodies) {
    std::string want = copying_verdict(body);
    EXPECT_EQ(index_verdict(body), want) << testing::PrintToString(body.substr(0, 200));
    seen[want.substr(0, 24)]++;
    if (HasFailure()) break;
  }
  // The bodies reach each kind of verdict.
  EXPECT_TRUE(seen.count("OK"));
  EXPECT_TRUE(seen.count("not an M3U playlist (det"));
  EXPECT_TRUE(seen.count("not an M3U playlist: HLS"));
}

// The scan for the index names another format without building its items or tracks.
TEST(IndexRefusal, OtherFormatsAreDetectedNotBuilt) {
  for (const std::string &body : {refusal_bodies()[0], refusal_bodies()[2], refusal_bodies()[15]}) {
    oviptv_guard lock(&g_lock);
    ovplp_sink sink = {nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(ovplp_parse_sink(nullptr, body.c_str(), body.size(), nullptr, &sink), OVPLP_OK);
    EXPECT_NE(ovplp_detected_format(), OVPLP_FMT_M3U);
    EXPECT_EQ(ovplp_item_count(), 0);
    EXPECT_EQ(ovplp_cue_track_count(), 0);
    ovplp_clear();
    ASSERT_EQ(ovplp_parse(body.c_str(), body.size(), OVPLP_FMT_AUTO), OVPLP_OK);
    EXPECT_GT(ovplp_item_count(), 0);  // the copying parse does build them
    ovplp_clear();
  }
}

TEST(IndexRefusalCorpus, TextsAreThoseOfTheCopyingParseOnRealFiles) {
  int files = 0;
  for (const char *sub : {"m3u", "txt", "cue", "hls"}) {
    std::string dir = corpus_dir(sub);
    std::vector<std::string> names;
    if (!list_dir(dir, &names)) continue;
    for (const std::string &n : names) {
      std::string body = read_file(dir + "/" + n);
      EXPECT_EQ(index_verdict(body), copying_verdict(body)) << sub << "/" << n;
      files++;
    }
  }
  if (files == 0) GTEST_SKIP() << "no corpus at " << corpus_dir("");
}

}  // namespace

namespace {

uint64_t build_probes(const std::string &body, int want_channels) {
  uint64_t before = oviptv::g_index_probes;
  Built b;
  build(body, &b);
  EXPECT_EQ(b.rc, OVRCH_OK) << b.emsg;
  if (b.p) {
    EXPECT_EQ(b.p->nch, want_channels);
  }
  return oviptv::g_index_probes - before;
}

TEST(IndexFlood, CollidingKeysCostNoMoreThanThreeTimesOrdinaryOnes) {
  const int m = 14;  // 16384 keys
  const std::string loc = "http://flood.example/";
  auto flat = [&](const std::vector<std::string> &locs) {
    std::string body = "#EXTM3U\n";
    for (const std::string &l : locs) body += "#EXTINF:-1,C\n" + l + "\n";
    return body;
  };
  auto grouped = [&](const std::vector<std::string> &names) {
    std::string body = "#EXTM3U\n";
    for (const std::string &g : names)
      body += "#EXTINF:-1 group-title=\"" + g + "\",C\nhttp://one.example/s\n";
    return body;
  };
  std::vector<std::string> fl = flood_strings(loc, m), ol = ordinary_strings(loc, m);
  // The flood is real: every identifier shares its low 24 bits (the location, 0x1F, no tvg-id).
  const uint64_t id0 = fnv_step(fnv_step(0xcbf29ce484222325ull, fl[0]), "\x1f");
  for (const std::string &l : fl)
    ASSERT_EQ(fnv_step(fnv_step(0xcbf29ce484222325ull, l), "\x1f") & kLow24, id0 & kLow24);
  uint64_t dedup_flood = build_probes(flat(fl), 1 << m);
  uint64_t dedup_plain = build_probes(flat(ol), 1 << m);
  EXPECT_LE(dedup_flood, 3 * dedup_plain) << dedup_flood << " against " << dedup_plain;
  EXPECT_GE(dedup_plain, static_cast<uint64_t>(1) << m);  // one probe a channel at least

  std::vector<std::string> fg = flood_strings("G", m), og = ordinary_strings("G", m);
  uint64_t groups_flood = build_probes(grouped(fg), 1 << m);
  uint64_t groups_plain = build_probes(grouped(og), 1 << m);
  EXPECT_LE(groups_flood, 3 * groups_plain) << groups_flood << " against " << groups_plain;
  using ull = unsigned long long;
  printf("  probes: de-duplication %llu (ordinary %llu), groups %llu (ordinary %llu)\n",
         static_cast<ull>(dedup_flood), static_cast<ull>(dedup_plain),
         static_cast<ull>(groups_flood), static_cast<ull>(groups_plain));
}

// The table key is the process's own: SipHash-2-4 as published, and the two-word form equal to
// the sixteen bytes of its words.
TEST(IndexFlood, KeyedHashIsSipHash24) {
  // The key 00 01 .. 0f over the bytes 00 01 .. n-1: the published vectors for 0 and 1 bytes
  // and the paper's worked example of 15 bytes.
  const uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  unsigned char in[64];
  for (int i = 0; i < 64; i++) in[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(oviptv_siphash24(in, 0, k0, k1), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(oviptv_siphash24(in, 1, k0, k1), 0x74f839c593dc67fdull);
  EXPECT_EQ(oviptv_siphash24(in, 15, k0, k1), 0xa129ca6149be45e5ull);
  const uint64_t a = 0x1122334455667788ull, b = 0x99aabbccddeeff00ull;
  unsigned char w[16];
  for (int i = 0; i < 8; i++) w[i] = static_cast<unsigned char>(a >> (8 * i));
  for (int i = 0; i < 8; i++) w[8 + i] = static_cast<unsigned char>(b >> (8 * i));
  EXPECT_EQ(oviptv_keyhash2(a, b), oviptv_keyhash(w, 16));
  EXPECT_NE(oviptv_keyhash("x", 1), oviptv_keyhash("y", 1));
}

}  // namespace
