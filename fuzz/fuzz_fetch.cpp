// libFuzzer target for the conditional fetch under hostile responses. The input is a script for
// a transport of the target's own: per request it picks the status, the header names and
// values (Location, ETag and Last-Modified among them), the body and how it is cut into
// chunks, transport failures and their texts (which may quote the URL), and misbehaviour such
// as ignoring a request to stop or returning an error text with a success. Each fetch runs
// under the handler lock, directly or through the playlist cache, and is checked against a
// model of the validator table, the redirect rules, the status mapping, the size limit, the
// statistics and the messages, which must never carry a password or query value.
//
// Script lines: F<u> fetch URL u, P<u>/p<u> the cache lookup (p forces), V<d> transport
// variant, S<status> next response, H<name>:<value>, B<bytes>, N (a NUL byte), L (a line
// feed), C<n> chunk size, O (an empty chunk first), E<text> transport failure (%U: the
// request URL, %P: the requested URL), e (failure without text), W<text> error text despite
// success, I (ignore stop requests), X (no ":status"), Z cache clear, A<n> maximum age,
// T validator reset, M<n> a budget of n bytes for remembered bodies. Bodies stay below 1 MiB; the 64 MiB limit is a regression case.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_fetch.h"
#include "oviptv_internal.h"
#include "velmora-http-exports.h"
#include "velmora-http.h"

namespace fuzz_fetch {

constexpr size_t k_max_input = 1024 * 1024;  // CI also runs with -max_len=1048576
constexpr size_t k_max_body = OVIPTV_MAX_BODY_BYTES;
constexpr size_t k_hdrs = 4096;
constexpr size_t k_url_max = 2047;
constexpr int k_max_hops = 9;
constexpr int k_max_cmds = 24;
constexpr size_t k_max_script_hops = 12;

const char *const k_secrets[] = {"Zq9Kp", "Xy7Wv", "Qm4Rt", "Hv3Nb"};

std::vector<std::string> make_urls() {
  std::vector<std::string> u = {
      "http://alice:Zq9Kp@tv.example:8080/list.m3u?token=Xy7Wv&k=Qm4Rt#frag",
      "https://tv.example/a.m3u",
      "http://bob@h.example/p/q.m3u?sig=Hv3Nb",
      "http://tv.example",
  };
  for (int i = 0; i < 6; i++) u.push_back("http://u" + std::to_string(i) + ".example/x.m3u");
  std::string base = "http://long.example/";
  u.push_back(base + std::string(k_url_max - base.size(), 'a'));      // the longest allowed
  u.push_back(base + std::string(k_url_max + 1 - base.size(), 'b'));  // one byte too long
  return u;
}

struct hop {
  long status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t chunk = 0;
  bool zero_chunk = false;
  bool fail = false, fail_null = false;
  std::string err;
  bool warn = false;
  std::string warn_text;
  bool ignore_stop = false, no_status = false;
};

struct command {
  char op = 'F';
  int url = 0;
  int variant = 0;
  std::vector<hop> hops;
};

// What the transport saw and did for one request.
struct event {
  bool body;  // else header
  std::string name, value;
  size_t n;
  int ret;
};
struct request_log {
  std::string url;
  std::vector<std::string> headers;
  bool failed = false;
  std::vector<event> events;
};

struct mval {
  bool in_use = false;
  int url = -1;
  bool has_etag = false, has_lm = false;
  std::string etag, lm, body;
  uint64_t used = 0;
};

struct model {
  mval slots[8];
  uint64_t tick = 0;
  oviptv_http_stats st = {0, 0, 0, 0};
};

struct state {
  std::vector<std::string> urls;
  model m;
  const command *cmd = nullptr;
  std::vector<request_log> log;
  std::vector<char *> owned_errs;  // texts of the variant without free_buf
  bool secrets_in_script = false;
  int max_age = OVIPTV_DEFAULT_MAX_AGE_S;
  velmora_http http, http_nofree;
  velmora_io_http_ctx ctx;
  velmora_io io;
};

state *g_st;

bool ieq(const std::string &a, const char *b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
    if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string expand(const std::string &t, const char *cur, const std::string &requested) {
  std::string o;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == '%' && i + 1 < t.size() && (t[i + 1] == 'U' || t[i + 1] == 'P')) {
      // OVIPTV_FUZZ_NO_REQUESTED_URL=1 quotes only the hop's URL (to look past a known leak).
      bool quote_hop = t[i + 1] == 'U' || getenv("OVIPTV_FUZZ_NO_REQUESTED_URL");
      o += quote_hop ? std::string(cur) : requested;
      i++;
    } else {
      o += t[i];
    }
  }
  return o;
}

