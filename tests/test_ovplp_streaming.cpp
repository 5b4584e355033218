// Streaming lists: "name,url" lines and bare URLs.
#include <gtest/gtest.h>

#include <dirent.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ovplp.h"
#include "ovplp_internal.h"
#include "test_support.h"

namespace {

using namespace test_support;

using Items = std::vector<std::pair<std::string, std::string>>;  // {title, location}

// Every warning is compared with this text by value, so the wording must match the library's
// message exactly.
const char kDropped[] = "streaming: dropped non-http URL";

// The format is forced here, so these cases test line splitting alone; detection is tested through
// OVPLP_FMT_AUTO further down. The length is passed explicitly and the text is not measured as a C
// string.
int parse_streaming_text(const std::string &s) {
  return ovplp_parse(s.data(), s.size(), OVPLP_FMT_STREAMING);
}

// Copies the current parse result into owned strings, so a whole document can be compared in one
// step and the copy does not depend on later parses.
Items items() {
  Items out;
  for (int i = 0; i < ovplp_item_count(); i++)
    out.emplace_back(ovplp_item_title(i), ovplp_item_location(i));
  return out;
}

class Streaming : public ::testing::Test {
 protected:
  // The accessors take no handle: the parse result is shared library state. Clearing it after each
  // test keeps one test's items and warnings out of the next.
  void TearDown() override { ovplp_clear(); }
};

// The rows run without a clear in between, so they also check that a parse replaces the previous
// result: the second row expects one item, not two.
TEST_F(Streaming, LinesBecomeItems) {
  struct Row {
    const char *note;
    std::string in;
    Items want;
    int warnings;
  };
  // Some literals are split, as in "\x8C" "b", because a hex escape takes every hex digit after it
  // and would swallow the b. In the genre row the text after the comma is "#genre#", which has no
  // scheme, so that line becomes the one warning and only B is an item.
  const std::vector<Row> rows = {
      {"name and URL, spaces trimmed", "  CCTV1 , http://a.example/b  \n", {{"CCTV1", "http://a.example/b"}}, 0},
      {"bare URL", "http://x.example/y\n", {{"http://x.example/y", "http://x.example/y"}}, 0},
      {"full-width comma", "\xE5\x90\x8D\xEF\xBC\x8C http://a.example\n",
       {{"\xE5\x90\x8D", "http://a.example"}}, 0},
      {"only the first comma splits", "A,http://a.example/?x=1,2,3",
       {{"A", "http://a.example/?x=1,2,3"}}, 0},
      // The full-width comma comes first, so the ASCII one stays in the URL part.
      {"first separator of either kind", "a\xEF\xBC\x8C" "b,http://x.example",
       {{"a", "b,http://x.example"}}, 0},
      {"genre marker dropped", "\xE5\xA4\xAE\xE8\xA7\x86,#genre#\nB,http://b.example\n",
       {{"B", "http://b.example"}}, 1},
      {"leading comma: title is the URL", ",http://a.example", {{"http://a.example", "http://a.example"}}, 0},
      {"blank name after trimming", "   ,   http://a.example", {{"http://a.example", "http://a.example"}}, 0},
      {"scheme in capitals kept", "News,HTTPS://Ex.Example/A", {{"News", "HTTPS://Ex.Example/A"}}, 0},
      {"ftp dropped, rtsp kept", "F,ftp://x.example\nR,rtsp://r.example/s\n",
       {{"R", "rtsp://r.example/s"}}, 1},
      // The scheme may stand anywhere: the text before it stays in the location.
      {"scheme not at the start", "P,proxy http://a.example", {{"P", "proxy http://a.example"}}, 0},
      {"hash lines are not comments", "#EXTM3U http://x.example",
       {{"#EXTM3U http://x.example", "#EXTM3U http://x.example"}}, 0},
      {"name only, no URL", "just a name\n", {}, 1},
      {"blank lines skipped silently", "\n  \t\r\n\x0b\x0c\n", {}, 0},
      {"empty text", "", {}, 0},
      {"CRLF and lone CR", "A,http://a.example\r\nB,http://b.example\rC,http://c.example",
       {{"A", "http://a.example"}, {"B", "http://b.example"}, {"C", "http://c.example"}}, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.note);
    // A parse succeeds even when the text is empty or every line is dropped; dropped lines show up
    // only as warnings.
    ASSERT_EQ(parse_streaming_text(r.in), OVPLP_OK);
    EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_STREAMING);
    EXPECT_EQ(items(), r.want);
    // This must stop the test on a mismatch, because the next loop reads warnings by index up to
    // r.warnings.
    ASSERT_EQ(ovplp_warning_count(), r.warnings);
    for (int i = 0; i < r.warnings; i++) EXPECT_STREQ(ovplp_warning(i), kDropped);
    for (int i = 0; i < ovplp_item_count(); i++) {
      // Lines of this format carry neither a duration nor attributes, so each item must report -1
      // for unknown and an empty attribute list.
      EXPECT_EQ(ovplp_item_duration_ms(i), -1);
      EXPECT_EQ(ovplp_item_attr_count(i), 0);
    }
  }
}

