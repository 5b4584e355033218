// The M3U parser: header, "#EXTINF" parsing, directives, groups and the IMDb date rule.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "ovplp_internal.h"
#include "test_support.h"

namespace {

using namespace test_support;

using Attrs = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

// Empty subclass: it gives these tests a suite name of their own on top of the shared ParserTest
// fixture.
struct OvplpM3u : ParserTest {};

// Keys come from the public accessor, values straight from the engine's state by position. Asking
// for a value by key would give the first match ignoring case, so the second of "A=1 a=2" could
// not be told from the first.
Attrs attrs_of(int i) {
  Attrs a;
  for (int n = 0; n < ovplp_item_attr_count(i); n++)
    a.emplace_back(ovplp_item_attr_key(i, n), g_ov.items[i].attrs[n].val);
  return a;
}

TEST_F(OvplpM3u, ExtinfPayloads) {
  // One call of parse_extinf, given only the text after "#EXTINF:". dur shows the number rule: an
  // optional minus, then digits, of which nine count after leading zeros, so "12345678901" gives
  // 123456789. Without a digit right there the result is -1, as for "+5" and "- 5".
  struct Row {
    const char *payload;
    int32_t dur;
    const char *title;
    Attrs attrs;
  } rows[] = {
      {"-1 tvg-id=\"a.b\" group-title=\"News, World\",CNN",
       -1,
       "CNN",
       {{"tvg-id", "a.b"}, {"group-title", "News, World"}}},
      {"180,Movie", 180, "Movie", {}},
      {"  -0012 ,  T  ", -12, "T", {}},
      {"-0,T", 0, "T", {}},
      {"10.5,T", 10, "T", {}},  // ".5" is a token without "="
      {"-,T", -1, "T", {}},
      {"- 5,T", -1, "T", {}},
      {"+5,T", -1, "T", {}},
      {"abc,T", -1, "T", {}},
      {"", -1, "", {}},
      {"5", 5, "", {}},
      {"12345678901,T", 123456789, "T", {}},
      {"-1 Channel, HD", -1, "HD", {}},  // only the text after the last free comma
      {"-1,a,b,c", -1, "c", {}},
      {"-1 a=\"x,y\",\"q,r\"", -1, "\"q,r\"", {{"a", "x,y"}}},  // the last comma is quoted
      {"-1 a=\"unclosed, b=2,T", -1, "", {{"a", "unclosed, b=2,T"}}},
      {"-1 k= =v bare x=\"\" y=z,T", -1, "T", {{"k", ""}, {"x", ""}, {"y", "z"}}},
      {"-1 k=,T", -1, "T", {{"k", ""}}},
      {"-1 a=\"1\"b=\"2\"c=3 d,T", -1, "T", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"-1 A=1 a=2,T", -1, "T", {{"A", "1"}, {"a", "2"}}},
      {"-1 a=b=c,T", -1, "T", {{"a", "b=c"}}},
      {"-1\ta=\"x y\"\tb=1,T", -1, "T", {{"a", "x y"}, {"b", "1"}}},
      {"-1 a=\"x\"junk,T", -1, "T", {{"a", "x"}}},  // "junk" has no "="
      {"-1 a=\"x\" ,  Title with  spaces ", -1, "Title with  spaces", {{"a", "x"}}},
      {"-1 url-tvg=\"a, b\" tvg-shift=\"+3\",Name", -1, "Name",
       {{"url-tvg", "a, b"}, {"tvg-shift", "+3"}}},
      {"-1,\xE4\xB8\xAD\xE6\x96\x87", -1, "\xE4\xB8\xAD\xE6\x96\x87", {}},
  };
  for (const Row &r : rows) {
    // No row expects 99, so a parser that leaves the duration unset fails here.
    int32_t dur = 99;
    // The title must come back as a string even when it is empty: a null pointer does not compare
    // equal to "" in EXPECT_STREQ.
    char *title = nullptr;
    ovplp_kv kv[OVPLP_MAX_ATTRS];
    // The kv array is not initialised, so only the first nac entries may be read. Starting at -1
    // keeps the loop below from running if the count is not set.
    int nac = -1;
    parse_extinf(r.payload, &dur, &title, kv, &nac);
    EXPECT_EQ(dur, r.dur) << r.payload;
    EXPECT_STREQ(title, r.title) << r.payload;
    Attrs got;
    for (int i = 0; i < nac; i++) {
      got.emplace_back(kv[i].key, kv[i].val);
      // The caller owns each key, each value and the title, and releases them with free.
      free(kv[i].key);
      free(kv[i].val);
    }
    // Order and repeated keys count in this comparison: both are part of what the parser promises.
    EXPECT_EQ(got, r.attrs) << r.payload;
    free(title);
  }
}

TEST_F(OvplpM3u, LastUnquotedComma) {
  // The comma at offset 7 follows the closed pair "b,c". The quote at offset 9 opens a pair that
  // is not closed, so the comma at 11 counts as quoted and 7 is the answer.
  const char *s = "a,\"b,c\",d\"e,f";
  EXPECT_EQ(last_unquoted_comma(s), s + 7);
  EXPECT_EQ(last_unquoted_comma("\"a,b\""), nullptr);
  EXPECT_EQ(last_unquoted_comma(""), nullptr);
  EXPECT_EQ(last_unquoted_comma(nullptr), nullptr);
  // A line longer than one 64-byte block: the quoted part takes 22 bytes with its quotes (offsets
  // 37 to 58), then 13 letters, so the free comma is at 37 + 22 + 13 = 72. The 20 commas inside
  // the quotes must not win.
  std::string longer = std::string(37, 'x') + "\"" + std::string(20, ',') + "\"" +
                       std::string(13, 'y') + "," + std::string(40, 'z');
  EXPECT_EQ(last_unquoted_comma(longer.c_str()), longer.c_str() + 37 + 22 + 13);
}

TEST_F(OvplpM3u, AttributeLimitIs64) {
  std::string line = "#EXTINF:-1";
  // Attributes a0 to a69 are offered and the first 64 stay, so the last one kept is a63. The title
  // must still be found behind the six that are dropped.
  for (int n = 0; n < 70; n++) line += " a" + std::to_string(n) + "=" + std::to_string(n);
  line += ",T";
  ASSERT_EQ(parse("#EXTM3U\n#EXTGRP:G\n" + line + "\nhttp://a\n"), OVPLP_OK);
  ASSERT_EQ(ovplp_item_attr_count(0), 64);
  EXPECT_STREQ(ovplp_item_attr_key(0, 63), "a63");
  EXPECT_EQ(ovplp_item_attr(0, "group-title"), nullptr);  // no room for the group
  EXPECT_STREQ(ovplp_item_title(0), "T");

  // With 63 attributes the group still fits.
  std::string line63 = "#EXTINF:-1";
  // 63 attributes of the line plus the carried group make exactly 64, so the group lands at index
  // 63, the last slot.
  for (int n = 0; n < 63; n++) line63 += " a" + std::to_string(n) + "=" + std::to_string(n);
  ASSERT_EQ(parse("#EXTM3U\n#EXTGRP:G\n" + line63 + ",T\nhttp://a\n"), OVPLP_OK);
  ASSERT_EQ(ovplp_item_attr_count(0), 64);
  EXPECT_STREQ(ovplp_item_attr_key(0, 63), "group-title");
  EXPECT_STREQ(ovplp_item_attr(0, "group-title"), "G");
}

TEST_F(OvplpM3u, DurationScaling) {
  // sec is the number as parsed, ms what the public accessor gives. A negative number keeps its
  // value in sec but becomes -1 in ms. 2147483 * 1000 still fits in 32 bits, 2147484 * 1000 does
  // not, which is why scaling stops there.
  struct Row {
    const char *num;
    int32_t sec, ms;
  } rows[] = {
      {"-1", -1, -1},
      {"-5", -5, -1},
      {"0", 0, 0},
      {"180", 180, 180000},
      {"2147483", 2147483, 2147483000},  // the largest scaled value
      {"2147484", 2147484, 2147484},     // unscaled from here on
      {"999999999", 999999999, 999999999},
      {"99999999999", 999999999, 999999999},
      {"x", -1, -1},
  };
  for (const Row &r : rows) {
    // The location line is needed: an "#EXTINF" without one yields no item to look at.
    ASSERT_EQ(parse(std::string("#EXTM3U\n#EXTINF:") + r.num + ",T\nhttp://a\n"), OVPLP_OK);
    ASSERT_EQ(ovplp_item_count(), 1);
    EXPECT_EQ(g_ov.items[0].extinf_sec, r.sec) << r.num;
    EXPECT_EQ(ovplp_item_duration_ms(0), r.ms) << r.num;
  }
}

TEST_F(OvplpM3u, SampleEntry) {
  ASSERT_EQ(parse("#EXTM3U\n#EXTINF:-1 tvg-id=\"a.b\" group-title=\"News, World\",CNN\n"
                  "http://cnn/live\n"),
            OVPLP_OK);
  ASSERT_EQ(ovplp_item_count(), 1);
  EXPECT_STREQ(ovplp_item_title(0), "CNN");
  EXPECT_STREQ(ovplp_item_location(0), "http://cnn/live");
  EXPECT_EQ(ovplp_item_duration_ms(0), -1);
  EXPECT_EQ(g_ov.items[0].extinf_sec, -1);
  EXPECT_EQ(attrs_of(0), (Attrs{{"tvg-id", "a.b"}, {"group-title", "News, World"}}));
  // A location that follows its "#EXTINF" and has no blanks around it is the plain case, so
  // neither the "bare path" nor the "trimmed" warning may appear.
  EXPECT_EQ(ovplp_warning_count(), 0);
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_M3U);
}

