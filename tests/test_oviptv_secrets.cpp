// No message shows a secret of a URL the library was given or redirected to: generated URLs
// (passwords holding "/", "?", "#", percent-escapes, malformed forms) against the settings
// check, fetch failures, transport texts quoting the URL in every way, and redirect hops.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "oviptv_internal.h"
#include "test_support.h"
#include "velmora-http-exports.h"

namespace {

struct GenUrl {
  std::string url;
  std::string shown;                // scheme, host, port and path: what redaction may keep
  std::vector<std::string> secrets; // user name, password, query values, fragment
  bool http = false;                // an absolute http(s) URL the settings accept
};

std::string pick(std::mt19937 &rng, const char *alphabet, size_t lo, size_t hi) {
  std::string s;
  size_t n = std::uniform_int_distribution<size_t>(lo, hi)(rng);
  size_t k = strlen(alphabet);
  for (size_t i = 0; i < n; i++) s += alphabet[rng() % k];
  return s;
}

std::string decode(const std::string &s) {
  std::string d;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) &&
        isxdigit((unsigned char)s[i + 2])) {
      d += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      d += s[i];
    }
  }
  return d;
}

const char kWord[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789";
const char kPass[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789/?#!$*;=";

// A secret-bearing piece: a letter first, then the alphabet, with a percent-escape now and then.
std::string secret(std::mt19937 &rng, const char *alphabet) {
  std::string s = pick(rng, kWord, 1, 1) + pick(rng, alphabet, 6, 14);
  if (rng() % 3 == 0) s.insert(1 + rng() % (s.size() - 1), rng() % 2 ? "%2F" : "%40");
  return s;
}

GenUrl gen(std::mt19937 &rng) {
  GenUrl g;
  static const char *const schemes[] = {"http", "https", "HTTP", "hTtPs"};
  std::string scheme = schemes[rng() % 4];
  std::string host = "tv" + pick(rng, "abcdefghijklmnopqrstuvwxyz0123456789", 1, 5) + ".example";
  std::string port = rng() % 3 == 0 ? ":" + std::to_string(1 + rng() % 65535) : "";
  std::string path = "/" + pick(rng, "abcdefghijklmnopqrstuvwxyz0123456789_.-/", 0, 20);
  std::string ui;
  std::string user = secret(rng, kWord);
  g.secrets.push_back(user);
  if (rng() % 5) {
    std::string pw = secret(rng, kPass);
    g.secrets.push_back(pw);
    ui = user + ":" + pw + "@";
  } else if (rng() % 2) {
    ui = user + "@";  // a lone user name
  } else {
    g.secrets.pop_back();
  }
  std::string query;
  for (int k = rng() % 3; k > 0; k--) {
    std::string v = secret(rng, kWord);
    g.secrets.push_back(v);
    query += (query.empty() ? "?" : "&") + pick(rng, "abcdefgh", 1, 4) + "=" + v;
  }
  if (rng() % 3 == 0) {
    std::string f = secret(rng, kWord);
    g.secrets.push_back(f);
    query += "#" + f;
  }
  static const char *const forms[] = {"://", "://", "://", "://", ":/", ":", ":///"};
  int form = rng() % 7;
  std::string lead = rng() % 8 == 0 ? (rng() % 2 ? " " : "\t ") : "";
  g.url = lead + scheme + forms[form] + ui + host + port + path + query;
  g.shown = scheme + forms[form] + host + port + path;
  g.http = lead.empty() && form < 4;
  return g;
}

// Every 6-byte piece of a secret (as written and decoded) that the kept parts do not hold.
void expect_no_secret(const GenUrl &g, const std::string &msg, const std::string &what) {
  for (const std::string &raw : g.secrets)
    for (const std::string &s : {raw, decode(raw)})
      for (size_t i = 0; i + 6 <= s.size(); i++) {
        std::string w = s.substr(i, 6);
        if (g.shown.find(w) != std::string::npos) continue;
        ASSERT_EQ(msg.find(w), std::string::npos)
            << what << "\nurl " << g.url << "\nmsg " << msg << "\npiece " << w;
      }
}

// The ways a transport text may quote a URL.
std::string quote(std::mt19937 &rng, const GenUrl &g, const std::string &url, int way) {
  switch (way) {
    case 0: return "could not connect to " + url;
    case 1: return "GET " + decode(url) + " failed";
    case 2: return "timeout on " + url.substr(0, rng() % (url.size() + 1));
    case 3: return "while fetching " + decode(url).substr(0, rng() % (url.size() + 1)) + "...";
    case 4: {
      std::string t = "details:";
      for (const std::string &s : g.secrets) t += " " + s + " " + decode(s);
      return t;
    }
    default: return std::string(200 + rng() % 80, '.') + url;  // past the 255-byte cut
  }
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OVRCH_OK, oviptv_use_fake());
    oviptv_cache_clear();
    oviptv_curl_reset();
  }
  void TearDown() override {
    velmora_fake_reset();
    oviptv_cache_clear();
    oviptv_curl_reset();
  }

  // Validate once; the last error, the envelope and the statistics document are checked.
  void validate_and_check(const GenUrl &g, const std::string &what) {
    std::string settings = "{\"URL\":\"";
    for (char c : g.url) settings += c == '\t' ? std::string("\\t") : std::string(1, c);
    settings += "\"}";
    std::vector<char> out(2048, 0);
    int rc = oviptv_validate(settings.c_str(), out.data(), (int)out.size());
    ASSERT_NE(OVRCH_OK, rc) << what << " " << g.url;
    expect_no_secret(g, oviptv_last_error(), what + " (last error)");
    expect_no_secret(g, out.data(), what + " (envelope)");
    expect_no_secret(g, oviptv_stats_json(), what + " (statistics)");
  }
};

