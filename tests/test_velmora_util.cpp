// Byte buffer, string copies, method check, header lines and collected-header lookup.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "velmora-http-exports.h"

namespace {

struct Buf {
  velmora_buf b{nullptr, 0, 0};
  ~Buf() { velmora_buf_free(&b); }
};

TEST(VelmoraBuf, GrowsFrom64ByDoublingAndStaysTerminated) {
  struct Row {
    size_t len;
    size_t cap;
  } rows[] = {
      {0, 64},    // an empty append still allocates
      {1, 64},
      {63, 64},   // the terminator takes the 64th byte
      {64, 128},
      {100, 128},
      {128, 256},
  };
  for (const Row &r : rows) {
    Buf b;
    std::string data(r.len, 'x');
    ASSERT_EQ(0, velmora_buf_add(&b.b, data.data(), r.len)) << r.len;
    EXPECT_EQ(r.cap, b.b.cap) << r.len;
    EXPECT_EQ(r.len, b.b.n);
    ASSERT_NE(nullptr, b.b.p);
    EXPECT_EQ(0, b.b.p[r.len]);
    EXPECT_EQ(data, std::string((const char *)b.b.p));
  }
}

TEST(VelmoraBuf, AppendsInPiecesAndFrees) {
  Buf b;
  ASSERT_EQ(0, velmora_buf_adds(&b.b, "ab"));
  ASSERT_EQ(0, velmora_buf_addc(&b.b, 0));
  ASSERT_EQ(0, velmora_buf_addc(&b.b, 0xff));
  ASSERT_EQ(0, velmora_buf_add(&b.b, "cd", 2));
  ASSERT_EQ(6u, b.b.n);
  EXPECT_EQ(0, memcmp(b.b.p, "ab\0\xff" "cd", 7));
  // Crossing the first capacity keeps the earlier bytes.
  std::string big(200, 'z');
  ASSERT_EQ(0, velmora_buf_adds(&b.b, big.c_str()));
  EXPECT_EQ(206u, b.b.n);
  EXPECT_EQ(256u, b.b.cap);
  EXPECT_EQ(0, memcmp(b.b.p, "ab\0\xff" "cd", 6));
  velmora_buf_free(&b.b);
  EXPECT_EQ(nullptr, b.b.p);
  EXPECT_EQ(0u, b.b.n);
  EXPECT_EQ(0u, b.b.cap);
  velmora_buf_free(&b.b);  // twice is harmless
}

TEST(VelmoraBuf, OverflowFailsAndLeavesTheBufferAlone) {
  unsigned char dummy[1];
  // The length itself overflows n + len + 1.
  velmora_buf b{dummy, SIZE_MAX - 1, SIZE_MAX};
  EXPECT_EQ(-1, velmora_buf_add(&b, "x", 1));
  EXPECT_EQ(dummy, b.p);
  EXPECT_EQ(SIZE_MAX - 1, b.n);
  // The capacity already has its top bit set and cannot double.
  size_t top = SIZE_MAX / 2 + 1;
  velmora_buf c{dummy, top - 1, top};
  EXPECT_EQ(-1, velmora_buf_add(&c, "x", 1));
  EXPECT_EQ(top, c.cap);
  EXPECT_EQ(top - 1, c.n);
  // Bad arguments.
  Buf e;
  EXPECT_EQ(-1, velmora_buf_add(&e.b, nullptr, 3));
  EXPECT_EQ(-1, velmora_buf_adds(&e.b, nullptr));
  EXPECT_EQ(-1, velmora_buf_add(nullptr, "x", 1));
  EXPECT_EQ(nullptr, e.b.p);
}

TEST(VelmoraStrings, CopiesExactBytes) {
  char *a = velmora_strndup("a\0b\0c", 4);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0, memcmp(a, "a\0b\0", 5));
  free(a);
  char *e = velmora_strndup("xyz", 0);
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("", e);
  free(e);
  char *s = velmora_strdup("hello");
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("hello", s);
  free(s);
  EXPECT_EQ(nullptr, velmora_strdup(nullptr));
}

