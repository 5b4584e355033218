// CUE sheets: commands, times, quoting, accessors and the items made from tracks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ovplp.h"
#include "ovplp_internal.h"
#include "test_support.h"
#include "yyjson.h"

namespace {

using namespace test_support;

// Feeds CUE sheets held in strings to the parser and checks what it leaves in one shared result,
// g_ov. That result is read through the accessor functions, or directly for values they don't
// expose, such as the file type and the gaps. A new parse replaces the old result, so the table
// loops parse row after row without clearing in between, and a leftover from the previous row
// would fail the next. The helpers strip_quotes and parse_msf are also called on their own. The
// last test reads sheets from disk and skips itself when there are none.
int parse_cue_text(const std::string &s) { return ovplp_parse(s.data(), s.size(), OVPLP_FMT_CUE); }

// n counts copies, not bytes: a three-byte character repeated 200 times gives 600 bytes, which the
// truncation tests rely on to pass the warning limit.
std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// TearDown also runs after a failed ASSERT has left the test early, so the shared result doesn't
// leak into the next test.
class Cue : public ::testing::Test {
 protected:
  void TearDown() override { ovplp_clear(); }
};

TEST_F(Cue, DiscWithTwoTracks) {
  const std::string sheet =
      "PERFORMER \"The Band\"\r\n"
      "TITLE \"The Album\"\r\n"
      "CATALOG 0123456789012\r\n"
      "CDTEXTFILE \"album.cdt\"\r\n"
      "FILE \"The Album.wav\" WAVE\r\n"
      "  TRACK 01 AUDIO\r\n"
      "    TITLE \"First\"\r\n"
      "    PERFORMER \"Singer\"\r\n"
      "    SONGWRITER \"Writer\"\r\n"
      "    ISRC USABC0000001\r\n"
      "    FLAGS DCP 4ch\r\n"
      "    INDEX 01 00:00:00\r\n"
      "  TRACK 02  AUDIO\r\n"
      "    TITLE \"Second\"\r\n"
      "    INDEX 00 03:58:40\r\n"
      "    INDEX 01 04:00:00\r\n";
  ASSERT_EQ(parse_cue_text(sheet), OVPLP_OK);
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_CUE);
  EXPECT_EQ(ovplp_warning_count(), 0);

  EXPECT_STREQ(ovplp_cue_meta("TITLE"), "The Album");
  // Command names are looked up without regard to case, both here and for track fields.
  EXPECT_STREQ(ovplp_cue_meta("performer"), "The Band");
  // The catalogue number stays text; read as a number it would lose its leading zero.
  EXPECT_STREQ(ovplp_cue_meta("Catalog"), "0123456789012");
  EXPECT_STREQ(ovplp_cue_meta("CDTEXTFILE"), "album.cdt");
  // SONGWRITER and ISRC occur only inside track 1 of this sheet, and a track's values must not
  // show up as disc values.
  EXPECT_EQ(ovplp_cue_meta("SONGWRITER"), nullptr);
  EXPECT_EQ(ovplp_cue_meta("ISRC"), nullptr);
  EXPECT_EQ(ovplp_cue_meta(nullptr), nullptr);

  ASSERT_EQ(ovplp_cue_track_count(), 2);
  EXPECT_STREQ(ovplp_cue_track_field(0, "TITLE"), "First");
  EXPECT_STREQ(ovplp_cue_track_field(0, "performer"), "Singer");
  EXPECT_STREQ(ovplp_cue_track_field(0, "SongWriter"), "Writer");
  EXPECT_STREQ(ovplp_cue_track_field(0, "ISRC"), "USABC0000001");
  EXPECT_STREQ(ovplp_cue_track_field(0, "FLAGS"), "DCP 4ch");
  EXPECT_STREQ(ovplp_cue_track_field(0, "FILE"), "The Album.wav");
  EXPECT_STREQ(ovplp_cue_track_field(0, "DATATYPE"), "AUDIO");
  EXPECT_STREQ(ovplp_cue_track_field(1, "datatype"), "AUDIO");  // after two spaces
  EXPECT_STREQ(ovplp_cue_track_field(1, "FILE"), "The Album.wav");
  // Track 2 has no PERFORMER line. The result is null, not the disc's "The Band": the accessor
  // does not fall back to the disc.
  EXPECT_EQ(ovplp_cue_track_field(1, "PERFORMER"), nullptr);
  // The file type is stored with the track but can't be reached by name, which is why the checks
  // below read g_ov directly.
  EXPECT_EQ(ovplp_cue_track_field(0, "file_type"), nullptr);
  EXPECT_EQ(ovplp_cue_track_field(0, "CATALOG"), nullptr);
  EXPECT_EQ(ovplp_cue_track_field(0, nullptr), nullptr);
  EXPECT_STREQ(g_ov.tracks[0].file_type, "WAVE");
  EXPECT_STREQ(g_ov.tracks[1].file_type, "WAVE");
  EXPECT_EQ(g_ov.tracks[0].track_number, 1);
  EXPECT_EQ(g_ov.tracks[1].track_number, 2);

