// Conformance of the shared library as a host sees it, through dlopen/dlsym and the exports
// only, every answer compared byte for byte with the model: the exports, the process state, the answer buffer contract, the settings document, the backend selection, the statistics and calls from several threads.
#include "host_conformance.h"

namespace {

using namespace host_conf;

TEST_F(Host, ExportsCarryTheVersionAndNothingInternalIsExported) {
  Api &a = api();
  EXPECT_TRUE(a.missing.empty());
  // dlsym is asked through the library's own handle, so symbols of the same name inside the test
  // program do not count. A null result means that a host cannot reach the function.
  for (const char *name : {"oviptv_io_curl", "oviptv_io_fake", "velmora_http_fake",
                           "velmora_fake_set", "velmora_io_over_http", "velmora_http_of",
                           "ovplp_parse", "oviptv_fake_total_calls", "oviptv_cache_stats_get"})
    EXPECT_EQ(dlsym(a.so, name), nullptr) << name << " is exported";
}

TEST_F(Host, FreshProcessState) {
  // Only values stored in the Api object are compared and no export is called. By the time this
  // runs a backend may have been selected and counters may have moved, so asking the library now
  // would not show its first state.
  Api &a = api();
  EXPECT_EQ(a.init_err, "");
  EXPECT_EQ(a.init_result, "");
  EXPECT_EQ(a.init_stats, stats_text(Cache{}, Http{}, 0));
  // No backend selected and no native transport.
  EXPECT_EQ(a.init_validate_rc, OVRCH_E_CONFIG);
  EXPECT_EQ(a.init_validate_err, "no velmora_io backend");
  EXPECT_EQ(a.init_validate_out, envelope("no velmora_io backend"));
  // Settings are examined before the backend: a document that is no object gets its own message
  // although there is no backend either.
  EXPECT_EQ(a.init_validate_bad_rc, OVRCH_E_CONFIG);
  EXPECT_EQ(a.init_validate_bad_err, "settings_json is not a JSON object");
  EXPECT_EQ(a.init_list_rc, OVRCH_E_CONFIG);
  EXPECT_EQ(a.init_list_err, "no velmora_io backend");
  // Resolving an id needs the playlist and so a backend. An entry that carries its URL needs
  // neither, which is why the next call succeeds in the same state, with no headers to pass on.
  EXPECT_EQ(a.init_stream_id_rc, OVRCH_E_CONFIG);
  EXPECT_EQ(a.init_stream_id_err, "no velmora_io backend");
  EXPECT_EQ(a.init_stream_url_rc, 0);
  EXPECT_EQ(a.init_stream_url_out, "{\"url\":\"http://x.test/live\",\"headers\":{}}");
  // Selecting the native transport is refused here, and the refusal must leave the selection as it
  // was: the call after it still finds no backend.
  EXPECT_EQ(a.init_curl_rc, OVRCH_E_NOTSUPPORTED);
  EXPECT_EQ(a.init_curl_after_rc, OVRCH_E_CONFIG);
  EXPECT_EQ(a.init_curl_after_err, "no velmora_io backend");
}

TEST_F(Host, Identity) {
  Api &a = api();
  // A text read before an operation stays whole and readable after it (another thread may be
  // reading it); the new text is the operation's own.
  const char *e = a.last_error(), *st = a.stats_json();
  // Copies are taken because the pointers themselves are under test: after another operation the
  // memory they point to must still hold these same texts.
  const std::string e0 = e, st0 = st;
  a.download(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(std::string(a.last_error()), "IPTV sources do not download");
  const char *st1 = a.stats_json();
  EXPECT_EQ(std::string(e), e0);
  EXPECT_EQ(std::string(st), st0);
  EXPECT_NE(std::string(st1), st0);  // the failure was counted
  const ovrch_handler *t = a.get();
  ASSERT_NE(t, nullptr);
  // The handler table has one address for the life of the library, so a host may keep the pointer.
  EXPECT_EQ(a.get(), t);
  EXPECT_STREQ(t->runtime_type, "IPTV");
  EXPECT_EQ(t->caps, 0x23u);
  EXPECT_EQ(a.runtime_type(), t->runtime_type);
  // 35 is 0x23 in decimal: the export and the field of the table must report the same bits.
  EXPECT_EQ(a.caps(), 35);
  EXPECT_STREQ(a.version(), "1.1.0");
  EXPECT_TRUE(t->validate && t->list && t->stream_url && t->download);
}

TEST_F(Host, DownloadIsRefusedWithTheEnvelopeUnderTheBufferContract) {
  Api &a = api();
  const std::string msg = "IPTV sources do not download";
  const std::string env = envelope(msg);
  const int L = int(env.size());
  // With L the length of the JSON, L + 1 bytes take it whole, while L or 1 byte take just the
  // terminating zero. A capacity of zero or less, or a null buffer, means nothing is written.
  // Unreadable settings change nothing either: the answer is still the refusal.
  struct Row {
    const char *settings, *config;
    bool null_out;
    int cap;
    const char *want;  // nullptr: buffer untouched
  } rows[] = {
      {nullptr, nullptr, false, 64, env.c_str()},
      {"{}", "{\"x\":1}", false, L + 1, env.c_str()},  // exactly fits
      {"not json", nullptr, false, L, ""},             // one byte short: empty string only
      {"{}", "{}", false, 1, ""},
      {nullptr, nullptr, false, 0, nullptr},
      {nullptr, nullptr, false, -7, nullptr},
      {"{}", nullptr, true, 64, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "cap " << r.cap << " null " << r.null_out);
    uint64_t before = num_after(a.stats_json(), "errors");
    char buf[128];
    memset(buf, 'X', sizeof buf);
    // This fails with a different message, so finding the download text afterwards proves that
    // download set it and did not leave an old one in place.
    a.validate("[]", nullptr, 0);  // leave another error behind
    int rc = a.download(r.settings, r.config, r.null_out ? nullptr : buf, r.cap);
    // The code of the refusal stays even when the envelope does not fit. Only an operation that
    // succeeded reports the buffer error.
    EXPECT_EQ(rc, OVRCH_E_NOTSUPPORTED);
    EXPECT_EQ(std::string(a.last_error()), msg);
    EXPECT_EQ(std::string(a.result_json()), env);
    if (r.want) {
      EXPECT_EQ(std::string(buf), r.want);
      // The byte behind the terminating zero must still hold the fill, so nothing was written past
      // the string.
      EXPECT_EQ(buf[strlen(r.want) + 1], 'X');
    } else {
      for (char c : buf) ASSERT_EQ(c, 'X');
    }
    // Two failures are counted per turn, the validate above and the download itself.
    EXPECT_EQ(num_after(a.stats_json(), "errors"), before + 2);
  }
  // The table entry behaves alike, whatever the backend.
  char buf[128];
  // The table's function takes the backend as an additional first argument, and NULL is accepted
  // there because a refusal needs no transport.
  EXPECT_EQ(a.get()->download(nullptr, nullptr, nullptr, buf, sizeof buf), OVRCH_E_NOTSUPPORTED);
  EXPECT_EQ(std::string(buf), env);
  // The refusal must also come when no backend is selected, instead of the message about the
  // missing one. The scripted transport is selected again right after.
  a.set_io(nullptr);
  EXPECT_EQ(a.download(nullptr, nullptr, buf, sizeof buf), OVRCH_E_NOTSUPPORTED);
  a.use_fake();
}

TEST_F(Host, AnswerBufferContract) {
  Api &a = api();
  const std::string u = "http://buf.test/p.m3u";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  Model m = build_model(kP1);
  const std::string want = expect_list(m, "/News").second;
  const std::string s = settings_for(u);
  // This first listing brings the playlist into the cache, so the calls below differ in their
  // buffers and in nothing else.
  ASSERT_TRUE(is_ok(do_list(s, "/News"), want));
  const int L = int(want.size());
  const std::string small = "output buffer too small: need " + std::to_string(L + 1) + " bytes";
  // The counter is read once and then carried along by hand, so any call that counts a failure too
  // many or too few shows on its own row.
  uint64_t errors = num_after(a.stats_json(), "errors");
  struct Row {
    bool null_out;
    int cap;
    int rc;
    const char *out;  // nullptr: untouched
  } rows[] = {
      {false, L + 1, 0, want.c_str()},        {false, L + 100, 0, want.c_str()},
      {false, L, OVRCH_E_BUFFER, ""},         {false, 1, OVRCH_E_BUFFER, ""},
      {false, 0, OVRCH_E_BUFFER, nullptr},    {false, -1, OVRCH_E_BUFFER, nullptr},
      {true, L + 1, OVRCH_E_BUFFER, nullptr}, {true, 0, OVRCH_E_BUFFER, nullptr},
  };
  // The buffer is larger than the greatest capacity passed, so a write beyond the stated capacity
  // stays inside it and can be noticed.
  std::vector<char> buf(L + 200);
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "cap " << r.cap << " null " << r.null_out);
    // A success has to clear the error text. Without an older error in place, an empty text after
    // the call would prove nothing.
    a.download(nullptr, nullptr, nullptr, 0);  // leave an error behind
    errors++;
    std::fill(buf.begin(), buf.end(), 'X');
    int rc = a.list(s.c_str(), "News", r.null_out ? nullptr : buf.data(), r.cap);
    EXPECT_EQ(rc, r.rc);
    // The complete answer is kept for result_json whatever happened to the caller's buffer,
    // including a null one.
    EXPECT_EQ(std::string(a.result_json()), want);
    EXPECT_EQ(std::string(a.last_error()), r.rc ? small : "");
    if (r.out) {
      EXPECT_EQ(std::string(buf.data()), r.out);
      EXPECT_EQ(buf[strlen(r.out) + 1], 'X');
    } else {
      for (char c : buf) ASSERT_EQ(c, 'X');
    }
    // A -9 is not counted as an error.
    EXPECT_EQ(num_after(a.stats_json(), "errors"), errors);
  }
  // An error envelope that does not fit: the failure's own code, the empty string.
  const std::string env = envelope("folder not found");
  std::fill(buf.begin(), buf.end(), 'X');
  // The capacity equals the length of the envelope, one byte short of room for the terminating
  // zero. The code is still the not-found one, since the failure of the operation outranks the
  // failure to copy.
  EXPECT_EQ(a.list(s.c_str(), "Nope", buf.data(), int(env.size())), OVRCH_E_NOTFOUND);
  EXPECT_EQ(std::string(buf.data()), "");
  EXPECT_EQ(buf[1], 'X');
  EXPECT_EQ(std::string(a.result_json()), env);
  EXPECT_EQ(std::string(a.last_error()), "folder not found");
  std::fill(buf.begin(), buf.end(), 'X');
  EXPECT_EQ(a.list(s.c_str(), "Nope", buf.data(), int(env.size()) + 1), OVRCH_E_NOTFOUND);
  EXPECT_EQ(std::string(buf.data()), env);
  EXPECT_EQ(num_after(a.stats_json(), "errors"), errors + 2);
}

