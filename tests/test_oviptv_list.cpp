// List: folders of a grouped playlist, channels of a folder or of a flat playlist, display
// names and identifiers. Runs on the scripted transport.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "oviptv.h"
#include "oviptv_internal.h"
#include "ovrch.h"
#include "test_support.h"
#include "yyjson.h"

namespace {

using namespace test_support;

const char kGrouped[] = "http://tv.example/grouped.m3u";
const char kFlat[] = "http://tv.example/flat.m3u";
const std::string kDivSlash = "\xe2\x88\x95";  // U+2215

std::string folder(const std::string &id, const std::string &name, int count) {
  return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"path\":\"" + id +
         "\",\"folder\":true,\"is_folder\":true,\"size\":-1,\"count\":" + std::to_string(count) +
         "}";
}

struct Chan {
  std::string name, url, group, tvg_id, tvg_name, logo;
};

// `display` is the expected "name" (already in JSON form); `gjson` the group as JSON text.
std::string channel(const Chan &c, const std::string &display, const std::string &gjson) {
  std::string id = chan_id(c.url, c.tvg_id);
  std::string path = c.group.empty() ? "/" + id : "/" + gjson + "/" + id;
  return "{\"id\":\"" + id + "\",\"name\":\"" + display + "\",\"path\":\"" + path +
         "\",\"folder\":false,\"is_folder\":false,\"size\":-1,\"group\":\"" + gjson +
         "\",\"tvg_id\":\"" + c.tvg_id + "\",\"tvg_name\":\"" + c.tvg_name +
         "\",\"tvg_logo\":\"" + c.logo + "\",\"stream_url\":\"" + c.url + "\"}";
}
std::string channel(const Chan &c) { return channel(c, c.name, c.group); }

const char kGroupedBody[] =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"bbc.uk\" tvg-name=\"BBC One HD\" tvg-logo=\"http://logo.example/bbc.png\" "
    "group-title=\"News\",BBC One\n"
    "http://s.example/bbc.m3u8\n"
    "#EXTINF:-1 group-title=\"Sports\",Sky/Sport\n"
    "http://s.example/sky\n"
    "#EXTINF:-1 group-title=\"A/B\",Slashed Group\n"
    "http://s.example/ab\n"
    "#EXTINF:-1 group-title=\"root\",Rooted\n"
    "http://s.example/root\n"
    "#EXTINF:-1 group-title=\"ROOT\",Upper\n"
    "http://s.example/ROOT\n"
    "#EXTINF:-1 group-title=\"News\",CNN\n"
    "http://s.example/cnn\n"
    "#EXTINF:-1,Loose\n"
    "http://s.example/loose\n"
    "#EXTINF:-1 group-title=\"Tab\tbed\",Tab\there\n"
    "http://s.example/tab\n"
    "#EXTINF:-1 group-title=\"/Lead\",Led\n"
    "http://s.example/lead\n";

const Chan kBbc{"BBC One", "http://s.example/bbc.m3u8", "News", "bbc.uk", "BBC One HD",
                "http://logo.example/bbc.png"};
const Chan kCnn{"CNN", "http://s.example/cnn", "News", "", "", ""};
const Chan kSky{"Sky/Sport", "http://s.example/sky", "Sports", "", "", ""};
const Chan kAb{"Slashed Group", "http://s.example/ab", "A/B", "", "", ""};
const Chan kRooted{"Rooted", "http://s.example/root", "root", "", "", ""};
const Chan kUpper{"Upper", "http://s.example/ROOT", "ROOT", "", "", ""};
const Chan kLoose{"Loose", "http://s.example/loose", "Other", "", "", ""};
const Chan kTab{"Tab\there", "http://s.example/tab", "Tab\tbed", "", "", ""};
const Chan kLead{"Led", "http://s.example/lead", "/Lead", "", "", ""};

const char kFlatBody[] =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"a.1\" tvg-logo=\"http://l/a.png\",Alpha\n"
    "http://s.example/a\n"
    "#EXTINF:-1,Beta\n"
    "rtmp://s.example/b\n"
    "#EXTINF:-1,Skipped\n"
    "relative.ts\n";

struct Result {
  int rc;
  std::string out;
};

Result list(const char *url, const char *folder_id, int cap = 1 << 20) {
  std::string s = std::string("{\"URL\":\"") + url + "\"}";
  std::vector<char> buf(cap > 0 ? cap : 1, 'X');
  int rc = oviptv_list(s.c_str(), folder_id, buf.data(), cap);
  return {rc, std::string(buf.data())};
}

class List : public ScriptedOps {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScriptedOps::SetUp());
    ASSERT_EQ(OVRCH_OK, oviptv_fake_set(kGrouped, 200, kGroupedBody));
    ASSERT_EQ(OVRCH_OK, oviptv_fake_set(kFlat, 200, kFlatBody));
  }
};

