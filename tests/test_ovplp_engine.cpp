// The engine's state: entry points, dispatch, accessors, limits, warnings and the error text.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ovplp_internal.h"
#include "test_support.h"

namespace {

using namespace test_support;

// Drives the engine through its C entry points and checks what each call leaves in the shared
// global state g_ov: return code, detected format, error text, items, warnings and decoded text.
// Most tests parse a short text and read the results back through the accessors, while a few call
// item_add, item_set_attr, warnf or set_error directly to reach limits that need no parser. Order
// matters inside a test, because a parse replaces the previous results, whereas a detection or a
// failed file read leaves the items standing. The tests also count on an empty state when they
// start.
struct OvplpEngine : ParserTest {};

int detect(const std::string &t) { return ovplp_detect(t.data(), t.size()); }

// Code 4 and every code outside the range share the name "unknown"; -1 is the one negative code
// with a name of its own. The INT32 extremes would read far out of bounds if the lookup indexed a
// table without checking.
TEST_F(OvplpEngine, FormatNames) {
  struct Row {
    int fmt;
    const char *name;
  } rows[] = {
      {-1, "auto"},          {0, "m3u"},     {1, "m3u8-hls"},  {2, "streaming-list"},
      {3, "cue"},            {4, "unknown"}, {5, "unknown"},   {-2, "unknown"},
      {INT32_MAX, "unknown"}, {INT32_MIN, "unknown"},
  };
  for (const Row &r : rows) EXPECT_STREQ(ovplp_format_name(r.fmt), r.name) << r.fmt;
}

TEST_F(OvplpEngine, DispatchOutcomes) {
  // Carries both the M3U header and an HLS marker, so automatic detection and a forced M3U parse
  // must refuse it in the same way.
  const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg.ts\n";
  struct Row {
    std::string text;
    int fmt;
    int rc;
    int detected;
    const char *err;
  } rows[] = {
      {"", OVPLP_FMT_AUTO, OVPLP_ERR_NOT_PLAYLIST, OVPLP_FMT_UNKNOWN, "unknown playlist format"},
      {"hello", OVPLP_FMT_AUTO, OVPLP_ERR_NOT_PLAYLIST, 4, "unknown playlist format"},
      {"#EXTM3U\nhttp://a\n", 7, OVPLP_ERR_NOT_PLAYLIST, 7, "unknown playlist format"},
      {"#EXTM3U\nhttp://a\n", -5, OVPLP_ERR_NOT_PLAYLIST, -5, "unknown playlist format"},
      {"#EXTM3U\nhttp://a\n", OVPLP_FMT_UNKNOWN, OVPLP_ERR_NOT_PLAYLIST, 4,
       "unknown playlist format"},
      {"#EXTM3U", OVPLP_FMT_AUTO, OVPLP_OK, OVPLP_FMT_M3U, ""},
      {hls, OVPLP_FMT_AUTO, OVPLP_ERR_NOT_PLAYLIST, OVPLP_FMT_M3U8_HLS,
       "HLS manifest detected; not parsed as playlist items"},
      {hls, OVPLP_FMT_M3U, OVPLP_ERR_NOT_PLAYLIST, OVPLP_FMT_M3U8_HLS,
       "HLS manifest detected; not parsed as playlist items"},
      // Forcing HLS refuses whatever the text holds.
      {"#EXTM3U\nhttp://a\n", OVPLP_FMT_M3U8_HLS, OVPLP_ERR_NOT_PLAYLIST, OVPLP_FMT_M3U8_HLS,
       "HLS manifest detected; not parsed as playlist items"},
      {"x\nhttp://a\n", OVPLP_FMT_M3U, OVPLP_ERR_NOT_PLAYLIST, OVPLP_FMT_M3U,
       "Not a valid M3U file. Missing header."},
      {"News,http://a\n", OVPLP_FMT_AUTO, OVPLP_OK, OVPLP_FMT_STREAMING, ""},
      {"FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", OVPLP_FMT_AUTO, OVPLP_OK,
       OVPLP_FMT_CUE, ""},
  };
  // No clear is needed between rows, since each parse starts afresh: the first successful row
  // expects an empty error text right after five failures. A forced code that is no format, such
  // as 7 or -5, is reported back unchanged as the detected format.
  for (const Row &r : rows) {
    EXPECT_EQ(parse(r.text, r.fmt), r.rc) << r.text;
    EXPECT_EQ(ovplp_detected_format(), r.detected) << r.text;
    EXPECT_STREQ(ovplp_last_error(), r.err) << r.text;
  }
}

// A null pointer is an argument error only when the length is not zero. Null with length 0 counts
// as an empty text: it goes through decoding, leaves a non-null buffer of length 0 and fails as an
// unknown format.
TEST_F(OvplpEngine, NullText) {
  ASSERT_EQ(parse("#EXTM3U\nhttp://a\n"), OVPLP_OK);
  EXPECT_EQ(ovplp_parse(nullptr, 5, OVPLP_FMT_AUTO), OVPLP_ERR_INVALID_ARG);
  EXPECT_STREQ(ovplp_last_error(), "null text");
  EXPECT_EQ(ovplp_detected_format(), 0);
  EXPECT_EQ(ovplp_item_count(), 0);  // the state was cleared first

  EXPECT_EQ(ovplp_parse(nullptr, 0, OVPLP_FMT_AUTO), OVPLP_ERR_NOT_PLAYLIST);
  EXPECT_STREQ(ovplp_last_error(), "unknown playlist format");
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_UNKNOWN);
  ASSERT_NE(g_ov.utf8, nullptr);
  EXPECT_EQ(g_ov.utf8_len, 0u);
}

