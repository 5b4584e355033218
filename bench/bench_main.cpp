// Throughput of the whole pipeline on generated IPTV lists of 1 to 64 MiB.
// `oviptv_bench --smoke` runs every benchmark once on the smallest size (CI).
//
// Rates: "MB/s" counts body bytes (10^6), "channels/s" the channels of the built index,
// items_per_second the parser's items (for the list benchmarks: the entries of the answer).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "bench_gen.h"
#include "oviptv_fnv.h"
#include "oviptv_internal.h"
#include "ovplp.h"
#include "velmora-http-exports.h"

namespace {

constexpr size_t kMiB = 1u << 20;
const char kUrl[] = "http://bench.example/list.m3u";
const char kSettings[] = "{\"URL\":\"http://bench.example/list.m3u\"}";
const int kSizes[] = {1, 4, 16, 64};

struct Corpus {
  char *text = nullptr;
  size_t len = 0, entries = 0;
  int items = 0, channels = 0;
};
Corpus g_corpus[4];

int slot_of(size_t mib) { return mib <= 1 ? 0 : mib <= 4 ? 1 : mib <= 16 ? 2 : 3; }

int count_channels(const char *text, size_t len) {
  char *body = (char *)malloc(len + 1);
  if (!body) abort();
  memcpy(body, text, len + 1);
  char emsg[OVIPTV_EMSG_SIZE];
  playlist *p = nullptr;
  pthread_mutex_lock(&g_lock);
  int rc = parse_body(nullptr, kUrl, body, len, 0, &p, emsg, sizeof emsg);
  pthread_mutex_unlock(&g_lock);
  if (rc != OVRCH_OK) {
    fprintf(stderr, "parse_body: %s\n", emsg);
    abort();
  }
  int n = p->nch;
  playlist_free(p);
  return n;
}

const Corpus &corpus(size_t mib) {
  Corpus &c = g_corpus[slot_of(mib)];
  if (!c.text) {
    size_t target = mib >= 64 ? 64 * kMiB - 1 : mib * kMiB;  // just under 64 MiB at the top
    c.text = bench_playlist(target, 42, &c.len, &c.entries);
    if (!c.text) abort();
    if (ovplp_parse(c.text, c.len, OVPLP_FMT_AUTO) != OVPLP_OK) abort();
    c.items = ovplp_item_count();
    ovplp_clear();
    c.channels = count_channels(c.text, c.len);
  }
  return c;
}

char *out_buf() {
  static char *buf = (char *)malloc(256 * kMiB);  // room for the largest list answer
  return buf;
}

// Minor page faults of the process: first touches of fresh memory, a large share of the cost.
long minflt() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

struct Faults {
  long total = 0, mark = 0;
  void start() { mark = minflt(); }
  void stop() { total += minflt() - mark; }
  void report(benchmark::State &st) {
    st.counters["faults"] = st.iterations() ? (double)total / (double)st.iterations() : 0.0;
  }
};

void rates(benchmark::State &st, const Corpus &c) {
  st.SetItemsProcessed((int64_t)c.items * st.iterations());
  st.counters["MB/s"] =
      benchmark::Counter((double)c.len / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  st.counters["channels/s"] =
      benchmark::Counter((double)c.channels, benchmark::Counter::kIsIterationInvariantRate);
  st.counters["body_bytes"] = (double)c.len;
  st.counters["channels"] = (double)c.channels;
}

void must_validate(benchmark::State &st) {
  if (oviptv_validate(kSettings, out_buf(), 1 << 20) != OVRCH_OK)
    st.SkipWithError(oviptv_last_error());
}

// Scripts the list and loads it once, so the read paths start from a fresh cache entry.
void load(const Corpus &c) {
  oviptv_use_fake();
  oviptv_cache_clear();
  oviptv_cache_set_max_age(21600);
  char hdrs[96];
  snprintf(hdrs, sizeof hdrs, "ETag: \"v1\"\nContent-Length: %zu\n", c.len);  // as a server sends
  velmora_fake_set("GET", kUrl, 200, hdrs, c.text, c.len);
  if (oviptv_validate(kSettings, out_buf(), 1 << 20) != OVRCH_OK) {
    fprintf(stderr, "validate failed: %s\n", oviptv_last_error());
    abort();
  }
}

// A new body every round (same length, another hash, a new ETag), so that the index is really
// rebuilt; the text changes inside the header's attribute and keeps every entry.
void refetch_rounds(benchmark::State &st, size_t mib) {
  const Corpus &c = corpus(mib);
  load(c);
  char *body = (char *)malloc(c.len + 1);
  memcpy(body, c.text, c.len + 1);
  char *mark = strstr(body, "guide.xml");
  if (!mark) abort();
  unsigned gen = 0;
  Faults f;
  for (auto _ : st) {
    st.PauseTiming();
    char tag[96];
    gen++;
    snprintf(tag, sizeof tag, "%05u", gen % 100000);
    memcpy(mark, tag, 5);
    snprintf(tag, sizeof tag, "ETag: \"g%u\"\nContent-Length: %zu\n", gen, c.len);
    velmora_fake_set("GET", kUrl, 200, tag, body, c.len);
    st.ResumeTiming();
    f.start();
    must_validate(st);
    f.stop();
  }
  free(body);
  rates(st, c);
  f.report(st);
}

void BM_validate_refetch(benchmark::State &st) { refetch_rounds(st, (size_t)st.range(0)); }

// The 64 MiB refetch hashed by one kernel, as on a CPU whose best kernel that is (this machine
// may have a wider one).
void BM_validate_refetch_kernel(benchmark::State &st) {
  int was = oviptv_fnv1a_chosen();
  if (!oviptv_fnv1a_use((int)st.range(0))) {
    st.SkipWithError("this CPU cannot run that kernel");
    return;
  }
  st.SetLabel(oviptv_fnv1a_kernel_name((int)st.range(0)));
  refetch_rounds(st, 64);
  oviptv_fnv1a_use(was);
}

void BM_parse(benchmark::State &st) {
  const Corpus &c = corpus((size_t)st.range(0));
  Faults f;
  for (auto _ : st) {
    f.start();
    if (ovplp_parse(c.text, c.len, OVPLP_FMT_AUTO) != OVPLP_OK) st.SkipWithError("parse");
    ovplp_clear();
    f.stop();
  }
  rates(st, c);
  f.report(st);
}

// The index built from a parsed list, parser and record set up outside the timing.
void BM_index(benchmark::State &st) {
  const Corpus &c = corpus((size_t)st.range(0));
  Faults f;
  for (auto _ : st) {
    st.PauseTiming();
    pthread_mutex_lock(&g_lock);
    if (ovplp_parse(c.text, c.len, OVPLP_FMT_AUTO) != OVPLP_OK) st.SkipWithError("parse");
    playlist *p = (playlist *)calloc(1, sizeof(playlist));
    st.ResumeTiming();
    f.start();
    if (build_from_parser(p) != 0) st.SkipWithError("build");
    f.stop();
    st.PauseTiming();
    ovplp_clear();
    pthread_mutex_unlock(&g_lock);
    playlist_free(p);
    st.ResumeTiming();
  }
  rates(st, c);
  f.report(st);
}

// Parse and index together (parse_body, which also clears the parser).
void BM_parse_and_index(benchmark::State &st) {
  const Corpus &c = corpus((size_t)st.range(0));
  char emsg[OVIPTV_EMSG_SIZE];
  Faults f;
  for (auto _ : st) {
    st.PauseTiming();
    char *body = (char *)malloc(c.len + 1);
    memcpy(body, c.text, c.len + 1);
    st.ResumeTiming();
    f.start();
    playlist *p = nullptr;
    pthread_mutex_lock(&g_lock);
    int rc = parse_body(nullptr, kUrl, body, c.len, 0, &p, emsg, sizeof emsg);
    pthread_mutex_unlock(&g_lock);
    if (rc != OVRCH_OK) st.SkipWithError(emsg);
    playlist_free(p);
    f.stop();
  }
  rates(st, c);
  f.report(st);
}

void BM_revalidate_304(benchmark::State &st) {
  const Corpus &c = corpus((size_t)st.range(0));
  load(c);
  velmora_fake_set("GET", kUrl, 304, nullptr, "", 0);
  Faults f;
  for (auto _ : st) {
    f.start();
    must_validate(st);
    f.stop();
  }
  rates(st, c);
  f.report(st);
}

void BM_revalidate_same_body(benchmark::State &st) {
  const Corpus &c = corpus((size_t)st.range(0));
  load(c);
  Faults f;
  for (auto _ : st) {
    f.start();
    must_validate(st);
    f.stop();
  }
  rates(st, c);
  f.report(st);
}

void BM_cache_hit(benchmark::State &st) {
  const Corpus &c = corpus((size_t)st.range(0));
  load(c);
  const velmora_io *io = oviptv_io_fake();
  char emsg[OVIPTV_EMSG_SIZE];
  for (auto _ : st) {
    playlist *p = nullptr;
    int rc = ensure(io, kUrl, 0, &p, emsg, sizeof emsg);
    if (rc != OVRCH_OK) st.SkipWithError(emsg);
    playlist_release(p);
    benchmark::DoNotOptimize(p);
  }
}

void BM_list_root(benchmark::State &st) {
  const Corpus &c = corpus((size_t)st.range(0));
  load(c);
  int n = g_cache[cache_index(kUrl)]->ng;
  for (auto _ : st)
    if (oviptv_list(kSettings, "/", out_buf(), 1 << 20) != OVRCH_OK)
      st.SkipWithError(oviptv_last_error());
  st.SetItemsProcessed((int64_t)n * st.iterations());
}

void BM_list_largest_group(benchmark::State &st) {
  const Corpus &c = corpus((size_t)st.range(0));
  load(c);
  playlist *p = g_cache[cache_index(kUrl)];
  int best = 0;
  for (int i = 1; i < p->ng; i++)
    if (p->g[i].n > p->g[best].n) best = i;
  char folder[600];
  snprintf(folder, sizeof folder, "/%s", pl_str(p, p->g[best].name));
  size_t n = (size_t)p->g[best].n, bytes = 0;
  for (auto _ : st) {
    if (oviptv_list(kSettings, folder, out_buf(), 256 * kMiB) != OVRCH_OK)
      st.SkipWithError(oviptv_last_error());
    bytes = strlen(out_buf());
  }
  st.SetItemsProcessed((int64_t)(n * st.iterations()));
  st.counters["answer_bytes"] = (double)bytes;
}

void stream(benchmark::State &st, bool last) {
  const Corpus &c = corpus((size_t)st.range(0));
  load(c);
  playlist *p = g_cache[cache_index(kUrl)];
  char entry[64];
  snprintf(entry, sizeof entry, "{\"id\":\"%016llx\"}",
           (unsigned long long)p->ch[last ? p->nch - 1 : 0].id);
  for (auto _ : st)
    if (oviptv_stream_url(kSettings, entry, out_buf(), 4096) != OVRCH_OK)
      st.SkipWithError(oviptv_last_error());
}
void BM_stream_url_first(benchmark::State &st) { stream(st, false); }
void BM_stream_url_last(benchmark::State &st) { stream(st, true); }

void BM_stats_json(benchmark::State &st) {
  for (auto _ : st) benchmark::DoNotOptimize(oviptv_stats_json());
}

// FNV-1a of the list by each kernel this CPU runs (the loop is the exact reference).
void BM_fnv1a(benchmark::State &st) {
  const Corpus &c = corpus((size_t)st.range(1));
  oviptv_fnv_fn f = oviptv_fnv1a_kernel((int)st.range(0));
  if (!f) {
    st.SkipWithError("kernel not available on this CPU");
    return;
  }
  st.SetLabel(oviptv_fnv1a_kernel_name((int)st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(f(c.text, c.len, OVIPTV_FNV_BASIS));
  st.counters["MB/s"] =
      benchmark::Counter((double)c.len / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void flood_args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"groups", "log2", "ordinary"})->ArgsProduct({{0, 1}, {17, 18}, {0, 1}});
  b->Unit(benchmark::kMillisecond);
}

void sizes_ms(benchmark::internal::Benchmark *b) {
  for (int mib : kSizes) b->Arg(mib);
  b->Unit(benchmark::kMillisecond);
}

void sizes_us(benchmark::internal::Benchmark *b) {
  for (int mib : kSizes) b->Arg(mib);
  b->Unit(benchmark::kMicrosecond);
}

// Parse and index of a collision flood against an ordinary list of the same size: range 0 is
// 0 (identifiers) or 1 (group names), range 1 the log2 of the entries, range 2 1 for ordinary.
char *flood_text(benchmark::State &st, size_t *len) {
  char *text = bench_flood((int)st.range(0), (int)st.range(1), (int)st.range(2), len);
  if (!text) st.SkipWithError("generator");
  return text;
}

void BM_flood(benchmark::State &st) {
  size_t len = 0;
  char *text = flood_text(st, &len);
  if (!text) return;
  char emsg[OVIPTV_EMSG_SIZE];
  for (auto _ : st) {
    st.PauseTiming();
    char *body = (char *)malloc(len + 1);
    memcpy(body, text, len + 1);
    st.ResumeTiming();
    playlist *p = nullptr;
    pthread_mutex_lock(&g_lock);
    int rc = parse_body(nullptr, kUrl, body, len, 0, &p, emsg, sizeof emsg);
    pthread_mutex_unlock(&g_lock);
    if (rc != OVRCH_OK) st.SkipWithError(emsg);
    playlist_free(p);
  }
  st.counters["MB"] = (double)len / 1e6;
  free(text);
}

// The same lists through a whole validate (scripted route, fetch, hash, decode, parse, index).
// The route sends no validators and the cache is cleared between rounds, so every round builds.
void BM_flood_validate(benchmark::State &st) {
  size_t len = 0;
  char *text = flood_text(st, &len);
  if (!text) return;
  oviptv_use_fake();
  char hdrs[64];
  snprintf(hdrs, sizeof hdrs, "Content-Length: %zu\n", len);
  velmora_fake_set("GET", kUrl, 200, hdrs, text, len);
  free(text);
  for (auto _ : st) {
    st.PauseTiming();
    oviptv_cache_clear();
    st.ResumeTiming();
    must_validate(st);
  }
  st.counters["MB"] = (double)len / 1e6;
}

BENCHMARK(BM_flood)->Apply(flood_args);
BENCHMARK(BM_flood_validate)->Apply(flood_args);
BENCHMARK(BM_validate_refetch)->Apply(sizes_ms);
BENCHMARK(BM_validate_refetch_kernel)
    ->DenseRange(OVIPTV_FNV_LOOP, OVIPTV_FNV_KINDS - 1, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse)->Apply(sizes_ms);
BENCHMARK(BM_index)->Apply(sizes_ms);
BENCHMARK(BM_parse_and_index)->Apply(sizes_ms);
BENCHMARK(BM_revalidate_304)->Apply(sizes_ms);
BENCHMARK(BM_revalidate_same_body)->Apply(sizes_ms);
BENCHMARK(BM_cache_hit)->Apply(sizes_us);
BENCHMARK(BM_list_root)->Apply(sizes_us);
BENCHMARK(BM_list_largest_group)->Apply(sizes_ms);
BENCHMARK(BM_stream_url_first)->Apply(sizes_us);
BENCHMARK(BM_stream_url_last)->Apply(sizes_us);
BENCHMARK(BM_stats_json)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fnv1a)
    ->ArgsProduct({benchmark::CreateDenseRange(OVIPTV_FNV_LOOP, OVIPTV_FNV_KINDS - 1, 1), {1, 64}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  char filter[] = "--benchmark_filter=/1$|stats";
  char mintime[] = "--benchmark_min_time=0.001";
  char *args[64];
  int n = 0;
  for (int i = 0; i < argc && n < 60; i++) {
    if (strcmp(argv[i], "--smoke") == 0) {
      args[n++] = filter;
      args[n++] = mintime;
    } else {
      args[n++] = argv[i];
    }
  }
  args[n] = nullptr;
  benchmark::Initialize(&n, args);
  if (benchmark::ReportUnrecognizedArguments(n, args)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
