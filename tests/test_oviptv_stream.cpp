// Stream URL: resolution by channel identifier or by the entry's own URL, and the headers
// the playlist asks the player to send. Runs on the scripted transport.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "oviptv.h"
#include "oviptv_internal.h"
#include "ovrch.h"
#include "test_support.h"

namespace {

using namespace test_support;

const char kUrl[] = "http://tv.example/play.m3u";
const char kSettings[] = "{\"URL\":\"http://tv.example/play.m3u\"}";

std::string upper(std::string s) {
  for (char &c : s) c = (char)toupper((unsigned char)c);
  return s;
}

const char kBody[] =
    "#EXTM3U\n"
    "#EXTVLCOPT:http-user-agent=Player/2.1 (Linux)\n"
    "#EXTINF:-1 tvg-id=\"both\" group-title=\"G1\",Both\n"
    "#EXTVLCOPT:http-referrer=http://ref.example/page\n"
    "http://s.example/both\n"
    "#EXTINF:-1 tvg-id=\"ref\" group-title=\"G1\" http-referrer=\"http://r2.example/\",RefOnly\n"
    "http://s.example/refonly\n"
    "#EXTINF:-1 tvg-id=\"ua\" group-title=\"G1\" http-user-agent=\"Attr UA\",UaOnly\n"
    "http://s.example/uaonly\n"
    "#EXTINF:-1 group-title=\"G1\",Plain\n"
    "http://s.example/plain\n"
    // The same channel in a second group, here with a user agent: the first one answers.
    "#EXTVLCOPT:http-user-agent=Second\n"
    "#EXTINF:-1 group-title=\"G2\",Plain Again\n"
    "http://s.example/plain\n";

struct Result {
  int rc;
  std::string out;
};

Result stream(const char *settings, const char *entry, int cap = 4096) {
  std::vector<char> buf(cap > 0 ? cap : 1, 'X');
  int rc = oviptv_stream_url(settings, entry, buf.data(), cap);
  return {rc, std::string(buf.data())};
}

std::string by_id(const std::string &id) { return "{\"id\":\"" + id + "\"}"; }

class Stream : public ScriptedOps {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScriptedOps::SetUp());
    ASSERT_EQ(OVRCH_OK, oviptv_fake_set(kUrl, 200, kBody));
  }
  void TearDown() override { oviptv_cache_set_max_age(21600); }
};

TEST_F(Stream, ParseIdHex) {
  struct Row {
    const char *s;
    int ok;
    uint64_t v;
  } rows[] = {
      {"0123456789abcdef", 1, 0x0123456789abcdefull},
      {"0123456789ABCDEF", 1, 0x0123456789abcdefull},
      {"FfFfFfFfFfFfFfFf", 1, UINT64_MAX},
      {"0000000000000000", 1, 0},
      {"00000000000000ff", 1, 255},
      {"0123456789abcde", 0, 0},    // 15
      {"0123456789abcdef0", 0, 0},  // 17
      {"0123456789abcdeg", 0, 0},
      {"0x23456789abcdef", 0, 0},
      {" 123456789abcdef", 0, 0},
      {"-123456789abcdef", 0, 0},
      {"", 0, 0},
      {NULL, 0, 0},
  };
  for (const Row &row : rows) {
    uint64_t v = 0x5a5a;
    EXPECT_EQ(row.ok, parse_id_hex(row.s, &v)) << (row.s ? row.s : "(null)");
    EXPECT_EQ(row.ok ? row.v : 0x5a5a, v) << (row.s ? row.s : "(null)");
  }
}

TEST_F(Stream, ByIdentifierWithHeaders) {
  struct Row {
    std::string entry, want;
  } rows[] = {
      {by_id(chan_id("http://s.example/both", "both")),
       "{\"url\":\"http://s.example/both\",\"headers\":{\"User-Agent\":\"Player/2.1 (Linux)\","
       "\"Referer\":\"http://ref.example/page\"}}"},
      {by_id(upper(chan_id("http://s.example/both", "both"))),
       "{\"url\":\"http://s.example/both\",\"headers\":{\"User-Agent\":\"Player/2.1 (Linux)\","
       "\"Referer\":\"http://ref.example/page\"}}"},
      {by_id(chan_id("http://s.example/refonly", "ref")),
       "{\"url\":\"http://s.example/refonly\",\"headers\":{\"Referer\":\"http://r2.example/\"}}"},
      {by_id(chan_id("http://s.example/uaonly", "ua")),
       "{\"url\":\"http://s.example/uaonly\",\"headers\":{\"User-Agent\":\"Attr UA\"}}"},
      // Shared by two groups: the first in playlist order, without the second's user agent.
      {by_id(chan_id("http://s.example/plain", "")),
       "{\"url\":\"http://s.example/plain\",\"headers\":{}}"},
      // An identifier wins over the entry's own URL members.
      {"{\"stream_url\":\"http://elsewhere/\",\"id\":\"" + chan_id("http://s.example/plain", "") +
           "\",\"url\":\"http://elsewhere/2\"}",
       "{\"url\":\"http://s.example/plain\",\"headers\":{}}"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.entry);
    Result r = stream(kSettings, row.entry.c_str());
    ASSERT_EQ(OVRCH_OK, r.rc) << oviptv_last_error();
    EXPECT_EQ(row.want, r.out);
    EXPECT_EQ(row.want, oviptv_result_json());
    EXPECT_STREQ("", oviptv_last_error());
  }
  EXPECT_EQ(1, oviptv_fake_calls(kUrl));
}