// The three bytes of the UTF-8 mark are dropped, hence size() - 3, and the CR LF pairs must still
// be there afterwards. A parser that wrote NULs into the buffer to end its lines would break the
// comparison. A refused parse keeps its decoded text too.
TEST_F(OvplpEngine, DecodedTextOutlivesTheParse) {
  const std::string text = "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:1,a\r\nhttp://a\r\n";
  ASSERT_EQ(parse(text), OVPLP_OK);
  ASSERT_EQ(g_ov.utf8_len, text.size() - 3);
  EXPECT_EQ(std::string(g_ov.utf8, g_ov.utf8_len), text.substr(3));  // not cut into lines
  EXPECT_EQ(parse("x\n", OVPLP_FMT_M3U), OVPLP_ERR_NOT_PLAYLIST);
  EXPECT_STREQ(g_ov.utf8, "x\n");
  const std::string cue = "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\n";
  ASSERT_EQ(parse(cue, OVPLP_FMT_CUE), OVPLP_OK);
  EXPECT_EQ(std::string(g_ov.utf8, g_ov.utf8_len), cue);
}

TEST_F(OvplpEngine, ClearResetsEverything) {
  ASSERT_EQ(parse("#EXTM3U\n#EXTINF:5,tt1\nhttp://a\n#foo\n"), OVPLP_OK);
  ASSERT_EQ(ovplp_m3u_is_imdb_date_playlist(), 1);
  // This refused parse leaves an error text and the detected format 7 behind, so the clear below
  // has both to wipe. The cleared format is 0, the same code as M3U, so it cannot tell "nothing
  // parsed" from "M3U".
  ASSERT_EQ(parse("#EXTM3U\nhttp://a\n", 7), OVPLP_ERR_NOT_PLAYLIST);
  ovplp_clear();
  EXPECT_EQ(ovplp_item_count(), 0);
  EXPECT_EQ(ovplp_warning_count(), 0);
  EXPECT_STREQ(ovplp_last_error(), "");
  EXPECT_EQ(ovplp_detected_format(), 0);
  EXPECT_EQ(ovplp_m3u_is_imdb_date_playlist(), 0);
  EXPECT_EQ(g_ov.utf8, nullptr);
  EXPECT_EQ(g_ov.utf8_len, 0u);
  EXPECT_EQ(ovplp_cue_track_count(), 0);
  ovplp_clear();  // twice is fine
  EXPECT_EQ(ovplp_item_count(), 0);
}

