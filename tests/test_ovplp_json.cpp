// The parse result document: exact text for small states.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ovplp.h"
#include "ovplp_internal.h"
#include "test_support.h"

namespace {

using namespace test_support;

// Checks the JSON document that the engine builds from g_ov, comparing whole strings so that
// member order, escaping and left-out members are all pinned. Some tests fill the state by parsing
// a short text; others use item_add, item_set_attr and warnf or write into g_ov directly, to reach
// states such as null strings, invalid UTF-8 and extreme numbers. The returned text belongs to a
// cache in g_ov that a clear drops, so a test that needs it longer keeps a copy.
class ResultJson : public ParserTest {};

// Copies the text, so the value stays usable after the engine replaces or drops its cache.
std::string json() { return ovplp_result_json(); }

// The warnings and cue members are absent here, whereas items is written even when it is empty.
TEST_F(ResultJson, EmptyState) {
  EXPECT_EQ(json(), "{\"format\":\"m3u\",\"item_count\":0,\"imdb_date_playlist\":false,\"items\":[]}");
}

TEST_F(ResultJson, ParsedTexts) {
  struct Row {
    const char *note;
    std::string text;
    int format;
    std::string want;
  };
  // Index times are counted in frames, 75 to the second: 03:58:40 is 238 * 75 + 40 = 17890 frames,
  // and 17890 * 1000 / 75 gives 238533 ms with the fraction cut off. A cue track without a title
  // has no title member, but one with an empty title keeps it, while an item writes "" in both
  // cases. The track's own performer and ISRC do not reach the document.
  const std::vector<Row> rows = {
      {"streaming list with a dropped line",
       "A,http://a\nB\xEF\xBC\x8Chttp://b\nx,ftp://y\n", OVPLP_FMT_STREAMING,
       "{\"format\":\"streaming-list\",\"item_count\":2,\"imdb_date_playlist\":false,\"items\":["
       "{\"title\":\"A\",\"location\":\"http://a\",\"duration_ms\":-1},"
       "{\"title\":\"B\",\"location\":\"http://b\",\"duration_ms\":-1}],"
       "\"warnings\":[\"streaming: dropped non-http URL\"]}"},
      {"non-ASCII written as UTF-8, quotes and backslashes escaped",
       "\xE5\x90\x8D \"q\" \\,http://a/\xC3\xA9\n", OVPLP_FMT_STREAMING,
       "{\"format\":\"streaming-list\",\"item_count\":1,\"imdb_date_playlist\":false,\"items\":["
       "{\"title\":\"\xE5\x90\x8D \\\"q\\\" \\\\\",\"location\":\"http://a/\xC3\xA9\",\"duration_ms\":-1}]}"},
      {"cue sheet without tracks", "TITLE \"Disc\"\n", OVPLP_FMT_CUE,
       "{\"format\":\"cue\",\"item_count\":0,\"imdb_date_playlist\":false,\"items\":[],"
       "\"cue\":{\"title\":\"Disc\",\"tracks\":[]}}"},
      {"empty cue sheet still has the cue member", "", OVPLP_FMT_CUE,
       "{\"format\":\"cue\",\"item_count\":0,\"imdb_date_playlist\":false,\"items\":[],"
       "\"cue\":{\"tracks\":[]}}"},
      {"cue sheet with tracks",
       "PERFORMER \"P\"\nTITLE \"D\"\nFILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nTITLE \"T\"\n"
       "PERFORMER \"Q\"\nISRC X\nINDEX 00 03:58:40\nINDEX 01 04:00:00\nREM x\nTRACK 2 AUDIO\n",
       OVPLP_FMT_CUE,
       "{\"format\":\"cue\",\"item_count\":2,\"imdb_date_playlist\":false,\"items\":["
       "{\"title\":\"T\",\"location\":\"a.wav\",\"duration_ms\":-1},"
       "{\"title\":\"\",\"location\":\"a.wav\",\"duration_ms\":-1}],"
       "\"cue\":{\"title\":\"D\",\"performer\":\"P\",\"tracks\":["
       "{\"number\":1,\"title\":\"T\",\"file\":\"a.wav\",\"indices\":["
       "{\"n\":0,\"frames\":17890,\"ms\":238533},{\"n\":1,\"frames\":18000,\"ms\":240000}]},"
       "{\"number\":2,\"file\":\"a.wav\",\"indices\":[]}]},"
       "\"warnings\":[\"cue: REM x\"]}"},
      {"track without a file", "TRACK 3 AUDIO\nTITLE \"\"\n", OVPLP_FMT_CUE,
       "{\"format\":\"cue\",\"item_count\":1,\"imdb_date_playlist\":false,\"items\":["
       "{\"title\":\"\",\"location\":\"\",\"duration_ms\":-1}],"
       "\"cue\":{\"tracks\":[{\"number\":3,\"title\":\"\",\"indices\":[]}]}}"},
      {"unknown format code", "whatever", 7,
       "{\"format\":\"unknown\",\"item_count\":0,\"imdb_date_playlist\":false,\"items\":[]}"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.note);
    // The return code is ignored on purpose: the row with format 7 fails to parse, and its
    // document is still compared.
    ovplp_parse(r.text.data(), r.text.size(), r.format);
    EXPECT_EQ(json(), r.want);
  }
}

// Items built directly, so that attributes, release dates and the IMDb flag are under test
// here rather than the M3U parser.
TEST_F(ResultJson, ItemsWithAttributesAndDates) {
  ovplp_item *a = item_add("http://a", "A", 1500, 1);
  ASSERT_NE(a, nullptr);
  item_set_attr(a, "tvg-ID", "x");
  item_set_attr(a, "Group-Title", "News");
  item_set_attr(a, "tvg-ID", "y");  // written twice, in stored order
  item_set_attr(a, "empty", nullptr);
  // Set before the next item_add, which may move the item array and leave `a` pointing at old
  // memory.
  a->release_date = 20200131;
  ovplp_item *b = item_add(nullptr, nullptr, -1, -1);
  ASSERT_NE(b, nullptr);
  // The second item has release date 0 and no attributes, so both members are left out of its
  // object.
  g_ov.is_imdb_date = 1;
  EXPECT_EQ(json(),
            "{\"format\":\"m3u\",\"item_count\":2,\"imdb_date_playlist\":true,\"items\":["
            "{\"title\":\"A\",\"location\":\"http://a\",\"duration_ms\":1500,\"release_date\":20200131,"
            "\"attrs\":{\"tvg-ID\":\"x\",\"Group-Title\":\"News\",\"tvg-ID\":\"y\",\"empty\":\"\"}},"
            "{\"title\":\"\",\"location\":\"\",\"duration_ms\":-1}]}");
}

// A null string is handled by its place: an attribute with a null value disappears with its key, a
// null title becomes "", and a null warning is skipped without leaving a gap in the array.
TEST_F(ResultJson, NullStringsLeftOut) {
  ovplp_item *a = item_add("l", "t", -1, -1);
  ASSERT_NE(a, nullptr);
  item_set_attr(a, "k", "v");
  item_set_attr(a, "gone", "v");
  // Item strings belong to the engine's own storage: drop the pointers, do not free them.
  a->attrs[1].val = nullptr;
  a->title = nullptr;
  warnf("one");
  warnf("two");
  // Warnings are separate heap blocks, unlike item strings, so this one is freed before its slot
  // is set to null; otherwise it would leak.
  free(g_ov.warns[0]);
  g_ov.warns[0] = nullptr;
  EXPECT_EQ(json(),
            "{\"format\":\"m3u\",\"item_count\":1,\"imdb_date_playlist\":false,\"items\":["
            "{\"title\":\"\",\"location\":\"l\",\"duration_ms\":-1,\"attrs\":{\"k\":\"v\"}}],"
            "\"warnings\":[\"two\"]}");
}

// item_add and item_set_attr store bytes unchecked, so the check falls to the document. One bad
// string in any of the four places replaces everything with "{}", even when the rest is valid. C0
// AF is an overlong form and is refused like a stray byte.
TEST_F(ResultJson, InvalidUtf8GivesEmptyObject) {
  struct Row {
    const char *note;
    const char *loc, *title, *key, *val;
  };
  const Row rows[] = {
      {"location", "http://a/\xFF", "t", nullptr, nullptr},
      {"title", "http://a", "caf\xE9", nullptr, nullptr},
      {"truncated sequence", "http://a", "\xE4\xB8", nullptr, nullptr},
      {"attribute value", "http://a", "t", "k", "\xC0\xAF"},
      {"attribute key", "http://a", "t", "\x80k", "v"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.note);
    // Leaves the row's own item as the only one, so an earlier bad string cannot cause the "{}".
    ovplp_clear();
    ovplp_item *it = item_add(r.loc, r.title, -1, -1);
    ASSERT_NE(it, nullptr);
    if (r.key) item_set_attr(it, r.key, r.val);
    EXPECT_STREQ(ovplp_result_json(), "{}");
  }
}

// The warning is a heap copy, like those warnf stores, because the engine owns whatever stands in
// this list.
TEST_F(ResultJson, InvalidWarningGivesEmptyObject) {
  // Placed directly: the document must refuse such a warning whoever wrote it.
  g_ov.warns[g_ov.warn_count++] = strdup("bad \xFF byte");
  EXPECT_STREQ(ovplp_result_json(), "{}");
}

TEST_F(ResultJson, RepeatedCallsAgree) {
  const std::string s = "A,http://a\n";
  ASSERT_EQ(ovplp_parse(s.data(), s.size(), OVPLP_FMT_STREAMING), OVPLP_OK);
  const std::string first = ovplp_result_json();
  const char *p = ovplp_result_json();
  EXPECT_EQ(first, p);
  // The caller gets the engine's own buffer and must not free it. After the clear below, p no
  // longer points to a usable text.
  EXPECT_EQ(p, g_ov.json_cache);
  ovplp_clear();
  EXPECT_EQ(g_ov.json_cache, nullptr);
  EXPECT_EQ(json(), "{\"format\":\"m3u\",\"item_count\":0,\"imdb_date_playlist\":false,\"items\":[]}");
}

// Both ends of the 32-bit range must be printed in full with their sign. The negative release date
// also shows that being below zero is no reason to leave the member out.
TEST_F(ResultJson, LargeNumbers) {
  ovplp_item *a = item_add("l", "t", INT32_MAX, -1);
  ASSERT_NE(a, nullptr);
  a->release_date = INT32_MIN;
  EXPECT_EQ(json(),
            "{\"format\":\"m3u\",\"item_count\":1,\"imdb_date_playlist\":false,\"items\":["
            "{\"title\":\"t\",\"location\":\"l\",\"duration_ms\":2147483647,\"release_date\":-2147483648}]}");
}

}  // namespace
