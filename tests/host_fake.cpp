// A host's view: load the plug-in, script its in-memory transport through the exports, and
// select backends through the records of the public headers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "host_support.h"
#include "test_transport.h"
#include "oviptv.h"
#include "velmora-http.h"
#include "velmora-io.h"

namespace {

using namespace test_support;

// Entry points looked up by name once the library is loaded. The null defaults matter, because
// SetUp tests a pointer to learn whether loading worked.
struct Api {
  void *so = nullptr;
  void (*fake_reset)(void) = nullptr;
  int (*fake_set)(const char *, int, const char *) = nullptr;
  int (*fake_fail)(const char *, const char *) = nullptr;
  int (*fake_calls)(const char *) = nullptr;
  int (*use_fake)(void) = nullptr;
  int (*use_curl)(void) = nullptr;
  int (*set_io)(const velmora_io *) = nullptr;
  int (*validate)(const char *, char *, int) = nullptr;
};

// Tests share one loaded library and therefore its scripted answers, call counts and selected
// backend. SetUp and TearDown bring these back to a known state around each test, so the tests do
// not depend on their order.
class HostFake : public ::testing::Test {
 protected:
  static Api api;
  static void SetUpTestSuite() {
    api.so = dlopen(OVIPTV_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, api.so) << dlerror();
    bind(api.so, "oviptv_fake_reset", api.fake_reset);
    bind(api.so, "oviptv_fake_set", api.fake_set);
    bind(api.so, "oviptv_fake_fail", api.fake_fail);
    bind(api.so, "oviptv_fake_calls", api.fake_calls);
    bind(api.so, "oviptv_use_fake", api.use_fake);
    bind(api.so, "oviptv_use_curl", api.use_curl);
    bind(api.so, "oviptv_set_io", api.set_io);
    bind(api.so, "oviptv_validate", api.validate);
  }
  void SetUp() override {
    // This is the first export bound after dlopen, so it is still null when loading failed. The
    // fatal check then ends SetUp before a call through a null pointer.
    ASSERT_NE(nullptr, api.fake_reset);
    api.fake_reset();
  }
  void TearDown() override {
    // The library outlives the test, so neither its scripted answers nor a backend picked through
    // use_fake or set_io may carry over into the next one.
    api.fake_reset();
    api.set_io(nullptr);
  }

  // Runs validation on settings that hold just a URL and hands back the result code, dropping the
  // text. The URL is pasted into the JSON unescaped, so callers must pass one without quotes or
  // backslashes.
  static int validate_url(const char *url) {
    std::string settings = std::string("{\"URL\":\"") + url + "\"}";
    char out[4096];
    return api.validate(settings.c_str(), out, sizeof out);
  }
};

Api HostFake::api;

const char kPlaylist[] = "#EXTM3U\n#EXTINF:-1 group-title=\"News\",One\nhttp://cdn.example/1.m3u8\n";

TEST_F(HostFake, TransportInternalsAreNotExported) {
  const char *hidden[] = {"velmora_http_fake", "velmora_fake_set",    "velmora_io_over_http",
                          "velmora_http_of",   "oviptv_io_fake",      "oviptv_io_curl",
                          "oviptv_fake_total_calls", "g_tl",          "velmora_md5"};
  // A null from dlsym is the wanted answer here: the name cannot be reached through the library
  // handle.
  for (const char *n : hidden) EXPECT_EQ(nullptr, dlsym(api.so, n)) << n;
}

TEST_F(HostFake, ScriptingExports) {
  EXPECT_EQ(OVRCH_E_CONFIG, api.fake_set(nullptr, 200, "x"));
  EXPECT_EQ(OVRCH_E_CONFIG, api.fake_set("http://h/a", 200, nullptr));
  EXPECT_EQ(OVRCH_E_CONFIG, api.fake_fail(nullptr, "m"));
  EXPECT_EQ(OVRCH_OK, api.fake_set("http://h/a", 200, kPlaylist));
  EXPECT_EQ(OVRCH_OK, api.fake_fail("http://h/b", nullptr));
  // Scripting an answer is not a request, so the count stays at zero. A null URL asks for the
  // total over all URLs.
  EXPECT_EQ(0, api.fake_calls("http://h/a"));
  EXPECT_EQ(0, api.fake_calls(nullptr));
  char url[64];
  // The two URLs above plus the 254 added here (2 to 255) make 256 scripted entries. The next new
  // URL must be refused, while one already present can still be changed.
  for (int i = 2; i < 256; i++) {
    snprintf(url, sizeof url, "http://h/%d", i);
    ASSERT_EQ(OVRCH_OK, api.fake_set(url, 200, "b")) << i;
  }
  EXPECT_EQ(OVRCH_E_PROTOCOL, api.fake_set("http://h/new", 200, "b"));
  EXPECT_EQ(OVRCH_OK, api.fake_set("http://h/a", 200, kPlaylist));  // re-scripting still works
}

TEST_F(HostFake, ScriptedBackendIsUsedByTheWrappers) {
  ASSERT_EQ(OVRCH_OK, api.fake_set("http://h/list.m3u", 200, kPlaylist));
  ASSERT_EQ(OVRCH_OK, api.use_fake());
  // Only a configuration error is ruled out; the call counts below are what prove that the request
  // reached the scripted transport.
  EXPECT_NE(OVRCH_E_CONFIG, validate_url("http://h/list.m3u"));
  EXPECT_EQ(1, api.fake_calls("http://h/list.m3u"));
  EXPECT_EQ(1, api.fake_calls(nullptr));
  // A URL nobody scripted is answered 404 and still counted.
  EXPECT_EQ(OVRCH_E_NOTFOUND, validate_url("http://h/missing.m3u"));
  EXPECT_EQ(2, api.fake_calls(nullptr));
  // Counts by URL cover scripted ones, so the missing URL raises the total from 1 to 2 yet reads 0
  // itself.
  EXPECT_EQ(0, api.fake_calls("http://h/missing.m3u"));
}

TEST_F(HostFake, UseCurlFailsAndKeepsTheScriptedSelection) {
  ASSERT_EQ(OVRCH_OK, api.fake_set("http://h/list.m3u", 200, kPlaylist));
  ASSERT_EQ(OVRCH_OK, api.use_fake());
  EXPECT_EQ(OVRCH_E_NOTSUPPORTED, api.use_curl());
  // The result is ignored on purpose, since the count on the next line shows which backend was
  // asked.
  validate_url("http://h/list.m3u");
  EXPECT_EQ(1, api.fake_calls("http://h/list.m3u"));
}

TEST_F(HostFake, UseCurlFailsAndKeepsTheHostSelection) {
  // A host transport behind a host backend, built from the public records alone.
  test_support::test_transport t;
  // Returning 0 reports that the transport itself worked; the 404 travels in the status, and
  // validation must turn it into the not-found code checked below.
  t.fn = [](const velmora_http_request *rq, long *status, char **) {
    test_support::respond(rq, status, 404, {}, "");
    return 0;
  };
  ASSERT_EQ(OVRCH_OK, api.set_io(&t.io));
  memset(&t.io, 0, sizeof t.io);  // the library kept its own copy of the table
  EXPECT_EQ(OVRCH_E_NOTSUPPORTED, api.use_curl());
  EXPECT_EQ(OVRCH_E_NOTFOUND, validate_url("http://h/host.m3u"));
  EXPECT_EQ(std::vector<std::string>{"http://h/host.m3u"}, t.urls);
  EXPECT_EQ(0, api.fake_calls(nullptr));  // the scripted transport was not asked
}

}  // namespace
