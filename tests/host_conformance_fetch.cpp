// Conformance of the shared library as a host sees it, through dlopen/dlsym and the exports
// only, every answer compared byte for byte with the model: the fetch behind the operations: a host transport of its own, validators, redirects, failures and their messages.
#include "host_conformance.h"

namespace {

using namespace host_conf;

// Secrets of a URL, each also percent-decoded (and with "+" as a space); `keep` collects the
// texts a message may show: the redacted URL's scheme and slashes, and its host, port and path.
void url_secrets(const std::string &url, std::vector<std::string> &sec,
                 std::vector<std::string> &keep) {
  auto add = [&](const std::string &v) {
    if (v.empty()) return;
    sec.push_back(v);
    for (int plus = 0; plus < 2; plus++) {
      std::string d;
      for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '%' && i + 2 < v.size() && isxdigit((unsigned char)v[i + 1]) &&
            isxdigit((unsigned char)v[i + 2])) {
          d += char(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          d += plus && v[i] == '+' ? ' ' : v[i];
        }
      }
      if (d != v && !d.empty()) sec.push_back(d);
    }
  };
  UrlSplit sp = split_url(url);
  keep.push_back(url.substr(0, sp.head));
  keep.push_back(url.substr(sp.keep, sp.tail - sp.keep));
  if (sp.has_ui && sp.keep == sp.ui_end) {  // host or user-info: all of it is secret
    add(url.substr(sp.head));
    sp.ui_end = url.find('@', sp.tail);
  }
  if (sp.has_ui && sp.ui_end > sp.head) {
    std::string ui = url.substr(sp.head, sp.ui_end - sp.head);
    add(ui);
    size_t c = ui.find(':');
    add(ui.substr(0, c));
    if (c != std::string::npos) add(ui.substr(c + 1));
  }
  size_t tail = sp.tail;
  if (tail + 1 < url.size()) {
    std::string rest = url.substr(tail + 1);
    add(rest);
    size_t h = rest.find('#');
    if (h != std::string::npos) add(rest.substr(h + 1));
    size_t b = 0;
    for (;;) {
      size_t e = rest.find_first_of("&#", b);
      std::string piece = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
      size_t eq = piece.find('=');
      if (eq != std::string::npos) add(piece.substr(eq + 1));
      if (e == std::string::npos) break;
      b = e + 1;
    }
  }
}

// The message with each URL put in as its redacted form; then every occurrence of a secret
// (longest first) and every 6-byte piece of one that no shown text holds, made "<redacted>".
std::string redact_message(const std::string &msg, const std::vector<std::string> &urls,
                           const std::string &red) {
  std::string t = msg.substr(0, 8192);
  std::vector<int> tag(t.size(), 0);  // 0 plain, 1 a redacted URL, >= 2 one secret
  std::vector<std::string> sec, keep = {red, "<redacted>"};
  for (const std::string &u : urls) {
    if (!u.empty()) {
      std::string o;
      std::vector<int> ot;
      for (size_t i = 0; i < t.size();) {
        bool plain = t.compare(i, u.size(), u) == 0;
        for (size_t j = i; plain && j < i + u.size(); j++) plain = tag[j] == 0;
        if (plain) {
          o += red, ot.insert(ot.end(), red.size(), 1), i += u.size();
        } else {
          o += t[i], ot.push_back(tag[i]), i++;
        }
      }
      t = o, tag = ot;
    }
    url_secrets(u, sec, keep);
  }
  std::stable_sort(sec.begin(), sec.end(),
                   [](const std::string &x, const std::string &y) { return x.size() > y.size(); });
  int next = 2;
  for (const std::string &v : sec)
    for (size_t i = 0; i + v.size() <= t.size();) {
      size_t f = t.find(v, i);
      if (f == std::string::npos) break;
      bool plain = true;
      for (size_t j = f; j < f + v.size(); j++) plain = plain && tag[j] == 0;
      if (!plain) {
        i = f + 1;
        continue;
      }
      std::fill(tag.begin() + f, tag.begin() + f + v.size(), next++);
      i = f + v.size();
    }
  auto held = [](const std::vector<std::string> &in, const std::string &w) {
    for (const std::string &x : in)
      if (x.find(w) != std::string::npos) return true;
    return false;
  };
  std::vector<bool> hit(t.size(), false);
  for (size_t i = 0; i + 6 <= t.size(); i++) {
    bool plain = true;
    for (size_t j = i; j < i + 6; j++) plain = plain && tag[j] == 0;
    std::string w = t.substr(i, 6);
    if (plain && held(sec, w) && !held(keep, w)) std::fill(hit.begin() + i, hit.begin() + i + 6, true);
  }
  for (size_t i = 0; i < t.size(); i++)
    if (hit[i]) tag[i] = (i > 0 && hit[i - 1]) ? tag[i - 1] : next++;
  std::string o;
  for (size_t i = 0; i < t.size();) {
    if (tag[i] < 2) {
      o += t[i++];
      continue;
    }
    o += "<redacted>";
    int g = tag[i];
    while (i < t.size() && tag[i] == g) i++;
  }
  return o.substr(0, 255);
}