TEST_F(List, FolderIdentifiersOfAGroupedPlaylist) {
  const std::string root =
      "[" + folder("/News", "News", 2) + "," + folder("/Sports", "Sports", 1) + "," +
      folder("/A/B", "A" + kDivSlash + "B", 1) + "," + folder("/root", "root", 1) + "," +
      folder("/ROOT", "ROOT", 1) + "," + folder("/Other", "Other", 1) + "," +
      folder("/Tab\\tbed", "Tab bed", 1) + "," + folder("//Lead", kDivSlash + "Lead", 1) + "]";
  const std::string news = "[" + channel(kBbc) + "," + channel(kCnn) + "]";
  struct Row {
    const char *folder_id;
    std::string expected;
  } rows[] = {
      {NULL, root},
      {"", root},
      {"/", root},
      {"root", root},
      {"/News", news},
      {"News", news},
      // Not the root: looked up as group names, with case.
      {"ROOT", "[" + channel(kUpper) + "]"},
      {"/ROOT", "[" + channel(kUpper) + "]"},
      {"/root", "[" + channel(kRooted) + "]"},
      {"/A/B", "[" + channel(kAb) + "]"},
      {"A/B", "[" + channel(kAb) + "]"},
      {"/Sports", "[" + channel(kSky, "Sky" + kDivSlash + "Sport", "Sports") + "]"},
      {"Other", "[" + channel(kLoose) + "]"},
      {"/Tab\tbed", "[" + channel(kTab, "Tab here", "Tab\\tbed") + "]"},
      // A name that itself begins with "/": the stripped lookup fails, the whole one finds it.
      {"/Lead", "[" + channel(kLead) + "]"},
      {"//Lead", "[" + channel(kLead) + "]"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.folder_id ? row.folder_id : "(null)");
    Result r = list(kGrouped, row.folder_id);
    ASSERT_EQ(OVRCH_OK, r.rc) << oviptv_last_error();
    EXPECT_EQ(row.expected, r.out);
    EXPECT_STREQ("", oviptv_last_error());
  }
  EXPECT_EQ(1, oviptv_fake_calls(kGrouped));  // one fetch, then the cache
}

TEST_F(List, UnknownFolders) {
  struct Row {
    const char *url, *folder_id;
  } rows[] = {
      {kGrouped, "news"},    {kGrouped, "/Nope"}, {kGrouped, "//News"},
      {kGrouped, " News"},   {kGrouped, "News/"}, {kGrouped, "/Other/x"},
      {kGrouped, "Lead"},
      {kFlat, "News"},       {kFlat, "/Other"},   {kFlat, "ROOT"},
      {kFlat, "/"  "Alpha"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.folder_id);
    Result r = list(row.url, row.folder_id, 64);
    EXPECT_EQ(OVRCH_E_NOTFOUND, r.rc);
    EXPECT_STREQ("folder not found", oviptv_last_error());
    EXPECT_EQ("{\"error\":\"folder not found\"}", r.out);
  }
}

