#!/usr/bin/env python3
"""What moves with the seed: the spread of each route's p-value, and of the
cross-validated choice of k, over seeds on one fixed small data set.

Each design is one data set with correlated X, as real data have: three latent
factors plus noise (x_ij = f_i . l_j + 0.5 e_ij), y = a s + e with s the sum of the
first five columns rescaled to unit variance and a chosen for a population R² of
about 0.15 (a p-value that can land on either side of 0.05). Every route then runs
with `--seeds` seeds, at its defaults and with the count that should reduce its
spread raised; the table gives the median p, its standard deviation over the seeds,
the range, and the share below 0.05. The last lines give k_star of
pls1_find_k_optimal (k_max 5, r2_se) over the same seeds.

    python3 bench/seed_spread.py                       # about a minute
    python3 bench/seed_spread.py --seeds 30 --designs 20x10,40x30,60x200

A measurement, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import collections
import math
import os
import time

import numpy as np

from bench_util import call

# label, test_method, args
VARIANTS = [
    ("raw_perm", "raw_perm", None),
    ("raw_perm n_perm=5000", "raw_perm", {"n_perm": 5000}),
    ("raw_perm n_folds=10", "raw_perm", {"n_folds": 10}),
    ("split_nb (force)", "split_nb", {"force": True}),
    ("split_nb (force) n_splits=500", "split_nb", {"force": True, "n_splits": 500}),
    ("split_exact", "split_exact", None),
    ("split_exact n_perm=5000", "split_exact", {"n_perm": 5000}),
    ("split_exact n_splits=500", "split_exact", {"n_splits": 500}),
    ("e", "e", None),
    ("score", "score", None),
    ("auto", "auto", None),
]


def data_set(n, p, seed, r2=0.15):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 3)) @ rng.standard_normal((3, p)) + 0.5 * rng.standard_normal((n, p))
    s = X[:, : min(5, p)].sum(axis=1)
    s = (s - s.mean()) / s.std()
    y = math.sqrt(r2 / (1.0 - r2)) * s + rng.standard_normal(n)
    return X, y


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--designs", default="20x10,40x30,60x200")
    ap.add_argument("--seeds", type=int, default=30)
    ap.add_argument("--data-seed", type=int, default=7)
    opts = ap.parse_args()
    seeds = range(1, opts.seeds + 1)
    print(f"designs {opts.designs}; {opts.seeds} seeds; data seed {opts.data_seed}; "
          f"load {os.getloadavg()[0]:.1f}")
    t0 = time.perf_counter()
    print("| design | route | median p | SD over seeds | min – max | share < 0.05 |")
    print("|---|---|---|---|---|---|")
    ks = []
    for d in opts.designs.split(","):
        n, p = (int(v) for v in d.split("x"))
        X, y = data_set(n, p, opts.data_seed)
        for label, method, args in VARIANTS:
            ps, ran = [], set()
            for seed in seeds:
                arguments = {"X": X, "y": y, "test_method": method, "seed": seed}
                if args:
                    arguments["args"] = args
                res = call("pls1_confirmatory_test", **arguments)
                ps.append(res["pvalue"])
                ran.add(res["test_method"])
            ps = np.array(ps)
            name = label if ran == {method} else f"{label} (ran {', '.join(sorted(ran))})"
            print(f"| {n} x {p} | {name} | {np.median(ps):.3f} | {ps.std(ddof=1):.3f} | "
                  f"{ps.min():.3f} – {ps.max():.3f} | {np.mean(ps < 0.05):.2f} |")
        for folds in (5, 10):
            counts = collections.Counter(
                call("pls1_find_k_optimal", X=X, y=y, k_max=5, seed=seed,
                     args={"n_folds": folds})["k_star"] for seed in seeds)
            ks.append((n, p, folds, dict(sorted(counts.items()))))
    print()
    print("| design | n_folds | k_star over the seeds (k: count) |")
    print("|---|---|---|")
    for n, p, folds, counts in ks:
        print(f"| {n} x {p} | {folds} | {counts} |")
    print(f"{time.perf_counter() - t0:.0f} s in all; load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
