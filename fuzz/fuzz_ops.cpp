// libFuzzer target for the operations end to end. One input becomes a settings document, a
// folder identifier (also tried as an entry document) and a playlist body with optional
// response header lines, served by the scripted transport. The target validates, lists the
// root, the given folder and up to four folders named by the root answer, asks the stream URL
// of every listed channel (at most 64), and checks every answer against the calling contract:
// the status, the output buffer, the envelope, the last error and the result text.
//
// Input: byte 0 flags, byte 1 response status, byte 2 output size, then the sections
// "settings", "folder or entry", "body", "header lines", separated by "\n@@\n".
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_ops.h"
#include "oviptv_internal.h"
#include "velmora-http-exports.h"
#include "velmora-http.h"
#include "yyjson.h"

namespace fuzz_ops {

using fuzz_check::is_str;

constexpr size_t k_max_input = 1024 * 1024;  // CI also runs with -max_len=1048576
constexpr size_t k_big_cap = 4u << 20;
constexpr int k_max_streams = 64;
constexpr int k_max_folders = 4;
constexpr const char k_sep[] = "\n@@\n";

enum : unsigned {
  F_NULL_SETTINGS = 1u << 0,
  F_TABLE = 1u << 1,     // through ovrch_get() with a backend of our own
  F_MAX_AGE_0 = 1u << 2, // every operation refetches
  F_SMALL_OUT = 1u << 3, // byte 2 picks the output buffer
  F_NULL_FOLDER = 1u << 4,
  F_NO_BACKEND = 1u << 5,
  F_STATUS = 1u << 6,    // byte 1 picks the status (else 200)
  F_TWICE = 1u << 7,     // validate again at the end (revalidation; a 304 when byte 1 is odd)
};

constexpr long k_statuses[] = {200, 200, 203, 206, 304, 301, 302, 307, 308, 401, 403, 404, 410,
                               429, 408, 500, 503, 599, 0,   100, 299, 300, 600, -1,  999};

enum kind { K_VALIDATE, K_LIST, K_STREAM, K_DOWNLOAD };

struct run_ctx {
  unsigned flags = 0;
  int cap = (int)k_big_cap;
  bool null_out = false;
  const velmora_io *io = nullptr;  // table calls
};

int host_get(void *, const char *, char **, long *, char **err) {
  if (err) *err = nullptr;
  return -1;
}
void host_free(void *, void *p) { free(p); }

velmora_io_http_ctx g_host_ctx;
velmora_io g_host_io;

char *g_big_out;

std::vector<std::string> split(const std::string &in) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t at = in.find(k_sep, pos);
    if (at == std::string::npos) {
      out.push_back(in.substr(pos));
      return out;
    }
    out.push_back(in.substr(pos, at - pos));
    pos = at + sizeof k_sep - 1;
  }
}

// The playlist URL the settings select, as far as the harness can tell (the default when the
// settings do not name one); empty when the settings are unusable.
std::string playlist_url(const char *settings) {
  if (!settings) return "";
  yyjson_doc *d = yyjson_read(settings, strlen(settings), 0);
  yyjson_val *r = yyjson_doc_get_root(d);
  std::string url;
  if (yyjson_is_obj(r)) {
    yyjson_val *u = yyjson_obj_get(r, "URL");
    if (!u || yyjson_is_null(u) || (yyjson_is_str(u) && yyjson_get_str(u)[0] == '\0'))
      url = OVIPTV_DEFAULT_URL;
    else if (yyjson_is_str(u))
      url = yyjson_get_str(u);
  }
  yyjson_doc_free(d);
  return url;
}

