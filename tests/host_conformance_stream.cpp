// Conformance of the shared library as a host sees it, through dlopen/dlsym and the exports
// only, every answer compared byte for byte with the model: the stream URL operation.
#include "host_conformance.h"

namespace {

using namespace host_conf;

// A string id, even an empty one, decides the answer: it is looked up in the playlist, and a URL
// in the entry is ignored even when the lookup fails. An id that is missing or not a string leaves
// the choice to stream_url, then to url. A stream_url that is a string but unusable is an error,
// while a number there falls through to url. Where a member is repeated the first one counts, so
// an id of 5 followed by a good id still takes the entry's own URL.
TEST_F(Host, StreamUrlResolution) {
  Api &a = api();
  const std::string u = "http://stream.test/p.m3u";
  // Each channel tests a different source of user agent and referrer. An #EXTVLCOPT line beats the
  // #EXTINF attribute and the last one wins: D goes from AttrD through an empty value and "first"
  // to "second". UA1 stands before A's #EXTINF and must reach A but not B.
  const char *body =
      "#EXTM3U\n"
      "#EXTVLCOPT:http-user-agent=UA1\n"
      "#EXTINF:-1 tvg-id=\"a\" group-title=\"G1\",Chan A\n"
      "#EXTVLCOPT:http-referrer=http://ref.test/a\n"
      "http://s.test/a\n"
      "#EXTINF:-1 http-referrer=\"http://ref.test/b\" group-title=\"G1\",Chan B\n"
      "http://s.test/b\n"
      "#EXTINF:-1 http-user-agent=\"AttrUA\" http-referer=\"http://ref.test/c\" "
      "group-title=\"G1\",Chan C\n"
      "  #extvlcopt : HTTP-User-Agent = \"Quoted UA\"  \n"
      "http://s.test/c\n"
      "#EXTINF:-1 http-user-agent=\"AttrD\" group-title=\"G1\",Chan D\n"
      "#EXTVLCOPT:http-user-agent=\n"
      "#EXTVLCOPT:http-user-agent=first\n"
      "#EXTVLCOPT:http-user-agent=second\n"
      "#EXTVLCOPT:http-referer=\"\"\n"
      "http://s.test/d\n"
      "#EXTINF:-1 tvg-id=\"x\" group-title=\"G1\" http-user-agent=\"one\",X1\n"
      "http://s.test/x\n"
      "#EXTINF:-1 tvg-id=\"x\" group-title=\"G2\" http-user-agent=\"two\",X2\n"
      "http://s.test/x\n"
      "#EXTINF:-1 group-title=\"G2\",Plain\n"
      "http://s.test/plain\n";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, body), 0);
  Model m = build_model(body);
  // The two X channels share URL and tvg-id but both stay in the model, which makes seven rather
  // than six.
  ASSERT_EQ(m.ch.size(), 7u);
  const std::string S = settings_for(u);
  // The id is built from the URL and the tvg-id, with an empty string where the channel has none.
  // The group is not an input, so X1 and X2 both answer to ix.
  const std::string ia = id_of("http://s.test/a", "a"), ib = id_of("http://s.test/b", ""),
                    ic = id_of("http://s.test/c", ""), idd = id_of("http://s.test/d", ""),
                    ix = id_of("http://s.test/x", "x"), ip = id_of("http://s.test/plain", "");
  // The cast matters because toupper is undefined for negative char values. The result serves to
  // show that an id matches in either letter case.
  auto upper = [](std::string s) {
    for (char &c : s) c = char(toupper((unsigned char)c));
    return s;
  };
  // Nothing is escaped here, so the id must hold no quote or backslash; J is used where a quoted
  // JSON string is needed.
  auto E = [](const std::string &id) { return "{\"id\":\"" + id + "\"}"; };
  std::string decoy = channel_json(m, m.ch[0]);
  decoy.replace(decoy.find("http://s.test/a"), 15, "http://decoy.test/x");
  const std::string nf = "entry id not found";
  const std::string neither = "entry_json has neither id nor an absolute stream_url";
  const std::string nobj = "entry_json is not a JSON object";
  struct Row {
    // Text other than "S" is passed on as it stands, and nullptr reaches the library as a null
    // pointer.
    const char *settings;  // "S": the playlist above
    std::string entry;
    // Needed because a null entry and an empty one are different inputs, although both must give
    // the same message.
    bool null_entry;
    // Also selects how want is read: zero means a complete answer, anything else an error message.
    int rc;
    std::string want;  // answer, or message
  } rows[] = {
      {"S", E(ia), false, 0, stream_json("http://s.test/a", "UA1", "http://ref.test/a")},
      {"S", E(upper(ia)), false, 0, stream_json("http://s.test/a", "UA1", "http://ref.test/a")},
      {"S", E(ib), false, 0, stream_json("http://s.test/b", "", "http://ref.test/b")},
      {"S", E(ic), false, 0, stream_json("http://s.test/c", "Quoted UA", "http://ref.test/c")},
      {"S", E(idd), false, 0, stream_json("http://s.test/d", "second", "")},
      {"S", E(ix), false, 0, stream_json("http://s.test/x", "one", "")},  // first of the two
      {"S", E(ip), false, 0, stream_json("http://s.test/plain", "", "")},
      {"S", channel_json(m, m.ch[1]), false, 0,
       stream_json("http://s.test/b", "", "http://ref.test/b")},
      {"S", decoy, false, 0, stream_json("http://s.test/a", "UA1", "http://ref.test/a")},
      {"S", "{\"id\":" + J(ia) + ",\"id\":5}", false, 0,
       stream_json("http://s.test/a", "UA1", "http://ref.test/a")},
      {"S", "{\"id\":5,\"id\":" + J(ia) + ",\"stream_url\":\"http://o.test/5\"}", false, 0,
       stream_json("http://o.test/5", "", "")},
      {"S", "{\"id\":null,\"url\":\"http://o.test/n\"}", false, 0,
       stream_json("http://o.test/n", "", "")},
      {"S", "{\"id\":\"0000000000000000\"}", false, -2, nf},
      {"S", E(ia.substr(1)), false, -2, nf},
      {"S", E(ia + "0"), false, -2, nf},
      {"S", "{\"id\":\"" + ia.substr(0, 15) + "g\",\"stream_url\":\"http://o.test/1\"}", false, -2,
       nf},
      {"S", "{\"id\":\"\",\"stream_url\":\"http://o.test/1\"}", false, -2, nf},
      {"S", "{\"id\":\" " + ia.substr(1) + "\"}", false, -2, nf},
      {"S", "{\"id\":\"0x" + ia.substr(2) + "\"}", false, -2, nf},
      {"S", "{\"id\":\"+" + ia.substr(1) + "\"}", false, -2, nf},
      {"S", "{\"id\":\"-" + ia.substr(1) + "\"}", false, -2, nf},
      {nullptr, "{\"id\":\"abc\"}", false, -2, nf},  // refused before the settings are read
      {nullptr, E(ia), false, -8, "settings_json is NULL"},
      {"nope", E(ia), false, -8, "settings_json is not a JSON object"},
      {"{\"URL\":\"ftp://h.test/p\"}", E(ia), false, -8,
       "URL is not an absolute http(s) URL: ftp://h.test/p"},
      {"{\"URL\":\"http://unscripted.test/p?k=v\"}", E(ia), false, -2,
       "HTTP 404 from http://unscripted.test/p?<redacted>"},
      {"nope", "{\"stream_url\":\"http://o.test/s\"}", false, 0,
       stream_json("http://o.test/s", "", "")},
      {"S", "{\"url\":\"rtsp://cam.test/1\"}", false, 0, stream_json("rtsp://cam.test/1", "", "")},
      {"S", "{\"stream_url\":\"mailto:a@b.test\"}", false, 0,
       stream_json("mailto:a@b.test", "", "")},
      {"S", "{\"stream_url\":\"http://h.test/a b\"}", false, 0,
       stream_json("http://h.test/a b", "", "")},
      {"S", "{\"stream_url\":5,\"url\":\"http://o.test/u\"}", false, 0,
       stream_json("http://o.test/u", "", "")},
      {"S", "{\"url\":\"http://o.test/u\",\"stream_url\":\"http://o.test/s\"}", false, 0,
       stream_json("http://o.test/s", "", "")},
      {"S", "{\"Stream_URL\":\"http://o.test/s\",\"url\":\"x:y\"}", false, 0,
       stream_json("x:y", "", "")},
      {"S", "{\"stream_url\":\"rel/x\",\"url\":\"http://o.test/u\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"rel\",\"stream_url\":\"http://o.test/s\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"http://\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"http://a b/\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"http://h.test/\\u0001\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"http:\"}", false, -8, neither},
      {"S", "{\"stream_url\":\"1http://h.test/\"}", false, -8, neither},
      {"S", "{}", false, -8, neither},
      {"S", "{\"URL\":\"http://o.test/\"}", false, -8, neither},
      {"S", "", true, -8, nobj},
      {nullptr, "", false, -8, nobj},
      {"nope", "[]", false, -8, nobj},
      {"S", "null", false, -8, nobj},
      {"S", "\"http://o.test/\"", false, -8, nobj},
      {"S", "{\"stream_url\":\"http://o.test/\"} x", false, -8, nobj},
      {"S", "{\"stream_url\":\"http://o.test/\",}", false, -8, nobj},
      {"S", "{\"stream_url\":\"http://o.test/\xC0\"}", false, -8, nobj},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.entry);
    // The null test comes before strcmp, which must not be given a null pointer. A null setting
    // becomes an empty string here and is turned back into nullptr in the call.
    std::string st = r.settings && !strcmp(r.settings, "S") ? S : r.settings ? r.settings : "";
    Res res =
        do_stream(r.settings ? st.c_str() : nullptr, r.null_entry ? nullptr : r.entry.c_str());
    if (r.rc == 0)
      EXPECT_TRUE(is_ok(res, r.want));
    else
      EXPECT_TRUE(is_err(res, r.rc, r.want));
  }
  // The model agrees on every channel, and only one fetch served all of the above.
  for (const Chan &c : m.ch) {
    // For X2 this finds X1, as both have the same id, so the expected user agent is "one" and not
    // "two".
    const Chan *f = first_with_id(m, c.id);
    EXPECT_TRUE(
        is_ok(do_stream(S.c_str(), E(hex16(c.id)).c_str()), stream_json(f->url, f->ua, f->ref)));
  }
  // Counted before the validate below, which fetches the playlist again.
  EXPECT_EQ(a.fake_calls(u.c_str()), 1);
  // A reloaded playlist without the channel: its id is gone.
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  // Validate goes to the server even when a cached playlist is fresh. Without this call the next
  // lookup could still be answered from the old playlist and find the channel.
  ASSERT_EQ(do_validate(S.c_str()).rc, 0);
  EXPECT_TRUE(is_err(do_stream(S.c_str(), E(ia).c_str()), -2, nf));
  // A hit in the new playlist shows that the miss above came from the missing channel and not from
  // a failed reload.
  EXPECT_TRUE(is_ok(do_stream(S.c_str(), E(id_of("http://s.test/1", "one")).c_str()),
                    stream_json("http://s.test/1", "", "")));
}

