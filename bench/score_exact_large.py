#!/usr/bin/env python3
"""The score route at 200,000 x 50 against an exact reference of its own form.

The design: X normal (columns scaled and shifted), y = signal * x_1 / sd(x_1) + e, weights 1
on 99 % of the rows and 1000 on 1 % (two distinct weights, so the form reduces exactly to
its groups of equal weight). The reference standardises and forms T, G and each group's
[G, w] cross-product in 80-bit long double sums from the float64 data, takes the groups'
factors and the dense form's eigenvalues in 30 digits (mpmath), and inverts the form's
moment generating function by mpmath quadrature on the line through its saddle point.

Measured (python3 bench/score_exact_large.py, then again with PYTHONPATH at a build of
9a0f341): signal 0, exact p = 0.15331403099425561, the route 1.3e-11 relative off
(9a0f341: 1.7e-11); signal 0.02, exact p = 0.12864835384195118, 1.1e-11 off (9a0f341:
9.8e-12). About a minute each, most of it the long double cross-product.

This is a measurement, not a test: nothing here is run by the test suite.
"""
import argparse
import sys

import mpmath
import numpy as np

from bench_util import call

L = np.longdouble


def design(signal):
    n, p = 200000, 50
    rng = np.random.default_rng(1)
    X = rng.standard_normal((n, p)) * rng.uniform(0.5, 2, p) + rng.normal(size=p)
    e = rng.standard_normal(n)
    w = np.where(rng.random(n) < 0.01, 1e3, 1.0)
    return X, signal * X[:, 0] / X[:, 0].std() + e, w


def mp(v):
    """A long double exactly as an mpf (its float64 part and the rest)."""
    hi = float(v)
    return mpmath.mpf(hi) + mpmath.mpf(float(v - L(hi)))


def exact_pvalue(X, y, weights):
    mpmath.mp.dps = 30
    n, p = X.shape
    w = weights.astype(L)
    w = w * L(n) / w.sum()

    def standardised(c):
        m = (w * c).sum() / L(n)
        return (c - m) / np.sqrt((w * (c - m) ** 2).sum() / L(n))

    xs = np.column_stack([standardised(X[:, j].astype(L)) for j in range(p)])
    ys = standardised(y.astype(L))
    u = (w[:, None] * xs * ys[:, None]).sum(axis=0)
    tau = (u * u).sum() / L(n)
    U = np.concatenate([w[:, None] * xs, (np.sqrt(tau / L(n)) * w)[:, None]], axis=1)
    tau_m = mp(tau)
    rows, row_w, lam, mult = [], [], [], []
    for g in np.unique(weights):
        idx = np.flatnonzero(weights == g)
        gram = U[idx].T @ U[idx]
        mu, V = mpmath.eigsy(mpmath.matrix([[mp(gram[a, b]) for b in range(p + 1)] for a in range(p + 1)]))
        wg = mp(w[idx[0]])
        for k in range(p + 1):
            rows.append([mpmath.sqrt(max(mu[k], 0)) * V[a, k] for a in range(p + 1)])
            row_w.append(wg)
        lam.append(-tau_m * wg)  # the group's directions orthogonal to its rows of U
        mult.append(len(idx) - (p + 1))
    R = mpmath.matrix(rows)
    dense = R * R.T
    for i in range(len(rows)):
        dense[i, i] -= tau_m * row_w[i]
    lam = list(mpmath.eigsy(dense, eigvals_only=True)) + lam
    mult = [1] * len(rows) + mult
    # The smaller side by inversion on the line through the saddle point, found by bisection.
    sign = 1 if sum(m * v for v, m in zip(lam, mult)) <= 0 else -1
    lam = [sign * v for v in lam]
    end = 1 / (2 * max(lam))
    K = lambda s: -sum(m * mpmath.log(1 - 2 * s * v) for v, m in zip(lam, mult)) / 2
    K1 = lambda s: sum(m * v / (1 - 2 * s * v) for v, m in zip(lam, mult))
    at = lambda x: end / (1 + mpmath.exp(-x))
    lo, hi = mpmath.mpf(-60), mpmath.mpf(60)
    for _ in range(80):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if at(mid) * K1(at(mid)) < 1 else (lo, mid)
    c = at((lo + hi) / 2)
    k0 = K(c)
    f = lambda t: mpmath.re(mpmath.exp(K(c + 1j * t) - k0) / (c + 1j * t))
    tail = mpmath.exp(k0) * mpmath.quad(f, [0, c / 10, c, 10 * c, 100 * c, mpmath.inf]) / mpmath.pi
    return tail if sign == 1 else 1 - tail


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--signals", default="0,0.02")
    args = parser.parse_args()
    for signal in (float(s) for s in args.signals.split(",")):
        X, y, w = design(signal)
        got = call("pls1_confirmatory_test", X=X, y=y, weights=w, test_method="score")["pvalue"]
        want = exact_pvalue(X, y, w)
        print(f"signal {signal}: p {got!r}, exact {mpmath.nstr(want, 20)}, "
              f"relative difference {float(abs(got / want - 1)):.2g}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
