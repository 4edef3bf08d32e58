#!/usr/bin/env python3
"""Timings of pls3_confirmatory_test against one pls3_fit of the same blocks.

For a tall design (split_exact on its direct route) and a wide one (split_exact on the
kernels of the training rows), times one pls3_fit at k = 1, the split_nb test (50 splits,
forced past its gate) and the split_exact test (50 splits, n_perm permutations), and
prints each test's time as a multiple of the fit's, under VEXLOR_NUM_THREADS = each of
--threads with the speed-up over the first.

The machine's load average is printed at the start and at the end: other work on the
machine inflates every figure, and most of all the speed-ups at 8 threads.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    cmake -S . -B build/bench -G Ninja -DVEXLOR_BUILD_TESTS=OFF
    cmake --build build/bench --target _vexlor
    python3 bench/bench_pls3_confirmatory.py              # about a minute
    python3 bench/bench_pls3_confirmatory.py --tall 2000x100x5 --threads 1,8 --n-perm 199

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import os

import numpy as np

from bench_util import call, load, median_of_runs, with_threads


def blocks(n, p, q, seed=7):
    rng = np.random.default_rng(seed)
    t = rng.normal(size=n)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p) + rng.normal(size=p)
    X[:, 0] += 0.3 * t
    Y = rng.normal(size=(n, q)) + 0.3 * np.outer(t, np.linspace(1.0, 0.3, q))
    return X, Y


def design(label, size, n_perm, thread_counts, repeat):
    n, p, q = (int(v) for v in size.split("x"))
    X, Y = blocks(n, p, q)
    print(f"\n== {label}: {n} x {p} and {n} x {q}, 50 splits, n_perm {n_perm}")
    print(f"{'threads':>7} {'fit s':>8} {'split_nb s':>10} {'nb/fit':>7} {'split_exact s':>13} "
          f"{'exact/fit':>9} {'speed-up':>8}")
    base = None
    for threads in thread_counts:
        def timed(**arguments):
            return with_threads(threads, lambda: median_of_runs(
                lambda: call("pls3_confirmatory_test", X=X, Y=Y, seed=3, **arguments), repeat))

        fit = with_threads(threads, lambda: median_of_runs(
            lambda: call("pls3_fit", X=X, Y=Y, k=1), repeat))
        nb = timed(test_method="split_nb", args={"force": True})
        exact = timed(test_method="split_exact", args={"n_perm": n_perm})
        base = base or exact
        print(f"{threads:7d} {fit:8.4f} {nb:10.3f} {nb / fit:7.1f} {exact:13.3f} "
              f"{exact / fit:9.1f} {base / exact:8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tall", default="1000x50x5", help="n x p x q of the direct route")
    parser.add_argument("--wide", default="200x5000x3", help="n x p x q of the kernel route")
    parser.add_argument("--n-perm", type=int, default=1000)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    thread_counts = [int(v) for v in args.threads.split(",")]
    print(f"{os.cpu_count()} processors; {load()}")
    design("tall (direct route)", args.tall, args.n_perm, thread_counts, args.repeat)
    design("wide (kernel route)", args.wide, args.n_perm, thread_counts, args.repeat)
    print(f"\n{load()}")


if __name__ == "__main__":
    main()