TEST_F(OvplpM3u, Header) {
  // Most rows force the M3U format, because detection is stricter than the parser and would turn
  // some of these texts away before the header check. The header must be the first line that is
  // not blank; only its first seven characters count, so "#EXTM3Ugarbage" passes and "#EXTM3" does
  // not.
  struct Row {
    std::string text;
    int fmt;
    int rc;
    int items;
  } rows[] = {
      {"#EXTM3U", OVPLP_FMT_AUTO, OVPLP_OK, 0},
      {"#EXTM3U url-tvg=\"http://e/x.xml\" tvg-shift=\"+3\"\nhttp://a", OVPLP_FMT_AUTO, OVPLP_OK,
       1},
      {"#extm3u\nhttp://a", OVPLP_FMT_M3U, OVPLP_OK, 1},  // forced: any case
      {"\n  \n\t\n#EXTM3U\nhttp://a", OVPLP_FMT_M3U, OVPLP_OK, 1},
      {"\v#EXTM3U\nhttp://a", OVPLP_FMT_M3U, OVPLP_OK, 1},  // the parser trims VT and FF
      {"#EXTM3Ugarbage\nhttp://a", OVPLP_FMT_M3U, OVPLP_OK, 1},
      {"# comment\n#EXTM3U\nhttp://a", OVPLP_FMT_M3U, OVPLP_ERR_NOT_PLAYLIST, 0},
      {"http://a\n#EXTM3U", OVPLP_FMT_M3U, OVPLP_ERR_NOT_PLAYLIST, 0},
      {"#EXTM3", OVPLP_FMT_M3U, OVPLP_ERR_NOT_PLAYLIST, 0},
      {"", OVPLP_FMT_M3U, OVPLP_ERR_NOT_PLAYLIST, 0},
      {" \r\n\t", OVPLP_FMT_M3U, OVPLP_ERR_NOT_PLAYLIST, 0},
      {"\xEF\xBB\xBF#EXTM3U\nhttp://a", OVPLP_FMT_M3U, OVPLP_OK, 1},  // the mark is removed
  };
  for (const Row &r : rows) {
    EXPECT_EQ(parse(r.text, r.fmt), r.rc) << r.text;
    EXPECT_EQ(ovplp_item_count(), r.items) << r.text;
    // The items in these rows are bare locations without a title, so the IMDb rule cannot hold for
    // any of them.
    EXPECT_EQ(ovplp_m3u_is_imdb_date_playlist(), 0);
    if (r.rc == OVPLP_OK) {
      EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_M3U);
      // The last row succeeds right after failing ones, so an error text left over from the parse
      // before would show here.
      EXPECT_STREQ(ovplp_last_error(), "");
    } else {
      EXPECT_STREQ(ovplp_last_error(), "Not a valid M3U file. Missing header.");
    }
  }
}