// An index out of range gives null from the accessors that return strings and 0 from those that
// return numbers. A caller cannot tell that 0 from a real value, so it has to check the index
// against the item count first.
TEST_F(OvplpEngine, AccessorsOutOfRange) {
  ASSERT_EQ(parse("#EXTM3U\n#EXTINF:3 a=1,T\nhttp://a\n"), OVPLP_OK);
  ASSERT_EQ(ovplp_item_count(), 1);
  for (int i : {-1, 1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(ovplp_item_location(i), nullptr);
    EXPECT_EQ(ovplp_item_title(i), nullptr);
    EXPECT_EQ(ovplp_item_attr(i, "a"), nullptr);
    EXPECT_EQ(ovplp_item_attr_key(i, 0), nullptr);
    EXPECT_EQ(ovplp_item_duration_ms(i), 0);
    EXPECT_EQ(ovplp_item_attr_count(i), 0);
    EXPECT_EQ(ovplp_item_release_date(i), 0);
  }
  EXPECT_EQ(ovplp_item_attr(0, nullptr), nullptr);
  EXPECT_EQ(ovplp_item_attr_key(0, -1), nullptr);
  EXPECT_EQ(ovplp_item_attr_key(0, 1), nullptr);
  EXPECT_STREQ(ovplp_item_attr_key(0, 0), "a");
  EXPECT_EQ(ovplp_warning(-1), nullptr);
  EXPECT_EQ(ovplp_warning(0), nullptr);
  EXPECT_EQ(ovplp_item_duration_ms(0), 3000);
}

// The keys are stored as written and only the comparison ignores case, so both spellings of
// tvg-name stay in the list and the lookup returns the earlier one. An attribute with an empty
// value gives "", while a missing one gives null. A shorter prefix of a key does not match.
TEST_F(OvplpEngine, AttributeLookupIgnoresCaseAndTakesTheFirst) {
  ASSERT_EQ(parse("#EXTM3U\n#EXTINF:-1 tvg-name=\"one\" TVG-Name=\"two\" x=,T\nhttp://a\n"),
            OVPLP_OK);
  EXPECT_STREQ(ovplp_item_attr(0, "TVG-NAME"), "one");
  EXPECT_STREQ(ovplp_item_attr(0, "tvg-name"), "one");
  EXPECT_STREQ(ovplp_item_attr_key(0, 1), "TVG-Name");
  EXPECT_STREQ(ovplp_item_attr(0, "X"), "");
  EXPECT_EQ(ovplp_item_attr(0, "tvg-nam"), nullptr);
  EXPECT_EQ(ovplp_item_attr(0, ""), nullptr);
}

TEST_F(OvplpEngine, ItemAndAttributeHelpers) {
  ovplp_item *it = item_add(nullptr, nullptr, 7, 8);
  ASSERT_NE(it, nullptr);
  EXPECT_STREQ(it->location, "");
  EXPECT_STREQ(it->title, "");
  EXPECT_EQ(it->duration_ms, 7);
  EXPECT_EQ(it->extinf_sec, 8);
  EXPECT_EQ(it->release_date, 0);
  EXPECT_EQ(it->attr_count, 0);

  item_set_attr(it, nullptr, "v");
  item_set_attr(nullptr, "k", "v");
  EXPECT_EQ(it->attr_count, 0);
  // Offers 70 attributes where 64 fit: k0 to k63 are stored and the last six are dropped without
  // an error. The null value of k3 is stored as an empty string.
  for (int n = 0; n < 70; n++) {
    std::string k = "k" + std::to_string(n);
    item_set_attr(it, k.c_str(), n == 3 ? nullptr : k.c_str());
  }
  ASSERT_EQ(ovplp_item_attr_count(0), OVPLP_MAX_ATTRS);
  EXPECT_STREQ(ovplp_item_attr(0, "k3"), "");
  EXPECT_STREQ(ovplp_item_attr(0, "K63"), "k63");
  EXPECT_EQ(ovplp_item_attr(0, "k64"), nullptr);
  item_set_attr(it, "k0", "again");  // full: ignored
  EXPECT_STREQ(ovplp_item_attr(0, "k0"), "k0");

  // Items keep their strings while the array grows under them.
  std::string big(100000, 'L');
  // Counting starts at 1 because item 0 exists already, so n equals the index of the item it adds.
  // The pointer `it` is not used after this loop, as growth may have moved the array; items are
  // read by index instead.
  for (int n = 1; n < 1000; n++) {
    std::string loc = n == 500 ? big : "http://x/" + std::to_string(n);
    ASSERT_NE(item_add(loc.c_str(), "t", -1, -1), nullptr);
  }
  EXPECT_EQ(ovplp_item_count(), 1000);
  EXPECT_STREQ(ovplp_item_location(999), "http://x/999");
  EXPECT_EQ(strlen(ovplp_item_location(500)), big.size());
  EXPECT_STREQ(ovplp_item_attr(0, "k62"), "k62");
}

TEST_F(OvplpEngine, WarningsStopAt512) {
  std::string text = "#EXTM3U\n";
  // Each of the 600 comment lines is an unknown tag and asks for one warning. The first 512 are
  // kept and the other 88 are dropped, yet the parse still succeeds.
  for (int n = 0; n < 600; n++) text += "#comment " + std::to_string(n) + "\n";
  ASSERT_EQ(parse(text), OVPLP_OK);
  EXPECT_EQ(ovplp_warning_count(), OVPLP_MAX_WARNINGS);
  EXPECT_STREQ(ovplp_warning(511), "m3u: unknown tag");
  EXPECT_EQ(ovplp_warning(512), nullptr);
}

TEST_F(OvplpEngine, LongTextsAreCutTo511Bytes) {
  std::string hint(600, 'h');
  EXPECT_EQ(ovplp_parse_enc("x", 1, OVPLP_FMT_AUTO, hint.c_str()), OVPLP_ERR_PARSE);
  // The full message has 6 + 600 + 5 = 611 bytes. The cut leaves "iconv " and 505 bytes of the
  // hint, so the closing " fail" is lost.
  EXPECT_EQ(std::string(ovplp_last_error()), ("iconv " + hint + " fail").substr(0, 511));

  std::string arg(600, 'w');
  warnf("w: %s", arg.c_str());
  ASSERT_EQ(ovplp_warning_count(), 1);
  EXPECT_EQ(std::string(ovplp_warning(0)), ("w: " + arg).substr(0, 511));

  std::string exact(511 - 3, 'e');  // fits exactly: kept whole
  warnf("w: %s", exact.c_str());
  EXPECT_EQ(std::string(ovplp_warning(1)), "w: " + exact);
}

TEST_F(OvplpEngine, CutWarningsEndOnAWholeCharacter) {
  // Shift characters of 2, 3 and 4 bytes across the 511-byte boundary at every offset.
  const char *chars[] = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  for (const char *ch : chars) {
    size_t w = strlen(ch);
    for (size_t pad = 0; pad < 4; pad++) {
      std::string arg(pad, 'p');
      while (arg.size() < 600) arg += ch;
      std::string full = "cue: garbage: " + arg;
      // Longest prefix of at most 511 bytes that ends between characters.
      size_t keep = 14 + pad + (511 - 14 - pad) / w * w;

      // Without this clear, warning 0 would still be the one from the first round.
      ovplp_clear();
      warnf("cue: garbage: %s", arg.c_str());
      std::string got = ovplp_warning(0);
      EXPECT_EQ(got, full.substr(0, keep)) << w << "/" << pad;
      EXPECT_TRUE(strict_utf8(got));

      // The error text is not rendered into the document: it keeps exactly 511 bytes.
      set_error("cue: garbage: %s", arg.c_str());
      EXPECT_EQ(std::string(ovplp_last_error()), full.substr(0, 511));
    }
  }
  // Bytes that were never UTF-8 are left as they come.
  std::string junk(600, '\x80');
  // These are all continuation bytes, so stepping back from the cut never meets a lead byte. The
  // cut must then stay at 511 instead of eating the whole warning.
  warnf("%s", junk.c_str());
  EXPECT_EQ(strlen(ovplp_warning(ovplp_warning_count() - 1)), 511u);
  // The text has 512 bytes and the cut falls among the FF bytes. FF starts no UTF-8 sequence, so
  // the two that fit are kept.
  std::string lead = std::string(509, 'a') + "\xFF\xFF\xFF";
  warnf("%s", lead.c_str());
  EXPECT_EQ(strlen(ovplp_warning(ovplp_warning_count() - 1)), 511u);
}

// Both the stray line and the REM line are 900 bytes or longer, so both warnings are cut. Since
// the characters take 3 bytes, a cut at a character boundary loses at most 2 bytes, which gives
// the range 509 to 511. A split character would turn the whole JSON document into "{}".
TEST_F(OvplpEngine, LongCjkCueLineKeepsTheDocument) {
  std::string line;
  while (line.size() < 900) line += "\xE4\xB8\xAD\xE6\x96\x87";
  const std::string cue = "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nTITLE x\nINDEX 01 00:00:00\n" +
                          line + "\nREM " + line + "\n";
  ASSERT_EQ(parse(cue), OVPLP_OK);
  ASSERT_EQ(ovplp_detected_format(), OVPLP_FMT_CUE);
  ASSERT_EQ(ovplp_warning_count(), 2);
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(strict_utf8(ovplp_warning(i)));
    EXPECT_LE(strlen(ovplp_warning(i)), 511u);
    EXPECT_GE(strlen(ovplp_warning(i)), 509u);
  }
  std::string json = ovplp_result_json();
  EXPECT_NE(json, "{}");
  EXPECT_NE(json.find("\"items\":[{\"title\":\"x\""), std::string::npos);
}

