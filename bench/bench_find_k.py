#!/usr/bin/env python3
"""Timings and memory of pls1_find_k_optimal (selector r2_se, k_max = 10, 5 folds).

Timings: the search is timed at each size against what scikit-learn needs for the same
choice, measured in the same run: the loop over k = 1..10 of
cross_val_score(PLSRegression(k, scale=True), X, y, cv=KFold(5, shuffle=True),
n_jobs=-1). It prints both times and their ratio (the goal is a ratio of at least 30),
then our time under VEXLOR_NUM_THREADS = 1, 2, 4 and 8 with the speed-up over one
thread.

Memory: a fresh child process per case measures how far the peak resident size
grows during one search of the largest size, under VEXLOR_MEMORY_BUDGET = 64M and the
default budget, for two designs: plain columns (every fold settles on the first pass,
which fits on the raw X) and one column with a large offset (no fold can, so every fold
is refitted on its materialised standardised rows). It prints the growth beside the
byte estimates that size the batches: one first-pass fold and one refilled fold. With
a 64M budget the growth must stay within the larger of the budget and one fold's
working set (the inputs are allocated before the measurement starts).

The machine's load average is printed at the start and at the end: other work on the
machine inflates every figure, and most of all the speed-ups at 8 threads.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    cmake -S . -B build/bench -G Ninja -DVEXLOR_BUILD_TESTS=OFF
    cmake --build build/bench --target _vexlor
    python3 bench/bench_find_k.py                      # a few minutes
    python3 bench/bench_find_k.py --sizes 2000x500 --threads 1,8 --repeat 2 --no-memory

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import textwrap

import numpy as np

from bench_util import call, load, median_of_runs, vx, with_threads

K_MAX = 10
N_FOLDS = 5
MIB = 1024 * 1024


def dataset(n, p, seed=3, offset=False):
    rng = np.random.default_rng(seed)
    X = np.empty((n, p))
    rng.standard_normal(out=X)
    X *= rng.uniform(0.5, 2.0, size=p)
    y = X[:, :5] @ np.array([1.0, -0.8, 0.6, 0.4, -0.3]) + 2.0 * rng.standard_normal(n)
    if offset:
        X[:, 1] += 1e5  # mean/scale far above 1000: the raw-X fit cannot settle a fold
    return X, y


def find_k(X, y, seed=1):
    return call("pls1_find_k_optimal", X=X, y=y, k_max=K_MAX, seed=seed)


def sklearn_loop(X, y):
    from sklearn.cross_decomposition import PLSRegression
    from sklearn.model_selection import KFold, cross_val_score

    return [cross_val_score(PLSRegression(k, scale=True), X, y,
                            cv=KFold(N_FOLDS, shuffle=True), n_jobs=-1).mean()
            for k in range(1, K_MAX + 1)]


def timings(sizes, threads, repeat):
    # Ours first, all of it: scikit-learn's worker processes and their BLAS threads
    # keep cores busy for a while after each of its runs.
    data = {size: dataset(*size) for size in sizes}
    ours, by_threads = {}, {}
    for size, (X, y) in data.items():
        ours[size] = median_of_runs(lambda: find_k(X, y), repeat)
        by_threads[size] = [with_threads(t, lambda: median_of_runs(lambda: find_k(X, y), repeat))
                            for t in threads]
    theirs = {size: median_of_runs(lambda: sklearn_loop(*data[size]), max(1, repeat // 2))
              for size in sizes}

    print(f"\n== pls1_find_k_optimal (r2_se, k_max = {K_MAX}, {N_FOLDS} folds) against "
          "scikit-learn's cross_val_score loop over k = 1..10 (n_jobs=-1)")
    print(f"{'size':>12} {'ours s':>9} {'sklearn s':>10} {'ratio':>7}   k_star")
    for (n, p), (X, y) in data.items():
        print(f"{n:>6} x {p:<5} {ours[n, p]:9.3f} {theirs[n, p]:10.2f} "
              f"{theirs[n, p] / ours[n, p]:7.1f}   {find_k(X, y)['k_star']}")

    print(f"\n== pls1_find_k_optimal by VEXLOR_NUM_THREADS ({load()})")
    print(f"{'size':>12} " + " ".join(f"{t:>8}T s {'x':>5}" for t in threads))
    for n, p in sizes:
        times = by_threads[n, p]
        print(f"{n:>6} x {p:<5} " + " ".join(f"{s:10.3f} {times[0] / s:5.2f}" for s in times))


# Builds the data in place (no temporary raises the peak), loads the libraries and
# starts the pool's threads with a small search, then prints the growth of the peak
# resident size during one search of the whole data above the resident size before
# it. The peak is the kernel's high-water mark of this process image (VmHWM), reset
# just before the search; getrusage's maximum would also count the parent's memory
# that the child held between fork and exec.
CHILD = textwrap.dedent("""
    import json, sys
    import numpy as np
    sys.path[:0] = sys.argv[4:]
    from bench_find_k import dataset, find_k

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024

    n, p, offset = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "offset"
    X, y = dataset(n, p, offset=offset)
    find_k(X[:2000, :200], y[:2000])
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start = status("VmRSS")
    k_star = find_k(X, y)["k_star"]
    print(json.dumps({"inputs": X.nbytes + y.nbytes, "start": start,
                      "growth": status("VmHWM") - start, "k_star": k_star}))
