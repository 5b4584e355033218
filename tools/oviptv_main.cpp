// oviptv: a command-line front end over the IPTV M3U source library.
//
// Loads the shared library with dlopen, installs a libcurl transport as its backend (or the
// library's scripted transport with --offline) and runs commands in order in one process, so
// a later command sees what an earlier one left in the cache ("validate validate stats").
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "curl_transport.h"
#include "oviptv.h"
#include "ovrch.h"
#include "velmora-http.h"
#include "yyjson.h"

namespace {

constexpr const char *kSoName = "libvelmora-orvanta-iptv-m3u-source-client.so";
constexpr const char *kSymVersion = "OVIPTV_1.0";
constexpr int kExitUsage = 64;       // EX_USAGE
constexpr int kExitNoInput = 66;     // EX_NOINPUT: --offline or --cacert file unreadable
constexpr int kExitUnavailable = 69; // EX_UNAVAILABLE: the library cannot be loaded
constexpr int kExitSoftware = 70;    // EX_SOFTWARE: an answer the tool cannot read
constexpr uint64_t kProgressFrom = 1u << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(200);

const char kUsage[] =
    "usage: oviptv [OPTIONS] COMMAND [ARG] [COMMAND [ARG]...]\n"
    "\n"
    "Commands run in order in one process and share the library's cache:\n"
    "  validate        fetch the playlist afresh and show the completed settings\n"
    "  list [FOLDER]   the folders, or the channels of FOLDER (\"/News\" or \"News\")\n"
    "  tree            every folder with its channel count and its channels\n"
    "  stream ID       the URL to play for channel ID, with the headers to send\n"
    "                  (ID is the 16-digit id from list or tree)\n"
    "  stats           the library's cache and HTTP statistics so far\n"
    "A FOLDER that is spelt like a command is written with its leading \"/\".\n"
    "\n"
    "Options:\n"
    "  --url URL               playlist URL (default: the library's built-in playlist)\n"
    "  --json                  print the library's JSON answers unchanged\n"
    "  --lib PATH              the library to load (default: next to this program)\n"
    "  --offline FILE          serve FILE as the playlist through the library's scripted\n"
    "                          transport, under --url or the default URL; no network\n"
    "  --cacert FILE           trust the certificate authorities in FILE (PEM) for https\n"
    "  --timeout-ms N          cap every request's overall time limit at N ms\n"
    "  --connect-timeout-ms N  cap every request's connection time limit at N ms\n"
    "  --max-age SECONDS       how long a fetched playlist is served from the cache\n"
    "  -h, --help              this text\n"
    "  --version               versions of the tool and the library\n"
    "\n"
    "Exit status: 0 on success; 1 to 9 for the library's status codes -1 to -9\n"
    "(1 access refused, 2 not found, 3 rate limited, 4 network, 5 unusable playlist,\n"
    "6 not supported, 8 bad input, 9 buffer); 64 usage, 66 unreadable file,\n"
    "69 library not loadable, 70 unreadable answer.\n";

// ---- the library ---------------------------------------------------------------------------

struct Lib {
  void *handle = nullptr;
  const char *(*version)() = nullptr;
  const char *(*last_error)() = nullptr;
  const char *(*result_json)() = nullptr;
  int (*validate)(const char *, char *, int) = nullptr;
  int (*list)(const char *, const char *, char *, int) = nullptr;
  int (*stream_url)(const char *, const char *, char *, int) = nullptr;
  int (*set_io)(const velmora_io *) = nullptr;
  int (*use_fake)() = nullptr;
  void (*cache_clear)() = nullptr;
  int (*cache_set_max_age)(int) = nullptr;
  const char *(*stats_json)() = nullptr;
  void (*fake_reset)() = nullptr;
  int (*fake_set)(const char *, int, const char *) = nullptr;
};

template <class F> bool bind(void *h, const char *name, F &fn, std::string &missing) {
  void *p = dlvsym(h, name, kSymVersion);
  if (!p) p = dlsym(h, name);
  if (!p) {
    missing += missing.empty() ? name : std::string(", ") + name;
    return false;
  }
  fn = reinterpret_cast<F>(p);
  return true;
}

std::string self_dir() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool load_lib(const std::string &requested, Lib &lib, std::string &err) {
  std::string path = requested;
  if (path.empty()) {
    std::string beside = self_dir() + "/" + kSoName;
    path = access(beside.c_str(), F_OK) == 0 ? beside : kSoName;
  }
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) {
    const char *e = dlerror();
    err = e ? e : path + ": cannot be loaded";
    return false;
  }
  std::string missing;
  bool ok = bind(lib.handle, "oviptv_version", lib.version, missing);
  ok &= bind(lib.handle, "oviptv_last_error", lib.last_error, missing);
  ok &= bind(lib.handle, "oviptv_result_json", lib.result_json, missing);
  ok &= bind(lib.handle, "oviptv_validate", lib.validate, missing);
  ok &= bind(lib.handle, "oviptv_list", lib.list, missing);
  ok &= bind(lib.handle, "oviptv_stream_url", lib.stream_url, missing);
  ok &= bind(lib.handle, "oviptv_set_io", lib.set_io, missing);
  ok &= bind(lib.handle, "oviptv_use_fake", lib.use_fake, missing);
  ok &= bind(lib.handle, "oviptv_cache_clear", lib.cache_clear, missing);
  ok &= bind(lib.handle, "oviptv_cache_set_max_age", lib.cache_set_max_age, missing);
  ok &= bind(lib.handle, "oviptv_stats_json", lib.stats_json, missing);
  ok &= bind(lib.handle, "oviptv_fake_reset", lib.fake_reset, missing);
  ok &= bind(lib.handle, "oviptv_fake_set", lib.fake_set, missing);
  if (!ok) err = path + ": missing " + missing;
  return ok;
}

