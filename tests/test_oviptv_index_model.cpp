// Channel index against a plain second implementation: generated and real playlists are indexed
// by both and every channel, group, header and counter compared. The model is deliberately naive
// (std::string, std::map, no arena, no hashing tricks) and reads the parser only through its
// public accessors.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "oviptv.h"
#include "oviptv_internal.h"
#include "ovplp.h"
#include "ovplp_internal.h"
#include "model/m3u_model.h"
#include "test_support.h"

// Holds the parser's process-wide state under g_lock while one text is turned into an expected
// Model and a built playlist, then checks that they agree. Expected values come from the parser's
// items and its retained text, copied into std::string before ovplp_clear drops them. check_body
// is the path for whole texts and also tests refusals and the oracle dump, while other tests alter
// parser state by hand, feed the arena directly or check the items themselves. Gen produces the
// texts from a seed, and Coverage proves that they reached the interesting branches. BIN takes its
// length from sizeof, so bytes after an embedded NUL are kept.
#define BIN(lit) std::string(lit, sizeof(lit) - 1)

namespace {

using namespace test_support;

// The model: tests/model/m3u_model.h, with what the comparison below needs around it.
using namespace m3u_model;

struct Model : Index {
  int rc = 0;
  std::string emsg;
  // Counts the parser items given to the model, not the capacity of a channel array. compare
  // therefore sets it against nch + skipped and not against p->capch: 10 items with 2 skipped must
  // leave 8 channels.
  int capch = 0;
};

Model model_index(const std::vector<Item> &items, const std::string *text) {
  Model m;
  // Assigns only the Index part, so rc and emsg keep their defaults until the caller sets them.
  static_cast<Index &>(m) = build_index(items, text);
  m.capch = static_cast<int>(items.size());
  return m;
}

// Items and text of the parser's current result, read through the public accessors.
std::vector<Item> state_items() {
  // An attribute outside this list never reaches the model, so a key that the index starts to use
  // must be added here. Both referrer spellings are read as separate keys, and attrs follows this
  // order, not the order in the playlist.
  static const char *const keys[] = {"tvg-name", "tvg-id", "group-title", "tvg-logo",
                                     "http-user-agent", "http-referrer", "http-referer"};
  std::vector<Item> v;
  for (int i = 0; i < ovplp_item_count(); i++) {
    Item it;
    const char *l = ovplp_item_location(i), *t = ovplp_item_title(i);
    // The flags keep a null location or title apart from an empty one, which the strings alone
    // cannot show.
    it.has_loc = l != nullptr;
    it.has_title = t != nullptr;
    if (l) it.loc = l;
    if (t) it.title = t;
    // Only the first match of each key matters; the accessor is the reference for that rule.
    for (const char *k : keys)
      if (const char *a = ovplp_item_attr(i, k)) it.attrs.push_back({k, a});
    v.push_back(it);
  }
  return v;
}

// False means that there is no text at all, which is different from an empty text: model_state
// then passes a null pointer to the model. The copy goes by length, so NUL bytes survive.
bool state_text(std::string *t) {
  if (!g_ov.utf8) return false;
  t->assign(g_ov.utf8, g_ov.utf8_len);
  return true;
}

// Must run while the parser still holds its result, that is, before ovplp_clear. It sees the state
// as it is at that moment, including changes a test has made to g_ov.
Model model_state() {
  std::string text;
  bool has = state_text(&text);
  return model_index(state_items(), has ? &text : nullptr);
}

// The whole build of a body, refusals included.
Model model_body(const std::string &body) {
  Model m;
  // Set before any check, so each early return below is already a refusal and only has to add its
  // message.
  m.rc = OVRCH_E_PROTOCOL;
  if (body.empty()) {
    m.emsg = "empty body";
    return m;
  }
  int prc = ovplp_parse(body.data(), body.size(), OVPLP_FMT_AUTO);
  int fmt = ovplp_detected_format();
  if (prc != OVPLP_OK || fmt != OVPLP_FMT_M3U) {
    if (prc == OVPLP_ERR_OOM)
      m.emsg = "out of memory while parsing";
    else if (prc != OVPLP_OK)
      m.emsg = std::string("not an M3U playlist: ") + ovplp_last_error();
    else
      m.emsg = std::string("not an M3U playlist (detected ") + ovplp_format_name(fmt) + ")";
    // The parser's error text has been copied into emsg by now, so clearing cannot take it away.
    ovplp_clear();
    return m;
  }
  // This replaces the whole Model, including the refusal code set at the top, so rc has to be
  // written afterwards.
  m = model_state();
  ovplp_clear();
  m.rc = OVRCH_OK;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Comparison with a built record

std::string S(const playlist *p, uint32_t off) { return p->arena + off; }

// Makes bytes readable in failure messages: printable ASCII stays as it is and any other byte
// becomes four characters, so 0xC3 prints as \xC3.
std::string show(const std::string &s) {
  std::string o;
  // The unsigned type matters: where char is signed, 0xC3 would reach snprintf as a negative int,
  // print as FFFFFFC3 and overflow the room in b.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      o += static_cast<char>(c);
    } else {
      char b[8];
      snprintf(b, sizeof b, "\\x%02X", c);
      o += b;
    }
  }
  return o;
}