""")


def round_up8(x):
    return (x + 7) // 8 * 8


def fold_estimates(n, p):
    """The byte estimates that size the batches: one first-pass and one refilled fold
    (unweighted)."""
    v = N_FOLDS
    sizes = [n // v + (1 if i < n % v else 0) for i in range(v)]
    k = max(1, min(K_MAX, n - v - 2))
    r = round_up8(p)
    row_block = 8 if 8 * p > 2 * MIB else max(8, (2 * MIB // (8 * p)) // 8 * 8)
    fit = 40 * r * k + 32 * r + 8 * r * (k + 2) + 8 * p * round_up8(min(max(sizes), row_block))
    fold = max(8 * round_up8(n - m) * p + 8 * round_up8(m) * p for m in sizes)
    return fit, fit + fold


def memory(n, p):
    first, refill = fold_estimates(n, p)
    print(f"\n== peak resident growth of one search, {n} x {p} ({load()})")
    print(f"   estimates: first-pass fold {first / MIB:.1f} MiB, refilled fold "
          f"{refill / MIB:.1f} MiB; inputs {(n * p + n) * 8 / MIB:.1f} MiB (allocated before)")
    print(f"{'design':>8} {'budget':>8} {'growth MiB':>11} {'bound MiB':>10}")
    here = os.path.dirname(os.path.abspath(__file__))
    for design in ("plain", "offset"):
        for budget in ("64M", None):
            env = dict(os.environ)
            env.pop("VEXLOR_MEMORY_BUDGET", None)
            if budget:
                env["VEXLOR_MEMORY_BUDGET"] = budget
            run = subprocess.run(
                [sys.executable, "-c", CHILD, str(n), str(p), design, here,
                 os.path.dirname(vx.__file__)],
                capture_output=True, text=True, env=env, cwd=here, timeout=600)
            if run.returncode != 0:
                print(run.stderr)
                continue
            m = json.loads(run.stdout)
            # The bound of a 64M budget; the default budget (2 GiB) bounds nothing here.
            bound = max(64 * MIB, refill if design == "offset" else first) if budget else None
            print(f"{design:>8} {budget or 'default':>8} {m['growth'] / MIB:11.1f} "
                  f"{'' if bound is None else f'{bound / MIB:10.1f}'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", default="2000x500,10000x1000")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--no-memory", action="store_true")
    args = ap.parse_args()
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
    threads = [int(t) for t in args.threads.split(",")]
    print(load())
    timings(sizes, threads, args.repeat)
    if not args.no_memory:
        memory(*max(sizes))
    print("\n" + load())


if __name__ == "__main__":
    main()