  ASSERT_EQ(ovplp_item_count(), 2);
  EXPECT_STREQ(ovplp_item_location(0), "The Album.wav");
  EXPECT_STREQ(ovplp_item_title(0), "First");
  EXPECT_STREQ(ovplp_item_title(1), "Second");
  // The sheet says where track 2 starts but not where it ends, so its duration is reported as -1.
  EXPECT_EQ(ovplp_item_duration_ms(1), -1);
  EXPECT_EQ(ovplp_item_attr_count(0), 0);

  ASSERT_EQ(ovplp_cue_track_index_count(1), 2);
  // The second argument is a position in the track's list, not the number written in the sheet.
  // They agree in this track, but in track 1 position 0 holds INDEX 01.
  EXPECT_EQ(ovplp_cue_track_index_number(1, 0), 0);
  EXPECT_EQ(ovplp_cue_track_index_number(1, 1), 1);
  // 3:58 and 40 frames; 40 frames are 533 1/3 ms, of which 533 count.
  EXPECT_EQ(ovplp_cue_track_index_frames(1, 0), (3 * 60 + 58) * 75 + 40);
  EXPECT_EQ(ovplp_cue_track_index_ms(1, 0), (3 * 60 + 58) * 1000 + 533);
  EXPECT_EQ(ovplp_cue_track_index_frames(1, 1), 4 * 60 * 75);
  EXPECT_EQ(ovplp_cue_track_index_ms(1, 1), 4 * 60 * 1000);
}

TEST_F(Cue, AccessorsOutOfRange) {
  ASSERT_EQ(parse_cue_text("TRACK 01 AUDIO\nINDEX 01 00:00:01\n"), OVPLP_OK);
  // The sheet has one track with one index point, so -1 and 1 lie just outside the valid range on
  // either side, and 1000 lies far outside.
  for (int t : {-1, 1, 1000}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ovplp_cue_track_field(t, "TITLE"), nullptr);
    // A count out of range is 0, while the number and the times give -1, because 0 is a valid
    // index number and a valid time.
    EXPECT_EQ(ovplp_cue_track_index_count(t), 0);
    EXPECT_EQ(ovplp_cue_track_index_number(t, 0), -1);
    EXPECT_EQ(ovplp_cue_track_index_frames(t, 0), -1);
    EXPECT_EQ(ovplp_cue_track_index_ms(t, 0), -1);
  }
  for (int n : {-1, 1}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ovplp_cue_track_index_number(0, n), -1);
    EXPECT_EQ(ovplp_cue_track_index_frames(0, n), -1);
    EXPECT_EQ(ovplp_cue_track_index_ms(0, n), -1);
  }
  EXPECT_EQ(ovplp_cue_track_index_ms(0, 0), 13);  // one frame: 13 1/3 ms
  // After a clear the accessors must still answer, as for an empty result. TearDown then clears a
  // second time, so clearing twice has to work.
  ovplp_clear();
  EXPECT_EQ(ovplp_cue_track_count(), 0);
  EXPECT_EQ(ovplp_cue_meta("TITLE"), nullptr);
  EXPECT_EQ(ovplp_cue_track_index_count(0), 0);
}

