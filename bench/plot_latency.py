#!/usr/bin/env python3
"""Plots the latency of a cached root list, alone and while another thread validates, with gnuplot.

usage: plot_latency.py LATENCY_CSV OUT_PNG [BEFORE_CSV]

LATENCY_CSV is the output of `oviptv_concurrency --csv FILE` (percentile, alone_ms,
during_validate_ms). An earlier file, when given, is drawn dashed.
"""
import os
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    csv, out_png = sys.argv[1:3]
    before = sys.argv[3] if len(sys.argv) == 4 else None
    with tempfile.TemporaryDirectory() as tmp:
        def dat(src, name):
            path = os.path.join(tmp, name)
            with open(src) as f, open(path, "w") as o:
                f.readline()
                for line in f:
                    p, alone, busy = line.strip().split(",")
                    # The 100th percentile sits at the right edge of the log axis.
                    x = 100.0 - float(p) if float(p) < 100 else 0.01
                    o.write(f"{x} {max(float(alone), 1e-4)} {max(float(busy), 1e-4)}\n")
            return path
        now = dat(csv, "now.dat")
        plot = (f"'{now}' using 1:2 with linespoints lw 2 lc 2 title 'alone', "
                f"'{now}' using 1:3 with linespoints lw 2 lc 1 title 'while another thread validates 64 MiB'")
        if before:
            b = dat(before, "before.dat")
            plot += (f", '{b}' using 1:3 with linespoints lw 2 lc 1 dt 3 "
                     "title 'while another thread validates 64 MiB, before'")
        script = f"""
set terminal pngcairo size 900,560 font 'DejaVu Sans,11'
set output '{out_png}'
set title 'Root list of a fresh cached source: latency percentiles'
set logscale x 10
set logscale y 10
set xrange [120:0.005]
set xtics ("p0" 100, "p50" 50, "p90" 10, "p99" 1, "p99.9" 0.1, "max" 0.01)
set xlabel 'percentile'
set ylabel 'latency (ms)'
set grid
set key top left box opaque
plot {plot}
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
