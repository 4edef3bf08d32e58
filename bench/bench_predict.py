#!/usr/bin/env python3
"""Time of pls1_predict against the rows the model was fitted on.

A prediction reads the model's coefficients and intercept and the new rows:
its cost is O(m p), whatever the training rows n behind the scores T and the
weights that the record also carries. One run fits PLS1 models (k = 5,
weighted, p = 20) on n = 2,000, 200,000 and 2,000,000 rows and times
`_vexlor.call("pls1_predict", ...)` for m = 3 and m = 10,000 new rows, the
model passed back as the dict of its fields. The reference, timed in the
same run, is NumPy's X_new @ beta + intercept on the same rows.

Per case it prints our median time, the reference's, ours/reference, and
ours against the same m at the smallest n (1.0 when the training rows cost
nothing). About ten seconds, most of it the fits.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    cmake -S . -B build/bench -G Ninja -DVEXLOR_BUILD_TESTS=OFF
    cmake --build build/bench --target _vexlor
    python3 bench/bench_predict.py
    python3 bench/bench_predict.py --train 2000,2000000 --new 3

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse

import numpy as np

from bench_util import call, fmt_t, median_time, print_setting, vx


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--train", default="2000,200000,2000000",
                        help="training row counts, comma-separated")
    parser.add_argument("--new", default="3,10000", help="new row counts, comma-separated")
    parser.add_argument("--p", type=int, default=20, help="columns")
    args = parser.parse_args()
    train = [int(s) for s in args.train.split(",")]
    new = [int(s) for s in args.new.split(",")]
    p = args.p

    print_setting(None)
    rng = np.random.default_rng(0)
    print(f"{'n':>9} {'m':>6} {'ours':>8} {'numpy':>8} {'ours/np':>8} {'ours/n0':>8}")
    first = {}
    for n in train:
        X = rng.normal(size=(n, p))
        y = X[:, 0] - 0.5 * X[:, 1] + rng.normal(size=n)
        model = call("pls1_fit", X=X, y=y, k=5, weights=rng.uniform(0.5, 2.0, n))
        for m in new:
            X_new = rng.normal(size=(m, p))

            def ours():
                return vx.call("pls1_predict", {"model": model, "X_new": X_new}, None)

            def reference():
                return X_new @ model["beta"] + model["intercept"]

            t_ours, _ = median_time(ours, budget=0.5, max_repeats=2000)
            t_ref, _ = median_time(reference, budget=0.5, max_repeats=2000)
            first.setdefault(m, t_ours)
            print(f"{n:>9} {m:>6} {fmt_t(t_ours)} {fmt_t(t_ref)} {t_ours / t_ref:8.1f} "
                  f"{t_ours / first[m]:8.2f}")


if __name__ == "__main__":
    main()