// Each row: a sheet and the warnings it must give, in order.
TEST_F(Cue, CommandWarnings) {
  struct Row {
    const char *note;
    std::string sheet;
    std::vector<std::string> want;
  };
  // Warnings that name a command spell it in upper case whatever the sheet used, so PostGap is
  // reported as POSTGAP and rem as REM. Garbage lines are quoted as written. An empty list means
  // the sheet must pass without a warning, even where a misplaced command is dropped.
  const std::vector<Row> rows = {
      {"INDEX before TRACK", "INDEX 01 00:00:00", {"cue: INDEX before TRACK ignored"}},
      {"lower-case INDEX before TRACK", "index 01 00:00:00", {"cue: INDEX before TRACK ignored"}},
      {"PREGAP and POSTGAP before TRACK", "PREGAP 00:02:00\nPostGap 00:02:00",
       {"cue: PREGAP before TRACK ignored", "cue: POSTGAP before TRACK ignored"}},
      {"FLAGS before TRACK", "FLAGS DCP", {"cue: FLAGS before TRACK ignored"}},
      {"REM", "REM GENRE Rock", {"cue: REM GENRE Rock"}},
      {"REM without a value", "REM", {"cue: REM "}},
      {"REM keeps extra spaces of the value", "rem  a  b", {"cue: REM  a  b"}},
      {"garbage keeps the whole trimmed line", "  FOO bar  baz \t", {"cue: garbage: FOO bar  baz"}},
      // The command ends at a space only: a tab leaves the whole line as the command word.
      {"tab after the command", "TITLE\t\"x\"", {"cue: garbage: TITLE\t\"x\""}},
      {"empty TITLE", "TITLE", {"cue: empty TITLE value"}},
      {"empty TITLE in a track", "TRACK 1 AUDIO\nTITLE", {"cue: empty TITLE value"}},
      {"INDEX number not a digit", "TRACK 1 AUDIO\nINDEX x1 00:00:00", {"cue: malformed INDEX"}},
      {"INDEX with a sign", "TRACK 1 AUDIO\nINDEX -1 00:00:00", {"cue: malformed INDEX"}},
      {"INDEX without a value", "TRACK 1 AUDIO\nINDEX", {"cue: malformed INDEX"}},
      {"INDEX number without time", "TRACK 1 AUDIO\nINDEX 01   ", {"cue: malformed INDEX time"}},
      {"INDEX time of two fields", "TRACK 1 AUDIO\nINDEX 01 1:2", {"cue: malformed INDEX time"}},
      {"INDEX time with trailing text", "TRACK 1 AUDIO\nINDEX 01 00:00:00x", {"cue: malformed INDEX time"}},
      {"INDEX number glued to the time", "TRACK 1 AUDIO\nINDEX 0100:00:00", {"cue: malformed INDEX time"}},
      {"PREGAP bad time", "TRACK 1 AUDIO\nPREGAP 2", {"cue: malformed PREGAP time"}},
      {"postgap bad time", "TRACK 1 AUDIO\npostgap 0:0:", {"cue: malformed POSTGAP time"}},
      {"CATALOG after TRACK, ISRC before: silent", "ISRC X\nTRACK 1 AUDIO\nCATALOG 1", {}},
      {"known commands in any case", "file \"a.wav\" WAVE\ntrack 1 audio\ntitle x\nindex 1 0:0:0\nflags PRE", {}},
      {"trailing whitespace after the time", "TRACK 1 AUDIO\nINDEX 01 00:00:00 \t ", {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.note);
    // A bad command costs a warning at most: the parse still has to return OVPLP_OK for these
    // rows.
    ASSERT_EQ(parse_cue_text(r.sheet), OVPLP_OK);
    EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_CUE);
    // Comparing the whole list catches extra warnings and wrong order, as well as warnings left
    // over from the row before.
    EXPECT_EQ(warnings(), r.want);
  }
}

TEST_F(Cue, TextCommandsAndQuoting) {
  const std::string sheet =
      "CATALOG 111\n"
      "ISRC DROPPED\n"
      "TITLE  \"Spaced\"\n"  // the value keeps the second space, so the quotes stay
      "TRACK 1 AUDIO\n"
      "CATALOG 222\n"
      "CDTEXTFILE x.cdt\n"
      "TITLE \"Say \"hi\" now\" trailing\n"
      "PERFORMER \"Unclosed\n"
      "SONGWRITER \"\"\n"
      "FLAGS \"DCP\"  pre \n"
      "FLAGS 4CH\n"
      "TRACK 2 AUDIO\n"
      "TITLE\n";
  ASSERT_EQ(parse_cue_text(sheet), OVPLP_OK);
  // CATALOG 222 comes after TRACK, where the command is ignored, so the disc keeps 111. CDTEXTFILE
  // is dropped in the same place and stays null.
  EXPECT_STREQ(ovplp_cue_meta("CATALOG"), "111");
  EXPECT_EQ(ovplp_cue_meta("CDTEXTFILE"), nullptr);
  EXPECT_STREQ(ovplp_cue_meta("TITLE"), " \"Spaced\"");
  ASSERT_EQ(ovplp_cue_track_count(), 2);
  // An ISRC ahead of the first TRACK is dropped; it is not held back for the track that follows.
  EXPECT_EQ(ovplp_cue_track_field(0, "ISRC"), nullptr);
  // The closing quote is the last one in the value, so the inner quotes around hi survive and the
  // text after the last quote is lost.
  EXPECT_STREQ(ovplp_cue_track_field(0, "TITLE"), "Say \"hi\" now");
  EXPECT_STREQ(ovplp_cue_track_field(0, "PERFORMER"), "Unclosed");
  // A quoted empty value is stored as an empty string, not as null, and unlike a bare TITLE it
  // gives no warning.
  EXPECT_STREQ(ovplp_cue_track_field(0, "SONGWRITER"), "");
  EXPECT_STREQ(ovplp_cue_track_field(0, "FLAGS"), "4CH");  // replaced by the later line
  EXPECT_STREQ(ovplp_cue_track_field(1, "TITLE"), "");
  EXPECT_EQ(warnings(), std::vector<std::string>{"cue: empty TITLE value"});
  // No FILE line: items with empty locations.
  ASSERT_EQ(ovplp_item_count(), 2);
  // With no FILE line the item's location is an empty string while the track's FILE field is null,
  // so callers must expect both forms.
  EXPECT_STREQ(ovplp_item_location(0), "");
  EXPECT_EQ(ovplp_cue_track_field(0, "FILE"), nullptr);
  EXPECT_STREQ(ovplp_item_title(1), "");
}

