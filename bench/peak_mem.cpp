// Peak memory of one validate per list size, as a multiple of the body size:
//  - heap: the growth of the peak of live heap bytes across the call (this program replaces
//    the allocator's entry points, so every allocation of the library is counted);
//  - RSS: the growth of the process's peak resident set (VmHWM, reset just before the call).
// Each size runs in a child process of its own, so that one size's peak does not hide the next.
// With --hostile: refused and flooding bodies instead, each against its bound.
// The scripted route's copy of the body stands for the server and is made before the call; the
// copy the scripted transport hands out while answering is part of the call.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bench_gen.h"
#include "oviptv.h"
#include "velmora-http-exports.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {

size_t g_live, g_peak;  // one thread: the library starts none

void grew(void *p) {
  if (!p) return;
  g_live += malloc_usable_size(p);
  if (g_live > g_peak) g_peak = g_live;
}

void shrinks(void *p) {
  if (p) g_live -= malloc_usable_size(p);
}

}  // namespace

extern "C" {
void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  grew(p);
  return p;
}
void *calloc(size_t a, size_t b) {
  void *p = __libc_calloc(a, b);
  grew(p);
  return p;
}
void *realloc(void *old, size_t n) {
  size_t before = old ? malloc_usable_size(old) : 0;
  void *p = __libc_realloc(old, n);
  if (p || n == 0) {
    g_live -= before;
    grew(p);
  }
  return p;
}
void free(void *p) {
  shrinks(p);
  __libc_free(p);
}
void *memalign(size_t a, size_t n) {
  void *p = __libc_memalign(a, n);
  grew(p);
  return p;
}
void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
  void *p = memalign(a, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

namespace {

// A field of /proc/self/status in KiB, or -1.
long status_kib(const char *field) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  size_t fl = strlen(field);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, fl) == 0 && line[fl] == ':') {
      v = strtol(line + fl + 1, nullptr, 10);
      break;
    }
  fclose(f);
  return v;
}

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

long minflt() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

bool reset_hwm() {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

// The state an operation's peak is measured from: taken after the scripted route holds its
// copy of the body, just before the call.
struct peak_start {
  bool hwm;
  long rss0;
  size_t live0;
  peak_start() {
    malloc_trim(0);
    hwm = reset_hwm();
    rss0 = status_kib("VmRSS");
    live0 = g_live;
    g_peak = g_live;
  }
  size_t heap() const { return g_peak - live0; }
  double rss() const {
    long hwm1 = status_kib("VmHWM");
    return hwm && rss0 >= 0 && hwm1 >= 0 ? (double)(hwm1 - rss0) * 1024.0 : -1.0;
  }
};

// Runs f in a child process of its own, so that one run's peak does not hide the next; false
// when it failed.
template <class F>
bool in_child(F f) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = f();
    fflush(stdout);
    _exit(rc);
  }
  int st = 0;
  return pid >= 0 && waitpid(pid, &st, 0) >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

int one(size_t mib, bool csv) {
  size_t target = mib >= 64 ? (64u << 20) - 1 : mib << 20, len, entries;
  char *text = bench_playlist(target, 42, &len, &entries);
  if (!text) return 1;
  oviptv_use_fake();
  char hdrs[96];
  snprintf(hdrs, sizeof hdrs, "ETag: \"v1\"\nContent-Length: %zu\n", len);  // as a server sends
  velmora_fake_set("GET", "http://bench.example/list.m3u", 200, hdrs, text, len);
  free(text);
  static char out[1 << 16];
  peak_start ps;
  long f0 = minflt();
  double t0 = now_s();
  int rc = oviptv_validate("{\"URL\":\"http://bench.example/list.m3u\"}", out, sizeof out);
  double ms = (now_s() - t0) * 1e3;
  long faults = minflt() - f0;
  size_t heap = ps.heap();
  double rss = ps.rss();
  bool hwm = ps.hwm;
  if (rc != OVRCH_OK) {
    fprintf(stderr, "validate: %s\n", oviptv_last_error());
    return 1;
  }
  double body = (double)len, mb = body / (1 << 20);
  if (csv)
    printf("%zu,%zu,%.0f,%.0f,%.2f,%ld\n", len, entries, (double)heap, rss, ms, faults);
  else
    printf("%8.2f MiB  %7zu entries  heap peak +%7.1f MiB = %.2f x body  RSS peak +%7.1f MiB"
           " = %.2f x body  (first validate %.1f ms, %ld faults)%s\n",
           mb, entries, (double)heap / (1 << 20), (double)heap / body, rss / (1 << 20),
           rss / body, ms, faults, hwm ? "" : " (VmHWM cannot be reset here)");
  return 0;
}