// The ASSERT lines leave only this function, so the caller goes on and still frees the playlist.
// They guard the loops, which index the model's vectors with the playlist's counts.
void compare(const Model &m, const playlist *p) {
  ASSERT_NE(p, nullptr);
  // The channel array grows by accepted channels; every parser item is taken or counted.
  EXPECT_GE(p->capch, p->nch);
  EXPECT_EQ(p->nch + p->skipped, m.capch);
  ASSERT_EQ(static_cast<size_t>(p->nch), m.ch.size());
  EXPECT_EQ(p->skipped, m.skipped);
  EXPECT_EQ(p->dups, m.dups);
  EXPECT_EQ(p->flat != 0, m.flat);
  for (int k = 0; k < p->nch; k++) {
    const chan_t &c = p->ch[k];
    const Chan &w = m.ch[k];
    SCOPED_TRACE("channel " + std::to_string(k) + " " + show(w.name));
    EXPECT_EQ(show(S(p, c.name)), show(w.name));
    EXPECT_EQ(show(S(p, c.url)), show(w.url));
    // An absent string has offset 0, so reading it here gives whatever the arena starts with. The
    // comparison with an empty model string thus also demands a NUL at arena[0].
    EXPECT_EQ(show(S(p, c.tvg_id)), show(w.tvg_id));
    EXPECT_EQ(show(S(p, c.tvg_name)), show(w.tvg_name));
    EXPECT_EQ(show(S(p, c.logo)), show(w.logo));
    EXPECT_EQ(show(S(p, c.ua)), show(w.ua));
    EXPECT_EQ(show(S(p, c.ref)), show(w.ref));
    EXPECT_EQ(show(S(p, c.gname)), show(w.gname));
    // Group numbers are compared as numbers, so the groups must be created in the same order as in
    // the model, not just have the same names.
    EXPECT_EQ(c.group, w.group);
    EXPECT_EQ(c.id, w.id);
    // Absent strings are offset 0, present ones never are.
    EXPECT_EQ(c.tvg_id == 0, w.tvg_id.empty());
    EXPECT_EQ(c.ua == 0, w.ua.empty());
    EXPECT_EQ(c.ref == 0, w.ref.empty());
  }
  ASSERT_EQ(static_cast<size_t>(p->ng), m.g.size());
  for (int j = 0; j < p->ng; j++) {
    EXPECT_EQ(show(S(p, p->g[j].name)), show(m.g[j].name)) << "group " << j;
    // Comparing whole vectors checks the order of the members as well as which channels belong to
    // the group.
    EXPECT_EQ(std::vector<int>(p->g[j].members, p->g[j].members + p->g[j].n), m.g[j].members)
        << "group " << j;
    // The lookup must lead back to this very index, so two groups with the same name would fail
    // here.
    EXPECT_EQ(group_find(p, m.g[j].name.c_str()), j);
  }
  EXPECT_EQ(std::vector<int>(p->root.members, p->root.members + p->root.n), m.root.members);
  // A flat list must not expose a group called Other through the lookup.
  if (m.flat) {
    EXPECT_EQ(group_find(p, "Other"), -1);
  }
}

// Gives one line per channel, name, tab, URL, in channel order. It has to match the text of
// oviptv_oracle_dump byte for byte.
std::string model_dump(const Model &m) {
  std::string s;
  for (const Chan &c : m.ch) s += c.name + "\t" + c.url + "\n";
  return s;
}

// What a run of generated playlists exercised, so that a weakened generator shows.
struct Coverage {
  int refused = 0, built = 0, channels = 0, opt_ua = 0, opt_ref = 0, attr_ua = 0, attr_ref = 0,
      skipped = 0, dups = 0, other = 0, grouped = 0, flat = 0, repaired = 0;
  void add(const Model &m) {
    if (m.rc != OVRCH_OK) {
      refused++;
      return;
    }
    built++;
    channels += static_cast<int>(m.ch.size());
    skipped += m.skipped;
    dups += m.dups;
    (m.flat ? flat : grouped)++;
    // The comparison adds 0 or 1, so this counts playlists that have a group with exactly this
    // name, whether it was named in the text or not.
    for (const Group &g : m.g) other += g.name == "Other";
    for (const Chan &c : m.ch) {
      if (!c.ua.empty()) (c.ua_opt ? opt_ua : attr_ua)++;
      if (!c.ref.empty()) (c.ref_opt ? opt_ref : attr_ref)++;
      // These three bytes are U+FFFD in UTF-8, which the generator never writes itself, so finding
      // them means that a repair took place. A channel counts once even if several of its fields
      // were repaired.
      repaired += (c.name + c.url + c.ua + c.ref + c.gname).find("\xEF\xBF\xBD") != std::string::npos;
    }
  }
};