TEST_F(Host, SettingsDocument) {
  Api &a = api();
  const std::string def = default_url();
  ASSERT_FALSE(def.empty()) << "default URL not learnt";
  EXPECT_EQ(def.compare(0, 8, "https://"), 0) << def;
  ASSERT_GE(def.size(), 24u);
  EXPECT_EQ(def.substr(def.size() - 24), "/iptv/index.category.m3u") << def;
  EXPECT_TRUE(url_is_http(def)) << def;
  // Settings without a URL fall back to the default one, so that URL needs a route for the
  // accepted rows to get an answer.
  ASSERT_EQ(a.fake_set(def.c_str(), 200, kP1), 0);
  const std::string ok = root_json(build_model(kP1));
  const std::string nobj = "settings_json is not a JSON object";
  const std::string nstr = "URL is not a string";
  auto bad = [](const std::string &url) {
    size_t ws = 0;  // leading white space is shown as written, the rest redacted
    while (ws < url.size() && ws < 64 && (url[ws] == ' ' || (url[ws] >= 9 && url[ws] <= 13))) ws++;
    return "URL is not an absolute http(s) URL: " + url.substr(0, ws) +
           redact_url(url.substr(ws), 512 - ws);
  };
  // Long rejected URLs: the message is cut at 399 bytes, then repaired.
  std::string long2 = "ftp://h.test/a";
  for (int i = 0; i < 300; i++) long2 += "\xC3\xA9";
  std::string long3 = "ftp://h.test/";
  // Here 36 + 13 bytes come first and 350 are left: 116 three-byte characters and two stray bytes,
  // hence two question marks at the end.
  for (int i = 0; i < 200; i++) long3 += "\xE2\x82\xAC";
  auto cut = [&](const std::string &url) { return sanitize(bad(url).substr(0, 399)); };
  // Rows with -2 have acceptable settings: the request goes out, finds no route and comes back as
  // a 404. The URL in that message shows that it was passed on exactly as written, with its case
  // and its blanks.
  struct Row {
    const char *settings;
    int rc;
    std::string msg;  // empty: the default playlist's root
  } rows[] = {
      {nullptr, -8, "settings_json is NULL"},
      {"", -8, nobj},
      {"[]", -8, nobj},
      {"null", -8, nobj},
      {"\"s\"", -8, nobj},
      {"42", -8, nobj},
      {"nope", -8, nobj},
      {"{} x", -8, nobj},
      {"{}{}", -8, nobj},
      {"{\"a\":1,}", -8, nobj},                        // trailing comma
      {"/*c*/{}", -8, nobj},                           // comment
      {"{'URL':'http://h/'}", -8, nobj},               // single quotes
      {"{\"URL\":\"http://h.test/\xFF\"}", -8, nobj},  // invalid UTF-8 in the settings
      {"{\"URL\":1}", -8, nstr},
      {"{\"URL\":true}", -8, nstr},
      {"{\"URL\":[]}", -8, nstr},
      {"{\"URL\":{}}", -8, nstr},
      {"{\"URL\":1.5}", -8, nstr},
      {"{\"URL\":5,\"URL\":\"http://h.test/\"}", -8, nstr},  // the first one counts
      {"{\"URL\":\"ftp://h.test/p\"}", -8, bad("ftp://h.test/p")},
      {"{\"URL\":\"http:h.test/p\"}", -8, bad("http:h.test/p")},
      {"{\"URL\":\"http:/h.test/p\"}", -8, bad("http:/h.test/p")},
      {"{\"URL\":\"http://\"}", -8, bad("http://")},
      {"{\"URL\":\"http:///p\"}", -8, bad("http:///p")},
      {"{\"URL\":\"http://a b/p\"}", -8, bad("http://a b/p")},
      {"{\"URL\":\" http://h.test/p\"}", -8, bad(" http://h.test/p")},
      {"{\"URL\":\"http://h.test/\\tp\"}", -8, bad("http://h.test/\tp")},
      {"{\"URL\":\"http://h.test/\x7f\"}", -8, bad("http://h.test/\x7f")},
      {"{\"URL\":\"httpx://h.test/\"}", -8, bad("httpx://h.test/")},
      {"{\"URL\":\"h://h.test/\"}", -8, bad("h://h.test/")},
      {"{\"URL\":\"/iptv/index.m3u\"}", -8, bad("/iptv/index.m3u")},
      {"{\"URL\":\"ftp://user:pw@h.test:21/p?q=1#f\"}", -8,
       "URL is not an absolute http(s) URL: ftp://h.test:21/p?<redacted>"},
      // Whatever stands before an "@" is taken for user-info, whatever the scheme.
      {"{\"URL\":\"mailto:a@b.test\"}", -8, "URL is not an absolute http(s) URL: mailto:b.test"},
      {"{}", 0, ""},
      {" \n{}\t ", 0, ""},
      {"{\"URL\":null}", 0, ""},
      {"{\"URL\":\"\"}", 0, ""},
      {"{\"url\":\"ftp://ignored\"}", 0, ""},  // the name is matched with case
      {"{\"Url\":5}", 0, ""},
      {"{\"URL\":\"HTTPS://H.TEST/P\"}", -2, "HTTP 404 from HTTPS://H.TEST/P"},
      {"{\"URL\":\"hTTp://h.test:8080\"}", -2, "HTTP 404 from hTTp://h.test:8080"},
      {"{\"URL\":\"http://dup.test/a\",\"URL\":5}", -2, "HTTP 404 from http://dup.test/a"},
      {"{\"URL\":\"http://h.test/a b\"}", -2, "HTTP 404 from http://h.test/a b"},
  };
  std::string s2 = settings_for(long2), s3 = settings_for(long3);
  for (const Row &r : rows) {
    const char *st = r.settings;
    const std::string &msg = r.msg;
    SCOPED_TRACE(st ? st : "(null)");
    // List, stream and validate run the same rows in turn, because all three must judge the
    // settings alike and give the same code and text.
    for (int op = 0; op < 3; op++) {
      SCOPED_TRACE(op);
      Res res;
      // The export is called directly here so that a NULL settings pointer reaches it unchanged.
      if (op == 0) {
        auto &b = bigbuf();
        res = fin(a.list(st, nullptr, b.data(), int(b.size())), b.data());
      } else if (op == 1) {
        // The id is well formed but belongs to no entry. Good settings therefore end in a
        // not-found answer, and bad settings must be reported before the id is looked up.
        res = do_stream(st, "{\"id\":\"0123456789abcdef\"}");
        if (r.rc == 0) {
          // Settings are fine: the id is simply not in the playlist.
          EXPECT_TRUE(is_err(res, -2, "entry id not found"));
          continue;
        }
      } else {
        // On good settings the code alone is compared, since the answer of validate has a form of
        // its own and not the listing held in ok.
        res = do_validate(st);
        if (r.rc == 0) {
          EXPECT_EQ(res.rc, 0) << res.err;
          continue;
        }
      }
      if (r.rc == 0)
        EXPECT_TRUE(is_ok(res, ok));
      else
        EXPECT_TRUE(is_err(res, r.rc, msg));
    }
  }
  // Cut in the middle of a two-byte and of a three-byte character.
  std::string m2 = cut(long2), m3 = cut(long3);
  EXPECT_EQ(m2.back(), '?');
  EXPECT_EQ(m3.substr(m3.size() - 2), "??");
  EXPECT_TRUE(is_err(do_list(s2, nullptr), -8, m2));
  EXPECT_TRUE(is_err(do_list(s3, nullptr), -8, m3));
}

