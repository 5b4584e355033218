// Stream probes over libcurl's multi interface: every target's requests run side by side,
// `jobs` targets at a time, each within its own time.
#include "oviptv_probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The first variant or segment sits near the top of a manifest; the rest is never needed.
constexpr size_t kManifestCap = 256 * 1024;
// A server that ignores the range must still deliver this much, or its whole body, without
// breaking off: that is what a player would read first.
constexpr size_t kIgnoredRangeWindow = 16 * 1024;
// A master playlist leads to a media playlist; a longer chain is not followed.
constexpr int kMaxManifests = 2;

// The C caller releases the message with free, hence malloc rather than new. Null when memory runs
// out.
char *dup_message(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *out = static_cast<char *>(std::malloc(n));
  if (out) std::memcpy(out, s, n);
  return out;
}

// `prefix` must already be lower case: only the characters of `s` are folded, so an upper-case
// letter in `prefix` could not match.
bool starts_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The size test comes first so that the subtraction cannot wrap around when `s` is shorter than
// `tail`.
bool ends_nocase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && starts_nocase(s.substr(s.size() - tail.size()), tail);
}

bool is_http(std::string_view url) {
  return starts_nocase(url, "http://") || starts_nocase(url, "https://");
}

// ---- HLS manifests -------------------------------------------------------------------------

enum class Manifest { not_hls, empty, master, media };

// The first URI of a manifest: a master playlist's first variant, a media playlist's first
// segment.
Manifest first_uri(std::string_view s, std::string &uri) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  if (s.substr(0, 7) != "#EXTM3U") return Manifest::not_hls;
  bool variant_next = false;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) continue;
    // The flag stays set until a URI turns up, so blank lines or other tags in between do no harm.
    // "#EXTM3U", "#EXT-X-STREAM-INF:BANDWIDTH=1", "low.m3u8" gives master with "low.m3u8";
    // "#EXTM3U", "#EXTINF:6,", "a.ts" gives media with "a.ts".
    if (line.substr(0, 18) == "#EXT-X-STREAM-INF:") variant_next = true;
    if (line[0] == '#') continue;
    uri.assign(line);
    return variant_next ? Manifest::master : Manifest::media;
  }
  return Manifest::empty;
}

bool resolve(const char *base, const std::string &ref, std::string &out) {
  CURLU *u = curl_url();
  if (!u) return false;
  char *s = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK;
  if (ok) out = s;
  curl_free(s);
  curl_url_cleanup(u);
  return ok;
}

// By its type (application/vnd.apple.mpegurl, audio/x-mpegurl, ...) or its path.
bool looks_like_manifest(const char *content_type, const char *url) {
  if (content_type) {
    std::string t(content_type);
    for (char &c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t.find("mpegurl") != std::string::npos) return true;
  }
  if (!url) return false;
  std::string_view path(url);
  // The query and fragment are cut off, so "/a.m3u8?t=1" is judged by "/a.m3u8".
  path = path.substr(0, path.find_first_of("?#"));
  return ends_nocase(path, ".m3u8") || ends_nocase(path, ".m3u");
}

// ---- probes --------------------------------------------------------------------------------

enum class Step { head, ranged_get, manifest };

// One slot, reused for target after target. libcurl holds its address as write data and private
// pointer, and writes errors into `err`, so a Probe must not move while a request is in flight.
struct Probe {
  const oviptv_probe_target *t = nullptr; // nullptr: the slot is free
  size_t index = 0;
  CURL *easy = nullptr;
  Step step = Step::head;
  bool segment = false; // probing the first segment of the target's manifest
  int manifests = 0;    // manifests read so far
  long status = 0;
  std::string target;   // the URL of the request in flight
  std::string body;
  size_t received = 0;
  bool stopped = false; // the body callback ended the transfer on purpose
  Clock::time_point start, deadline;
  char err[CURL_ERROR_SIZE];
};

// Returning 0 for a non-empty chunk makes libcurl fail the transfer with CURLE_WRITE_ERROR;
// `stopped` lets done() tell this from a real failure.
size_t stop(Probe *p) {
  p->stopped = true;
  return 0;
}

size_t on_body(char *data, size_t size, size_t n, void *user) {
  auto *p = static_cast<Probe *>(user);
  size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code / 100 != 2) return stop(p);
  if (p->step == Step::manifest) {
    // The transfer is stopped once the body reaches the cap, so this cannot wrap. With 262000
    // bytes held, room is 144: a chunk of 1000 adds 144 and ends the transfer.
    size_t room = kManifestCap - p->body.size();
    p->body.append(data, std::min(len, room));
    return len < room ? len : stop(p);
  }
  p->received += len;
  // 206: the byte asked for has come. 200: the range was ignored, read a little further.
  if (code != 200 || p->received >= kIgnoredRangeWindow) return stop(p);
  return len;
}

