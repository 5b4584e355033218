#!/usr/bin/env bash
# Runs the benchmarks and the peak-memory program and draws the plot.
#   bench/run.sh [BUILD_DIR] [OUT_DIR]
# BUILD_DIR is configured with -DOVIPTV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release (default:
# build-bench, configured here when missing); OUT_DIR receives bench.json, bench.txt, peak.csv
# and performance.png (default: docs). OVIPTV_BENCH_REPS sets the repetitions (default 3).
#
# Each benchmark runs in a process of its own: the C allocator keeps freed memory or returns it
# to the system depending on what ran before, and a 64 MiB list spends a large part of its time
# faulting in fresh pages, so figures from one long process depend on the order of the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
out=${2:-docs}
reps=${OVIPTV_BENCH_REPS:-3}
if [ ! -x "$build/bench/oviptv_bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVIPTV_BUILD_BENCH=ON \
    -DOVIPTV_BUILD_TESTS=OFF -DOVIPTV_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$build" --target oviptv_bench oviptv_peak_mem oviptv_concurrency \
  oviptv_validate_file >/dev/null
mkdir -p "$out"
# The machine, read now: the report names what it was measured on.
{
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "flags: $(grep -m1 '^flags' /proc/cpuinfo | tr ' ' '\n' | grep -E '^(sse4_2|pclmulqdq|avx2|avx512f|avx512bw)$' | tr '\n' ' ')"
  echo "cores online: $(nproc)"
  echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "kernel: $(uname -sr)"
  echo "compiler: $(${CXX:-c++} --version | head -1)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$out/machine.txt"
cat "$out/machine.txt"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: > "$out/bench.txt"
for b in validate_refetch validate_refetch_kernel parse index parse_and_index revalidate_304 revalidate_same_body \
         cache_hit list_root list_largest_group stream_url_first stream_url_last stats_json fnv1a \
         flood flood_validate; do
  "$build/bench/oviptv_bench" --benchmark_filter="^BM_${b}(/|\$)" \
    --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_out="$tmp/$b.json" --benchmark_out_format=json | grep '^BM_' | tee -a "$out/bench.txt"
done
python3 - "$out/bench.json" "$tmp"/*.json <<'EOF'
import json, sys
out, parts = sys.argv[1], sys.argv[2:]
merged = None
for p in parts:
    with open(p) as f:
        d = json.load(f)
    if merged is None:
        merged = d
    else:
        merged["benchmarks"] += d["benchmarks"]
with open(out, "w") as f:
    json.dump(merged, f, indent=1)
EOF
"$build/bench/oviptv_peak_mem"
"$build/bench/oviptv_peak_mem" --csv > "$out/peak.csv"
"$build/bench/oviptv_peak_mem" --hostile | tee "$out/peak_hostile.txt"
# Concurrency: latency of a cached list while another thread validates, and scaling.
"$build/bench/oviptv_concurrency" --csv "$out/latency.csv" | tee "$out/concurrency.txt"
# Paired whole-process runs against the reference programs, in this same run.
python3 bench/paired.py "$build" --rounds 7 --json "$out/paired.json" | tee "$out/paired.txt"
python3 bench/plot.py "$out/bench.json" "$out/peak.csv" "$out/performance.png"
python3 bench/plot_latency.py "$out/latency.csv" "$out/latency.png"
echo "wrote $out/{machine.txt,bench.json,bench.txt,peak.csv,peak_hostile.txt,concurrency.txt,latency.csv,paired.txt,paired.json,performance.png,latency.png}"