TEST_F(Host, StatisticsDocumentAfterSequencesOfOperations) {
  Api &a = api();
  Cache c;
  // The counters of the HTTP layer run on from whatever earlier tests did, so they start from a
  // reading. The cache counters and the scripted total are expected to stand at zero.
  Http h = http_now();
  uint64_t f = 0;
  // The whole document is compared, so a counter that moves without being named in the step above
  // fails the check as surely as one that does not move.
  auto check = [&](const char *where) {
    c.max_age = c.max_age;
    EXPECT_EQ(std::string(a.stats_json()), stats_text(c, h, f)) << where;
  };
  check("start");
  std::string U[8], B[8];
  for (int i = 1; i < 8; i++) {
    U[i] = "http://stats.test/" + std::to_string(i) + ".m3u";
    B[i] = "#EXTM3U\n#EXTINF:-1 group-title=\"G\",C" + std::to_string(i) + "\nhttp://s.test/" +
           std::to_string(i) + "\n";
    ASSERT_EQ(a.fake_set(U[i].c_str(), 200, B[i].c_str()), 0);
  }
  auto list = [&](int i) { return do_list(settings_for(U[i]), nullptr).rc; };
  EXPECT_EQ(list(1), 0);
  c.misses++, c.parses++, c.entries = 1, h.requests++, f++;
  check("first list");
  EXPECT_EQ(list(1), 0);
  c.hits++;
  check("fresh hit");
  EXPECT_EQ(do_validate(settings_for(U[1]).c_str()).rc, 0);
  // Validate asks the transport even though the entry is fresh. An unchanged body is counted as
  // revalidated and is not parsed again.
  c.revalidated++, h.requests++, f++;
  check("forced, same body");
  std::string sid = "{\"id\":\"" + id_of("http://s.test/1", "") + "\"}";
  EXPECT_EQ(do_stream(settings_for(U[1]).c_str(), sid.c_str()).rc, 0);
  c.hits++;
  check("stream hit");
  const std::string changed = "#EXTM3U\n#EXTINF:-1,Changed\nhttp://s.test/changed\n";
  ASSERT_EQ(a.fake_set(U[1].c_str(), 200, changed.c_str()), 0);
  // With age 0 every entry is stale at once, so each following operation has to ask the transport.
  ASSERT_EQ(a.cache_set_max_age(0), 0);
  c.max_age = 0;
  EXPECT_TRUE(is_ok(do_list(settings_for(U[1]), nullptr), root_json(build_model(changed))));
  // No miss is counted, because the entry was there: its changed content is parsed again and takes
  // the old one's place.
  c.parses++, h.requests++, f++;
  check("age 0, changed body rebuilt in place");
  EXPECT_TRUE(is_err(do_stream(settings_for(U[1]).c_str(), sid.c_str()), -2, "entry id not found"));
  // The refresh itself succeeds and is counted, then the operation fails because the id was in the
  // old body. One call thus moves both counters.
  c.revalidated++, c.errors++, h.requests++, f++;
  check("age 0, same body again");
  ASSERT_EQ(a.fake_set(U[1].c_str(), 500, "x"), 0);
  EXPECT_EQ(list(1), -4);
  // A stale entry is not served when its refresh fails. It is dropped, so the same call made again
  // below starts from an empty place and counts a miss.
  c.errors++, c.entries = 0, h.requests++, f++;
  check("failed refresh drops the entry");
  EXPECT_EQ(list(1), -4);
  c.misses++, c.errors++, h.requests++, f++;
  check("then a miss");
  // Back to a long age, so that the steps from here on are decided by the order of use and not by
  // staleness.
  ASSERT_EQ(a.cache_set_max_age(21600), 0);
  c.max_age = 21600;
  ASSERT_EQ(a.fake_set(U[1].c_str(), 200, B[1].c_str()), 0);
  for (int i : {1, 2, 3, 4}) {
    EXPECT_EQ(list(i), 0);
    c.misses++, c.parses++, c.entries++, h.requests++, f++;
  }
  check("four entries");
  EXPECT_EQ(list(1), 0);  // U1 becomes the most recently used
  c.hits++;
  EXPECT_EQ(list(5), 0);  // evicts U2
  // The entry count stays at four: one entry goes as the new one comes. U2 is the victim because
  // the listing of U1 just before made U2 the oldest.
  c.misses++, c.parses++, c.evictions++, h.requests++, f++;
  check("fifth URL");
  EXPECT_EQ(list(3), 0);  // still cached: order now U4, U1, U5, U3
  c.hits++;
  EXPECT_EQ(list(2), 0);  // evicts U4
  c.misses++, c.parses++, c.evictions++, h.requests++, f++;
  EXPECT_EQ(list(1), 0);  // still cached
  c.hits++;
  EXPECT_EQ(list(4), 0);  // evicts U5
  c.misses++, c.parses++, c.evictions++, h.requests++, f++;
  EXPECT_EQ(list(3), 0);
  EXPECT_EQ(list(1), 0);
  EXPECT_EQ(list(2), 0);
  EXPECT_EQ(list(4), 0);
  // Four hits in a row show which entries survived: U3, U1, U2 and U4. U5 has gone and is not
  // asked for again, so its route was called once.
  c.hits += 4;
  check("least recently used evicted");
  EXPECT_EQ(a.fake_calls(U[5].c_str()), 1);
  EXPECT_EQ(a.fake_calls(U[2].c_str()), 2);
  EXPECT_EQ(a.fake_calls(U[3].c_str()), 1);
  a.download(nullptr, nullptr, nullptr, 0);
  c.errors++;
  char tiny[4];
  EXPECT_EQ(a.list(settings_for(U[1]).c_str(), nullptr, tiny, sizeof tiny), OVRCH_E_BUFFER);
  // The answer was found in the cache and built, so this is a hit. The buffer being too small does
  // not make it a failed operation.
  c.hits++;
  EXPECT_EQ(do_list(settings_for(U[1]), "/Nope").rc, -2);
  c.hits++, c.errors++;
  EXPECT_EQ(do_list("nope", nullptr).rc, -8);
  c.errors++;
  ASSERT_EQ(a.fake_set(U[6].c_str(), 200, "#EXTM3U\n#EXTINF:-1,a\nrel\n"), 0);
  EXPECT_TRUE(is_err(do_validate(settings_for(U[6]).c_str()), -5,
                     "playlist has no playable entries (1 skipped)"));
  // The playlist is parsed and stored, pushing another entry out, before validate finds that
  // nothing in it can be played. The failure comes on top of a normal miss.
  c.misses++, c.parses++, c.evictions++, c.errors++, h.requests++, f++;
  ASSERT_EQ(a.fake_fail(U[7].c_str(), "down"), 0);
  EXPECT_EQ(list(7), -4);
  // A transport failure leaves nothing to store, so no entry is pushed out and nothing is parsed.
  c.misses++, c.errors++, h.requests++, h.transport_errors++, f++;
  EXPECT_EQ(a.cache_set_max_age(-1), OVRCH_E_CONFIG);
  check("errors, -9 not counted, age refused");
  a.cache_clear();
  uint64_t keep_f = f;
  // Clearing resets the cache counters along with the entries. The HTTP counters and the scripted
  // total are kept apart from them and go on unchanged.
  c = Cache{};
  check("cleared");
  EXPECT_EQ(list(1), 0);
  c.misses++, c.parses++, c.entries = 1, h.requests++, f++;
  check("after clear");
  a.fake_reset();
  // Resetting the scripted transport brings its call total back to zero, while the HTTP counters
  // in h still include those requests.
  f = 0;
  check("scripted transport reset");
  // The total had really been running before the reset, so the zero after it means something.
  EXPECT_GT(keep_f, 10u);
  EXPECT_EQ(a.fake_calls(nullptr), 0);
}

