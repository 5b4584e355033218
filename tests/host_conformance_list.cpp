// Conformance of the shared library as a host sees it, through dlopen/dlsym and the exports
// only, every answer compared byte for byte with the model: the list operation: grouped, flat, large and generated playlists, folder identifiers, decoded bodies and the real corpus.
#include "host_conformance.h"

namespace {

using namespace host_conf;

// The expected JSON is written out by hand and the model is then held to the same strings. An
// error shared by the library and the model would therefore show here, while a test that takes its
// answers from the model could not see it.
TEST_F(Host, ListOfAGroupedPlaylist) {
  Api &a = api();
  const std::string u = "http://grouped.test/p.m3u";
  const char *body =
      "#EXTM3U x-tvg-url=\"http://epg.test/\"\n"
      "#EXTINF:-1 tvg-id=\"n1\" tvg-name=\"News One\" tvg-logo=\"http://l.test/1.png\" "
      "group-title=\"News\",News One\n"
      "http://s.test/1\n"
      "#EXTINF:-1 group-title=\"A/B\",Slash/Name\tTab\x01\x7f\n"
      "http://s.test/2\n"
      "#EXTINF:-1,No Group\n"
      "http://s.test/3\n"
      "#EXTINF:-1 group-title=\"root\",R\n"
      "http://s.test/4\n"
      "#EXTINF:-1 group-title=\"News\",News Again\n"
      "http://s.test/1\n"
      "#EXTINF:-1 tvg-id=\"n1\" group-title=\"News\",Dup Of First\n"
      "http://s.test/1\n"
      "#EXTINF:-1 tvg-id=\"n1\" group-title=\"Other\",In Other Too\n"
      "http://s.test/1\n"
      "#EXTINF:-1 tvg-name=\"From TvgName\" group-title=\"news\",\n"
      "http://s.test/5\n"
      "#EXTINF:-1 group-title=\"Kids\tTV\",K\n"
      "http://s.test/6\n"
      "#EXTINF:-1 group-title=\"/lead\",L\n"
      "http://s.test/7\n"
      "#EXTINF:-1 group-title=\"ROOT\",Upper\n"
      "http://s.test/8\n";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, body), 0);
  const std::string S = settings_for(u);
  // An identifier depends on the location and the tvg-id together, so i1 and i1b differ although
  // they share a location. The name and the group play no part: i1 is the same in News and in
  // Other.
  const std::string i1 = id_of("http://s.test/1", "n1"), i2 = id_of("http://s.test/2", ""),
                    i3 = id_of("http://s.test/3", ""), i4 = id_of("http://s.test/4", ""),
                    i1b = id_of("http://s.test/1", ""), i5 = id_of("http://s.test/5", ""),
                    i6 = id_of("http://s.test/6", ""), i7 = id_of("http://s.test/7", ""),
                    i8 = id_of("http://s.test/8", "");
  // The id and the path are the raw group name behind one added slash, so the group "/lead" gets
  // "//lead". Only the name field takes the display form, which is why it is passed separately.
  auto folder = [](const std::string &name, const std::string &shown, int n) {
    return "{\"id\":" + J("/" + name) + ",\"name\":" + J(shown) + ",\"path\":" + J("/" + name) +
           ",\"folder\":true,\"is_folder\":true,\"size\":-1,\"count\":" + std::to_string(n) + "}";
  };
  // Folders stand in the order in which their groups first appear. Other comes third because of
  // the entry without a group, and the later entry that names Other explicitly joins the same
  // folder, giving 2. The literal for A/B is split because a hex escape would otherwise take the
  // letter B as a further digit.
  const std::string root =
      "[" + folder("News", "News", 2) + "," +
      folder("A/B",
             "A\xE2\x88\x95"
             "B",
             1) +
      "," + folder("Other", "Other", 2) + "," + folder("root", "root", 1) + "," +
      folder("news", "news", 1) + "," + folder("Kids\tTV", "Kids TV", 1) + "," +
      folder("/lead", "\xE2\x88\x95lead", 1) + "," + folder("ROOT", "ROOT", 1) + "]";
  const std::string news =
      "[" +
      chan_obj(i1, "News One", "News", "n1", "News One", "http://l.test/1.png", "http://s.test/1") +
      "," + chan_obj(i1b, "News Again", "News", "", "", "", "http://s.test/1") + "]";
  // In a title the slash becomes U+2215 and the tab, 0x01 and 0x7F become one space apiece, which
  // explains the two spaces at the end. The group field keeps its raw slash, since it has to match
  // the folder identifier.
  const std::string ab =
      "[" + chan_obj(i2, "Slash\xE2\x88\x95Name Tab  ", "A/B", "", "", "", "http://s.test/2") + "]";
  // The entry repeated from News keeps the title and the empty attributes it has on its own
  // #EXTINF line. Nothing is taken over from the earlier entry with the same identifier.
  const std::string other =
      "[" + chan_obj(i3, "No Group", "Other", "", "", "", "http://s.test/3") + "," +
      chan_obj(i1, "In Other Too", "Other", "n1", "", "", "http://s.test/1") + "]";
  const std::string rootg = "[" + chan_obj(i4, "R", "root", "", "", "", "http://s.test/4") + "]";
  // The title after the comma is empty, so tvg-name supplies the shown name. The group "news" is
  // separate from "News": group names are compared with case.
  const std::string lnews =
      "[" + chan_obj(i5, "From TvgName", "news", "", "From TvgName", "", "http://s.test/5") + "]";
  const std::string kids = "[" + chan_obj(i6, "K", "Kids\tTV", "", "", "", "http://s.test/6") + "]";
  const std::string lead = "[" + chan_obj(i7, "L", "/lead", "", "", "", "http://s.test/7") + "]";
  const std::string upper =
      "[" + chan_obj(i8, "Upper", "ROOT", "", "", "", "http://s.test/8") + "]";
  // The plain word "root" means the top level, so the group of that name is reached as "/root"
  // alone, while "ROOT" is an ordinary group name. One leading slash may be left out or added, but
  // trailing slashes, spaces, another case and the display form of a name find nothing. An empty
  // want cannot be mistaken for an answer, because a listing has at least its brackets.
  struct Row {
    const char *folder;
    std::string want;  // empty: folder not found
  } rows[] = {
      {nullptr, root},
      {"", root},
      {"/", root},
      {"root", root},
      {"/News", news},
      {"News", news},
      {"/A/B", ab},
      {"A/B", ab},
      {"/Other", other},
      {"Other", other},
      {"/root", rootg},
      {"/news", lnews},
      {"news", lnews},
      {"Kids\tTV", kids},
      {"/Kids\tTV", kids},
      {"//lead", lead},
      {"/lead", lead},
      {"ROOT", upper},
      {"/ROOT", upper},
      {"/Root", ""},
      {"NEWS", ""},
      {"/News/", ""},
      {" News", ""},
      {"//News", ""},
      {"/A\xE2\x88\x95"
       "B",
       ""},
      {"Nothing", ""},
      {"Kids TV", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.folder ? r.folder : "(null)");
    Res res = do_list(S, r.folder);
    if (r.want.empty())
      EXPECT_TRUE(is_err(res, -2, "folder not found"));
    else
      EXPECT_TRUE(is_ok(res, r.want));
    // The model of this file agrees with the hand-made answer.
    auto m = expect_list(build_model(body), r.folder);
    // When the folder is unknown the second member of the pair holds the error text instead of
    // JSON, so it is replaced by the empty string that marks such a row.
    EXPECT_EQ(m.first ? m.second : "", r.want);
  }
  // One fetch for all of these: the entry is fresh.
  EXPECT_EQ(a.fake_calls(u.c_str()), 1);
}