// Builds `body` with parse_body and compares with the model; then through the oracle when the
// body is a C string.
Model check_body(const std::string &body, const std::string &why) {
  SCOPED_TRACE(why);
  Model m;
  {
    // The lock covers both builds because they share the parser state and the g_cs counter. The
    // inner block ends it before the oracle call below, which would otherwise try to take a lock
    // this thread already holds.
    oviptv_guard lock(&g_lock);
    m = model_body(body);
    // The counter runs on over all builds, so only its growth during this one can be compared with
    // the model.
    uint64_t before = g_cs.vlcopt_mismatch;
    char emsg[400];
    emsg[0] = '\0';
    // Starts as a non-null junk pointer so that the null check after a refusal passes only if
    // parse_body really wrote the output.
    playlist *p = reinterpret_cast<playlist *>(0x1);
    const uint64_t h = fnv(body);
    int rc = parse_body(nullptr, "http://h/x.m3u", dup_body(body), body.size(), h, &p, emsg,
                        sizeof emsg);
    EXPECT_EQ(rc, m.rc) << emsg;
    if (rc != OVRCH_OK || m.rc != OVRCH_OK) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(std::string(emsg), m.emsg);
    } else {
      EXPECT_EQ(g_cs.vlcopt_mismatch - before, static_cast<uint64_t>(m.mismatch));
      EXPECT_STREQ(p->url, "http://h/x.m3u");
      EXPECT_EQ(p->hash, h);
      EXPECT_EQ(p->len, body.size());
      compare(m, p);
      playlist_free(p);
    }
    EXPECT_EQ(ovplp_item_count(), 0) << "parser state left behind";
    EXPECT_EQ(g_ov.utf8, nullptr);
  }
  // A C string would end at the first NUL and the oracle would see a shorter text than the model
  // did, so such bodies stop here.
  if (body.find('\0') != std::string::npos) return m;
  int orc = 1;
  char *t = oviptv_oracle_dump(body.c_str(), &orc);  // takes the lock itself
  EXPECT_EQ(orc, m.rc);
  if (m.rc == OVRCH_OK) {
    EXPECT_NE(t, nullptr);
    if (t) {
      EXPECT_EQ(show(t), show(model_dump(m)));
    }
  } else {
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(std::string(oviptv_last_error()), m.emsg);
  }
  // After a refusal t is expected to be null, which free accepts.
  free(t);
  return m;
}

// ---------------------------------------------------------------------------------------------
// Generator of tricky playlists

struct Gen {
  // The engine's output is fixed by its seed, so a seed named in a failure gives the same draws
  // again. Adding or removing a draw anywhere shifts all later ones, and old seed numbers then
  // stand for other texts.
  std::mt19937 r;
  explicit Gen(uint32_t seed) : r(seed) {}
  // Returns 0 to k - 1. k must be above zero, since it is the divisor.
  int n(int k) { return static_cast<int>(r() % static_cast<uint32_t>(k)); }
  bool p(int pct) { return n(100) < pct; }
  // The vector must not be empty. The result refers into it, so when the argument is a temporary
  // the string has to be used or copied within the same expression.
  template <typename T>
  const T &pick(const std::vector<T> &v) {
    return v[n(static_cast<int>(v.size()))];
  }
  std::string recase(const std::string &s) {
    std::string t = s;
    // Mode 0 makes the letters lower case, 1 upper case, 2 leaves them as they are and 3 tosses a
    // coin for each letter.
    int mode = n(4);
    for (char &c : t) {
      if (!alpha(c)) continue;
      bool up = mode == 0 ? false : mode == 1 ? true : mode == 2 ? (c >= 'A' && c <= 'Z') : p(50);
      c = up ? static_cast<char>(toupper(c)) : static_cast<char>(tolower(c));
    }
    return t;
  }
  // Three of the nine entries are empty, so a third of the calls add nothing.
  std::string ws() {
    static const std::vector<std::string> w = {"", "", "", " ", "\t", "  ", " \t", "\v", "\f"};
    return pick(w);
  }
  std::string eol() {
    // Of 20 values, 0 to 11 give LF, 12 to 15 CR LF, 16 to 18 a lone CR, and 19 the reversed pair.
    // Line ends are thus mixed within one text.
    int k = n(20);
    if (k < 12) return "\n";
    if (k < 16) return "\r\n";
    if (k < 19) return "\r";
    return "\n\r";
  }
  std::string junk() {
    // Every sequence has the number of continuation bytes its lead byte asks for, so the text
    // still passes a check of shape alone. The first five are nevertheless not allowed in UTF-8,
    // being overlong, a surrogate or above U+10FFFF, and the last three are ordinary characters.
    static const std::vector<std::string> j = {
        "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\x80", "\xF5\x80\x80\x80",
        "\xC3\xA9", "\xF0\x9F\x93\xBA", "\xE2\x82\xAC"};
    return pick(j);
  }
  std::string bad() {  // makes the whole text fail the structural check
    static const std::vector<std::string> b = {"\xC3\x28", "\xFF", "\x80", "\xE2\x82", "\xA9"};
    return pick(b);
  }