// Hostile bodies: one operation on each in a fresh process, its peak growth against the bound
// 4 x body + 3 x answer + 200 bytes per accepted channel.
std::string hostile_body(int kind, size_t target) {
  std::string b;
  switch (kind) {
    case 0:  // many tiny channels in a flat list
      b = "#EXTM3U\n";
      for (size_t i = 0; b.size() < target; i++) b += "#EXTINF:-1,c\nhttp://h/" + std::to_string(i) + "\n";
      break;
    case 1:  // a CUE sheet of TRACK lines
      b = "FILE \"f.wav\" WAVE\n";
      while (b.size() < target) b += "TRACK 01 AUDIO\nINDEX 01 00:00:00\n";
      break;
    case 2:  // a header and nothing but one-letter lines
      b = "#EXTM3U\n";
      b.reserve(target);
      while (b.size() < target) b += "a\n";
      break;
    default:  // a streaming list
      while (b.size() < target) b += "c,http://h/" + std::to_string(b.size()) + "\n";
      break;
  }
  if (b.size() > (64u << 20)) b.resize(64u << 20);
  return b;
}

int hostile(int kind, size_t mib) {
  static const char *const names[] = {"list root, tiny channels", "validate, CUE sheet",
                                      "validate, header and 'a' lines", "validate, streaming list"};
  std::string body = hostile_body(kind, mib << 20);
  oviptv_use_fake();
  velmora_fake_set("GET", "http://bench.example/h.m3u", 200, nullptr, body.data(), body.size());
  size_t len = body.size();
  std::string().swap(body);
  static char out[1 << 16];
  peak_start ps;
  const char *settings = "{\"URL\":\"http://bench.example/h.m3u\"}";
  int rc = kind == 0 ? oviptv_list(settings, "/", out, sizeof out)
                     : oviptv_validate(settings, out, sizeof out);
  size_t heap = ps.heap();
  double rss = ps.rss();
  const char *res = oviptv_result_json();
  double answer = res ? (double)strlen(res) : 0.0;
  double channels = 0;
  if (kind == 0 && res)
    for (const char *q = strstr(res, "\"stream_url\""); q; q = strstr(q + 1, "\"stream_url\"")) channels++;
  double bound = 4.0 * (double)len + 3.0 * answer + 200.0 * channels;
  printf("%-32s %6.1f MiB  rc %d  answer %7.1f MiB  channels %8.0f  heap +%7.1f MiB  RSS +%7.1f "
         "MiB  bound %7.1f MiB  (RSS %.2f of the bound)%s\n",
         names[kind], (double)len / (1 << 20), rc, answer / (1 << 20), channels,
         (double)heap / (1 << 20), rss / (1 << 20), bound / (1 << 20), rss / bound,
         ps.hwm ? "" : " (VmHWM cannot be reset here)");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const size_t sizes[] = {1, 4, 16, 64};
  bool smoke = false, csv = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--smoke") == 0) smoke = true;
    if (strcmp(argv[i], "--csv") == 0) csv = true;
  }
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--hostile") == 0) {
      const size_t runs[][2] = {{0, 16}, {0, 64}, {1, 8}, {1, 64}, {2, 64}, {3, 64}};
      for (const auto &k : runs)
        if (!in_child([&] { return hostile((int)k[0], k[1]); })) return 1;
      return 0;
    }
  if (csv) printf("body_bytes,entries,heap_peak_growth,rss_peak_growth,first_validate_ms,faults\n");
  for (size_t i = 0; i < (smoke ? 1u : 4u); i++)
    if (!in_child([&] { return one(sizes[i], csv); })) return 1;
  return 0;
}