TEST_F(Stream, ChannelObjectsFromTheListResolveToTheirChannel) {
  std::vector<char> buf(1 << 16);
  for (const char *g : {"G1", "G2"}) {
    ASSERT_EQ(OVRCH_OK, oviptv_list(kSettings, g, buf.data(), (int)buf.size()));
    std::string arr(buf.data());
    // Walk the objects of the array and hand each one back unchanged.
    size_t pos = 1;
    int n = 0;
    while (pos < arr.size() && arr[pos] == '{') {
      size_t end = arr.find('}', pos);
      ASSERT_NE(std::string::npos, end);
      std::string obj = arr.substr(pos, end - pos + 1);
      size_t su = obj.find("\"stream_url\":\"") + 14;
      std::string url = obj.substr(su, obj.find('"', su) - su);
      Result r = stream(kSettings, obj.c_str());
      ASSERT_EQ(OVRCH_OK, r.rc) << obj << " " << oviptv_last_error();
      EXPECT_EQ(0u, r.out.find("{\"url\":\"" + url + "\",\"headers\":{")) << r.out;
      pos = end + 2;
      n++;
    }
    EXPECT_EQ(std::string(g) == "G1" ? 4 : 1, n);
  }
}

TEST_F(Stream, ByTheEntrysOwnUrl) {
  const ovrch_handler *h = ovrch_get();
  struct Row {
    const char *entry;
    int rc;
    const char *want;  // answer, or the error message
  } rows[] = {
      {"{\"stream_url\":\"http://cdn.example/live.m3u8\"}", OVRCH_OK,
       "{\"url\":\"http://cdn.example/live.m3u8\",\"headers\":{}}"},
      {"{\"url\":\"rtsp://cam.example:554/live\"}", OVRCH_OK,
       "{\"url\":\"rtsp://cam.example:554/live\",\"headers\":{}}"},
      {"{\"url\":\"mailto:someone@example.org\"}", OVRCH_OK,
       "{\"url\":\"mailto:someone@example.org\",\"headers\":{}}"},
      // A number is no identifier: the URL members decide.
      {"{\"id\":1234567890123456,\"stream_url\":\"http://a.example/x\"}", OVRCH_OK,
       "{\"url\":\"http://a.example/x\",\"headers\":{}}"},
      {"{\"id\":null,\"url\":\"http://a.example/u\"}", OVRCH_OK,
       "{\"url\":\"http://a.example/u\",\"headers\":{}}"},
      // A stream_url that is no string counts as absent.
      {"{\"stream_url\":7,\"url\":\"http://a.example/u\"}", OVRCH_OK,
       "{\"url\":\"http://a.example/u\",\"headers\":{}}"},
      {"{\"stream_url\":\"http://a.example/1\",\"stream_url\":\"rel\"}", OVRCH_OK,
       "{\"url\":\"http://a.example/1\",\"headers\":{}}"},
      {"{\"stream_url\":\"http://a.example/\\u00e9\\/\"}", OVRCH_OK,
       "{\"url\":\"http://a.example/\xc3\xa9/\",\"headers\":{}}"},
      // A string stream_url is final, even when url is absolute.
      {"{\"stream_url\":\"relative/live.m3u8\",\"url\":\"http://a.example/u\"}", OVRCH_E_CONFIG,
       "entry_json has neither id nor an absolute stream_url"},
      {"{\"stream_url\":\"\"}", OVRCH_E_CONFIG, "entry_json has neither id nor an absolute stream_url"},
      {"{\"stream_url\":\"http:///nohost\"}", OVRCH_E_CONFIG,
       "entry_json has neither id nor an absolute stream_url"},
      {"{\"stream_url\":\"http://a.example/\\u0000x\"}", OVRCH_E_CONFIG,
       "entry_json has neither id nor an absolute stream_url"},
      {"{\"URL\":\"http://a.example/u\",\"name\":\"x\"}", OVRCH_E_CONFIG,
       "entry_json has neither id nor an absolute stream_url"},
      {"{}", OVRCH_E_CONFIG, "entry_json has neither id nor an absolute stream_url"},
  };
  char out[512];
  for (const Row &row : rows) {
    SCOPED_TRACE(row.entry);
    // Neither settings nor a backend are needed for this path.
    EXPECT_EQ(row.rc, h->stream_url(NULL, NULL, row.entry, out, sizeof out));
    if (row.rc == OVRCH_OK) {
      EXPECT_STREQ(row.want, out);
    } else {
      EXPECT_STREQ(row.want, oviptv_last_error());
      EXPECT_EQ(std::string("{\"error\":\"") + row.want + "\"}", out);
    }
  }
  EXPECT_EQ(0, oviptv_fake_calls(NULL));
}

