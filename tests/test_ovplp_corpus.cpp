// Real-world files: every file of the corpus parses to a plausible, stable result, and so do
// its re-encodings (GBK, CP1252, UTF-16 with a mark).
#include <gtest/gtest.h>
#include <iconv.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ovplp_internal.h"
#include "glibc_iconv.h"
#include "test_support.h"

namespace {

using namespace test_support;

// Feeds each readable file of the corpus subfolders to the parser and checks the outcome against
// counts and locations worked out here by a simple line splitter. The subfolder name decides which
// format and result are expected. The parser keeps its result in global state, so items and JSON
// are copied into strings before the next parse replaces them. The later tests re-encode the same
// texts and require the same items or the same decoded text.
struct Sample {
  std::string kind;  // the corpus subfolder: m3u, hls, cue or txt
  std::string name;
  std::string bytes;
};

// A missing root gives an empty list, which the fixture turns into a skip. Plain files beside the
// subfolders and files that cannot be read are left out without a failure.
std::vector<Sample> load_corpus() {
  std::vector<Sample> out;
  const std::string root = OVIPTV_CORPUS_DIR;
  std::vector<std::string> kinds, names;
  if (!list_dir(root, &kinds)) return out;
  for (const std::string &kind : kinds) {
    std::string sub = root + "/" + kind;
    struct stat st;
    if (stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!list_dir(sub, &names)) continue;
    for (const std::string &name : names) {
      Sample s{kind, name, {}};
      if (read_file(sub + "/" + name, &s.bytes)) out.push_back(s);
    }
  }
  return out;
}

// Converts UTF-8 text to `to`; false when some character has no form there.
bool encode(const std::string &in, const char *to, std::string *out) {
  iconv_t cd = glibc_iconv::get().open(to, "UTF-8");
  if (cd == (iconv_t)-1) return false;
  out->assign(in.size() * 4 + 16, '\0');
  char *ip = const_cast<char *>(in.data());
  size_t il = in.size();
  char *op = out->data();
  size_t olen = out->size();
  size_t r = glibc_iconv::get().conv(cd, &ip, &il, &op, &olen);
  glibc_iconv::get().close(cd);
  // iconv returns the number of characters it replaced irreversibly, so anything but 0 means that
  // the text could not come back unchanged.
  if (r == (size_t)-1 || r != 0) return false;  // refuse lossy conversions too
  // olen is the room left over. "hi" to UTF-16LE starts with 2 * 4 + 16 = 24 bytes and leaves 20,
  // so 4 remain.
  out->resize(out->size() - olen);
  return true;
}

// LF, CR and CRLF each end one line, and empty lines are kept because the txt check counts them.
// "a\r\n\nb" gives "a", "" and "b"; a break at the very end adds no further line.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      out.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Uses the parser's own idea of a space, so that both sides agree on which lines are blank. A line
// of spaces only gives an empty string.
std::string trimmed(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && ovplp_is_space((unsigned char)s[a])) a++;
  while (b > a && ovplp_is_space((unsigned char)s[b - 1])) b--;
  return s.substr(a, b - a);
}

// The items as one comparable text.
std::string item_dump() {
  std::string d;
  for (int i = 0; i < ovplp_item_count(); i++) {
    d += ovplp_item_location(i);
    // The separator keeps neighbouring fields apart; without it "ab" + "c" and "a" + "bc" would
    // dump alike.
    d += '\x1f';
    d += ovplp_item_title(i);
    d += '\x1f';
    d += std::to_string(ovplp_item_duration_ms(i));
    for (int n = 0; n < ovplp_item_attr_count(i); n++) {
      d += '\x1f';
      d += ovplp_item_attr_key(i, n);
      d += '=';
      d += g_ov.items[i].attrs[n].val;
    }
    d += '\n';
  }
  return d;
}

// A UTF-8 mark left in place would stick to the first line and be taken for part of its text.
// Input shorter than three bytes simply compares unequal.
std::string body_of(const std::string &bytes) {
  return bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bytes.substr(3) : bytes;
}