TEST_F(Host, BackendSelection) {
  Api &a = api();
  HostBackend hb;
  const char *body = "#EXTM3U\n#EXTINF:-1,Host\nhttp://s.test/host\n";
  const std::string want = root_json(build_model(body));
  // Each step uses its own URL. A repeated one could be answered from the cache and would not show
  // which backend was asked.
  for (int i = 0; i < 8; i++) hb.net.routes["http://sel.test/" + std::to_string(i)].body = body;
  auto S = [](int i) { return settings_for("http://sel.test/" + std::to_string(i)); };
  velmora_io copy = hb.io;
  EXPECT_EQ(a.set_io(&copy), 0);
  copy.ctx = nullptr;  // the library keeps its own copy of the table
  copy.http_get = nullptr;
  EXPECT_TRUE(is_ok(do_list(S(0), nullptr), want));
  EXPECT_EQ(hb.net.seen.size(), 1u);
  EXPECT_EQ(a.fake_calls(nullptr), 0);
  EXPECT_EQ(a.use_curl(), OVRCH_E_NOTSUPPORTED);  // and the selection stays
  EXPECT_TRUE(is_ok(do_list(S(1), nullptr), want));
  EXPECT_EQ(hb.net.seen.size(), 2u);
  EXPECT_EQ(a.use_fake(), 0);
  // The scripted transport has no route for this URL, so a 404 proves that the request went there
  // and not to the host's transport, which would have answered.
  EXPECT_TRUE(is_err(do_list(S(2), nullptr), -2, "HTTP 404 from http://sel.test/2"));
  EXPECT_EQ(a.fake_calls(nullptr), 1);
  EXPECT_EQ(hb.net.seen.size(), 2u);
  EXPECT_EQ(a.set_io(nullptr), 0);
  EXPECT_TRUE(is_err(do_list(S(3), nullptr), -8, "no velmora_io backend"));
  EXPECT_TRUE(is_err(do_validate(S(3).c_str()), -8, "no velmora_io backend"));
  // Without a backend, faulty settings are still reported first, both for a document that is no
  // object and for an unusable URL.
  EXPECT_TRUE(is_err(do_validate("[]"), -8, "settings_json is not a JSON object"));
  EXPECT_TRUE(is_err(do_list("{\"URL\":\"ftp://x\"}", nullptr), -8,
                     "URL is not an absolute http(s) URL: ftp://x"));
  // A table without http_get is no backend, whatever its context.
  velmora_io no_get = hb.io;
  no_get.http_get = nullptr;
  EXPECT_EQ(a.set_io(&no_get), 0);
  EXPECT_TRUE(is_err(do_list(S(3), nullptr), -8, "no velmora_io backend"));
  // A table passed straight to the handler is judged by the same rule as one selected beforehand,
  // and so is a NULL one in the call after it.
  EXPECT_TRUE(is_err(
      fin(a.get()->validate(&no_get, S(3).c_str(), bigbuf().data(), 1 << 20), bigbuf().data()), -8,
      "no velmora_io backend"));
  EXPECT_TRUE(is_err(
      fin(a.get()->list(nullptr, S(3).c_str(), nullptr, bigbuf().data(), 1 << 20), bigbuf().data()),
      -8, "no velmora_io backend"));
  // Contexts that carry no transport.
  const std::string nt =
      "the velmora_io carries no velmora_http transport (http://sel.test/4?<redacted>)";
  // Each case damages one field of an otherwise working backend, so the refusal can be put down to
  // that field. The sizes 23 and 31 are one below the accepted minimum.
  struct Bad {
    const char *what;
    void (*spoil)(HostBackend &);
  } bads[] = {
      {"NULL ctx", [](HostBackend &b) { b.io.ctx = nullptr; }},
      {"magic", [](HostBackend &b) { b.ctx.magic ^= 1; }},
      {"ctx size 23", [](HostBackend &b) { b.ctx.struct_size = 23; }},
      {"NULL http", [](HostBackend &b) { b.ctx.http = nullptr; }},
      {"http size 31", [](HostBackend &b) { b.http.struct_size = 31; }},
      {"abi 0", [](HostBackend &b) { b.http.abi = 0; }},
      {"abi 2", [](HostBackend &b) { b.http.abi = 2; }},
      {"NULL request", [](HostBackend &b) { b.http.request = nullptr; }},
  };
  for (const Bad &b : bads) {
    SCOPED_TRACE(b.what);
    // A new backend is made for every case, otherwise the damage would add up and the later cases
    // would prove nothing by themselves.
    HostBackend x;
    b.spoil(x);
    std::string st = settings_for("http://sel.test/4?key=secret");
    EXPECT_TRUE(is_err(
        fin(a.get()->list(&x.io, st.c_str(), nullptr, bigbuf().data(), 1 << 20), bigbuf().data()),
        -6, nt));
    // Selection succeeds because the table does have http_get. The context is examined when an
    // operation needs it, so the error appears in the validate that follows.
    EXPECT_EQ(a.set_io(&x.io), 0);
    EXPECT_TRUE(is_err(do_validate(st.c_str()), -6, nt));
    EXPECT_TRUE(x.net.seen.empty());
  }
  // Sizes at the minimum, and larger records with a tail, are accepted.
  HostBackend ok;
  ok.ctx.struct_size = 24;
  ok.http.struct_size = 32;
  ok.net.routes["http://sel.test/5"].body = body;
  EXPECT_TRUE(is_ok(ok.list(S(5), nullptr), want));
  // A size larger than the known record must be accepted. This lets a host pass a longer record
  // whose additional fields the library does not use.
  ok.ctx.struct_size = 4096;
  ok.http.struct_size = 4096;
  ok.net.routes["http://sel.test/6"].body = body;
  EXPECT_TRUE(is_ok(ok.list(S(6), nullptr), want));
  EXPECT_EQ(ok.net.seen.size(), 2u);
  // The table's own get and post functions were not called by any of these operations: requests go
  // through the transport found in the context.
  EXPECT_EQ(hb.t.get_calls + hb.t.post_calls + ok.t.get_calls + ok.t.post_calls,
            0);
  // The last table selected belongs to a backend local to the loop above, so another selection has
  // to replace it before anything else uses it.
  a.use_fake();
}