  std::string option_line() {
    // Repeated names are drawn more often. http-user-agent2 and http-refer are a little longer or
    // shorter than real keys, so a comparison by prefix would show up as a difference.
    static const std::vector<std::string> keys = {
        "http-user-agent", "http-referrer", "http-referer", "http-user-agent", "http-referrer",
        "network-caching", "http-user-agent2", "http-refer", "http-origin"};
    static const std::vector<std::string> vals = {
        "Mozilla/5.0",      "\"Quoted Agent/2\"", "",          "\"\"",       "\"",
        "  spaced value  ", "a=b=c",              "\"in\"side", "\"open",      "VLC/3.0.18",
        "https://ref.example/", "\"https://ref.example/q?a=1\"", "x",
        // values a player cannot send as a header
        "A\x01B", "esc\x1b" "[31m", "del\x7f" "", "nel\xC2\x85", "ls\xE2\x80\xA8", "ps\xE2\x80\xA9",
        "tab\tok", "\xC2\xA0nbsp ok", std::string(4096, 'u'), std::string(4097, 'v'),
        std::string(1365, 'w') + "\xFF"};
    std::string tag = recase("#EXTVLCOPT");
    std::string sep;
    // Values 0 to 4 each give one unusual separator, while 5 and 6 fall to the plain colon.
    switch (n(7)) {
      case 0: sep = ""; break;
      case 1: sep = " "; break;
      case 2: sep = " : "; break;
      case 3: sep = "\t:"; break;
      case 4: sep = "::"; break;
      default: sep = ":"; break;
    }
    std::string key = recase(pick(keys));
    if (p(15)) key = ws() + key + ws();
    // The second draw happens only if the first fails: 8% have no equals sign, 20% of the other
    // 92%, about 18%, have a spaced one, and the rest a plain one.
    std::string eq = p(8) ? "" : p(20) ? " = " : "=";
    std::string val = pick(vals);
    if (p(8)) val += junk();
    return tag + sep + key + eq + ws() + val;
  }

  std::string attr() {
    static const std::vector<std::string> keys = {
        "tvg-id", "tvg-name", "tvg-logo", "group-title", "http-user-agent", "http-referrer",
        "http-referer", "tvg-country", "catchup"};
    // The repeated a.b makes equal ids likely, which together with the few locations produces
    // duplicates.
    static const std::vector<std::string> ids = {"a.b", "cnn.us", "", "x1", "a.b"};
    static const std::vector<std::string> names = {"Name One", "", "Второй", "N,3", "Only Name"};
    // News and news differ only in case, and Other collides with the name used for channels
    // without a group.
    static const std::vector<std::string> groups = {"News", "news", "Other", "Sports;Kids",
                                                    "",     "Новости", "News, World", "Other"};
    // The literal is split after \x9F because c and 1 are hex digits and would otherwise be read
    // as part of the escape.
    static const std::vector<std::string> misc = {"Agent/1", "https://r.example/", "", "v",
                                                  "c\x02tl", "\xC2\x9F" "c1", std::string(4097, 'L')};
    std::string k = pick(keys);
    std::string v;
    if (k == "tvg-id")
      v = pick(ids);
    else if (k == "tvg-name")
      v = pick(names);
    else if (k == "group-title")
      v = pick(groups);
    else if (k == "tvg-logo")
      v = p(20) ? pick(std::vector<std::string>{"javascript:alert(1)", "DATA:image/png;base64,AA",
                                                " javascript:x", "java\tscript:x", "vb\tScript:y",
                                                "file:///sdcard/x.png", "content://x/y"})
                : "http://logo.example/" + std::to_string(n(3)) + ".png";
    else
      v = pick(misc);
    if (p(5)) v += junk();
    k = p(25) ? recase(k) : k;
    // A space or comma forces quotes, so N,3 is always quoted. Other values go unquoted a quarter
    // of the time, and those may still contain a tab.
    if (p(75) || v.find(' ') != std::string::npos || v.find(',') != std::string::npos)
      return k + "=\"" + v + "\"";
    return k + "=" + v;
  }

