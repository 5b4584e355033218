// The decoding order between the UTF-8 check and the fallback chain: the stray-byte mend, the
// declared charset, and the U+FEFF that a UTF-16 conversion leaves. Real corpus files pin where
// the mend stops and the chain starts.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "decode_model.h"
#include "glibc_iconv.h"
#include "ovplp_internal.h"
#include "test_support.h"

namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

std::string decoded() { return std::string(g_ov.utf8 ? g_ov.utf8 : "", g_ov.utf8_len); }

std::string rep(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

const std::string e_acute = "\xC3\xA9";  // é in UTF-8
const std::string mend1 = "encoding: UTF-8 with 1 stray bytes read as CP1252";

struct DecodeOrder : ParserTest {};

TEST_F(DecodeOrder, StrayByteMendAndItsBoundary) {
  struct Row {
    std::string in, out;
    Strings warns;
  } rows[] = {
      {rep(e_acute, 4) + "\xE9", rep(e_acute, 5), {mend1}},  // exactly four to one
      {rep(e_acute, 8) + "\xE9 \xF3", rep(e_acute, 9) + " \xC3\xB3",
       {"encoding: UTF-8 with 2 stray bytes read as CP1252"}},
      // Three to one is below the ratio: the chain takes the whole text (GBK refuses the lone
      // E9 at the end, CP1252 reads every byte).
      {rep(e_acute, 3) + "\xE9", rep("\xC3\x83\xC2\xA9", 3) + "\xC3\xA9",
       {"encoding: CP1252 fallback"}},
      {"caf\xE9", "caf\xC3\xA9", {"encoding: CP1252 fallback"}},  // no valid sequence at all
      // CP1252's euro and quote; the five bytes CP1252 leaves out read as latin1.
      {rep(e_acute, 12) + "\x80\x93\x81", rep(e_acute, 12) + "\xE2\x82\xAC\xE2\x80\x9C\xC2\x81",
       {"encoding: UTF-8 with 3 stray bytes read as CP1252"}},
      {rep(e_acute, 4) + "\x9D", rep(e_acute, 4) + "\xC2\x9D", {mend1}},
      // A sequence cut by the end of the text: its lead and its continuation are both stray.
      {rep(e_acute, 8) + "\xE2\x82", rep(e_acute, 8) + "\xC3\xA2\xE2\x80\x9A",
       {"encoding: UTF-8 with 2 stray bytes read as CP1252"}},
      //                    ^ C3 before '(' fails its sequence; '(' stays ASCII
      {rep(e_acute, 4) + "\xC3(", rep(e_acute, 4) + "\xC3\x83(", {mend1}},
      // Overlong forms and surrogates pass the structural check, so they count and stay.
      {rep("\xC0\x80\xED\xA0\x80", 2) + "\xE9", rep("\xC0\x80\xED\xA0\x80", 2) + "\xC3\xA9",
       {mend1}},
  };
  for (const Row &r : rows) {
    ovplp_clear();
    ASSERT_EQ(decode_to_utf8(r.in.data(), r.in.size(), nullptr), 0);
    EXPECT_EQ(decoded(), r.out) << r.in;
    EXPECT_EQ(warnings(), r.warns) << r.in;
    // The model of the tests agrees on every row.
    std::string m;
    size_t strays = 0;
    bool mended = decode_model::stray_mend(r.in, &m, &strays);
    EXPECT_EQ(mended, warnings()[0].rfind("encoding: UTF-8 with", 0) == 0) << r.in;
    if (mended) {
      EXPECT_EQ(m, decoded());
      EXPECT_EQ(decode_model::mend_warning(strays), warnings()[0]);
    }
  }
}

TEST_F(DecodeOrder, AHintKeepsItsMeaning) {
  const std::string mixed = rep(e_acute, 4) + "\xE9";
  ASSERT_EQ(decode_to_utf8(mixed.data(), mixed.size(), "latin1"), 0);
  EXPECT_EQ(decoded(), rep("\xC3\x83\xC2\xA9", 4) + "\xC3\xA9");
  EXPECT_EQ(warnings(), Strings{});
  ovplp_clear();
  ASSERT_EQ(decode_to_utf8(mixed.data(), mixed.size(), "UTF-8"), 0);  // forces nothing
  EXPECT_EQ(decoded(), rep(e_acute, 5));
  EXPECT_EQ(warnings(), Strings{mend1});
  ovplp_clear();
  ASSERT_EQ(decode_to_utf8(mixed.data(), mixed.size(), "gbk"), 1);  // E9 alone is no GBK
  EXPECT_STREQ(ovplp_last_error(), "iconv GBK fail");
}

std::string utf16(const std::string &utf8, const char *order) {
  std::string out;
  EXPECT_TRUE(glibc_iconv::from_utf8(order, utf8, &out));
  return out;
}

TEST_F(DecodeOrder, Utf16MarkLeavesNoFeff) {
  const std::string text = "#EXTM3U\n#EXTINF:-1 group-title=\"\xE6\x96\xB0\xE9\x97\xBB\",CCTV\nhttp://a/\n";
  for (const char *order : {"UTF-16LE", "UTF-16BE"}) {
    std::string mark = std::string(order) == "UTF-16LE" ? "\xFF\xFE" : "\xFE\xFF";
    std::string body = mark + utf16(text, order);
    ASSERT_EQ(ovplp_parse(body.data(), body.size(), OVPLP_FMT_AUTO), OVPLP_OK) << order;
    EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_M3U);
    EXPECT_EQ(decoded(), text);
    ASSERT_EQ(ovplp_item_count(), 1);
    EXPECT_STREQ(ovplp_item_attr(0, "group-title"), "\xE6\x96\xB0\xE9\x97\xBB");
    // Only the mark goes: a second U+FEFF is text.
    body = mark + mark + utf16("x", order);
    ASSERT_EQ(decode_to_utf8(body.data(), body.size(), nullptr), 0);
    EXPECT_EQ(decoded(), "\xEF\xBB\xBFx") << order;
    body = mark;
    ASSERT_EQ(decode_to_utf8(body.data(), body.size(), nullptr), 0);
    EXPECT_EQ(decoded(), "");
    EXPECT_EQ(g_ov.utf8[0], '\0');
  }
}

