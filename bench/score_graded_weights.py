#!/usr/bin/env python3
"""Accuracy of the score route of pls1_confirmatory_test when half the rows are far lighter
than the rest: the form's entries then span hundreds of orders of magnitude, and its
eigenvalues must hold to a small multiple of eps times its norm however they are graded.

Designs: n in {200, 300, 600}, p in {5, 50}, lognormal(0, 1) weights with half the rows
times 1e-20, 1e-80, 1e-160 or 1e-250 (the first half, or half chosen at random), y =
signal x1 + noise for signal in {0, 0.15, 0.4}: 144 designs. Each p-value is compared with
the exact tail of the n x n form's eigenvalues from LAPACK (the reference of
tests/test_score_e_routes.py: NumPy's eigenvalues, then a numerical inversion of its own).
It prints the largest relative difference per shape and overall.

Usage (the module built into build/bench/python, or on PYTHONPATH; under a minute):
    python3 bench/score_graded_weights.py

Measured on the build that made the reduction's reflections safe from underflow: at most
1.4e-11 over the 144 designs (the reference's own rounding included); the build before it
was up to 175 % off at 300 x 50, the one shape here whose form (of order 300, above 256)
took the reduction on the pool.

This is a measurement, not a test: nothing here is run by the test suite
(tests/test_score_e_routes.py checks eight of these designs).
"""

from __future__ import annotations

import itertools
import sys

import numpy as np

from bench_util import REPO, vx  # noqa: F401  (finds and imports the module)

sys.path.insert(0, str(REPO / "tests"))
from test_score_e_routes import exact_pvalue, score  # noqa: E402


def main():
    worst, by_shape = (0.0, None), {}
    for n, p, light, signal, order in itertools.product(
            (200, 300, 600), (5, 50), (1e-20, 1e-80, 1e-160, 1e-250), (0.0, 0.15, 0.4),
            ("first", "spread")):
        rng = np.random.default_rng(n + p + int(-np.log10(light)) + int(signal * 100))
        X = rng.normal(size=(n, p))
        y = signal * X[:, 0] + rng.normal(size=n)
        w = rng.lognormal(0.0, 1.0, n)
        w[np.arange(n // 2) if order == "first" else rng.permutation(n)[: n // 2]] *= light
        got = score(X, y, w).pvalue
        want = exact_pvalue(X, y, w)[1]
        rel = abs(got / want - 1.0)
        by_shape[(n, p)] = max(by_shape.get((n, p), 0.0), rel)
        if rel > worst[0]:
            worst = (rel, (n, p, light, signal, order, want))
    for (n, p), rel in sorted(by_shape.items()):
        print(f"{n:4d} x {p:2d}  largest relative difference {rel:.2g}")
    rel, (n, p, light, signal, order, want) = worst
    print(f"overall {rel:.2g} at {n} x {p}, light rows x {light:g} ({order}), signal {signal}, "
          f"exact tail {want:.3g}")


if __name__ == "__main__":
    main()
