#!/usr/bin/env python3
"""Cost of the permutation null of the PLS1 coefficients, as a multiple of one
PLS1 fit of the same data in the same run.

For n x p = 2000 x 500 and 10000 x 1000 (and, with --dual-size, one shape
where the route rule picks the dual route), k = 1 and 2, n_perm = 1000:

  call   pls1_perm_null through _vexlor.call (the route the rule picks), over
         the median pls1_fit of the same data through _vexlor.call;
  route  the permutation phase alone on each route (route state, sub-seeds,
         the permutations, the summary), over the median fit of the same data
         in the same process: the C++ driver bench/perm_null_routes, since a
         caller of the module cannot pick the route. A fast route is left out
         where the rule never takes it: the dual route above n = 4000 (its
         n x n matrix is 800 MB at n = 10000), the Gram route above p = 4000;
  sklearn the same null computed the obvious way: scikit-learn's
         PLSRegression(scale=True) fitted on permuted y, timed over --sk-fits
         fits and scaled to 1000 (the line says how many were timed).

The machine's load average is printed first and last: other work on the
machine slows every figure, the ratios less than the times.

Build (module and driver into build/bench):
    cmake -S . -B build/bench -G Ninja -DVEXLOR_BUILD_TESTS=OFF -DVEXLOR_BUILD_BENCH=ON
    cmake --build build/bench --target _vexlor perm_null_routes
    python3 bench/bench_perm_null.py [--sizes 2000x500] [--ks 1] [--sk-fits 20]

VEXLOR_NUM_THREADS limits the threads of both, as for any call.
This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import time

import numpy as np

from bench_util import REPO, call, load, median_time

BUILD = REPO / "build" / "bench"

try:
    from sklearn.cross_decomposition import PLSRegression
except ImportError:
    PLSRegression = None

N_PERM = 1000
ROUTE_NAMES = {1: "explicit", 2: "dual", 3: "gram"}


def data(n, p, seed=20240611):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    y = X[:, :5].sum(axis=1) + rng.standard_normal(n)
    return X, y


def through_call(X, y, k):
    fit, _ = median_time(lambda: call("pls1_fit", X=X, y=y, k=k), 1.0, 15)
    perm, _ = median_time(lambda: call("pls1_perm_null", X=X, y=y, k=k, n_perm=N_PERM, seed=1),
                          10.0, 3)
    return fit, perm


def per_route(n, p, k):
    driver = BUILD / "perm_null_routes"
    if not driver.exists():
        return None
    # Each fast route where the rule could pick it: the Gram route holds a
    # p x p matrix, the dual route an n x n one.
    routes = ["explicit"] + (["gram"] if p <= 4000 else []) + (["dual"] if n <= 4000 else [])
    out = subprocess.run([str(driver), str(n), str(p), str(k), str(N_PERM), ",".join(routes), "3"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def sklearn_null(X, y, k, fits):
    if PLSRegression is None:
        return None
    rng = np.random.default_rng(1)
    t = time.perf_counter()
    for _ in range(fits):
        PLSRegression(n_components=k, scale=True).fit(X, y[rng.permutation(len(y))])
    return (time.perf_counter() - t) * N_PERM / fits


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="2000x500,10000x1000")
    parser.add_argument("--ks", default="1,2")
    parser.add_argument("--sk-fits", type=int, default=20,
                        help="scikit-learn fits timed per case (scaled to 1000)")
    parser.add_argument("--dual-size", default="300x20000",
                        help="an extra shape on which the rule picks the dual route ('' for none)")
    args = parser.parse_args()
    sizes = [tuple(map(int, s.split("x"))) for s in args.sizes.split(",") if s]
    if args.dual_size:
        sizes.append(tuple(map(int, args.dual_size.split("x"))))
    ks = [int(k) for k in args.ks.split(",")]

    print(f"{load()} at start; VEXLOR_NUM_THREADS="
          f"{os.environ.get('VEXLOR_NUM_THREADS', '(unset)')}; {os.cpu_count()} processors")
    print(f"n_perm = {N_PERM}; times in seconds; 'x fit' = time / one fit of the same data")
    for n, p in sizes:
        X, y = data(n, p)
        for k in ks:
            fit, perm = through_call(X, y, k)
            print(f"\n{n} x {p}, k = {k}: pls1_fit {fit:.4f}")
            print(f"  call    pls1_perm_null        {perm:9.3f}   {perm / fit:8.1f} x fit")
            routes = per_route(n, p, k)
            if routes:
                chosen = ROUTE_NAMES[routes["chosen"]]
                print(f"  routes  (driver fit {routes['fit']:.4f}; the rule picks {chosen})")
                for name, t in routes["routes"].items():
                    print(f"          {name:<9} perms only {t:9.3f}   {t / routes['fit']:8.1f} x fit"
                          f"   {1e3 * t / N_PERM:7.3f} ms a permutation")
            sk = sklearn_null(X, y, k, args.sk_fits)
            if sk is not None:
                print(f"  sklearn 1000 fits on permuted y {sk:9.3f}   {sk / fit:8.1f} x fit"
                      f"   ({args.sk_fits} timed)   ours is {sk / perm:.1f} x faster")
    print(f"\n{load()} at end")


if __name__ == "__main__":
    main()