std::string network_message(const std::string &msg, const std::string &hop,
                            const std::string &url) {
  std::string red = redact_url(url);
  std::vector<std::string> urls = {hop};
  if (hop != url) urls.push_back(url);
  return sanitize(("network: " + redact_message(msg, urls, red) + " (" + red + ")").substr(0, 399));
}

TEST_F(Host, TransportMessagesAreRedactedCutAndRepaired) {
  Api &a = api();
  const std::string plain = "http://msg.test/p.m3u";
  std::string long_a = std::string(254, 'a') + "\xC3\xA9";
  struct Row {
    std::string url, msg;
  } rows[] = {
      {plain,
       "a\xC0"
       "b"},
      {plain, "\x80"},
      {plain, "\xED\xA0\x80 surrogate"},
      {plain, "\xF4\x90\x80\x80 above"},
      {plain, "\xF5\x80\xFF"},
      {plain, "end \xC2"},
      {plain, "end \xE2\x82"},
      {plain, "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF ok"},
      {plain, "ctl \t\x01\x1f\x7f \"q\" \\ /"},
      {plain, long_a},  // cut inside the last character
      {plain, std::string(300, 'b')},
      {plain, "failed on " + plain + " twice " + plain},
      {"http://user:secret@cred.test:81/p.m3u?token=abc123&x=yz#frag",
       "GET http://user:secret@cred.test:81/p.m3u?token=abc123&x=yz#frag: user:secret secret "
       "token=abc123&x=yz#frag abc123 yz frag"},
      {"http://me@at.test/p.m3u", "me@at.test me"},
      {"http://frag.test/p.m3u#part=x1", "at http://frag.test/p.m3u#part=x1 part=x1 x1"},
      {"http://a:b@c:d@two.test/p", "a:b@c:d a b@c:d"},  // everything up to the last "@" goes
      {"http://@empty.test/p", "@ kept"},  // "@" at the first position: no user information
      {"https://h.test/" + std::string(380, 'p') + "\xC3\xA9\xC3\xA9\xC3\xA9?k=v", "boom k=v v"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.msg);
    a.fake_reset();
    ASSERT_EQ(a.fake_fail(r.url.c_str(), r.msg.c_str()), 0);
    std::string want = network_message(r.msg, r.url, r.url);
    EXPECT_TRUE(is_err(do_list(settings_for(r.url), nullptr), -4, want));
    EXPECT_EQ(want.find("secret"), std::string::npos);
  }
  // Spot checks of the model itself on hand-worked messages.
  EXPECT_EQ(network_message("a\xC0"
                            "b",
                            plain, plain),
            "network: a?b (" + plain + ")");
  EXPECT_EQ(network_message(long_a, plain, plain),
            "network: " + std::string(254, 'a') + "? (" + plain + ")");
  EXPECT_EQ(network_message("GET http://u:pw@h.test/p?t=1 pw", "http://u:pw@h.test/p?t=1",
                            "http://u:pw@h.test/p?t=1"),
            "network: GET http://h.test/p?<redacted> <redacted> (http://h.test/p?<redacted>)");
}