  std::string extinf() {
    static const std::vector<std::string> durs = {"-1", "0", "10.5", "", "-", "+5", "180"};
    static const std::vector<std::string> titles = {
        "Channel A", "", "  ", "B, HD", "Canal Ñ", "Dup", "Dup", "tt0001", "ÄÖÜ"};
    std::string s = recase("#EXTINF");
    if (p(3)) return s + eol();  // no colon: empty title, no attributes
    s += ":" + pick(durs);
    int na = n(5);
    // In 15% of cases the space is left out, so the attribute sticks to the duration or to the
    // attribute before it.
    for (int i = 0; i < na; i++) s += (p(85) ? " " : "") + attr();
    std::string t = pick(titles);
    if (p(6)) t += junk();
    // One line in ten ends without a comma, and the title already drawn is then dropped.
    if (p(90)) s += "," + ws() + t + ws();
    return s + eol();
  }

  std::string location() {
    // The first URL is listed twice to make repeats common. The rest mix streaming schemes,
    // relative paths, blanks inside URLs and schemes that are not streams.
    static const std::vector<std::string> locs = {
        "http://s.example/1.m3u8", "http://s.example/2.m3u8", "https://t.example/live?id=3",
        "http://s.example/1.m3u8", "rtmp://m.example/app/s", "udp://@239.0.0.1:1234",
        "relative/path.ts",        "/abs/path.ts",           "//host.example/x",
        "http://",                 "http://a b/c",           "mailto:tv@example.org",
        "C:\\media\\f.ts",         "1abc:x",                 "http://h/a\tb",
        "x:",                      "http://h/sp ace",        "HTTP://UP.EXAMPLE/Z",
        "javascript:alert(1)",     "JavaScript://x/%0a",     "vbscript:msgbox",
        "data:text/html,x",        "file:///etc/passwd",     "content://media/1",
        "intent://scan/#Intent;end", "intent:#Intent;end",   "android-app://com.x/http/h",
        "rtsp://cam.example/s",    "srt://h.example:9000",   "mms://m.example/x"};
    std::string l = pick(locs);
    if (p(5)) l += junk();
    if (p(10)) l = ws() + l + ws();
    return l;
  }

  std::string playlist(bool allow_bad, bool allow_nul) {
    std::string s;
    if (p(5)) s += "\xEF\xBB\xBF";
    if (p(10)) s += "\n \t\n";
    // With allow_bad false the draw is skipped altogether, so the same seed gives a different text
    // for different flags.
    if (allow_bad && p(3))
      s += "#extm3u";
    else
      s += p(20) ? "#EXTM3U x-tvg-url=\"http://e.example/epg.xml\"" : "#EXTM3U";
    s += eol();
    int entries = n(24);
    for (int e = 0; e < entries; e++) {
      int pre = n(3);
      for (int i = 0; i < pre; i++) {
        int k = n(10);
        if (k < 6)
          s += ws() + option_line() + eol();
        else if (k == 6)
          s += "#EXTGRP:" + pick(std::vector<std::string>{"Grp", "News", " Spaced "}) + eol();
        else if (k == 7)
          s += "# a comment" + eol();
        else if (k == 8)
          s += eol();
        else
          s += "#EXTIMG:http://i.example/x.png" + eol();
      }
      if (p(85)) s += ws() + extinf();
      if (p(5)) s += extinf();
      int mid = n(3);
      for (int i = 0; i < mid; i++) s += (p(80) ? option_line() : std::string("#EXTGRP:Mid")) + eol();
      // Without a location the options and EXTINF lines of this entry run on into the next one.
      if (p(94)) s += location() + eol();
    }
    if (allow_bad && p(3)) s += "#EXT-X-ENDLIST" + eol();
    // The position is a byte offset, so the insertion can split a line, a tag or a multi-byte
    // character.
    if (allow_bad && p(5)) s.insert(s.size() / 2, bad());
    if (allow_nul && p(10)) s.insert(s.size() * 3 / 4, std::string(1, '\0'));
    // The header guarantees that s is not empty. Only one byte goes, so a text ending in CR LF
    // ends in a lone CR.
    if (p(40)) s.erase(s.size() - 1);  // no final line end
    return s;
  }
};

// ---------------------------------------------------------------------------------------------

