// The built-in converters against glibc's iconv: every byte and every byte pair, incomplete
// sequences at the end and random mixed texts, results and refusals alike; and the bionic-like
// stand-in that the suite's second run preloads.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "glibc_iconv.h"
#include "ovplp_internal.h"

namespace {

const char *const k_names[] = {"GBK", "BIG5", "CP1252", "ISO-8859-1", "CP1251"};

// The built-in converter's answer: false when it refuses the text.
bool builtin(const char *name, const std::string &in, std::string *out) {
  char *o = nullptr;
  size_t ol = 0;
  int r = ovplp_builtin_to_utf8(ovplp_builtin_charset(name), in.data(), in.size(), &o, &ol);
  if (r != 0) return false;
  EXPECT_EQ(o[ol], '\0');
  out->assign(o, ol);
  free(o);
  return true;
}

std::string hex(const std::string &s) {
  static const char d[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
    h += ' ';
  }
  return h;
}

// Same acceptance and the same text; returns whether glibc accepted. Reports at most a few
// differences per table so that a broken table does not flood the log.
bool agree(const char *name, const std::string &in, int *faults) {
  std::string want, got;
  bool ok_want = glibc_iconv::to_utf8(name, in, &want);
  bool ok_got = builtin(name, in, &got);
  if (ok_want != ok_got || (ok_want && want != got)) {
    if ((*faults)++ < 8)
      ADD_FAILURE() << name << " [" << hex(in) << "]: glibc "
                    << (ok_want ? hex(want) : "refuses") << ", built-in "
                    << (ok_got ? hex(got) : "refuses");
  }
  return ok_want;
}

TEST(OvplpCharset, EveryByteAndPairAsGlibc) {
  for (const char *name : k_names) {
    int faults = 0, accepted = 0;
    for (int a = 0; a < 256; a++) {
      std::string one(1, (char)a);
      accepted += agree(name, one, &faults);
      agree(name, "x" + one, &faults);  // a lead byte at the end is incomplete
      for (int b = 0; b < 256; b++) {
        std::string two{(char)a, (char)b};
        if (agree(name, two, &faults)) agree(name, two + "\xA1", &faults);
      }
    }
    EXPECT_EQ(faults, 0) << name;
    EXPECT_GT(accepted, 128) << name << ": the table refuses nearly everything";
  }
}

TEST(OvplpCharset, OneByteTablesRefuseWhatGlibcRefuses) {
  struct Row {
    const char *name;
    std::vector<int> refused;
  } rows[] = {
      {"CP1252", {0x81, 0x8D, 0x8F, 0x90, 0x9D}},
      {"ISO-8859-1", {}},
      {"CP1251", {0x98}},
  };
  for (const Row &r : rows) {
    std::vector<int> refused;
    std::string out;
    for (int b = 0x80; b < 256; b++)
      if (!builtin(r.name, std::string(1, (char)b), &out)) refused.push_back(b);
    EXPECT_EQ(refused, r.refused) << r.name;
  }
}

// Texts made mostly of characters the encoding accepts (taken from glibc), with ASCII, line
// breaks, NULs and now and then a random byte, so that both outcomes occur often.
TEST(OvplpCharset, RandomMixedTextsAsGlibc) {
  std::mt19937 rng(20261225);
  for (const char *name : k_names) {
    std::vector<std::string> chars;
    for (int a = 0x80; a < 256; a++) {
      std::string s, one(1, (char)a);
      if (glibc_iconv::to_utf8(name, one, &s)) chars.push_back(one);
      for (int b = 0x40; b < 256; b++)
        if (glibc_iconv::to_utf8(name, std::string{(char)a, (char)b}, &s))
          chars.push_back(std::string{(char)a, (char)b});
    }
    ASSERT_FALSE(chars.empty()) << name;
    int faults = 0, accepted = 0;
    const int texts = 3000;
    for (int t = 0; t < texts; t++) {
      std::string in;
      int n = (int)(rng() % 200);
      for (int k = 0; k < n; k++) {
        unsigned pick = rng() % 100;
        if (pick < 60)
          in += chars[rng() % chars.size()];
        else if (pick < 90)
          in += (char)(0x20 + rng() % 0x5F);
        else if (pick < 96)
          in += "\r\n"[rng() % 2];
        else if (pick < 97)
          in += '\0';
        else if (t % 2)
          in += (char)(rng() % 256);
      }
      accepted += agree(name, in, &faults);
    }
    EXPECT_EQ(faults, 0) << name;
    EXPECT_GT(accepted, texts / 4) << name;
    if (strcmp(name, "ISO-8859-1") != 0) {
      EXPECT_LT(accepted, texts) << name;  // latin1 accepts every text
    }
  }
}

TEST(OvplpCharset, Names) {
  for (const char *name : k_names) EXPECT_GE(ovplp_builtin_charset(name), 0) << name;
  EXPECT_EQ(ovplp_builtin_charset("gbk"), ovplp_builtin_charset("GBK"));
  EXPECT_NE(ovplp_builtin_charset("GBK"), ovplp_builtin_charset("BIG5"));
  for (const char *name : {"UTF-8", "KOI8-R", "CP1250", "GB18030", "ISO-8859-5", "GBK ", ""})
    EXPECT_EQ(ovplp_builtin_charset(name), -1) << name;
  EXPECT_EQ(ovplp_builtin_charset(nullptr), -1);
  char *o = nullptr;
  size_t ol = 0;
  EXPECT_EQ(ovplp_builtin_to_utf8(-1, "a", 1, &o, &ol), -1);
  EXPECT_EQ(ovplp_builtin_to_utf8(99, "a", 1, &o, &ol), -1);
  EXPECT_EQ(o, nullptr);
}

// A name glibc knows for one of the built-in charsets is known to the built-in set too, with
// glibc's text; a spelling glibc refuses is refused by both, so the targets agree either way.
TEST(OvplpCharset, GlibcAliasesOfTheBuiltInSet) {
  std::string high;
  for (int c = 0x80; c < 0x100; c++) high += (char)c;
  const std::string texts[] = {high, "\xC4\xE3\xBA\xC3", "\xA4\xA4\xA4\xE5", "\x81\x40"};
  for (const char *name : {"cp936", "MS936", "windows-936", "GB13000", "big-5", "BIG-FIVE",
                           "bigfive", "CN-BIG5", "CP950", "ms-ansi", "windows-1252", "8859_1",
                           "CP819", "csISOLatin1", "IBM819", "ISO-IR-100", "iso8859-1",
                           "ISO88591", "ISO_8859-1", "ISO_8859-1:1987", "l1", "latin1",
                           "OSF00010001", "MS-CYRL", "WINDOWS-1251"}) {
    ASSERT_GE(ovplp_builtin_charset(name), 0) << name;
    for (const std::string &in : texts) {
      std::string want, got;
      bool ok_want = glibc_iconv::to_utf8(name, in, &want);
      ASSERT_EQ(builtin(name, in, &got), ok_want) << name << " [" << hex(in) << "]";
      if (ok_want) {
        EXPECT_EQ(got, want) << name << " [" << hex(in) << "]";
      }
    }
  }
  std::string out;
  for (const char *name : {"latin-1", "x-gbk", "cp-1252", "windows1252", "ISO8859_1", "big_5"}) {
    EXPECT_EQ(ovplp_builtin_charset(name), -1) << name;
    EXPECT_FALSE(glibc_iconv::to_utf8(name, "a", &out)) << name;
  }
}

// Through the engine's converter entry, whichever converter serves the name in this run (the
// platform's under glibc, the built-in one under the stand-in), the answer is glibc's.
TEST(OvplpCharset, EngineConversionAgreesInEitherMode) {
  const std::string texts[] = {"caf\xE9", "\xC4\xE3\xBA\xC3", "\xA4\xA4\xA4\xE5",
                               "\xCF\xF0\xE0\xE2\xE4\xE0", "\x80\x81\x98", "ok", "\xC4"};
  std::vector<const char *> names(std::begin(k_names), std::end(k_names));
  names.insert(names.end(), {"latin1", "iso8859-1", "ms-cyrl", "CP950", "MS936", "latin-1"});
  for (const char *name : names)
    for (const std::string &in : texts) {
      std::string want;
      bool ok = glibc_iconv::to_utf8(name, in, &want);
      char *o = nullptr;
      size_t ol = 0;
      int r = iconv_to_utf8(name, in.data(), in.size(), &o, &ol);
      ASSERT_EQ(r == 0, ok) << name << " [" << hex(in) << "]";
      if (ok) {
        EXPECT_EQ(std::string(o, ol), want) << name;
      }
      free(o);
    }
}

TEST(OvplpCharset, ThisRunUsesTheConverterItSays) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  bool standin = getenv("OVIPTV_ICONV_STANDIN") != nullptr;
  EXPECT_EQ(cd == (iconv_t)-1, standin)
      << (standin ? "the stand-in is not preloaded" : "the platform has no GBK converter");
  if (cd != (iconv_t)-1) iconv_close(cd);
}