bool empty(const char *s) { return !s || !*s; }

struct Engine {
  CURLM *multi = nullptr;
  const oviptv_probe_options *o = nullptr;
  oviptv_probe_done_fn done_fn = nullptr;
  void *user = nullptr;
  size_t active = 0;

  void report(size_t index, int verdict, long status, long time_ms, const std::string &detail) {
    done_fn(user, index, verdict, status, time_ms, detail.c_str());
  }

  // Frees the slot and copies out what the report needs before the callback runs. The easy handle
  // must be off the multi handle by now, or never have been added to it. Callers return right
  // after this, as `p` no longer holds a target.
  void finish(Probe &p, int verdict, const std::string &detail) {
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.start).count());
    curl_easy_cleanup(p.easy);
    p.easy = nullptr;
    const size_t index = p.index;
    const long status = p.status;
    p.t = nullptr;
    active--;
    report(index, verdict, status, ms, detail);
  }

  std::string where(const Probe &p) const {
    return p.segment ? "segment: " : p.step == Step::manifest ? "manifest: " : "";
  }

  std::string timed_out(const Probe &p) const {
    return where(p) + "no answer within " + std::to_string(o->timeout_ms) + " ms";
  }

  void send(Probe &p, Step step) {
    p.step = step;
    long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - Clock::now()).count());
    // libcurl reads a timeout of 0 as no limit, so a spent budget has to end here. With 5000 ms in
    // all and 1200 used by HEAD, the next request gets 3800.
    if (left <= 0) return finish(p, OVIPTV_PROBE_TIMEOUT, timed_out(p));
    CURL *e = p.easy;
    // Clears what the previous step set, such as NOBODY from HEAD, which would keep the next
    // request from fetching a body. Open connections survive the reset.
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, p.target.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    // URIs out of a manifest do not pass through is_http(), so these options are what holds them,
    // and redirects, to http and https.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(e, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(OVIPTV_PROBE_MAX_REDIRECTS));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, left);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, left);
    if (!empty(o->cacert)) curl_easy_setopt(e, CURLOPT_CAINFO, o->cacert);
    const char *ua = empty(p.t->user_agent) ? o->default_user_agent : p.t->user_agent;
    if (!empty(ua)) curl_easy_setopt(e, CURLOPT_USERAGENT, ua);
    if (!empty(p.t->referer)) curl_easy_setopt(e, CURLOPT_REFERER, p.t->referer);
    // Emptied so that done() can see whether libcurl wrote a message, and fall back on
    // curl_easy_strerror() if not.
    p.err[0] = '\0';
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, p.err);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &p);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &p);
    if (step == Step::head) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (step == Step::ranged_get) curl_easy_setopt(e, CURLOPT_RANGE, "0-0");
    if (step == Step::manifest) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    p.body.clear();
    p.received = 0;
    p.stopped = false;
    if (curl_multi_add_handle(multi, e) != CURLM_OK)
      finish(p, OVIPTV_PROBE_DEAD, "cannot start a request");
  }

  void start(Probe &p, const oviptv_probe_target &t, size_t index) {
    p = Probe();
    p.t = &t;
    p.index = index;
    p.target = t.url;
    p.start = Clock::now();
    p.deadline = p.start + std::chrono::milliseconds(o->timeout_ms);
    // Counted before anything can fail, because finish() lowers the count on every path.
    active++;
    p.easy = curl_easy_init();
    if (!p.easy) return finish(p, OVIPTV_PROBE_DEAD, "cannot make a libcurl handle");
    send(p, Step::head);
  }

  // A 2xx for the target's URL or its segment.
  void answered(Probe &p) {
    if (p.segment) return finish(p, OVIPTV_PROBE_ALIVE, "");
    char *type = nullptr, *url = nullptr;
    curl_easy_getinfo(p.easy, CURLINFO_CONTENT_TYPE, &type);
    curl_easy_getinfo(p.easy, CURLINFO_EFFECTIVE_URL, &url);
    if (!looks_like_manifest(type, url)) return finish(p, OVIPTV_PROBE_ALIVE, "");
    // The manifest is read from where the redirects ended. The string belongs to the easy handle,
    // so it is copied before send() resets that handle.
    if (url) p.target = url;
    send(p, Step::manifest);
  }

  void read_manifest(Probe &p) {
    char *base = nullptr;
    curl_easy_getinfo(p.easy, CURLINFO_EFFECTIVE_URL, &base);
    // A manifest that ended by itself keeps its last line even without a newline.
    if (p.stopped) p.body.resize(p.body.rfind('\n') + 1); // a cut line is no URI; npos + 1 == 0
    std::string uri, next;
    Manifest kind = first_uri(p.body, uri);
    p.manifests++;
    if (kind == Manifest::not_hls)
      return finish(p, OVIPTV_PROBE_DEAD, "manifest: not an HLS playlist");
    if (kind == Manifest::empty) return finish(p, OVIPTV_PROBE_DEAD, "manifest: names no segment");
    if (!base || !resolve(base, uri, next))
      return finish(p, OVIPTV_PROBE_DEAD, "manifest: bad URI " + uri);
    // The count is 1 after the first manifest and 2 after the second: master, media, segment
    // passes, while a master inside a master is refused.
    if (kind == Manifest::master && p.manifests >= kMaxManifests)
      return finish(p, OVIPTV_PROBE_DEAD, "manifest: master playlists nested too deep");
    p.target = next;
    if (kind == Manifest::master) return send(p, Step::manifest);
    p.segment = true;
    send(p, Step::head);
  }

  void done(Probe &p, CURLcode res) {
    // The handle must leave the multi handle first: send() resets it and adds it again, finish()
    // frees it.
    curl_multi_remove_handle(multi, p.easy);
    if (res == CURLE_WRITE_ERROR && p.stopped) res = CURLE_OK;
    long code = 0;
    curl_easy_getinfo(p.easy, CURLINFO_RESPONSE_CODE, &code);
    p.status = code;
    if (res == CURLE_OPERATION_TIMEDOUT) return finish(p, OVIPTV_PROBE_TIMEOUT, timed_out(p));
    if (res != CURLE_OK)
      return finish(p, OVIPTV_PROBE_DEAD, where(p) + "curl error " + std::to_string(res) + ": " +
                                              (p.err[0] ? p.err : curl_easy_strerror(res)));
    bool ok = code / 100 == 2;
    // The retry runs as ranged_get, so it happens at most once per URL. A 404 to HEAD gets this
    // second chance too, while a 500 is final.
    if (p.step == Step::head && !ok && (code == 405 || code == 501 || code / 100 == 4))
      return send(p, Step::ranged_get); // servers that refuse HEAD often serve GET
    if (!ok) return finish(p, OVIPTV_PROBE_DEAD, where(p) + "HTTP " + std::to_string(code));
    if (p.step == Step::manifest) return read_manifest(p);
    answered(p);
  }

  void run(const oviptv_probe_target *targets, size_t n) {
    std::vector<Probe> slots(static_cast<size_t>(o->jobs));
    size_t next = 0;
    for (;;) {
      for (Probe &p : slots) {
        // A loop rather than a single test, as a target may be reported at once, unchecked or
        // failed to start, and leave the slot free. Afterwards either every slot is busy or no
        // target is left to start.
        while (!p.t && next < n) {
          size_t i = next++;
          if (is_http(targets[i].url)) start(p, targets[i], i);
          else report(i, OVIPTV_PROBE_UNCHECKED, 0, -1, "");
        }
      }
      if (active == 0 && next == n) break;
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg *m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        // Copied now because the message is no longer valid once done() removes the handle.
        CURLcode res = m->data.result;
        char *p = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &p);
        done(*reinterpret_cast<Probe *>(p), res);
      }
      // Waits for socket activity, 100 ms at most. Skipped when nothing runs, so that the loop can
      // refill the slots or end at once.
      if (active > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }
};

} // namespace

extern "C" int oviptv_probe_run(const oviptv_probe_target *targets, size_t n,
                                const oviptv_probe_options *o, oviptv_probe_done_fn done,
                                void *user, char **err) {
  *err = nullptr;
  // Without a slot run() could never take a target, and its loop would not end.
  if (o->jobs < 1 || o->timeout_ms < 1) {
    *err = dup_message("probe: jobs and the timeout must be at least 1");
    return -1;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    *err = dup_message("cannot set up libcurl");
    return -1;
  }
  Engine eng;
  eng.multi = curl_multi_init();
  if (!eng.multi) {
    curl_global_cleanup();
    *err = dup_message("cannot set up libcurl's multi interface");
    return -1;
  }
  eng.o = o;
  eng.done_fn = done;
  eng.user = user;
  eng.run(targets, n);
  curl_multi_cleanup(eng.multi);
  curl_global_cleanup();
  return 0;
}
