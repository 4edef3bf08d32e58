#!/usr/bin/env python3
"""Timings of pls1_confirmatory_test against one pls1_fit of the same data.

Part 1 times, on the same X and y (C-ordered, with and without observation weights), the
default test (test_method='auto', k = 1) and one pls1_fit at k = 1, and prints the test's
time as a multiple of the fit's (goal: at most 40 at 10000 x 1000). It also times the
pieces of the default test: the split_nb gate alone (split_nb_gate) and the split_nb route
(which computes the gate's stable rank too, so route minus gate is the splits' own cost),
and the noise of the fit's and the test's medians: the spread (max - min) / median of
their repeats, in percent.

Part 2 times the split routes under VEXLOR_NUM_THREADS = 1, 2, 4 and 8 and prints each
time with its speed-up over one thread: split_nb (50 splits, forced past its gate) and
split_exact's no-refit route (k = 1, 50 splits, n_perm permutations).

The machine's load average is printed at the start and at the end: other work on the
machine inflates every figure, and most of all the speed-ups at 8 threads.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    cmake -S . -B build/bench -G Ninja -DVEXLOR_BUILD_TESTS=OFF
    cmake --build build/bench --target _vexlor
    python3 bench/bench_confirmatory.py                 # about two minutes
    python3 bench/bench_confirmatory.py --size 2000x200 --threads 1,8 --repeat 2
    python3 bench/bench_confirmatory.py --parts 1 --repeat 9   # the ratio alone

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import os

import numpy as np

from bench_util import call, load, median_of_runs, median_time, spread, with_threads


def dataset(n, p, seed=7):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p) + rng.normal(size=p)
    y = 0.05 * X[:, 0] + rng.normal(size=n)
    w = rng.uniform(0.3, 2.0, size=n)
    return X, y, w


def part1(X, y, w, repeat):
    n, p = X.shape
    print(f"\n== default test (auto, k = 1) against one pls1_fit at k = 1, {n} x {p}, C order")
    print(f"{'weights':8} {'fit s':>8} {'test s':>8} {'test/fit':>9}  route  "
          f"{'gate s':>8} {'split_nb s':>10}  noise fit/test")
    for weights in (None, w):
        fit_t, test_t = [], []
        fit = median_time(lambda: call("pls1_fit", X=X, y=y, k=1, weights=weights), 1e9,
                          3 * repeat, 3 * repeat, times=fit_t)[0]
        result = call("pls1_confirmatory_test", X=X, y=y, weights=weights, seed=1)
        test = median_time(
            lambda: call("pls1_confirmatory_test", X=X, y=y, weights=weights, seed=1), 1e9,
            repeat, repeat, times=test_t)[0]
        gate = median_of_runs(lambda: call("split_nb_gate", X=X, weights=weights), repeat)
        nb = median_of_runs(lambda: call("pls1_confirmatory_test", X=X, y=y, weights=weights,
                                         seed=1, test_method="split_nb",
                                         args={"force": True}), repeat)
        label = "no" if weights is None else "yes"
        print(f"{label:8} {fit:8.4f} {test:8.3f} {test / fit:9.1f}  "
              f"{result['test_method']:6} {gate:8.3f} {nb:10.3f}  "
              f"{spread(fit_t):3.0f}%/{spread(test_t):3.0f}%"
              f"  (goal test/fit <= 40: {'met' if test / fit <= 40 else 'NOT met'})")


def part2(X, y, Xe, ye, n_perm, thread_counts, repeat):
    print("\n== split routes by thread count (VEXLOR_NUM_THREADS)")
    routes = [
        (f"split_nb {X.shape[0]}x{X.shape[1]}, 50 splits",
         lambda: call("pls1_confirmatory_test", X=X, y=y, seed=3, test_method="split_nb",
                      args={"force": True})),
        (f"split_exact {Xe.shape[0]}x{Xe.shape[1]}, 50 splits, n_perm {n_perm}",
         lambda: call("pls1_confirmatory_test", X=Xe, y=ye, seed=3, test_method="split_exact",
                      args={"n_perm": n_perm})),
    ]
    for label, fn in routes:
        print(label)
        base = None
        for threads in thread_counts:
            t = with_threads(threads, lambda: median_of_runs(fn, repeat))
            base = base or t
            print(f"  {threads:2d} threads {t:8.3f} s  speed-up {base / t:5.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="10000x1000", help="n x p of part 1 and split_nb")
    parser.add_argument("--exact-size", default="2000x200", help="n x p of split_exact")
    parser.add_argument("--n-perm", type=int, default=1000)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--parts", default="1,2", help="which parts to run: 1, 2 or 1,2")
    args = parser.parse_args()
    parts = {int(v) for v in args.parts.split(",")}
    n, p = (int(v) for v in args.size.split("x"))
    ne, pe = (int(v) for v in args.exact_size.split("x"))
    thread_counts = [int(v) for v in args.threads.split(",")]

    print(f"{os.cpu_count()} processors; {load()}")
    X, y, w = dataset(n, p)
    Xe, ye, _ = dataset(ne, pe, seed=8)
    if 1 in parts:
        part1(X, y, w, args.repeat)
    if 2 in parts:
        part2(X, y, Xe, ye, args.n_perm, thread_counts, args.repeat)
    print(f"\n{load()}")


if __name__ == "__main__":
    main()
