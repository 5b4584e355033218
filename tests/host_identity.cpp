// A host's view of the shared library: the handler table, the identity exports and the refused
// download, all reached through dlopen/dlsym.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oviptv.h"
#include "ovrch.h"

namespace {

// Exports shared by the suite, with copies of the two texts as they stood before any other
// recorded call could change them.
struct Lib {
  void *h = nullptr;
  const ovrch_handler *(*get)(void) = nullptr;
  const char *(*version)(void) = nullptr;
  const char *(*runtime_type)(void) = nullptr;
  int (*caps)(void) = nullptr;
  const char *(*last_error)(void) = nullptr;
  const char *(*result_json)(void) = nullptr;
  int (*download)(const char *, const char *, char *, int) = nullptr;
  int (*validate)(const char *, char *, int) = nullptr;
  std::string initial_error, initial_result;
};

// Looks up the export under the version node OVIPTV_1.0, so a symbol that exists without that
// version fails too. The assertion leaves only this helper, not its caller, so later binds still
// run.
template <typename F>
void bind(void *h, const char *name, F *fn) {
  *fn = reinterpret_cast<F>(dlvsym(h, name, "OVIPTV_1.0"));
  ASSERT_NE(*fn, nullptr) << name << "@OVIPTV_1.0: " << dlerror();
}

class HostIdentity : public ::testing::Test {
 protected:
  static Lib lib;

  static void SetUpTestSuite() {
    lib.h = dlopen(OVIPTV_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib.h, nullptr) << dlerror();
    bind(lib.h, "ovrch_get", &lib.get);
    bind(lib.h, "oviptv_version", &lib.version);
    bind(lib.h, "oviptv_runtime_type", &lib.runtime_type);
    bind(lib.h, "oviptv_caps", &lib.caps);
    bind(lib.h, "oviptv_last_error", &lib.last_error);
    bind(lib.h, "oviptv_result_json", &lib.result_json);
    bind(lib.h, "oviptv_download", &lib.download);
    bind(lib.h, "oviptv_validate", &lib.validate);
    // Must come before the first validate or download, as those replace the texts. Keeping
    // std::string copies means later calls cannot alter what StartsWithEmptyTexts compares,
    // whatever order the tests run in.
    lib.initial_error = lib.last_error();
    lib.initial_result = lib.result_json();
  }

  void SetUp() override {
    // Without the library the pointers are null, so the test is skipped instead of crashing.
    if (!lib.h) GTEST_SKIP() << "library not loaded";
  }

  // Leaves a different last error and result text behind, so the next call must set both.
  static void disturb() {
    char out[128];
    // Text that is not JSON makes validation fail with another message. The checks after it
    // confirm that both texts really differ from the download ones; otherwise a download that set
    // nothing could pass unnoticed.
    lib.validate("not json", out, sizeof out);
    ASSERT_STRNE(lib.last_error(), kMsg);
    ASSERT_NE(std::string(lib.result_json()), kEnvelope);
  }

  static constexpr const char *kMsg = "IPTV sources do not download";
  static constexpr const char *kEnvelope = "{\"error\":\"IPTV sources do not download\"}";
};

Lib HostIdentity::lib;

TEST_F(HostIdentity, StartsWithEmptyTexts) {
  EXPECT_EQ(lib.initial_error, "");
  EXPECT_EQ(lib.initial_result, "");
}

TEST_F(HostIdentity, HandlerTableAndIdentity) {
  const ovrch_handler *t = lib.get();
  ASSERT_NE(t, nullptr);
  // Repeated calls must return the same address, not just an equal table, so a host may hold on to
  // the pointer.
  for (int i = 0; i < 100; i++) ASSERT_EQ(lib.get(), t);
  EXPECT_STREQ(t->runtime_type, "IPTV");
  // The same value as the 35 expected from the caps export below: 2 * 16 + 3.
  EXPECT_EQ(t->caps, 0x23u);
  EXPECT_NE(t->validate, nullptr);
  EXPECT_NE(t->list, nullptr);
  EXPECT_NE(t->stream_url, nullptr);
  EXPECT_NE(t->download, nullptr);
  EXPECT_STREQ(lib.runtime_type(), "IPTV");
  // Compares addresses, not characters: the export and the table must hand out the very same
  // string.
  EXPECT_EQ(lib.runtime_type(), t->runtime_type);
  EXPECT_EQ(lib.caps(), 35);
  EXPECT_STREQ(lib.version(), "1.1.0");
}

TEST_F(HostIdentity, DownloadRefused) {
  // The envelope is 40 characters long, so a capacity of 41 is the smallest that holds it with its
  // terminator. At 40 the answer is an empty string rather than a cut-off one.
  const size_t len = strlen(kEnvelope);
  struct Row {
    const char *settings, *config;
    int cap;          // bytes offered
    bool null_out;
    const char *want; // nullptr: the buffer stays untouched
  } rows[] = {
      {nullptr, nullptr, 64, false, kEnvelope},
      {"{\"URL\":\"http://h/\"}", "{\"x\":1}", 64, false, kEnvelope},
      {"garbage", "garbage", (int)len + 1, false, kEnvelope},
      {nullptr, nullptr, (int)len, false, ""},  // cap equal to the length: does not fit
      {nullptr, nullptr, 1, false, ""},
      {nullptr, nullptr, 64, true, nullptr},
      {nullptr, nullptr, 0, false, nullptr},
      {nullptr, nullptr, -1, false, nullptr},
  };
  for (const Row &r : rows) {
    disturb();
    char buf[96];
    // The fill byte reveals stray writes. The buffer has 96 bytes and the largest capacity offered
    // is 64, so a write past the capacity lands in memory that is checked.
    memset(buf, 'Z', sizeof buf);
    char *out = r.null_out ? nullptr : buf;
    EXPECT_EQ(lib.download(r.settings, r.config, out, r.cap), OVRCH_E_NOTSUPPORTED) << r.cap;
    if (r.want) {
      EXPECT_STREQ(buf, r.want) << r.cap;
      // Starts just after the terminator, so even bytes within the offered capacity must be left
      // alone once the text has ended.
      for (size_t i = strlen(r.want) + 1; i < sizeof buf; i++)
        ASSERT_EQ(buf[i], 'Z') << "byte " << i << " written, cap " << r.cap;
    } else {
      for (size_t i = 0; i < sizeof buf; i++) ASSERT_EQ(buf[i], 'Z') << r.cap;
    }
    // Both texts are expected on every row, including those where the caller offered no usable
    // buffer.
    EXPECT_STREQ(lib.last_error(), kMsg) << r.cap;
    EXPECT_STREQ(lib.result_json(), kEnvelope) << r.cap;
  }
}

TEST_F(HostIdentity, TableDownloadIgnoresBackend) {
  const ovrch_handler *t = lib.get();
  // Every function pointer in this backend is null, so a download that tried to use it would crash
  // instead of returning the refusal.
  const velmora_io junk = {nullptr, nullptr, nullptr, nullptr};
  for (const velmora_io *io : {(const velmora_io *)nullptr, &junk}) {
    disturb();
    char out[64];
    EXPECT_EQ(t->download(io, "{}", nullptr, out, sizeof out), OVRCH_E_NOTSUPPORTED);
    EXPECT_STREQ(out, kEnvelope);
    EXPECT_STREQ(lib.last_error(), kMsg);
  }
}

}  // namespace