// The password and the query values of a URL: what no message may ever show.
std::vector<std::string> secrets_of(const std::string &url) {
  std::vector<std::string> out;
  size_t sep = url.find("://");
  if (sep != std::string::npos) {
    size_t a = sep + 3, end = url.find_first_of("/?#", a);
    std::string auth = url.substr(a, end == std::string::npos ? std::string::npos : end - a);
    size_t at = auth.rfind('@');
    if (at != std::string::npos) {
      std::string ui = auth.substr(0, at);
      size_t colon = ui.find(':');
      if (colon != std::string::npos) out.push_back(ui.substr(colon + 1));
    }
  }
  size_t q = url.find_first_of("?#");
  if (q != std::string::npos) {
    std::string rest = url.substr(q + 1);
    size_t pos = 0;
    while (pos <= rest.size()) {
      size_t e = rest.find_first_of("&#", pos);
      std::string piece = rest.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      size_t eq = piece.find('=');
      if (eq != std::string::npos) out.push_back(piece.substr(eq + 1));
      if (e == std::string::npos) break;
      pos = e + 1;
    }
  }
  return out;
}

std::vector<std::string> g_secrets;  // of the current input, checked in every failure message

bool allowed(kind k, int rc) {
  if (k == K_DOWNLOAD) return rc == OVRCH_E_NOTSUPPORTED;
  return rc == OVRCH_OK || (rc <= -1 && rc >= -9 && rc != OVRCH_E_REFUSED_WRITE);
}

void check_folder(yyjson_val *o) {
  static const char *const keys[] = {"id", "name", "path", "folder", "is_folder", "size",
                                     "count"};
  FZ_CHECK(yyjson_obj_size(o) == 7);
  yyjson_obj_iter it = yyjson_obj_iter_with(o);
  for (const char *k : keys) {
    yyjson_val *key = yyjson_obj_iter_next(&it);
    FZ_CHECK(key && is_str(key, k));
  }
  yyjson_val *id = yyjson_obj_get(o, "id");
  FZ_CHECK(yyjson_is_str(id) && yyjson_get_str(id)[0] == '/');
  FZ_CHECK(is_str(yyjson_obj_get(o, "path"), yyjson_get_str(id)));
  FZ_CHECK(yyjson_is_str(yyjson_obj_get(o, "name")));
  FZ_CHECK(fuzz_check::display_name_ok(yyjson_get_str(yyjson_obj_get(o, "name"))));
  FZ_CHECK(yyjson_is_true(yyjson_obj_get(o, "folder")));
  FZ_CHECK(yyjson_is_true(yyjson_obj_get(o, "is_folder")));
  FZ_CHECK(yyjson_get_sint(yyjson_obj_get(o, "size")) == -1);
  yyjson_val *count = yyjson_obj_get(o, "count");
  FZ_CHECK(yyjson_is_int(count) && yyjson_get_sint(count) >= 1);
}

void check_channel(yyjson_val *o, const char *group_wanted) {
  static const char *const keys[] = {"id",    "name",   "path",     "folder",
                                     "is_folder", "size", "group",  "tvg_id",
                                     "tvg_name",  "tvg_logo", "stream_url"};
  FZ_CHECK(yyjson_obj_size(o) == 11);
  yyjson_obj_iter it = yyjson_obj_iter_with(o);
  for (const char *k : keys) {
    yyjson_val *key = yyjson_obj_iter_next(&it);
    FZ_CHECK(key && is_str(key, k));
    if (strcmp(k, "folder") && strcmp(k, "is_folder") && strcmp(k, "size"))
      FZ_CHECK(yyjson_is_str(yyjson_obj_get(o, k)));
  }
  const char *id = yyjson_get_str(yyjson_obj_get(o, "id"));
  const char *group = yyjson_get_str(yyjson_obj_get(o, "group"));
  const char *name = yyjson_get_str(yyjson_obj_get(o, "name"));
  FZ_CHECK(fuzz_check::is_lower_hex16(id));
  FZ_CHECK(name[0] != '\0' && fuzz_check::display_name_ok(name));
  std::string path = group[0] ? std::string("/") + group + "/" + id : std::string("/") + id;
  FZ_CHECK(is_str(yyjson_obj_get(o, "path"), path.c_str()));
  if (group_wanted) FZ_CHECK(strcmp(group, group_wanted) == 0);
  FZ_CHECK(yyjson_is_false(yyjson_obj_get(o, "folder")));
  FZ_CHECK(yyjson_is_false(yyjson_obj_get(o, "is_folder")));
  FZ_CHECK(yyjson_get_sint(yyjson_obj_get(o, "size")) == -1);
  FZ_CHECK(oviptv_uri_is_absolute(yyjson_get_str(yyjson_obj_get(o, "stream_url"))));
}

