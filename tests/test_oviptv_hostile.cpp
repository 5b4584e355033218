// Hostile bodies of 16 MiB through the operations, as a host meets them: collision floods, many
// tiny entries, huge values and CUE floods. Meant for the sanitizer builds, where every byte
// the library touches is checked; each body is also held to its expected outcome.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "oviptv.h"
#include "test_support.h"

namespace {

using namespace test_support;

constexpr size_t kSize = 16u << 20;
const char kUrl[] = "http://hostile.example/list.m3u";
const std::string kSettings = std::string("{\"URL\":\"") + kUrl + "\"}";

struct Outcome {
  int rc;
  std::string answer;
};

Outcome run(const std::string &body, const char *folder) {
  EXPECT_EQ(OVRCH_OK, oviptv_fake_set(kUrl, 200, body.c_str()));
  oviptv_cache_clear();
  int rc = folder ? oviptv_list(kSettings.c_str(), folder, nullptr, 0)
                  : oviptv_validate(kSettings.c_str(), nullptr, 0);
  return {rc, rc == OVRCH_E_BUFFER ? std::string(oviptv_result_json()) : std::string()};
}

// Occurrences of a member name in an answer.
size_t count(const std::string &a, const std::string &needle) {
  size_t n = 0;
  for (size_t at = a.find(needle); at != std::string::npos; at = a.find(needle, at + 1)) n++;
  return n;
}

std::string pad_to_size(std::string b, const std::string &entry) {
  while (b.size() + entry.size() <= kSize) b += entry;
  return b;
}

class Hostile : public ScriptedOps {};

TEST_F(Hostile, IdentifierFloodListsEveryChannel) {
  std::vector<std::string> locs = flood_strings("http://flood.example/" + std::string(60, 'p'), 17);
  std::string body = "#EXTM3U\n";
  for (const std::string &l : locs) body += "#EXTINF:-1,C\n" + l + "\n";
  ASSERT_GE(body.size(), kSize);
  Outcome o = run(body, "/");
  ASSERT_EQ(OVRCH_E_BUFFER, o.rc) << oviptv_last_error();
  EXPECT_EQ(locs.size(), count(o.answer, "\"stream_url\":"));
}

TEST_F(Hostile, GroupFloodListsEveryGroup) {
  std::vector<std::string> names = flood_strings("G" + std::string(40, 'g'), 17);
  std::string body = "#EXTM3U\n";
  for (const std::string &g : names)
    body += "#EXTINF:-1 group-title=\"" + g + "\",C\nhttp://one.example/s\n";
  ASSERT_GE(body.size(), kSize);
  Outcome o = run(body, "/");
  ASSERT_EQ(OVRCH_E_BUFFER, o.rc) << oviptv_last_error();
  EXPECT_EQ(names.size(), count(o.answer, "\"is_folder\":true"));
}

TEST_F(Hostile, ManyTinyEntries) {
  std::string body = pad_to_size("#EXTM3U\n", "#EXTINF:-1,c\nhttp://h/\n");
  size_t entries = (body.size() - 8) / 23;
  Outcome o = run(body, "/");
  ASSERT_EQ(OVRCH_E_BUFFER, o.rc) << oviptv_last_error();
  EXPECT_EQ(1u, count(o.answer, "\"stream_url\":"));  // one location: the rest are duplicates
  EXPECT_GT(entries, 700000u);
  // No channel at all: a header and one-letter lines.
  EXPECT_EQ(OVRCH_E_PROTOCOL, run(pad_to_size("#EXTM3U\n", "a\n"), nullptr).rc);
  EXPECT_STREQ("playlist has no playable entries (8388604 skipped)", oviptv_last_error());
}

TEST_F(Hostile, HugeValuesAreKeptOrRefusedWhole) {
  const std::string huge(kSize - 200, 'v');
  const std::string body = "#EXTM3U\n#EXTVLCOPT:http-user-agent=" + huge +
                           "\n#EXTINF:-1 tvg-logo=\"" + huge.substr(0, 1000) +
                           "\" http-referrer=\"R\x1b[2J\",Title\nhttp://h/1\n";
  Outcome o = run(body, "/");
  ASSERT_EQ(OVRCH_E_BUFFER, o.rc) << oviptv_last_error();
  EXPECT_EQ(1u, count(o.answer, "\"stream_url\":\"http://h/1\""));
  // The 16 MiB user agent and the referrer with an escape sequence are not sent; the channel
  // plays without them.
  size_t at = o.answer.find("\"id\":\"");
  ASSERT_NE(at, std::string::npos);
  std::string entry = "{\"id\":\"" + o.answer.substr(at + 6, 16) + "\"}";
  char out[4096];
  ASSERT_EQ(OVRCH_OK, oviptv_stream_url(kSettings.c_str(), entry.c_str(), out, sizeof out))
      << oviptv_last_error();
  EXPECT_NE(nullptr, strstr(out, "http://h/1"));
  EXPECT_EQ(nullptr, strstr(out, "vvvv"));
  EXPECT_EQ(nullptr, strstr(out, "[2J"));
  // A title of 16 MiB is the channel's name, whole.
  const std::string named = "#EXTM3U\n#EXTINF:-1," + huge + "\nhttp://h/2\n";
  o = run(named, "/");
  ASSERT_EQ(OVRCH_E_BUFFER, o.rc) << oviptv_last_error();
  EXPECT_EQ(1u, count(o.answer, huge));
}

TEST_F(Hostile, CueFloodIsRefusedAsCue) {
  std::string body = pad_to_size("FILE \"f.wav\" WAVE\n", "TRACK 01 AUDIO\nINDEX 01 00:00:00\n");
  EXPECT_EQ(OVRCH_E_PROTOCOL, run(body, nullptr).rc);
  EXPECT_STREQ("not an M3U playlist (detected cue)", oviptv_last_error());
  std::string list = pad_to_size("", "c,http://h/x\n");
  EXPECT_EQ(OVRCH_E_PROTOCOL, run(list, nullptr).rc);
  EXPECT_STREQ("not an M3U playlist (detected streaming-list)", oviptv_last_error());
}

}  // namespace