// The search steps by whole UTF-8 characters, sized from the lead byte, and reports both where the
// separator is and how many bytes it takes: 1 for the ASCII comma, 3 for the full-width one. The
// caller needs that length to find where the URL part begins.
TEST_F(Streaming, FindFirstComma) {
  struct Row {
    const char *note;
    const char *in;
    long pos;  // -1: none
    size_t len;
  };
  // In "ab\xF0," the lead byte claims four bytes but only two remain. The step must end at the
  // terminator, not jump over it, so the result is null.
  const Row rows[] = {
      {"ascii", "ab,c", 2, 1},
      {"full-width", "ab\xEF\xBC\x8C" "c", 2, 3},
      {"three-byte char then comma", "\xE4\xB8\xAD,x", 3, 1},
      {"four-byte char then comma", "\xF0\x9F\x98\x80,x", 4, 1},
      // A two-byte lead steps over whatever follows it, a comma included.
      {"comma eaten by a two-byte lead", "\xC3,x", -1, 0},
      {"continuation byte steps one", "\x80,x", 1, 1},
      {"F8 steps one", "\xF8,x", 1, 1},
      {"truncated sequence at the end", "ab\xF0,", -1, 0},
      {"partial full-width comma at the end", "ab\xEF\xBC", -1, 0},
      {"E0 lead that is not the comma", "\xEF\xBC\x8D,", 3, 1},
      {"none", "http://x", -1, 0},
      {"empty", "", -1, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.note);
    // The odd start value makes a call that finds a comma but leaves cb unset fail the length
    // check.
    size_t cb = 99;
    const char *p = find_first_comma(r.in, &cb);
    if (r.pos < 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      // Subtracting from a null pointer would be undefined, so the row must end here if nothing
      // was found.
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p - r.in, r.pos);
      EXPECT_EQ(cb, r.len);
    }
  }
}

// The accepted schemes are http, https and rtsp, matched without regard to case and at any
// position. The full "://" has to follow directly: "http:/a" is one slash short and "httpS:://a"
// has an extra colon. Null and empty input give 0.
TEST_F(Streaming, UrlHasScheme) {
  struct Row {
    const char *in;
    int want;
  };
  const Row rows[] = {
      {nullptr, 0},          {"", 0},
      {"http://a", 1},       {"HTTPS://A", 1},
      {"RtSp://a", 1},       {"xx http://a", 1},
      {"http:/a", 0},        {"ftp://a", 0},
      {"mitv://a", 0},       {"P2p://a", 0},
      {"#genre#", 0},        {"httpS:://a", 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.in ? r.in : "(null)");
    EXPECT_EQ(url_has_scheme(r.in), r.want);
  }
}

// Same line rules as above, but the format has to be recognised from the content. A genre marker
// on the first line must not prevent that, though it yields no item itself.
TEST_F(Streaming, DetectedFromText) {
  const std::string s = "\xE5\xA4\xAE\xE8\xA7\x86,#genre#\nCCTV1,http://a.example/1.m3u8\n";
  ASSERT_EQ(ovplp_parse(s.data(), s.size(), OVPLP_FMT_AUTO), OVPLP_OK);
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_STREAMING);
  EXPECT_EQ(items(), (Items{{"CCTV1", "http://a.example/1.m3u8"}}));
}

