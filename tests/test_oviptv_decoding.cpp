// Decoding through the handler: real playlists re-encoded to legacy charsets and served with and
// without their Content-Type charset, UTF-16 twins, a UTF-8 list with one stray CP1252 byte, and
// what the cache and the validators keep of a declared charset. Every answer is compared with
// the answers to a UTF-8 text, either the original or glibc's reading of the bytes, so the run
// under the bionic-like stand-in must give the same answers as the run under glibc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_model.h"
#include "glibc_iconv.h"
#include "oviptv.h"
#include "oviptv_internal.h"
#include "test_support.h"
#include "velmora-http-exports.h"
#include "yyjson.h"

namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

std::string settings(const std::string &url) { return "{\"URL\":\"" + url + "\"}"; }

void serve(const std::string &url, const std::string &body, const std::string &content_type = "",
           long status = 200, const std::string &more_headers = "") {
  std::string h = more_headers;
  if (!content_type.empty()) h += "Content-Type: " + content_type + "\n";
  ASSERT_EQ(0, velmora_fake_set("GET", url.c_str(), status, h.c_str(), body.data(), body.size()));
}

std::string call_list(const std::string &s, const char *folder, int *rc) {
  std::vector<char> out(8 << 20);
  *rc = oviptv_list(s.c_str(), folder, out.data(), (int)out.size());
  return std::to_string(*rc) + " " + out.data();
}

// Every answer a host can get from the playlist: the root, each folder, and the stream of each
// channel (by identifier). The identifiers come from the answers themselves.
Strings answers(const std::string &url) {
  const std::string s = settings(url);
  Strings all;
  int rc = 0;
  std::string root = call_list(s, nullptr, &rc);
  all.push_back(root);
  if (rc != OVRCH_OK) return all;
  Strings folders, chans;
  auto collect = [](const std::string &json, Strings *fs, Strings *cs) {
    yyjson_doc *d = yyjson_read(json.data() + json.find(' ') + 1, json.size() - json.find(' ') - 1, 0);
    yyjson_val *arr = yyjson_doc_get_root(d);
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(arr, i, n, v) {
      const char *id = yyjson_get_str(yyjson_obj_get(v, "id"));
      if (!id) continue;
      (yyjson_get_bool(yyjson_obj_get(v, "folder")) ? fs : cs)->push_back(id);
    }
    yyjson_doc_free(d);
  };
  collect(root, &folders, &chans);
  for (const std::string &f : folders) {
    std::string a = call_list(s, f.c_str(), &rc);
    all.push_back(a);
    if (rc == OVRCH_OK) collect(a, &folders, &chans);
  }
  for (const std::string &c : chans) {
    std::vector<char> out(1 << 16);
    std::string entry = "{\"id\":\"" + c + "\"}";
    rc = oviptv_stream_url(s.c_str(), entry.c_str(), out.data(), (int)out.size());
    all.push_back(std::to_string(rc) + " " + out.data());
  }
  return all;
}

// The reading of bytes without a declared charset, after glibc: UTF-8 as is, the stray-byte
// mend, then the first of GBK, CP1252 and latin1 that takes the whole text.
std::string chain_reading(const std::string &bytes) {
  if (structural_utf8(bytes)) return bytes;
  std::string out;
  size_t strays = 0;
  if (decode_model::stray_mend(bytes, &out, &strays)) return out;
  for (const char *enc : {"GBK", "CP1252", "ISO-8859-1"})
    if (glibc_iconv::to_utf8(enc, bytes, &out)) return out;
  return bytes;
}

std::string corpus(const char *name) { return read_file(corpus_dir("m3u") + "/" + name); }

// Rows reuse their URLs: nothing of an earlier row may answer for them.
void forget_everything() {
  oviptv_cache_clear();
  oviptv_curl_reset();
  velmora_fake_reset();
}

class Decoding : public ScriptedOps {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScriptedOps::SetUp());
    velmora_fake_reset();
    oviptv_curl_reset();
  }
  void TearDown() override {
    oviptv_cache_clear();
    oviptv_curl_reset();
    velmora_fake_reset();
  }
};

struct Legacy {
  const char *file, *encoding, *content_type;
};