TEST_F(List, RootOfAFlatPlaylist) {
  const Chan a{"Alpha", "http://s.example/a", "", "a.1", "", "http://l/a.png"};
  const Chan b{"Beta", "rtmp://s.example/b", "", "", "", ""};
  const std::string want = "[" + channel(a) + "," + channel(b) + "]";
  for (const char *f : {(const char *)NULL, "", "/", "root"}) {
    Result r = list(kFlat, f);
    ASSERT_EQ(OVRCH_OK, r.rc) << oviptv_last_error();
    EXPECT_EQ(want, r.out);
  }
}

TEST_F(List, ChannelIdentifiersAreSixteenDigits) {
  struct Row {
    uint64_t id;
    const char *hex;
  } rows[] = {
      {0, "0000000000000000"},
      {255, "00000000000000ff"},
      {0x0123456789abcdefull, "0123456789abcdef"},
      {UINT64_MAX, "ffffffffffffffff"},
  };
  for (const Row &row : rows) {
    char out[17];
    memset(out, 'X', sizeof out);
    id_hex(row.id, out);
    EXPECT_STREQ(row.hex, out);
  }
}

TEST_F(List, IsRoot) {
  for (const char *f : {(const char *)NULL, "", "/", "root"}) EXPECT_TRUE(is_root(f)) << f;
  for (const char *f : {"ROOT", "Root", "/root", "//", " ", "root/", "x"})
    EXPECT_FALSE(is_root(f)) << f;
}

TEST_F(List, DisplayNames) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"", ""},
      {"plain", "plain"},
      {"a/b/", "a" + kDivSlash + "b" + kDivSlash},
      {"\x01x\x1f\x7f\t\n", " x    "},
      {"caf\xc3\xa9 \xf0\x9f\x93\xba", "caf\xc3\xa9 \xf0\x9f\x93\xba"},  // UTF-8 kept
      {std::string(511, 'n'), std::string(511, 'n')},
      {std::string(512, 'n'), std::string(512, 'n')},
      // 170 slashes grow to 510 bytes: 511 and 512 after replacement.
      {std::string(170, '/') + "x", [] { std::string s; for (int i = 0; i < 170; i++) s += kDivSlash; return s + "x"; }()},
      {std::string(170, '/') + "xy", [] { std::string s; for (int i = 0; i < 170; i++) s += kDivSlash; return s + "xy"; }()},
      {std::string(5000, '/'), [] { std::string s; for (int i = 0; i < 5000; i++) s += kDivSlash; return s; }()},
  };
  for (const Row &row : rows) {
    yyjson_mut_doc *d = yyjson_mut_doc_new(NULL);
    ASSERT_NE(nullptr, d);
    yyjson_mut_val *v = seg_str(d, row.in.c_str());
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(row.want, std::string(yyjson_mut_get_str(v), yyjson_mut_get_len(v)))
        << row.in.size();
    yyjson_mut_doc_free(d);
  }
}

TEST_F(List, LongNamesThroughTheList) {
  // 511 and 512 bytes after replacement, for a group name and a channel name each.
  std::string g511 = std::string(169, '/') + std::string(4, 'g');
  std::string g512 = std::string(169, '/') + std::string(5, 'g');
  std::string c511 = std::string(511, 'c');
  std::string c512 = std::string(170, '/') + "cc";
  std::string body = "#EXTM3U\n#EXTINF:-1 group-title=\"" + g511 + "\"," + c511 +
                     "\nhttp://s.example/1\n#EXTINF:-1 group-title=\"" + g512 + "\"," + c512 +
                     "\nhttp://s.example/2\n";
  ASSERT_EQ(OVRCH_OK, oviptv_fake_set(kGrouped, 200, body.c_str()));
  auto shown = [](const std::string &s) {
    std::string o;
    for (char c : s) o += c == '/' ? kDivSlash : std::string(1, c);
    return o;
  };
  ASSERT_EQ(511u, shown(g511).size());
  ASSERT_EQ(512u, shown(g512).size());
  ASSERT_EQ(512u, shown(c512).size());
  Result r = list(kGrouped, "/");
  ASSERT_EQ(OVRCH_OK, r.rc) << oviptv_last_error();
  EXPECT_EQ("[" + folder("/" + g511, shown(g511), 1) + "," + folder("/" + g512, shown(g512), 1) +
                "]",
            r.out);
  Chan one{c511, "http://s.example/1", g511, "", "", ""};
  Chan two{c512, "http://s.example/2", g512, "", "", ""};
  r = list(kGrouped, ("/" + g511).c_str());
  ASSERT_EQ(OVRCH_OK, r.rc) << oviptv_last_error();
  EXPECT_EQ("[" + channel(one, shown(c511), g511) + "]", r.out);
  r = list(kGrouped, g512.c_str());
  ASSERT_EQ(OVRCH_OK, r.rc) << oviptv_last_error();
  EXPECT_EQ("[" + channel(two, shown(c512), g512) + "]", r.out);
}

