#!/usr/bin/env python3
"""Prints the benchmark figures as Markdown tables.

usage: table.py BENCH_JSON PEAK_CSV [BEFORE_JSON BEFORE_CSV]

With a second pair of files (an earlier build measured in the same session), the tables show
both figures as "before -> after".
"""
import json
import sys

MIB = 1 << 20
ROWS = [  # benchmark, label, time unit shown
    ("BM_validate_refetch", "validate, forced refetch of a changed body", "ms"),
    ("BM_parse", "parser alone (public entry, copies)", "ms"),
    ("BM_index", "index build alone", "ms"),
    ("BM_parse_and_index", "parse + index (parse_body)", "ms"),
    ("BM_revalidate_304", "revalidation answered 304", "ms"),
    ("BM_revalidate_same_body", "revalidation, same body (200)", "ms"),
    ("BM_cache_hit", "fresh cache hit", "us"),
    ("BM_list_root", "list of the root (40 folders)", "us"),
    ("BM_list_largest_group", "list of the largest group", "ms"),
    ("BM_stream_url_first", "stream URL, first channel", "us"),
    ("BM_stream_url_last", "stream URL, last channel", "us"),
]
SCALE = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def load(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    medians = any(r.get("aggregate_name") == "median" for r in runs)
    out = {}
    for r in runs:
        if medians != (r.get("aggregate_name") == "median"):
            continue
        name = r.get("run_name", r["name"]).split("_median")[0]
        out[name] = r
    return out


def peaks(path):
    rows = []
    with open(path) as f:
        head = f.readline().strip().split(",")
        for line in f:
            rows.append({k: float(v) for k, v in zip(head, line.strip().split(","))})
    return rows


def ms(r):
    return r["real_time"] * SCALE[r["time_unit"]]


def fmt_time(r, unit):
    v = ms(r) / SCALE[unit]
    return f"{v:.3g} {unit}" if v < 100 else f"{v:.0f} {unit}"


def cell(after, before, f):
    if before is None:
        return f(after)
    return f"{f(before)} → {f(after)}"


def main():
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__)
    a, pa = load(sys.argv[1]), peaks(sys.argv[2])
    b, pb = (load(sys.argv[3]), peaks(sys.argv[4])) if len(sys.argv) == 5 else (None, None)
    names = {n for n, _, _ in ROWS}
    sizes = sorted({int(k.split("/")[1]) for k in a if "/" in k and k.split("/")[0] in names})
    labels = {}
    for s in sizes:
        r = a.get(f"BM_validate_refetch/{s}")
        if r:
            labels[s] = f"{r['body_bytes'] / MIB:.2f} MiB, {int(r['channels'])} ch."
    print("| | " + " | ".join(labels.get(s, f"{s} MiB") for s in sizes) + " |")
    print("|---|" + "---|" * len(sizes))
    for name, label, unit in ROWS:
        cells = []
        for s in sizes:
            key = f"{name}/{s}"
            if key not in a:
                cells.append("")
                continue
            bb = b.get(key) if b else None
            cells.append(cell(a[key], bb, lambda r: fmt_time(r, unit)))
        print(f"| {label} | " + " | ".join(cells) + " |")
    st = a.get("BM_stats_json")
    if st:
        print(f"| statistics document (`oviptv_stats_json`) | {fmt_time(st, 'us')} (any size) |"
              + " |" * (len(sizes) - 1))
    print()
    print("| rates | " + " | ".join(labels.get(s, f"{s} MiB") for s in sizes) + " |")
    print("|---|" + "---|" * len(sizes))
    for name, label, _ in ROWS[:6]:
        for key_, what in (("MB/s", "MB/s"), ("channels/s", "channels/s")):
            cells = []
            for s in sizes:
                r = a.get(f"{name}/{s}")
                if not r or key_ not in r:
                    cells.append("")
                    continue
                bb = b.get(f"{name}/{s}") if b else None
                f = (lambda r: f"{r[key_]:.0f}") if key_ == "MB/s" else (lambda r: f"{r[key_] / 1e6:.2f} M")
                cells.append(cell(r, bb if bb and key_ in bb else None, f))
            print(f"| {label}: {what} | " + " | ".join(cells) + " |")
    # FNV-1a kernels: BM_fnv1a/<kind>/<MiB>, one row a kernel.
    fnv = sorted(k for k in a if k.startswith("BM_fnv1a/"))
    if fnv:
        mibs = sorted({int(k.split("/")[2]) for k in fnv})
        print()
        print("| FNV-1a kernel | " + " | ".join(f"{m} MiB" for m in mibs) + " |")
        print("|---|" + "---|" * len(mibs))
        for kind in sorted({k.split("/")[1] for k in fnv}):
            rs = [a.get(f"BM_fnv1a/{kind}/{m}") for m in mibs]
            if not all(r and "MB/s" in r for r in rs):
                continue  # not run on this CPU
            cells = [f"{fmt_time(r, 'ms')} ({r['MB/s']:.0f} MB/s)" for r in rs]
            print(f"| {rs[0].get('label', kind)} | " + " | ".join(cells) + " |")
    print()
    print("| one validate in a fresh process | " + " | ".join(
        f"{p['body_bytes'] / MIB:.2f} MiB" for p in pa) + " |")
    print("|---|" + "---|" * len(pa))
    for key_, label, f in (
            ("rss_peak_growth", "peak RSS growth per MB of body", lambda v, p: f"{v / p['body_bytes']:.2f}"),
            ("heap_peak_growth", "peak heap growth per MB of body", lambda v, p: f"{v / p['body_bytes']:.2f}"),
            ("first_validate_ms", "time", lambda v, p: f"{v:.1f} ms"),
            ("faults", "minor page faults", lambda v, p: f"{v:.0f}")):
        cells = []
        for i, p in enumerate(pa):
            now = f(p[key_], p)
            cells.append(f"{f(pb[i][key_], pb[i])} → {now}" if pb and i < len(pb) else now)
        print(f"| {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
