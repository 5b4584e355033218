// Text primitives: the line cursor, the decimal rule, trimming and ASCII case folding.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ovplp_internal.h"

namespace {

// Cuts `text` into lines with the cursor; each line as its C string (so cut at a NUL).
std::vector<std::string> cut_lines(const std::string &text) {
  // The cursor takes writable text, so it works on a private copy. The added NUL lies outside the
  // length given to the cursor and ends a last line that has no terminator of its own.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  lines_t L = {buf.data(), text.size(), 0};
  std::vector<std::string> out;
  char *line;
  while ((line = lines_next(&L)) != nullptr) {
    out.emplace_back(line);
    // Each line uses up at least one byte, so n bytes can never give more than n lines; going past
    // n + 1 turns an endless loop into a failed check.
    if (out.size() > text.size() + 1) break;  // a cursor that stops advancing
  }
  // The cursor must stop exactly at the end, neither short of it nor beyond.
  EXPECT_EQ(L.pos, L.len);
  return out;
}

using Lines = std::vector<std::string>;

// Rows with an embedded NUL pass an explicit length, since a plain literal would be cut at the
// NUL. In "\0\n\0" the byte after the LF still forms a second line, which reads as empty because
// it starts with a NUL.
TEST(OvplpText, LinesSplitOnEveryTerminatorForm) {
  struct Row {
    std::string text;
    Lines lines;
  } rows[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},  // a final terminator adds no empty line
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\n\rb", {"a", "", "b"}},  // LF CR is two terminators
      {"a\r\r\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"\r\n", {""}},
      {"\n\n", {"", ""}},
      {"\r", {""}},
      {"#EXTM3U\r\n\r\nhttp://a\rhttp://b", {"#EXTM3U", "", "http://a", "http://b"}},
      {std::string("ab\0cd\nef", 8), {"ab", "ef"}},  // a NUL does not end the line
      {std::string("\0\n\0", 3), {"", ""}},
      {"0123456789abcdefghijklmnopqrstuvwxyz\n0123456789abcdefghijklmnopqrstuvwxyz\r\n",
       {"0123456789abcdefghijklmnopqrstuvwxyz", "0123456789abcdefghijklmnopqrstuvwxyz"}},
  };
  for (const Row &r : rows) EXPECT_EQ(cut_lines(r.text), r.lines) << "text: " << r.text;
}

// The position after each call is the start of the next line. "ab" plus CR LF moves it to 4, "cd"
// plus LF to 7, the lone CR to 8, and "ef" plus CR to 11, the full length.
TEST(OvplpText, LinesCursorPositionsAfterEachTerminator) {
  char buf[] = "ab\r\ncd\n\ref\r";
  lines_t L = {buf, strlen(buf), 0};
  ASSERT_STREQ(lines_next(&L), "ab");
  EXPECT_EQ(L.pos, 4u);
  ASSERT_STREQ(lines_next(&L), "cd");
  EXPECT_EQ(L.pos, 7u);
  ASSERT_STREQ(lines_next(&L), "");
  EXPECT_EQ(L.pos, 8u);
  ASSERT_STREQ(lines_next(&L), "ef");
  EXPECT_EQ(L.pos, 11u);
  EXPECT_EQ(lines_next(&L), nullptr);
}

TEST(OvplpText, LinesCrLfLookAheadStaysWithinLength) {
  // The LF after the CR lies beyond `len`: the CR alone ends the line.
  char buf[] = "ab\r\nc";
  // A cursor that looked at the LF anyway would move to 4, past its own length of 3.
  lines_t L = {buf, 3, 0};
  ASSERT_STREQ(lines_next(&L), "ab");
  EXPECT_EQ(L.pos, 3u);
  EXPECT_EQ(lines_next(&L), nullptr);
}

TEST(OvplpText, LinesLongLineCrossesScanBlocks) {
  // Terminators at every offset within a 16- and 8-byte block.
  for (size_t n = 0; n < 40; n++) {
    // CRLF is included because the pair can fall across a block boundary and must still count as
    // one terminator.
    for (const char *eol : {"\n", "\r", "\r\n"}) {
      std::string line(n, 'x');
      EXPECT_EQ(cut_lines(line + eol + "y"), (Lines{line, "y"})) << n;
    }
    // A NUL at offset n comes before the LF at n + 3. The scan has to pass over it, or "zz" would
    // show up as a line of its own.
    std::string with_nul(n, 'x');
    with_nul += '\0';
    with_nul += "zz\nq";
    EXPECT_EQ(cut_lines(with_nul), (Lines{std::string(n, 'x'), "q"})) << n;
  }
}

// The result is the offset of the first CR or LF, or the length if there is none. The second
// output is the first NUL before that point, or the same offset when there is none. With 20 q, a
// NUL, 20 r and a CR, the line ends at 41 and the NUL is at 20.
TEST(OvplpText, FindEolReportsTheFirstNul) {
  struct Row {
    std::string s;
    size_t eol, nul;
  } rows[] = {
      {"abc", 3, 3},
      {"abc\ndef", 3, 3},
      {std::string("a\0b\nc", 5), 3, 1},
      {std::string("a\0b\0c", 5), 5, 1},
      {std::string(20, 'q') + std::string("\0", 1) + std::string(20, 'r') + "\r", 41, 20},
      {"\r", 0, 0},
  };
  for (const Row &r : rows) {
    size_t nul = 999;
    EXPECT_EQ(ovplp_find_eol(r.s.data(), r.s.size(), &nul), r.eol);
    EXPECT_EQ(nul, r.nul);
    // The NUL output is optional, and leaving it out must not change the result.
    EXPECT_EQ(ovplp_find_eol(r.s.data(), r.s.size(), nullptr), r.eol);
  }
}

// Nine digits reach at most 999999999, which fits in int32_t, so no input can overflow. Further
// digits are dropped, not rounded or clamped: "2147483648" gives 214748364, yet all ten digits are
// consumed so that parsing resumes after the number.
TEST(OvplpText, DecimalRuleKeepsNineSignificantDigits) {
  struct Row {
    const char *s;
    int32_t value;
    size_t consumed;
  } rows[] = {
      {"", 0, 0},
      {"x1", 0, 0},
      {"-5", 0, 0},  // no sign
      {"+5", 0, 0},
      {"0", 0, 1},
      {"42abc", 42, 2},
      {"10.5", 10, 2},
      {"99999999", 99999999, 8},
      {"999999999", 999999999, 9},
      {"100000000", 100000000, 9},
      {"1000000000", 100000000, 10},  // the tenth digit is consumed, not kept
      {"1234567890123", 123456789, 13},
      {"2147483648", 214748364, 10},
      {"0000000000000012", 12, 16},  // leading zeros are not significant
      {"000000000123456789012", 123456789, 21},
  };
  for (const Row &r : rows) {
    // The call advances this pointer, so r.s stays as the start for measuring what was consumed.
    const char *p = r.s;
    EXPECT_EQ(ovplp::read_decimal(&p), r.value) << r.s;
    EXPECT_EQ((size_t)(p - r.s), r.consumed) << r.s;
  }
}

TEST(OvplpText, WhitespaceIsSpaceAndNineToThirteen) {
  // Covers every byte value, so bytes from 128 up, which occur inside UTF-8 characters, are shown
  // not to be whitespace.
  for (int c = 0; c < 256; c++) {
    bool ws = c == ' ' || (c >= 9 && c <= 13);
    EXPECT_EQ(ovplp_is_space((unsigned char)c) != 0, ws) << c;
  }
}

TEST(OvplpText, TrimCopyAndTrimInPlace) {
  struct Row {
    const char *in, *out;
  } rows[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" \t\r\n\v\fa b\f\v\n\r\t ", "a b"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // NBSP bytes are not whitespace
      {"\x85x", "\x85x"},
  };
  for (const Row &r : rows) {
    // The copy belongs to the caller and is released with free.
    char *c = trim_copy(r.in);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, r.out);
    free(c);
    std::string buf(r.in);
    // The trimmed text must begin at the start of the same buffer, so leading whitespace has to be
    // closed up. The string object keeps its old size, which is why the check reads it as a C
    // string.
    trim_inplace(buf.data());
    EXPECT_STREQ(buf.c_str(), r.out);
  }
  EXPECT_EQ(trim_copy(nullptr), nullptr);
  trim_inplace(nullptr);
}

