#!/usr/bin/env python3
"""Size and accuracy of the score route of pls1_confirmatory_test under its null.

For each design (the predictors of a data set bundled with scikit-learn, whose columns
are correlated as real data are, or standard normal ones), y is drawn as standard normal
noise --reps times: the null under which every row's response has the same variance.
With --weights lognormal, every data set also gets lognormal(0, 1) weights (drawn once per
design, as a design's weights are fixed). It prints the share of p-values at or below each
level of --alpha (a valid p-value gives the level, within the standard error
sqrt(a (1 - a) / reps)), and, for the first --exact of the data sets, the largest relative
difference from the exact tail of the statistic's quadratic form (every eigenvalue of the
n x n form, then a numerical inversion of NumPy's own, as in tests/test_score_e_routes.py).

Usage (the module built into build/bench/python, or on PYTHONPATH):
    python3 bench/score_size.py                                  # about a minute
    python3 bench/score_size.py --reps 100000 --exact 200        # the guide's table: ~15 min

This is a simulation, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine

from bench_util import call


def real(loader):
    return lambda rng: loader().data


DESIGNS = {
    "diabetes 442 x 10": real(load_diabetes),
    "wine 178 x 13": real(load_wine),
    "breast_cancer 569 x 30": real(load_breast_cancer),
    "normal 60 x 20": lambda rng: rng.standard_normal((60, 20)),
    "normal 200 x 50": lambda rng: rng.standard_normal((200, 50)),
    "normal 40 x 200": lambda rng: rng.standard_normal((40, 200)),
}


def exact_tail(X, y, w):
    """P(e'Ce > 0) of the call's form, from the n x n eigenvalues (see the module text)."""
    n = len(y)
    w = np.ones(n) if w is None else w * n / w.sum()
    mean = w @ X / n
    scale = np.sqrt(w @ (X - mean) ** 2 / n)
    scale[scale == 0] = 1.0
    Xs = (X - mean) / scale
    my = w @ y / n
    ys = (y - my) / np.sqrt(w @ (y - my) ** 2 / n)
    T = np.sum((Xs.T @ (w * ys)) ** 2)
    G = Xs * w[:, None]
    lam = np.linalg.eigvalsh(G @ G.T - (T / n) * (np.diag(w) - np.outer(w, w) / n))
    upper = lam.sum() < 0
    lam = lam if upper else -lam
    hi = 0.5 / lam.max()
    k1 = lambda s: np.sum(lam / (1 - 2 * s * lam))
    lo, up = 0.0, hi
    for _ in range(200):  # the saddle point of e^K(s) / s
        mid = 0.5 * (lo + up)
        lo, up = (mid, up) if mid * k1(mid) < 1 else (lo, mid)
    c = 0.5 * (lo + up)
    k0 = -0.5 * np.sum(np.log1p(-2 * c * lam))
    sigma = 1 / math.sqrt(2 * np.sum((lam / (1 - 2 * c * lam)) ** 2) + 1 / c ** 2)
    v = np.arange(0.0, 40.0, 0.01)
    z = c + 1j * sigma * np.sinh(v)
    values = np.empty(len(v))
    for part in np.array_split(np.arange(len(v)), 40):
        logs = np.log(1 - 2 * np.outer(z[part], lam)).sum(axis=1)
        values[part] = (np.exp(-0.5 * logs - k0) / z[part]).real * sigma * np.cosh(v[part])
    values[0] /= 2
    p = math.exp(k0) * 0.01 * values.sum() / math.pi
    return p if upper else 1 - p


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reps", type=int, default=2000)
    parser.add_argument("--exact", type=int, default=20,
                        help="data sets per line compared with the exact tail")
    parser.add_argument("--alpha", default="0.05,0.01,0.001,0.0001")
    parser.add_argument("--designs", default=",".join(DESIGNS))
    parser.add_argument("--weights", default="none,lognormal")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    alphas = [float(a) for a in args.alpha.split(",")]
    print(f"reps {args.reps}; share of p <= alpha (standard error at alpha: "
          f"sqrt(alpha (1 - alpha) / reps)); max |p / exact - 1| over the first {args.exact}")
    print("| design | weights | " + " | ".join(f"p <= {a:g}" for a in alphas)
          + " | max rel. diff. | ms per call |")
    print("|---|---|" + "---|" * len(alphas) + "---|---|")
    for name in args.designs.split(","):
        for scheme in args.weights.split(","):
            rng = np.random.default_rng(args.seed)
            X = DESIGNS[name](rng)
            n = len(X)
            w = None if scheme == "none" else rng.lognormal(0.0, 1.0, n)
            counts = np.zeros(len(alphas), dtype=int)
            worst = 0.0
            spent = 0.0
            for rep in range(args.reps):
                y = rng.standard_normal(n)
                start = time.perf_counter()
                pvalue = call("pls1_confirmatory_test", X=X, y=y, test_method="score",
                              weights=w)["pvalue"]
                spent += time.perf_counter() - start
                counts += np.array([pvalue <= a for a in alphas])
                if rep < args.exact:
                    worst = max(worst, abs(pvalue / exact_tail(X, y, w) - 1))
            per_call = spent / args.reps * 1e3
            shares = " | ".join(f"{c / args.reps:.5g} ({c})" for c in counts)
            print(f"| {name} | {scheme} | {shares} | {worst:.1e} | {per_call:.2f} |", flush=True)


if __name__ == "__main__":
    main()
