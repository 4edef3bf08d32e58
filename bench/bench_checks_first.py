#!/usr/bin/env python3
"""What the checks made before any copy cost a valid call, against an older
build timed in the same run.

A call that copies, converts or reads in place more than a mebibyte of an
array is checked on its array headers first, reading the values its checks
need (X's NaN scan, the weights' summary) where the caller holds them; the
core then runs as before. This times valid calls on large arrays with the
build on PYTHONPATH (or --new) and with --old, alternating them round by
round, each call in a fresh process (the best of --repeat calls there), and
prints the medians and their ratio new/old. A few minutes.

Usage:
    python3 bench/bench_checks_first.py --old <old build>/python --new build/bench/python
    python3 bench/bench_checks_first.py --old ... --new ... --rounds 7 --cases fit_c,fit_f

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys

# name: (setup, call) run in a fresh process; X is 10^6 x 50 (400 MB of float64).
CASES = {
    "fit_c": ("X = rng.normal(size=(N, 50)); y = X[:, 0] + rng.normal(size=N)",
              "call('pls1_fit', X=X, y=y, k=3)"),
    "fit_f": ("X = np.asfortranarray(rng.normal(size=(N, 50))); y = X[:, 0] + rng.normal(size=N)",
              "call('pls1_fit', X=X, y=y, k=3)"),
    "fit_f32": ("X = rng.normal(size=(N, 50)).astype(np.float32); y = X[:, 0] + rng.normal(size=N)",
                "call('pls1_fit', X=X, y=y, k=3)"),
    "fit_weights": ("X = rng.normal(size=(N, 50)); y = X[:, 0] + rng.normal(size=N); "
                    "w = rng.lognormal(size=N)",
                    "call('pls1_fit', X=X, y=y, k=3, weights=w)"),
    "score": ("X = rng.normal(size=(N // 5, 50)); y = X[:, 0] + rng.normal(size=N // 5)",
              "call('pls1_confirmatory_test', X=X, y=y, k=1, test_method='score')"),
    "find_k_bic": ("X = rng.normal(size=(N // 5, 50)); y = X[:, 0] + rng.normal(size=N // 5)",
                   "call('pls1_find_k_optimal', X=X, y=y, k_max=3, selector='bic')"),
    # A C-ordered matrix other than X and X_new is copied: checked first.
    "pls3_c": ("X = rng.normal(size=(N, 50)); Y = X[:, :8] + rng.normal(size=(N, 8))",
               "call('pls3_fit', X=X, Y=Y, k=2)"),
    "pls3_f": ("X = np.asfortranarray(rng.normal(size=(N, 50))); "
               "Y = np.asfortranarray(X[:, :8] + rng.normal(size=(N, 8)))",
               "call('pls3_fit', X=X, Y=Y, k=2)"),
    "predict_c": ("X = rng.normal(size=(N, 50)); "
                  "m = call('pls1_fit', X=X[:1000], y=X[:1000, 0], k=3)[0]",
                  "call('pls1_predict', model=m, X_new=X)"),
    "predict_f": ("X = np.asfortranarray(rng.normal(size=(N, 50))); "
                  "m = call('pls1_fit', X=X[:1000], y=X[:1000, 0], k=3)[0]",
                  "call('pls1_predict', model=m, X_new=X)"),
    "transform_c": ("X = rng.normal(size=(N, 50)); Y = X[:, :8] + rng.normal(size=(N, 8)); "
                    "m = call('pls3_fit', X=X[:1000], Y=Y[:1000], k=2)[0]",
                    "call('pls3_transform', model=m, X_new=X, Y_new=Y, which='both')"),
    "perm_alpha_c": ("Z = rng.normal(size=(3000, 300)); Z -= Z.mean(0); Z /= Z.std(0); "
                     "G = Z @ Z.T; Y = rng.normal(size=(3000, 1))",
                     "call('pls1_perm_alpha', gram=G, Y=Y, n_features=300)"),
    "y_int_list": ("X = rng.normal(size=(N, 50)); y = [int(v) for v in 10 * X[:, 0]]",
                   "call('pls1_fit', X=X, y=y, k=3)"),
}

RUNNER = """
import sys, time
sys.path.insert(0, {path!r})
import numpy as np, _vexlor
def call(name, **a):
    return _vexlor.call(name, a, lambda t, f: f)
N = 10**6
rng = np.random.default_rng(0)
{setup}
best = float('inf')
for _ in range({repeat}):
    t = time.perf_counter()
    {call}
    best = min(best, time.perf_counter() - t)
print(best)
"""


def time_case(path, case, repeat):
    setup, call = CASES[case]
    code = RUNNER.format(path=path, setup=setup, call=call, repeat=repeat)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--old", required=True, help="directory holding the older _vexlor module")
    ap.add_argument("--new", default="", help="directory holding the newer module")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cases", default=",".join(CASES))
    args = ap.parse_args()
    print(f"{'case':12s} {'old s':>8s} {'new s':>8s} {'new/old':>8s}  (medians of {args.rounds} rounds)")
    for case in args.cases.split(","):
        old, new = [], []
        for _ in range(args.rounds):
            old.append(time_case(args.old, case, args.repeat))
            new.append(time_case(args.new, case, args.repeat))
        ratios = [n / o for n, o in zip(new, old)]
        print(f"{case:12s} {statistics.median(old):8.4f} {statistics.median(new):8.4f} "
              f"{statistics.median(ratios):8.3f}  (ratios {min(ratios):.3f} to {max(ratios):.3f})")


if __name__ == "__main__":
    main()
