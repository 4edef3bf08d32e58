#!/usr/bin/env python3
"""Timings of the fitting family of _vexlor against scikit-learn and NumPy.

One run times, on the same data, `_vexlor.call` for preprocess, pls1_fit
(k = 1 and 5), spls1_fit and pls1_predict against scikit-learn's
PLSRegression(scale=True).fit / .predict and NumPy's weighted moments, for
n x p = 1000 x 100, 10000 x 1000 and 2000 x 20000, C- and Fortran-ordered X,
with and without observation weights; pls1_predict also against NumPy
limited to one thread (threadpoolctl), since our prediction runs on the
calling thread by rule. It also measures the machine's read
bound on each X in the same run: a plain reduction over the buffer, both in
parallel (NumPy releases the GIL inside the sum, so a thread per core reads
its own slice) and on one thread, best of several; the faster of the two is
one read pass.

Per case it prints our median time, the peer's, peer/ours (the speed-up),
our time in read passes of X (ours / one read pass) and as a multiple of
(read passes the algorithm needs x one read pass). Under --threads 1 one
read pass is the one-thread read. The pass counts are those of the algorithm as built:
  pls1_fit, spls1_fit  2 + k   C order (column moments, X'y, then one pass
                               per component: each row gives its score and
                               at once its share of X't)
                       2 + 2k  F order (X r, then X't, per component)
  pls1_predict         1       (X beta; X is scanned for NaN and infinity
                               only when a prediction is not finite)
  preprocess           6       (finiteness scan, moments, read X and write
                               X_std, one copy of X_std into C order for
                               Python: a write counted as one pass)

Usage (the module built into build/bench/python, or on PYTHONPATH):
    python3 bench/bench_fit.py            # the whole run, under 3 minutes
    python3 bench/bench_fit.py --sizes 1000x100 --ops pls1_fit_k5
    # before/after of one case on one thread, without the peers:
    python3 bench/bench_fit.py --sizes 10000x1000 --ops pls1_fit_k5 --orders C \
        --threads 1 --no-peers

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings

import numpy as np

from bench_util import (call, fmt_t, median_time, names_in, print_setting, read_bound,
                        threadpool_limits)

try:
    from sklearn.cross_decomposition import PLSRegression
except ImportError:  # the run still gives our times and the read bound
    PLSRegression = None


# ---------------------------------------------------------------- peers


def numpy_preprocess(X, y, w):
    """The arithmetic of preprocess: weighted means, population standard
    deviations (divisor sum of weights) and the standardised X and y."""
    if w is None:
        xm = X.mean(axis=0)
        xs = X.std(axis=0)
        ym = y.mean()
        ys = y.std()
    else:
        wn = w * (len(w) / w.sum())
        xm = np.average(X, axis=0, weights=wn)
        xs = np.sqrt(np.average((X - xm) ** 2, axis=0, weights=wn))
        ym = np.average(y, weights=wn)
        ys = np.sqrt(np.average((y - ym) ** 2, weights=wn))
    return (X - xm) / xs, xm, xs, (y - ym) / ys


def sklearn_fit(X, y, k):
    model = PLSRegression(n_components=k, scale=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(X, y)
    return model


# ---------------------------------------------------------------- cases

SIZES = {"1000x100": (1000, 100), "10000x1000": (10000, 1000), "2000x20000": (2000, 20000)}
OPS = ["preprocess", "pls1_fit_k1", "pls1_fit_k5", "spls1_fit", "pls1_predict"]
PASSES = {"preprocess": 6, "pls1_predict": 1}
FIT_K = {"pls1_fit_k1": 1, "pls1_fit_k5": 5, "spls1_fit": 5}


def passes_of(op, order):
    if op in FIT_K:
        k = FIT_K[op]
        return 2 + k if order == "C" else 2 + 2 * k
    return PASSES[op]

# (size, order, NumPy one-thread time / ours) per pls1_predict case.
ONE_THREAD_PREDICT = []

# Seconds per timed series. The big cases get a few repeats only.
BUDGET = {"1000x100": 0.4, "10000x1000": 1.0, "2000x20000": 1.2}
MAX_REPEATS = {"1000x100": 25, "10000x1000": 15, "2000x20000": 7}
# A scikit-learn fit slower than this is timed once and reported as such.
SKLEARN_MAX_SINGLE = 20.0


def make_data(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    X += rng.uniform(-3.0, 3.0, p)  # columns that need centring
    X *= rng.uniform(0.5, 4.0, p)  # and scaling
    b = np.zeros(p)
    active = min(p, 20)
    b[:active] = rng.standard_normal(active)
    y = X @ b + rng.standard_normal(n)
    w = rng.uniform(0.5, 2.0, n)
    return X, y, w


def fmt_r(r):
    return "     -" if r is None else f"{r:6.2f}"


class Report:
    def __init__(self, total_cases):
        self.total = total_cases
        self.done = 0
        self.rows = []

    def progress(self, text):
        self.done += 1
        print(f"[{self.done:2d}/{self.total}] {text} ...", file=sys.stderr, flush=True)

    def row(self, size, order, weighted, op, ours, reps, peer_name, peer, bound, note=""):
        passes = passes_of(op, order)
        reads = ours / bound if ours is not None else None
        mult = ours / (passes * bound) if ours is not None else None
        speedup = peer / ours if (peer is not None and ours) else None
        self.rows.append(dict(size=size, order=order, weighted=weighted, op=op, ours=ours,
                              peer_name=peer_name, peer=peer, speedup=speedup, mult=mult))
        w = "w" if weighted else "-"
        print(f"{op:13s} {size:>10s} {order} {w}  ours {fmt_t(ours)} (x{reps:<2d})  "
              f"{peer_name:15s} {fmt_t(peer)}  peer/ours {fmt_r(speedup)}  "
              f"reads {fmt_r(reads)}  passes {passes:2d}  ours/(passes*read) {fmt_r(mult)}  "
              f"{note}", flush=True)


def run(sizes, ops, orders, one_thread, peers):
    cases = []
    for size in sizes:
        for order in orders:
            for weighted in (False, True):
                for op in ops:
                    if op == "pls1_predict" and weighted:
                        continue  # prediction takes no weights
                    cases.append((size, order, weighted, op))
    report = Report(len(cases))
    bounds = {}
    sk_cache = {}

    for size in sizes:
        n, p = SIZES[size]
        X_c, y, w_raw = make_data(n, p)
        budget, max_rep = BUDGET[size], MAX_REPEATS[size]
        for order in orders:
            X = X_c if order == "C" else np.asfortranarray(X_c)
            par, seq = read_bound(X)
            # small X: the threads cost more than the read
            one = seq if one_thread else min(par, seq)
            bounds[(size, order)] = one
            print(f"# {size} {order}-ordered X: {X.nbytes / 1e6:.0f} MB, one read pass "
                  f"{one * 1e3:.2f} ms ({X.nbytes / one / 1e9:.1f} GB/s; parallel "
                  f"{par * 1e3:.2f} ms, one thread {seq * 1e3:.2f} ms)", flush=True)
            model = None
            for weighted in (False, True):
                w = w_raw if weighted else None
                for op in ops:
                    if op == "pls1_predict" and weighted:
                        continue
                    report.progress(f"{op} {size} {order}{' weighted' if weighted else ''}")
                    note = ""
                    peer_name, peer = "-", None
                    if op == "preprocess":
                        args = {"X": X, "Y": y, "weights": w}
                        ours, reps = median_time(lambda: call("preprocess", **args), budget, max_rep)
                        peer_name = "numpy moments"
                        peer, _ = median_time(lambda: numpy_preprocess(X, y, w), budget, max_rep)
                    elif op in ("pls1_fit_k1", "pls1_fit_k5"):
                        k = 1 if op == "pls1_fit_k1" else 5
                        args = {"X": X, "y": y, "k": k, "weights": w}
                        ours, reps = median_time(lambda: call("pls1_fit", **args), budget, max_rep)
                        if k == 5 and not weighted:
                            model = call("pls1_fit", **args)
                        peer_name = "sklearn fit"
                        if not peers:
                            note = "peers not timed"
                        elif PLSRegression is None:
                            note = "sklearn not installed"
                        elif weighted:
                            note = "sklearn PLSRegression takes no observation weights"
                        else:
                            t0 = time.perf_counter()
                            sk_model = sklearn_fit(X, y, k)
                            first = time.perf_counter() - t0
                            if first > SKLEARN_MAX_SINGLE:
                                peer = first
                                note = f"sklearn timed once ({first:.1f}s)"
                            else:
                                peer, _ = median_time(lambda: sklearn_fit(X, y, k), budget, max_rep,
                                                      min_repeats=1 if first > budget else 3)
                            sk_cache[(size, order, k)] = peer
                            if k == 5:
                                sk_cache[(size, order, "model")] = sk_model
                    elif op == "spls1_fit":
                        keep = max(1, p // 10)
                        args = {"X": X, "y": y, "k": 5, "keep": keep, "weights": w}
                        ours, reps = median_time(lambda: call("spls1_fit", **args), budget, max_rep)
                        note = f"k=5 keep={keep}; no sparse PLS in sklearn"
                    elif op == "pls1_predict":
                        if model is None:
                            model = call("pls1_fit", X=X, y=y, k=5)
                        args = {"model": model, "X_new": X}
                        ours, reps = median_time(lambda: call("pls1_predict", **args), budget, max_rep)
                        beta, b0 = model["beta"], model["intercept"]
                        peer_name = "numpy X@b+b0"
                        peer, _ = median_time(lambda: X @ beta + b0, budget, max_rep)
                        notes = []
                        # Our prediction runs on the calling thread by rule;
                        # NumPy's product may use every core.
                        if threadpool_limits is not None:
                            with threadpool_limits(limits=1):
                                t_one, _ = median_time(lambda: X @ beta + b0, budget, max_rep)
                            ONE_THREAD_PREDICT.append((size, order, t_one / ours))
                            notes.append(f"numpy 1 thread {fmt_t(t_one).strip()} "
                                         f"(peer/ours {t_one / ours:.2f})")
                        else:
                            notes.append("numpy 1 thread: threadpoolctl not installed")
                        sk_model = sk_cache.get((size, order, "model"))
                        if sk_model is not None:
                            t_sk, _ = median_time(lambda: sk_model.predict(X), budget, max_rep)
                            notes.append(f"sklearn predict {fmt_t(t_sk).strip()} "
                                         f"(peer/ours {t_sk / ours:.2f})")
                        note = "; ".join(notes)
                    report.row(size, order, weighted, op, ours, reps, peer_name, peer, one, note)
            del X
    return report, bounds


def summary(report):
    print("\n# Goals")

    def find(size, order, weighted, op):
        for r in report.rows:
            if (r["size"], r["order"], r["weighted"], r["op"]) == (size, order, weighted, op):
                return r
        return None

    def verdict(ok):
        return "met" if ok else "NOT met"

    for size, bound_goal in (("10000x1000", 2.0), ("2000x20000", 3.0)):
        for order in "CF":
            r = find(size, order, False, "pls1_fit_k5")
            if r is None:
                continue
            if r["speedup"] is not None:
                print(f"pls1_fit k=5 {size} {order}: {r['speedup']:.1f}x faster than sklearn "
                      f"(goal >= 10: {verdict(r['speedup'] >= 10)}); ", end="")
            else:
                print(f"pls1_fit k=5 {size} {order}: no sklearn figure; ", end="")
            print(f"{r['mult']:.2f}x the read-pass bound (goal <= {bound_goal:g}: "
                  f"{verdict(r['mult'] <= bound_goal)})")
    if ONE_THREAD_PREDICT:
        slower = [(s, o, r) for s, o, r in ONE_THREAD_PREDICT if r < 1.0]
        print(f"pls1_predict vs NumPy on one thread: no slower in "
              f"{len(ONE_THREAD_PREDICT) - len(slower)} of {len(ONE_THREAD_PREDICT)} cases"
              + ("" if not slower else "; slower in: " + ", ".join(
                  f"{s} {o} (peer/ours {r:.2f})" for s, o, r in slower)))
    for op in ("pls1_predict", "preprocess"):
        slower = [r for r in report.rows if r["op"] == op and r["speedup"] is not None
                  and r["speedup"] < 1.0]
        total = [r for r in report.rows if r["op"] == op and r["speedup"] is not None]
        if not total:
            continue
        print(f"{op}: no slower than NumPy in {len(total) - len(slower)} of {len(total)} cases"
              + ("" if not slower else "; slower in: " + ", ".join(
                  f"{r['size']} {r['order']}{' w' if r['weighted'] else ''} "
                  f"(peer/ours {r['speedup']:.2f})" for r in slower)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default=",".join(SIZES), help="comma-separated, e.g. 1000x100")
    parser.add_argument("--ops", default=",".join(OPS), help="comma-separated of " + ",".join(OPS))
    parser.add_argument("--orders", default="CF", help="orders of X: C, F or CF")
    parser.add_argument("--threads", type=int, default=None,
                        help="VEXLOR_NUM_THREADS for our calls (default: the environment's)")
    parser.add_argument("--no-peers", action="store_true", help="time our calls only")
    opts = parser.parse_args()
    if opts.threads is not None:
        os.environ["VEXLOR_NUM_THREADS"] = str(opts.threads)
    orders = [o for o in opts.orders if o in "CF"]
    sizes = names_in(parser, opts.sizes, SIZES, "size")
    ops = names_in(parser, opts.ops, OPS, "op")

    t_start = time.perf_counter()
    print_setting(__import__("sklearn").__version__ if PLSRegression else None)
    print("# columns: op, n x p, order of X, w = weighted; ours = median of _vexlor.call; "
          "peer/ours > 1 means we are faster")
    one_thread = os.environ.get("VEXLOR_NUM_THREADS") == "1"
    report, _ = run(sizes, ops, orders, one_thread, not opts.no_peers)
    summary(report)
    print(f"\n# total {time.perf_counter() - t_start:.1f}s")


if __name__ == "__main__":
    main()