TEST_F(OvplpM3u, DirectivesAndWarnings) {
  // warns is the complete list in order. Tags such as "#PLAYLIST:" are known and skipped only with
  // their colon; without it they are unknown, and so is a second "#EXTM3U". In the row with four
  // lines after the "#EXTINF", the missing "bare path" warning shows that directives and blank
  // lines do not end the waiting entry.
  struct Row {
    std::string body;
    Strings warns;
    int items;
  } rows[] = {
      {"#PLAYLIST:My list", {"m3u: ignored tag"}, 0},
      {"#EXTVLCOPT:http-user-agent=x", {"m3u: ignored tag"}, 0},
      {"#extvlcopt:x", {"m3u: ignored tag"}, 0},
      {"#EXTIMG:logo.png", {"m3u: ignored tag"}, 0},
      {"#EXT-X-VERSION:3", {"m3u: ignored tag"}, 0},
      {"#EXTM3U", {"m3u: unknown tag"}, 0},
      {"#EXTALB:Album", {"m3u: unknown tag"}, 0},
      {"# a comment", {"m3u: unknown tag"}, 0},
      {"#PLAYLIST", {"m3u: unknown tag"}, 0},
      {"#EXTGRP", {"m3u: unknown tag"}, 0},
      {"   #EXTIMG:x  ", {"m3u: ignored tag"}, 0},
      {"#EXTINF-1,T\nhttp://a", {"m3u: invalid EXTINF"}, 1},
      {"http://a", {"m3u: bare path accepted"}, 1},
      {"  http://a\t", {"m3u: location trimmed", "m3u: bare path accepted"}, 1},
      {"#EXTINF:1,T\n http://a", {"m3u: location trimmed"}, 1},
      {"#EXTINF:1,T\n#EXTVLCOPT:x\n\n#foo\nhttp://a", {"m3u: ignored tag", "m3u: unknown tag"},
       1},
      {"#EXTINF:1,T", {}, 0},  // an entry without location leaves no trace
  };
  for (const Row &r : rows) {
    ASSERT_EQ(parse("#EXTM3U\n" + r.body + "\n"), OVPLP_OK) << r.body;
    EXPECT_EQ(warnings(), r.warns) << r.body;
    EXPECT_EQ(ovplp_item_count(), r.items) << r.body;
  }
}

