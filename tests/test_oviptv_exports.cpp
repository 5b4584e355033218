// Backend selection and the wrappers that run the operations with the selected backend.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "oviptv_internal.h"

namespace {

int plain_get(void *, const char *, char **out_body, long *http_code, char **out_err) {
  *out_body = nullptr;
  *http_code = 0;
  *out_err = nullptr;
  return -1;
}
void plain_free(void *, void *p) { free(p); }

// Readable context memory without the transport marker: a backend, but not an HTTP one.
uint32_t g_plain_ctx[4];

velmora_io plain_table() { return velmora_io{g_plain_ctx, plain_get, nullptr, plain_free}; }

bool same(const velmora_io *a, const velmora_io &b) {
  return a->ctx == b.ctx && a->http_get == b.http_get && a->http_post == b.http_post &&
         a->free_buf == b.free_buf;
}

const char kSettings[] = "{\"URL\":\"http://example.invalid/list.m3u\"}";

class OviptvExports : public ::testing::Test {
 protected:
  void TearDown() override { oviptv_set_io(nullptr); }
};

TEST_F(OviptvExports, SelectionStates) {
  ASSERT_EQ(oviptv_set_io(nullptr), OVRCH_OK);
  EXPECT_EQ(oviptv_io_current(), oviptv_io_curl()) << "none: the native fallback";

  ASSERT_EQ(oviptv_use_fake(), OVRCH_OK);
  ASSERT_NE(oviptv_io_fake(), nullptr);
  EXPECT_EQ(oviptv_io_current(), oviptv_io_fake());

  velmora_io *mine = (velmora_io *)malloc(sizeof *mine);
  ASSERT_NE(mine, nullptr);
  *mine = plain_table();
  const velmora_io want = *mine;
  ASSERT_EQ(oviptv_set_io(mine), OVRCH_OK);
  const velmora_io *cur = oviptv_io_current();
  ASSERT_NE(cur, nullptr);
  EXPECT_NE(cur, mine) << "the table is copied, not referenced";
  EXPECT_TRUE(same(cur, want));
  mine->http_get = nullptr;
  mine->ctx = nullptr;
  free(mine);  // the library must not read the caller's record again
  EXPECT_TRUE(same(oviptv_io_current(), want));

  ASSERT_EQ(oviptv_set_io(nullptr), OVRCH_OK);
  EXPECT_EQ(oviptv_io_current(), oviptv_io_curl());
}

TEST_F(OviptvExports, UseCurlWithoutNativeTransport) {
  if (oviptv_io_curl() != nullptr) GTEST_SKIP() << "this build has a native transport";
  ASSERT_EQ(oviptv_use_fake(), OVRCH_OK);
  char out[64];
  ASSERT_EQ(oviptv_download(nullptr, nullptr, out, sizeof out), OVRCH_E_NOTSUPPORTED);
  EXPECT_EQ(oviptv_use_curl(), OVRCH_E_NOTSUPPORTED);
  EXPECT_EQ(oviptv_io_current(), oviptv_io_fake()) << "selection unchanged";
  EXPECT_STREQ(oviptv_last_error(), "IPTV sources do not download") << "no last error written";

  velmora_io t = plain_table();
  oviptv_set_io(&t);
  EXPECT_EQ(oviptv_use_curl(), OVRCH_E_NOTSUPPORTED);
  EXPECT_TRUE(same(oviptv_io_current(), t));
}

TEST_F(OviptvExports, NoBackendReportedAfterSettings) {
  if (oviptv_io_curl() != nullptr) GTEST_SKIP() << "this build has a native transport";
  char out[256];
  velmora_io no_get = plain_table();
  no_get.http_get = nullptr;
  for (int sel = 0; sel < 2; sel++) {
    oviptv_set_io(sel == 0 ? nullptr : &no_get);  // none, or a table without http_get
    EXPECT_EQ(oviptv_validate(kSettings, out, sizeof out), OVRCH_E_CONFIG) << sel;
    EXPECT_STREQ(oviptv_last_error(), "no velmora_io backend") << sel;
    EXPECT_STREQ(out, "{\"error\":\"no velmora_io backend\"}") << sel;
    EXPECT_EQ(oviptv_list("{}", nullptr, out, sizeof out), OVRCH_E_CONFIG) << sel;
    EXPECT_STREQ(oviptv_last_error(), "no velmora_io backend") << sel;

    // A settings error is reported first.
    EXPECT_EQ(oviptv_validate("[]", out, sizeof out), OVRCH_E_CONFIG) << sel;
    EXPECT_STREQ(oviptv_last_error(), "settings_json is not a JSON object") << sel;
    EXPECT_EQ(oviptv_list(nullptr, "x", out, sizeof out), OVRCH_E_CONFIG) << sel;
    EXPECT_STREQ(oviptv_last_error(), "settings_json is NULL") << sel;
  }
}

TEST_F(OviptvExports, WrappersPassTheCopiedTable) {
  char out[512];
  velmora_io t = plain_table();
  ASSERT_EQ(oviptv_set_io(&t), OVRCH_OK);
  // A backend is present, but it carries no HTTP transport.
  EXPECT_EQ(oviptv_validate(kSettings, out, sizeof out), OVRCH_E_NOTSUPPORTED);
  EXPECT_STRNE(oviptv_last_error(), "no velmora_io backend");

  t.http_get = nullptr;  // rewriting the caller's record changes nothing
  EXPECT_EQ(oviptv_validate(kSettings, out, sizeof out), OVRCH_E_NOTSUPPORTED);

  ASSERT_EQ(oviptv_set_io(&t), OVRCH_OK);  // installing it again does
  EXPECT_EQ(oviptv_validate(kSettings, out, sizeof out), OVRCH_E_CONFIG);
  EXPECT_STREQ(oviptv_last_error(), "no velmora_io backend");
}

TEST_F(OviptvExports, DownloadRefusedWhateverTheSelection) {
  velmora_io t = plain_table();
  for (int sel = 0; sel < 3; sel++) {
    if (sel == 0) oviptv_set_io(nullptr);
    if (sel == 1) oviptv_set_io(&t);
    if (sel == 2) oviptv_use_fake();
    char out[64];
    EXPECT_EQ(oviptv_download("{\"URL\":\"http://h/\"}", "{}", out, sizeof out),
              OVRCH_E_NOTSUPPORTED)
        << sel;
    EXPECT_STREQ(out, "{\"error\":\"IPTV sources do not download\"}") << sel;
  }
}

// One thread keeps reinstalling two different tables while operations run with the selection.
// Every call must see one whole table (checked for races under the thread sanitiser).
struct Flipper {
  std::atomic<bool> stop{false};
  static void *run(void *arg) {
    Flipper *f = (Flipper *)arg;
    velmora_io a = plain_table();
    velmora_io b = velmora_io{nullptr, nullptr, nullptr, nullptr};
    for (unsigned i = 0; !f->stop.load(); i++) oviptv_set_io(i % 2 ? &a : &b);
    return nullptr;
  }
};

TEST_F(OviptvExports, ConcurrentReinstallIsSafe) {
  Flipper f;
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, nullptr, Flipper::run, &f), 0);
  for (int i = 0; i < 2000; i++) {
    char out[512];
    int rc = oviptv_validate(kSettings, out, sizeof out);
    if (rc != OVRCH_E_NOTSUPPORTED) {
      ASSERT_EQ(rc, OVRCH_E_CONFIG);
      ASSERT_STREQ(oviptv_last_error(), "no velmora_io backend");
    }
  }
  f.stop.store(true);
  pthread_join(th, nullptr);
}

}  // namespace
