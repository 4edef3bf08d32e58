#!/usr/bin/env python3
"""Timings of the raw_perm route of pls1_confirmatory_test against scikit-learn's
permutation test of the same cross-validated score, in the same run.

For n x p = 2000 x 500 and 10000 x 1000 and k = 1 and 3, with 5 folds and n_perm = 199:

  raw_perm  pls1_confirmatory_test(test_method='raw_perm', args={'n_perm': 199,
            'n_folds': 5}) through _vexlor.call, at VEXLOR_NUM_THREADS = 1, 2, 4, 8 and
            with no limit. All four shapes take the Gram-form path (k = 1 leaves the dual
            path to training parts smaller than C p / (C + p));
  sklearn   permutation_test_score(PLSRegression(k, scale=True), X, y, cv=KFold(5),
            n_permutations=199, n_jobs=-1). With --reference-perms N it runs N
            permutations instead and scales the time by 200 / (N + 1) (every permutation
            and the observed score cost one cross-validation); the line says so.

Each line gives the median time of raw_perm and the sklearn time over it. The machine's
load average is printed first and last: other work on the machine slows every figure, and
the speed-ups at 8 threads most of all.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    cmake -S . -B build/bench -G Ninja -DVEXLOR_BUILD_TESTS=OFF
    cmake --build build/bench --target _vexlor
    python3 bench/bench_raw_perm.py                        # about half an hour, most in sklearn
    python3 bench/bench_raw_perm.py --sizes 2000x500 --reference-perms 19

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

from bench_util import call, load, median_time, with_threads

N_PERM = 199
N_FOLDS = 5
THREADS = ("1", "2", "4", "8", None)


def dataset(n, p, seed=7):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p) + rng.normal(size=p)
    y = 0.05 * X[:, 0] - 0.03 * X[:, 1] + rng.normal(size=n)
    return X, y


def raw_perm_time(X, y, k, threads, repeat):
    fn = lambda: call("pls1_confirmatory_test", X=X, y=y, k=k, test_method="raw_perm",
                      args={"n_perm": N_PERM, "n_folds": N_FOLDS}, seed=1)
    return with_threads(threads, lambda: median_time(fn, budget=20.0, max_repeats=repeat,
                                                     min_repeats=1)[0])


def sklearn_time(X, y, k, perms):
    from sklearn.cross_decomposition import PLSRegression
    from sklearn.model_selection import KFold, permutation_test_score

    t0 = time.perf_counter()
    permutation_test_score(PLSRegression(k, scale=True), X, y, cv=KFold(N_FOLDS),
                           n_permutations=perms, n_jobs=-1)
    return (time.perf_counter() - t0) * (N_PERM + 1) / (perms + 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="2000x500,10000x1000")
    parser.add_argument("--ks", default="1,3")
    parser.add_argument("--repeat", type=int, default=3, help="raw_perm runs per figure")
    parser.add_argument("--reference-perms", type=int, default=N_PERM,
                        help="permutations sklearn runs (its time scaled to 199)")
    opts = parser.parse_args()

    print(load(), f"; {os.cpu_count()} processors")
    for size in opts.sizes.split(","):
        n, p = map(int, size.split("x"))
        X, y = dataset(n, p)
        for k in map(int, opts.ks.split(",")):
            print(f"\n== {n} x {p}, k = {k}, {N_FOLDS} folds, n_perm = {N_PERM}")
            times = {t: raw_perm_time(X, y, k, t, opts.repeat) for t in THREADS}
            scaled = "" if opts.reference_perms == N_PERM else (
                f" (ran {opts.reference_perms} permutations, scaled to {N_PERM})")
            sk = sklearn_time(X, y, k, opts.reference_perms)
            print(f"sklearn permutation_test_score n_jobs=-1: {sk:9.2f} s{scaled}")
            print(f"{'threads':>8} {'raw_perm s':>11} {'speed-up':>9} {'sklearn/raw_perm':>17}")
            for t in THREADS:
                label = t or "all"
                print(f"{label:>8} {times[t]:11.3f} {times['1'] / times[t]:9.2f} "
                      f"{sk / times[t]:17.1f}")
            print(load())


if __name__ == "__main__":
    main()