const char *kUA = "User-Agent: velmora-iptv/1.1.0";

TEST_F(Host, OwnTransportRequestsValidatorsAndNotModified) {
  Api &a = api();
  HostBackend hb;
  const std::string u = "http://own.test/v.m3u";
  const std::string lm = "Mon, 01 Jan 2024 00:00:00 GMT";
  Reply &rp = hb.net.routes[u];
  rp.body = kP1;
  rp.headers = {{"ETag", "\"v1\""}, {"Last-Modified", lm}, {"X-Other", "1"}};
  const std::string want = root_json(build_model(kP1));
  Http h = http_now();
  EXPECT_TRUE(is_ok(hb.list(settings_for(u), nullptr), want));
  ASSERT_EQ(hb.net.seen.size(), 1u);
  const Seen &s0 = hb.net.seen[0];
  EXPECT_EQ(s0.struct_size, 128u);
  EXPECT_EQ(s0.method, "GET");
  EXPECT_EQ(s0.url, u);
  EXPECT_EQ(s0.headers, std::vector<std::string>({kUA}));
  EXPECT_TRUE(s0.body_null);
  EXPECT_EQ(s0.body_len, 0u);
  EXPECT_TRUE(s0.user_null && s0.pass_null);
  EXPECT_EQ(s0.timeout_ms, 120000);
  EXPECT_EQ(s0.connect_timeout_ms, 15000);
  EXPECT_EQ(s0.flags, 0u);
  EXPECT_EQ(s0.stall_ms, 0);
  EXPECT_TRUE(s0.has_on_header && s0.has_on_body);
  h.requests++, h.validators++;
  EXPECT_EQ(http_now().requests, h.requests);
  EXPECT_EQ(http_now().validators, h.validators);
  // Forced: conditional headers go out; a 304 is answered from the remembered body.
  rp.status = 304;
  rp.send_body = false;
  rp.headers.clear();
  std::string id;
  EXPECT_TRUE(is_ok_with_id(hb.validate(settings_for(u)),
                            "{\"URL\":" + J(u) + ",\"RuntimeType\":\"IPTV\",\"ID\":\"@ID@\"}",
                            &id));
  ASSERT_EQ(hb.net.seen.size(), 2u);
  EXPECT_EQ(hb.net.seen[1].headers,
            std::vector<std::string>({"If-None-Match: \"v1\"", "If-Modified-Since: " + lm, kUA}));
  h.requests++, h.not_modified++;
  Http now = http_now();
  EXPECT_EQ(now.requests, h.requests);
  EXPECT_EQ(now.not_modified, h.not_modified);
  EXPECT_EQ(num_after(a.stats_json(), "revalidated"), 1u);
  EXPECT_EQ(num_after(a.stats_json(), "parses"), 1u);
  // A 200 without validators forgets them.
  rp.status = 200;
  rp.send_body = true;
  EXPECT_EQ(hb.validate(settings_for(u)).rc, 0);
  EXPECT_EQ(hb.validate(settings_for(u)).rc, 0);
  ASSERT_EQ(hb.net.seen.size(), 4u);
  EXPECT_EQ(hb.net.seen[3].headers, std::vector<std::string>({kUA}));
  // Now a 304 has nothing to answer from.
  rp.status = 304;
  rp.send_body = false;
  EXPECT_TRUE(is_err(hb.validate(settings_for(u)), -5, "HTTP 304 from " + u));
  // Header names are matched without case; a later value replaces an earlier one; values
  // that cannot form a header line are not sent.
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> next;
  } rows[] = {
      {{{"etag", "w1"}}, {"If-None-Match: w1", kUA}},
      {{{"ETAG", "a"}, {"eTag", "b"}}, {"If-None-Match: b", kUA}},
      {{{"last-modified", "L"}}, {"If-Modified-Since: L", kUA}},
      {{{"ETag", ""}, {"Last-Modified", "L2"}}, {"If-Modified-Since: L2", kUA}},
      {{{"ETag", "x\ty"}, {"Last-Modified", "L3"}}, {"If-Modified-Since: L3", kUA}},
      {{{"ETag", std::string(600, 'e')}}, {kUA}},
      {{{"ETag", std::string(496, 'e')}}, {"If-None-Match: " + std::string(496, 'e'), kUA}},
      {{{"ETag", std::string(497, 'e')}}, {kUA}},  // the line would need 513 bytes with its NUL
      {{{"E-Tag", "z"}, {"ETagX", "z"}}, {kUA}},
      {{{"ETag", "W/\"\xC3\xA9\""}},
       {"If-None-Match: W/\"\xC3\xA9\"", kUA}},  // bytes above 0x7F are allowed
      {{{"Last-Modified", std::string(3000, 'm')},
        {"ETag", "small"},
        {"ETag", std::string(1100, 'x')}},
       {"If-None-Match: small", kUA}},  // the last ETag does not fit the 4096-byte block
  };
  int i = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(i);
    std::string v = "http://own.test/h" + std::to_string(i++) + ".m3u";
    Reply &x = hb.net.routes[v];
    x.body = kP1;
    x.headers = r.headers;
    EXPECT_EQ(hb.list(settings_for(v), nullptr).rc, 0);
    x.headers.clear();
    EXPECT_EQ(hb.validate(settings_for(v)).rc, 0);
    EXPECT_EQ(hb.net.seen.back().url, v);
    EXPECT_EQ(hb.net.seen.back().headers, r.next);
  }
}

