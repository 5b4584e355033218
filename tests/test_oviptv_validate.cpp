// Validate: the completed settings document, source identifiers and the refusal of playlists
// without a playable channel. Runs on the scripted transport.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "oviptv.h"
#include "oviptv_internal.h"
#include "ovrch.h"
#include "test_support.h"

namespace {

using namespace test_support;

// Runs oviptv_validate against a fake transport whose answers are set per URL, and compares JSON
// answers as whole text, so the order of members counts as much as their values. The fixture gives
// two URLs a playable one-channel playlist; tests replace a body or add a URL to reach the
// refusals. Generated identifiers differ from run to run, so expectations hold a mark that
// match_with_id resolves, except where a test points the global g_random_dev at a file of known
// bytes. The last error and the stored result belong to the latest call, so they are read before
// the next one.
const char kUrl[] = "http://tv.example/list.m3u";
const char kBody[] =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"one\" group-title=\"News\",One\n"
    "http://s.example/one\n";

struct Result {
  int rc;
  std::string out;
};

// The buffer starts out full of 'X', so the text read back ends where the call put its terminator
// and not at a zero left by the allocation.
Result validate(const char *settings, int cap = 1 << 16) {
  std::vector<char> buf(cap > 0 ? cap : 1, 'X');
  int rc = oviptv_validate(settings, buf.data(), cap);
  return {rc, std::string(buf.data())};
}

// The URL is pasted in without JSON escaping, so it must hold no quote or backslash.
std::string settings_for(const char *url) { return std::string("{\"URL\":\"") + url + "\"}"; }

bool is_uuid_v4(const std::string &s) {
  // Lower-case hex only; the third group must start with 4 and the fourth with 8, 9, a or b.
  // Static, so the pattern is compiled once.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// `expected` holds "@ID@" where a new identifier must stand; returns the identifier found.
std::string match_with_id(const std::string &actual, const std::string &expected) {
  // Without a mark the texts must be equal as a whole, and the empty return only says that there
  // is no identifier to look at.
  size_t at = expected.find("@ID@");
  if (at == std::string::npos) {
    EXPECT_EQ(expected, actual);
    return "";
  }
  std::string head = expected.substr(0, at), tail = expected.substr(at + 4);
  // The length is compared first: once it fits, actual.size() - tail.size() cannot wrap below
  // zero, and the 36 characters between head and tail are the identifier.
  if (actual.size() != head.size() + 36 + tail.size() || actual.compare(0, head.size(), head) ||
      actual.compare(actual.size() - tail.size(), tail.size(), tail)) {
    ADD_FAILURE() << "expected " << expected << "\n  actual " << actual;
    return "";
  }
  std::string id = actual.substr(head.size(), 36);
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  return id;
}

std::string temp_file(const std::string &bytes) {
  // An array and not a pointer to the literal, because mkstemp writes the chosen name over the
  // X's. The file stays on disk until the caller unlinks it.
  char path[] = "/tmp/oviptv_rnd_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size()));
  close(fd);
  return path;
}

class Validate : public ScriptedOps {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function only leaves that function; the wrapper makes this
    // set-up stop as well.
    ASSERT_NO_FATAL_FAILURE(ScriptedOps::SetUp());
    oviptv::g_random_dev = "/dev/urandom";
    ASSERT_EQ(OVRCH_OK, oviptv_fake_set(kUrl, 200, kBody));
    // The default URL needs a playable body too, or settings without a URL would fail at the fetch
    // before any document is built.
    ASSERT_EQ(OVRCH_OK, oviptv_fake_set(OVIPTV_DEFAULT_URL, 200, kBody));
  }
  // The device setting is global and would reach the next test. TearDown also runs when an ASSERT
  // leaves the test body early, so the reset belongs here.
  void TearDown() override { oviptv::g_random_dev = "/dev/urandom"; }
};

TEST_F(Validate, EmptySettingsGetTypeDefaultUrlAndIdInThatOrder) {
  Result r = validate("{}");
  ASSERT_EQ(OVRCH_OK, r.rc) << oviptv_last_error();
  std::string id =
      match_with_id(r.out, "{\"RuntimeType\":\"IPTV\",\"URL\":\"" OVIPTV_DEFAULT_URL
                           "\",\"ID\":\"@ID@\"}");
  ASSERT_EQ(36u, id.size());
  // Positions counted from 1: hyphens at 9, 14, 19, 24; version at 15; variant at 20.
  EXPECT_EQ('-', id[8]);
  EXPECT_EQ('-', id[13]);
  EXPECT_EQ('-', id[18]);
  EXPECT_EQ('-', id[23]);
  EXPECT_EQ('4', id[14]);
  EXPECT_NE(std::string::npos, std::string("89ab").find(id[19]));
  EXPECT_STREQ("", oviptv_last_error());
  // The document goes both to the caller's buffer and to the stored result, and the two must be
  // identical.
  EXPECT_EQ(r.out, oviptv_result_json());
  EXPECT_EQ(1, oviptv_fake_calls(OVIPTV_DEFAULT_URL));
}

// Each expected text fixes content and order: kept members hold their place, and missing ones are
// appended as RuntimeType, URL, ID. For example, {"URL":"","ID":null} loses both members and gets
// all three back in that order.
TEST_F(Validate, MembersKeptRemovedAndAppended) {
  const std::string U = std::string("\"") + kUrl + "\"";
  const std::string D = "\"" OVIPTV_DEFAULT_URL "\"";
  struct Row {
    std::string settings, expected;
  } rows[] = {
      {"{\"URL\":" + U + ",\"ID\":\"abc\"}", "{\"URL\":" + U + ",\"ID\":\"abc\",\"RuntimeType\":\"IPTV\"}"},
      // A number is an identifier too and stays where it was.
      {"{\"ID\":42,\"URL\":" + U + "}", "{\"ID\":42,\"URL\":" + U + ",\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":false,\"URL\":" + U + "}", "{\"ID\":false,\"URL\":" + U + ",\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":null,\"URL\":" + U + "}", "{\"URL\":" + U + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{\"ID\":\"\",\"x\":1,\"URL\":" + U + "}",
       "{\"x\":1,\"URL\":" + U + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{\"URL\":" + U + "}", "{\"URL\":" + U + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      // Every RuntimeType goes, whatever its value, and one comes back at the end.
      {"{\"RuntimeType\":\"M3U\",\"URL\":" + U + ",\"RuntimeType\":7,\"ID\":\"k\"}",
       "{\"URL\":" + U + ",\"ID\":\"k\",\"RuntimeType\":\"IPTV\"}"},
      // Default URL: the null or empty member moves behind RuntimeType.
      {"{\"URL\":null,\"ID\":\"i\"}", "{\"ID\":\"i\",\"RuntimeType\":\"IPTV\",\"URL\":" + D + "}"},
      {"{\"URL\":\"\",\"ID\":null}", "{\"RuntimeType\":\"IPTV\",\"URL\":" + D + ",\"ID\":\"@ID@\"}"},
      {"{\"url\":\"lower\",\"ID\":\"i\"}",
       "{\"url\":\"lower\",\"ID\":\"i\",\"RuntimeType\":\"IPTV\",\"URL\":" + D + "}"},
      // Only the first ID decides; when it is kept, later ones stay too.
      {"{\"ID\":\"first\",\"URL\":" + U + ",\"ID\":null}",
       "{\"ID\":\"first\",\"URL\":" + U + ",\"ID\":null,\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":null,\"URL\":" + U + ",\"ID\":\"second\"}",
       "{\"URL\":" + U + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      // Values are copied deeply and written anew: escapes that need none come out raw.
      {"{\"a\":{\"b\":[1,-2,{\"c\":null}],\"d\":{}},\"URL\":" + U +
           ",\"s\":\"\\u00e9\\/\\t\",\"n\":1.5,\"e\":[],\"ID\":\"q\"}",
       "{\"a\":{\"b\":[1,-2,{\"c\":null}],\"d\":{}},\"URL\":" + U +
           ",\"s\":\"\xc3\xa9/\\t\",\"n\":1.5,\"e\":[],\"ID\":\"q\",\"RuntimeType\":\"IPTV\"}"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.settings);
    Result r = validate(row.settings.c_str());
    ASSERT_EQ(OVRCH_OK, r.rc) << oviptv_last_error();
    // The returned identifier is not needed: its format is checked inside, and rows without the
    // mark are compared whole.
    match_with_id(r.out, row.expected);
  }
}

TEST_F(Validate, EachCallMakesANewIdentifier) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    Result r = validate(settings_for(kUrl).c_str());
    ASSERT_EQ(OVRCH_OK, r.rc);
    std::string id = match_with_id(
        r.out, "{\"URL\":\"" + std::string(kUrl) + "\",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}");
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST_F(Validate, FallbackGeneratorWhenTheDeviceFails) {
  // Missing device, and one that gives too few bytes.
  std::string short_file = temp_file(std::string(8, '\xaa'));
  // One device cannot be opened, one gives no bytes at all and one gives 8 of the 16 needed.
  const char *devices[] = {"/nonexistent/urandom", "/dev/null", short_file.c_str()};
  // Shared by all three devices, so the 12 identifiers must differ across devices as well; a
  // fallback that started from the same state each time would fail.
  std::set<std::string> seen;
  for (const char *dev : devices) {
    oviptv::g_random_dev = dev;
    for (int i = 0; i < 4; i++) {
      Result r = validate("{\"URL\":null}");
      ASSERT_EQ(OVRCH_OK, r.rc) << dev;
      std::string id = match_with_id(
          r.out, "{\"RuntimeType\":\"IPTV\",\"URL\":\"" OVIPTV_DEFAULT_URL "\",\"ID\":\"@ID@\"}");
      EXPECT_TRUE(seen.insert(id).second) << dev << " " << id;
    }
  }
  unsigned char b[16];
  oviptv::g_random_dev = short_file.c_str();
  // Called directly because an identifier would not show the raw prefix: byte 6 lies within the
  // first 8, and the version bits would turn its 0xaa into 0x4a.
  random_bytes(b, sizeof b);
  // The 8 bytes that did arrive are discarded, not kept as a prefix.
  EXPECT_NE(std::string(8, '\xaa'), std::string((const char *)b, 8));
  unlink(short_file.c_str());
}

TEST_F(Validate, IdentifierFormatFromDeviceBytes) {
  // The bytes are built with an explicit length of 16, since the first row begins with a zero byte
  // that would otherwise end the string at once. Byte 6 keeps its low four bits under a 4, so 0x06
  // becomes 0x46; byte 8 keeps its low six bits under binary 10, so 0x08 becomes 0x88.
  struct Row {
    std::string bytes;
    const char *guid;
  } rows[] = {
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16),
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {std::string(16, '\xff'), "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      // Version and variant bits replace what was there: 0x5c -> 0x4c, 0x7e -> 0xbe.
      {std::string("\x10\x20\x30\x40\x50\x60\x5c\x70\x7e\x90\xa0\xb0\xc0\xd0\xe0\xf0", 16),
       "10203040-5060-4c70-be90-a0b0c0d0e0f0"},
  };
  for (const Row &row : rows) {
    std::string f = temp_file(row.bytes);
    oviptv::g_random_dev = f.c_str();
    char guid[37];
    // 36 characters plus the terminator; the filling shows that new_guid writes the terminator
    // itself.
    memset(guid, 'X', sizeof guid);
    new_guid(guid);
    EXPECT_STREQ(row.guid, guid);
    // Gives the same identifier as the direct call, because the file is read from its start again
    // for each one.
    Result r = validate("{}");
    ASSERT_EQ(OVRCH_OK, r.rc);
    EXPECT_EQ(std::string("{\"RuntimeType\":\"IPTV\",\"URL\":\"" OVIPTV_DEFAULT_URL "\",\"ID\":\"") +
                  row.guid + "\"}",
              r.out);
    unlink(f.c_str());
  }
}

// A well-formed playlist is still refused when nothing in it can be played. The three entries have
// a relative location, no title and an empty scheme, and each counts as skipped; a bare header
// counts 0.
TEST_F(Validate, PlaylistWithoutPlayableEntries) {
  struct Row {
    const char *body, *message;
  } rows[] = {
      {"#EXTM3U\n"
       "#EXTINF:-1,Relative\nrelative/path.m3u8\n"
       "#EXTINF:-1 tvg-id=\"x\",\nhttp://s.example/untitled\n"
       "#EXTINF:-1,Empty scheme\n:nothing\n",
       "playlist has no playable entries (3 skipped)"},
      {"#EXTM3U\n", "playlist has no playable entries (0 skipped)"},
  };
  for (const Row &row : rows) {
    ASSERT_EQ(OVRCH_OK, oviptv_fake_set(kUrl, 200, row.body));
    Result r = validate(settings_for(kUrl).c_str());
    EXPECT_EQ(OVRCH_E_PROTOCOL, r.rc);
    EXPECT_STREQ(row.message, oviptv_last_error());
    EXPECT_EQ(std::string("{\"error\":\"") + row.message + "\"}", r.out);
  }
}

TEST_F(Validate, FailuresInOrder) {
  // Goes through the handler because its validate takes the backend as an argument, which lets the
  // rows pass none or one without functions.
  const ovrch_handler *h = ovrch_get();
  const velmora_io no_get = {NULL, NULL, NULL, NULL};
  char out[256];
  struct Row {
    const velmora_io *io;
    const char *settings;
    int rc;
    const char *message;
  } rows[] = {
      // The settings are judged before the backend.
      {NULL, "[]", OVRCH_E_CONFIG, "settings_json is not a JSON object"},
      {NULL, NULL, OVRCH_E_CONFIG, "settings_json is NULL"},
      {NULL, "{\"URL\":\"ftp://x/y\"}", OVRCH_E_CONFIG, "URL is not an absolute http(s) URL: ftp://x/y"},
      {NULL, "{}", OVRCH_E_CONFIG, "no velmora_io backend"},
      {&no_get, "{}", OVRCH_E_CONFIG, "no velmora_io backend"},
      {oviptv_io_fake(), "{\"URL\":\"http://tv.example/missing.m3u\"}", OVRCH_E_NOTFOUND,
       "HTTP 404 from http://tv.example/missing.m3u"},
      {oviptv_io_fake(), "{\"URL\":\"http://tv.example/hls.m3u8\"}", OVRCH_E_PROTOCOL,
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
  };
  // missing.m3u is left unscripted on purpose, which is what yields the 404.
  ASSERT_EQ(OVRCH_OK, oviptv_fake_set("http://tv.example/hls.m3u8", 200,
                                      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg1.ts\n"));
  for (const Row &row : rows) {
    // One row passes NULL settings, which must not be streamed as a string.
    SCOPED_TRACE(row.settings ? row.settings : "(null)");
    EXPECT_EQ(row.rc, h->validate(row.io, row.settings, out, sizeof out));
    EXPECT_STREQ(row.message, oviptv_last_error());
    EXPECT_EQ(std::string("{\"error\":\"") + row.message + "\"}", out);
  }
}

TEST_F(Validate, FetchesAfreshEveryTime) {
  std::string s = settings_for(kUrl);
  ASSERT_EQ(OVRCH_OK, validate(s.c_str()).rc);
  ASSERT_EQ(OVRCH_OK, validate(s.c_str()).rc);
  // Two validations, two requests: no earlier playlist is reused.
  EXPECT_EQ(2, oviptv_fake_calls(kUrl));
  // A playlist that lost every channel on the server is refused at the next validation.
  ASSERT_EQ(OVRCH_OK, oviptv_fake_set(kUrl, 200, "#EXTM3U\n#EXTINF:-1,Gone\nrelative\n"));
  Result r = validate(s.c_str());
  EXPECT_EQ(OVRCH_E_PROTOCOL, r.rc);
  EXPECT_STREQ("playlist has no playable entries (1 skipped)", oviptv_last_error());
}

TEST_F(Validate, AnswerLargerThanTheBuffer) {
  std::string s = "{\"URL\":\"" + std::string(kUrl) + "\",\"ID\":\"x\"}";
  const std::string want = "{\"URL\":\"" + std::string(kUrl) + "\",\"ID\":\"x\",\"RuntimeType\":\"IPTV\"}";
  // The capacity includes the terminator. The document is 66 characters, so 67 bytes fit, while 66
  // are refused with "need 67 bytes".
  Result fits = validate(s.c_str(), (int)want.size() + 1);
  EXPECT_EQ(OVRCH_OK, fits.rc);
  EXPECT_EQ(want, fits.out);
  Result tight = validate(s.c_str(), (int)want.size());
  EXPECT_EQ(OVRCH_E_BUFFER, tight.rc);
  // A buffer that is too small gets an empty string, never a cut-off document.
  EXPECT_EQ("", tight.out);
  EXPECT_EQ("output buffer too small: need " + std::to_string(want.size() + 1) + " bytes",
            oviptv_last_error());
  // The complete document stays available after the refusal, so a caller can still fetch it
  // without validating again.
  EXPECT_EQ(want, oviptv_result_json());
}

}  // namespace