// FLAGS does not go through quote stripping as TITLE does: the quotes and the double space come
// back unchanged.
TEST_F(Cue, FlagsKeptAsWritten) {
  ASSERT_EQ(parse_cue_text("TRACK 1 AUDIO\nflags \"dcp\"  pre"), OVPLP_OK);
  EXPECT_STREQ(ovplp_cue_track_field(0, "FLAGS"), "\"dcp\"  pre");
}

TEST_F(Cue, StripQuotes) {
  struct Row {
    const char *in;
    const char *want;
  };
  // Only a quote in the very first position starts stripping; the result then runs up to the last
  // quote, or to the end if there is no other. So "a"b" gives a"b, while a"b" is returned
  // untouched because it starts with a letter.
  const Row rows[] = {
      {nullptr, ""},       {"", ""},
      {"abc", "abc"},      {" \"abc\"", " \"abc\""},
      {"\"abc\"", "abc"},  {"\"abc\" tail", "abc"},
      {"\"abc", "abc"},    {"\"", ""},
      {"\"\"", ""},        {"\"a\"b\"", "a\"b"},
      {"a\"b\"", "a\"b\""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.in ? r.in : "(null)");
    // The result is a heap string owned by the caller, for null input too, so it has to be freed
    // here.
    char *got = strip_quotes(r.in);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, r.want);
    free(got);
  }
}

TEST_F(Cue, FileLines) {
  struct Row {
    const char *note;
    std::string line;
    const char *file;
    const char *type;
  };
  // The name is what stands before the last space, with its quotes stripped, and the type is what
  // follows, taken as it is. For "My Song.flac" without a type the split leaves "My and
  // Song.flac", so the name loses its opening quote and the type keeps the closing one. A space in
  // first position does not split, as the name would be empty. With two spaces before the type,
  // the spare one vanishes behind a closing quote but stays on an unquoted name.
  const std::vector<Row> rows = {
      {"quoted name with a space and a type", "FILE \"My Song.flac\" WAVE", "My Song.flac", "WAVE"},
      {"unquoted", "FILE a.wav MP3", "a.wav", "MP3"},
      // Split at the last space even inside the quotes.
      {"quoted name with a space, no type", "FILE \"My Song.flac\"", "My", "Song.flac\""},
      {"no space at all", "FILE \"a.wav\"", "a.wav", ""},
      {"empty value", "FILE", "", ""},
      {"only space is the first character", "FILE  WAVE", " WAVE", ""},
      {"two spaces before the type", "FILE \"a.wav\"  BINARY", "a.wav", "BINARY"},
      {"unquoted, two spaces before the type", "FILE a.wav  WAVE", "a.wav ", "WAVE"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.note);
    // A FILE line creates neither a track nor an item, so a TRACK has to follow before its name
    // and type can be seen.
    ASSERT_EQ(parse_cue_text(r.line + "\nTRACK 01 AUDIO\n"), OVPLP_OK);
    ASSERT_EQ(ovplp_cue_track_count(), 1);
    EXPECT_STREQ(ovplp_cue_track_field(0, "FILE"), r.file);
    // A FILE line without a type gives an empty string here; null is kept for tracks that had no
    // FILE line before them.
    EXPECT_STREQ(g_ov.tracks[0].file_type, r.type);
    EXPECT_STREQ(ovplp_item_location(0), r.file);
  }
}

TEST_F(Cue, FileAppliesUntilTheNextFile) {
  const std::string sheet =
      "TRACK 01 AUDIO\n"  // before any FILE
      "FILE \"one.wav\" WAVE\n"
      "TRACK 02 AUDIO\n"
      "TRACK 03 AUDIO\n"
      "FILE \"two.mp3\" MP3\n"
      "TRACK 04 MODE1/2352\n";
  ASSERT_EQ(parse_cue_text(sheet), OVPLP_OK);
  ASSERT_EQ(ovplp_cue_track_count(), 4);
  // FILE works forwards only: a track opened before the first FILE line is not given that file
  // later.
  EXPECT_EQ(ovplp_cue_track_field(0, "FILE"), nullptr);
  EXPECT_EQ(g_ov.tracks[0].file_type, nullptr);
  EXPECT_STREQ(ovplp_cue_track_field(1, "FILE"), "one.wav");
  EXPECT_STREQ(ovplp_cue_track_field(2, "FILE"), "one.wav");
  EXPECT_STREQ(ovplp_cue_track_field(3, "FILE"), "two.mp3");
  EXPECT_STREQ(g_ov.tracks[3].file_type, "MP3");
  EXPECT_STREQ(ovplp_cue_track_field(3, "DATATYPE"), "MODE1/2352");
  EXPECT_STREQ(ovplp_item_location(0), "");
  EXPECT_STREQ(ovplp_item_location(3), "two.mp3");
}