TEST_F(Host, ScriptedTransportCounts) {
  Api &a = api();
  const std::string u = "http://count.test/p.m3u";
  EXPECT_EQ(a.fake_calls(nullptr), 0);
  EXPECT_EQ(a.fake_calls(u.c_str()), 0);
  EXPECT_TRUE(is_err(do_list(settings_for(u), nullptr), -2, "HTTP 404 from " + u));
  EXPECT_EQ(a.fake_calls(u.c_str()), 0);  // no route: counted in the total only
  EXPECT_EQ(a.fake_calls(nullptr), 1);
  EXPECT_EQ(a.fake_set(nullptr, 200, kP1), OVRCH_E_CONFIG);
  EXPECT_EQ(a.fake_set(u.c_str(), 200, nullptr), OVRCH_E_CONFIG);
  EXPECT_TRUE(
      is_err(do_list(settings_for(u), nullptr), -2, "HTTP 404 from " + u));  // nothing stored
  EXPECT_EQ(a.fake_fail(nullptr, "x"), OVRCH_E_CONFIG);
  EXPECT_EQ(a.fake_set("", 200, ""), 0);  // only NULL is refused
  // A failure without a text is accepted, and the message seen further below then falls back to a
  // general one.
  EXPECT_EQ(a.fake_fail("", nullptr), 0);
  EXPECT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);  // fresh: no request
  EXPECT_EQ(a.fake_calls(u.c_str()), 1);
  EXPECT_EQ(a.fake_set(u.c_str(), 200, "#EXTM3U\n#EXTINF:-1,B\nhttp://s.test/b\n"), 0);
  EXPECT_EQ(a.fake_calls(u.c_str()), 1);  // a re-scripted route keeps its count
  EXPECT_EQ(do_validate(settings_for(u).c_str()).rc, 0);
  EXPECT_EQ(a.fake_calls(u.c_str()), 2);
  EXPECT_EQ(a.fake_fail(u.c_str(), nullptr), 0);
  EXPECT_TRUE(is_err(do_validate(settings_for(u).c_str()), -4,
                     "network: fake: transport failure (" + u + ")"));
  EXPECT_EQ(a.fake_calls(u.c_str()), 3);
  // The total of 5 is made up of two requests without a route, one listing, one validate and one
  // failed validate. The second listing made none, and the URL's own count is 3 because the first
  // two had no route to count them.
  EXPECT_EQ(a.fake_calls(nullptr), 5);
  EXPECT_EQ(num_after(a.stats_json(), "calls"), 5u);
  EXPECT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  EXPECT_TRUE(is_ok(do_list(settings_for(u), nullptr), root_json(build_model(kP1))));
  // The failed validate dropped the entry, so this listing has to fetch again even though the
  // earlier one had been fresh.
  EXPECT_EQ(a.fake_calls(u.c_str()), 4);
  EXPECT_EQ(a.fake_calls(nullptr), 6);
  // 256 routes at most; re-scripting one of them still works.
  a.fake_reset();
  EXPECT_EQ(a.fake_calls(nullptr), 0);
  EXPECT_EQ(a.fake_calls(u.c_str()), 0);
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(a.fake_set(("http://r.test/" + std::to_string(i)).c_str(), 200, kP1), 0) << i;
  // The table is full, so a new URL is refused with an error code and later answers as if it had
  // not been scripted. URLs already in the table can still be changed.
  EXPECT_EQ(a.fake_set("http://r.test/256", 200, kP1), OVRCH_E_PROTOCOL);
  EXPECT_EQ(a.fake_fail("http://r.test/257", "x"), OVRCH_E_PROTOCOL);
  EXPECT_EQ(a.fake_set("http://r.test/7", 404, "x"), 0);
  EXPECT_EQ(a.fake_fail("http://r.test/8", "eight"), 0);
  EXPECT_TRUE(is_err(do_list(settings_for("http://r.test/7"), nullptr), -2,
                     "HTTP 404 from http://r.test/7"));
  EXPECT_TRUE(is_err(do_list(settings_for("http://r.test/8"), nullptr), -4,
                     "network: eight (http://r.test/8)"));
  EXPECT_TRUE(is_err(do_list(settings_for("http://r.test/256"), nullptr), -2,
                     "HTTP 404 from http://r.test/256"));
  EXPECT_EQ(a.fake_calls("http://r.test/7"), 1);
  EXPECT_EQ(a.fake_calls("http://r.test/256"), 0);
  // The total also includes the request for the refused URL, which had no route: 7, 8 and 256 make
  // three.
  EXPECT_EQ(a.fake_calls(nullptr), 3);
  a.fake_reset();
  EXPECT_TRUE(is_err(do_list(settings_for("http://r.test/9"), nullptr), -2,
                     "HTTP 404 from http://r.test/9"));
  EXPECT_EQ(a.fake_calls("http://r.test/9"), 0);
  EXPECT_EQ(a.fake_calls(nullptr), 1);
}