void check_stream(yyjson_val *o) {
  FZ_CHECK(yyjson_is_obj(o) && yyjson_obj_size(o) == 2);
  yyjson_obj_iter it = yyjson_obj_iter_with(o);
  FZ_CHECK(is_str(yyjson_obj_iter_next(&it), "url"));
  FZ_CHECK(is_str(yyjson_obj_iter_next(&it), "headers"));
  FZ_CHECK(yyjson_is_str(yyjson_obj_get(o, "url")));
  yyjson_val *h = yyjson_obj_get(o, "headers");
  FZ_CHECK(yyjson_is_obj(h) && yyjson_obj_size(h) <= 2);
  yyjson_obj_iter hi = yyjson_obj_iter_with(h);
  const char *last = nullptr;
  while (yyjson_val *k = yyjson_obj_iter_next(&hi)) {
    const char *ks = yyjson_get_str(k);
    FZ_CHECK(strcmp(ks, "User-Agent") == 0 || strcmp(ks, "Referer") == 0);
    FZ_CHECK(!last || (strcmp(last, "User-Agent") == 0 && strcmp(ks, "Referer") == 0));
    yyjson_val *v = yyjson_obj_iter_get_val(k);
    FZ_CHECK(yyjson_is_str(v) && yyjson_get_len(v) > 0);
    last = ks;
  }
}

// One call's outcome; `doc` is the parsed answer on success (or on OVRCH_E_BUFFER, from the
// result text), NULL otherwise.
struct outcome {
  int rc = 0;
  yyjson_doc *doc = nullptr;
  ~outcome() { yyjson_doc_free(doc); }
};

// The calling contract, the same for every operation.
void check_contract(kind k, int rc, const char *out, int cap, bool out_usable, outcome *oc) {
  FZ_CHECK(allowed(k, rc));
  oc->rc = rc;
  const char *last = oviptv_last_error();
  const char *res = oviptv_result_json();
  FZ_CHECK(last && res);
  FZ_CHECK(strlen(last) <= 511 && fuzz_check::valid_utf8(last));
  if (out_usable) FZ_CHECK(memchr(out, '\0', (size_t)cap) != nullptr);
  if (rc == OVRCH_OK) {
    FZ_CHECK(out_usable);
    FZ_CHECK(last[0] == '\0');
    FZ_CHECK(strcmp(out, res) == 0);
    oc->doc = fuzz_check::parse(res);
    FZ_CHECK(oc->doc);
  } else if (rc == OVRCH_E_BUFFER) {
    if (out_usable) FZ_CHECK(out[0] == '\0');
    char want[64];
    snprintf(want, sizeof want, "output buffer too small: need %lu bytes",
             (unsigned long)(strlen(res) + 1));
    FZ_CHECK(strcmp(last, want) == 0);
    FZ_CHECK(!out_usable || strlen(res) + 1 > (size_t)cap);
    oc->doc = fuzz_check::parse(res);
    FZ_CHECK(oc->doc);
  } else {
    FZ_CHECK(last[0] != '\0');
    FZ_CHECK(fuzz_check::is_envelope_of(res, last));
    for (const std::string &sec : g_secrets) FZ_CHECK(strstr(last, sec.c_str()) == nullptr);
    if (out_usable) {
      if (strlen(res) + 1 <= (size_t)cap)
        FZ_CHECK(strcmp(out, res) == 0);
      else
        FZ_CHECK(out[0] == '\0');
    }
  }
}