char *give_text(state *s, bool nofree, const std::string &t) {
  char *p = strdup(t.c_str());
  FZ_CHECK(p);
  if (nofree) s->owned_errs.push_back(p);
  return p;
}

int transport_request(void *ctx, const velmora_http_request *rq, long *status, char **err) {
  state *s = static_cast<state *>(ctx);
  bool nofree = s->cmd->variant == 6;
  FZ_CHECK(rq && status && err);
  FZ_CHECK(rq->struct_size == 128 && rq->method && strcmp(rq->method, "GET") == 0);
  FZ_CHECK(rq->url && strlen(rq->url) <= k_url_max);
  FZ_CHECK(rq->header_count <= 3 && (rq->header_count == 0 || rq->headers));
  FZ_CHECK(rq->body == nullptr && rq->body_len == 0);
  FZ_CHECK(rq->username == nullptr && rq->password == nullptr);
  FZ_CHECK(rq->timeout_ms == 120000 && rq->connect_timeout_ms == 15000);
  FZ_CHECK(rq->flags == 0 && rq->stall_ms == 0);
  FZ_CHECK(rq->on_header && rq->on_body && rq->user);
  FZ_CHECK(s->log.size() < (size_t)k_max_hops);
  request_log rl;
  rl.url = rq->url;
  for (size_t i = 0; i < rq->header_count; i++) {
    FZ_CHECK(rq->headers[i]);
    rl.headers.push_back(rq->headers[i]);
  }
  size_t idx = s->log.size();
  hop dflt;
  dflt.status = 404;
  const hop &h = idx < s->cmd->hops.size() ? s->cmd->hops[idx] : dflt;
  const std::string &requested = s->urls[(size_t)s->cmd->url];
  if (h.fail) {
    rl.failed = true;
    s->log.push_back(rl);
    *err = h.fail_null ? nullptr : give_text(s, nofree, expand(h.err, rq->url, requested));
    return -1;
  }
  bool go = true;
  auto hdr = [&](const std::string &n, const std::string &v) {
    if (!go) return;
    int r = rq->on_header(rq->user, n.c_str(), v.c_str());
    rl.events.push_back({false, n.c_str(), v.c_str(), 0, r});  // what the callback saw
    if (r != 0 && !h.ignore_stop) go = false;
  };
  auto body = [&](const char *p, size_t n) {
    if (!go) return;
    int r = rq->on_body(rq->user, p, n);
    rl.events.push_back({true, "", "", n, r});
    if (r != 0 && !h.ignore_stop) go = false;
  };
  if (!h.no_status) hdr(":status", std::to_string(h.status));
  for (const auto &kv : h.headers) hdr(kv.first, kv.second);
  if (h.zero_chunk) body("", 0);
  const char *data = h.body.data();
  size_t len = h.body.size();
  size_t chunk = h.chunk ? h.chunk : len;
  for (size_t off = 0; off < len; off += chunk) body(data + off, len - off < chunk ? len - off : chunk);
  s->log.push_back(rl);
  *status = h.status;
  if (h.warn) *err = give_text(s, nofree, h.warn_text);
  return 0;
}

void transport_free(void *, void *p) { free(p); }

int io_get(void *, const char *, char **, long *, char **err) {
  if (err) *err = nullptr;
  return -1;
}

// ---- the model ----

int model_map(long code) {
  if (code >= 200 && code <= 299) return OVRCH_OK;
  if (code == 401 || code == 403) return OVRCH_E_AUTH;
  if (code == 404 || code == 410) return OVRCH_E_NOTFOUND;
  if (code == 429) return OVRCH_E_RATE;
  if (code == 0 || code == 408 || (code >= 500 && code <= 599)) return OVRCH_E_NETWORK;
  return OVRCH_E_PROTOCOL;
}