TEST_F(Host, OperationsFromSeveralThreads) {
  Api &a = api();
  const std::string u1 = "http://mt.test/1", u2 = "http://mt.test/2";
  std::string big = "#EXTM3U\n";
  for (int i = 0; i < 200; i++)
    big += "#EXTINF:-1 group-title=\"G\",C" + std::to_string(i) + "\nhttp://s.test/" +
           std::to_string(i) + "\n";
  ASSERT_EQ(a.fake_set(u1.c_str(), 200, kP1), 0);
  ASSERT_EQ(a.fake_set(u2.c_str(), 200, big.c_str()), 0);
  Model m1 = build_model(kP1), m2 = build_model(big);
  const std::string w1 = members_json(m1, m1.g[0]), w2 = members_json(m2, m2.g[0]);
  // The threads count mismatches in an atomic counter, and the one assertion on it runs in the
  // main thread after they have ended.
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      // Every thread writes into a buffer of its own, so wrong bytes in it come from the library
      // and not from another thread's answer.
      std::vector<char> b(1 << 16);
      for (int i = 0; i < 150; i++) {
        // The parity of i + t sends neighbouring threads to different playlists in the same round,
        // so an answer mixed up between two calls would show.
        bool one = (i + t) % 2;
        int rc = a.list(settings_for(one ? u1 : u2).c_str(), "G", b.data(), int(b.size()));
        // For the small playlist the first answer is replaced by that of a second call, which
        // gives this thread two operations in a row. What is compared is the News listing.
        if (one) rc = a.list(settings_for(u1).c_str(), "News", b.data(), int(b.size()));
        if (rc != 0 || std::string(b.data()) != (one ? w1 : w2)) {
          // The counter is raised in the same step that tests it, so one thread alone prints its
          // mismatch and the output stays short.
          if (bad++ == 0) fprintf(stderr, "rc %d one %d out %.200s\n", rc, one, b.data());
        }
        if (i % 10 == 0) {
          if (t == 0) {  // the statistics text is one shared buffer: one reader at a time
            std::string st = a.stats_json();
            const std::string pre = "{\"cache\":{\"hits\":";
            if (st.compare(0, pre.size(), pre) != 0 || st.back() != '}') bad++;
          }
          // The age goes to 0 at i = 0, 20, 40 and back to 21600 at i = 10, 30, 50. Entries thus
          // turn stale and are refreshed while other threads are listing them, and the answers
          // must not change.
          a.cache_set_max_age(i % 20 == 0 ? 0 : 21600);
          a.fake_calls(nullptr);
        }
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