TEST_F(Host, ListOfAFlatPlaylist) {
  Api &a = api();
  const std::string u = "http://flat.test/p.m3u";
  // An empty group-title does not count as a group, so the playlist has none and its top level
  // lists channels instead of folders. The text also carries a byte order mark, CRLF line ends and
  // a last line without any line end.
  const char *body =
      "\xEF\xBB\xBF#EXTM3U\r\n"
      "#EXTINF:-1 tvg-id=\"t\" tvg-logo=\"http://l.test/a.png\" group-title=\"\",Alpha\r\n"
      "http://s.test/a\r\n"
      "\r\n"
      "#EXTINF:-1,\r\n"  // no title and no tvg-name: skipped
      "http://s.test/skip\r\n"
      "http://s.test/bare\r\n"  // no #EXTINF: no title, skipped
      "#EXTINF:-1 tvg-name=\"Beta\",\r\n"
      "udp://@239.0.0.1:1234\r\n"
      "#EXTINF:-1,Gamma\xED\xA0\x80\xC0\x80\r\n"
      "http://s.test/\xF4\x90\x80\x80g\r\n"
      "#EXTINF:-1,Alpha again\r\n"
      "#EXTINF:-1 tvg-id=\"t\",Alpha dup\r\n"  // replaces the pending entry
      "http://s.test/a";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, body), 0);
  // Invalid UTF-8 is replaced byte by byte, one U+FFFD for each. The surrogate ED A0 80 and the
  // overlong C0 80 after Gamma give 3 + 2 = 5, and F4 90 80 80, which lies beyond U+10FFFF, gives
  // 4.
  const std::string fffd = "\xEF\xBF\xBD";
  // The identifier is computed from the repaired location, not from the bytes received, so the
  // expected id has to be built from this string.
  const std::string gloc = "http://s.test/" + fffd + fffd + fffd + fffd + "g";
  const std::string want =
      "[" +
      chan_obj(id_of("http://s.test/a", "t"), "Alpha", "", "t", "", "http://l.test/a.png",
               "http://s.test/a") +
      "," +
      chan_obj(id_of("udp://@239.0.0.1:1234", ""), "Beta", "", "", "Beta", "",
               "udp://@239.0.0.1:1234") +
      "," +
      chan_obj(id_of(gloc, ""), "Gamma" + fffd + fffd + fffd + fffd + fffd, "", "", "", "",
               gloc) +
      "]";  // the second "t" entry is a duplicate of the first and is listed nowhere
  const std::string S = settings_for(u);
  // The cast gives the list one element type. With a bare nullptr beside string literals the type
  // of the braced list could not be deduced.
  for (const char *f : {(const char *)nullptr, "", "/", "root"})
    EXPECT_TRUE(is_ok(do_list(S, f), want));
  EXPECT_EQ(root_json(build_model(body)), want);
  // Without groups nothing but the top level exists. Even "/Other" is unknown, because the
  // fallback folder appears only beside real groups, and the name of a channel is no folder
  // either.
  for (const char *f : {"/Other", "Other", "ROOT", "/root", "x",
                        "/"
                        "Alpha"})
    EXPECT_TRUE(is_err(do_list(S, f), -2, "folder not found")) << f;
}