TEST_F(Secrets, NoMessageShowsAPieceOfASecret) {
  std::mt19937 rng(15);
  int refused = 0, failed = 0, redirected = 0;
  for (int n = 0; n < 10000; n++) {
    GenUrl g = gen(rng);
    velmora_fake_reset();
    if (!g.http) {
      validate_and_check(g, "settings refusal");
      refused++;
      continue;
    }
    int way = rng() % 6;
    switch (rng() % 4) {
      case 0:  // the transport fails on the URL itself
        ASSERT_EQ(0, velmora_fake_fail("GET", g.url.c_str(), quote(rng, g, g.url, way).c_str()));
        validate_and_check(g, "transport text " + std::to_string(way));
        failed++;
        break;
      case 1:  // an HTTP error status
        ASSERT_EQ(0, velmora_fake_set("GET", g.url.c_str(), 404, nullptr, "", 0));
        validate_and_check(g, "HTTP status");
        break;
      case 2: {  // a redirect to a refused target with secrets of its own, never quoted
        std::string target = "gopher://u" + pick(rng, kWord, 8, 8) + ":" + pick(rng, kWord, 8, 8) +
                             "@h.example:70/x?k=" + pick(rng, kWord, 8, 8) + "\r\nX: y";
        std::string hdr = "Location: " + target + "\n";
        ASSERT_EQ(0, velmora_fake_set("GET", g.url.c_str(), 301, hdr.c_str(), "", 0));
        GenUrl both = g;
        both.secrets.push_back(target.substr(10, 8));
        both.secrets.push_back(target.substr(19, 8));
        both.secrets.push_back(target.substr(target.find("k=") + 2, 8));
        validate_and_check(both, "refused redirect");
        EXPECT_EQ(std::string(oviptv_last_error()).rfind("redirect to a refused URL from ", 0), 0u)
            << g.url << ": " << oviptv_last_error();
        redirected++;
        break;
      }
      default: {  // the URL redirects to a plain one whose transport quotes both
        std::string hop = "http://hop.example/next?sig=" + pick(rng, kWord, 8, 8);
        std::string hdr = "Location: " + hop + "\n";
        ASSERT_EQ(0, velmora_fake_set("GET", g.url.c_str(), 302, hdr.c_str(), "", 0));
        std::string text = quote(rng, g, g.url, way) + " via " + hop;
        ASSERT_EQ(0, velmora_fake_fail("GET", hop.c_str(), text.c_str()));
        GenUrl both = g;
        both.secrets.push_back(hop.substr(hop.find('=') + 1));
        validate_and_check(both, "redirect hop, text " + std::to_string(way));
        redirected++;
        break;
      }
    }
  }
  // The generator reached every road.
  EXPECT_GT(refused, 500);
  EXPECT_GT(failed, 1000);
  EXPECT_GT(redirected, 1000);
}

// The forms found by review, each with what the message must read.
TEST_F(Secrets, ReviewedForms) {
  struct Row {
    const char *url, *transport_text, *want;
  } rows[] = {
      {"http://alice:Hunter2/Secret@tv.example/a.m3u", nullptr,
       "HTTP 404 from http://tv.example/a.m3u"},
      {"http://alice:Hunter2#Secret@tv.example/a.m3u", nullptr,
       "HTTP 404 from http://tv.example/a.m3u"},
      {"http://alice:Hunter2?Secret@tv.example/a.m3u", nullptr,
       "HTTP 404 from http://tv.example/a.m3u"},
      {"http://h.example/a.m3u?pw=Hunter2Secret", "at http://h.example/a.m3u?pw=Hunter2Secr",
       "network: at http://h.example/a.m3u?<redacted> (http://h.example/a.m3u?<redacted>)"},
      {"http://alice:Hunter2%2FSecret@h.example/a", "login alice:Hunter2/Secret refused",
       "network: login <redacted> refused (http://h.example/a)"},
      {"http://alice:pw@h.example/a#Qz7xWk2", "user alice, fragment Qz7xWk2",
       "network: user <redacted>, fragment <redacted> (http://h.example/a?<redacted>)"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.url);
    velmora_fake_reset();
    if (r.transport_text)
      ASSERT_EQ(0, velmora_fake_fail("GET", r.url, r.transport_text));
    else
      ASSERT_EQ(0, velmora_fake_set("GET", r.url, 404, nullptr, "", 0));
    std::string settings = std::string("{\"URL\":\"") + r.url + "\"}";
    char out[1024];
    EXPECT_NE(OVRCH_OK, oviptv_validate(settings.c_str(), out, sizeof out));
    EXPECT_STREQ(r.want, oviptv_last_error());
  }
}

}  // namespace