// Labels as servers write them: any case, quoted, with other parameters.
const Legacy k_legacy[] = {
    {"iptv-org_streams_es.m3u", "CP1252", "text/plain; charset=windows-1252"},
    {"iptv-org_streams_es.m3u", "ISO-8859-1", "audio/x-mpegurl; charset=\"ISO-8859-1\""},
    {"iptv-org_streams_us_pluto.m3u", "CP1252", "audio/x-mpegurl;charset=cp1252"},
    {"drewlive_PPVLand.m3u8", "BIG5", "application/vnd.apple.mpegurl; charset=Big5"},
    {"smolnp_IPTVmini.m3u", "GBK", "text/plain; charset=GB2312"},
    {"smolnp_IPTVmini.m3u", "CP1251", "text/plain; format=flowed; charset=windows-1251"},
};

// A fresh start, the row's corpus file and its bytes in the row's encoding; *orig stays empty
// without the corpus.
void load_legacy(const Legacy &r, std::string *orig, std::string *legacy) {
  forget_everything();
  *orig = corpus(r.file);
  if (orig->empty()) return;
  ASSERT_TRUE(glibc_iconv::from_utf8(r.encoding, *orig, legacy));
}

// Tests of the real corpus: ctest runs them on their own and reports them skipped without it.
using DecodingCorpus = Decoding;

TEST_F(DecodingCorpus, LegacyFilesServedWithTheirCharsetAnswerAsTheOriginal) {
  for (const Legacy &r : k_legacy) {
    SCOPED_TRACE(std::string(r.file) + " " + r.encoding);
    std::string orig, legacy;
    ASSERT_NO_FATAL_FAILURE(load_legacy(r, &orig, &legacy));
    if (orig.empty()) GTEST_SKIP() << "no corpus at " << corpus_dir("m3u");
    ASSERT_NE(legacy, orig);
    serve("http://orig.test/p.m3u", orig);
    serve("http://legacy.test/p.m3u", legacy, r.content_type);
    const Strings want = answers("http://orig.test/p.m3u");
    ASSERT_GT(want.size(), 2u);
    EXPECT_EQ(answers("http://legacy.test/p.m3u"), want);
  }
}

// Without a charset the chain decides, as written (a CP1252 text that GBK also takes reads as
// GBK); the answers are those to glibc's reading of the bytes, whichever converter serves.
TEST_F(DecodingCorpus, LegacyFilesWithoutACharsetAnswerAsTheChainReadsThem) {
  for (const Legacy &r : k_legacy) {
    SCOPED_TRACE(std::string(r.file) + " " + r.encoding);
    std::string orig, legacy;
    ASSERT_NO_FATAL_FAILURE(load_legacy(r, &orig, &legacy));
    if (orig.empty()) GTEST_SKIP() << "no corpus at " << corpus_dir("m3u");
    const std::string reading = chain_reading(legacy);
    ASSERT_TRUE(structural_utf8(reading));
    serve("http://reading.test/p.m3u", reading);
    serve("http://legacy.test/p.m3u", legacy, "text/plain");
    EXPECT_EQ(answers("http://legacy.test/p.m3u"), answers("http://reading.test/p.m3u"));
  }
}

// The mixed file: a Cyrillic UTF-8 list with an appended entry in CP1252 keeps every name, and
// the stray bytes read as CP1252, with or without a declared charset.
TEST_F(DecodingCorpus, ACyrillicListWithOneCp1252EntryKeepsItsNames) {
  const std::string orig = corpus("smolnp_IPTVmini.m3u");
  if (orig.empty()) GTEST_SKIP() << "no corpus at " << corpus_dir("m3u");
  const std::string entry = "#EXTINF:-1 group-title=\"Espa\xC3\xB1ol\",Televisi\xC3\xB3n\n"
                            "http://es.test/tv\n";
  std::string mixed = orig + entry;
  mixed.replace(mixed.rfind("Espa\xC3\xB1ol"), 8, "Espa\xF1ol");
  mixed.replace(mixed.rfind("Televisi\xC3\xB3n"), 11, "Televisi\xF3n");
  serve("http://utf8.test/p.m3u", orig + entry);
  const Strings want = answers("http://utf8.test/p.m3u");
  bool seen = false;
  for (const std::string &a : want) seen = seen || a.find("Televisi\xC3\xB3n") != std::string::npos;
  EXPECT_TRUE(seen);
  for (const char *ct : {"", "text/plain; charset=windows-1251"}) {
    SCOPED_TRACE(ct);
    forget_everything();
    serve("http://utf8.test/p.m3u", orig + entry);
    serve("http://mixed.test/p.m3u", mixed, ct);
    EXPECT_EQ(answers("http://mixed.test/p.m3u"), want);
  }
}