TEST_F(Host, ListDisplayNamesAroundTheLocalBuffer) {
  Api &a = api();
  const std::string u = "http://names.test/p.m3u";
  // A slash takes one byte in the playlist and three once shown as U+2215, so 170 slashes and one
  // letter make 3 * 170 + 1 = 511. One more letter gives 512, and the two names stand on either
  // side of that length.
  std::string n511 = std::string(170, '/') + "a";  // 511 bytes once shown
  std::string n512 = std::string(170, '/') + "ab";
  std::string big(3000, 'x');
  // Every seventh byte from the first on becomes a slash, 429 in all, so the shown form has 3000 +
  // 2 * 429 = 3858 bytes. The replacements are spread over the whole name, not gathered at its
  // start.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = '/';
  std::string body = "#EXTM3U\n";
  // Each name serves as group and as title, so both folder objects and channel objects pass
  // through the display conversion. The raw sizes 171, 172 and 3000 keep the locations distinct.
  for (const std::string &n : {n511, n512, big})
    body += "#EXTINF:-1 group-title=\"" + n + "\"," + n + "\nhttp://s.test/" +
            std::to_string(n.size()) + "\n";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, body.c_str()), 0);
  Model m = build_model(body);
  ASSERT_EQ(m.g.size(), 3u);
  // These two lines guard the premise of the test: if the display form changed its length, the
  // names would no longer stand at the boundary and the listings below would prove little.
  EXPECT_EQ(seg(n511).size(), 511u);
  EXPECT_EQ(seg(n512).size(), 512u);
  EXPECT_TRUE(is_ok(do_list(settings_for(u), nullptr), root_json(m)));
  for (const Group &g : m.g)
    EXPECT_TRUE(is_ok(do_list(settings_for(u), ("/" + g.name).c_str()), members_json(m, g)));
}

// An answer that does not fit is still complete in result_json, so a host can read it there, or
// take the needed size from the error text and call again.
TEST_F(Host, ListOfALargeGroupNeedsALargeBuffer) {
  Api &a = api();
  const std::string u = "http://large.test/p.m3u";
  std::string body = "#EXTM3U\n";
  for (int i = 0; i < 3000; i++)
    body += "#EXTINF:-1 tvg-id=\"id" + std::to_string(i) + "\" group-title=\"G\",Channel " +
            std::to_string(i) + "\nhttp://s.test/" + std::to_string(i) + ".m3u8\n";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, body.c_str()), 0);
  Model m = build_model(body);
  std::string want = members_json(m, m.g[0]);
  char small[4096];
  // The fill byte shows how much was written. A refused answer leaves an empty string, that is one
  // zero byte, and the second byte must still be X: no part of the JSON is copied.
  memset(small, 'X', sizeof small);
  EXPECT_EQ(a.list(settings_for(u).c_str(), "G", small, sizeof small), OVRCH_E_BUFFER);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], 'X');
  EXPECT_EQ(std::string(a.result_json()), want);
  // The size in the message includes the terminating zero, hence one more than the length of the
  // JSON.
  EXPECT_EQ(std::string(a.last_error()),
            "output buffer too small: need " + std::to_string(want.size() + 1) + " bytes");
  EXPECT_TRUE(is_ok(do_list(settings_for(u), "/G"), want));
}