TEST_F(List, LargeGroupDoesNotFitASmallBuffer) {
  std::string body = "#EXTM3U\n";
  std::string want = "[";
  for (int i = 0; i < 300; i++) {
    std::string url = "http://s.example/ch/" + std::to_string(i);
    body += "#EXTINF:-1 tvg-id=\"id" + std::to_string(i) + "\" group-title=\"Big\",Channel " +
            std::to_string(i) + "\n" + url + "\n";
    if (i) want += ",";
    want += channel(Chan{"Channel " + std::to_string(i), url, "Big", "id" + std::to_string(i), "", ""});
  }
  want += "]";
  ASSERT_EQ(OVRCH_OK, oviptv_fake_set(kGrouped, 200, body.c_str()));
  for (int cap : {64, (int)want.size()}) {
    Result r = list(kGrouped, "/Big", cap);
    EXPECT_EQ(OVRCH_E_BUFFER, r.rc);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("output buffer too small: need " + std::to_string(want.size() + 1) + " bytes",
              oviptv_last_error());
    EXPECT_EQ(want, oviptv_result_json());
  }
  EXPECT_EQ(OVRCH_E_BUFFER, oviptv_list("{\"URL\":\"http://tv.example/grouped.m3u\"}", "Big", NULL, 0));
  EXPECT_EQ(want, oviptv_result_json());
  Result r = list(kGrouped, "Big", (int)want.size() + 1);
  EXPECT_EQ(OVRCH_OK, r.rc);
  EXPECT_EQ(want, r.out);
}

// Long lists are written in pieces; the text is the one a single document gives, at every
// count around the piece size, for channels and for folders.
TEST_F(List, LongListsReadAsOneDocument) {
  for (int count : {4095, 4096, 4097, 8192, 8193, 12289}) {
    SCOPED_TRACE(count);
    std::string flat = "#EXTM3U\n", grouped = "#EXTM3U\n", chans = "[", folders = "[";
    for (int i = 0; i < count; i++) {
      std::string url = "http://s.example/" + std::to_string(i);
      flat += "#EXTINF:-1,C" + std::to_string(i) + "\n" + url + "\n";
      grouped += "#EXTINF:-1 group-title=\"G" + std::to_string(i) + "\",C\n" + url + "\n";
      if (i) chans += ",", folders += ",";
      chans += channel(Chan{"C" + std::to_string(i), url, "", "", "", ""});
      folders += folder("/G" + std::to_string(i), "G" + std::to_string(i), 1);
    }
    chans += "]";
    folders += "]";
    ASSERT_EQ(OVRCH_OK, oviptv_fake_set(kFlat, 200, flat.c_str()));
    ASSERT_EQ(OVRCH_OK, oviptv_fake_set(kGrouped, 200, grouped.c_str()));
    oviptv_cache_clear();
    Result r = list(kFlat, "/", 4 << 20);
    EXPECT_EQ(OVRCH_OK, r.rc) << oviptv_last_error();
    EXPECT_TRUE(r.out == chans);
    r = list(kGrouped, "/", 4 << 20);
    EXPECT_EQ(OVRCH_OK, r.rc) << oviptv_last_error();
    EXPECT_TRUE(r.out == folders);
    EXPECT_EQ(folders, oviptv_result_json());
  }
}