TEST_F(Cue, TrackNumbers) {
  struct Row {
    const char *value;
    int32_t number;
    const char *datatype;
  };
  // Leading digits form the number and the rest, after any spaces, is the data type; without
  // digits the number is 0. Leading zeros don't use up the nine-digit limit. In the last row the
  // tenth digit, 1, is dropped and does not spill into the data type. Nine digits give at most
  // 999999999, which fits in int32_t, while ten could overflow.
  const Row rows[] = {
      {"01 AUDIO", 1, "AUDIO"},
      {"  7   AUDIO", 7, "AUDIO"},
      {"AUDIO", 0, "AUDIO"},
      {"", 0, ""},
      {"12AUDIO", 12, "AUDIO"},
      {"00000000001234567891 AUDIO", 123456789, "AUDIO"},  // nine significant digits
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.value);
    ASSERT_EQ(parse_cue_text(std::string("TRACK ") + r.value), OVPLP_OK);
    ASSERT_EQ(ovplp_cue_track_count(), 1);
    EXPECT_EQ(g_ov.tracks[0].track_number, r.number);
    EXPECT_STREQ(ovplp_cue_track_field(0, "DATATYPE"), r.datatype);
  }
}

TEST_F(Cue, ParseMsf) {
  struct Row {
    const char *in;
    int ok;
    int32_t m, s, f;
  };
  // Three non-empty digit fields are required, and only whitespace may follow them. Each field
  // keeps nine significant digits, so 1234567890 is read as 123456789 and not refused.
  const Row rows[] = {
      {"04:00:00", 1, 4, 0, 0},
      {"1:2:3", 1, 1, 2, 3},
      {"99:99:99", 1, 99, 99, 99},  // no range check
      {"1:2:3 \t", 1, 1, 2, 3},
      {"1234567890:0:0", 1, 123456789, 0, 0},
      {"0000000000001:0:0", 1, 1, 0, 0},
      {"1:2", 0, 0, 0, 0},
      {"1:2:", 0, 0, 0, 0},
      {"1::3", 0, 0, 0, 0},
      {":1:2", 0, 0, 0, 0},
      {" 1:2:3", 0, 0, 0, 0},
      {"1:2:3x", 0, 0, 0, 0},
      {"1:2:3 x", 0, 0, 0, 0},
      {"1:2:3:4", 0, 0, 0, 0},
      {"1.2.3", 0, 0, 0, 0},
      {"-1:2:3", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.in);
    // Signs are refused, so -7 can never be a parsed value, and an output left unwritten on
    // success shows up.
    int32_t m = -7, s = -7, f = -7;
    ASSERT_EQ(parse_msf(r.in, &m, &s, &f), r.ok);
    // The outputs are compared only on success; the zeros in the refused rows are fillers and
    // promise nothing about what a failed call leaves behind.
    if (r.ok) {
      EXPECT_EQ(m, r.m);
      EXPECT_EQ(s, r.s);
      EXPECT_EQ(f, r.f);
    }
  }
}

TEST_F(Cue, IndexTimes) {
  struct Row {
    const char *time;
    int64_t frames;
    int32_t ms;
  };
  // Frames are (minutes * 60 + seconds) * 75 + frames, and milliseconds are frames * 1000 / 75
  // rounded down: 74 frames give 986, not 987. The frame count needs 64 bits, as 999999999 minutes
  // alone are about 4.5e12 frames. Only the milliseconds are clamped.
  const Row rows[] = {
      {"00:00:00", 0, 0},
      {"00:00:01", 1, 13},
      {"00:00:74", 74, 986},
      {"00:01:00", 75, 1000},
      {"03:58:40", 17890, 238533},
      {"00:60:75", 60 * 75 + 75, 61000},  // taken as written
      // The last frame count whose milliseconds fit in 32 bits: 161061273 frames.
      {"35791:23:48", 161061273, 2147483640},
      // Beyond that the milliseconds clamp to INT32_MAX.
      {"35791:23:49", 161061274, INT32_MAX},
      {"999999999:59:74", 999999999LL * 4500 + 59 * 75 + 74, INT32_MAX},
      {"999999999:999999999:999999999", 999999999LL * 4500 + 999999999LL * 75 + 999999999LL,
       INT32_MAX},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.time);
    ASSERT_EQ(parse_cue_text(std::string("TRACK 1 AUDIO\nINDEX 05 ") + r.time), OVPLP_OK);
    ASSERT_EQ(ovplp_cue_track_index_count(0), 1);
    EXPECT_EQ(ovplp_cue_track_index_number(0, 0), 5);
    EXPECT_EQ(ovplp_cue_track_index_frames(0, 0), r.frames);
    EXPECT_EQ(ovplp_cue_track_index_ms(0, 0), r.ms);
    // The document carries the same numbers.
    const std::string json = ovplp_result_json();
    // This is a plain text match, so it depends on the key order n, frames, ms and on output
    // without spaces. The closing bracket also proves that no second index point follows.
    const std::string want = "\"indices\":[{\"n\":5,\"frames\":" + std::to_string(r.frames) +
                             ",\"ms\":" + std::to_string(r.ms) + "}]";
    EXPECT_NE(json.find(want), std::string::npos) << json;
  }
}