TEST_F(Stream, Failures) {
  const ovrch_handler *h = ovrch_get();
  const std::string good = by_id(chan_id("http://s.example/both", "both"));
  const std::string absent = by_id("00000000000000ff");
  char out[512];
  struct Row {
    const velmora_io *io;
    const char *settings;
    const char *entry;
    int rc;
    const char *message;
  } rows[] = {
      // The entry is judged first, whatever the settings.
      {NULL, "bad", NULL, OVRCH_E_CONFIG, "entry_json is not a JSON object"},
      {NULL, "bad", "", OVRCH_E_CONFIG, "entry_json is not a JSON object"},
      {NULL, "bad", "[]", OVRCH_E_CONFIG, "entry_json is not a JSON object"},
      {NULL, "bad", "null", OVRCH_E_CONFIG, "entry_json is not a JSON object"},
      {NULL, "bad", "{} {}", OVRCH_E_CONFIG, "entry_json is not a JSON object"},
      {NULL, "bad", "{\"id\":", OVRCH_E_CONFIG, "entry_json is not a JSON object"},
      // A malformed identifier is final, even next to an absolute URL.
      {NULL, "bad", "{\"id\":\"0123456789abcde\",\"stream_url\":\"http://a/\"}", OVRCH_E_NOTFOUND,
       "entry id not found"},
      {NULL, "bad", "{\"id\":\"0123456789abcdef0\",\"url\":\"http://a/\"}", OVRCH_E_NOTFOUND,
       "entry id not found"},
      {NULL, "bad", "{\"id\":\"\",\"url\":\"http://a/\"}", OVRCH_E_NOTFOUND, "entry id not found"},
      {NULL, "bad", "{\"id\":\"0123456789abcdef\\u0000\"}", OVRCH_E_NOTFOUND, "entry id not found"},
      // Then the settings, the backend and the fetch.
      {oviptv_io_fake(), "bad", good.c_str(), OVRCH_E_CONFIG, "settings_json is not a JSON object"},
      {NULL, NULL, good.c_str(), OVRCH_E_CONFIG, "settings_json is NULL"},
      {NULL, kSettings, good.c_str(), OVRCH_E_CONFIG, "no velmora_io backend"},
      {oviptv_io_fake(), "{\"URL\":\"http://tv.example/none.m3u\"}", good.c_str(),
       OVRCH_E_NOTFOUND, "HTTP 404 from http://tv.example/none.m3u"},
      {oviptv_io_fake(), kSettings, absent.c_str(), OVRCH_E_NOTFOUND, "entry id not found"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.entry ? row.entry : "(null)");
    EXPECT_EQ(row.rc, h->stream_url(row.io, row.settings, row.entry, out, sizeof out));
    EXPECT_STREQ(row.message, oviptv_last_error());
    EXPECT_EQ(std::string("{\"error\":\"") + row.message + "\"}", out);
  }
}

TEST_F(Stream, ReloadedPlaylistThatLostTheChannel) {
  const std::string both = by_id(chan_id("http://s.example/both", "both"));
  const std::string plain = by_id(chan_id("http://s.example/plain", ""));
  ASSERT_EQ(OVRCH_OK, stream(kSettings, both.c_str()).rc);
  ASSERT_EQ(OVRCH_OK,
            oviptv_fake_set(kUrl, 200, "#EXTM3U\n#EXTINF:-1,Plain\nhttp://s.example/plain\n"));
  // Still fresh in the cache: the old playlist answers.
  ASSERT_EQ(OVRCH_OK, stream(kSettings, both.c_str()).rc);
  ASSERT_EQ(OVRCH_OK, oviptv_cache_set_max_age(0));
  Result r = stream(kSettings, both.c_str());
  EXPECT_EQ(OVRCH_E_NOTFOUND, r.rc);
  EXPECT_STREQ("entry id not found", oviptv_last_error());
  EXPECT_EQ("{\"error\":\"entry id not found\"}", r.out);
  r = stream(kSettings, plain.c_str());
  EXPECT_EQ(OVRCH_OK, r.rc);
  EXPECT_EQ("{\"url\":\"http://s.example/plain\",\"headers\":{}}", r.out);
}

TEST_F(Stream, AnswerLargerThanTheBuffer) {
  const char *entry = "{\"url\":\"http://a.example/u\"}";
  const std::string want = "{\"url\":\"http://a.example/u\",\"headers\":{}}";
  Result r = stream(NULL, entry, (int)want.size());
  EXPECT_EQ(OVRCH_E_BUFFER, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(want, oviptv_result_json());
  r = stream(NULL, entry, (int)want.size() + 1);
  EXPECT_EQ(OVRCH_OK, r.rc);
  EXPECT_EQ(want, r.out);
}

}  // namespace