TEST_F(Host, OwnTransportRedirects) {
  HostBackend hb;
  const std::string want = root_json(build_model(kP1));
  auto redirect = [&](const std::string &from, long code, const std::string &loc) {
    Reply &r = hb.net.routes[from];
    r.status = code;
    r.send_body = true;
    r.body = "moved";
    r.headers = {{"Location", loc}};
  };
  // Absolute target, then an absolute path keeping scheme, user information and port.
  const std::string u1 = "http://r1.test/a.m3u";
  redirect(u1, 301, "https://other.test/final.m3u?x=1");
  hb.net.routes["https://other.test/final.m3u?x=1"].body = kP1;
  hb.net.routes["https://other.test/final.m3u?x=1"].headers = {{"ETag", "r1"}};
  EXPECT_TRUE(is_ok(hb.list(settings_for(u1), nullptr), want));
  ASSERT_EQ(hb.net.seen.size(), 2u);
  EXPECT_EQ(hb.net.seen[1].url, "https://other.test/final.m3u?x=1");
  EXPECT_EQ(hb.net.seen[1].headers, std::vector<std::string>({kUA}));
  // The validator is kept under the requested URL and sent on every hop.
  EXPECT_EQ(hb.validate(settings_for(u1)).rc, 0);
  ASSERT_EQ(hb.net.seen.size(), 4u);
  EXPECT_EQ(hb.net.seen[2].url, u1);
  EXPECT_EQ(hb.net.seen[2].headers, std::vector<std::string>({"If-None-Match: r1", kUA}));
  EXPECT_EQ(hb.net.seen[3].headers, std::vector<std::string>({"If-None-Match: r1", kUA}));
  hb.net.seen.clear();
  const std::string u2 = "http://u:p@r2.test:8080/dir/a.m3u?k=v";
  redirect(u2, 302, "/abs/b.m3u");
  redirect("http://u:p@r2.test:8080/abs/b.m3u", 303, "/c.m3u");
  redirect("http://u:p@r2.test:8080/c.m3u", 307, "http://r2b.test/d");
  redirect("http://r2b.test/d", 308, "/e");
  hb.net.routes["http://r2b.test/e"].body = kP1;
  EXPECT_TRUE(is_ok(hb.list(settings_for(u2), nullptr), want));
  ASSERT_EQ(hb.net.seen.size(), 5u);
  EXPECT_EQ(hb.net.seen[1].url, "http://u:p@r2.test:8080/abs/b.m3u");
  EXPECT_EQ(hb.net.seen[4].url, "http://r2b.test/e");
  // Eight redirects are followed; the ninth is the final answer.
  for (int chain : {8, 9}) {
    SCOPED_TRACE(chain);
    hb.net.seen.clear();
    uint64_t req0 = http_now().requests;
    std::string base = "http://chain" + std::to_string(chain) + ".test/";
    for (int k = 0; k < chain; k++)
      redirect(base + std::to_string(k), 302, base + std::to_string(k + 1));
    hb.net.routes[base + std::to_string(chain)].body = kP1;
    Res r = hb.list(settings_for(base + "0"), nullptr);
    if (chain == 8)
      EXPECT_TRUE(is_ok(r, want));
    else
      EXPECT_TRUE(is_err(r, -5, "HTTP 302 from " + base + "0"));
    EXPECT_EQ(hb.net.seen.size(), 9u);
    EXPECT_EQ(http_now().requests, req0 + 1);  // one fetch, however many hops
  }
  // Redirects that are not followed end with their own status.
  struct Row {
    long code;
    std::vector<std::pair<std::string, std::string>> headers;
    int rc;
  } rows[] = {
      {302, {}, -5},
      {307, {{"Location", ""}}, -5},
      {301, {{"X-Location", "http://x.test/"}}, -5},
      {302, {{"Location", "http://x.test/" + std::string(2040, 'l')}}, -5},  // 2054 bytes
      {300, {{"Location", "http://x.test/ok"}}, -5},  // not a redirect status
      {304, {{"Location", "http://x.test/ok"}}, -5},
      {305, {{"Location", "http://x.test/ok"}}, -5},
  };
  hb.net.routes["http://x.test/ok"].body = kP1;
  int i = 0;
  for (const Row &r : rows) {
    std::string v = "http://nr" + std::to_string(i++) + ".test/p?t=1";
    SCOPED_TRACE(v);
    Reply &x = hb.net.routes[v];
    x.status = r.code;
    x.headers = r.headers;
    x.body = kP1;
    EXPECT_TRUE(is_err(hb.list(settings_for(v), nullptr), r.rc,
                       "HTTP " + std::to_string(r.code) + " from " + redact_url(v)));
  }
  // Targets that may not be requested end the fetch before any request goes to them.
  const char *refused[] = {
      "file:///etc/passwd",
      "gopher://127.0.0.1:6379/_INFO",
      "/p\r\nGET /admin HTTP/1.1",
      "http://x.test/a b",
      "data://x.test/,x",
  };
  for (const char *loc : refused) {
    SCOPED_TRACE(loc);
    hb.net.seen.clear();
    const std::string from = "http://alice:Hunter2Secret@rf.test/p?sig=T0kenValue";
    redirect(from, 302, loc);
    EXPECT_TRUE(is_err(hb.list(settings_for(from), nullptr), -5,
                       "redirect to a refused URL from " + redact_url(from)));
    EXPECT_EQ(hb.net.seen.size(), 1u);
  }
  // "location" in lower case is found too.
  redirect("http://lc.test/a", 302, "http://x.test/ok");
  hb.net.routes["http://lc.test/a"].headers = {{"location", "http://x.test/ok"}};
  EXPECT_TRUE(is_ok(hb.list(settings_for("http://lc.test/a"), nullptr), want));
}

