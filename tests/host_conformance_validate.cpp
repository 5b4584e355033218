// Conformance of the shared library as a host sees it, through dlopen/dlsym and the exports
// only, every answer compared byte for byte with the model: the validate operation.
#include "host_conformance.h"

namespace {

using namespace host_conf;

// Kept members stay in their order, and completed ones are appended as RuntimeType, URL, ID. Every
// top-level RuntimeType is replaced. URL and ID are replaced when the first of that name is
// missing, null or empty, and then all duplicates go too. So an empty ID, a null URL and "k":0
// come back as k, RuntimeType, URL, ID. Names are case-sensitive, and an ID of another type, such
// as 42 or false, is kept.
TEST_F(Host, ValidateCompletesTheSettings) {
  Api &a = api();
  const std::string def = default_url();
  // Stops the test early, since the expected answers and the script below both depend on a real
  // default URL.
  ASSERT_FALSE(def.empty());
  const std::string u = "http://val.test/p.m3u";
  // Validate fetches the playlist it is given, so the default needs a scripted answer for the rows
  // that fall back to it.
  ASSERT_EQ(a.fake_set(def.c_str(), 200, kP1), 0);
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  // J adds the quotes, so U and D go into the JSON text without any around them.
  const std::string U = J(u), D = J(def);
  struct Row {
    // @ID@ marks the place of a generated identifier, which differs from call to call and cannot
    // be written out.
    std::string settings, want;
  } rows[] = {
      {"{}", "{\"RuntimeType\":\"IPTV\",\"URL\":" + D + ",\"ID\":\"@ID@\"}"},
      {"{\"URL\":" + U + ",\"ID\":\"abc\"}",
       "{\"URL\":" + U + ",\"ID\":\"abc\",\"RuntimeType\":\"IPTV\"}"},
      {"{\"RuntimeType\":\"x\",\"URL\":" + U + ",\"a\":1,\"RuntimeType\":{\"y\":2}}",
       "{\"URL\":" + U + ",\"a\":1,\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{\"ID\":null,\"URL\":" + U + "}",
       "{\"URL\":" + U + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{\"ID\":\"\",\"URL\":null,\"k\":0}",
       "{\"k\":0,\"RuntimeType\":\"IPTV\",\"URL\":" + D + ",\"ID\":\"@ID@\"}"},
      {"{\"URL\":" + U + ",\"ID\":42}", "{\"URL\":" + U + ",\"ID\":42,\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":\"x\",\"URL\":" + U + ",\"ID\":null}",  // the first "ID" decides
       "{\"ID\":\"x\",\"URL\":" + U + ",\"ID\":null,\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":null,\"URL\":" + U + ",\"ID\":\"x\"}",
       "{\"URL\":" + U + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{\"ID\":{\"k\":[1]},\"URL\":" + U + "}",
       "{\"ID\":{\"k\":[1]},\"URL\":" + U + ",\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":false,\"URL\":" + U + "}",
       "{\"ID\":false,\"URL\":" + U + ",\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":[],\"URL\":" + U + "}", "{\"ID\":[],\"URL\":" + U + ",\"RuntimeType\":\"IPTV\"}"},
      {"{\"ID\":\" \",\"URL\":" + U + "}",
       "{\"ID\":\" \",\"URL\":" + U + ",\"RuntimeType\":\"IPTV\"}"},
      {"{\"URL\":" + U + ",\"id\":\"lower\"}",
       "{\"URL\":" + U + ",\"id\":\"lower\",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{\"url\":\"http://ignored\",\"URL\":" + U + ",\"runtimetype\":1}",
       "{\"url\":\"http://ignored\",\"URL\":" + U +
           ",\"runtimetype\":1,\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}"},
      {"{ \"URL\" : \"\" , \"x\" : [ 1 , { \"b\" : [ true , false , null ] } ] ,"
       " \"s\" : \"\\u00e9\\/\\n\\u001f\\\"\\\\\" , \"n\" : -5 , \"e\":{} , \"ea\":[] }",
       "{\"x\":[1,{\"b\":[true,false,null]}],\"s\":\"\xC3\xA9/\\n\\u001F\\\"\\\\\",\"n\":-5,"
       "\"e\":{},\"ea\":[],\"RuntimeType\":\"IPTV\",\"URL\":" +
           D + ",\"ID\":\"@ID@\"}"},
      {"{\"URL\":" + U +
           ",\"ID\":\"keep\",\"URL\":null}",  // the first URL decides; nothing removed
       "{\"URL\":" + U + ",\"ID\":\"keep\",\"URL\":null,\"RuntimeType\":\"IPTV\"}"},
      {"{\"o\":{\"RuntimeType\":\"x\",\"ID\":null,\"URL\":1},\"URL\":" + U +
           ",\"ID\":\"k\"}",  // nested members untouched
       "{\"o\":{\"RuntimeType\":\"x\",\"ID\":null,\"URL\":1},\"URL\":" + U +
           ",\"ID\":\"k\",\"RuntimeType\":\"IPTV\"}"},
      {"{\"URL\":null,\"ID\":\"keep\",\"URL\":" + U + "}",
       "{\"ID\":\"keep\",\"RuntimeType\":\"IPTV\",\"URL\":" + D + "}"},
  };
  // Kept across all rows, so a repeat is caught between any two of them and not just between
  // neighbours.
  std::set<std::string> ids;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.settings);
    std::string id;
    EXPECT_TRUE(is_ok_with_id(do_validate(r.settings.c_str()), r.want, &id));
    // Rows that keep their own ID generate nothing, and their empty string must not enter the set,
    // where the second one would look like a repeat.
    if (!id.empty()) {
      EXPECT_TRUE(ids.insert(id).second) << "repeated identifier " << id;
    }
  }
  // Two validations of the same settings: two identifiers.
  std::string id1, id2;
  const std::string t = "{\"URL\":" + U + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}";
  EXPECT_TRUE(is_ok_with_id(do_validate(settings_for(u).c_str()), t, &id1));
  EXPECT_TRUE(is_ok_with_id(do_validate(settings_for(u).c_str()), t, &id2));
  // Also fails if neither call yields an identifier, as both strings are then still empty and
  // equal.
  EXPECT_NE(id1, id2);
  // Validate always asks the server again.
  EXPECT_EQ(a.fake_calls(u.c_str()), int(sizeof rows / sizeof rows[0]) - 4 + 2);
}