// Runs one operation with the output buffer the input chose and checks the contract.
template <typename F>
void call(const run_ctx &c, kind k, F &&op, outcome *oc) {
  char *out;
  int cap;
  char *owned = nullptr;
  bool usable;
  if (c.null_out) {
    out = nullptr;
    cap = c.cap;
    usable = false;
  } else if (c.cap <= 0) {
    owned = static_cast<char *>(malloc(1));
    owned[0] = 'K';
    out = owned;
    cap = c.cap;
    usable = false;
  } else if ((size_t)c.cap < k_big_cap) {
    owned = static_cast<char *>(malloc((size_t)c.cap));  // exact size: ASan sees any overrun
    memset(owned, 'K', (size_t)c.cap);
    out = owned;
    cap = c.cap;
    usable = true;
  } else {
    out = g_big_out;
    cap = (int)k_big_cap;
    usable = true;
  }
  int rc = op(out, cap);
  if (getenv("FUZZ_OPS_TRACE"))
    fprintf(stderr, "op %d rc %d: %.200s\n", (int)k, rc,
            rc == OVRCH_OK ? oviptv_result_json() : oviptv_last_error());
  if (!usable && owned) FZ_CHECK(owned[0] == 'K');  // an unusable buffer is never written
  check_contract(k, rc, out, cap, usable, oc);
  free(owned);
}

int do_validate(const run_ctx &c, const char *settings, char *out, int cap) {
  if (c.flags & F_TABLE) return ovrch_get()->validate(c.io, settings, out, cap);
  return oviptv_validate(settings, out, cap);
}
int do_list(const run_ctx &c, const char *settings, const char *folder, char *out, int cap) {
  if (c.flags & F_TABLE) return ovrch_get()->list(c.io, settings, folder, out, cap);
  return oviptv_list(settings, folder, out, cap);
}
int do_stream(const run_ctx &c, const char *settings, const char *entry, char *out, int cap) {
  if (c.flags & F_TABLE) return ovrch_get()->stream_url(c.io, settings, entry, out, cap);
  return oviptv_stream_url(settings, entry, out, cap);
}

struct listing {
  std::vector<std::string> folders;   // folder ids
  std::vector<std::string> channels;  // channel objects as JSON text
  std::vector<std::string> urls;      // their "stream_url"
};

// Checks the shape of a list answer and collects what it names.
void collect(yyjson_doc *d, const char *group_wanted, listing *l) {
  yyjson_val *arr = yyjson_doc_get_root(d);
  FZ_CHECK(yyjson_is_arr(arr));
  int folders = 0, channels = 0;
  size_t i, n;
  yyjson_val *v;
  yyjson_arr_foreach(arr, i, n, v) {
    FZ_CHECK(yyjson_is_obj(v));
    if (yyjson_is_true(yyjson_obj_get(v, "folder"))) {
      folders++;
      check_folder(v);
      l->folders.push_back(yyjson_get_str(yyjson_obj_get(v, "id")));
    } else {
      channels++;
      check_channel(v, group_wanted);
      size_t len = 0;
      char *json = yyjson_val_write(v, 0, &len);
      FZ_CHECK(json);
      l->channels.emplace_back(json, len);
      l->urls.push_back(yyjson_get_str(yyjson_obj_get(v, "stream_url")));
      free(json);
    }
  }
  FZ_CHECK(folders == 0 || channels == 0);  // one level holds one kind
}

void check_validate_answer(yyjson_doc *d) {
  yyjson_val *r = yyjson_doc_get_root(d);
  FZ_CHECK(yyjson_is_obj(r));
  int runtime = 0;
  size_t i, n;
  yyjson_val *k, *v;
  yyjson_obj_foreach(r, i, n, k, v) {
    if (is_str(k, "RuntimeType")) {
      runtime++;
      FZ_CHECK(is_str(v, "IPTV"));
    }
  }
  FZ_CHECK(runtime == 1);
}

