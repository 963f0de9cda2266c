"""Loading in a fresh process: the viewer's loader against fscanf, timed from outside.

    fresh_load.py LOAD_ONCE MESH EMPTY [ROUNDS]

Each round runs load_once four times in a random order: each loader on the mesh and on an
empty mesh. A loader's cost is its median time on the mesh minus its median on the empty
file, so process start-up cancels out. Prints the medians, the spread (the lowest and highest
difference over the rounds), the page faults the load adds, and the ratio, as JSON on the last
line.
"""

import json
import random
import resource
import statistics
import subprocess
import sys
import time


def once(program, loader, path):
    """The run's wall time and its page faults."""
    faults = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
    start = time.perf_counter()
    subprocess.run([program, loader, path], check=True, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    return seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - faults


def main():
    program, mesh, empty = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 15
    times = {(l, f): [] for l in ("viewer", "fscanf") for f in ("mesh", "empty")}
    faults = {key: [] for key in times}
    for _ in range(rounds):
        runs = list(times)
        random.shuffle(runs)
        for loader, which in runs:
            seconds, count = once(program, loader, mesh if which == "mesh" else empty)
            times[(loader, which)].append(seconds)
            faults[(loader, which)].append(count)
    cost = {}
    for loader in ("viewer", "fscanf"):
        full, bare = times[(loader, "mesh")], times[(loader, "empty")]
        diffs = sorted(a - b for a, b in zip(full, bare))
        cost[loader] = statistics.median(full) - statistics.median(bare)
        added = (statistics.median(faults[(loader, "mesh")]) -
                 statistics.median(faults[(loader, "empty")]))
        print(f"{loader:7s} {cost[loader] * 1000:8.1f} ms "
              f"(rounds: {diffs[0] * 1000:.1f} to {diffs[-1] * 1000:.1f} ms), "
              f"{added:.0f} page faults")
    ratio = cost["fscanf"] / cost["viewer"]
    print(f"fscanf / viewer: {ratio:.1f}x")
    print(json.dumps({"viewer_ms": cost["viewer"] * 1000, "fscanf_ms": cost["fscanf"] * 1000,
                      "ratio": ratio}))


if __name__ == "__main__":
    main()