TEST_F(List, Failures) {
  const ovrch_handler *h = ovrch_get();
  const velmora_io no_get = {NULL, NULL, NULL, NULL};
  char out[2048];
  struct Row {
    const velmora_io *io;
    const char *settings;
    int rc;
    const char *message;
  } rows[] = {
      {NULL, "nope", OVRCH_E_CONFIG, "settings_json is not a JSON object"},
      {NULL, "{\"URL\":3}", OVRCH_E_CONFIG, "URL is not a string"},
      {NULL, "{\"URL\":\"http://tv.example/grouped.m3u\"}", OVRCH_E_CONFIG, "no velmora_io backend"},
      {&no_get, "{\"URL\":\"http://tv.example/grouped.m3u\"}", OVRCH_E_CONFIG, "no velmora_io backend"},
      {oviptv_io_fake(), "{\"URL\":\"http://tv.example/gone.m3u?k=secret\"}", OVRCH_E_NOTFOUND,
       "HTTP 404 from http://tv.example/gone.m3u?<redacted>"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.settings);
    EXPECT_EQ(row.rc, h->list(row.io, row.settings, "/News", out, sizeof out));
    EXPECT_STREQ(row.message, oviptv_last_error());
    EXPECT_EQ(std::string("{\"error\":\"") + row.message + "\"}", out);
  }
  // Through the table with a backend of the host's own.
  EXPECT_EQ(OVRCH_OK, h->list(oviptv_io_fake(), "{\"URL\":\"http://tv.example/grouped.m3u\"}",
                              "/News", out, sizeof out));
  EXPECT_EQ("[" + channel(kBbc) + "," + channel(kCnn) + "]", std::string(out));
}

// Allocator that refuses every request after the first `left`.
struct Budget {
  int left;
};
void *b_malloc(void *ctx, size_t n) {
  Budget *b = (Budget *)ctx;
  return b->left-- > 0 ? malloc(n) : NULL;
}
void *b_realloc(void *ctx, void *p, size_t, size_t n) {
  Budget *b = (Budget *)ctx;
  return b->left-- > 0 ? realloc(p, n) : NULL;
}
void b_free(void *, void *p) { free(p); }

TEST_F(List, ObjectBuildersReportExhaustedMemory) {
  ASSERT_EQ(OVRCH_OK, list(kGrouped, "/").rc);
  EnsureResult r = run_ensure(oviptv_io_fake(), kGrouped, 0);
  ASSERT_EQ(OVRCH_OK, r.rc) << r.msg;
  const playlist *p = r.p;
  const group_t *news = &p->g[group_find(p, "News")];
  const chan_t *bbc = &p->ch[news->members[0]];
  const std::string want_folder = "[" + folder("/News", "News", 2) + "]";
  const std::string want_chan = "[" + channel(kBbc) + "]";
  for (int kind = 0; kind < 2; kind++) {
    bool done = false, refused = false;
    for (int budget = 0; budget < 64 && !done; budget++) {
      Budget b{budget};
      yyjson_alc alc{b_malloc, b_realloc, b_free, &b};
      yyjson_mut_doc *d = yyjson_mut_doc_new(&alc);
      if (!d) continue;
      yyjson_mut_val *arr = yyjson_mut_arr(d);
      if (arr) {
        yyjson_mut_doc_set_root(d, arr);
        int rc = kind == 0 ? add_folder(d, arr, p, news) : add_channel(d, arr, p, bbc);
        ASSERT_TRUE(rc == 0 || rc == -1) << rc;
        refused |= rc == -1;
        if (rc == 0) {
          char *text = yyjson_mut_write(d, 0, NULL);
          ASSERT_NE(nullptr, text);
          EXPECT_EQ(kind == 0 ? want_folder : want_chan, std::string(text));
          free(text);
          done = true;
        }
      }
      yyjson_mut_doc_free(d);
    }
    EXPECT_TRUE(done) << kind;
    EXPECT_TRUE(refused) << kind;  // some budget ran out inside the builder
  }
}

}  // namespace