TEST_F(Cue, IndexFieldsAndGaps) {
  const std::string sheet =
      "TRACK 1 AUDIO\n"
      "PREGAP 00:02:00\n"
      "PREGAP 00:03:10\n"  // replaces the first
      "POSTGAP 1:0:5\n"
      "INDEX 1 2:3:4\n";
  ASSERT_EQ(parse_cue_text(sheet), OVPLP_OK);
  const ovplp_cue_track &t = g_ov.tracks[0];
  EXPECT_EQ(t.has_pregap, 1);
  EXPECT_EQ(t.pregap.number, 0);
  // The second PREGAP replaces the whole time of the first, seconds and frames alike: 3 * 75 + 10
  // = 235 frames, with nothing added from the two seconds before.
  EXPECT_EQ(t.pregap.seconds, 3);
  EXPECT_EQ(t.pregap.frames, 10);
  EXPECT_EQ(t.pregap.total_frames, 3 * 75 + 10);
  EXPECT_EQ(t.has_postgap, 1);
  EXPECT_EQ(t.postgap.total_frames, 4500 + 5);
  ASSERT_EQ(t.index_count, 1);  // gaps are not index points
  EXPECT_EQ(t.indices[0].minutes, 2);
  EXPECT_EQ(t.indices[0].seconds, 3);
  EXPECT_EQ(t.indices[0].frames, 4);
  EXPECT_EQ(t.indices[0].total_frames, 2 * 4500 + 3 * 75 + 4);
}

TEST_F(Cue, ThirtyTwoIndexPointsKept) {
  std::string sheet = "TRACK 1 AUDIO\n";
  // Number, frame and position are equal for each line, so a slot shows which line filled it. Of
  // the 40 points 0 to 31 stay, and 32 to 39 are dropped.
  for (int i = 0; i < 40; i++) sheet += "INDEX " + std::to_string(i) + " 00:00:" + std::to_string(i) + "\n";
  sheet += "TRACK 2 AUDIO\nINDEX 01 00:00:00\n";
  ASSERT_EQ(parse_cue_text(sheet), OVPLP_OK);
  // Points beyond the limit are dropped without a warning, so a caller can't tell from the
  // warnings that the list is incomplete.
  EXPECT_EQ(ovplp_warning_count(), 0);
  ASSERT_EQ(ovplp_cue_track_index_count(0), 32);
  EXPECT_EQ(ovplp_cue_track_index_number(0, 31), 31);
  EXPECT_EQ(ovplp_cue_track_index_frames(0, 31), 31);
  EXPECT_EQ(ovplp_cue_track_index_number(0, 32), -1);
  // The limit applies per track: a full first track must not stop the next one from taking its
  // points.
  EXPECT_EQ(ovplp_cue_track_index_count(1), 1);
}

TEST_F(Cue, ManyTracks) {
  std::string sheet = "FILE \"big.wav\" WAVE\n";
  for (int i = 1; i <= 100; i++)
    sheet += "TRACK " + std::to_string(i) + " AUDIO\nTITLE \"T" + std::to_string(i) + "\"\n";
  ASSERT_EQ(parse_cue_text(sheet), OVPLP_OK);
  ASSERT_EQ(ovplp_cue_track_count(), 100);
  ASSERT_EQ(ovplp_item_count(), 100);
  // Items and tracks run in parallel, item i being made from track i, while the track number comes
  // from the sheet and is one higher here.
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(g_ov.tracks[i].track_number, i + 1);
    EXPECT_EQ(std::string(ovplp_item_title(i)), "T" + std::to_string(i + 1));
    EXPECT_STREQ(ovplp_item_location(i), "big.wav");
  }
}

TEST_F(Cue, SheetWithoutTracks) {
  // A sheet with no TRACK is still a successful parse, with no items but with its disc values
  // available.
  ASSERT_EQ(parse_cue_text("REM x\nTITLE \"Only a disc\"\nPERFORMER Someone\n"), OVPLP_OK);
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_CUE);
  EXPECT_EQ(ovplp_item_count(), 0);
  EXPECT_EQ(ovplp_cue_track_count(), 0);
  EXPECT_STREQ(ovplp_cue_meta("TITLE"), "Only a disc");
  EXPECT_STREQ(ovplp_cue_meta("PERFORMER"), "Someone");
}

TEST_F(Cue, DetectedFromText) {
  const std::string sheet = "TITLE x\nFILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
  // No format is given, so the parser must recognise the sheet by its text alone.
  ASSERT_EQ(ovplp_parse(sheet.data(), sheet.size(), OVPLP_FMT_AUTO), OVPLP_OK);
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_CUE);
  EXPECT_EQ(ovplp_cue_track_count(), 1);
}