bool platform_opens(const char *name) {
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == (iconv_t)-1) return false;
  iconv_close(cd);
  return true;
}

TEST_F(DecodeOrder, DeclaredCharset) {
  const std::string pervy = "\xCF\xE5\xF0\xE2\xFB\xE9";  // "Первый" in CP1251
  const std::string pervy8 = "\xD0\x9F\xD0\xB5\xD1\x80\xD0\xB2\xD1\x8B\xD0\xB9";
  std::string chain;  // GBK refuses FB E9, CP1252 takes it
  ASSERT_FALSE(glibc_iconv::to_utf8("GBK", pervy, &chain));
  ASSERT_TRUE(glibc_iconv::to_utf8("CP1252", pervy, &chain));
  const std::string cp1251 = "encoding: CP1251 from Content-Type";
  struct Row {
    std::string in;
    const char *charset;
    std::string out;
    Strings warns;
  } rows[] = {
      {pervy, "windows-1251", pervy8, {cp1251}},
      {pervy, "CP1251", pervy8, {cp1251}},
      {pervy, "Windows-1251", pervy8, {cp1251}},
      {pervy, "latin1", "\xC3\x8F\xC3\xA5\xC3\xB0\xC3\xA2\xC3\xBB\xC3\xA9",
       {"encoding: ISO-8859-1 from Content-Type"}},
      // Labels that name UTF-8, name nothing, or cannot convert leave the text to the chain.
      {pervy, "utf-8", chain, {"encoding: CP1252 fallback"}},
      {pervy, "UTF8", chain, {"encoding: CP1252 fallback"}},
      {pervy, "", chain, {"encoding: CP1252 fallback"}},
      {pervy, nullptr, chain, {"encoding: CP1252 fallback"}},
      {pervy, "no-such-charset", chain, {"encoding: CP1252 fallback"}},
      {"abc\xFF", "gbk", "abc\xC3\xBF", {"encoding: CP1252 fallback"}},
      // Valid UTF-8 is never converted because of a label.
      {pervy8, "ISO-8859-1", pervy8, {}},
      // The mend comes first; a UTF-16 mark before everything.
      {rep(e_acute, 4) + "\xE9", "windows-1251", rep(e_acute, 5), {mend1}},
      {"\xFF\xFE" "a\0", "windows-1251", "a", {}},
  };
  rows[12].in = std::string("\xFF\xFE" "a\0", 4);
  for (const Row &r : rows) {
    ovplp_clear();
    ASSERT_EQ(ovplp::decode_borrow(r.in.c_str(), r.in.size(), r.charset), 0);
    EXPECT_EQ(decoded(), r.out) << (r.charset ? r.charset : "(null)");
    EXPECT_EQ(warnings(), r.warns) << (r.charset ? r.charset : "(null)");
  }
  // A charset outside the built-in set is the platform's: glibc converts it, bionic does not.
  ovplp_clear();
  const std::string koi = "\xF0\xC5\xD2\xD7\xD9\xCA";  // "Первый" in KOI8-R
  ASSERT_EQ(ovplp::decode_borrow(koi.c_str(), koi.size(), "KOI8-R"), 0);
  if (platform_opens("KOI8-R")) {
    EXPECT_EQ(decoded(), pervy8);
    EXPECT_EQ(warnings(), Strings{"encoding: KOI8-R from Content-Type"});
  } else {
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].find("from Content-Type"), std::string::npos);
  }
}

