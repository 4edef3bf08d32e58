#!/usr/bin/env python3
"""Where cross-validation of k meets its limits, measured.

1. Folds and the k searched: on 21 rows, the keys of cv_scores of
   pls1_find_k_optimal (k_max 5) for n_folds from 2 to 21. n_folds is clamped to
   [2, n - 2] and only k <= n - n_folds - 2 is searched (at least k = 1).
2. Averaged against pooled R²: the selectors average the R² of each held-out fold,
   while raw_perm's statistic pools the squared errors of all folds before taking
   one ratio. With few rows per fold the per-fold R² (1 - SSE/SST of two or three
   rows, whose SST can be tiny) breaks down. For 40 rows, k = 1, several n_folds
   and seeds: the mean per-fold R² (cv_scores[1]) and the pooled R² (raw_perm's
   statistic) of the same data.

    python3 bench/cv_limits.py

A measurement, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import os

import numpy as np

from bench_util import call


def data_set(n, p, seed, a=1.0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 3)) @ rng.standard_normal((3, p)) + 0.5 * rng.standard_normal((n, p))
    s = X[:, :5].sum(axis=1)
    y = a * (s - s.mean()) / s.std() + rng.standard_normal(n)
    return X, y


def main():
    print(f"load {os.getloadavg()[0]:.1f}")
    X, y = data_set(21, 10, 3)
    print("| n = 21: n_folds | k searched (keys of cv_scores) |")
    print("|---|---|")
    for folds in (2, 5, 10, 16, 17, 18, 19, 20, 21):
        r = call("pls1_find_k_optimal", X=X, y=y, k_max=5, seed=1, selector="r2_max",
                 args={"n_folds": folds})
        print(f"| {folds} | {sorted(r['cv_scores'])} |")
    print()
    X, y = data_set(40, 10, 4)
    print("| n = 40: n_folds | seeds | mean per-fold R² (cv_scores[1]) | pooled R² (raw_perm) |")
    print("|---|---|---|---|")
    for folds in (2, 5, 10, 20):
        per_fold, pooled = [], []
        for seed in range(1, 11):
            r = call("pls1_find_k_optimal", X=X, y=y, k_max=1, seed=seed, selector="r2_max",
                     args={"n_folds": folds})
            per_fold.append(r["cv_scores"][1])
            t = call("pls1_confirmatory_test", X=X, y=y, k=1, test_method="raw_perm", seed=seed,
                     args={"n_folds": folds, "n_perm": 19})
            pooled.append(t["statistic"])
        print(f"| {folds} | 10 | median {np.median(per_fold):.3f}, min {min(per_fold):.3f} | "
              f"median {np.median(pooled):.3f}, min {min(pooled):.3f} |")
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