TEST(IndexModel, HandPickedCases) {
  // A row holds a label and a text but no expected result, since that comes from the model. Rows
  // containing NUL need BIN, or the string would stop at that byte.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"options around EXTINF",
       "#EXTM3U\n#EXTVLCOPT:http-user-agent=UA\n#EXTINF:-1,A\n#EXTVLCOPT:http-referrer=R\n"
       "http://a/\n"},
      {"empty title falls back to tvg-name",
       "#EXTM3U\n#EXTINF:-1 tvg-name=\"TN\",\nhttp://a/\n#EXTINF:-1 tvg-name=\"\",\nhttp://b/\n"},
      {"Other joins a named Other group",
       "#EXTM3U\n#EXTINF:-1,A\nhttp://a/\n#EXTINF:-1 group-title=\"Other\",B\nhttp://b/\n"
       "#EXTINF:-1 group-title=\"other\",C\nhttp://c/\n"},
      {"duplicates within and across groups",
       "#EXTM3U\n#EXTINF:-1 tvg-id=\"x\" group-title=\"G\",A\nhttp://a/\n"
       "#EXTINF:-1 tvg-id=\"x\" group-title=\"G\",A2\nhttp://a/\n"
       "#EXTINF:-1 tvg-id=\"y\" group-title=\"G\",A3\nhttp://a/\n"
       "#EXTINF:-1 tvg-id=\"x\" group-title=\"H\",A4\nhttp://a/\n"},
      {"flat duplicates", "#EXTM3U\n#EXTINF:-1,A\nhttp://a/\n#EXTINF:-1,B\nhttp://a/\n"},
      {"repair in title", "#EXTM3U\n#EXTINF:-1,\xC0\xAF(\nhttp://a/\n"},
      {"whole-text fallback decoding", "#EXTM3U\n#EXTINF:-1,\xC3\x28\nhttp://a/\n"},
      {"mismatched case keys in attributes",
       "#EXTM3U\n#EXTINF:-1 TVG-ID=\"Q\" Group-Title=\"G\" HTTP-REFERER=\"r\",A\nhttp://a/\n"},
      {"first of two attributes counts, even when empty",
       "#EXTM3U\n#EXTINF:-1 tvg-id=\"\" tvg-id=\"second\",A\nhttp://a/\n"},
      {"empty group-title does not group",
       "#EXTM3U\n#EXTINF:-1 group-title=\"\",A\nhttp://a/\n"},
      {"EXTGRP", "#EXTM3U\n#EXTGRP:Sports\n#EXTINF:-1,A\nhttp://a/\n#EXTINF:-1,B\nhttp://b/\n"},
      {"header only", "#EXTM3U\n"},
      {"HLS", "#EXTM3U\n#EXT-X-TARGETDURATION:10\nhttp://a/\n"},
      {"streaming list", "CNN, http://a/\n"},
      {"CUE sheet", "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"},
      {"not a playlist", "hello"},
      {"NUL inside a line", BIN("#EXTM3U\n#EXTVLCOPT:http-user-agent=A\0B\nhttp://a/\n")},
      {"NUL starts an option line",
       BIN("#EXTM3U\n\0#EXTVLCOPT:http-user-agent=X\n#EXTINF:-1,A\nhttp://a/\n")},
  };
  for (auto &r : rows) check_body(r.second, r.first);
}

TEST(IndexModel, GeneratedPlaylists) {
  Coverage cov;
  const uint32_t n = (uint32_t)m3u_model::rounds(1500);
  for (uint32_t seed = 1; seed <= n; seed++) {
    Gen g(seed);
    std::string body = g.playlist(true, true);
    cov.add(check_body(body, "seed " + std::to_string(seed) + ": " + show(body)));
    if (HasFailure()) break;  // one reproducible failure is enough to read
  }
  printf("  built %d refused %d channels %d skipped %d dups %d grouped %d flat %d Other %d\n"
         "  ua opt/attr %d/%d ref opt/attr %d/%d repaired %d\n",
         cov.built, cov.refused, cov.channels, cov.skipped, cov.dups, cov.grouped, cov.flat,
         cov.other, cov.opt_ua, cov.attr_ua, cov.opt_ref, cov.attr_ref, cov.repaired);
  // Each of these must occur more than ten times over the whole run, so cutting the number of
  // rounds sharply can fail here without any mismatch. The built and channels counters are only
  // printed.
  for (int v : {cov.refused, cov.skipped, cov.dups, cov.grouped, cov.flat, cov.other, cov.opt_ua,
                cov.attr_ua, cov.opt_ref, cov.attr_ref, cov.repaired})
    EXPECT_GT(v, 10);
}

