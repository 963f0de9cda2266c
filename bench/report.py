#!/usr/bin/env python3
"""Turns the results that bench/run.sh collects into the tables of docs/performance.md and
the plot of load time against file size.

report.py WORK_DIR PLOT_PNG
"""

import json
import os
import platform
import statistics
import subprocess
import sys

work, plot = sys.argv[1], sys.argv[2]


def medians(path):
    """Benchmark name -> its median aggregate."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            rows[b["run_name"]] = b
    return data["context"], rows


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


context, load = medians(os.path.join(work, "load.json"))
def frame_runs(name):
    with open(os.path.join(work, name)) as f:
        return [b for b in json.load(f)["benchmarks"] if b.get("run_type") == "iteration"]
sizes = {f: os.path.getsize(os.path.join(work, f)) for f in sorted(os.listdir(work)) if f.endswith(".dat")}
files = sorted(sizes, key=sizes.get)
methods = ["fscanf", "strtof", "floor", "parser", "loader"]

print(f"Machine: {cpu_model()}, {context['num_cpus']} cores at {context['mhz_per_cpu']} MHz, "
      f"Linux {platform.release()}. Release build; loading: medians of 5 repetitions.\n")

print("## Loading\n")
print("| file | size | method | time (ms) | ns per number | MB/s | loader's speed-up |")
print("|---|---|---|---|---|---|---|")
for f in files:
    loader = load[f"loader/{f}"]["real_time"]
    for m in methods:
        b = load[f"{m}/{f}"]
        print(f"| {f} | {sizes[f] / 1e6:.1f} MB | {m} | {b['real_time']:.1f} | "
              f"{b['per_number'] * 1e9:.2f} | {b['bytes_per_second'] / 1e6:.0f} | "
              f"{b['real_time'] / loader:.2f}x |")
print()
print("| file | fscanf / loader (>= 10) | strtof / loader (>= 3) | loader / floor (<= 3) |")
print("|---|---|---|---|")
for f in files:
    t = {m: load[f"{m}/{f}"]["real_time"] for m in methods}
    print(f"| {f} | {t['fscanf'] / t['loader']:.1f} | {t['strtof'] / t['loader']:.1f} | "
          f"{t['loader'] / t['floor']:.2f} |")

peaks = [json.loads(line) for line in open(os.path.join(work, "peak.jsonl"))]
peak = statistics.median(p["peak_kib"] for p in peaks)
tables = peaks[0]["tables_kib"]
before = statistics.median(p["before_kib"] for p in peaks)
print("\n## Memory: loading torus-1000000.dat in a fresh process\n")
print("| peak resident | before loading | tables | peak - tables | limit (tables + 16 MiB) |")
print("|---|---|---|---|---|")
print(f"| {peak / 1024:.1f} MiB | {before / 1024:.1f} MiB | {tables / 1024:.1f} MiB | "
      f"{(peak - tables) / 1024:.1f} MiB | {(tables + 16384) / 1024:.1f} MiB |")

print("\n## Drawing: one frame, 640 x 480, Xvfb with Mesa\n")
print("Each repetition times pairs of frames, one of each at the same angle, in alternating "
      "order; its own cost is its mean onDisplay over its mean replay.")
for name, title in [("draw.json", "Mesa's default rasterizer threads, as users run it"),
                    ("draw-serial.json", "One rasterizer thread (LP_NUM_THREADS=0)")]:
    frames = frame_runs(name)
    print(f"\n#### {title}\n")
    print("| mode | faces | onDisplay (ms) | replay floor (ms) | own cost, median | "
          "own cost, each repetition |")
    print("|---|---|---|---|---|---|")
    for mode in ["facets", "wireframe"]:
        for size in ["100k", "1000k"]:
            runs = [b for b in frames if b["run_name"].startswith(f"frame/{mode}/{size}/")]
            costs = sorted(b["own_cost_pct"] for b in runs)
            own = statistics.median(b["onDisplay_ms"] for b in runs)
            floor = statistics.median(b["replay_ms"] for b in runs)
            print(f"| {mode} | {size} | {own:.1f} | {floor:.1f} | "
                  f"{statistics.median(costs):+.1f} % | " + ", ".join(f"{c:+.1f}" for c in costs) +
                  " |")

first = [float(x) for x in open(os.path.join(work, "first.txt"))]
print("\n## Time to the first frame, torus-1000000.dat\n")
print(f"median {statistics.median(first):.0f} ms; runs: " + ", ".join(f"{x:.0f}" for x in first))

data = os.path.join(work, "plot.dat")
with open(data, "w") as out:
    for f in files:
        out.write(f"{sizes[f] / 1e6} " + " ".join(str(load[f'{m}/{f}']['real_time']) for m in methods) + "\n")
script = f"""
set terminal pngcairo size 800,500 font 'Liberation Sans,11'
set output '{plot}'
set title 'Loading a mesh file: time against file size (medians of 5 runs)'
set xlabel 'file size (MB)'
set ylabel 'time (ms)'
set logscale xy
set key top left
set grid
plot """ + ", ".join(
    f"'{data}' using 1:{i + 2} with linespoints lw 2 title '{m}'" for i, m in enumerate(methods))
subprocess.run(["gnuplot"], input=script, text=True, check=True)