TEST_F(OvplpEngine, MixedLineEndsGiveFourLines) {
  // CR LF ends one line, not two, and a lone CR ends a line as well. The empty second line adds
  // neither an item nor a warning.
  ASSERT_EQ(parse("#EXTM3U\r\n\r\nhttp://a\rhttp://b"), OVPLP_OK);
  ASSERT_EQ(ovplp_item_count(), 2);
  EXPECT_STREQ(ovplp_item_location(0), "http://a");
  EXPECT_STREQ(ovplp_item_location(1), "http://b");
  EXPECT_EQ(ovplp_warning_count(), 2);  // two bare paths, nothing trimmed
}

TEST_F(OvplpEngine, DetectReplacesOnlyTheDecodedText) {
  ASSERT_EQ(parse("#EXTM3U\n#EXTINF:1,a\nhttp://a\n"), OVPLP_OK);
  EXPECT_EQ(detect("FILE \"x\" WAVE\nTRACK 1 AUDIO\nINDEX 1 0:0:0\n"), OVPLP_FMT_CUE);
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_M3U);
  EXPECT_EQ(ovplp_item_count(), 1);
  EXPECT_STREQ(ovplp_item_title(0), "a");
  EXPECT_EQ(std::string(g_ov.utf8, 14), "FILE \"x\" WAVE\n");

  // A detection adds its decoding warning to the list of the last parse, which had none. GBK
  // cannot read E9 followed by a space, so the chain reaches CP1252.
  EXPECT_EQ(detect("caf\xE9 http://x"), OVPLP_FMT_STREAMING);
  EXPECT_EQ(ovplp_warning_count(), 1);
  EXPECT_STREQ(ovplp_warning(0), "encoding: CP1252 fallback");
  // One byte after the UTF-16LE mark is half a code unit, so the conversion fails. The result is
  // UNKNOWN and the error text is replaced, but the parsed item stays.
  EXPECT_EQ(detect("\xFF\xFE#"), OVPLP_FMT_UNKNOWN);
  EXPECT_STREQ(ovplp_last_error(), "utf16le fail");
  EXPECT_EQ(ovplp_item_count(), 1);
  EXPECT_EQ(ovplp_detect(nullptr, 5), OVPLP_FMT_UNKNOWN);
  EXPECT_EQ(detect("#EXTM3U\n#EXT-X-ENDLIST\n"), OVPLP_FMT_M3U8_HLS);
  EXPECT_EQ(ovplp_detect("", 0), OVPLP_FMT_UNKNOWN);
}

