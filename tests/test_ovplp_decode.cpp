// Decoding to UTF-8: byte-order marks, hints, the structural check and the fallback chain.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ovplp_internal.h"
#include "test_support.h"

namespace {

using namespace test_support;

std::string decoded() { return std::string(g_ov.utf8 ? g_ov.utf8 : "", g_ov.utf8_len); }

using Strings = std::vector<std::string>;

struct OvplpDecode : ParserTest {
  int decode(const std::string &in, const char *hint = nullptr) {
    return decode_to_utf8(in.data(), in.size(), hint);
  }
};

TEST_F(OvplpDecode, OutcomesWithoutHint) {
  struct Row {
    std::string in;
    std::string out;
    Strings warns;
  } rows[] = {
      {"", "", {}},
      {"\xEF\xBB\xBF", "", {}},
      {"\xEF\xBB\xBF#EXTM3U", "#EXTM3U", {}},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx", {}},  // only one mark is removed
      {"plain ascii", "plain ascii", {}},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD", {}},
      {"\xC0\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xF7\xBF\xBF\xBF",  // overlong, surrogate, >U+10FFFF
       "\xC0\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xF7\xBF\xBF\xBF",
       {}},
      {std::string("a\0b", 3), std::string("a\0b", 3), {}},
      // GBK is tried first: the GB2312 bytes of the two characters below decode through it.
      {"\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD", {"encoding: GBK fallback"}},
      // A lone lead byte at the end is an incomplete GBK sequence; CP1252 takes it.
      {"caf\xE9", "caf\xC3\xA9", {"encoding: CP1252 fallback"}},
      {"\xFF", "\xC3\xBF", {"encoding: CP1252 fallback"}},  // one byte is never a mark
      {"\xC4 ", "\xC3\x84 ", {"encoding: CP1252 fallback"}},  // a GBK lead byte, no trail
      // 0x81 is unassigned in CP1252 and incomplete in GBK: only latin1 remains.
      {"\x81", "\xC2\x81", {"encoding: latin1 fallback"}},
      {"\xEF\xBBx", "*", {"encoding: GBK fallback"}},  // EF BB without BF is not a mark
  };
  for (const Row &r : rows) {
    ovplp_clear();
    ASSERT_EQ(decode(r.in), 0);
    if (r.out != "*") {
      EXPECT_EQ(decoded(), r.out);
    }
    EXPECT_EQ(warnings(), r.warns);
    ASSERT_NE(g_ov.utf8, nullptr);
    EXPECT_EQ(g_ov.utf8[g_ov.utf8_len], '\0');
  }
}

TEST_F(OvplpDecode, NullOrEmptyInputGivesEmptyText) {
  ASSERT_EQ(decode_to_utf8(nullptr, 10, "gbk"), 0);
  ASSERT_NE(g_ov.utf8, nullptr);
  EXPECT_EQ(g_ov.utf8_len, 0u);
  EXPECT_STREQ(g_ov.utf8, "");
  ASSERT_EQ(decode_to_utf8("x", 0, "no-such-converter"), 0);
  EXPECT_STREQ(g_ov.utf8, "");
}

TEST_F(OvplpDecode, HintTable) {
  struct Row {
    const char *hint, *name;
  } rows[] = {
      {"utf-8", "UTF-8"},          {"UTF8", "UTF-8"},           {"Utf-16LE", "UTF-16LE"},
      {"utf16le", "UTF-16LE"},     {"UTF-16BE", "UTF-16BE"},    {"utf16be", "UTF-16BE"},
      {"gbk", "GBK"},              {"CP936", "GBK"},            {"gb2312", "GBK"},
      {"GB18030", "GBK"},          {"Big5", "BIG5"},            {"cp1252", "CP1252"},
      {"WINDOWS-1252", "CP1252"},  {"latin1", "ISO-8859-1"},    {"ISO-8859-1", "ISO-8859-1"},
      {"koi8-r", "koi8-r"},        {"utf-8 ", "utf-8 "},        {"windows1252", "windows1252"},
      {"iso8859-1", "iso8859-1"},
  };
  for (const Row &r : rows) EXPECT_STREQ(hint_enc(r.hint), r.name) << r.hint;
  EXPECT_EQ(hint_enc(""), nullptr);
  EXPECT_EQ(hint_enc(nullptr), nullptr);
}

TEST_F(OvplpDecode, Utf8HintForcesNothing) {
  for (const char *hint : {"utf8", "UTF-8", "uTf-8", "", (const char *)nullptr}) {
    ovplp_clear();
    ASSERT_EQ(decode("caf\xE9", hint), 0) << (hint ? hint : "(null)");
    EXPECT_EQ(decoded(), "caf\xC3\xA9");
    EXPECT_EQ(warnings(), (Strings{"encoding: CP1252 fallback"}));
  }
}

TEST_F(OvplpDecode, ForcedHints) {
  std::string high;
  std::string high_utf8;
  for (int c = 0x80; c <= 0xFF; c++) {
    high += (char)c;
    high_utf8 += (char)(0xC0 | (c >> 6));
    high_utf8 += (char)(0x80 | (c & 0x3F));
  }
  ASSERT_EQ(decode(high, "latin1"), 0);
  EXPECT_EQ(decoded(), high_utf8);
  EXPECT_EQ(ovplp_warning_count(), 0);

  ovplp_clear();
  ASSERT_EQ(decode("\xC4\xE3\xBA\xC3", "gb2312"), 0);
  EXPECT_EQ(decoded(), "\xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_EQ(ovplp_warning_count(), 0);

  // A forced converter also runs over valid UTF-8: here it turns it into mojibake.
  ovplp_clear();
  ASSERT_EQ(decode("\xC3\xA9", "cp1252"), 0);
  EXPECT_EQ(decoded(), "\xC3\x83\xC2\xA9");

  // The UTF-8 mark is removed before the forced conversion.
  ovplp_clear();
  ASSERT_EQ(decode("\xEF\xBB\xBF\xE9", "latin1"), 0);
  EXPECT_EQ(decoded(), "\xC3\xA9");
}

TEST_F(OvplpDecode, ForcedConversionFailures) {
  struct Row {
    std::string in;
    const char *hint;
    const char *err;
  } rows[] = {
      {"abc", "no-such-converter", "iconv no-such-converter fail"},
      {"\xFF", "gbk", "iconv GBK fail"},   // invalid GBK
      {"\xC4", "GBK", "iconv GBK fail"},   // incomplete at the end
      {"\x81", "cp1252", "iconv CP1252 fail"},
      {"a", "utf-16le", "iconv UTF-16LE fail"},  // odd length without a mark
  };
  for (const Row &r : rows) {
    ovplp_clear();
    EXPECT_EQ(decode(r.in, r.hint), 1) << r.hint;
    EXPECT_STREQ(ovplp_last_error(), r.err);
    EXPECT_EQ(g_ov.utf8, nullptr);
    EXPECT_EQ(g_ov.utf8_len, 0u);
  }
}

// UTF-16 text keeps its mark in the converter; whether U+FEFF survives is the platform's.
std::string strip_feff(const std::string &s) {
  return s.compare(0, 3, "\xEF\xBB\xBF") == 0 ? s.substr(3) : s;
}

TEST_F(OvplpDecode, Utf16Marks) {
  const std::string le("\xFF\xFE#\0E\0\xAC\x20", 8);
  const std::string be("\xFE\xFF\0#\0E\x20\xAC", 8);
  for (const char *hint : {(const char *)nullptr, "gbk", "latin1", "no-such-converter"}) {
    ovplp_clear();
    ASSERT_EQ(decode(le, hint), 0);
    EXPECT_EQ(strip_feff(decoded()), "#E\xE2\x82\xAC");
    ovplp_clear();
    ASSERT_EQ(decode(be, hint), 0);
    EXPECT_EQ(strip_feff(decoded()), "#E\xE2\x82\xAC");
    EXPECT_EQ(ovplp_warning_count(), 0);
  }

  ovplp_clear();
  EXPECT_EQ(decode(std::string("\xFF\xFE#\0E", 5)), 1);  // odd length
  EXPECT_STREQ(ovplp_last_error(), "utf16le fail");
  EXPECT_EQ(g_ov.utf8, nullptr);
  ovplp_clear();
  EXPECT_EQ(decode(std::string("\xFE\xFF\0#\0", 5)), 1);
  EXPECT_STREQ(ovplp_last_error(), "utf16be fail");
  ovplp_clear();
  EXPECT_EQ(decode(std::string("\xFF\xFE\x00\xD8", 4)), 1);  // a lone high surrogate
  EXPECT_STREQ(ovplp_last_error(), "utf16le fail");

  // The mark alone converts to nothing but (perhaps) U+FEFF.
  ovplp_clear();
  ASSERT_EQ(decode("\xFF\xFE"), 0);
  EXPECT_EQ(strip_feff(decoded()), "");
}

TEST_F(OvplpDecode, StructuralCheck) {
  struct Row {
    std::string s;
    int ok;
  } rows[] = {
      {"", 1},
      {"abc", 1},
      {std::string("\0\0", 2), 1},
      {"\xC3\xA9", 1},
      {"\xC0\x80", 1},                 // overlong forms pass
      {"\xE0\x80\x80", 1},
      {"\xED\xA0\x80", 1},             // encoded surrogate
      {"\xF4\x90\x80\x80", 1},         // above U+10FFFF
      {"\xF7\xBF\xBF\xBF", 1},
      {"\xF8\x88\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\x80", 0},
      {"\xBF", 0},
      {"\xC3", 0},                     // sequence runs past the end
      {"\xE4\xBD", 0},
      {"\xF0\x9F\x98", 0},
      {"\xC3(", 0},
      {"\xE4(\xA0", 0},
      {"\xE4\xBD\xC0", 0},
      {std::string(40, 'a') + "\xC3", 0},   // after a run checked in blocks
      {std::string(40, 'a') + "\xC3\xA9" + std::string(40, 'b'), 1},
      {std::string(31, 'a') + "\x80" + std::string(40, 'b'), 0},
  };
  for (const Row &r : rows) EXPECT_EQ(valid_utf8(r.s.data(), r.s.size()), r.ok) << r.s;
}

// The strict verdict of the check, for each sequence at every offset around the blocks, after
// ASCII or after other multi-byte characters.
TEST_F(OvplpDecode, StrictVerdictAtEveryOffset) {
  static const char *const seqs[] = {
      "\xC3\xA9",         "\xE0\xA0\x80",     "\xED\x9F\xBF",     "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF", "\xE4\xB8\xAD",     "\xC0\x80",         "\xC1\xBF",
      "\xE0\x9F\xBF",     "\xED\xA0\x80",     "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\xF7\xBF\xBF\xBF",
  };
  static const char *const fillers[] = {"a", "\xD0\x9A", "\xE3\x81\x82"};
  int bad = 0;
  std::string first;
  for (const char *seq : seqs)
    for (const char *fill : fillers)
      for (size_t off = 0; off < 40; off++) {
        std::string s;
        while (s.size() < off) s += fill;
        s += seq;
        s += std::string(40 - off, 'b');
        int strict = -1;
        int ok = ovplp::utf8_check(s.data(), s.size(), &strict);
        if ((ok != 1 || strict != (int)strict_utf8(s)) && bad++ == 0) first = s;
      }
  EXPECT_EQ(bad, 0) << "first differing text: " << first;
}

TEST_F(OvplpDecode, ConverterBufferIsTerminated) {
  char *out = nullptr;
  size_t ol = 0;
  ASSERT_EQ(iconv_to_utf8("ISO-8859-1", "a\xE9", 2, &out, &ol), 0);
  EXPECT_EQ(ol, 3u);
  EXPECT_STREQ(out, "a\xC3\xA9");
  free(out);
  out = nullptr;
  EXPECT_EQ(iconv_to_utf8("no-such-converter", "a", 1, &out, &ol), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(iconv_to_utf8("GBK", "\xFF", 1, &out, &ol), -1);
  EXPECT_EQ(out, nullptr);
}

TEST_F(OvplpDecode, ParseReportsConversionFailure) {
  EXPECT_EQ(ovplp_parse_enc("#EXTM3U\n", 8, OVPLP_FMT_AUTO, "no-such-converter"),
            OVPLP_ERR_PARSE);
  EXPECT_STREQ(ovplp_last_error(), "iconv no-such-converter fail");
  EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_M3U);
  EXPECT_EQ(g_ov.utf8, nullptr);
  EXPECT_EQ(ovplp_parse_enc("\xFF\xFE#", 3, OVPLP_FMT_M3U, nullptr), OVPLP_ERR_PARSE);
  EXPECT_STREQ(ovplp_last_error(), "utf16le fail");
}

TEST_F(OvplpDecode, LatinOneListParsesThroughFallback) {
  const std::string text = "#EXTM3U\n#EXTINF:-1,Caf\xE9 TV\nhttp://x/1\n";
  ASSERT_EQ(ovplp_parse(text.data(), text.size(), OVPLP_FMT_AUTO), OVPLP_OK);
  ASSERT_EQ(ovplp_item_count(), 1);
  EXPECT_STREQ(ovplp_item_title(0), "Caf\xC3\xA9 TV");
  EXPECT_EQ(warnings(), (Strings{"encoding: CP1252 fallback"}));
}

}  // namespace
