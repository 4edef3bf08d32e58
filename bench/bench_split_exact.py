#!/usr/bin/env python3
"""Timings of split_exact's refit route (k = 2 and 3) against one pls1_fit of the same data.

For each size and k, under VEXLOR_NUM_THREADS = 1, 2, 4 and 8, it times one
pls1_fit at that k (median of a few runs) and one pls1_confirmatory_test with
test_method='split_exact' (one run after a warm-up fit), both in the same run on the same
C-ordered X and y, and prints the test's time as a multiple of the fit's, the same per
refit (the test refits n_splits x (n_perm + 1) response columns), and the speed-up of the
test over one thread. The refit strategy the cost model picks for the sizes is printed with
each case: 1 direct refits, 2 the multi-k dual fit, 3 the Gram-form fit.

The machine's load average is printed at the start and at the end: other work on the
machine inflates every figure, and most of all the speed-ups at 8 threads.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    cmake -S . -B build/bench -G Ninja -DVEXLOR_BUILD_TESTS=OFF
    cmake --build build/bench --target _vexlor
    python3 bench/bench_split_exact.py                    # about ten minutes
    python3 bench/bench_split_exact.py --sizes 2000x500 --threads 1,8 --n-perm 99

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import os
import time

from bench_confirmatory import dataset
from bench_util import call, load, median_of_runs, with_threads


def refit_strategy(n, p, n_perm, k):
    """The cost model's choice for unweighted data without a keep (k >= 2)."""
    m = min(max(n // 2, k + 2), n - 3)
    cols = n_perm + 1
    if k == 2 and 3 <= m <= 4000 and 2 * cols * p > (p + 2 * cols) * m:
        return 2
    if p > 4000 or k > 3 or k > p or (k == 3 and m > 3000 * p):
        return 1
    r = cols * k
    if 2 * r * m > (1.3 * r + 0.33 * m) * p:
        return 3 if (2 * k + 1) * cols * m * p >= 1e8 else 1
    return 1


def one_run(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="2000x500,10000x1000")
    parser.add_argument("--ks", default="2,3")
    parser.add_argument("--n-perm", type=int, default=199)
    parser.add_argument("--n-splits", type=int, default=10)
    parser.add_argument("--threads", default="1,2,4,8")
    args = parser.parse_args()
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
    ks = [int(v) for v in args.ks.split(",")]
    thread_counts = [int(v) for v in args.threads.split(",")]
    refits = args.n_splits * (args.n_perm + 1)

    print(f"{os.cpu_count()} processors; {load()}")
    print(f"split_exact with n_perm {args.n_perm}, n_splits {args.n_splits}: {refits} refits")
    print(f"{'n x p':>11} {'k':>2} {'code':>4} {'threads':>7} {'fit s':>8} {'test s':>8} "
          f"{'test/fit':>9} {'per refit':>9} {'speed-up':>8}")
    for n, p in sizes:
        X, y, _ = dataset(n, p)
        for k in ks:
            code = refit_strategy(n, p, args.n_perm, k)
            base = None
            for threads in thread_counts:
                fit = with_threads(threads, lambda: median_of_runs(
                    lambda: call("pls1_fit", X=X, y=y, k=k), 5))
                test = with_threads(threads, lambda: one_run(lambda: call(
                    "pls1_confirmatory_test", X=X, y=y, k=k, seed=1, test_method="split_exact",
                    args={"n_perm": args.n_perm, "n_splits": args.n_splits})))
                base = base or test
                print(f"{n:>5}x{p:<5} {k:>2} {code:>4} {threads:>7} {fit:8.4f} {test:8.2f} "
                      f"{test / fit:9.0f} {test / fit / refits:9.3f} {base / test:8.2f}",
                      flush=True)
    print(f"\n{load()}")


if __name__ == "__main__":
    main()