// The status is judged before the body, so a good playlist under 404 still fails. 401 and 403 give
// -1, 404 and 410 give -2, 429 gives -3, and 408, 0, 500 and 599 give -4; the other refused
// statuses give -5, as does a 2xx whose body is not a usable M3U playlist. Each row is tried
// through validate and then through list.
TEST_F(Host, ValidateFailures) {
  Api &a = api();
  struct Row {
    // Unused when body is null, because fake_fail takes no status.
    int status;
    const char *body;  // nullptr: a transport failure with `fail` as its message
    // May itself be null, in which case the backend supplies its own text, "fake: transport
    // failure".
    const char *fail;
    int rc;
    // Left empty for successful rows, whose expected answer is built from the URL instead.
    std::string msg;  // %s stands for the redacted URL
  } rows[] = {
      {200, "#EXTM3U\n", nullptr, -5, "playlist has no playable entries (0 skipped)"},
      {200,
       "#EXTM3U\n#EXTINF:-1,a\nrel/a\n#EXTINF:-1,b\n\n#EXTINF:-1,\nhttp://h.test/c\n"
       "#EXTINF:-1 tvg-name=\"\",\nhttp://h.test/d\nbare/e\n",
       nullptr, -5, "playlist has no playable entries (4 skipped)"},
      {404, kP1, nullptr, -2, "HTTP 404 from %s"},
      {410, kP1, nullptr, -2, "HTTP 410 from %s"},
      {401, kP1, nullptr, -1, "HTTP 401 from %s"},
      {403, "", nullptr, -1, "HTTP 403 from %s"},
      {429, kP1, nullptr, -3, "HTTP 429 from %s"},
      {408, kP1, nullptr, -4, "HTTP 408 from %s"},
      {500, kP1, nullptr, -4, "HTTP 500 from %s"},
      {599, kP1, nullptr, -4, "HTTP 599 from %s"},
      {402, kP1, nullptr, -5, "HTTP 402 from %s"},
      {405, kP1, nullptr, -5, "HTTP 405 from %s"},
      {418, kP1, nullptr, -5, "HTTP 418 from %s"},
      {600, kP1, nullptr, -5, "HTTP 600 from %s"},
      {199, kP1, nullptr, -5, "HTTP 199 from %s"},
      {304, kP1, nullptr, -5, "HTTP 304 from %s"},  // no validator remembered
      {302, kP1, nullptr, -5, "HTTP 302 from %s"},  // no Location
      {301, kP1, nullptr, -5, "HTTP 301 from %s"},
      {200, "", nullptr, -5, "empty body from %s"},
      {200, "hello", nullptr, -5, "not an M3U playlist: unknown playlist format"},
      {200, "\v#EXTM3U\n#EXTINF:-1,a\nrtmp://h.test/a\n", nullptr, -5,
       "not an M3U playlist: unknown playlist format"},
      {200, "A,http://h.test/a\nB,http://h.test/b\n", nullptr, -5,
       "not an M3U playlist (detected streaming-list)"},
      {200, "#extm3u\n#EXTINF:-1,a\nhttp://h.test/a\n", nullptr, -5,
       "not an M3U playlist (detected streaming-list)"},
      {200, "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", nullptr, -5,
       "not an M3U playlist (detected cue)"},
      {200, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg.ts\n", nullptr, -5,
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {200, "#EXTM3U\n#EXTINF:-1,a\nhttp://h.test/a\n#EXT-X-ENDLIST\n", nullptr, -5,
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {0, nullptr, "boom", -4, "network: boom (%s)"},
      {0, nullptr, nullptr, -4, "network: fake: transport failure (%s)"},
      {-1, kP1, nullptr, -5, "HTTP -1 from %s"},
      {0, kP1, nullptr, -4, "HTTP 0 from %s"},
      {1000, kP1, nullptr, -5, "HTTP 1000 from %s"},
      {204, kP1, nullptr, 0, ""},
      {299, kP1, nullptr, 0, ""},
  };
  int i = 0;
  for (const Row &r : rows) {
    // Each row gets its own host, vf0, vf1 and so on, so a playlist cached for one row cannot
    // answer another.
    std::string u = "http://vf" + std::to_string(i++) + ".test/list.m3u";
    SCOPED_TRACE(u);
    // Tests the pointer and not the text: an empty body is still a response, as in the 403 row.
    if (r.body)
      ASSERT_EQ(a.fake_set(u.c_str(), r.status, r.body), 0);
    else
      ASSERT_EQ(a.fake_fail(u.c_str(), r.fail), 0);
    std::string msg = r.msg;
    size_t p = msg.find("%s");
    // The guard is needed because messages about the playlist's content carry no URL, and replace
    // throws when given npos.
    if (p != std::string::npos) msg.replace(p, 2, redact_url(u));
    Res res = do_validate(settings_for(u).c_str());
    if (r.rc == 0) {
      std::string id;
      EXPECT_TRUE(is_ok_with_id(
          res, "{\"URL\":" + J(u) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}", &id));
    } else {
      EXPECT_TRUE(is_err(res, r.rc, msg));
    }
    // The same failure through list.
    Res l = do_list(settings_for(u), nullptr);
    if (r.rc == 0)
      EXPECT_TRUE(is_ok(l, root_json(build_model(r.body))));
    else if (msg.compare(0, 8, "playlist") == 0)
      EXPECT_TRUE(is_ok(l, "[]"));
    else
      EXPECT_TRUE(is_err(l, r.rc, msg));
  }
}

TEST_F(Host, MaximumAgeLimitsAndValidateIntoASmallBuffer) {
  Api &a = api();
  const std::string u = "http://age.test/p.m3u";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  // A negative age is refused, while the largest 32-bit value on the next line is accepted and
  // must come back unchanged in the statistics.
  EXPECT_EQ(a.cache_set_max_age(INT32_MIN), OVRCH_E_CONFIG);
  EXPECT_EQ(a.cache_set_max_age(2147483647), 0);
  EXPECT_EQ(num_after(a.stats_json(), "max_age_s"), 2147483647u);
  // The first list fetches and the second must come from the cache. If adding the huge age to a
  // time overflowed, the entry would look expired and the fetch count would be 2.
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);  // the largest age still means fresh
  EXPECT_EQ(a.fake_calls(u.c_str()), 1);
  // Holds only if the hit counter stood at zero when the test began.
  EXPECT_EQ(num_after(a.stats_json(), "hits"), 1u);
  // Removes the extreme limit so that it does not carry over into later calls.
  EXPECT_EQ(a.cache_set_max_age(21600), 0);
  // The default URL given explicitly is not "defaulted": no URL is appended.
  const std::string def = default_url();
  ASSERT_EQ(a.fake_set(def.c_str(), 200, kP1), 0);
  std::string id;
  // The position of URL tells the cases apart: a given URL stays in front of RuntimeType, while a
  // defaulted one would follow it.
  EXPECT_TRUE(is_ok_with_id(do_validate(settings_for(def).c_str()),
                            "{\"URL\":" + J(def) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}",
                            &id));
  // A validate answer that does not fit: -9, and the whole answer with its identifier is kept.
  char small[16];
  // The filler makes any byte written by the library visible.
  memset(small, 'X', sizeof small);
  // The answer cannot fit in 16 bytes, as the URL alone has 21 characters.
  EXPECT_EQ(a.validate(settings_for(u).c_str(), small, sizeof small), OVRCH_E_BUFFER);
  // A host that ignores the return code sees an empty string and not a cut-off answer. The X after
  // it shows that no partial text was left behind the terminator.
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], 'X');
  // Fetches the kept answer without a second validate, which would generate a different
  // identifier.
  std::string kept = a.result_json();
  // Built by hand with code 0, because the kept text is a complete answer even though the call
  // returned an error.
  Res r{0, kept, "", kept};
  EXPECT_TRUE(
      is_ok_with_id(r, "{\"URL\":" + J(u) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}", &id));
  // The extra byte is for the terminating null, which size() leaves out: an answer of 100
  // characters needs 101. Reading the kept result must not have cleared this message.
  EXPECT_EQ(std::string(a.last_error()),
            "output buffer too small: need " + std::to_string(kept.size() + 1) + " bytes");
}

}  // namespace
