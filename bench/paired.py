#!/usr/bin/env python3
"""Paired whole-process runs against the reference programs, on one playlist file, in one run.

usage: paired.py BUILD_DIR [--file LIST] [--rounds N] [--json OUT]

BUILD_DIR holds bench/oviptv_validate_file (configured with -DOVIPTV_BUILD_BENCH=ON). The
reference programs of ../shared/perf-anchors (a line scan and a naive C parser) are compiled with
gcc -O2 into BUILD_DIR/anchors; without --file the 64 MiB list of their generator (283,109
entries) is written there once. Each round runs the programs one after the other (the host's
run twice: alone, and with --refetch, five more validates of a changed body, whose median is
that round's refetch), so every
ratio compares runs made under the same load; the medians of N rounds (default 7) are reported.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANCHORS = os.path.join(ROOT, "..", "shared", "perf-anchors")


def wall(cmd):
    t0 = time.perf_counter()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return time.perf_counter() - t0, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--file")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--json")
    a = ap.parse_args()
    adir = os.path.join(a.build, "anchors")
    os.makedirs(adir, exist_ok=True)
    for prog in ("scan", "naive_parse"):
        exe = os.path.join(adir, prog)
        if not os.path.exists(exe):
            subprocess.run(["gcc", "-O2", "-o", exe, os.path.join(ANCHORS, prog + ".c")], check=True)
    lst = a.file
    if not lst:
        lst = os.path.join(adir, "list64.m3u")
        if not os.path.exists(lst):
            subprocess.run([sys.executable, os.path.join(ANCHORS, "gen_playlist.py"), "283109", lst],
                           check=True)
    host = os.path.join(a.build, "bench", "oviptv_validate_file")
    runs = {"scan": [], "naive_parse": [], "host_run": [], "validate": [], "refetch": []}
    for _ in range(a.rounds):
        runs["scan"].append(wall([os.path.join(adir, "scan"), lst])[0])
        runs["naive_parse"].append(wall([os.path.join(adir, "naive_parse"), lst])[0])
        t, out = wall([host, lst])
        runs["host_run"].append(t)
        fields = dict(kv.split("=") for kv in out.split())
        runs["validate"].append(float(fields["validate_s"]))
        fields = dict(kv.split("=") for kv in wall([host, "--refetch", lst])[1].split())
        runs["refetch"].append(statistics.median(float(t) for t in fields["refetch_s"].split(",")))
    med = {k: statistics.median(v) for k, v in runs.items()}
    # Ratios per round, then their median: each pair ran back to back.
    r_val = statistics.median(n / v for n, v in zip(runs["naive_parse"], runs["validate"]))
    r_host = statistics.median(n / h for n, h in zip(runs["naive_parse"], runs["host_run"]))
    r_ref = statistics.median(n / v for n, v in zip(runs["naive_parse"], runs["refetch"]))
    size = os.path.getsize(lst)
    print(f"file {lst}: {size} bytes ({size / 2**20:.2f} MiB), {a.rounds} rounds, medians")
    for k in ("scan", "naive_parse", "host_run", "validate", "refetch"):
        print(f"  {k:12s} {med[k] * 1e3:9.1f} ms")
    print(f"  naive_parse whole run / validate alone: {r_val:.2f} x")
    print(f"  naive_parse whole run / host's whole run: {r_host:.2f} x")
    print(f"  naive_parse whole run / validate of a changed body: {r_ref:.2f} x")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"file_bytes": size, "rounds": a.rounds, "runs": runs, "median": med,
                       "naive_over_validate": r_val, "naive_over_host_run": r_host,
                       "naive_over_refetch": r_ref}, f, indent=1)


if __name__ == "__main__":
    main()