// The parser's items and the scanned text disagree: options move by position, the build counts
// the disagreement, and nothing else changes.
TEST(IndexModel, ShiftedOptionsAgainstTheModel) {
  for (uint32_t seed = 1; seed <= 400; seed++) {
    Gen g(seed * 7919u);
    std::string body = g.playlist(false, false);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + show(body));
    // Held for the rest of the round because the test edits g_ov directly, and released by the
    // continue as well.
    oviptv_guard lock(&g_lock);
    if (ovplp_parse(body.data(), body.size(), OVPLP_FMT_AUTO) != OVPLP_OK ||
        ovplp_detected_format() != OVPLP_FMT_M3U) {
      ovplp_clear();
      continue;
    }
    char *own_text = nullptr;
    // Remembered so that the parser gets its own buffer back before ovplp_clear, whatever the
    // switch puts in its place.
    char *saved = g_ov.utf8;
    size_t saved_len = g_ov.utf8_len;
    switch (seed % 4) {
      case 0:  // an item the text does not show
        if (ovplp_item *it = item_add("http://extra.example/", "Extra", -1, -1))
          item_set_attr(it, "http-user-agent", "AttrUA");
        break;
      case 1:  // a location line the parser did not keep
        // Only the count drops while the text stays, so the text now shows one location more than
        // there are items.
        if (g_ov.item_count > 0) g_ov.item_count--;
        break;
      case 2: {  // an extra location line right after the header
        std::string t(saved, saved_len);
        size_t e = t.find_first_of("\r\n");
        t.insert(e == std::string::npos ? t.size() : e, "\nhttp://ghost.example/\n");
        own_text = dup_body(t);
        g_ov.utf8 = own_text;
        g_ov.utf8_len = t.size();
        break;
      }
      default:  // no text at all
        g_ov.utf8 = nullptr;
        g_ov.utf8_len = 0;
        break;
    }
    // The model and build_from_parser must both see the altered state, so neither may move below
    // the lines that restore it.
    Model m = model_state();
    uint64_t before = g_cs.vlcopt_mismatch;
    playlist *p = static_cast<playlist *>(calloc(1, sizeof(playlist)));
    p->url = strdup("u");
    int rc = build_from_parser(p);
    // The order matters: first the parser's own text returns, then the replacement is freed, then
    // the parser is cleared. Cleared earlier, the parser would still point at own_text.
    g_ov.utf8 = saved;
    g_ov.utf8_len = saved_len;
    free(own_text);
    ovplp_clear();
    EXPECT_EQ(rc, 0);
    if (rc == 0) {
      EXPECT_EQ(g_cs.vlcopt_mismatch - before, static_cast<uint64_t>(m.mismatch));
      compare(m, p);
    }
    playlist_free(p);
    if (HasFailure()) break;
  }
}

// Large lists: the group table and the de-duplication table grow far past their first sizes.
TEST(IndexModel, LargeGeneratedPlaylists) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    std::mt19937 r(seed);
    std::string body = "#EXTM3U\n";
    // With one group there are at most 300 URLs x 4 tvg-id choices x 2 group choices = 2400
    // combinations for 6000 entries, so repeats are certain. With 700 groups they come mainly from
    // the eighth of entries that have no group-title.
    const int entries = 6000, groups = seed == 13u ? 1 : 700, urls = 300;
    for (int e = 0; e < entries; e++) {
      int k = static_cast<int>(r() % 10);
      if (k == 0) body += "#EXTVLCOPT:http-user-agent=UA" + std::to_string(r() % 50) + "\n";
      body += "#EXTINF:-1";
      if (r() % 5) body += " tvg-id=\"id" + std::to_string(r() % 3) + "\"";
      if (r() % 8) body += " group-title=\"G" + std::to_string(r() % groups) + "\"";
      body += ",Ch " + std::to_string(e) + "\n";
      if (k == 1) body += "#EXTVLCOPT:http-referrer=R" + std::to_string(r() % 50) + "\n";
      // The path length depends on u alone, so equal numbers always give the same URL, with 0 to
      // 39 letters at its end.
      unsigned u = r() % urls;
      body += "http://s" + std::to_string(u) + ".example/live/" + std::string(u % 40, 'p') + "\n";
    }
    Model m = check_body(body, "large seed " + std::to_string(seed));
    EXPECT_GT(m.dups, 100);
    // Seed 13 can only name G0, so a second group has to come from the entries without a
    // group-title. The other seeds draw about 5250 times from 700 names and reach nearly all of
    // them.
    EXPECT_GT(m.g.size(), seed == 13u ? 1u : 600u);
  }
}

TEST(IndexModelCorpus, RealPlaylists) {
  std::string dir = corpus_dir("m3u");
  std::vector<std::string> files;
  if (!list_dir(dir, &files)) GTEST_SKIP() << "no corpus at " << dir;
  if (files.empty()) GTEST_SKIP() << "no corpus at " << dir << " (empty)";
  for (const std::string &name : files) {
    std::string text;
    ASSERT_TRUE(read_file(dir + "/" + name, &text)) << name;
    check_body(text, name);
    // The same list with CR LF line ends must still agree.
    std::string alt;
    // Every line gets the ending, the last one included, even if the file had none there.
    for (const std::string &l : split_lines(text)) alt += l + "\r\n";
    check_body(alt, name + " with CR LF");
  }
}

