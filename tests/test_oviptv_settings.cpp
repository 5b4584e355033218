// Reading the settings document: its messages, the default URL and the URL check.
#include <gtest/gtest.h>

#include <string>

#include "oviptv_internal.h"
#include "yyjson.h"

namespace {

const char kNull[] = "settings_json is NULL";
const char kNotObj[] = "settings_json is not a JSON object";
const char kNotStr[] = "URL is not a string";
const std::string kBadUrl = "URL is not an absolute http(s) URL: ";

struct Result {
  int rc;
  std::string msg;
  std::string url;
  int defaulted;
  bool has_doc;
};

Result run(const char *json) {
  settings_t s;
  memset(&s, 0x5A, sizeof s);  // read_settings must clear every field itself
  char emsg[OVIPTV_EMSG_SIZE] = "";
  Result r;
  r.rc = read_settings(json, &s, emsg, sizeof emsg);
  r.msg = emsg;
  r.url = s.url ? s.url : "(null)";
  r.defaulted = s.url_defaulted;
  r.has_doc = s.doc != nullptr;
  yyjson_doc_free(s.doc);
  return r;
}

TEST(OviptvSettings, Messages) {
  struct Row {
    const char *json;
    std::string msg;
  } rows[] = {
      {nullptr, kNull},
      {"", kNotObj},
      {"   ", kNotObj},
      {"[]", kNotObj},
      {"null", kNotObj},
      {"\"http://host/\"", kNotObj},
      {"42", kNotObj},
      {"not json", kNotObj},
      {"{} {}", kNotObj},  // an object followed by more text
      {"{}x", kNotObj},
      {"{\"URL\":\"http://h/\",}", kNotObj},  // trailing comma
      {"{/*c*/}", kNotObj},
      {"{\"URL\":\"http://h/\xff\"}", kNotObj},  // string not valid UTF-8
      {"{\"URL\":1}", kNotStr},
      {"{\"URL\":true}", kNotStr},
      {"{\"URL\":[\"http://h/\"]}", kNotStr},
      {"{\"URL\":{}}", kNotStr},
      {"{\"URL\":5,\"URL\":\"http://h/\"}", kNotStr},  // the first member counts
      {"{\"URL\":\"ftp://host/list.m3u\"}", kBadUrl + "ftp://host/list.m3u"},
      {"{\"URL\":\"http:host/x\"}", kBadUrl + "http:host/x"},
      {"{\"URL\":\"http:/host/x\"}", kBadUrl + "http:/host/x"},
      {"{\"URL\":\"http:///x\"}", kBadUrl + "http:///x"},
      {"{\"URL\":\"http://\"}", kBadUrl + "http://"},
      {"{\"URL\":\"http://a b/x\"}", kBadUrl + "http://a b/x"},
      {"{\"URL\":\" http://host/\"}", kBadUrl + " http://host/"},
      {"{\"URL\":\"http://host/\\tx\"}", kBadUrl + "http://host/\tx"},
      {"{\"URL\":\"relative/list.m3u\"}", kBadUrl + "relative/list.m3u"},
      {"{\"URL\":\"ftp://user:secret@host:21/p/l.m3u?key=abc#frag\"}",
       kBadUrl + "ftp://host:21/p/l.m3u?<redacted>"},
      {"{\"URL\":\"http:user:secret@host?key=abc\"}", kBadUrl + "http:host?<redacted>"},
      {"{\"URL\":\"http:/alice:Hunter2Secret@tv.example/\"}", kBadUrl + "http:/tv.example/"},
      {"{\"URL\":\" \\t http://alice:Hunter2Secret@tv.example/?pw=1\"}",
       kBadUrl + " \t http://tv.example/?<redacted>"},
      // An escaped NUL is a control byte; the URL must not be cut short at it.
      {"{\"URL\":\"http://host/a\\u0000b\"}", kBadUrl + "http://host/a"},
  };
  for (const Row &r : rows) {
    Result got = run(r.json);
    EXPECT_EQ(got.rc, OVRCH_E_CONFIG) << (r.json ? r.json : "(null)");
    EXPECT_EQ(got.msg, r.msg) << (r.json ? r.json : "(null)");
  }
}

TEST(OviptvSettings, UrlTaken) {
  struct Row {
    const char *json;
    const char *url;
    int defaulted;
  } rows[] = {
      {"{}", OVIPTV_DEFAULT_URL, 1},
      {" \n{ }\t", OVIPTV_DEFAULT_URL, 1},
      {"{\"URL\":null}", OVIPTV_DEFAULT_URL, 1},
      {"{\"URL\":\"\"}", OVIPTV_DEFAULT_URL, 1},
      {"{\"url\":\"ftp://x/\",\"Url\":3}", OVIPTV_DEFAULT_URL, 1},  // names match with case
      {"{\"URL\":\"http://host/list.m3u\"}", "http://host/list.m3u", 0},
      {"{\"URL\":\"HTTPS://HOST/x\"}", "HTTPS://HOST/x", 0},
      {"{\"URL\":\"https://h/\",\"URL\":7}", "https://h/", 0},
      {"{\"URL\":\"http://h/a\\/b?x=1\"}", "http://h/a/b?x=1", 0},
      {"{\"ID\":\"x\",\"URL\":\"http://u:p@h:8080/\"}", "http://u:p@h:8080/", 0},
  };
  for (const Row &r : rows) {
    Result got = run(r.json);
    EXPECT_EQ(got.rc, OVRCH_OK) << r.json << ": " << got.msg;
    EXPECT_EQ(got.url, r.url) << r.json;
    EXPECT_EQ(got.defaulted, r.defaulted) << r.json;
    EXPECT_TRUE(got.has_doc) << r.json;
  }
}

TEST(OviptvSettings, DocumentKeptOnLateFailure) {
  EXPECT_FALSE(run(nullptr).has_doc);
  EXPECT_FALSE(run("nope").has_doc);
  EXPECT_TRUE(run("[1]").has_doc);
  EXPECT_TRUE(run("{\"URL\":1}").has_doc);
  EXPECT_TRUE(run("{\"URL\":\"ftp://h/\"}").has_doc);
}

TEST(OviptvSettings, UrlPointsIntoDocument) {
  const char json[] = "{\"URL\":\"http://host/x\"}";
  settings_t s;
  char emsg[OVIPTV_EMSG_SIZE];
  ASSERT_EQ(read_settings(json, &s, emsg, sizeof emsg), OVRCH_OK);
  EXPECT_STREQ(s.url, "http://host/x");
  EXPECT_TRUE(s.url < json || s.url >= json + sizeof json) << "not into the caller's text";
  yyjson_doc_free(s.doc);

  ASSERT_EQ(read_settings("{}", &s, emsg, sizeof emsg), OVRCH_OK);
  yyjson_doc_free(s.doc);
  EXPECT_STREQ(s.url, OVIPTV_DEFAULT_URL) << "the default outlives the document";
}

TEST(OviptvSettings, DefaultUrlPassesTheCheck) {
  const std::string url = OVIPTV_DEFAULT_URL;
  EXPECT_EQ(oviptv_url_is_http(url.c_str()), 1);
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  const std::string path = "/iptv/index.category.m3u";
  ASSERT_GT(url.size(), path.size());
  EXPECT_EQ(url.substr(url.size() - path.size()), path);
}

TEST(OviptvSettings, LongUrlMessageIsCut) {
  std::string url = "ftp://host/" + std::string(2000, 'p') + "?secret";
  std::string json = "{\"URL\":\"" + url + "\"}";
  Result got = run(json.c_str());
  ASSERT_EQ(got.rc, OVRCH_E_CONFIG);
  EXPECT_EQ(got.msg.size(), (size_t)OVIPTV_EMSG_SIZE - 1);
  EXPECT_EQ(got.msg, (kBadUrl + url).substr(0, OVIPTV_EMSG_SIZE - 1));

  settings_t s;
  char small[12];
  memset(small, 'Z', sizeof small);
  EXPECT_EQ(read_settings("[]", &s, small, 10), OVRCH_E_CONFIG);
  yyjson_doc_free(s.doc);
  EXPECT_STREQ(small, "settings_");
  EXPECT_EQ(small[10], 'Z');
}

}  // namespace
