#!/usr/bin/env python3
"""The measured examples quoted in docs/functions.md, one line per example.

Each example is one call of a registry function on random data of a stated size, timed
as the median of a few runs after a warm-up (one run for the long ones). It prints lines
of the form

    pls1_fit | 10000 x 1000, k = 5 | 0.11 s

which the cost notes of docs/functions.md quote as they stand: rerun this script after a
change that moves the speed of a function and copy the new figures into the guide. The
machine's load average is printed at the start and at the end; other work on the machine
inflates every figure.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    python3 bench/doc_costs.py                 # every example, a few minutes on 8 threads
    python3 bench/doc_costs.py --only pls1_fit,rotate
    python3 bench/doc_costs.py --long          # adds split_exact at k = 3 on 200 x 5000 and
                                               # the default test on 131072 x 1 (minutes)

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import os

import numpy as np

from bench_util import call, median_of_runs


def data(n, p, seed=0, signal=True):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    y = rng.standard_normal(n)
    if signal:
        y += X[:, :5].sum(axis=1) * 0.5
    return X, y


def blocks(n, p, q, seed=0):
    rng = np.random.default_rng(seed)
    latent = rng.standard_normal((n, 2))
    X = rng.standard_normal((n, p)) + latent @ rng.standard_normal((2, p))
    Y = rng.standard_normal((n, q)) + latent @ rng.standard_normal((2, q))
    return X, Y


def examples(long):
    """(function, size text, callable, repeats) in the order of the guide."""
    out = []
    X, y = data(10000, 1000)
    w = np.random.default_rng(1).uniform(0.5, 1.5, 10000)
    out.append(("preprocess", "10000 x 1000, weights",
                lambda: call("preprocess", X=X, Y=y, weights=w), 3))
    out.append(("pls1_fit", "10000 x 1000, k = 5", lambda: call("pls1_fit", X=X, y=y, k=5), 3))
    model = call("pls1_fit", X=X, y=y, k=5)
    out.append(("pls1_predict", "10000 x 1000 new rows, k = 5",
                lambda: call("pls1_predict", model=model, X_new=X), 3))
    out.append(("spls1_fit", "10000 x 1000, k = 5, keep = 50",
                lambda: call("spls1_fit", X=X, y=y, k=5, keep=50), 3))
    X2, y2 = data(2000, 500)
    out.append(("pls1_find_k_optimal", "2000 x 500, k_max = 10, r2_se",
                lambda: call("pls1_find_k_optimal", X=X2, y=y2, k_max=10, seed=1), 3))
    out.append(("spls1_find_k_optimal", "2000 x 500, k_max = 10, keep = 50",
                lambda: call("spls1_find_k_optimal", X=X2, y=y2, k_max=10, keep=50, seed=1), 3))
    out.append(("pls1_find_k_sequence", "2000 x 500, k_max = 5, auto",
                lambda: call("pls1_find_k_sequence", X=X2, y=y2, k_max=5, seed=1), 3))
    out.append(("spls1_find_k_sequence", "2000 x 500, k_max = 5, keep = 50, auto",
                lambda: call("spls1_find_k_sequence", X=X2, y=y2, k_max=5, keep=50, seed=1), 3))
    out.append(("spls1_find_keep_optimal", "2000 x 500, k = 2",
                lambda: call("spls1_find_keep_optimal", X=X2, y=y2, k=2, seed=1), 3))
    out.append(("pls1_confirmatory_test", "2000 x 500, k = 1, auto",
                lambda: call("pls1_confirmatory_test", X=X2, y=y2, seed=1), 3))
    X3, y3 = data(200, 1000)
    for route in ("raw_perm", "split_nb", "split_exact", "score", "e"):
        out.append(("pls1_confirmatory_test", f"200 x 1000, k = 1, {route}",
                    lambda route=route: call("pls1_confirmatory_test", X=X3, y=y3,
                                             test_method=route, seed=1), 3))
    X4, y4 = data(200, 5000)
    out.append(("pls1_confirmatory_test", "200 x 5000, k = 2, split_exact",
                lambda: call("pls1_confirmatory_test", X=X4, y=y4, k=2,
                             test_method="split_exact", seed=1), 1))
    if long:
        out.append(("pls1_confirmatory_test", "200 x 5000, k = 3, split_exact",
                    lambda: call("pls1_confirmatory_test", X=X4, y=y4, k=3,
                                 test_method="split_exact", seed=1), 1))
    # Long data on one column: the default test runs split_exact at k = 1.
    for n in (8192, 32768) + ((131072,) if long else ()):
        X1, y1 = data(n, 1, signal=False)
        out.append(("pls1_confirmatory_test", f"{n} x 1, k = 1, auto",
                    lambda X1=X1, y1=y1: call("pls1_confirmatory_test", X=X1, y=y1, seed=1), 1))
    if long:
        out.append(("pls1_confirmatory_test", "131072 x 1, k = 1, auto, n_perm = 199",
                    lambda X1=X1, y1=y1: call("pls1_confirmatory_test", X=X1, y=y1,
                                              args={"n_perm": 199}, seed=1), 1))
    X5, y5 = data(500, 100)
    out.append(("pls1_confirmatory_test", "500 x 100, k = 2, auto, ci = True",
                lambda: call("pls1_confirmatory_test", X=X5, y=y5, k=2, ci=True, seed=1), 1))
    out.append(("split_nb_gate", "2000 x 500",
                lambda: call("split_nb_gate", X=X2), 3))
    X6, _ = data(200, 20000)
    out.append(("split_nb_gate", "200 x 20000",
                lambda: call("split_nb_gate", X=X6), 3))
    out.append(("pls1_perm_null", "200 x 1000, k = 2, n_perm = 1000",
                lambda: call("pls1_perm_null", X=X3, y=y3, k=2, seed=1), 3))
    out.append(("pls1_perm_null", "2000 x 500, k = 2, n_perm = 1000",
                lambda: call("pls1_perm_null", X=X2, y=y2, k=2, seed=1), 1))
    Xs = (X3 - X3.mean(axis=0)) / X3.std(axis=0)
    gram = Xs @ Xs.T
    rng = np.random.default_rng(2)
    Yp = np.column_stack([y3] + [rng.permutation(y3) for _ in range(999)])
    out.append(("pls1_perm_alpha", "n = 200, 1000 columns",
                lambda: call("pls1_perm_alpha", gram=gram, Y=Yp, n_features=1000), 3))
    Xb, Yb = blocks(10000, 1000, 20)
    out.append(("pls3_fit", "10000 x 1000 and 10000 x 20, k = 5",
                lambda: call("pls3_fit", X=Xb, Y=Yb, k=5), 3))
    out.append(("spls3_fit", "10000 x 1000 and 10000 x 20, k = 5, keep_X = 50, keep_Y = 5",
                lambda: call("spls3_fit", X=Xb, Y=Yb, k=5, keep_X=50, keep_Y=5), 3))
    m3 = call("pls3_fit", X=Xb, Y=Yb, k=5)
    out.append(("pls3_transform", "10000 new rows of both blocks, k = 5",
                lambda: call("pls3_transform", model=m3, X_new=Xb, Y_new=Yb), 3))
    Xc, Yc = blocks(500, 200, 10)
    out.append(("pls3_confirmatory_test", "500 x 200 and 500 x 10, auto",
                lambda: call("pls3_confirmatory_test", X=Xc, Y=Yc, seed=1), 3))
    out.append(("pls3_confirmatory_test", "500 x 200 and 500 x 10, split_exact",
                lambda: call("pls3_confirmatory_test", X=Xc, Y=Yc, test_method="split_exact",
                             seed=1), 1))
    W = np.random.default_rng(3).standard_normal((1000, 5))
    out.append(("rotate", "1000 x 5 loadings", lambda: call("rotate", model_or_W=W), 3))
    out.append(("pls1_rotation_stability", "500 x 100, k = 3, n_boot = 1000",
                lambda: call("pls1_rotation_stability", X=X5, y=y5, k=3, seed=1), 1))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", default="", help="comma-separated function names")
    ap.add_argument("--long", action="store_true", help="add the examples of several minutes")
    opts = ap.parse_args()
    only = {s for s in opts.only.split(",") if s}
    print(f"VEXLOR_NUM_THREADS={os.environ.get('VEXLOR_NUM_THREADS', 'unset')}, "
          f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}")
    for name, size, fn, repeat in examples(opts.long):
        if only and name not in only:
            continue
        seconds = median_of_runs(fn, repeat)
        print(f"{name} | {size} | {seconds:.3g} s", flush=True)
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
