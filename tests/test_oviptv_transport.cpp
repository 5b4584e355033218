// Backend factories over the adapter and the scripting exports of the scripted transport.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "oviptv.h"
#include "oviptv_internal.h"
#include "velmora-http-exports.h"

namespace {

struct Fetched {
  int rc;
  long code = 0;
  std::string body;
  std::string err;
};

Fetched fetch_fake(const char *url) {
  const velmora_io *io = oviptv_io_fake();
  char *body = nullptr, *err = nullptr;
  Fetched f;
  f.rc = io->http_get(io->ctx, url, &body, &f.code, &err);
  if (f.rc == 0) {
    f.body = body;
    io->free_buf(io->ctx, body);
  }
  if (err) {
    f.err = err;
    io->free_buf(io->ctx, err);
  }
  return f;
}

class OviptvTransport : public ::testing::Test {
 protected:
  void SetUp() override { oviptv_fake_reset(); }
  void TearDown() override {
    oviptv_fake_reset();
    oviptv_set_io(nullptr);
  }
};

TEST_F(OviptvTransport, FactoriesGiveTheAdapter) {
  EXPECT_EQ(nullptr, oviptv_io_curl());
  const velmora_io *io = oviptv_io_fake();
  ASSERT_NE(nullptr, io);
  EXPECT_EQ(io, oviptv_io_fake());
  EXPECT_NE(nullptr, io->http_get);
  EXPECT_NE(nullptr, io->http_post);
  EXPECT_NE(nullptr, io->free_buf);
  EXPECT_EQ(velmora_http_fake(), velmora_http_of(io));
}

int other_request(void *, const velmora_http_request *, long *status, char **err) {
  *status = 299;
  *err = nullptr;
  return 0;
}

TEST_F(OviptvTransport, NativeFactoryLeavesTheBindingAlone) {
  static const velmora_http other = {32, 1, nullptr, other_request, nullptr};
  const velmora_io *io = velmora_io_over_http(&other, nullptr);
  EXPECT_EQ(nullptr, oviptv_io_curl());
  EXPECT_EQ(&other, velmora_http_of(io));
  // The scripted factory rebinds the one adapter.
  EXPECT_EQ(io, oviptv_io_fake());
  EXPECT_EQ(velmora_http_fake(), velmora_http_of(io));
}

TEST_F(OviptvTransport, SetScriptsAGetRoute) {
  EXPECT_EQ(OVRCH_E_CONFIG, oviptv_fake_set(nullptr, 200, "x"));
  EXPECT_EQ(OVRCH_E_CONFIG, oviptv_fake_set("http://h/a", 200, nullptr));
  EXPECT_EQ(404, fetch_fake("http://h/a").code);  // nothing was stored
  EXPECT_EQ(OVRCH_OK, oviptv_fake_set("http://h/a", 200, "#EXTM3U\n"));
  Fetched f = fetch_fake("http://h/a");
  EXPECT_EQ(0, f.rc);
  EXPECT_EQ(200, f.code);
  EXPECT_EQ("#EXTM3U\n", f.body);
  EXPECT_EQ(1, oviptv_fake_calls("http://h/a"));
  EXPECT_EQ(2, oviptv_fake_calls(nullptr));  // the 404 counts in the total
  EXPECT_EQ(0, oviptv_fake_calls("http://h/none"));
  // The route answers GET (and HEAD through it), not POST.
  EXPECT_EQ(1u, velmora_fake_calls("GET", "http://h/a"));
  EXPECT_EQ(0u, velmora_fake_calls_method("POST"));
  // Re-scripting keeps the count; any status passes through.
  EXPECT_EQ(OVRCH_OK, oviptv_fake_set("http://h/a", 503, ""));
  EXPECT_EQ(503, fetch_fake("http://h/a").code);
  EXPECT_EQ(2, oviptv_fake_calls("http://h/a"));
}

TEST_F(OviptvTransport, FailScriptsATransportFailure) {
  EXPECT_EQ(OVRCH_E_CONFIG, oviptv_fake_fail(nullptr, "x"));
  EXPECT_EQ(OVRCH_OK, oviptv_fake_fail("http://h/x", "connection refused"));
  EXPECT_EQ(OVRCH_OK, oviptv_fake_fail("http://h/y", nullptr));
  Fetched x = fetch_fake("http://h/x");
  EXPECT_EQ(-1, x.rc);
  EXPECT_EQ("connection refused", x.err);
  Fetched y = fetch_fake("http://h/y");
  EXPECT_EQ(-1, y.rc);
  EXPECT_EQ("fake: transport failure", y.err);
  EXPECT_EQ(1, oviptv_fake_calls("http://h/x"));
  EXPECT_EQ(2, oviptv_fake_calls(nullptr));
}

TEST_F(OviptvTransport, FullTableIsAProtocolError) {
  char url[64];
  for (int i = 0; i < 256; i++) {
    snprintf(url, sizeof url, "http://h/%d", i);
    ASSERT_EQ(OVRCH_OK, oviptv_fake_set(url, 200, "b")) << i;
  }
  EXPECT_EQ(OVRCH_E_PROTOCOL, oviptv_fake_set("http://h/256", 200, "b"));
  EXPECT_EQ(OVRCH_E_PROTOCOL, oviptv_fake_fail("http://h/256", "m"));
  EXPECT_EQ(OVRCH_OK, oviptv_fake_set("http://h/7", 201, "c"));
  EXPECT_EQ(OVRCH_OK, oviptv_fake_fail("http://h/8", "m"));
  oviptv_fake_reset();
  EXPECT_EQ(OVRCH_OK, oviptv_fake_set("http://h/256", 200, "b"));
}

TEST_F(OviptvTransport, ResetZeroesEveryCount) {
  ASSERT_EQ(OVRCH_OK, oviptv_fake_set("http://h/a", 200, "b"));
  fetch_fake("http://h/a");
  fetch_fake("http://h/b");
  EXPECT_EQ(2, oviptv_fake_calls(nullptr));
  EXPECT_EQ(2u, oviptv_fake_total_calls());
  oviptv_fake_reset();
  EXPECT_EQ(0, oviptv_fake_calls(nullptr));
  EXPECT_EQ(0, oviptv_fake_calls("http://h/a"));
  EXPECT_EQ(0u, oviptv_fake_total_calls());
  EXPECT_EQ(404, fetch_fake("http://h/a").code);
  EXPECT_EQ(1u, oviptv_fake_total_calls());
}

TEST_F(OviptvTransport, UseCurlKeepsTheSelection) {
  ASSERT_EQ(OVRCH_OK, oviptv_use_fake());
  const velmora_io *sel = oviptv_io_current();
  EXPECT_EQ(oviptv_io_fake(), sel);
  EXPECT_EQ(OVRCH_E_NOTSUPPORTED, oviptv_use_curl());
  EXPECT_EQ(sel, oviptv_io_current());
  oviptv_set_io(nullptr);
  EXPECT_EQ(nullptr, oviptv_io_current());  // no native fallback here
}

}  // namespace
