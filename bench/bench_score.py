#!/usr/bin/env python3
"""Timings of the score route of pls1_confirmatory_test, with and without weights.

For each design it times one score call (test_method='score') and, in the same run, the
work a user would do with NumPy towards the same exact p-value: standardise X, form the
predictors' cross-product without weights (p x p, or n x n when p > n) or the n x n form
with weights, and take its eigenvalues (numpy.linalg.eigvalsh, all of NumPy's threads). It prints both
times and their ratio; the route then inverts the form's moment generating function, which
NumPy's eigenvalues alone do not. The designs: 2000 x 500 and 100000 x 50 (where the route
has its cost bounds: unweighted at most four times the scaled chi-square it replaced,
weighted at most twice the saddlepoint it replaced and under 2 s at 100000 x 50), 200 x 50,
and 100000 x 1 with one weight 50 among ones.

The machine's load average is printed at the start and at the end: other work on the
machine inflates every figure.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    python3 bench/bench_score.py                     # about a minute
    python3 bench/bench_score.py --repeat 7 --skip-numpy

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import os

import numpy as np

from bench_util import call, load, median_of_runs

DESIGNS = [(2000, 500), (100000, 50), (200, 50), (100000, 1)]


def dataset(n, p, seed=7):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = 0.02 * X[:, 0] + rng.normal(size=n)
    if p == 1:  # one weight far above the others
        w = np.ones(n)
        w[3] = 50.0
    else:
        w = rng.lognormal(0.0, 1.0, size=n)
    return X, y, w


def numpy_reference(X, w):
    """NumPy's own route to the form's eigenvalues: standardise, form the cross-product
    (the n x n form with weights), and its eigenvalues."""
    n, p = X.shape
    if w is not None and n > 5000:
        return None  # the n x n form does not fit

    def run():
        Xs = (X - X.mean(axis=0)) / X.std(axis=0)
        if w is None:
            return np.linalg.eigvalsh(Xs.T @ Xs if p < n else Xs @ Xs.T)
        u = w * n / w.sum()
        G = Xs * u[:, None]
        return np.linalg.eigvalsh(G @ G.T - np.diag(u) + np.outer(u, u) / n)

    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-numpy", action="store_true")
    args = parser.parse_args()
    print(f"{os.cpu_count()} processors; {load()}")
    print(f"{'design':>12} {'weights':>8} {'score s':>9} {'numpy s':>9} {'ratio':>7}  p")
    for n, p in DESIGNS:
        X, y, w = dataset(n, p)
        for weights in (None, w):
            if p == 1 and weights is None:
                continue
            fn = lambda: call("pls1_confirmatory_test", X=X, y=y, weights=weights,
                              test_method="score")
            t = median_of_runs(fn, args.repeat)
            pvalue = fn()["pvalue"]
            ref = None if args.skip_numpy else numpy_reference(X, weights)
            r = median_of_runs(ref, args.repeat) if ref else float("nan")
            label = "no" if weights is None else "yes"
            print(f"{n:>6} x {p:<4} {label:>8} {t:9.4f} {r:9.4f} {t / r:7.2f}  {pvalue:.4g}",
                  flush=True)
    print(load())


if __name__ == "__main__":
    main()