struct Answer {
  int rc = OVRCH_OK;
  std::string text;  // the answer document on success
  std::string error; // the library's message on failure
};

// Runs one operation; an answer larger than the buffer is read whole from the result text.
template <class F> Answer call(const Lib &lib, F op) {
  std::vector<char> buf(64 * 1024);
  Answer a;
  a.rc = op(buf.data(), static_cast<int>(buf.size()));
  if (a.rc == OVRCH_OK) {
    a.text = buf.data();
  } else if (a.rc == OVRCH_E_BUFFER) {
    a.text = lib.result_json();
    a.rc = OVRCH_OK;
  } else {
    a.error = lib.last_error();
  }
  return a;
}

// ---- JSON ----------------------------------------------------------------------------------

struct Doc {
  yyjson_doc *doc = nullptr;
  explicit Doc(const std::string &s) : doc(yyjson_read(s.data(), s.size(), 0)) {}
  ~Doc() { yyjson_doc_free(doc); }
  Doc(const Doc &) = delete;
  Doc &operator=(const Doc &) = delete;
  yyjson_val *root() const { return doc ? yyjson_doc_get_root(doc) : nullptr; }
};

std::string str_of(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

std::string text_of(yyjson_val *v) {
  if (yyjson_is_str(v)) return std::string(yyjson_get_str(v), yyjson_get_len(v));
  size_t n = 0;
  char *s = yyjson_val_write(v, 0, &n);
  std::string out = s ? std::string(s, n) : std::string();
  free(s);
  return out;
}

std::string settings_json(const std::string &url) {
  if (url.empty()) return "{}";
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, root);
  yyjson_mut_obj_add_strncpy(d, root, "URL", url.data(), url.size());
  char *s = yyjson_mut_write(d, 0, nullptr);
  std::string out = s ? s : "{}";
  free(s);
  yyjson_mut_doc_free(d);
  return out;
}

std::string entry_json(const std::string &id) {
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, root);
  // An absolute URL is played as it is; anything else is a channel id.
  const char *key = id.find("://") != std::string::npos ? "stream_url" : "id";
  yyjson_mut_obj_add_strncpy(d, root, key, id.data(), id.size());
  char *s = yyjson_mut_write(d, 0, nullptr);
  std::string out = s ? s : "{}";
  free(s);
  yyjson_mut_doc_free(d);
  return out;
}

// ---- tables --------------------------------------------------------------------------------

bool is_wide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool is_zero_width(uint32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
}

// Terminal columns taken by UTF-8 text (the library hands out valid UTF-8).
size_t display_width(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    uint32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; k++) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    w += is_zero_width(c) ? 0 : is_wide(c) ? 2 : 1;
    i += len;
  }
  return w;
}

// Playlist text is untrusted: control characters (C0, DEL, C1) would reach the terminal as
// commands, so they are shown as "?".
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (b < 0x20 || b == 0x7F) {
      out += '?';
    } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += '?';
      i++;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

struct Table {
  std::vector<std::vector<std::string>> rows;
  std::string indent;

