/*
 * Loads the plug-in, binds its exports and wraps its buffer-based operations so that callers get a
 * plain Answer. load_lib has to succeed first, since the wrappers call through the bound pointers
 * without testing them. lib_default_url temporarily installs a backend of its own and leaves none
 * installed.
 */
#include "oviptv_lib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

#include "ovrch.h"
#include "velmora-http.h"

namespace {

constexpr const char *kSoName = "libvelmora-orvanta-iptv-m3u-source-client.so";
constexpr const char *kSymVersion = "OVIPTV_1.0";

// Tries the versioned symbol first, then the unversioned name. A failed lookup appends the name to
// `missing` and leaves `fn` unchanged.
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

// Offers a 64 KiB buffer. If the answer does not fit, the full text is copied from result_json and
// the code becomes OVRCH_OK, so callers need no buffer case.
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

// The tables point at one another within this record, so it must stay in place while installed.
struct UrlProbe {
  velmora_http http{};
  velmora_io_http_ctx ctx{};
  velmora_io io{};
  std::string url;
};

// Answers each request with a one-channel playlist and status 200, keeping a copy of the URL asked
// for; with several requests the last URL remains.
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

} // namespace

std::string self_dir() {
  std::vector<char> buf(4096);
  // readlink adds no terminating NUL, so the string is built from the returned length.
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
    // A bare name without a slash makes dlopen use the loader's search path.
    path = access(beside.c_str(), F_OK) == 0 ? beside : kSoName;
  }
  // RTLD_NOW reports unresolved symbols here instead of at a later call.
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) {
    const char *e = dlerror();
    err = e ? e : path + ": cannot be loaded";
    return false;
  }
  std::string missing;
  bool ok = bind(lib.handle, "oviptv_version", lib.version, missing);
  // `&=` does not short-circuit, so the message names every missing export.
  ok &= bind(lib.handle, "oviptv_last_error", lib.last_error, missing);
  ok &= bind(lib.handle, "oviptv_result_json", lib.result_json, missing);
  ok &= bind(lib.handle, "oviptv_validate", lib.validate, missing);
  ok &= bind(lib.handle, "oviptv_list", lib.list, missing);
  ok &= bind(lib.handle, "oviptv_stream_url", lib.stream_url, missing);
  ok &= bind(lib.handle, "oviptv_set_io", lib.set_io, missing);
  ok &= bind(lib.handle, "oviptv_cache_clear", lib.cache_clear, missing);
  ok &= bind(lib.handle, "oviptv_cache_set_max_age", lib.cache_set_max_age, missing);
  ok &= bind(lib.handle, "oviptv_stats_json", lib.stats_json, missing);
  if (!ok) err = path + ": missing " + missing;
  return ok;
}

Answer lib_validate(const Lib &lib, const std::string &settings) {
  return call(lib, [&](char *b, int n) { return lib.validate(settings.c_str(), b, n); });
}

Answer lib_list(const Lib &lib, const std::string &settings, const std::string &folder) {
  return call(lib, [&](char *b, int n) {
    return lib.list(settings.c_str(), folder.empty() ? nullptr : folder.c_str(), b, n);
  });
}

Answer lib_stream(const Lib &lib, const std::string &settings, const std::string &entry) {
  return call(lib, [&](char *b, int n) {
    return lib.stream_url(settings.c_str(), entry.c_str(), b, n);
  });
}

std::string lib_default_url(const Lib &lib) {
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
  // The result is ignored; the call matters for the request it triggers, which fills p.url.
  lib.list("{}", nullptr, nullptr, 0);
  // p lives on this stack frame, so the library must let go of it before the return.
  lib.set_io(nullptr);
  return p.url;
}