TEST_F(Host, OwnTransportFailuresAndBodies) {
  Api &a = api();
  HostBackend hb;
  const std::string want = root_json(build_model(kP1));
  Http h = http_now();
  const std::string cu = "http://user:secret@fail.test/p.m3u?token=abc&x=yz#frag";
  Reply &f1 = hb.net.routes[cu];
  f1.fail = true;
  f1.fail_msg = "connect " + cu + " user:secret secret abc yz";
  EXPECT_TRUE(is_err(hb.list(settings_for(cu), nullptr), -4, network_message(f1.fail_msg, cu, cu)));
  EXPECT_EQ(network_message(f1.fail_msg, cu, cu),
            "network: connect http://fail.test/p.m3u?<redacted> <redacted> <redacted> <redacted> "
            "<redacted> (http://fail.test/p.m3u?<redacted>)");
  EXPECT_EQ(hb.t.released, 1);
  f1.fail_null_msg = true;
  EXPECT_TRUE(is_err(hb.list(settings_for(cu), nullptr), -4,
                     "network: transport failure (http://fail.test/p.m3u?<redacted>)"));
  h.requests += 2, h.transport_errors += 2;
  // A failure on a later hop: that hop's URL is what the message hides.
  const std::string hop = "http://hop.test/x?sig=zzz";
  hb.net.routes["http://first.test/a"].status = 302;
  hb.net.routes["http://first.test/a"].headers = {{"Location", hop}};
  hb.net.routes[hop].fail = true;
  hb.net.routes[hop].fail_msg = "cannot reach " + hop + " sig zzz";
  EXPECT_TRUE(
      is_err(hb.list(settings_for("http://first.test/a"), nullptr), -4,
             network_message("cannot reach " + hop + " sig zzz", hop, "http://first.test/a")));
  h.requests++, h.transport_errors++;
  EXPECT_EQ(hb.t.released, 2);
  // An error text handed back with a success is released too.
  Reply &n = hb.net.routes["http://noise.test/p"];
  n.body = kP1;
  n.noise_on_success = true;
  EXPECT_TRUE(is_ok(hb.list(settings_for("http://noise.test/p"), nullptr), want));
  EXPECT_EQ(hb.t.released, 3);
  EXPECT_EQ(hb.t.bad_release, 0);
  EXPECT_TRUE(hb.t.issued.empty());
  h.requests++;
  // A transport without free_buf: its text is used and not released through the table.
  HostBackend nf;
  nf.http.free_buf = nullptr;
  nf.net.routes["http://nofree.test/p"].fail = true;
  nf.net.routes["http://nofree.test/p"].fail_msg = "gone";
  EXPECT_TRUE(is_err(nf.list(settings_for("http://nofree.test/p"), nullptr), -4,
                     "network: gone (http://nofree.test/p)"));
  for (void *p : nf.t.issued) free(p);
  h.requests++, h.transport_errors++;
  Http now = http_now();
  EXPECT_EQ(now.requests, h.requests);
  EXPECT_EQ(now.transport_errors, h.transport_errors);
  // The body in pieces of 1, 7 and 64 bytes and whole gives the same answer.
  std::string big = "#EXTM3U\n";
  for (int i = 0; i < 400; i++)
    big += "#EXTINF:-1 group-title=\"G" + std::to_string(i % 5) + "\",C" + std::to_string(i) +
           "\nhttp://s.test/" + std::to_string(i) + "\n";
  Model bm = build_model(big);
  for (size_t chunk : {1, 7, 64, 0}) {
    SCOPED_TRACE(chunk);
    std::string v = "http://chunk.test/" + std::to_string(chunk);
    hb.net.routes[v].body = big;
    hb.net.routes[v].chunk = chunk;
    EXPECT_TRUE(is_ok(hb.list(settings_for(v), nullptr), root_json(bm)));
    EXPECT_TRUE(is_ok(hb.list(settings_for(v), "G3"), members_json(bm, bm.g[3])));
  }
  // Bodies: none at all, one that begins with NUL, one cut at a NUL, one above 64 MiB.
  hb.net.routes["http://nobody.test/p"].send_body = false;
  EXPECT_TRUE(is_err(hb.list(settings_for("http://nobody.test/p"), nullptr), -5,
                     "empty body from http://nobody.test/p"));
  hb.net.routes["http://nul.test/p"].body = std::string("\0", 1) + kP1;
  EXPECT_TRUE(is_err(hb.list(settings_for("http://nul.test/p"), nullptr), -5, "empty body"));
  std::string cutb = std::string(kP1) + "#EXTINF:-1,After\nhttp://s.test/after\n";
  cutb.insert(strlen(kP1), 1, '\0');
  hb.net.routes["http://nulmid.test/p"].body = cutb;
  EXPECT_TRUE(is_ok(hb.list(settings_for("http://nulmid.test/p"), nullptr), want));
  hb.net.routes["http://zero.test/p"].status = 0;
  hb.net.routes["http://zero.test/p"].body = kP1;
  EXPECT_TRUE(is_err(hb.list(settings_for("http://zero.test/p"), nullptr), -4,
                     "HTTP 0 from http://zero.test/p"));
  {
    Reply &huge = hb.net.routes["http://huge.test/p"];
    huge.body = std::string(kP1) + std::string((64u << 20) + 1 - strlen(kP1), '#');
    huge.chunk = 1 << 20;
    EXPECT_TRUE(is_err(hb.list(settings_for("http://huge.test/p"), nullptr), -5,
                       "body exceeds 64 MiB from http://huge.test/p"));
    huge.body.clear();
    huge.body.shrink_to_fit();
  }
  EXPECT_EQ(hb.t.get_calls + hb.t.post_calls, 0);
  (void)a;
}