// An entry with its own URL must resolve with no backend and with unusable settings, since neither
// is consulted. An id needs the playlist, so there the same conditions are errors.
TEST_F(Host, StreamUrlNeedsNoBackendForItsOwnUrl) {
  Api &a = api();
  // From here to use_fake the checks are EXPECT, not ASSERT: a fatal failure would return early
  // and leave the library without a backend.
  a.set_io(nullptr);
  // The numeric id is passed over, so no playlist is needed and null settings do no harm.
  EXPECT_TRUE(is_ok(do_stream(nullptr, "{\"stream_url\":\"http://o.test/s\",\"id\":1}"),
                    stream_json("http://o.test/s", "", "")));
  EXPECT_TRUE(is_ok(do_stream("{\"URL\":5}", "{\"url\":\"rtmp://o.test/s\"}"),
                    stream_json("rtmp://o.test/s", "", "")));
  // Empty settings are valid because the URL has a default, so the missing backend is what stops
  // this call.
  EXPECT_TRUE(
      is_err(do_stream("{}", "{\"id\":\"0123456789ABCDEF\"}"), -8, "no velmora_io backend"));
  // Bad settings are reported ahead of the missing backend, which fixes the order of the two
  // checks.
  EXPECT_TRUE(
      is_err(do_stream("{\"URL\":5}", "{\"id\":\"0123456789ABCDEF\"}"), -8, "URL is not a string"));
  // Calls the export directly, with its first argument null as well as the settings; fin turns the
  // return code and buffer into a Res.
  EXPECT_TRUE(
      is_ok(fin(a.get()->stream_url(nullptr, nullptr, "{\"stream_url\":\"http://o.test/t\"}",
                                    bigbuf().data(), 4096),
                bigbuf().data()),
            stream_json("http://o.test/t", "", "")));
  // Restores the scripted backend in the shared Api object.
  a.use_fake();
}

}  // namespace