bool is_redirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

bool value_ok(const std::string &v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

mval *model_find(model &m, int url) {
  for (auto &v : m.slots)
    if (v.in_use && v.url == url) return &v;
  return nullptr;
}

void model_store(model &m, int url, const std::string *etag, const std::string *lm,
                 const std::string &body) {
  if (mval *v = model_find(m, url)) *v = mval();
  if (!etag && !lm) return;
  // Remembered bodies share one budget: the least recently used are forgotten to make room.
  if (body.size() > oviptv::g_val_budget) return;
  for (;;) {
    size_t held = 0;
    mval *lru = nullptr;
    for (auto &v : m.slots)
      if (v.in_use) {
        held += v.body.size();
        if (!lru || v.used < lru->used) lru = &v;
      }
    if (held + body.size() <= oviptv::g_val_budget || !lru) break;
    *lru = mval();
  }
  mval *slot = nullptr;
  for (auto &v : m.slots)
    if (!v.in_use) {
      slot = &v;
      break;
    }
  if (!slot) {
    slot = &m.slots[0];
    for (auto &v : m.slots)
      if (v.used < slot->used) slot = &v;
  }
  *slot = mval();
  slot->in_use = true;
  slot->url = url;
  if (etag) slot->has_etag = true, slot->etag = *etag;
  if (lm) slot->has_lm = true, slot->lm = *lm;
  slot->body = body;
  slot->used = ++m.tick;
  m.st.validators_stored++;
}

// The captured headers and body of one response, replayed from what the transport delivered.
struct capture {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t nh = 0;
  bool has_etag = false, has_lm = false;
  std::string etag, lm;
  size_t len = 0;
  std::string body;  // the bytes are filled in by fill_body
  bool body_seen = false, overflow = false;
};

capture replay(const request_log &rl) {
  capture c;
  for (const event &e : rl.events) {
    if (!e.body) {
      FZ_CHECK(e.ret == 0);  // no header makes the fetch stop (copies do not fail here)
      if (e.name == ":status") continue;
      bool et = ieq(e.name, "ETag"), lm = !et && ieq(e.name, "Last-Modified");
      if (!et && !lm && !ieq(e.name, "Location")) continue;
      std::string n = e.name.c_str(), v = e.value.c_str();
      if (n.size() + v.size() + 2 > k_hdrs - c.nh) continue;
      c.pairs.emplace_back(n, v);
      c.nh += n.size() + v.size() + 2;
      if (!v.empty() && et) c.has_etag = true, c.etag = v;
      if (!v.empty() && lm) c.has_lm = true, c.lm = v;
    } else {
      if (c.len + e.n > k_max_body) {
        c.overflow = true;
        FZ_CHECK(e.ret != 0);
        continue;
      }
      FZ_CHECK(e.ret == 0);
      c.body_seen = true;
      c.len += e.n;
      c.body.resize(c.len);
    }
  }
  return c;
}

const std::string *location(const capture &c) {
  for (const auto &kv : c.pairs)
    if (ieq(kv.first, "Location")) return &kv.second;
  return nullptr;
}

// The scheme and authority of `cur` when it has a "/" after "://", else npos.
size_t authority_end(const std::string &cur) {
  size_t sep = cur.find("://");
  if (sep == std::string::npos) return std::string::npos;
  return cur.find('/', sep + 3);
}

// A redirect target that is requested: http or https (any case) with "//" and a non-empty
// authority, and no control byte or space anywhere.
bool model_redirect_ok(const std::string &u) {
  size_t sep = u.find("://");
  if (sep != 4 && sep != 5) return false;
  std::string sc;
  for (size_t i = 0; i < sep; i++) sc += (char)(u[i] | 0x20);
  if (sc != (sep == 4 ? "http" : "https")) return false;
  for (unsigned char c : u)
    if (c <= 0x20 || c == 0x7F) return false;
  size_t a = sep + 3;
  return a < u.size() && u[a] != '/' && u[a] != '?' && u[a] != '#';
}

std::string red_of(const std::string &url) {
  char red[512];
  oviptv_redact_url(url.c_str(), red, sizeof red);
  return red;
}

std::string fmt400(const char *fmt, const std::string &a) {
  char b[OVIPTV_EMSG_SIZE];
  snprintf(b, sizeof b, fmt, a.c_str());
  return b;
}

void check_no_secret(const state &s, const char *emsg) {
  if (s.secrets_in_script) return;
  for (const char *sec : k_secrets) FZ_CHECK(strstr(emsg, sec) == nullptr);
}

// Fills the body bytes of a replayed capture from the hops, so that the model compares
// content and not only length.
void fill_body(capture &c, const hop &h, const request_log &rl) {
  const char *data = h.body.data();
  size_t pos = 0, src = 0;
  for (const event &e : rl.events) {
    if (!e.body) continue;
    if (e.ret == 0) {
      memcpy(&c.body[pos], data + src, e.n);
      pos += e.n;
    }
    src += e.n;
  }
}

// Checks one fetch against the model and updates the model; the verdict holds the status and
// body the fetch itself produced.
struct verdict {
  int rc;
  std::string body;
};

// `cached`: rc and emsg come from the cache lookup, which may still refuse a good body when
// it does not parse.
verdict judge(state &s, const char *emsg, int rc, bool refused_expected, bool cached) {
  const command &cmd = *s.cmd;
  const std::string &url = s.urls[(size_t)cmd.url];
  std::string red = red_of(url);
  verdict v{0, ""};
  if (refused_expected) {
    FZ_CHECK(s.log.empty());
    FZ_CHECK(rc != OVRCH_OK && emsg[0] != '\0');
    check_no_secret(s, emsg);
    v.rc = rc;
    return v;
  }
  FZ_CHECK(!s.log.empty());
  s.m.st.requests++;
  mval *val = model_find(s.m, cmd.url);
  std::vector<std::string> want;
  if (val && val->has_etag && value_ok(val->etag) && 15 + val->etag.size() < 512)
    want.push_back("If-None-Match: " + val->etag);
  if (val && val->has_lm && value_ok(val->lm) && 19 + val->lm.size() < 512)
    want.push_back("If-Modified-Since: " + val->lm);
  want.push_back("User-Agent: " OVIPTV_USER_AGENT);
  FZ_CHECK(s.log[0].url == url);
  for (size_t i = 0; i < s.log.size(); i++) {
    FZ_CHECK(s.log[i].headers == want);  // the same headers on every hop
    if (i + 1 == s.log.size()) break;
    // A followed redirect: a redirect status, a usable Location, and the next URL built from
    // it as the rules say.
    FZ_CHECK(i < s.cmd->hops.size() && !s.log[i].failed);
    FZ_CHECK(is_redirect(s.cmd->hops[i].status));
    capture c = replay(s.log[i]);
    const std::string *loc = location(c);
    FZ_CHECK(loc && !loc->empty() && loc->size() <= k_url_max);
    const std::string &next = s.log[i + 1].url;
    FZ_CHECK(model_redirect_ok(next));
    if (loc->find("://") != std::string::npos) {
      FZ_CHECK(next == *loc);
    } else if ((*loc)[0] == '/' && (loc->size() < 2 || (*loc)[1] != '/')) {
      size_t ae = authority_end(s.log[i].url);
      FZ_CHECK(ae != std::string::npos && next == s.log[i].url.substr(0, ae) + *loc);
    }
  }
  const request_log &last = s.log.back();
  size_t li = s.log.size() - 1;
  if (last.failed) {
    s.m.st.transport_errors++;
    FZ_CHECK(rc == OVRCH_E_NETWORK);
    FZ_CHECK(strncmp(emsg, "network: ", 9) == 0);
    std::string tail = " (" + red + ")";
    size_t el = strlen(emsg);
    if (el < OVIPTV_EMSG_SIZE - 1)
      FZ_CHECK(el >= tail.size() && strcmp(emsg + el - tail.size(), tail.c_str()) == 0);
    check_no_secret(s, emsg);
    v.rc = rc;
    return v;
  }
  const hop none;
  const hop &h = li < s.cmd->hops.size() ? s.cmd->hops[li] : none;
  long status = li < s.cmd->hops.size() ? h.status : 404;
  capture c = replay(last);
  if (li < s.cmd->hops.size()) fill_body(c, h, last);
  if (is_redirect(status) && li < (size_t)(k_max_hops - 1) &&
      fmt400("redirect to a refused URL from %s", red) == emsg) {
    // Followed to a target that may not be requested: another scheme, a control byte or a
    // space. The "/" forms are joined here; other relative forms are trusted to the join.
    FZ_CHECK(rc == OVRCH_E_PROTOCOL);
    const std::string *loc = location(c);
    FZ_CHECK(loc && !loc->empty() && loc->size() <= k_url_max);
    if (loc->find("://") != std::string::npos) {
      FZ_CHECK(!model_redirect_ok(*loc));
    } else if ((*loc)[0] == '/' && (loc->size() < 2 || (*loc)[1] != '/')) {
      size_t ae = authority_end(last.url);
      FZ_CHECK(ae != std::string::npos && !model_redirect_ok(last.url.substr(0, ae) + *loc));
    }
    check_no_secret(s, emsg);
    v.rc = rc;
    return v;
  }
  if (is_redirect(status) && li < (size_t)(k_max_hops - 1)) {
    // Not followed, so the Location must have been unusable.
    const std::string *loc = location(c);
    if (loc && !loc->empty() && loc->size() <= k_url_max) {
      FZ_CHECK(loc->find("://") == std::string::npos);
      if ((*loc)[0] == '/' && (loc->size() < 2 || (*loc)[1] != '/')) {
        size_t ae = authority_end(last.url);
        FZ_CHECK(ae == std::string::npos || ae + loc->size() > k_url_max);
      }
    }
  }
  if (val && status == 304) {
    val->used = ++s.m.tick;
    s.m.st.not_modified++;
    FZ_CHECK(rc == OVRCH_OK || (cached && rc == OVRCH_E_PROTOCOL));
    v.rc = OVRCH_OK;
    v.body = val->body;
    return v;
  }
  int want_rc = model_map(status);
  if (want_rc != OVRCH_OK) {
    FZ_CHECK(rc == want_rc);
    char b[OVIPTV_EMSG_SIZE];
    snprintf(b, sizeof b, "HTTP %ld from %s", status, red.c_str());
    FZ_CHECK(strcmp(emsg, b) == 0);
    v.rc = rc;
    return v;
  }
  if (c.overflow || !c.body_seen) {
    FZ_CHECK(rc == OVRCH_E_PROTOCOL);
    std::string b = fmt400(c.overflow ? "body exceeds 64 MiB from %s" : "empty body from %s", red);
    FZ_CHECK(emsg == b);
    v.rc = rc;
    return v;
  }
  FZ_CHECK(rc == OVRCH_OK || (cached && rc == OVRCH_E_PROTOCOL));
  // A body that opens with a UTF-16 mark is kept whole; any other ends at its first NUL.
  const unsigned char *ub = reinterpret_cast<const unsigned char *>(c.body.data());
  bool marked = c.body.size() >= 2 &&
                ((ub[0] == 0xFF && ub[1] == 0xFE) || (ub[0] == 0xFE && ub[1] == 0xFF));
  std::string cbody = marked ? c.body : c.body.substr(0, strnlen(c.body.c_str(), c.body.size()));
  model_store(s.m, cmd.url, c.has_etag ? &c.etag : nullptr, c.has_lm ? &c.lm : nullptr, cbody);
  v.rc = OVRCH_OK;
  v.body = cbody;
  return v;
}

bool transport_valid(int variant) { return variant == 0 || variant == 6 || variant > 8; }

const velmora_io *prepare(state &s, int variant) {
  s.http = {32, 1, &s, transport_request, transport_free};
  s.http_nofree = {32, 1, &s, transport_request, nullptr};
  s.ctx = {VELMORA_IO_HTTP_MAGIC, 24, &s.http, nullptr};
  s.io = {&s.ctx, io_get, nullptr, transport_free};
  switch (variant) {
    case 1: s.http.struct_size = 31; break;
    case 2: s.http.abi = 2; break;
    case 3: s.ctx.magic ^= 1; break;
    case 4: s.ctx.struct_size = 23; break;
    case 5: s.http.request = nullptr; break;
    case 6: s.ctx.http = &s.http_nofree; break;
    case 7: return nullptr;
    case 8: s.io.ctx = nullptr; break;
    default: break;
  }
  return &s.io;
}

void execute(state &s, const command &cmd) {
  s.cmd = &cmd;
  s.log.clear();
  const std::string &url = s.urls[(size_t)cmd.url];
  const velmora_io *io = prepare(s, cmd.variant);
  bool refused = !transport_valid(cmd.variant) || url.size() > k_url_max;
  char emsg[OVIPTV_EMSG_SIZE];
  memset(emsg, 0x55, sizeof emsg);
  emsg[sizeof emsg - 1] = '\0';
  if (cmd.op == 'F') {
    char *body = reinterpret_cast<char *>(0x1);
    size_t len = 12345;
    emsg[0] = '\0';
    int rc = fetch(io, url.c_str(), &body, &len, emsg, sizeof emsg);
    FZ_CHECK(memchr(emsg, '\0', sizeof emsg));
    if (!transport_valid(cmd.variant)) FZ_CHECK(rc == OVRCH_E_NOTSUPPORTED);
    verdict v = judge(s, emsg, rc, refused, false);
    if (rc == OVRCH_OK) {
      FZ_CHECK(body && body[len] == '\0' && len == v.body.size());
      FZ_CHECK(memcmp(body, v.body.data(), len) == 0);
      free(body);
    } else {
      FZ_CHECK(body == reinterpret_cast<char *>(0x1) && len == 12345);
      check_no_secret(s, emsg);
    }
  } else {
    int before = cache_index(url.c_str());
    playlist *p = reinterpret_cast<playlist *>(0x1);
    emsg[0] = '\0';
    int rc = ensure(io, url.c_str(), cmd.op == 'p', &p, emsg, sizeof emsg);
    if (rc == OVRCH_OK) playlist_release(p);  // the cache keeps it: one thread runs here
    FZ_CHECK(memchr(emsg, '\0', sizeof emsg));
    bool fresh = cmd.op == 'P' && before >= 0 && s.max_age > 0;
    // An entry made moments ago is fresh for any age of a minute or more.
    if (cmd.op == 'P' && before >= 0 && s.max_age >= 60) FZ_CHECK(s.log.empty());
    if (fresh && s.log.empty()) {
      // A fresh hit: no request, the entry that was there, whatever the transport.
      FZ_CHECK(rc == OVRCH_OK && p == g_cache[before]);
    } else {
      verdict v = judge(s, emsg, rc, refused, true);
      if (v.rc == OVRCH_OK && rc != OVRCH_OK) FZ_CHECK(rc == OVRCH_E_PROTOCOL);  // the parse
      if (v.rc != OVRCH_OK) FZ_CHECK(rc == v.rc);
    }
    if (rc == OVRCH_OK) {
      int at = cache_index(url.c_str());
      FZ_CHECK(at >= 0 && g_cache[at] == p);
      fuzz_check::check_playlist(p);
    } else {
      FZ_CHECK(p == nullptr && cache_index(url.c_str()) == -1);
      check_no_secret(s, emsg);
    }
  }
  if (getenv("FUZZ_FETCH_TRACE"))
    fprintf(stderr, "%c url %d variant %d: %zu requests, emsg \"%.160s\"\n", cmd.op, cmd.url,
            cmd.variant, s.log.size(), emsg);
  oviptv_http_stats hs;
  {
    oviptv_guard t(&g_tlock);
    hs = g_tstats;
  }
  FZ_CHECK(hs.requests == s.m.st.requests && hs.not_modified == s.m.st.not_modified &&
           hs.validators_stored == s.m.st.validators_stored &&
           hs.transport_errors == s.m.st.transport_errors);
  for (char *e : s.owned_errs) free(e);
  s.owned_errs.clear();
  s.cmd = nullptr;
}

void reset(state &s) {
  oviptv_cache_clear();
  oviptv_curl_reset();
  oviptv::g_val_budget = OVIPTV_VAL_BUDGET_BYTES;
  oviptv_cache_set_max_age(OVIPTV_DEFAULT_MAX_AGE_S);
  s.max_age = OVIPTV_DEFAULT_MAX_AGE_S;
  s.m = model();
}

hop &cur_hop(command &c) {
  if (c.hops.empty()) c.hops.emplace_back();
  return c.hops.back();
}

void run(const uint8_t *data, size_t size) {
  if (!g_st) {
    g_st = new state;
    g_st->urls = make_urls();
  }
  state &s = *g_st;
  reset(s);
  std::string script(reinterpret_cast<const char *>(data), size);
  s.secrets_in_script = false;
  for (const char *sec : k_secrets)
    if (script.find(sec) != std::string::npos) s.secrets_in_script = true;

  std::vector<command> done;
  command cur;
  bool open = false;
  int cmds = 0;
  auto flush = [&]() {
    if (open && cmds < k_max_cmds) {
      execute(s, cur);
      cmds++;
    }
    open = false;
    cur = command();
  };
  size_t pos = 0;
  while (pos <= script.size()) {
    size_t nl = script.find('\n', pos);
    if (nl == std::string::npos) nl = script.size();
    std::string line = script.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    char op = line[0];
    std::string rest = line.substr(1);
    switch (op) {
      case 'F':
      case 'P':
      case 'p':
        flush();
        open = true;
        cur.op = op;
        cur.url = rest.empty() ? 0 : (unsigned char)rest[0] % (int)s.urls.size();
        break;
      case 'V':
        cur.variant = rest.empty() ? 0
                      : (rest[0] >= '0' && rest[0] <= '9') ? rest[0] - '0'
                                                             : (unsigned char)rest[0] % 10;
        break;
      case 'S':
        if (cur.hops.size() < k_max_script_hops) {
          cur.hops.emplace_back();
          cur.hops.back().status = strtol(rest.c_str(), nullptr, 10);
        }
        break;
      case 'H': {
        size_t colon = rest.find(':');
        std::string n = colon == std::string::npos ? rest : rest.substr(0, colon);
        std::string v = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (cur_hop(cur).headers.size() < 64) cur_hop(cur).headers.emplace_back(n, v);
        break;
      }
      case 'M':  // a smaller budget of remembered bodies, from the next command on
        flush();
        oviptv::g_val_budget = strtoul(rest.c_str(), nullptr, 10);
        break;
      case 'B':
        if (cur_hop(cur).body.size() + rest.size() <= (1u << 20)) cur_hop(cur).body += rest;
        break;
      case 'N':
        cur_hop(cur).body += '\0';
        break;
      case 'L':
        cur_hop(cur).body += '\n';
        break;
      case 'C': {
        unsigned long n = strtoul(rest.c_str(), nullptr, 10);
        cur_hop(cur).chunk = n > (1u << 20) ? (1u << 20) : n;
        break;
      }
      case 'O':
        cur_hop(cur).zero_chunk = true;
        break;
      case 'E':
        cur_hop(cur).fail = true;
        cur_hop(cur).err = rest;
        break;
      case 'e':
        cur_hop(cur).fail = true;
        cur_hop(cur).fail_null = true;
        break;
      case 'W':
        cur_hop(cur).warn = true;
        cur_hop(cur).warn_text = rest;
        break;
      case 'I':
        cur_hop(cur).ignore_stop = true;
        break;
      case 'X':
        cur_hop(cur).no_status = true;
        break;
      case 'Z':
        flush();
        oviptv_cache_clear();
        break;
      case 'A':
        flush();
        if (oviptv_cache_set_max_age(atoi(rest.c_str())) == OVRCH_OK) s.max_age = atoi(rest.c_str());
        break;
      case 'T':
        flush();
        oviptv_curl_reset();
        s.m = model();
        break;
      default:
        break;
    }
  }
  flush();
  reset(s);
}

}  // namespace fuzz_fetch

int fuzz_fetch_one_input(const uint8_t *data, size_t size) {
  if (size > fuzz_fetch::k_max_input) return 0;
  fuzz_fetch::run(data, size);
  return 0;
}
