// Operations from several threads, through the exports only, as a multi-threaded host calls them.
//  - latency: a root list of a fresh cached 1 MiB source, repeated on one thread while another
//    thread validates a 64 MiB source whose body changes every round; only lists that overlap a
//    validate are counted (one list every 0.2 ms); the same lists with no validate running are
//    the baseline.
//  - scaling: 1, 2, 4, 8 (and nproc) threads listing roots and resolving stream URLs of fresh
//    cached sources for a fixed time; operations per second and the ratio to one thread.
// `oviptv_concurrency --smoke` runs a short, small version (CI); `--csv FILE` writes the latency
// percentiles for the plot.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "bench_gen.h"
#include "oviptv.h"
#include "velmora-http-exports.h"

namespace {

constexpr size_t kMiB = 1u << 20;
constexpr int kSmall = 3;  // with the big one, the cache holds them all
const char kBigUrl[] = "http://bench.example/big.m3u";

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void settings_for(const char *url, char *out, size_t n) {
  snprintf(out, n, "{\"URL\":\"%s\"}", url);
}

char g_small_settings[kSmall][128];
char g_small_entry[kSmall][64];
char g_big_settings[128];

void must(int rc, const char *what) {
  if (rc != 0) {
    fprintf(stderr, "%s: %d %s\n", what, rc, oviptv_last_error());
    exit(1);
  }
}

// Scripts and loads the small sources; remembers the first channel of each for stream URLs.
void load_small(size_t bytes) {
  size_t len, entries;
  char *text = bench_playlist(bytes, 7, &len, &entries);
  if (!text) exit(1);
  static char out[1 << 20];
  for (int i = 0; i < kSmall; i++) {
    char url[96];
    snprintf(url, sizeof url, "http://bench.example/small%d.m3u", i);
    settings_for(url, g_small_settings[i], sizeof g_small_settings[i]);
    velmora_fake_set("GET", url, 200, "ETag: \"s\"\n", text, len);
    must(oviptv_validate(g_small_settings[i], out, sizeof out), "validate small");
    // The first folder's first channel: list the root, open the first folder, take its id.
    must(oviptv_list(g_small_settings[i], "/", out, sizeof out), "list root");
    const char *id = strstr(out, "\"id\":\"");
    if (!id) exit(1);
    char folder[256];
    const char *s = id + 6, *e = strchr(s, '"');
    snprintf(folder, sizeof folder, "%.*s", (int)(e - s), s);
    must(oviptv_list(g_small_settings[i], folder, out, sizeof out), "list folder");
    id = strstr(out, "\"id\":\"");
    if (!id) exit(1);
    s = id + 6;
    e = strchr(s, '"');
    snprintf(g_small_entry[i], sizeof g_small_entry[i], "{\"id\":\"%.*s\"}", (int)(e - s), s);
  }
  free(text);
}

struct Validator {
  char *body = nullptr;
  size_t len = 0;
  char *mark = nullptr;
  std::atomic<bool> stop{false}, running{false};
  std::atomic<long> edges{0}; // starts and ends of validates
  int rounds = 0;
  double busy_s = 0;
};

void *validate_loop(void *arg) {
  Validator *v = (Validator *)arg;
  static char out[1 << 20];
  while (!v->stop.load()) {
    char tag[96];
    v->rounds++;
    snprintf(tag, sizeof tag, "%05d", v->rounds % 100000);
    memcpy(v->mark, tag, 5);
    snprintf(tag, sizeof tag, "ETag: \"b%d\"\nContent-Length: %zu\n", v->rounds, v->len);
    velmora_fake_set("GET", kBigUrl, 200, tag, v->body, v->len);
    double t0 = now_s();
    v->running.store(true);
    v->edges++;
    must(oviptv_validate(g_big_settings, out, sizeof out), "validate big");
    v->running.store(false);
    v->edges++;
    v->busy_s += now_s() - t0;
  }
  return nullptr;
}

double pct(std::vector<double> &v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)(p / 100.0 * (double)(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void latency(size_t big_bytes, int rounds, FILE *csv) {
  Validator v;
  size_t entries;
  v.body = bench_playlist(big_bytes, 42, &v.len, &entries);
  if (!v.body) exit(1);
  v.mark = strstr(v.body, "guide.xml");
  if (!v.mark) exit(1);
  settings_for(kBigUrl, g_big_settings, sizeof g_big_settings);
  static char out[1 << 20];
  std::vector<double> idle, busy;
  // Baseline: no validate running.
  for (int i = 0; i < 2000; i++) {
    double t0 = now_s();
    must(oviptv_list(g_small_settings[0], "/", out, sizeof out), "list");
    idle.push_back((now_s() - t0) * 1e3);
  }
  pthread_t th;
  pthread_create(&th, nullptr, validate_loop, &v);
  while (v.rounds < rounds) {
    long e0 = v.edges.load();
    bool during = v.running.load();
    double t0 = now_s();
    must(oviptv_list(g_small_settings[0], "/", out, sizeof out), "list");
    double ms = (now_s() - t0) * 1e3;
    if (during || v.edges.load() != e0) busy.push_back(ms);  // overlapped some validate
    // A host lists now and then; back-to-back calls would just keep the validate waiting.
    struct timespec gap = {0, 200000};
    nanosleep(&gap, nullptr);
  }
  v.stop.store(true);
  pthread_join(th, nullptr);
  free(v.body);
  printf("root list of a fresh cached source (ms):\n");
  printf("  %-34s %8zu samples  p50 %.4f  p99 %.4f  max %.4f\n", "alone", idle.size(),
         pct(idle, 50), pct(idle, 99), pct(idle, 100));
  printf("  %-34s %8zu samples  p50 %.4f  p99 %.4f  max %.4f\n", "while another thread validates",
         busy.size(), pct(busy, 50), pct(busy, 99), pct(busy, 100));
  printf("  (%d validates of %.2f MiB, %.1f ms each on average)\n", v.rounds - 1,
         (double)v.len / (double)kMiB, v.busy_s / v.rounds * 1e3);
  if (csv) {
    fprintf(csv, "percentile,alone_ms,during_validate_ms\n");
    for (double p : {0.0, 10.0, 25.0, 50.0, 75.0, 90.0, 95.0, 99.0, 99.9, 100.0})
      fprintf(csv, "%g,%.6f,%.6f\n", p, pct(idle, p), pct(busy, p));
  }
}

struct Worker {
  int index;
  double until;
  long ops;
};

void *work_loop(void *arg) {
  Worker *w = (Worker *)arg;
  static thread_local char out[1 << 16];
  int s = w->index % kSmall;
  while (now_s() < w->until) {
    for (int i = 0; i < 16; i++) {
      must(oviptv_list(g_small_settings[s], "/", out, sizeof out), "list");
      must(oviptv_stream_url(g_small_settings[s], g_small_entry[s], out, sizeof out), "stream");
      w->ops += 2;
    }
  }
  return nullptr;
}

double throughput(int threads, double secs) {
  std::vector<pthread_t> th((size_t)threads);
  std::vector<Worker> w((size_t)threads);
  double t0 = now_s();
  for (int i = 0; i < threads; i++) {
    w[(size_t)i] = {i, t0 + secs, 0};
    pthread_create(&th[(size_t)i], nullptr, work_loop, &w[(size_t)i]);
  }
  long ops = 0;
  for (int i = 0; i < threads; i++) {
    pthread_join(th[(size_t)i], nullptr);
    ops += w[(size_t)i].ops;
  }
  return (double)ops / (now_s() - t0);
}

}  // namespace

int main(int argc, char **argv) {
  bool smoke = false;
  FILE *csv = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--smoke") == 0) smoke = true;
    else if (strcmp(argv[i], "--csv") == 0 && i + 1 < argc) csv = fopen(argv[++i], "w");
  }
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  char model[128] = "unknown";
  if (FILE *f = fopen("/proc/cpuinfo", "r")) {  // read here, so a report names its machine
    char line[256];
    while (fgets(line, sizeof line, f))
      if (strncmp(line, "model name", 10) == 0 && strchr(line, ':')) {
        snprintf(model, sizeof model, "%s", strchr(line, ':') + 2);
        model[strcspn(model, "\n")] = '\0';
        break;
      }
    fclose(f);
  }
  printf("cpu: %s; cores online: %ld\n", model, cores);
  oviptv_use_fake();
  load_small(smoke ? 64 * 1024 : kMiB);
  latency(smoke ? kMiB : 64 * kMiB - 1, smoke ? 3 : 12, csv);
  if (csv) fclose(csv);
  double secs = smoke ? 0.2 : 2.0;
  double one = throughput(1, secs);
  printf("lists and stream URLs of fresh cached sources (operations/s):\n");
  printf("  %2d thread%s %12.0f  1.00 x one thread\n", 1, " ", one);
  for (int t : {2, 4, 8, (int)cores}) {
    if (t <= 1 || (t == (int)cores && (cores == 2 || cores == 4 || cores == 8))) continue;
    double r = throughput(t, secs);
    printf("  %2d threads %12.0f  %.2f x one thread\n", t, r, r / one);
  }
  return 0;
}