// Random playlists: titles with slashes, tabs, controls, commas and repaired bytes; groups by
// attribute and by #EXTGRP; options before and after #EXTINF; duplicates; skipped entries.
std::string gen_playlist(std::mt19937 &r, int n) {
  // Every call takes one number from the shared generator. Adding, removing or moving a choice
  // therefore changes the rest of the playlist made from a given seed.
  auto pick = [&](std::initializer_list<const char *> l) {
    return std::string(*(l.begin() + r() % l.size()));
  };
  // One line end is drawn for the whole playlist, with a lone carriage return among the choices.
  // The line feed is listed twice and so comes up about half the time.
  std::string eol = pick({"\n", "\r\n", "\r", "\n"});
  // About one playlist in four is generated without any group, so that the flat listing is
  // compared as well as the listing of folders.
  bool grouped = r() % 4 != 0;
  std::string t =
      pick({"", "\n", " \t\n"}) + "#EXTM3U" + pick({"", " url-tvg=\"http://e.test/\""}) + eol;
  // Earlier locations are kept for reuse, which produces duplicates: the same identifier when the
  // tvg-id agrees too, and a separate entry when it does not. Unusable locations are kept as well
  // and may come back.
  std::vector<std::string> locs;
  for (int i = 0; i < n; i++) {
    std::string title;
    // Zero parts leave the title empty, so the entry then depends on its tvg-name for a name.
    int parts = r() % 4;
    for (int k = 0; k < parts; k++)
      title += pick({"Chan", "/", "\t", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7f",
                     "\x01", " x ", "Y", "\xED\xA0\x80", "\xC0\x80", "a,b", "\"q\"", "1"});
    std::string loc;
    // About one location in ten repeats an earlier one and one in ten is relative, empty or of an
    // unusual scheme. On the first entry there is nothing to repeat, and the value 0 falls through
    // to the ordinary locations.
    int lk = r() % 10;
    if (lk == 0 && !locs.empty())
      loc = locs[r() % locs.size()];
    else if (lk == 1)
      loc = pick({"rel/x.ts", "", "//noscheme.test/x", "1abc:x", "javascript:alert(1)",
                  "Intent://x/#Intent;end", "data:,x", "FILE:///etc/hosts", "srt://s.test:9/"});
    else
      loc = pick({"http://h.test/", "https://h.test:8443/p/", "http://h.test/a b", "rtsp://c.test/",
                  "udp://@239.1.1.1:", "mailto:"}) +
            std::to_string(r() % 50) + pick({"", "?a=1&b=2", "/\xC3\xA9", "\xC0\x80"});
    locs.push_back(loc);
    std::string attrs;
    if (r() % 2) attrs += " tvg-id=\"" + pick({"", "a", "b", "a.b"}) + "\"";
    if (r() % 3 == 0) attrs += " tvg-name=\"" + pick({"", "TN", "T/N", "T\tN"}) + "\"";
    if (r() % 3 == 0)
      attrs += " tvg-logo=" + pick({"http://l.test/x.png", "\"\"", "\"a b\"", "javascript:x",
                                    "\" JavaScript:x\"", "\"java\tscript:x\"",
                                    "\"Content://p/1\""});
    std::string grp;
    if (grouped) {
      // Values 0 to 2 give a group-title attribute, 3 gives an #EXTGRP line before the entry, and
      // 4 and 5 leave the entry without a group inside a playlist that may have groups elsewhere.
      int gk = r() % 6;
      if (gk < 3)
        attrs += " " + pick({"group-title", "GROUP-TITLE", "Group-Title"}) + "=\"" +
                 pick({" Sp ", "News", "Sport", "A/B", "Other", "news", "Kids\tTV", "\xC3\x9Cni",
                       "root", "/lead", "", "bad\xED\xA0\x80"}) +
                 "\"";
      else if (gk == 3)
        grp = "#EXTGRP:" + pick({"News", "Films", " Spaced ", ""}) + eol;
      if (gk == 0 && r() % 2) grp = "#EXTGRP:Shadowed" + eol;  // the entry's own group-title wins
      if (gk == 1 && r() % 3 == 0) attrs += " group-title=\"Second\"";  // the first one counts
    }
    // About one user agent in nine is 4097 bytes long. The others are short or empty or contain a
    // control character, so unusual values reach the stream answers compared later.
    if (r() % 5 == 0)
      attrs += " http-user-agent=\"" + (r() % 9 ? pick({"AU", "", "A\x1b" "[0m", "N\xC2\x85"}) : std::string(4097, 'U')) +
               "\"";
    if (r() % 5 == 0)
      attrs +=
          " " + pick({"http-referrer", "http-referer", "HTTP-REFERER"}) + "=\"http://r.test/\"";
    std::string before, after;
    if (r() % 4 == 0)
      before += pick({"#EXTVLCOPT:http-user-agent=V", "#EXTVLCOPT:http-referrer=\"http://v.test/\"",
                      "#extvlcopt: http-user-agent = \"Q\"", "#EXTVLCOPT:http-user-agent=C\x7f",
                      "#EXTVLCOPT:http-referrer=L\xE2\x80\xA8S"}) +
                eol;
    // Several of these lines are malformed on purpose: no colon, no value, a lone quote, a bare
    // word. They stand between #EXTINF and the location, so the entry must survive them whatever
    // becomes of the option.
    if (r() % 4 == 0)
      after +=
          pick({"#EXTVLCOPT:http-referer=http://w.test/",
                "#EXTVLCOPT:http-user-agent=", "#EXTVLCOPThttp-user-agent=NoColon",
                "#EXTVLCOPT:ua-only", "#EXTVLCOPT: http-referrer =  \"\"",
                "#EXTVLCOPT:http-referrer=\"", "#EXTVLCOPT:network-caching=1000", "# comment"}) +
          eol;
    if (r() % 6 == 0) after += eol;  // a blank line
    std::string ext = "#EXTINF:" + pick({"-1", "0", "10.5", "180", "", "-"}) + attrs + "," + title;
    if (r() % 20 == 0) ext = "#EXTINF" + attrs;  // no colon at all
    // The order matters: the group line and the early options precede #EXTINF, the late ones
    // follow it, and the location comes last with optional blanks around it. An empty location
    // leaves a blank line, so the entry has not yet got one when the next line is read.
    t += grp + before + ext + eol + after + pick({"", " ", "\t"}) + loc + pick({"", " "}) + eol;
    if (r() % 25 == 0) t += "http://h.test/bare" + std::to_string(i) + eol;
  }
  // The playlist may end on an option and an #EXTINF line with no location after them. Such an
  // entry must not turn up as a channel.
  if (r() % 3 == 0) t += "#EXTVLCOPT:http-user-agent=dangling" + eol + "#EXTINF:-1,dangling" + eol;
  return t;
}

