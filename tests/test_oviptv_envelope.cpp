// The two exits of an operation: buffer contract, last error, result text, error counting and
// the repair of messages to valid UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oviptv_internal.h"
#include "yyjson.h"

namespace {

// Read before main, ahead of any exit in this process.
const std::string g_initial_error = oviptv_last_error();
const std::string g_initial_result = oviptv_result_json();

const std::string kAnswer = "{\"name\":\"caf\xc3\xa9/x\",\"n\":1}";

yyjson_mut_doc *answer_doc() {
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *o = yyjson_mut_obj(d);
  yyjson_mut_obj_add_str(d, o, "name", "caf\xc3\xa9/x");
  yyjson_mut_obj_add_int(d, o, "n", 1);
  yyjson_mut_doc_set_root(d, o);
  return d;
}

// A caller buffer with guard bytes around the `cap` bytes the library may touch.
struct Buf {
  static constexpr size_t kGuard = 16;
  std::vector<char> mem;
  int cap;
  explicit Buf(int c) : mem((c > 0 ? (size_t)c : 0) + 2 * kGuard, '\x5A'), cap(c) {}
  char *out() { return mem.data() + kGuard; }
  std::string text() { return std::string(out()); }
  bool untouched() const {
    for (char c : mem)
      if (c != '\x5A') return false;
    return true;
  }
  // Nothing outside [0, cap) written, and nothing after the first NUL inside it.
  bool only_prefix_written() const {
    size_t c = cap > 0 ? (size_t)cap : 0;
    for (size_t i = 0; i < kGuard; i++)
      if (mem[i] != '\x5A' || mem[kGuard + c + i] != '\x5A') return false;
    const char *o = mem.data() + kGuard;
    size_t len = strnlen(o, c);
    for (size_t i = len + 1; i < c; i++)
      if (o[i] != '\x5A') return false;
    return true;
  }
};

TEST(OviptvEnvelope, StartsEmpty) {
  EXPECT_EQ(g_initial_error, "");
  EXPECT_EQ(g_initial_result, "");
}

TEST(OviptvEnvelope, AnswerBufferContract) {
  const int len = (int)kAnswer.size();
  const std::string need = "output buffer too small: need " + std::to_string(len + 1) + " bytes";
  const uint64_t errors = g_cs.errors;

  {  // exactly len + 1 bytes: fits
    Buf b(len + 1);
    ASSERT_EQ(emit_doc(answer_doc(), b.out(), b.cap), OVRCH_OK);
    EXPECT_EQ(b.text(), kAnswer);  // raw UTF-8, slash unescaped, compact
    EXPECT_TRUE(b.only_prefix_written());
    EXPECT_STREQ(oviptv_last_error(), "");
    EXPECT_EQ(oviptv_result_json(), kAnswer);
  }
  {  // a roomy buffer: only the text and its NUL are written
    Buf b(len + 40);
    ASSERT_EQ(emit_doc(answer_doc(), b.out(), b.cap), OVRCH_OK);
    EXPECT_EQ(b.text(), kAnswer);
    EXPECT_TRUE(b.only_prefix_written());
  }
  {  // cap equal to the length: one byte short
    Buf b(len);
    ASSERT_EQ(emit_doc(answer_doc(), b.out(), b.cap), OVRCH_E_BUFFER);
    EXPECT_EQ(b.out()[0], '\0');
    EXPECT_TRUE(b.only_prefix_written());
    EXPECT_EQ(oviptv_last_error(), need);
    EXPECT_EQ(oviptv_result_json(), kAnswer);
  }
  {  // one byte
    Buf b(1);
    ASSERT_EQ(emit_doc(answer_doc(), b.out(), b.cap), OVRCH_E_BUFFER);
    EXPECT_EQ(b.out()[0], '\0');
    EXPECT_TRUE(b.only_prefix_written());
  }
  for (int cap : {0, -1, -1000}) {  // unusable buffers are never written
    Buf b(64);
    ASSERT_EQ(emit_doc(answer_doc(), b.out(), cap), OVRCH_E_BUFFER) << cap;
    EXPECT_TRUE(b.untouched()) << cap;
    EXPECT_EQ(oviptv_last_error(), need);
    EXPECT_EQ(oviptv_result_json(), kAnswer);
  }
  ASSERT_EQ(emit_doc(answer_doc(), nullptr, 1000), OVRCH_E_BUFFER);
  EXPECT_EQ(oviptv_last_error(), need);
  EXPECT_EQ(oviptv_result_json(), kAnswer);
  EXPECT_EQ(g_cs.errors, errors) << "emit_doc never counts an error";
}

TEST(OviptvEnvelope, AnswerThatCannotBeWritten) {
  ASSERT_EQ(fail(OVRCH_E_AUTH, nullptr, 0, "earlier"), OVRCH_E_AUTH);
  const uint64_t errors = g_cs.errors;
  Buf b(64);
  // yyjson refuses to write a string that is not valid UTF-8.
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_doc_set_root(d, yyjson_mut_str(d, "bad \xff"));
  EXPECT_EQ(emit_doc(d, b.out(), b.cap), OVRCH_E_PROTOCOL);
  EXPECT_TRUE(b.untouched());
  EXPECT_STREQ(oviptv_last_error(), "out of memory");
  EXPECT_STREQ(oviptv_result_json(), "");
  EXPECT_EQ(g_cs.errors, errors);

  EXPECT_EQ(emit_doc(nullptr, b.out(), b.cap), OVRCH_E_PROTOCOL);
  EXPECT_TRUE(b.untouched());
  EXPECT_STREQ(oviptv_last_error(), "out of memory");
}

TEST(OviptvEnvelope, FailBufferContract) {
  const std::string env = "{\"error\":\"no such thing: 42\"}";
  const int len = (int)env.size();
  uint64_t errors = g_cs.errors;
  struct Row {
    int cap;
    bool null_out;
    const char *want;  // nullptr: buffer must stay untouched
  } rows[] = {
      {len + 1, false, env.c_str()},
      {len + 64, false, env.c_str()},
      {len, false, ""},  // does not fit: empty string, still the failure's own code
      {1, false, ""},
      {0, false, nullptr},
      {-5, false, nullptr},
      {len + 1, true, nullptr},
  };
  for (const Row &r : rows) {
    Buf b(r.cap > 0 ? r.cap : 8);
    char *out = r.null_out ? nullptr : b.out();
    ASSERT_EQ(fail(OVRCH_E_NOTFOUND, out, r.cap, "no such %s: %d", "thing", 42), OVRCH_E_NOTFOUND)
        << r.cap;
    if (r.want) {
      EXPECT_EQ(b.text(), r.want) << r.cap;
      EXPECT_TRUE(b.only_prefix_written()) << r.cap;
    } else {
      EXPECT_TRUE(b.untouched()) << r.cap;
    }
    EXPECT_STREQ(oviptv_last_error(), "no such thing: 42");
    EXPECT_EQ(oviptv_result_json(), env);
    EXPECT_EQ(g_cs.errors, ++errors) << "every fail counts one error";
  }

  // A success afterwards clears the last error.
  char big[256];
  ASSERT_EQ(emit_doc(answer_doc(), big, sizeof big), OVRCH_OK);
  EXPECT_STREQ(oviptv_last_error(), "");
}

TEST(OviptvEnvelope, EnvelopeEscapesMessage) {
  char out[128];
  ASSERT_EQ(fail(OVRCH_E_CONFIG, out, sizeof out, "%s", "q\"b\\s/c\x01n\n\xc3\xa9"),
            OVRCH_E_CONFIG);
  EXPECT_STREQ(oviptv_last_error(), "q\"b\\s/c\x01n\n\xc3\xa9");
  yyjson_doc *d = yyjson_read(out, strlen(out), 0);
  ASSERT_NE(d, nullptr) << out;
  yyjson_val *root = yyjson_doc_get_root(d);
  ASSERT_TRUE(yyjson_is_obj(root));
  EXPECT_EQ(yyjson_obj_size(root), 1u);
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "error")), oviptv_last_error());
  yyjson_doc_free(d);
  std::string text = out;
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
  EXPECT_NE(text.find("s/c"), std::string::npos) << "slash not escaped";
  EXPECT_NE(text.find("\xc3\xa9"), std::string::npos) << "non-ASCII written raw";
}