std::string utf16(const std::string &utf8, const char *order) {
  std::string out;
  EXPECT_TRUE(glibc_iconv::from_utf8(order, utf8, &out));
  return std::string(order == std::string("UTF-16LE") ? "\xFF\xFE" : "\xFE\xFF") + out;
}

TEST_F(DecodingCorpus, Utf16TwinsAnswerAsTheOriginal) {
  for (const char *file : {"smolnp_IPTVmini.m3u", "iptv-org_streams_es.m3u"}) {
    forget_everything();
    const std::string orig = corpus(file);
    if (orig.empty()) GTEST_SKIP() << "no corpus at " << corpus_dir("m3u");
    serve("http://orig.test/p.m3u", orig);
    const Strings want = answers("http://orig.test/p.m3u");
    ASSERT_GT(want.size(), 2u);
    for (const char *order : {"UTF-16LE", "UTF-16BE"}) {
      SCOPED_TRACE(std::string(file) + " " + order);
      // A label does not outweigh the mark.
      serve(std::string("http://") + order + ".test/p.m3u", utf16(orig, order),
            "text/plain; charset=iso-8859-1");
      EXPECT_EQ(answers(std::string("http://") + order + ".test/p.m3u"), want);
    }
  }
  // A broken twin is refused with the converter's error, not taken for an empty body.
  serve("http://odd.test/p.m3u", utf16("#EXTM3U\n", "UTF-16LE") + "x");
  int rc = 0;
  call_list(settings("http://odd.test/p.m3u"), nullptr, &rc);
  EXPECT_EQ(OVRCH_E_PROTOCOL, rc);
  EXPECT_STREQ("not an M3U playlist: utf16le fail", oviptv_last_error());
}

TEST_F(Decoding, AValidUtf8BodyIsNeverConvertedForItsLabel) {
  const std::string body = "#EXTM3U\n#EXTINF:-1 group-title=\"\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8\",\xD0\x9F\xD0\xB5\xD1\x80\xD0\xB2\xD1\x8B\xD0\xB9\nhttp://ru.test/1\n";
  serve("http://plain.test/p.m3u", body);
  const Strings want = answers("http://plain.test/p.m3u");
  for (const char *ct : {"text/plain; charset=ISO-8859-1", "text/plain; charset=windows-1251",
                         "text/plain; charset=gbk", "text/plain; charset=utf-8"}) {
    SCOPED_TRACE(ct);
    forget_everything();
    serve("http://plain.test/p.m3u", body);
    serve("http://labelled.test/p.m3u", body, ct);
    EXPECT_EQ(answers("http://labelled.test/p.m3u"), want);
  }
}

// The same bytes under another charset are another playlist; a 304 answered after the cache
// entry was dropped reads the remembered body in its remembered charset.
TEST_F(DecodingCorpus, TheCharsetBelongsToTheBody) {
  const std::string orig = corpus("smolnp_IPTVmini.m3u");
  if (orig.empty()) GTEST_SKIP() << "no corpus at " << corpus_dir("m3u");
  std::string cp1251;
  ASSERT_TRUE(glibc_iconv::from_utf8("CP1251", orig, &cp1251));
  const std::string u = "http://ru.test/p.m3u";
  serve("http://orig.test/p.m3u", orig);
  serve("http://reading.test/p.m3u", chain_reading(cp1251));
  const Strings want = answers("http://orig.test/p.m3u");
  const Strings garbled = answers("http://reading.test/p.m3u");
  ASSERT_NE(want, garbled);

  oviptv_cache_clear();
  oviptv_cache_set_max_age(0);  // every answer asks the server
  serve(u, cp1251, "text/plain; charset=windows-1251", 200, "ETag: \"v1\"\n");
  EXPECT_EQ(answers(u), want);
  oviptv_cache_stats cs;
  oviptv_cache_stats_get(&cs);
  const uint64_t parses = cs.parses;
  serve(u, cp1251, "text/plain", 200, "ETag: \"v2\"\n");
  EXPECT_EQ(answers(u), garbled);
  oviptv_cache_stats_get(&cs);
  EXPECT_EQ(cs.parses, parses + 1);  // the same bytes were parsed again

  serve(u, cp1251, "text/plain; charset=windows-1251", 200, "ETag: \"v3\"\n");
  EXPECT_EQ(answers(u), want);
  oviptv_cache_clear();
  serve(u, "", "", 304);
  EXPECT_EQ(answers(u), want);
  EXPECT_GE(http_stats().not_modified, 1u);
}

}  // namespace