// ---- real playlists -------------------------------------------------------------------------

std::string corpus_file(const std::string &name) {
  return read_file(corpus_dir("m3u") + "/" + name);
}

std::vector<std::string> titles() {
  std::vector<std::string> t;
  for (int i = 0; i < ovplp_item_count(); i++) t.push_back(ovplp_item_title(i));
  return t;
}

// Tests of the real corpus: ctest runs them on their own and reports them skipped without it.
using DecodeOrderCorpus = DecodeOrder;

TEST_F(DecodeOrderCorpus, UtfListWithOneCp1252EntryKeepsItsNames) {
  const std::string orig = corpus_file("smolnp_IPTVmini.m3u");
  if (orig.empty()) GTEST_SKIP() << "no corpus at " << corpus_dir("m3u");
  ASSERT_EQ(ovplp_parse(orig.data(), orig.size(), OVPLP_FMT_AUTO), OVPLP_OK);
  std::vector<std::string> want = titles();
  want.push_back("Televisi\xC3\xB3n");
  Strings want_warns = warnings();
  want_warns.insert(want_warns.begin(), mend1);
  std::string mixed = orig + "#EXTINF:-1,Televisi\xF3n\nhttp://example.com/tv\n";
  ASSERT_EQ(ovplp_parse(mixed.data(), mixed.size(), OVPLP_FMT_AUTO), OVPLP_OK);
  EXPECT_EQ(titles(), want);
  EXPECT_EQ(warnings(), want_warns);
}

TEST_F(DecodeOrderCorpus, OneStrayByteChangesOnlyItself) {
  const std::string orig = corpus_file("iptv-org_index.category.m3u");
  if (orig.empty()) GTEST_SKIP() << "no corpus at " << corpus_dir("m3u");
  size_t at = orig.find("\n#EXTINF", orig.size() / 2);
  ASSERT_NE(at, std::string::npos);
  std::string mixed = orig.substr(0, at) + "\xE9" + orig.substr(at);
  ASSERT_EQ(decode_to_utf8(mixed.data(), mixed.size(), nullptr), 0);
  EXPECT_EQ(decoded(), orig.substr(0, at) + e_acute + orig.substr(at));
  EXPECT_EQ(warnings(), Strings{mend1});
}

// Whole legacy files are far below the mend's ratio (the densest, Cyrillic in GBK, has fewer
// than one valid UTF-8 sequence per stray byte): the chain decides them, as before.
TEST_F(DecodeOrderCorpus, LegacyFilesGoThroughTheChain) {
  struct Row {
    const char *file, *encoding, *warning;
  } rows[] = {
      {"iptv-org_streams_es.m3u", "CP1252", "encoding: CP1252 fallback"},
      {"iptv-org_streams_es.m3u", "ISO-8859-1", "encoding: CP1252 fallback"},
      {"iptv-org_streams_us_pluto.m3u", "CP1252", "encoding: CP1252 fallback"},
      {"smolnp_IPTVmini.m3u", "GBK", "encoding: GBK fallback"},
      // Without its charset a Russian list is still garbled, as written: GBK refuses it and
      // CP1252 reads every byte.
      {"smolnp_IPTVmini.m3u", "CP1251", "encoding: CP1252 fallback"},
  };
  for (const Row &r : rows) {
    const std::string orig = corpus_file(r.file);
    if (orig.empty()) GTEST_SKIP() << "no corpus at " << corpus_dir("m3u");
    std::string legacy, want;
    ASSERT_TRUE(glibc_iconv::from_utf8(r.encoding, orig, &legacy)) << r.file;
    ASSERT_EQ(decode_to_utf8(legacy.data(), legacy.size(), nullptr), 0);
    EXPECT_EQ(warnings(), Strings{r.warning}) << r.file << " " << r.encoding;
    std::string m;
    size_t strays = 0;
    EXPECT_FALSE(decode_model::stray_mend(legacy, &m, &strays)) << r.file;
    ovplp_clear();
  }
}

}  // namespace