// The pairs "[" and "{", "@" and "`", and the bytes 0x89 and 0xA9 each differ by 0x20, just like
// "Z" and "z". Folding that flipped this bit without checking for a letter would wrongly call them
// equal.
TEST(OvplpText, CaseFoldingIsAsciiOnly) {
  struct Row {
    const char *a, *b;
    int eq;
  } rows[] = {
      {"tvg-name", "TVG-NAME", 1}, {"", "", 1},          {"a", "", 0},
      {"", "a", 0},                {"abc", "abd", 0},    {"abc", "ab", 0},
      {"\xC3\x89", "\xC3\xA9", 0}, {"[", "{", 0},        {"@", "`", 0},
      {"Z", "z", 1},
  };
  for (const Row &r : rows) EXPECT_EQ(str_ieq(r.a, r.b), r.eq) << r.a << " / " << r.b;
  // Null equals only null; it is not the same as an empty string.
  EXPECT_TRUE(str_ieq(nullptr, nullptr));
  EXPECT_FALSE(str_ieq(nullptr, ""));
  EXPECT_FALSE(str_ieq("", nullptr));

  struct Pfx {
    const char *s, *pfx;
    int yes;
  } pfx[] = {
      {"#extinf:-1", "#EXTINF", 1}, {"#EXTIN", "#EXTINF", 0}, {"abc", "", 1},
      {"", "", 1},                  {"", "a", 0},             {"#EXTGRP:x", "#extgrp:", 1},
  };
  // An empty prefix matches any text, while text shorter than the prefix, such as "#EXTIN", does
  // not match.
  for (const Pfx &r : pfx) EXPECT_EQ(str_istart(r.s, r.pfx), r.yes) << r.s << " / " << r.pfx;
  EXPECT_FALSE(str_istart(nullptr, ""));
  EXPECT_FALSE(str_istart("a", nullptr));
}

TEST(OvplpText, Duplicates) {
  char *d = xstrdup("abc");
  EXPECT_STREQ(d, "abc");
  free(d);
  d = xstrndup("abcdef", 3);
  EXPECT_STREQ(d, "abc");
  free(d);
  // The length rules here, unlike in the standard strndup, which stops at a NUL. All four bytes
  // are copied and a terminator is added, so five bytes are compared with memcmp; a string compare
  // would stop after the "a".
  d = xstrndup("a\0bc", 4);
  EXPECT_EQ(memcmp(d, "a\0bc\0", 5), 0);
  free(d);
  EXPECT_EQ(xstrdup(nullptr), nullptr);
  EXPECT_EQ(xstrndup(nullptr, 3), nullptr);
}

}  // namespace