void check_stats() {
  yyjson_doc *d = fuzz_check::parse(oviptv_stats_json());
  FZ_CHECK(d);
  yyjson_val *r = yyjson_doc_get_root(d);
  FZ_CHECK(yyjson_is_obj(yyjson_obj_get(r, "cache")));
  FZ_CHECK(yyjson_is_obj(yyjson_obj_get(r, "http")));
  FZ_CHECK(yyjson_is_obj(yyjson_obj_get(r, "fake")));
  yyjson_val *e = yyjson_obj_get(yyjson_obj_get(r, "cache"), "entries");
  FZ_CHECK(yyjson_is_uint(e) && yyjson_get_uint(e) <= OVIPTV_CACHE_SLOTS);
  yyjson_doc_free(d);
}

void check_cache() {
  oviptv_guard g(&g_lock);
  for (int i = 0; i < OVIPTV_CACHE_SLOTS; i++)
    if (g_cache[i]) fuzz_check::check_playlist(g_cache[i]);
}

void reset_all() {
  oviptv_cache_clear();
  oviptv_curl_reset();
  velmora_fake_reset();
  oviptv_cache_set_max_age(OVIPTV_DEFAULT_MAX_AGE_S);
}

void run(const uint8_t *data, size_t size) {
  if (!g_big_out) {
    g_big_out = static_cast<char *>(malloc(k_big_cap));
    g_host_ctx.magic = VELMORA_IO_HTTP_MAGIC;
    g_host_ctx.struct_size = sizeof g_host_ctx;
    g_host_ctx.http = velmora_http_fake();
    g_host_io.ctx = &g_host_ctx;
    g_host_io.http_get = host_get;
    g_host_io.free_buf = host_free;
  }
  run_ctx c;
  c.flags = data[0];
  long status = (c.flags & F_STATUS) ? k_statuses[data[1] % (sizeof k_statuses / sizeof(long))]
                                     : 200;
  if (c.flags & F_SMALL_OUT) {
    unsigned s = data[2];
    if (s == 0)
      c.null_out = true;
    else if (s == 1)
      c.cap = 0;
    else if (s == 2)
      c.cap = -5;
    else
      c.cap = (int)(s * 8);
  }
  std::vector<std::string> sec = split(std::string(reinterpret_cast<const char *>(data + 3),
                                                   size - 3));
  sec.resize(4);
  const char *settings = (c.flags & F_NULL_SETTINGS) ? nullptr : sec[0].c_str();
  const char *folder = (c.flags & F_NULL_FOLDER) ? nullptr : sec[1].c_str();
  std::string url = playlist_url(settings);
  // Secrets that cannot be mistaken for the text of a message: letters and digits, both, six
  // or more, and found neither in the redacted URL nor anywhere else in the input.
  g_secrets.clear();
  char red[512];
  oviptv_redact_url(url.c_str(), red, sizeof red);
  for (const std::string &secret : secrets_of(url)) {
    bool digit = false, alpha = false, plain = secret.size() >= 6;
    for (unsigned char ch : secret) {
      digit = digit || (ch >= '0' && ch <= '9');
      alpha = alpha || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      plain = plain && (isalnum(ch) != 0);
    }
    bool quoted = strstr(red, secret.c_str()) || strstr("utf16le utf16be", secret.c_str());
    for (size_t k = 1; k < 4; k++) quoted = quoted || sec[k].find(secret) != std::string::npos;
    if (digit && alpha && plain && !quoted) g_secrets.push_back(secret);
  }

  reset_all();
  if (c.flags & F_MAX_AGE_0) oviptv_cache_set_max_age(0);
  if (!url.empty())
    velmora_fake_set("GET", url.c_str(), status, sec[3].c_str(), sec[2].data(), sec[2].size());
  if (c.flags & F_NO_BACKEND) {
    oviptv_set_io(nullptr);
    c.io = nullptr;
  } else if (c.flags & F_TABLE) {
    c.io = &g_host_io;
  } else {
    oviptv_use_fake();
  }
  bool usable_settings = !url.empty() && oviptv_url_is_http(url.c_str());

  {
    outcome v;
    call(c, K_VALIDATE, [&](char *o, int n) { return do_validate(c, settings, o, n); }, &v);
    if (v.doc) check_validate_answer(v.doc);
    if (!settings) FZ_CHECK(v.rc == OVRCH_E_CONFIG);
    if (usable_settings && (c.flags & F_NO_BACKEND))
      FZ_CHECK(v.rc == OVRCH_E_CONFIG && strcmp(oviptv_last_error(), "no velmora_io backend") == 0);
  }

  listing root, more;
  {
    outcome l;
    call(c, K_LIST, [&](char *o, int n) { return do_list(c, settings, nullptr, o, n); }, &l);
    if (l.doc) collect(l.doc, nullptr, &root);
  }
  {
    outcome l;
    call(c, K_LIST, [&](char *o, int n) { return do_list(c, settings, folder, o, n); }, &l);
    if (l.doc) collect(l.doc, nullptr, &more);
  }
  for (size_t i = 0; i < root.folders.size() && i < (size_t)k_max_folders; i++) {
    outcome l;
    const char *id = root.folders[i].c_str();
    call(c, K_LIST, [&](char *o, int n) { return do_list(c, settings, id, o, n); }, &l);
    // Listing a folder the root just named cannot fail for lack of the folder.
    FZ_CHECK(l.rc == OVRCH_OK || l.rc == OVRCH_E_BUFFER);
    if (l.doc) collect(l.doc, id + 1, &more);
  }
  for (auto *l : {&root, &more}) {
    for (size_t i = 0; i < l->channels.size() && i < (size_t)k_max_streams; i++) {
      outcome s;
      const char *entry = l->channels[i].c_str();
      call(c, K_STREAM, [&](char *o, int n) { return do_stream(c, settings, entry, o, n); }, &s);
      // A channel the list just gave back resolves by its identifier to its own URL.
      FZ_CHECK(s.rc == OVRCH_OK || s.rc == OVRCH_E_BUFFER);
      check_stream(yyjson_doc_get_root(s.doc));
      FZ_CHECK(is_str(yyjson_obj_get(yyjson_doc_get_root(s.doc), "url"), l->urls[i].c_str()));
    }
  }
  {
    outcome s;
    call(c, K_STREAM, [&](char *o, int n) { return do_stream(c, settings, folder, o, n); }, &s);
    if (s.doc) check_stream(yyjson_doc_get_root(s.doc));
    if (!folder) FZ_CHECK(s.rc == OVRCH_E_CONFIG);
  }
  {
    outcome d;
    call(c, K_DOWNLOAD,
         [&](char *o, int n) {
           return (c.flags & F_TABLE) ? ovrch_get()->download(c.io, settings, folder, o, n)
                                      : oviptv_download(settings, folder, o, n);
         },
         &d);
    FZ_CHECK(strcmp(oviptv_last_error(), "IPTV sources do not download") == 0);
  }
  if (c.flags & F_TWICE) {
    // The server now answers 304 (the body is the remembered one, if a validator was kept).
    if ((data[1] & 1) && !url.empty())
      velmora_fake_set("GET", url.c_str(), 304, sec[3].c_str(), "", 0);
    outcome v;
    call(c, K_VALIDATE, [&](char *o, int n) { return do_validate(c, settings, o, n); }, &v);
    if (v.doc) check_validate_answer(v.doc);
  }
  check_cache();
  check_stats();
  reset_all();
}

}  // namespace fuzz_ops

int fuzz_ops_one_input(const uint8_t *data, size_t size) {
  if (size < 3 || size > fuzz_ops::k_max_input) return 0;
  fuzz_ops::run(data, size);
  return 0;
}