// A long line of CJK text quoted in a warning must be cut on a character boundary, or the
// result document would be refused as a whole.
TEST_F(Cue, LongCjkLinesKeepTheDocument) {
  const std::string han = "\xE4\xB8\xAD";  // 中, three bytes
  // 200 characters are 600 bytes, more than a warning can hold, so both long lines are certain to
  // be cut.
  const std::string rem_value = repeat(han, 200);
  const std::string garbage = repeat(han, 200);
  const std::string sheet = "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nTITLE \"" + repeat(han, 2) +
                            "\"\nREM " + rem_value + "\n" + garbage + "\nTRACK 02 AUDIO\n";
  ASSERT_EQ(parse_cue_text(sheet), OVPLP_OK);
  ASSERT_EQ(ovplp_warning_count(), 2);
  // The first warning ends at 9 + 167 * 3 = 510 bytes and the second at 14 + 165 * 3 = 509. A cut
  // at exactly 511 would leave one or two bytes of a broken character at the end.
  const std::string w0 = ovplp_warning(0), w1 = ovplp_warning(1);
  // "cue: REM " is 9 bytes: 502 bytes remain under the limit, of which 167 whole characters.
  EXPECT_EQ(w0, "cue: REM " + repeat(han, 167));
  // "cue: garbage: " is 14 bytes: 497 remain, 165 whole characters.
  EXPECT_EQ(w1, "cue: garbage: " + repeat(han, 165));
  EXPECT_TRUE(structural_utf8(w0));
  EXPECT_TRUE(structural_utf8(w1));

  const std::string json = ovplp_result_json();
  // "{}" is what comes back when the document is refused, and it is valid JSON itself, so it has
  // to be ruled out before parsing.
  ASSERT_NE(json, "{}");
  yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
  ASSERT_NE(doc, nullptr);
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *items = yyjson_obj_get(root, "items");
  EXPECT_EQ(yyjson_arr_size(items), 2u);
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(items, 0), "title")),
               repeat(han, 2).c_str());
  yyjson_val *w = yyjson_obj_get(root, "warnings");
  ASSERT_EQ(yyjson_arr_size(w), 2u);
  EXPECT_EQ(std::string(yyjson_get_str(yyjson_arr_get(w, 0))), w0);
  EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(yyjson_obj_get(root, "cue"), "tracks")), 2u);
  // The strings read above belong to the yyjson document, so it may be freed only after the last
  // comparison.
  yyjson_doc_free(doc);
}

// Cuts at every offset of a four-byte character stay whole.
TEST_F(Cue, LongRemCutAtEachOffset) {
  const std::string emoji = "\xF0\x9F\x8E\xB5";
  // The padding moves the cut through the four byte positions of a character. With 9 bytes of
  // prefix the sizes come out as 509, 510, 511 and 508 for pads 0 to 3, which is why the bounds
  // below are 507 and 511: at most three bytes are given up.
  for (int pad = 0; pad < 4; pad++) {
    SCOPED_TRACE(pad);
    const std::string value = std::string(pad, 'a') + repeat(emoji, 150);
    ASSERT_EQ(parse_cue_text("REM " + value + "\nTRACK 1 AUDIO\n"), OVPLP_OK);
    ASSERT_EQ(ovplp_warning_count(), 1);
    const std::string w = ovplp_warning(0);
    EXPECT_LE(w.size(), 511u);
    EXPECT_GT(w.size(), 507u);
    EXPECT_TRUE(structural_utf8(w));
    // The warning must be an exact prefix of the full text, so nothing may be replaced or appended
    // at the cut.
    EXPECT_EQ(w, ("cue: REM " + value).substr(0, w.size()));
    EXPECT_NE(std::string(ovplp_result_json()), "{}");
  }
}

// Tests of the real corpus: ctest runs them on their own and reports them skipped without it.
using CueCorpus = Cue;

