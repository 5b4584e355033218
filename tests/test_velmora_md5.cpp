// MD5 digests against RFC 1321's test suite, fed whole and in pieces.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "md5.h"

namespace {

std::string hex(const unsigned char d[16]) {
  char s[33];
  for (int i = 0; i < 16; i++) snprintf(s + 2 * i, 3, "%02x", d[i]);
  return s;
}

std::string md5_whole(const std::string &m) {
  unsigned char d[16];
  velmora_md5(m.data(), m.size(), d);
  return hex(d);
}

std::string md5_pieces(const std::string &m, size_t step) {
  velmora_md5_ctx c;
  velmora_md5_init(&c);
  for (size_t off = 0; off < m.size(); off += step) {
    size_t k = m.size() - off < step ? m.size() - off : step;
    velmora_md5_update(&c, m.data() + off, k);
    velmora_md5_update(&c, m.data(), 0);  // empty pieces change nothing
  }
  unsigned char d[16];
  velmora_md5_final(&c, d);
  return hex(d);
}

struct Vector {
  const char *msg;
  const char *digest;
};

// RFC 1321, appendix A.5.
const Vector kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(VelmoraMd5, ReproducesTheRfcSuite) {
  for (const Vector &v : kSuite) EXPECT_EQ(v.digest, md5_whole(v.msg)) << '"' << v.msg << '"';
}

TEST(VelmoraMd5, PiecesOfAnySizeGiveTheSameDigest) {
  for (const Vector &v : kSuite) {
    for (size_t step : {1, 7, 63, 64, 65, 1000})
      EXPECT_EQ(v.digest, md5_pieces(v.msg, step)) << '"' << v.msg << "\" step " << step;
  }
}

TEST(VelmoraMd5, PaddingBoundaries) {
  // Lengths around the 56-byte mark and the block size, checked against digests computed
  // independently (coreutils md5sum) over runs of 'a'.
  struct Row {
    size_t n;
    const char *digest;
  } rows[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},   // one final block
      {56, "3b0c8ac703f828b04c6c197006d17218"},   // padding spills into a second block
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},   // a whole block, then the padding block
      {65, "c743a45e0d2e6a95cb859adae0248435"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
  };
  for (const Row &r : rows) {
    std::string m(r.n, 'a');
    EXPECT_EQ(r.digest, md5_whole(m)) << r.n;
    EXPECT_EQ(r.digest, md5_pieces(m, 13)) << r.n;
  }
}

TEST(VelmoraMd5, ContextCountsBytesAndKeepsThePartialBlock) {
  velmora_md5_ctx c;
  velmora_md5_init(&c);
  EXPECT_EQ(0x67452301u, c.a);
  EXPECT_EQ(0xefcdab89u, c.b);
  EXPECT_EQ(0x98badcfeu, c.c);
  EXPECT_EQ(0x10325476u, c.d);
  std::string m(70, 'q');
  velmora_md5_update(&c, m.data(), m.size());
  EXPECT_EQ(70u, c.len);
  EXPECT_EQ(6u, c.buflen);
  unsigned char d[16];
  velmora_md5_final(&c, d);
  EXPECT_EQ(0u, c.buflen);
  // Re-initialised, the same context gives the same digest again.
  velmora_md5_init(&c);
  velmora_md5_update(&c, m.data(), m.size());
  unsigned char e[16];
  velmora_md5_final(&c, e);
  EXPECT_EQ(hex(d), hex(e));
  EXPECT_EQ(hex(d), md5_whole(m));
}

}  // namespace