TEST(OviptvEnvelope, MessagesRepairedToUtf8) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"a\xC0z", "a?z"},
      {"a\xC0\x80z", "a??z"},  // overlong NUL: two bytes, two marks
      {"a\x80z", "a?z"},       // lone continuation byte
      {"a\xBF\xBFz", "a??z"},
      {"a\xED\xA0\x80z", "a???z"},          // encoded surrogate
      {"a\xF4\x90\x80\x80z", "a????z"},     // above U+10FFFF
      {"a\xF5\x80\x80\x80z", "a????z"},
      {"a\xE2\x82z", "a??z"},               // three-byte lead cut short
      {"\xE2\x82", "??"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\xC3\xC3\xA9", "?\xC3\xA9"},        // a bad lead must not swallow a good character
      {"\xF0\x9F\x98", "???"},
  };
  for (const Row &r : rows) {
    char out[64];
    fail(OVRCH_E_PROTOCOL, out, sizeof out, "%s", r.in.c_str());
    EXPECT_EQ(oviptv_last_error(), r.want) << r.in;
    EXPECT_EQ(std::string(out), "{\"error\":\"" + r.want + "\"}") << r.in;
  }
}

TEST(OviptvEnvelope, LongMessageCutAt511Bytes) {
  struct Row {
    size_t pad;
    std::string ch, tail;
  } rows[] = {
      {509, "\xC3\xA9", "\xC3\xA9"},  // ends exactly at byte 511: kept
      {510, "\xC3\xA9", "?"},
      {509, "\xE2\x82\xAC", "??"},
      {510, "\xE2\x82\xAC", "?"},
      {508, "\xF0\x9F\x98\x80", "???"},
      {511, "\xF0\x9F\x98\x80", ""},
  };
  for (const Row &r : rows) {
    std::string msg(r.pad, 'a');
    msg += r.ch + "zzzz";
    char out[1024];
    ASSERT_EQ(fail(OVRCH_E_NETWORK, out, sizeof out, "%s", msg.c_str()), OVRCH_E_NETWORK);
    std::string want = std::string(r.pad, 'a') + r.tail;
    want = want.substr(0, 511);
    EXPECT_EQ(oviptv_last_error(), want) << r.pad;
    EXPECT_EQ(std::string(out), "{\"error\":\"" + want + "\"}");
  }
}

TEST(OviptvEnvelope, SetErrAndSetResultTouchNothingElse) {
  char out[64];
  ASSERT_EQ(fail(OVRCH_E_RATE, out, sizeof out, "slow down"), OVRCH_E_RATE);
  const uint64_t errors = g_cs.errors;
  const std::string before = out;
  set_err("raw \xff %d", 7);  // no sanitising
  EXPECT_STREQ(oviptv_last_error(), "raw \xff 7");
  EXPECT_EQ(oviptv_result_json(), std::string("{\"error\":\"slow down\"}"));
  EXPECT_EQ(std::string(out), before);
  EXPECT_EQ(g_cs.errors, errors);

  char *json = (char *)malloc(8);
  memcpy(json, "[1,2,3]", 8);
  set_result(json);
  EXPECT_EQ(oviptv_result_json(), json);
  set_result(nullptr);
  EXPECT_STREQ(oviptv_result_json(), "");
}

}  // namespace
