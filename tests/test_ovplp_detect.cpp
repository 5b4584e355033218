// Format detection: the header check, the HLS markers and the bounded windows.
#include <gtest/gtest.h>

#include <string>

#include "ovplp_internal.h"

namespace {

int sniff_s(const std::string &t) { return sniff(t.data(), t.size()); }
int hls_s(const std::string &t) { return looks_hls(t.data(), t.size()); }

// `body` placed so that it starts at byte offset `at`, after a first line of `head`.
std::string at_offset(const std::string &head, size_t at, const std::string &body) {
  std::string t = head;
  t += '\n';
  t.append(at - t.size(), 'x');
  return t + body;
}

TEST(OvplpDetect, FirstMatchWins) {
  struct Row {
    std::string text;
    int fmt;
  } rows[] = {
      {"", OVPLP_FMT_UNKNOWN},
      {"#EXTM3U", OVPLP_FMT_M3U},
      {"#EXTM3", OVPLP_FMT_UNKNOWN},
      {" \t\r\n \n#EXTM3U\nhttp://a", OVPLP_FMT_M3U},
      {"#EXTM3Ux", OVPLP_FMT_M3U},
      {"\v#EXTM3U\nhttp://a", OVPLP_FMT_STREAMING},  // VT and FF are not skipped
      {"\f#EXTM3U", OVPLP_FMT_UNKNOWN},
      {"#extm3u\nhttp://a", OVPLP_FMT_STREAMING},
      {"#extm3u\n/a/b", OVPLP_FMT_UNKNOWN},
      {"\xEF\xBB\xBF#EXTM3U\nhttp://a", OVPLP_FMT_STREAMING},  // U+FEFF left by UTF-16
      {"#EXTM3U\nFILE \"a\" WAVE\nTRACK 1 AUDIO\nINDEX 1 0:0:0\n", OVPLP_FMT_M3U},
      {"#EXTM3U\n#EXT-X-ENDLIST\n", OVPLP_FMT_M3U8_HLS},
      {"FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nhttp://x", OVPLP_FMT_CUE},
      {"REM x\nFILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00", OVPLP_FMT_CUE},
      {"FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00", OVPLP_FMT_UNKNOWN},
      {"FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nhttp://x", OVPLP_FMT_STREAMING},
      {"FILE \"a\"\nTRACK 01 AUDIO\nINDEX01 00:00:00", OVPLP_FMT_UNKNOWN},
      {"file \"a\"\ntrack 01\nindex 01 0:0:0", OVPLP_FMT_UNKNOWN},  // CUE words are exact
      {"News,HTTP://A/B", OVPLP_FMT_STREAMING},
      {"x HtTpS://a", OVPLP_FMT_STREAMING},
      {"a,RTSP://cam", OVPLP_FMT_STREAMING},
      {"a,ftp://x", OVPLP_FMT_UNKNOWN},
      {"a,http:/x", OVPLP_FMT_UNKNOWN},
      {std::string("a\0http://x", 10), OVPLP_FMT_UNKNOWN},  // a NUL ends the window
      {std::string("FILE \"a\"\0TRACK 1\nINDEX 1 0:0:0", 30), OVPLP_FMT_UNKNOWN},
  };
  for (const Row &r : rows) EXPECT_EQ(sniff_s(r.text), r.fmt) << r.text;
  EXPECT_EQ(sniff(nullptr, 5), OVPLP_FMT_UNKNOWN);
}

TEST(OvplpDetect, HlsMarkers) {
  struct Row {
    const char *text;
    int hls;
  } rows[] = {
      {"#EXT-X-TARGETDURATION:10", 1},
      {"#EXT-X-STREAM-INF:BANDWIDTH=1", 1},
      {"#EXT-X-MEDIA-SEQUENCE:0", 1},
      {"#EXT-X-ENDLIST", 1},
      {"#EXT-X-KEY:METHOD=NONE", 1},
      {"#EXT-X-MAP:URI=\"a\"", 1},
      {"#EXT-X-KEY METHOD=NONE", 0},  // the colon belongs to the marker
      {"#EXT-X-MAP", 0},
      {"#EXT-X-VERSION:3", 0},
      {"#EXT-X-MEDIA:TYPE=AUDIO", 0},
      {"#ext-x-endlist", 0},
      {"title with #EXT-X-ENDLIST inside", 1},  // markers need not start a line
      {"", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(looks_hls(r.text, strlen(r.text)), r.hls) << r.text;
  EXPECT_EQ(looks_hls(nullptr, 10), 0);
}

TEST(OvplpDetect, WindowBoundaries) {
  const std::string endlist = "#EXT-X-ENDLIST";
  const size_t hls = 65536;
  struct Row {
    std::string text;
    int fmt;
  } rows[] = {
      // Marker ends on the last byte of the 65536-byte window, then one byte past it.
      {at_offset("#EXTM3U", hls - endlist.size(), endlist), OVPLP_FMT_M3U8_HLS},
      {at_offset("#EXTM3U", hls - endlist.size() + 1, endlist), OVPLP_FMT_M3U},
      {at_offset("#EXTM3U", hls, endlist), OVPLP_FMT_M3U},
      {at_offset("#EXTM3U", hls - 11, "#EXT-X-KEY:"), OVPLP_FMT_M3U8_HLS},
      {at_offset("#EXTM3U", hls - 10, "#EXT-X-KEY:"), OVPLP_FMT_M3U},
      // "INDEX " ends on byte 8192, then one past it.
      {at_offset("FILE \"a\" WAVE\nTRACK 01 AUDIO", 8192 - 6, "INDEX 01 00:00:00"),
       OVPLP_FMT_CUE},
      {at_offset("FILE \"a\" WAVE\nTRACK 01 AUDIO", 8192 - 5, "INDEX 01 00:00:00"),
       OVPLP_FMT_UNKNOWN},
      {at_offset("TRACK 01 AUDIO\nINDEX 01 00:00:00", 8192 - 6, "FILE \""), OVPLP_FMT_CUE},
      {at_offset("TRACK 01 AUDIO\nINDEX 01 00:00:00", 8192 - 5, "FILE \""), OVPLP_FMT_UNKNOWN},
      // The scheme ends on byte 4096, then one past it.
      {at_offset("News", 4096 - 7, "http://a"), OVPLP_FMT_STREAMING},
      {at_offset("News", 4096 - 6, "http://a"), OVPLP_FMT_UNKNOWN},
      {at_offset("News", 4096 - 8, "HTTPS://a"), OVPLP_FMT_STREAMING},
      {at_offset("News", 4096 - 7, "https://a"), OVPLP_FMT_UNKNOWN},
      {at_offset("News", 4096, "http://a"), OVPLP_FMT_UNKNOWN},
      // A CUE sheet with its URL inside the streaming window is still CUE; one whose INDEX lies
      // beyond 8192 bytes falls through to the streaming check.
      {at_offset("FILE \"a\" WAVE\nTRACK 01 AUDIO\nhttp://x", 8192, "INDEX 01 00:00:00"),
       OVPLP_FMT_STREAMING},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
    EXPECT_EQ(sniff_s(rows[i].text), rows[i].fmt) << "row " << i;

  // The window is exact whatever the length of the text around it.
  std::string t = at_offset("#EXTM3U", hls - endlist.size(), endlist);
  EXPECT_EQ(hls_s(t), 1);
  EXPECT_EQ(hls_s(t.substr(0, t.size() - 1)), 0);
  EXPECT_EQ(looks_hls(t.data(), t.size() - 1), 0);
}

TEST(OvplpDetect, ForcedM3uStillRefusesHlsInsideTheWindow) {
  const std::string endlist = "#EXT-X-ENDLIST";
  std::string inside = at_offset("#EXTM3U", 65536 - endlist.size(), endlist + "\n");
  EXPECT_EQ(ovplp_parse(inside.data(), inside.size(), OVPLP_FMT_M3U), OVPLP_ERR_NOT_PLAYLIST);
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_M3U8_HLS);
  std::string beyond = at_offset("#EXTM3U", 65536, endlist + "\n");
  EXPECT_EQ(ovplp_parse(beyond.data(), beyond.size(), OVPLP_FMT_AUTO), OVPLP_OK);
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_M3U);
  ovplp_clear();
}

}  // namespace