// Clears the parser's global state on both sides of a test, so no result leaks between tests. A
// skip in SetUp keeps the body from running with nothing to check.
struct OvplpCorpus : ::testing::Test {
  std::vector<Sample> corpus;
  void SetUp() override {
    ovplp_clear();
    corpus = load_corpus();
    if (corpus.empty()) GTEST_SKIP() << "no corpus at " << OVIPTV_CORPUS_DIR;
  }
  void TearDown() override { ovplp_clear(); }
};

TEST_F(OvplpCorpus, EveryFileGivesAPlausibleResult) {
  for (const Sample &s : corpus) {
    SCOPED_TRACE(s.kind + "/" + s.name);
    int rc = ovplp_parse(s.bytes.data(), s.bytes.size(), OVPLP_FMT_AUTO);
    const std::vector<std::string> lines = lines_of(body_of(s.bytes));
    if (s.kind == "m3u") {
      ASSERT_EQ(rc, OVPLP_OK) << ovplp_last_error();
      EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_M3U);
      // Every non-blank line that is not a directive is one item, in order.
      std::vector<std::string> locs;
      size_t i = 0;
      while (i < lines.size() && trimmed(lines[i]).empty()) i++;
      // The initial i++ passes over the first non-blank line whatever it holds, so the header is
      // never counted as a location.
      for (i++; i < lines.size(); i++) {
        std::string t = trimmed(lines[i]);
        if (!t.empty() && t[0] != '#') locs.push_back(t);
      }
      // Must be fatal: the loop below indexes locs by the parser's item count.
      ASSERT_EQ(ovplp_item_count(), (int)locs.size());
      EXPECT_GT(ovplp_item_count(), 0);
      for (int n = 0; n < ovplp_item_count(); n++) ASSERT_EQ(ovplp_item_location(n), locs[n]);
    } else if (s.kind == "hls") {
      EXPECT_EQ(rc, OVPLP_ERR_NOT_PLAYLIST);
      EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_M3U8_HLS);
      EXPECT_STREQ(ovplp_last_error(), "HLS manifest detected; not parsed as playlist items");
      EXPECT_EQ(ovplp_item_count(), 0);
    } else if (s.kind == "cue") {
      ASSERT_EQ(rc, OVPLP_OK);
      EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_CUE);
      int tracks = 0;
      // TRACK lines may be indented, hence the trimming before the comparison.
      for (const std::string &l : lines) tracks += str_istart(trimmed(l).c_str(), "TRACK ");
      EXPECT_GT(tracks, 0);
      EXPECT_EQ(ovplp_cue_track_count(), tracks);
      EXPECT_EQ(ovplp_item_count(), tracks);
    } else if (s.kind == "txt") {
      ASSERT_EQ(rc, OVPLP_OK);
      EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_STREAMING);
      EXPECT_GT(ovplp_item_count(), 0);
      int dropped = 0;
      for (int i = 0; i < ovplp_warning_count(); i++)
        dropped += strcmp(ovplp_warning(i), "streaming: dropped non-http URL") == 0;
      int blank = 0;
      for (const std::string &l : lines) blank += trimmed(l).empty();
      // Every line is an item, a dropped line or blank (the warnings may have hit their cap).
      if (ovplp_warning_count() < OVPLP_MAX_WARNINGS) {
        // Once the warning list is full, further dropped lines leave no entry to count and the sum
        // would fall short.
        EXPECT_EQ(ovplp_item_count() + dropped + blank, (int)lines.size());
      }
    }
    EXPECT_LE(ovplp_warning_count(), OVPLP_MAX_WARNINGS);
    // An encoding warning comes first in the list, so looking at entry 0 is enough to show that no
    // fallback converter was used.
    EXPECT_EQ(ovplp_warning_count() > 0 && strstr(ovplp_warning(0), "encoding:"), false);
    std::string json = ovplp_result_json();
    EXPECT_NE(json, "{}");
    std::string items = item_dump();
    // A second parse of the same bytes gives the same document.
    ASSERT_EQ(ovplp_parse(s.bytes.data(), s.bytes.size(), OVPLP_FMT_AUTO), rc);
    EXPECT_EQ(json, ovplp_result_json());
    EXPECT_EQ(items, item_dump());
  }
}