TEST_F(OvplpM3u, EntriesAndLocations) {
  ASSERT_EQ(parse("#EXTM3U\n#EXTINF:1 a=1,First\n#EXTINF:2 b=2,Second\nhttp://x/2\n"
                  "#EXTINF-1 c=3,Bad\n  http://x/3  \nhttp://x/4\n"),
            OVPLP_OK);
  ASSERT_EQ(ovplp_item_count(), 3);
  EXPECT_STREQ(ovplp_item_title(0), "Second");
  EXPECT_EQ(ovplp_item_duration_ms(0), 2000);
  EXPECT_EQ(attrs_of(0), (Attrs{{"b", "2"}}));
  EXPECT_STREQ(ovplp_item_title(1), "");
  EXPECT_STREQ(ovplp_item_location(1), "http://x/3");
  EXPECT_EQ(ovplp_item_duration_ms(1), -1);
  EXPECT_EQ(g_ov.items[1].extinf_sec, -1);
  EXPECT_EQ(ovplp_item_attr_count(1), 0);
  EXPECT_STREQ(ovplp_item_title(2), "");
  EXPECT_EQ(ovplp_item_duration_ms(2), -1);
  EXPECT_EQ(g_ov.items[2].extinf_sec, -1);
  EXPECT_EQ(warnings(), (Strings{"m3u: invalid EXTINF", "m3u: location trimmed",
                                 "m3u: bare path accepted"}));
}

