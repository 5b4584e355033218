#!/usr/bin/env python3
"""Plots throughput and peak memory against list size with gnuplot.

usage: plot.py BENCH_JSON PEAK_CSV OUT_PNG [BEFORE_JSON BEFORE_CSV]

BENCH_JSON is the output of `oviptv_bench --benchmark_format=json` (or --benchmark_out=...),
PEAK_CSV that of `oviptv_peak_mem --csv`. An earlier pair, when given, is drawn dashed for the
validate throughput and the peak RSS.
"""
import json
import os
import subprocess
import sys
import tempfile

MIB = 1 << 20
SERIES = [  # benchmark, legend
    ("BM_validate_refetch", "validate (forced refetch, changed body)"),
    ("BM_parse_and_index", "parse + index"),
    ("BM_parse", "parse (public entry)"),
    ("BM_index", "index build alone"),
    ("BM_revalidate_same_body", "revalidate, same body"),
]


def rates(bench_json):
    with open(bench_json) as f:
        runs = json.load(f)["benchmarks"]
    rate = {}  # name -> [(MiB, MB/s)]
    # With repetitions, the medians stand for each benchmark; otherwise its single run.
    medians = any(r.get("aggregate_name") == "median" for r in runs)
    for r in runs:
        if "MB/s" not in r:
            continue
        if medians != (r.get("aggregate_name") == "median"):
            continue
        name, _, arg = r["name"].partition("/")
        size = r.get("body_bytes", 0) / MIB
        rate.setdefault(name, []).append((size, r["MB/s"]))
    return rate


def peaks(peak_csv):
    peak = []
    with open(peak_csv) as f:
        head = f.readline().strip().split(",")
        for line in f:
            row = dict(zip(head, line.strip().split(",")))
            body = float(row["body_bytes"])
            peak.append((body / MIB, float(row["rss_peak_growth"]) / body,
                         float(row["heap_peak_growth"]) / body, float(row["first_validate_ms"])))
    return peak


def write(path, rows):
    with open(path, "w") as f:
        for row in sorted(rows):
            f.write(" ".join(str(v) for v in row) + "\n")


def main():
    if len(sys.argv) not in (4, 6):
        sys.exit(__doc__)
    bench_json, peak_csv, out_png = sys.argv[1:4]
    rate, peak = rates(bench_json), peaks(peak_csv)
    before = (rates(sys.argv[4]), peaks(sys.argv[5])) if len(sys.argv) == 6 else None

    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for name, title in SERIES:
            if name not in rate:
                continue
            path = os.path.join(tmp, name + ".dat")
            with open(path, "w") as f:
                for size, mbs in sorted(rate[name]):
                    f.write(f"{size} {mbs}\n")
            files.append((path, title))
        peak_path = os.path.join(tmp, "peak.dat")
        write(peak_path, peak)
        left = ", ".join(f"'{p}' using 1:2 with linespoints lw 2 title '{t}'" for p, t in files)
        right_extra = ""
        if before and "BM_validate_refetch" in before[0]:
            bpath = os.path.join(tmp, "before_validate.dat")
            write(bpath, before[0]["BM_validate_refetch"])
            left += f", '{bpath}' using 1:2 with linespoints lw 2 dt 3 lc 1 title 'validate, before'"
            bpeak = os.path.join(tmp, "before_peak.dat")
            write(bpeak, before[1])
            right_extra = (f", '{bpeak}' using 1:2 with linespoints lw 2 dt 3 lc 1 "
                           "title 'peak RSS growth, before'")
        script = f"""
set terminal pngcairo size 1400,600 font 'DejaVu Sans,11'
set output '{out_png}'
set multiplot layout 1,2
set logscale x 2
set xrange [0.8:80]
set xlabel 'list size (MiB)'
set grid
set key top right box opaque
set title 'Throughput against list size'
set ylabel 'MB/s of body'
set yrange [0:1400]
plot {left}
set title 'One validate in a fresh process'
set ylabel 'peak memory growth / body size'
set y2label 'time (ms)'
set y2tics
set logscale y2
set ytics nomirror
set yrange [0:9]
set key top left box opaque
plot '{peak_path}' using 1:2 with linespoints lw 2 lc 1 title 'peak RSS growth (x body)', \\
     '{peak_path}' using 1:3 with linespoints lw 2 lc 2 title 'peak heap growth (x body)', \\
     '{peak_path}' using 1:4 axes x1y2 with linespoints lw 2 lc 3 dt 2 title 'time of that validate (ms, right)'{right_extra}
unset multiplot
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