TEST(OvplpCharset, StandInAcceptsOnlyBionicNames) {
  void *h = dlopen(OVIPTV_STANDIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto open_fn = (iconv_t(*)(const char *, const char *))dlsym(h, "iconv_open");
  auto conv_fn = (size_t(*)(iconv_t, char **, size_t *, char **, size_t *))dlsym(h, "iconv");
  auto close_fn = (int (*)(iconv_t))dlsym(h, "iconv_close");
  ASSERT_TRUE(open_fn && conv_fn && close_fn);
  struct Row {
    const char *to, *from;
    bool opens;
  } rows[] = {
      {"UTF-8", "UTF-8", true},        {"utf_8", "utf-16le", true},   {"UTF-8", "US-ASCII", true},
      {"UTF-8", "ascii", true},        {"UTF-8", "UTF-16BE", true},   {"UTF-8", "utf32le", true},
      {"UTF-8", "UTF-32BE", true},     {"UTF-8", "WCHAR_T", true},    {"UTF-8//IGNORE", "utf8", true},
      {"UTF-8//TRANSLIT", "ASCII", true},
      {"UTF-8", "UTF-8//IGNORE", false},  // suffixes only on the target name
      {"UTF-8//NOPE", "UTF-8", false}, {"UTF-8", "UTF-16", false},    {"UTF-8", "UCS-2", false},
      {"UTF-8", "GBK", false},         {"UTF-8", "BIG5", false},      {"UTF-8", "CP1252", false},
      {"UTF-8", "ISO-8859-1", false},  {"UTF-8", "CP1251", false},    {"GBK", "UTF-8", false},
      {"UTF-8", "", false},
  };
  for (const Row &r : rows) {
    errno = 0;
    iconv_t cd = open_fn(r.to, r.from);
    EXPECT_EQ(cd != (iconv_t)-1, r.opens) << r.to << " <- " << r.from;
    if (cd == (iconv_t)-1) {
      EXPECT_EQ(errno, EINVAL) << r.from;
      continue;
    }
    close_fn(cd);
  }
  iconv_t cd = open_fn("UTF-8", "UTF-16LE");
  ASSERT_NE(cd, (iconv_t)-1);
  char in[] = {'h', 0, 'i', 0}, out[16];
  char *ip = in, *op = out;
  size_t il = sizeof in, ol = sizeof out;
  EXPECT_EQ(conv_fn(cd, &ip, &il, &op, &ol), 0u);
  EXPECT_EQ(std::string(out, (size_t)(op - out)), "hi");
  EXPECT_DEATH(conv_fn(cd, nullptr, nullptr, nullptr, nullptr), "");  // the flush call
  close_fn(cd);
}

}  // namespace