// Tests of the real corpus: ctest runs them on their own and reports them skipped without it.
using StreamingCorpus = Streaming;

// Every real list: each non-blank line is either an item or a warning, every item carries a
// scheme and a title, and a second parse gives the same document.
TEST_F(StreamingCorpus, RealLists) {
  const std::string dir = std::string(OVIPTV_CORPUS_DIR) + "/txt";
  DIR *d = opendir(dir.c_str());
  if (!d) GTEST_SKIP() << "no corpus at " << dir;
  std::vector<std::string> files;
  // The size test comes first because size() - 4 would wrap around for shorter names and make
  // substr throw. It also leaves out a file named just ".txt".
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".txt") files.push_back(dir + "/" + n);
  }
  // Closed before the skip below, which returns from the test.
  closedir(d);
  if (files.empty()) GTEST_SKIP() << "no .txt files in " << dir;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    const std::string body = read_file(path);
    int lines = 0;
    std::istringstream in(body);
    std::string line;
    // Counts the non-blank lines independently of the parser. Splitting on LF and then on CR
    // covers all three line endings: "a\r\nb\rc" gives a, b and c, and the empty piece a CRLF can
    // leave is not counted.
    while (std::getline(in, line)) {
      std::stringstream parts(line);
      std::string sub;
      while (std::getline(parts, sub, '\r'))
        if (sub.find_first_not_of(" \t\v\f") != std::string::npos) lines++;
    }
    ASSERT_EQ(ovplp_parse(body.data(), body.size(), OVPLP_FMT_AUTO), OVPLP_OK);
    EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_STREAMING);
    // The sum below needs the complete number of warnings, so a list that reaches the limit stops
    // here.
    ASSERT_LT(ovplp_warning_count(), OVPLP_MAX_WARNINGS);
    EXPECT_GT(ovplp_item_count(), 0);
    EXPECT_EQ(ovplp_item_count() + ovplp_warning_count(), lines);
    for (int i = 0; i < ovplp_item_count(); i++) {
      EXPECT_EQ(url_has_scheme(ovplp_item_location(i)), 1) << ovplp_item_location(i);
      EXPECT_STRNE(ovplp_item_title(i), "");
    }
    // Copied into a string before the second parse, so the later comparison does not rely on the
    // earlier pointer still being valid.
    const std::string first = ovplp_result_json();
    // Two empty documents would also compare equal, so an empty one is ruled out first.
    EXPECT_NE(first, "{}");
    ASSERT_EQ(ovplp_parse(body.data(), body.size(), OVPLP_FMT_AUTO), OVPLP_OK);
    EXPECT_EQ(first, std::string(ovplp_result_json()));
  }
}

TEST_F(StreamingCorpus, RealListFirstEntries) {
  const std::string path = std::string(OVIPTV_CORPUS_DIR) + "/txt/vbskycn_dsyy_mylist.txt";
  const std::string body = read_file(path);
  // An empty body is treated as an absent file and skips the test.
  if (body.empty()) GTEST_SKIP() << "no " << path;
  ASSERT_EQ(ovplp_parse(body.data(), body.size(), OVPLP_FMT_AUTO), OVPLP_OK);
  // The first line is the genre marker "央视频道,#genre#".
  ASSERT_GE(ovplp_warning_count(), 1);
  // The marker fails the scheme check, so it is the first warning and takes no item index; item 0
  // is the first line that was kept.
  EXPECT_STREQ(ovplp_warning(0), kDropped);
  ASSERT_GE(ovplp_item_count(), 2);
  EXPECT_STREQ(ovplp_item_title(0), "CCTV1");
  EXPECT_STREQ(ovplp_item_location(0), "http://222.81.86.42:8060/hls/ch3/ch3.m3u8");
  EXPECT_STREQ(ovplp_item_location(2), "https://node1.olelive.com:6443/live/CCTV1HD/hls.m3u8");
}

}  // namespace