// Every two-byte start with a few continuations, cut at every length: the arena's repair is the
// model's, byte for byte.
TEST(IndexModel, ArenaRepairOverAllLeadBytes) {
  playlist p;
  memset(&p, 0, sizeof p);
  // 0x80 and 0xBF are the edges of the continuation range, and 0x7F and 0xC0 lie just outside it.
  const std::vector<unsigned char> tails = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0x7F, 0xC0, 0x00};
  const std::vector<unsigned char> lasts = {0x80, 0x41, 0xBF};
  std::vector<unsigned char> b1s;
  for (int b = 0; b <= 0xFF; b++) b1s.push_back(static_cast<unsigned char>(b));
  int bad = 0;
  auto one = [&](const std::string &in) {
    // Byte 0 stays reserved, so each string must land at offset 1.
    p.alen = 1;  // reuse the space; offsets are not kept here
    uint32_t off = arena_add_n(&p, in.data(), in.size());
    std::string want = repair(in);
    // The used length is the reserved byte, the repaired text and its NUL: a repaired text of 3
    // bytes gives 1 + 3 + 1 = 5.
    if (off != 1u || p.alen != want.size() + 2 || memcmp(p.arena + 1, want.data(), want.size()) ||
        p.arena[1 + want.size()] != '\0') {
      // Only the first five mismatches are reported, as the loops make 144 x (1 + 256 + 64 x 9 x
      // 4) = 368,784 calls.
      if (bad++ < 5) ADD_FAILURE() << show(in) << " stored as " << show(p.arena + 1);
    }
  };
  for (int b0 = 0x70; b0 <= 0xFF; b0++) {
    std::string in(1, static_cast<char>(b0));
    one(in);
    for (unsigned char b1 : b1s) {
      std::string in2 = in + static_cast<char>(b1);
      one(in2);
      if (b1 < 0x80 || b1 > 0xBF) continue;  // a third byte only matters after a continuation
      for (unsigned char b2 : tails) {
        std::string in3 = in2 + static_cast<char>(b2);
        one(in3);
        for (unsigned char b3 : lasts) one(in3 + static_cast<char>(b3));
      }
    }
  }
  // p is a local variable, so only the arena it grew is released.
  free(p.arena);
}

// ---------------------------------------------------------------------------------------------
// A plain model of the M3U entries themselves, for texts that are valid UTF-8 as given: the
// index above takes the parser's items as its input, this checks that input too.

TEST(IndexModel, ParserItemsAgainstAPlainM3uModel) {
  int compared = 0;
  const uint32_t n = (uint32_t)m3u_model::rounds(1500);
  for (uint32_t seed = 1; seed <= n; seed++) {
    Gen g(seed * 104729u);
    std::string body = g.playlist(false, false);
    if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
    if (body.compare(0, 7, "#EXTM3U") != 0) continue;  // detection skips only some blanks
    // Needed although allow_bad is false, because one option value ends in 0xFF. Only the shape is
    // checked: the lead byte gives the length k, with 0 for a byte that cannot start a character,
    // and the following bytes must be continuations. Overlong forms therefore pass.
    bool structural = true;
    for (size_t i = 0; i < body.size() && structural;) {
      unsigned char b = body[i];
      size_t k = b < 0x80 ? 1 : b >= 0xC0 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF7                ? 4
                                                         : 0;
      if (!k || i + k > body.size()) structural = false;
      for (size_t j = 1; structural && j < k; j++)
        if ((static_cast<unsigned char>(body[i + j]) & 0xC0) != 0x80) structural = false;
      i += k ? k : 1;
    }
    if (!structural) continue;
    std::vector<Entry> want;
    ASSERT_TRUE(read_m3u(body, &want));
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + show(body));
    oviptv_guard lock(&g_lock);
    ASSERT_EQ(ovplp_parse(body.data(), body.size(), OVPLP_FMT_AUTO), OVPLP_OK);
    // Has to be fatal, because the loop below indexes want with the parser's count.
    ASSERT_EQ(ovplp_item_count(), static_cast<int>(want.size()));
    for (int i = 0; i < ovplp_item_count(); i++) {
      EXPECT_EQ(show(ovplp_item_location(i)), show(want[i].loc)) << i;
      EXPECT_EQ(show(ovplp_item_title(i)), show(want[i].title)) << i;
      ASSERT_EQ(ovplp_item_attr_count(i), static_cast<int>(want[i].attrs.size())) << i;
      for (int a = 0; a < ovplp_item_attr_count(i); a++)
        EXPECT_EQ(show(ovplp_item_attr_key(i, a)), show(want[i].attrs[a].first)) << i;
      // Looks up each key as written and expects the value of the first attribute equal to it
      // apart from case. With tvg-id="" followed by TVG-ID="x1", both lookups must give the empty
      // string, and has stops the search even though that value is empty.
      for (auto &kv : want[i].attrs) {
        std::string v;
        const char *got = ovplp_item_attr(i, kv.first.c_str());
        bool has = false;
        for (auto &w : want[i].attrs)
          if (!has && ieq(w.first, kv.first)) v = w.second, has = true;
        EXPECT_EQ(show(got ? got : "<null>"), show(v)) << i << " " << kv.first;
      }
    }
    ovplp_clear();
    compared++;
    if (HasFailure()) break;
  }
  // Texts are skipped above for leading blanks or a bad shape, so this makes sure that enough of
  // them were really compared.
  EXPECT_GT(compared, 500);
}

}  // namespace