// The model is the reference here. Each playlist is listed by folder, then every channel is
// resolved by identifier, then the source is validated, all through the exports.
TEST_F(Host, GeneratedPlaylistsAgreeWithTheModel) {
  Api &a = api();
  const char *seed = getenv("HOST_CONFORMANCE_SEED");  // to explore other playlists by hand
  // The fixed default seed makes ordinary runs repeat the same playlists, so a failure can be run
  // again.
  std::mt19937 r(seed ? unsigned(strtoul(seed, nullptr, 10)) : 20240607u);
  int checked = 0;
  const int n = m3u_model::rounds(150);
  for (int round = 0; round < n; round++) {
    // This comes into play only with more than 200 rounds, since every round adds a route and the
    // table holds 256. The cache is cleared with the routes, so both sides start afresh together.
    if (round && round % 200 == 0) {  // the scripted transport holds a bounded set of routes
      a.fake_reset();
      a.cache_clear();
    }
    std::string body = gen_playlist(r, 1 + int(r() % 40));
    std::string u = "http://gen.test/" + std::to_string(round) + ".m3u";
    SCOPED_TRACE(u);
    ASSERT_EQ(a.fake_set(u.c_str(), 200, body.c_str()), 0);
    Model m = build_model(body);
    ASSERT_TRUE(m.ok) << m.error;
    const std::string S = settings_for(u);
    // These fixed names include the awkward cases: both spellings of root, a folder that does not
    // exist, and "lead" with zero, one and two slashes. Whether they are found varies with the
    // playlist, and the model decides.
    std::vector<std::string> ids = {"/",     "root", "ROOT",  "/Nothing", "News",
                                    "/News", "A/B",  "/A/B",  "Other",    "/Other",
                                    "/root", "lead", "/lead", "//lead"};
    for (const Group &g : m.g) ids.push_back(g.name), ids.push_back("/" + g.name);
    for (const std::string &f : ids) {
      SCOPED_TRACE(f);
      auto want = expect_list(m, f.c_str());
      Res res = do_list(S, f.c_str());
      if (want.first)
        EXPECT_TRUE(is_ok(res, want.second));
      else
        EXPECT_TRUE(is_err(res, -2, want.second));
      checked++;
    }
    for (size_t k = 0; k < m.ch.size(); k++) {
      // Entries with one identifier share their location but may differ in user agent and
      // referrer. The answer is expected to come from the first of them, so the comparison uses
      // that one instead of entry k.
      const Chan *f = first_with_id(m, m.ch[k].id);
      std::string hex = hex16(m.ch[k].id);
      // Odd entries send their identifier in upper case, which must be accepted. As every third
      // entry sends its whole channel object instead, the upper case form goes out for k = 1, 5,
      // 7, 11 and so on.
      if (k % 2)
        for (char &c : hex) c = char(toupper((unsigned char)c));
      // A host may hand back the complete object from a listing or just its id. Both have to lead
      // to the same stream answer.
      std::string entry = k % 3 ? "{\"id\":\"" + hex + "\"}" : channel_json(m, m.ch[k]);
      EXPECT_TRUE(is_ok(do_stream(S.c_str(), entry.c_str()), stream_json(f->url, f->ua, f->ref)));
      checked++;
    }
    std::string id;
    if (!m.ch.empty())
      EXPECT_TRUE(is_ok_with_id(do_validate(S.c_str()),
                                "{\"URL\":" + J(u) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}",
                                &id));
    else
      EXPECT_TRUE(
          is_err(do_validate(S.c_str()), -5,
                 "playlist has no playable entries (" + std::to_string(m.skipped) + " skipped)"));
    // The first failing round ends the loop and prints its playlist, so the report holds the one
    // input needed to reproduce it.
    if (HasFailure()) {
      ADD_FAILURE() << "playlist:\n" << body;
      break;
    }
  }
  // This guards against loops that compare nothing. With 150 rounds the 14 fixed folder names
  // alone make 2100 comparisons.
  EXPECT_GT(checked, 1000);
}

// Tests of the real corpus: ctest runs them on their own and reports them skipped without it.
using HostCorpus = Host;

