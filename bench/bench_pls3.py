#!/usr/bin/env python3
"""Timings of the two-block fit of _vexlor against scikit-learn.

One run times, on the same data, `_vexlor.call("pls3_fit", ...)` with k = 5
against scikit-learn's PLSSVD(n_components=5, scale=True).fit, for
n x p = 10000 x 1000 with q = 20 and 2000 x 20000 with q = 50, C- and
Fortran-ordered X and Y. It also times spls3_fit (k = 5, keep_X = p/10,
keep_Y = q/2; scikit-learn has no sparse two-block fit) and pls3_transform
of the training rows, and measures one read pass over X in the same run (a
parallel reduction over its buffer), so that each time can be read as a
number of passes over X.

Per case it prints our median time, the peer's, peer/ours (the speed-up,
goal for pls3_fit: at least 10 on all threads, at least 2 on one thread),
our time in read passes of X, and the noise of both medians: the spread
(max - min) / median of their repeats, in percent. plssvd_fit is the same fit
under its other name.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    cmake -S . -B build/bench -G Ninja -DVEXLOR_BUILD_TESTS=OFF
    cmake --build build/bench --target _vexlor
    python3 bench/bench_pls3.py                 # the whole run, about a minute
    python3 bench/bench_pls3.py --sizes 10000x1000x20 --ops pls3_fit
    python3 bench/bench_pls3.py --one-thread    # both sides on one thread

On a machine shared with other work the parallel figures move with the load
(the peer's BLAS threads most of all; see the noise columns); --one-thread
(VEXLOR_NUM_THREADS=1, and the BLAS and OpenMP pools of NumPy, SciPy and
scikit-learn limited to one thread through threadpoolctl) compares the two
on equal terms.

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

from bench_util import (call, fmt_t, median_time, names_in, print_setting, read_bound, spread,
                        threadpool_limits)

try:
    from sklearn.cross_decomposition import PLSSVD
except ImportError:  # the run still gives our times and the read bound
    PLSSVD = None


SIZES = {"10000x1000x20": (10000, 1000, 20), "2000x20000x50": (2000, 20000, 50)}
OPS = ["pls3_fit", "spls3_fit", "pls3_transform"]
K = 5
BUDGET = {"10000x1000x20": 1.5, "2000x20000x50": 3.0}
MAX_REPEATS = 15


def make_data(n, p, q, seed=0):
    """Two blocks that share three latent directions, with columns that need
    centring and scaling."""
    rng = np.random.default_rng(seed)
    latent = rng.standard_normal((n, 3))
    X = latent @ rng.standard_normal((3, p)) + 2.0 * rng.standard_normal((n, p))
    X += rng.uniform(-3.0, 3.0, p)
    X *= rng.uniform(0.5, 4.0, p)
    Y = latent @ rng.standard_normal((3, q)) + rng.standard_normal((n, q))
    Y += rng.uniform(-1.0, 1.0, q)
    return X, Y


def run(sizes, ops, one_thread):
    goals = []
    for size in sizes:
        n, p, q = SIZES[size]
        X_c, Y_c = make_data(n, p, q)
        for order in "CF":
            X = X_c if order == "C" else np.asfortranarray(X_c)
            Y = Y_c if order == "C" else np.asfortranarray(Y_c)
            # One read pass over X on the threads the fit may use.
            one = read_bound(X)[1 if one_thread else 0]
            print(f"# {size} {order}-ordered: X {X.nbytes / 1e6:.0f} MB, one read pass "
                  f"{one * 1e3:.2f} ms", flush=True)
            fit_args = {"X": X, "Y": Y, "k": K}
            model = call("pls3_fit", **fit_args)
            for op in ops:
                peer_name, peer, note = "-", None, ""
                ours_t, peer_t = [], []
                if op == "pls3_fit":
                    ours, reps = median_time(lambda: call("pls3_fit", **fit_args), BUDGET[size],
                                             MAX_REPEATS, times=ours_t)
                    if PLSSVD is None:
                        note = "scikit-learn not installed"
                    else:
                        peer_name = "sklearn PLSSVD"
                        peer, _ = median_time(
                            lambda: PLSSVD(n_components=K, scale=True).fit(X, Y),
                            BUDGET[size], MAX_REPEATS, times=peer_t)
                elif op == "spls3_fit":
                    args = dict(fit_args, keep_X=max(1, p // 10), keep_Y=max(1, q // 2))
                    ours, reps = median_time(lambda: call("spls3_fit", **args), BUDGET[size],
                                             MAX_REPEATS, times=ours_t)
                    note = f"keep_X={args['keep_X']} keep_Y={args['keep_Y']}; no peer"
                else:
                    args = {"model": model, "X_new": X, "Y_new": Y}
                    ours, reps = median_time(lambda: call("pls3_transform", **args),
                                             BUDGET[size], MAX_REPEATS, times=ours_t)
                    peer_name = "numpy (X-m)/s@U"
                    mean, scale, U = model["X_mean"], model["X_scale"], model["U"]
                    peer, _ = median_time(lambda: ((X - mean) / scale) @ U, BUDGET[size],
                                          MAX_REPEATS, times=peer_t)
                    note = "on the calling thread by rule"
                speedup = peer / ours if peer is not None else None
                noise = f"noise {spread(ours_t):3.0f}%" + (
                    f"/{spread(peer_t):3.0f}%" if peer_t else "     ")
                print(f"{op:15s} {size:>14s} {order}  ours {fmt_t(ours)} (x{reps:<2d})  "
                      f"{peer_name:16s} {fmt_t(peer)}  peer/ours "
                      f"{'     -' if speedup is None else f'{speedup:6.1f}'}  "
                      f"read passes {ours / one:5.1f}  {noise}  {note}", flush=True)
                if op == "pls3_fit" and speedup is not None:
                    goals.append((size, order, speedup))
    return goals


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default=",".join(SIZES), help="comma-separated of "
                        + ",".join(SIZES))
    parser.add_argument("--ops", default=",".join(OPS), help="comma-separated of "
                        + ",".join(OPS))
    parser.add_argument("--one-thread", action="store_true",
                        help="VEXLOR_NUM_THREADS=1 and NumPy's BLAS on one thread")
    opts = parser.parse_args()
    if opts.one_thread:
        if threadpool_limits is None:
            parser.error("--one-thread needs threadpoolctl")
        os.environ["VEXLOR_NUM_THREADS"] = "1"
        opts.limits = threadpool_limits(limits=1)  # kept for the whole run
    sizes = names_in(parser, opts.sizes, SIZES, "size")
    ops = names_in(parser, opts.ops, OPS, "op")

    t_start = time.perf_counter()
    print_setting(__import__("sklearn").__version__ if PLSSVD else None)
    goals = run(sizes, ops, opts.one_thread)
    if goals:
        goal = 2 if opts.one_thread else 10
        print(f"\n# Goal: pls3_fit at least {goal} times faster than scikit-learn's PLSSVD.fit"
              + (" on one thread" if opts.one_thread else ""))
        for size, order, speedup in goals:
            print(f"pls3_fit {size} {order}: {speedup:.1f}x "
                  f"({'met' if speedup >= goal else 'NOT met'})")
    print(f"\n# total {time.perf_counter() - t_start:.1f}s; load average now "
          "%.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