TEST_F(OvplpM3u, LineEndsAndNuls) {
  struct Row {
    std::string text;
    Strings locs;
  } rows[] = {
      {"#EXTM3U\nhttp://a\nhttp://b", {"http://a", "http://b"}},
      {"#EXTM3U\rhttp://a\rhttp://b\r", {"http://a", "http://b"}},
      {"#EXTM3U\r\nhttp://a\r\nhttp://b\r\n", {"http://a", "http://b"}},
      {"#EXTM3U\n\rhttp://a\n\rhttp://b\n\r", {"http://a", "http://b"}},
      {std::string("#EXTM3U\nhttp://a\0junk\nhttp://b", 30), {"http://a", "http://b"}},
      {std::string("#EXTM3U\n\0http://a\nhttp://b", 26), {"http://b"}},
      {std::string("#EXTM3U\0\nhttp://a", 17), {"http://a"}},
  };
  for (const Row &r : rows) {
    ASSERT_EQ(parse(r.text), OVPLP_OK) << r.text;
    Strings got;
    for (int i = 0; i < ovplp_item_count(); i++) got.emplace_back(ovplp_item_location(i));
    EXPECT_EQ(got, r.locs) << r.text;
    for (const std::string &w : warnings()) EXPECT_EQ(w, "m3u: bare path accepted");
  }
}

TEST_F(OvplpM3u, ExtinfAfterNulIsCut) {
  static const char text[] = "#EXTM3U\n#EXTINF:-1 a=\"x\0y\",T\nhttp://a\n";
  // sizeof counts the terminator of the literal, which must not be parsed, and keeps the NUL in
  // the middle. What remains of the line is an unclosed quote, so the value is "x".
  ASSERT_EQ(parse(std::string(text, sizeof text - 1)), OVPLP_OK);
  ASSERT_EQ(ovplp_item_count(), 1);
  EXPECT_EQ(attrs_of(0), (Attrs{{"a", "x"}}));  // the line stops at the NUL: no title
  EXPECT_STREQ(ovplp_item_title(0), "");
}

TEST_F(OvplpM3u, GroupCarryOver) {
  // A group waits until the next "#EXTINF" line is read and is attached there, not at the
  // location. So a bare location does not use it up, an "#EXTINF" without a colon still takes it,
  // a later "#EXTGRP" replaces it, and a group-title on the line itself, in any case, wins over
  // it.
  struct Row {
    std::string body;
    Strings groups;  // group-title of each item, "-" when absent
  } rows[] = {
      {"#EXTGRP:Sports\n#EXTINF:-1,A\nhttp://a\n#EXTINF:-1,B\nhttp://b", {"Sports", "-"}},
      // Between an EXTINF and its location: the group goes to the next entry.
      {"#EXTINF:-1,A\n#EXTGRP:Sports\nhttp://a\n#EXTINF:-1,B\nhttp://b", {"-", "Sports"}},
      {"#EXTINF:-1,A\n#EXTGRP:Sports\nhttp://a\n#EXTINF:-1 group-title=\"Own\",B\nhttp://b",
       {"-", "Own"}},
      {"#EXTGRP:Sports\n#EXTINF:-1 GROUP-TITLE=\"Own\",A\nhttp://a", {"Own"}},
      {"#EXTGRP:One\n#EXTGRP:Two\n#EXTINF:-1,A\nhttp://a", {"Two"}},
      {"#EXTGRP:  Spaced Out  \n#EXTINF:-1,A\nhttp://a", {"Spaced Out"}},
      {"#EXTGRP:\n#EXTINF:-1,A\nhttp://a", {""}},  // an empty group is still a group
      {"#extgrp:low\n#EXTINF:-1,A\nhttp://a", {"low"}},
      {"#EXTGRP:G\nhttp://a\n#EXTINF:-1,B\nhttp://b", {"-", "G"}},
      {"#EXTGRP:G\n#EXTINF\nhttp://a", {"G"}},
      {"#EXTGRP:G", {}},
  };
  for (const Row &r : rows) {
    ASSERT_EQ(parse("#EXTM3U\n" + r.body + "\n"), OVPLP_OK) << r.body;
    Strings got;
    for (int i = 0; i < ovplp_item_count(); i++) {
      const char *g = ovplp_item_attr(i, "group-title");
      // A null result (no such attribute) becomes "-", so it stays apart from the empty group in
      // the expected lists.
      got.emplace_back(g ? g : "-");
    }
    EXPECT_EQ(got, r.groups) << r.body;
  }
  // The group is appended after the line's own attributes, with the key as written here.
  ASSERT_EQ(parse("#EXTM3U\n#EXTGRP:G\n#EXTINF:-1 tvg-id=\"x\",A\nhttp://a\n"), OVPLP_OK);
  EXPECT_EQ(attrs_of(0), (Attrs{{"tvg-id", "x"}, {"group-title", "G"}}));
}