// The real sheets: tracks, items and times as the files hold them.
TEST_F(CueCorpus, RealSheets) {
  const std::string dir = std::string(OVIPTV_CORPUS_DIR) + "/cue";
  // The directory is opened only to learn whether it exists; the sheets are read by name further
  // down.
  DIR *d = opendir(dir.c_str());
  if (!d) GTEST_SKIP() << "no corpus at " << dir;
  closedir(d);

  struct Expect {
    const char *file;
    int tracks;
    const char *title;
    const char *performer;
    std::vector<std::string> warns;
  };
  const std::vector<Expect> sheets = {
      {"flacon_01_Meat_Loaf_-_Bat_Out_Of_Hell.cue", 7, "Bat Out Of Hell", "Meat Loaf",
       {"cue: REM DATE 1977"}},
      {"flacon_10_First_index00.cue", 4, "Album", "Artist",
       {"cue: REM GENRE Heavy Metal", "cue: REM DATE 2001"}},
      {"rcue_pregap.cue", 2, "Loveless", "My Bloody Valentine",
       {"cue: REM GENRE Alternative", "cue: REM DATE 1991", "cue: REM DISCID 860B640B",
        "cue: REM COMMENT \"ExactAudioCopy v0.95b4\""}},
  };
  // Counts the sheets found, so that a directory holding none of them ends as skipped instead of
  // passing with nothing checked.
  int seen = 0;
  for (const Expect &e : sheets) {
    SCOPED_TRACE(e.file);
    const std::string body = read_file(dir + "/" + e.file);
    // Empty text is treated as a missing file, so a partial corpus still tests the sheets it has.
    if (body.empty()) continue;
    seen++;
    ASSERT_EQ(ovplp_parse(body.data(), body.size(), OVPLP_FMT_AUTO), OVPLP_OK);
    EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_CUE);
    EXPECT_EQ(ovplp_cue_track_count(), e.tracks);
    EXPECT_EQ(ovplp_item_count(), e.tracks);
    EXPECT_STREQ(ovplp_cue_meta("TITLE"), e.title);
    EXPECT_STREQ(ovplp_cue_meta("PERFORMER"), e.performer);
    EXPECT_EQ(warnings(), e.warns);
    for (int t = 0; t < ovplp_cue_track_count(); t++) EXPECT_EQ(ovplp_cue_track_index_count(t), 1);
    // Copied into a string because the second parse below replaces the result. Parsing the same
    // bytes again must give the same document, which shows that nothing is carried over from the
    // first run.
    const std::string json = ovplp_result_json();
    EXPECT_NE(json, "{}");
    ASSERT_EQ(ovplp_parse(body.data(), body.size(), OVPLP_FMT_AUTO), OVPLP_OK);
    EXPECT_EQ(json, std::string(ovplp_result_json()));
  }
  if (seen == 0) GTEST_SKIP() << "no corpus at " << dir << " (none of the known sheets)";

  const std::string meat = read_file(dir + "/flacon_01_Meat_Loaf_-_Bat_Out_Of_Hell.cue");
  if (!meat.empty()) {
    // The loop has left a different parse in the shared result, so the sheet is parsed again
    // before its details are checked.
    ASSERT_EQ(ovplp_parse(meat.data(), meat.size(), OVPLP_FMT_AUTO), OVPLP_OK);
    EXPECT_STREQ(ovplp_item_location(0), "Side 1.flac");
    EXPECT_STREQ(ovplp_item_location(4), "Side 2.flac");
    EXPECT_STREQ(ovplp_item_title(1), "1.2 You Took The Words Right Out Of My Mouth (Hot Summer Night)");
    EXPECT_STREQ(ovplp_cue_track_field(1, "DATATYPE"), "AUDIO");  // "TRACK 02  AUDIO"
    // Index 09:52:00 is 40500 + 3900 = 44400 frames, which is exactly 592000 ms.
    EXPECT_EQ(ovplp_cue_track_index_frames(1, 0), 9 * 4500 + 52 * 75);
    EXPECT_EQ(ovplp_cue_track_index_ms(1, 0), (9 * 60 + 52) * 1000);
    EXPECT_STREQ(ovplp_cue_track_field(6, "TITLE"), "2.3 For Crying Out Loud");
  }
  const std::string first00 = read_file(dir + "/flacon_10_First_index00.cue");
  if (!first00.empty()) {
    ASSERT_EQ(ovplp_parse(first00.data(), first00.size(), OVPLP_FMT_AUTO), OVPLP_OK);
    // The third track carries number 9: numbers are taken from the sheet and need not match the
    // position.
    EXPECT_EQ(g_ov.tracks[2].track_number, 9);
    EXPECT_STREQ(ovplp_item_location(2), "Artist - Album, 2001 (LP2).flac");
    EXPECT_EQ(ovplp_cue_track_index_frames(0, 0), 3 * 75);
  }
  const std::string pregap = read_file(dir + "/rcue_pregap.cue");
  if (!pregap.empty()) {
    ASSERT_EQ(ovplp_parse(pregap.data(), pregap.size(), OVPLP_FMT_AUTO), OVPLP_OK);
    EXPECT_EQ(g_ov.tracks[0].has_pregap, 1);
    EXPECT_EQ(g_ov.tracks[0].pregap.total_frames, 5);
    EXPECT_EQ(g_ov.tracks[0].has_postgap, 1);
    EXPECT_EQ(g_ov.tracks[0].postgap.total_frames, 7);
    EXPECT_STREQ(ovplp_cue_track_field(0, "PERFORMER"), "My Bloody Valentine");
    // Index 04:17:52 gives 257000 ms plus 52 * 1000 / 75 = 693, so 257693. Rounding the frames
    // apart from the seconds is the same as rounding the total, because 75 frames make exactly one
    // second.
    EXPECT_EQ(ovplp_cue_track_index_ms(1, 0), (4 * 60 + 17) * 1000 + 52 * 1000 / 75);
  }
}

}  // namespace