TEST_F(HostCorpus, RealWorldPlaylists) {
  Api &a = api();
  const std::string dir = OVIPTV_CORPUS_DIR;
  // One file stands for the presence of the whole corpus. If it is there and another is missing,
  // slurp returns an empty string and the assertion in the playlist loop reports it.
  std::ifstream probe(dir + "/m3u/iptv-org_streams_es.m3u", std::ios::binary);
  if (!probe) GTEST_SKIP() << "no corpus at " << dir;
  auto slurp = [&](const std::string &rel) {
    std::ifstream f(dir + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  const char *m3u[] = {"m3u/drewlive_PPVLand.m3u8",
                       "m3u/iptv-org_index.category.m3u",
                       "m3u/iptv-org_streams_am_ucom.m3u",
                       "m3u/iptv-org_streams_es.m3u",
                       "m3u/iptv-org_streams_us_pluto.m3u",
                       "m3u/smolnp_IPTVmini.m3u",
                       "m3u/tundrak_iptvita.m3u"};
  int n = 0;
  for (const char *rel : m3u) {
    SCOPED_TRACE(rel);
    std::string body = slurp(rel);
    ASSERT_FALSE(body.empty());
    std::string u = "https://corpus.test/" + std::to_string(n++) + "/" + rel;
    ASSERT_EQ(a.fake_set(u.c_str(), 200, body.c_str()), 0);
    Model m = build_model(body);
    ASSERT_TRUE(m.ok) << m.error;
    const std::string S = settings_for(u);
    EXPECT_TRUE(is_ok(do_list(S, nullptr), root_json(m)));
    for (const Group &g : m.g) {
      EXPECT_TRUE(is_ok(do_list(S, ("/" + g.name).c_str()), members_json(m, g))) << g.name;
      EXPECT_TRUE(is_ok(do_list(S, g.name.c_str()), members_json(m, g))) << g.name;
    }
    // Very large playlists are sampled: 10500 channels, for example, lead to 1500 stream requests.
    // The folder listings above are compared in full in either case.
    size_t step = m.ch.size() > 3000 ? 7 : 1;
    for (size_t k = 0; k < m.ch.size(); k += step) {
      const Chan *f = first_with_id(m, m.ch[k].id);
      EXPECT_TRUE(is_ok(do_stream(S.c_str(), ("{\"id\":\"" + hex16(m.ch[k].id) + "\"}").c_str()),
                        stream_json(f->url, f->ua, f->ref)))
          << m.ch[k].name;
      if (HasFailure()) break;
    }
    std::string id;
    EXPECT_TRUE(is_ok_with_id(do_validate(S.c_str()),
                              "{\"URL\":" + J(u) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}",
                              &id));
    // The first listing fetches the playlist and validate fetches it again. The folder listings
    // and stream requests in between are answered from the cache, however many there are.
    EXPECT_EQ(a.fake_calls(u.c_str()), 2);
    if (HasFailure()) break;
  }
  // These are served with status 200, so the refusal comes from the content alone. The message
  // names the kind of text that was recognised, and list and validate must give the same one.
  struct Refused {
    const char *rel, *msg;
  } refused[] = {
      {"hls/master-with-alternatives.m3u8",
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {"hls/wowza-master.m3u8",
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {"hls/wowza-vod-chunklist.m3u8",
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {"txt/vbskycn_tv_cs.txt", "not an M3U playlist (detected streaming-list)"},
      {"txt/vbskycn_dsyy_mylist.txt", "not an M3U playlist (detected streaming-list)"},
      {"cue/flacon_01_Meat_Loaf_-_Bat_Out_Of_Hell.cue", "not an M3U playlist (detected cue)"},
      {"cue/rcue_pregap.cue", "not an M3U playlist (detected cue)"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.rel);
    std::string body = slurp(r.rel);
    std::string u = "https://corpus.test/refused/" + std::string(r.rel);
    ASSERT_EQ(a.fake_set(u.c_str(), 200, body.c_str()), 0);
    EXPECT_TRUE(is_err(do_list(settings_for(u), nullptr), -5, r.msg));
    EXPECT_TRUE(is_err(do_validate(settings_for(u).c_str()), -5, r.msg));
  }
}

// A host's own transport delivering a UTF-16 twin (in any chunking: the mark is told across
// calls) or a legacy text with its Content-Type charset: the answers are the UTF-8 original's.
TEST_F(Host, Utf16TwinsAndDeclaredCharsetsAnswerAsTheOriginal) {
  const std::string utf8 =
      "#EXTM3U\n"
      "#EXTINF:-1 tvg-id=\"p1\" group-title=\"\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8\","
      "\xD0\x9F\xD0\xB5\xD1\x80\xD0\xB2\xD1\x8B\xD0\xB9\n"
      "http://s.test/1\n"
      "#EXTINF:-1 group-title=\"Sport\",Match\n"
      "#EXTVLCOPT:http-user-agent=Box/1\n"
      "http://s.test/2\n";
  const Model want = build_model(utf8);
  ASSERT_TRUE(want.ok);
  ASSERT_EQ(want.g.size(), 2u);
  // The mark is put in front separately, because a conversion to UTF-16LE or UTF-16BE with the
  // byte order named adds none. Rows without a mark depend on the charset in Content-Type, and GBK
  // text may be declared as gb18030, which includes it.
  struct Row {
    const char *encoding, *mark, *content_type;
  } rows[] = {
      {"UTF-16LE", "\xFF\xFE", ""},
      {"UTF-16BE", "\xFE\xFF", "text/plain; charset=iso-8859-1"},  // the mark outweighs it
      {"CP1251", "", "text/plain; charset=\"windows-1251\""},
      {"GBK", "", "audio/x-mpegurl; charset=gb18030"},
  };
  for (const Row &r : rows) {
    std::string enc;
    ASSERT_TRUE(glibc_iconv::from_utf8(r.encoding, utf8, &enc));
    enc = r.mark + enc;
    // Chunks of 1 byte split the mark and every UTF-16 unit. Chunks of 3 end inside a unit every
    // other time, so a half unit has to be carried over to the next call.
    for (size_t chunk : {size_t(0), size_t(1), size_t(3)}) {
      SCOPED_TRACE(std::string(r.encoding) + " chunk " + std::to_string(chunk));
      // The URL is the same on every turn. Without clearing, the entry decoded on the turn before
      // would still be fresh and the new bytes would not be read at all.
      api().cache_clear();
      HostBackend hb;
      const std::string u = "http://twin.test/p.m3u";
      Reply &rp = hb.net.routes[u];
      rp.body = enc;
      rp.chunk = chunk;
      if (*r.content_type) rp.headers = {{"Content-Type", r.content_type}};
      // The model is given bytes and no headers, so it can recognise a twin by its mark but has no
      // declared charset to go by in the other rows.
      if (*r.mark) {
        EXPECT_EQ(root_json(build_model(enc)), root_json(want));  // the model reads the twin too
      }
      EXPECT_TRUE(is_ok(hb.list(settings_for(u), nullptr), root_json(want)));
      for (const Group &g : want.g)
        EXPECT_TRUE(is_ok(hb.list(settings_for(u), ("/" + g.name).c_str()), members_json(want, g)));
    }
  }
  // The twins of a real playlist, in chunks of 7 bytes.
  std::ifstream f(std::string(OVIPTV_CORPUS_DIR) + "/m3u/smolnp_IPTVmini.m3u", std::ios::binary);
  if (!f) GTEST_SKIP() << "no corpus at " << OVIPTV_CORPUS_DIR;
  std::stringstream ss;
  ss << f.rdbuf();
  const Model real = build_model(ss.str());
  ASSERT_TRUE(real.ok) << real.error;
  ASSERT_GT(real.g.size(), 1u);
  for (const Row &r : rows) {
    // UTF-16 can express any character of the real playlist, while a legacy charset may lack some,
    // so the rows without a mark are left out.
    if (!*r.mark) continue;
    SCOPED_TRACE(std::string("real playlist in ") + r.encoding);
    std::string enc;
    ASSERT_TRUE(glibc_iconv::from_utf8(r.encoding, ss.str(), &enc));
    api().cache_clear();
    HostBackend hb;
    const std::string u = "http://twin.test/real.m3u";
    hb.net.routes[u].body = r.mark + enc;
    // Seven is odd, so every other chunk ends in the middle of a two-byte unit.
    hb.net.routes[u].chunk = 7;
    EXPECT_TRUE(is_ok(hb.list(settings_for(u), nullptr), root_json(real)));
    for (const Group &g : real.g)
      EXPECT_TRUE(is_ok(hb.list(settings_for(u), ("/" + g.name).c_str()), members_json(real, g)));
  }
}

TEST_F(Host, LegacyEncodingsAndManyGroups) {
  Api &a = api();
  // No charset is declared for these texts, so the encoding must be told from the bytes. E9 alone
  // reads as an accented letter, while C4 E3 BA C3 has to become two Chinese characters and not
  // four Latin ones.
  struct Row {
    const char *body, *name;
  } rows[] = {
      {"#EXTM3U\n#EXTINF:-1,Caf\xE9\nhttp://s.test/c\n", "Caf\xC3\xA9"},  // CP1252
      {"#EXTM3U\n#EXTINF:-1,\xC4\xE3\xBA\xC3\nhttp://s.test/g\n",
       "\xE4\xBD\xA0\xE5\xA5\xBD"},  // GBK
      {"#EXTM3U\n#EXTINF:-1,\x80uro\nhttp://s.test/e\n",
       "\xE2\x82\xAC"
       "uro"},  // CP1252 euro
  };
  int i = 0;
  for (const Row &r : rows) {
    std::string u = "http://enc.test/" + std::to_string(i++);
    SCOPED_TRACE(u);
    ASSERT_EQ(a.fake_set(u.c_str(), 200, r.body), 0);
    std::string loc = strstr(r.body, "http://");
    // The location is the last line of each body, so cutting the final line feed leaves exactly
    // the text the identifier is made from.
    loc = loc.substr(0, loc.size() - 1);
    EXPECT_TRUE(is_ok(do_list(settings_for(u), nullptr),
                      "[" + chan_obj(id_of(loc, ""), r.name, "", "", "", "", loc) + "]"));
  }
  // Enough groups to grow the group table several times.
  std::string body = "#EXTM3U\n";
  // 7919 and 700 have no common factor, so the first 700 entries open 700 groups in scattered
  // order. Locations repeat after 900: C0 lands in G0 and C900, with the same identifier, in G400,
  // so both must be listed.
  for (int k = 0; k < 1500; k++)
    body += "#EXTINF:-1 group-title=\"G" + std::to_string((k * 7919) % 700) + "\",C" +
            std::to_string(k) + "\nhttp://s.test/" + std::to_string(k % 900) + "\n";
  ASSERT_EQ(a.fake_set("http://groups.test/p", 200, body.c_str()), 0);
  Model m = build_model(body);
  ASSERT_EQ(m.g.size(), 700u);
  const std::string S = settings_for("http://groups.test/p");
  EXPECT_TRUE(is_ok(do_list(S, nullptr), root_json(m)));
  for (const Group &g : m.g) {
    EXPECT_TRUE(is_ok(do_list(S, g.name.c_str()), members_json(m, g)));
    if (HasFailure()) break;
  }
  // More than 64 attributes: the rest, group-title included, is not seen.
  std::string attrs;
  for (int k = 0; k < 64; k++) attrs += " a" + std::to_string(k) + "=\"v\"";
  // With 64 attributes the #EXTGRP group of the second entry is lost as well. Neither entry then
  // has a group, and the playlist lists flat, without even the fallback folder.
  std::string many = "#EXTM3U\n#EXTINF:-1" + attrs +
                     " group-title=\"Late\",Many\nhttp://s.test/m\n"
                     "#EXTGRP:Lost\n#EXTINF:-1" +
                     attrs + ",Grp\nhttp://s.test/g\n";
  // The other side of the limit: with 63 attributes the #EXTGRP group is kept, so it counts like
  // one more attribute.
  std::string a63;
  for (int k = 0; k < 63; k++) a63 += " a" + std::to_string(k) + "=\"v\"";
  std::string kept = "#EXTM3U\n#EXTGRP:Kept\n#EXTINF:-1" + a63 + ",Sixty-four\nhttp://s.test/k\n";
  ASSERT_EQ(a.fake_set("http://kept.test/p", 200, kept.c_str()), 0);
  EXPECT_TRUE(is_ok(do_list(settings_for("http://kept.test/p"), "Kept"),
                    "[" +
                        chan_obj(id_of("http://s.test/k", ""), "Sixty-four", "Kept", "", "", "",
                                 "http://s.test/k") +
                        "]"));
  ASSERT_EQ(a.fake_set("http://many.test/p", 200, many.c_str()), 0);
  EXPECT_TRUE(is_ok(
      do_list(settings_for("http://many.test/p"), nullptr),
      "[" + chan_obj(id_of("http://s.test/m", ""), "Many", "", "", "", "", "http://s.test/m") +
          "," + chan_obj(id_of("http://s.test/g", ""), "Grp", "", "", "", "", "http://s.test/g") +
          "]"));
  EXPECT_EQ(
      root_json(build_model(many)),
      "[" + chan_obj(id_of("http://s.test/m", ""), "Many", "", "", "", "", "http://s.test/m") +
          "," + chan_obj(id_of("http://s.test/g", ""), "Grp", "", "", "", "", "http://s.test/g") +
          "]");
}

TEST_F(Host, FolderIdentifiersWithLeadingSlashes) {
  Api &a = api();
  const char *body =
      "#EXTM3U\n"
      "#EXTINF:-1 group-title=\"X\",x\nhttp://s.test/x\n"
      "#EXTINF:-1 group-title=\"/X\",slash x\nhttp://s.test/sx\n"
      "#EXTINF:-1 group-title=\"/\",slash\nhttp://s.test/s\n"
      "#EXTINF:-1 group-title=\"//\",two\nhttp://s.test/two\n";
  ASSERT_EQ(a.fake_set("http://slashes.test/p", 200, body), 0);
  Model m = build_model(body);
  ASSERT_EQ(m.g.size(), 4u);
  const std::string S = settings_for("http://slashes.test/p");
  // One leading slash is taken off first, and the text as given is tried second. "/X" thus finds X
  // and not the group "/X", which needs "//X". The id shown for a folder, slash plus name, leads
  // back to its own group in all four cases.
  struct Row {
    const char *folder;
    int group;  // -1: root, -2: not found
  } rows[] = {{"X", 0},  {"/X", 0},  {"//X", 1},   {"///X", -2}, {"/", -1},
              {"//", 2}, {"///", 3}, {"////", -2}, {"root", -1}, {"/root", -2}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.folder);
    Res res = do_list(S, r.folder);
    if (r.group == -1)
      EXPECT_TRUE(is_ok(res, root_json(m)));
    else if (r.group == -2)
      EXPECT_TRUE(is_err(res, -2, "folder not found"));
    else
      EXPECT_TRUE(is_ok(res, members_json(m, m.g[r.group])));
    auto e = expect_list(m, r.folder);
    EXPECT_EQ(e.first ? e.second : "", r.group == -2   ? ""
                                       : r.group == -1 ? root_json(m)
                                                       : members_json(m, m.g[r.group]));
  }
  // The group "/" has the id "//", since "/" alone means the top level. The id and path keep plain
  // slashes, and only the name shows U+2215.
  EXPECT_EQ(folder_json(m.g[2]),
            "{\"id\":\"//\",\"name\":\"\xE2\x88\x95\",\"path\":\"//\",\"folder\":true,"
            "\"is_folder\":true,\"size\":-1,\"count\":1}");
}

}  // namespace