TEST_F(OvplpM3u, ImdbDateRule) {
  // The rule needs at least one item, and for each item a title starting with lower-case "tt" and
  // a number above zero. "tt" alone is enough, with no digits after it.
  struct Row {
    std::string body;
    int imdb;
  } rows[] = {
      {"#EXTINF:19990521,tt0120915\nhttp://a\n#EXTINF:2002,tt2\nhttp://b", 1},
      {"#EXTINF:1,tt\nhttp://a", 1},
      {"#EXTINF:19990521,tt0120915\nhttp://a\n#EXTINF:2002,TT2\nhttp://b", 0},
      {"#EXTINF:19990521,tt0120915\nhttp://a\n#EXTINF:0,tt2\nhttp://b", 0},
      {"#EXTINF:19990521,tt0120915\nhttp://a\n#EXTINF:-1,tt2\nhttp://b", 0},
      {"#EXTINF:5,tt1\nhttp://a\nhttp://bare", 0},  // a bare path has no title
      {"#EXTINF:5,t\nhttp://a", 0},
      {"#EXTINF:5, tt1\nhttp://a", 1},  // the title is trimmed first
      {"", 0},
  };
  for (const Row &r : rows) {
    ASSERT_EQ(parse("#EXTM3U\n" + r.body + "\n"), OVPLP_OK) << r.body;
    EXPECT_EQ(ovplp_m3u_is_imdb_date_playlist(), r.imdb) << r.body;
    // One entry that breaks the rule switches it off for the whole list: the release date is then
    // 0 for the good entries too.
    for (int i = 0; i < ovplp_item_count(); i++)
      EXPECT_EQ(ovplp_item_release_date(i), r.imdb ? g_ov.items[i].extinf_sec : 0) << r.body;
  }
  ASSERT_EQ(parse("#EXTM3U\n#EXTINF:19990521,tt0120915\nhttp://a\n"), OVPLP_OK);
  EXPECT_EQ(ovplp_item_release_date(0), 19990521);
  // An IMDb date is the raw number, even where the duration is no longer scaled.
  EXPECT_EQ(ovplp_item_duration_ms(0), 19990521);
}

TEST_F(OvplpM3u, ManyEntriesKeepTheirStrings) {
  std::string text = "#EXTM3U\n";
  const int n = 5000;
  for (int i = 0; i < n; i++) {
    std::string id = std::to_string(i);
    text += "#EXTINF:-1 tvg-id=\"c" + id + "\" tvg-name=\"Name " + id +
            "\" tvg-logo=\"http://l/" + id + ".png\" group-title=\"G" + std::to_string(i % 7) +
            "\",Channel " + id + "\n";
    if (i == 2500) text += std::string(70000, 'L') + "\n";  // a location larger than a chunk
    else text += "http://s/" + id + "\n";
  }
  ASSERT_EQ(parse(text), OVPLP_OK);
  ASSERT_EQ(ovplp_item_count(), n);
  // Steps of 499 sample eleven entries from 0 to 4990 and pass over 2500 (499 * 5 is 2495), whose
  // long location is checked on its own below.
  for (int i = 0; i < n; i += 499) {
    std::string id = std::to_string(i);
    EXPECT_EQ(ovplp_item_title(i), "Channel " + id);
    EXPECT_EQ(ovplp_item_location(i), "http://s/" + id);
    EXPECT_EQ(attrs_of(i), (Attrs{{"tvg-id", "c" + id},
                                  {"tvg-name", "Name " + id},
                                  {"tvg-logo", "http://l/" + id + ".png"},
                                  {"group-title", "G" + std::to_string(i % 7)}}));
  }
  EXPECT_EQ(std::string(ovplp_item_location(2500)), std::string(70000, 'L'));
  EXPECT_EQ(ovplp_warning_count(), 0);
}

}  // namespace