// Returns the path of a new file that the caller must unlink. mkstemp writes the final name over
// the X characters, so the path has to be a writable array. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string temp_file(const std::string &content) {
  char path[] = "/tmp/ovplp_engine_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
  close(fd);
  return path;
}

TEST_F(OvplpEngine, FileEntryPoints) {
  std::string path = temp_file("#EXTM3U\n#EXTINF:2,Caf\xE9\nhttp://a\n");
  ASSERT_EQ(ovplp_parse_file(path.c_str()), OVPLP_OK);
  ASSERT_EQ(ovplp_item_count(), 1);
  EXPECT_STREQ(ovplp_item_title(0), "Caf\xC3\xA9");
  EXPECT_EQ(ovplp_warning_count(), 1);
  // Naming the charset gives the same title without the fallback warning.
  ASSERT_EQ(ovplp_parse_file_enc(path.c_str(), "latin1"), OVPLP_OK);
  EXPECT_STREQ(ovplp_item_title(0), "Caf\xC3\xA9");
  EXPECT_EQ(ovplp_warning_count(), 0);

  // Failures before the parse leave the previous results in place.
  std::string missing = path + ".missing";
  EXPECT_EQ(ovplp_parse_file(missing.c_str()), OVPLP_ERR_IO);
  EXPECT_EQ(std::string(ovplp_last_error()), std::string("io: ") + strerror(ENOENT));
  EXPECT_EQ(ovplp_item_count(), 1);
  EXPECT_STREQ(ovplp_item_location(0), "http://a");
  EXPECT_EQ(ovplp_parse_file(nullptr), OVPLP_ERR_INVALID_ARG);
  EXPECT_STREQ(ovplp_last_error(), "null path");
  EXPECT_EQ(ovplp_parse_file_enc(nullptr, "gbk"), OVPLP_ERR_INVALID_ARG);
  EXPECT_EQ(ovplp_item_count(), 1);
  unlink(path.c_str());

  // An empty file can be read, so unlike a missing one it reaches the parse, and the earlier item
  // is gone afterwards.
  std::string empty = temp_file("");
  EXPECT_EQ(ovplp_parse_file(empty.c_str()), OVPLP_ERR_NOT_PLAYLIST);
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_UNKNOWN);
  EXPECT_EQ(ovplp_item_count(), 0);
  unlink(empty.c_str());

  std::string cue = temp_file("FILE \"a.wav\" WAVE\r\n  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00");
  EXPECT_EQ(ovplp_parse_file(cue.c_str()), OVPLP_OK);
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_CUE);
  EXPECT_EQ(ovplp_item_count(), 1);
  unlink(cue.c_str());
}

// The format reads "m3u" although nothing was parsed, because an empty state holds format code 0.
TEST_F(OvplpEngine, ResultAfterClear) {
  EXPECT_STREQ(ovplp_result_json(),
               "{\"format\":\"m3u\",\"item_count\":0,\"imdb_date_playlist\":false,\"items\":[]}");
}

}  // namespace