TEST_F(Host, FetchMessagesAreCutAndRepaired) {
  Api &a = api();
  for (const char *ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(ch);
    for (int pad = 0; pad < 4; pad++) {
      std::string u = "http://cut.test/" + std::string(pad, 'p');
      while (u.size() < 900) u += ch;
      std::string want = sanitize(("HTTP 404 from " + redact_url(u)).substr(0, 399));
      EXPECT_TRUE(is_err(do_list(settings_for(u), nullptr), -2, want));
      EXPECT_EQ(want.size(), 399u);
    }
  }
  (void)a;
}

TEST_F(Host, OwnTransportValidatorTable) {
  Api &a = api();
  HostBackend hb;
  const std::string want = root_json(build_model(kP1));
  auto url = [](int i) { return "http://vt.test/" + std::to_string(i); };
  for (int i = 0; i < 9; i++) {
    Reply &r = hb.net.routes[url(i)];
    r.body = kP1;
    r.headers = {{"ETag", "e" + std::to_string(i)}};
    ASSERT_EQ(hb.list(settings_for(url(i)), nullptr).rc, 0);
  }
  for (int i = 0; i < 9; i++) {
    hb.net.routes[url(i)].status = 304;
    hb.net.routes[url(i)].send_body = false;
  }
  // Eight slots: the ninth store took the slot of the least recently stored URL.
  EXPECT_TRUE(is_err(hb.validate(settings_for(url(0))), -5, "HTTP 304 from " + url(0)));
  EXPECT_EQ(hb.net.seen.back().headers, std::vector<std::string>({kUA}));
  for (int i = 1; i < 9; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hb.validate(settings_for(url(i))).rc, 0);
    EXPECT_EQ(hb.net.seen.back().headers,
              std::vector<std::string>({"If-None-Match: e" + std::to_string(i), kUA}));
  }
  // Validators outlive the cache: after a clear, a 304 brings the remembered body to a new parse.
  a.cache_clear();
  Http h = http_now();
  EXPECT_TRUE(is_ok(hb.list(settings_for(url(5)), nullptr), want));
  EXPECT_EQ(hb.net.seen.back().headers, std::vector<std::string>({"If-None-Match: e5", kUA}));
  EXPECT_EQ(http_now().not_modified, h.not_modified + 1);
  EXPECT_EQ(num_after(a.stats_json(), "misses"), 1u);
  EXPECT_EQ(num_after(a.stats_json(), "parses"), 1u);
}

TEST_F(Host, ARefreshThatNoLongerParsesDropsTheEntry) {
  Api &a = api();
  const std::string u = "http://drop.test/p.m3u";
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);
  ASSERT_EQ(a.fake_set(u.c_str(), 200, "hello"), 0);
  EXPECT_TRUE(is_err(do_validate(settings_for(u).c_str()), -5,
                     "not an M3U playlist: unknown playlist format"));
  EXPECT_EQ(num_after(a.stats_json(), "entries"), 0u);
  ASSERT_EQ(a.fake_set(u.c_str(), 200, kP1), 0);
  EXPECT_EQ(do_list(settings_for(u), nullptr).rc, 0);
  EXPECT_EQ(num_after(a.stats_json(), "misses"), 2u);  // the first list and this one
  EXPECT_EQ(num_after(a.stats_json(), "parses"), 2u);
  EXPECT_EQ(num_after(a.stats_json(), "errors"), 1u);
  EXPECT_EQ(a.fake_calls(u.c_str()), 3);
}

}  // namespace