TEST_F(OvplpCorpus, LegacyEncodingsGiveTheSameItems) {
  int converted = 0;
  for (const Sample &s : corpus) {
    SCOPED_TRACE(s.kind + "/" + s.name);
    const std::string text = body_of(s.bytes);
    // The return code is ignored because HLS files are refused by design; their dump is empty and
    // must stay empty in the other encodings.
    ovplp_parse(s.bytes.data(), s.bytes.size(), OVPLP_FMT_AUTO);
    const std::string want = item_dump();
    const int want_fmt = ovplp_detected_format();
    // Pure ASCII has the same bytes in GBK, so it needs no fallback and gives no encoding warning.
    bool ascii = valid_utf8(text.data(), text.size()) &&
                 std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });

    std::string gbk;
    // Texts with a character that GBK lacks are passed over, not failed.
    if (encode(text, "GBK", &gbk)) {
      converted++;
      ovplp_parse_enc(gbk.data(), gbk.size(), OVPLP_FMT_AUTO, "gbk");
      EXPECT_EQ(item_dump(), want);
      EXPECT_EQ(ovplp_detected_format(), want_fmt);
      // Without a hint the fallback chain finds GBK first.
      ovplp_parse(gbk.data(), gbk.size(), OVPLP_FMT_AUTO);
      EXPECT_EQ(item_dump(), want);
      if (!ascii) {
        ASSERT_GT(ovplp_warning_count(), 0);
        EXPECT_STREQ(ovplp_warning(0), "encoding: GBK fallback");
      }
    }
    std::string cp;
    if (encode(text, "CP1252", &cp)) {
      converted++;
      ovplp_parse_enc(cp.data(), cp.size(), OVPLP_FMT_AUTO, "windows-1252");
      EXPECT_EQ(item_dump(), want);
      // Without a hint, GBK may claim the bytes first: only check that the result is sound.
      ovplp_parse(cp.data(), cp.size(), OVPLP_FMT_AUTO);
      // In CP1252 "ét" is the bytes E9 74, which also form one valid GBK character, so the items
      // may differ from the original.
      EXPECT_NE(std::string(ovplp_result_json()), "{}");
    }
  }
  // Keeps the test from passing when no file could be encoded at all.
  EXPECT_GT(converted, 0);
}

TEST_F(OvplpCorpus, Utf16WithMarkDecodesToTheSameText) {
  for (const Sample &s : corpus) {
    SCOPED_TRACE(s.kind + "/" + s.name);
    const std::string text = body_of(s.bytes);
    for (const char *enc : {"UTF-16LE", "UTF-16BE"}) {
      std::string u16;
      // UTF-16 can hold every Unicode character, so unlike the legacy encodings a refusal here is
      // a failure.
      ASSERT_TRUE(encode(text, enc, &u16));
      // Converting to a name with a fixed byte order writes no mark, so it is put in front by
      // hand.
      u16.insert(0, strcmp(enc, "UTF-16LE") == 0 ? "\xFF\xFE" : "\xFE\xFF");
      // The hint is wrong on purpose: the mark must win over it.
      int rc = ovplp_parse_enc(u16.data(), u16.size(), OVPLP_FMT_AUTO, "gbk");
      // Other codes may occur, since an HLS manifest is decoded properly and then refused as a
      // playlist.
      ASSERT_NE(rc, OVPLP_ERR_PARSE) << enc;
      std::string got(g_ov.utf8, g_ov.utf8_len);
      if (got.compare(0, 3, "\xEF\xBB\xBF") == 0) got.erase(0, 3);
      EXPECT_EQ(got, text) << enc;
      EXPECT_NE(std::string(ovplp_result_json()), "{}");
      // With an odd byte count the mark cannot be honoured.
      u16.push_back('x');
      // "hi" would now be 2 + 4 + 1 = 7 bytes, which cannot be split into 16-bit units, so the
      // parse has to fail instead of dropping the last byte.
      EXPECT_EQ(ovplp_parse(u16.data(), u16.size(), OVPLP_FMT_AUTO), OVPLP_ERR_PARSE);
    }
  }
}

}  // namespace