  void add(std::vector<std::string> row) {
    for (auto &cell : row) cell = printable(cell);
    rows.push_back(std::move(row));
  }

  std::vector<size_t> widths() const {
    std::vector<size_t> w;
    for (const auto &r : rows) {
      if (w.size() < r.size()) w.resize(r.size(), 0);
      for (size_t i = 0; i < r.size(); i++) w[i] = std::max(w[i], display_width(r[i]));
    }
    return w;
  }

  // Prints row `i` padded to `w`; the last cell is not padded.
  void print_row(size_t i, const std::vector<size_t> &w) const {
    std::string line = indent;
    const auto &r = rows[i];
    for (size_t c = 0; c < r.size(); c++) {
      line += r[c];
      if (c + 1 < r.size()) line.append(w[c] - display_width(r[c]) + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }

  void print() const {
    auto w = widths();
    for (size_t i = 0; i < rows.size(); i++) print_row(i, w);
  }
};

std::string or_dash(std::string s) { return s.empty() ? "-" : s; }

// ---- progress ------------------------------------------------------------------------------

struct Progress {
  bool enabled = false;
  bool shown = false;
  bool started = false;
  std::chrono::steady_clock::time_point start, last;
};

std::string mib(uint64_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(n) / (1024.0 * 1024.0));
  return b;
}

void on_progress(void *user, uint64_t received, int64_t expected, int finished) {
  auto *p = static_cast<Progress *>(user);
  auto now = std::chrono::steady_clock::now();
  if (finished) {
    if (p->shown) std::fputs("\r\033[K", stderr);
    p->shown = p->started = false;
    return;
  }
  if (!p->started) {
    p->started = true;
    p->start = now;
  }
  if (!p->enabled || received < kProgressFrom) return;
  if (p->shown && now - p->last < kProgressEvery) return;
  p->last = now;
  p->shown = true;
  double secs = std::chrono::duration<double>(now - p->start).count();
  std::string line = "\rdownloading " + mib(received);
  if (expected > 0) line += " of " + mib(static_cast<uint64_t>(expected));
  if (secs > 0.0) line += " (" + mib(static_cast<uint64_t>(received / secs)) + "/s)";
  std::fprintf(stderr, "%s\033[K", line.c_str());
  std::fflush(stderr);
}

// ---- offline -------------------------------------------------------------------------------

// Answers the one request that reveals the library's default URL, with a tiny playlist.
struct UrlProbe {
  velmora_http http{};
  velmora_io_http_ctx ctx{};
  velmora_io io{};
  std::string url;
};

int probe_request(void *ctx, const velmora_http_request *rq, long *status, char **err) {
  static const char body[] = "#EXTM3U\n#EXTINF:-1,probe\nhttp://probe.invalid/\n";
  auto *p = static_cast<UrlProbe *>(ctx);
  *err = nullptr;
  if (rq->url) p->url = rq->url;
  if (rq->on_header) rq->on_header(rq->user, ":status", "200");
  if (rq->on_body) rq->on_body(rq->user, body, sizeof body - 1);
  *status = 200;
  return 0;
}

int probe_get(void *, const char *, char **, long *, char **err) {
  *err = nullptr;
  return -1;
}

std::string probe_default_url(const Lib &lib) {
  UrlProbe p;
  p.http.struct_size = sizeof p.http;
  p.http.abi = VELMORA_HTTP_ABI;
  p.http.ctx = &p;
  p.http.request = probe_request;
  p.ctx.magic = VELMORA_IO_HTTP_MAGIC;
  p.ctx.struct_size = sizeof p.ctx;
  p.ctx.http = &p.http;
  p.io.ctx = &p.ctx;
  p.io.http_get = probe_get;
  lib.set_io(&p.io);
  lib.list("{}", nullptr, nullptr, 0);
  lib.set_io(nullptr);
  return p.url;
}

// The library's default URL, learnt by letting it request its default playlist. That happens
// in a child process so that this process's cache and statistics show only the user's
// commands.
std::string default_url(const Lib &lib) {
  int fds[2];
  if (pipe(fds) == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string url = probe_default_url(lib);
      ssize_t w = write(fds[1], url.data(), url.size());
      _exit(w == static_cast<ssize_t>(url.size()) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0) {
      std::string url;
      char buf[512];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) url.append(buf, static_cast<size_t>(n));
      close(fds[0]);
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0 && !url.empty()) return url;
    } else {
      close(fds[0]);
    }
  }
  std::string url = probe_default_url(lib);
  lib.cache_clear();
  return url;
}