TEST(VelmoraMethod, AcceptsTokensOfOneTo32Characters) {
  struct Row {
    const char *m;
    int ok;
  } rows[] = {
      {"GET", 1},
      {"get", 1},
      {"PROPFIND", 1},
      {"X!#$%&'*+-.^_`|~9", 1},
      {"A", 1},
      {"", 0},
      {"GE T", 0},
      {"GET(", 0},
      {"GET\r", 0},
      {"G\xc3\xa9T", 0},  // non-ASCII
      {"GET:", 0},
      {"\"GET\"", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(r.ok, velmora_method_ok(r.m)) << r.m;
  EXPECT_EQ(1, velmora_method_ok(std::string(32, 'M').c_str()));
  EXPECT_EQ(0, velmora_method_ok(std::string(33, 'M').c_str()));
  EXPECT_EQ(0, velmora_method_ok(nullptr));
}

TEST(VelmoraHeaderLine, BuildsOrRefuses) {
  struct Row {
    const char *name;
    const char *value;
    size_t size;
    const char *want;  // NULL: refused
  } rows[] = {
      {"Accept", "text/plain", 64, "Accept: text/plain"},
      {"X-Empty", "", 64, "X-Empty: "},
      {"X-Null", nullptr, 64, "X-Null: "},
      {"X-Utf8", "caf\xc3\xa9", 64, "X-Utf8: caf\xc3\xa9"},
      {"X-Tab", "a\tb", 64, nullptr},
      {"X-CR", "a\rb", 64, nullptr},
      {"X-LF", "a\nX-Evil: 1", 64, nullptr},
      {"X-Del", "a\x7f", 64, nullptr},
      {"X-Ctl", "\x01", 64, nullptr},
      {"Bad Name", "v", 64, nullptr},
      {"Bad:Name", "v", 64, nullptr},
      {"", "v", 64, nullptr},
      {"A", "", 3, nullptr},   // below 4 bytes
      {"A", "", 4, "A: "},     // exactly fits with its terminator
      {"A", "b", 4, nullptr},  // would be cut
  };
  for (const Row &r : rows) {
    char out[64];
    int rc = velmora_header_line(r.name, r.value, out, r.size);
    if (r.want) {
      EXPECT_EQ(0, rc) << r.name;
      EXPECT_STREQ(r.want, out) << r.name;
    } else {
      EXPECT_EQ(-1, rc) << r.name;
    }
  }
  char out[8];
  EXPECT_EQ(-1, velmora_header_line(nullptr, "v", out, sizeof out));
  EXPECT_EQ(-1, velmora_header_line("A", "v", nullptr, 8));
}

TEST(VelmoraHeaderLine, LineMustFitBelowTheBufferSize) {
  // "User-Agent: " is 12 characters; a 64-byte buffer holds lines of up to 63.
  char out[64];
  std::string v51(51, 'u'), v52(52, 'u');
  ASSERT_EQ(0, velmora_header_line("User-Agent", v51.c_str(), out, sizeof out));
  EXPECT_EQ(63u, strlen(out));
  EXPECT_EQ(-1, velmora_header_line("User-Agent", v52.c_str(), out, sizeof out));
}

TEST(VelmoraHdrsGet, MatchesWholeNamesWithoutCase) {
  Buf h;
  const char pairs[] = "Content-Type\0text/plain\0Location\0/a\0location\0/b\0Loc\0/c\0Empty\0";
  ASSERT_EQ(0, velmora_buf_add(&h.b, pairs, sizeof pairs));  // last pair: "Empty" = ""
  struct Row {
    const char *name;
    const char *want;
  } rows[] = {
      {"location", "/a"},  // first match wins
      {"LOCATION", "/a"},
      {"Loc", "/c"},  // not the longer names that start with it
      {"content-type", "text/plain"},
      {"Empty", ""},
      {"Content", nullptr},
      {"Location2", nullptr},
      {"", nullptr},
  };
  for (const Row &r : rows) {
    const char *v = velmora_hdrs_get(&h.b, r.name);
    if (r.want) {
      ASSERT_NE(nullptr, v) << r.name;
      EXPECT_STREQ(r.want, v) << r.name;
    } else {
      EXPECT_EQ(nullptr, v) << r.name;
    }
  }
  EXPECT_EQ(nullptr, velmora_hdrs_get(&h.b, nullptr));
  EXPECT_EQ(nullptr, velmora_hdrs_get(nullptr, "a"));
  velmora_buf empty{nullptr, 0, 0};
  EXPECT_EQ(nullptr, velmora_hdrs_get(&empty, "a"));
}

TEST(VelmoraHdrsGet, StaysInsideAViewWithoutSpareTerminator) {
  // A caller's fixed array, full to the last byte, seen as a buffer: no byte past n is read,
  // and a pair cut at the end is not returned.
  char arr[8];
  memcpy(arr, "A\0xy\0Bzz", 8);
  velmora_buf v{(unsigned char *)arr, 8, 8};
  ASSERT_NE(nullptr, velmora_hdrs_get(&v, "a"));
  EXPECT_STREQ("xy", velmora_hdrs_get(&v, "a"));
  EXPECT_EQ(nullptr, velmora_hdrs_get(&v, "Bzz"));
  velmora_buf w{(unsigned char *)arr, 3, 8};  // value cut by n
  EXPECT_EQ(nullptr, velmora_hdrs_get(&w, "A"));
}

}  // namespace