bool read_file(const std::string &path, std::string &out, std::string &err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// ---- commands ------------------------------------------------------------------------------

struct Options {
  std::string url, lib, offline, cacert;
  bool json = false;
  long timeout_ms = 0, connect_timeout_ms = 0;
  int max_age = -1;
};

struct Command {
  std::string name, arg;
};

struct Runner {
  const Lib &lib;
  const Options &opt;
  std::string settings;

  int fail(const std::string &what, const Answer &a) const {
    std::fprintf(stderr, "oviptv: %s: %s\n", printable(what).c_str(),
                 printable(a.error).c_str());
    return -a.rc;
  }

  static int unreadable(const std::string &what) {
    std::fprintf(stderr, "oviptv: %s: the library's answer is not the expected JSON\n",
                 what.c_str());
    return kExitSoftware;
  }

  Answer list(const std::string &folder) const {
    return call(lib, [&](char *b, int n) {
      return lib.list(settings.c_str(), folder.empty() ? nullptr : folder.c_str(), b, n);
    });
  }

  static void add_channel_row(Table &t, yyjson_val *c, bool with_tvg) {
    std::vector<std::string> row{str_of(c, "id"), str_of(c, "name")};
    if (with_tvg) row.push_back(or_dash(str_of(c, "tvg_id")));
    row.push_back(str_of(c, "stream_url"));
    t.add(std::move(row));
  }

  int validate() const {
    Answer a = call(lib, [&](char *b, int n) { return lib.validate(settings.c_str(), b, n); });
    if (a.rc != OVRCH_OK) return fail("validate", a);
    if (opt.json) return std::printf("%s\n", a.text.c_str()), 0;
    Doc d(a.text);
    if (!yyjson_is_obj(d.root())) return unreadable("validate");
    std::printf("playlist is valid; settings as completed by the library:\n");
    Table t;
    t.indent = "  ";
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(d.root(), idx, max, k, v) t.add({text_of(k), text_of(v)});
    t.print();
    return 0;
  }

  int list_cmd(const std::string &folder) const {
    std::string what = folder.empty() ? "list" : "list " + folder;
    Answer a = list(folder);
    if (a.rc != OVRCH_OK) return fail(what, a);
    if (opt.json) return std::printf("%s\n", a.text.c_str()), 0;
    Doc d(a.text);
    yyjson_val *arr = d.root();
    if (!yyjson_is_arr(arr)) return unreadable(what);
    if (yyjson_arr_size(arr) == 0) return std::printf("(empty)\n"), 0;
    Table t;
    bool folders = yyjson_get_bool(yyjson_obj_get(yyjson_arr_get_first(arr), "folder"));
    if (folders) t.add({"FOLDER", "CHANNELS"});
    else t.add({"ID", "NAME", "TVG-ID", "STREAM URL"});
    size_t idx, max;
    yyjson_val *e;
    yyjson_arr_foreach(arr, idx, max, e) {
      if (folders)
        t.add({str_of(e, "id"), std::to_string(yyjson_get_sint(yyjson_obj_get(e, "count")))});
      else add_channel_row(t, e, true);
    }
    t.print();
    return 0;
  }

  int tree() const {
    Answer root = list("");
    if (root.rc != OVRCH_OK) return fail("tree", root);
    Doc d(root.text);
    yyjson_val *arr = d.root();
    if (!yyjson_is_arr(arr)) return unreadable("tree");
    bool grouped = yyjson_get_bool(yyjson_obj_get(yyjson_arr_get_first(arr), "folder"));

    // One table for all channels keeps the columns aligned across folders; the folder
    // headings are printed between its rows.
    Table t;
    t.indent = "  ";
    std::vector<std::pair<size_t, std::string>> headings;
    std::vector<std::string> json_parts;
    size_t nfolders = 0, nchannels = 0;
    auto add_level = [&](yyjson_val *channels, const std::string &heading) {
      headings.emplace_back(t.rows.size(), heading);
      size_t idx, max;
      yyjson_val *c;
      yyjson_arr_foreach(channels, idx, max, c) {
        add_channel_row(t, c, false);
        nchannels++;
      }
    };
    std::vector<std::unique_ptr<Doc>> keep;
    int rc = 0;
    if (!grouped) {
      add_level(arr, "/ (" + std::to_string(yyjson_arr_size(arr)) + ")");
      if (opt.json) json_parts.push_back(root.text);
    } else {
      size_t idx, max;
      yyjson_val *f;
      yyjson_arr_foreach(arr, idx, max, f) {
        std::string id = str_of(f, "id");
        Answer a = list(id);
        if (a.rc != OVRCH_OK) {
          rc = fail("tree " + id, a);
          break;
        }
        if (opt.json) {
          json_parts.push_back(a.text);
          continue;
        }
        keep.push_back(std::make_unique<Doc>(a.text));
        Doc *fd = keep.back().get();
        if (!yyjson_is_arr(fd->root())) {
          rc = unreadable("tree " + id);
          break;
        }
        nfolders++;
        add_level(fd->root(), id + " (" + std::to_string(yyjson_arr_size(fd->root())) + ")");
      }
    }
    if (rc == 0 && opt.json) {
      // The root answer, then each folder's answer, one document a line.
      if (grouped) std::printf("%s\n", root.text.c_str());
      for (const auto &p : json_parts) std::printf("%s\n", p.c_str());
    } else if (rc == 0) {
      auto w = t.widths();
      size_t h = 0;
      for (size_t i = 0; i <= t.rows.size(); i++) {
        while (h < headings.size() && headings[h].first == i)
          std::printf("%s\n", printable(headings[h++].second).c_str());
        if (i < t.rows.size()) t.print_row(i, w);
      }
      std::printf("%zu folder%s, %zu channel%s\n", nfolders, nfolders == 1 ? "" : "s", nchannels,
                  nchannels == 1 ? "" : "s");
    }
    return rc;
  }

  int stream(const std::string &id) const {
    std::string entry = entry_json(id);
    Answer a = call(lib, [&](char *b, int n) {
      return lib.stream_url(settings.c_str(), entry.c_str(), b, n);
    });
    if (a.rc != OVRCH_OK) return fail("stream " + id, a);
    if (opt.json) return std::printf("%s\n", a.text.c_str()), 0;
    Doc d(a.text);
    if (!yyjson_is_obj(d.root())) return unreadable("stream " + id);
    Table t;
    t.add({"URL", str_of(d.root(), "url")});
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_val *headers = yyjson_obj_get(d.root(), "headers");
    if (yyjson_is_obj(headers)) {
      yyjson_obj_foreach(headers, idx, max, k, v) t.add({text_of(k), text_of(v)});
    }
    t.print();
    return 0;
  }

  int stats() const {
    std::string s = lib.stats_json();
    if (opt.json) return std::printf("%s\n", s.c_str()), 0;
    Doc d(s);
    if (!yyjson_is_obj(d.root())) return unreadable("stats");
    Table t;
    size_t i1, m1, i2, m2;
    yyjson_val *k1, *v1, *k2, *v2;
    yyjson_obj_foreach(d.root(), i1, m1, k1, v1) {
      if (!yyjson_is_obj(v1)) {
        t.add({text_of(k1), text_of(v1)});
        continue;
      }
      yyjson_obj_foreach(v1, i2, m2, k2, v2) t.add({text_of(k1) + "." + text_of(k2), text_of(v2)});
    }
    t.print();
    return 0;
  }

  int run(const Command &c) const {
    if (c.name == "validate") return validate();
    if (c.name == "list") return list_cmd(c.arg);
    if (c.name == "tree") return tree();
    if (c.name == "stream") return stream(c.arg);
    return stats();
  }
};

bool is_command(std::string_view s) {
  return s == "validate" || s == "list" || s == "tree" || s == "stream" || s == "stats";
}

int usage_error(const std::string &msg) {
  std::fprintf(stderr, "oviptv: %s\n(oviptv --help shows the usage)\n", msg.c_str());
  return kExitUsage;
}

bool parse_long(const char *s, long lo, long hi, long &out) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

enum class Parsed { run, help, version };

// Returns 0 with what to do in `what`, or the exit status of a usage error.
int parse_args(int argc, char **argv, Options &o, std::vector<Command> &cmds, Parsed &what) {
  std::vector<std::string> words;
  bool options_end = false;
  what = Parsed::run;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (options_end || a.empty() || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      what = Parsed::help;
      return 0;
    }
    if (a == "--version") {
      what = Parsed::version;
      continue;
    }
    if (a == "--json") {
      o.json = true;
      continue;
    }
    std::string value;
    size_t eq = a.find('=');
    std::string name = a.substr(0, eq);
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (name == "--url" || name == "--lib" || name == "--offline" || name == "--cacert" ||
               name == "--timeout-ms" || name == "--connect-timeout-ms" ||
               name == "--max-age") {
      if (i + 1 >= argc) return usage_error(name + " needs a value");
      value = argv[++i];
    } else {
      return usage_error("unknown option " + a);
    }
    long n = 0;
    if (name == "--url") o.url = value;
    else if (name == "--lib") o.lib = value;
    else if (name == "--offline") o.offline = value;
    else if (name == "--cacert") o.cacert = value;
    else if (name == "--timeout-ms" || name == "--connect-timeout-ms") {
      if (!parse_long(value.c_str(), 1, 86400000L, n))
        return usage_error(name + " takes a number of milliseconds from 1 to 86400000");
      (name == "--timeout-ms" ? o.timeout_ms : o.connect_timeout_ms) = n;
    } else if (name == "--max-age") {
      if (!parse_long(value.c_str(), 0, 2147483647L, n))
        return usage_error("--max-age takes a number of seconds, 0 or more");
      o.max_age = static_cast<int>(n);
    } else {
      return usage_error("unknown option " + name);
    }
  }
  for (size_t i = 0; i < words.size(); i++) {
    Command c;
    c.name = words[i];
    if (!is_command(c.name)) return usage_error("unknown command \"" + c.name + "\"");
    if (c.name == "stream") {
      if (i + 1 >= words.size()) return usage_error("stream needs a channel ID");
      c.arg = words[++i];
    } else if (c.name == "list" && i + 1 < words.size() && !is_command(words[i + 1])) {
      c.arg = words[++i];
    }
    cmds.push_back(c);
  }
  if (cmds.empty() && what == Parsed::run) return usage_error("no command given");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  Options opt;
  std::vector<Command> cmds;
  Parsed what = Parsed::run;
  int prc = parse_args(argc, argv, opt, cmds, what);
  if (prc != 0) return prc;
  if (what == Parsed::help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  Lib lib;
  std::string err;
  if (!load_lib(opt.lib, lib, err)) {
    std::fprintf(stderr, "oviptv: cannot load the library: %s\n", err.c_str());
    return kExitUnavailable;
  }
  if (what == Parsed::version) {
    std::printf("oviptv %s (library %s)\n", OVIPTV_TOOL_VERSION, lib.version());
    return 0;
  }
  if (opt.max_age >= 0) lib.cache_set_max_age(opt.max_age);

  Progress progress;
  progress.enabled = isatty(STDERR_FILENO) == 1;
  curl_transport transport;
  bool have_transport = false;

  if (!opt.offline.empty()) {
    std::string body;
    if (!read_file(opt.offline, body, err)) {
      std::fprintf(stderr, "oviptv: --offline: %s\n", err.c_str());
      return kExitNoInput;
    }
    if (body.find('\0') != std::string::npos)
      std::fprintf(stderr, "oviptv: --offline: %s holds NUL bytes; only the text before the "
                           "first one is served\n", opt.offline.c_str());
    std::string url = opt.url.empty() ? default_url(lib) : opt.url;
    lib.use_fake();
    lib.fake_reset();
    if (lib.fake_set(url.c_str(), 200, body.c_str()) != OVRCH_OK) {
      std::fprintf(stderr, "oviptv: --offline: the scripted transport refused the playlist\n");
      return kExitSoftware;
    }
  } else {
    if (!opt.cacert.empty() && access(opt.cacert.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "oviptv: --cacert: %s: %s\n", opt.cacert.c_str(),
                   std::strerror(errno));
      return kExitNoInput;
    }
    curl_transport_options to{};
    to.cacert = opt.cacert.empty() ? nullptr : opt.cacert.c_str();
    to.max_timeout_ms = opt.timeout_ms;
    to.max_connect_timeout_ms = opt.connect_timeout_ms;
    to.progress = on_progress;
    to.progress_user = &progress;
    char *terr = nullptr;
    if (curl_transport_init(&transport, &to, &terr) != 0) {
      std::fprintf(stderr, "oviptv: %s\n", terr ? terr : "cannot set up libcurl");
      free(terr);
      return kExitUnavailable;
    }
    have_transport = true;
    lib.set_io(curl_transport_io(&transport));
  }

  Runner r{lib, opt, settings_json(opt.url)};
  int rc = 0;
  for (const Command &c : cmds) {
    rc = r.run(c);
    if (rc != 0) break;
  }
  std::fflush(stdout);
  if (have_transport) {
    lib.set_io(nullptr);
    curl_transport_cleanup(&transport);
  }
  return rc;
}
