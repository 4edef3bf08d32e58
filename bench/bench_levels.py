#!/usr/bin/env python3
"""The kernels and the fits at every kernel level, against NumPy and scikit-learn.

Two tables per run, each printed with the machine's load average beside it:

1. Kernel throughput per level: bench/kernel_rates (built with
   -DVEXLOR_BUILD_BENCH=ON) times every kernel at SSE2, AVX2 and AVX-512 on one
   thread over a 10000 x 1000 X, alternating with one streaming read of X; the
   table gives each time in read passes of X and the speed of each level over
   the one below.

2. pls3_fit and pls1_fit (k = 5) at every level, at 1 and 8 threads, against
   NumPy references written here and against scikit-learn's PLSSVD and
   PLSRegression (scale=True), for 10000 x 1000 (q = 20) and 2000 x 20000
   (q = 50). The level is fixed per process (VEXLOR_TEST_KERNEL_LEVEL, read
   once), so each level runs in its own child process on the same seeded data;
   the parent alternates the levels, NumPy and scikit-learn repeat by repeat
   and reports medians and the ratios peer / ours (above 1: ours is faster).

Each NumPy reference is first checked against our result on a small case.

Usage (the module and kernel_rates from one build):
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLOR_BUILD_BENCH=ON
    cmake --build build/bench --target _vexlor kernel_rates
    PYTHONPATH=build/bench/python python3 bench/bench_levels.py --kernel-rates build/bench/kernel_rates
    ... --tables fits --sizes 10000x1000x20 --threads 1 --repeats 5

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from bench_pls3 import make_data
from bench_util import REPO, threadpool_limits, vx

LEVELS = ["sse2", "avx2", "avx512"]
SIZES = {"10000x1000x20": (10000, 1000, 20), "2000x20000x50": (2000, 20000, 50)}
OPS = ["pls3_fit", "pls1_fit"]
K = 5


def load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def column_moments(X):
    """Mean and population standard deviation of the columns, without an n x p
    temporary: the sums of squares by einsum."""
    n = X.shape[0]
    mean = X.mean(axis=0)
    var = np.einsum("ij,ij->j", X, X) / n - mean * mean
    return mean, np.sqrt(np.maximum(var, 0.0))


def numpy_pls3(X, Y, k):
    """Standardise, X'Y and a thin SVD. Xs is never formed: Ys has zero column
    sums, so Xs'Ys = X'Ys / sx, and Xs U = X (U / sx) - (mean / sx)' U."""
    mx, sx = column_moments(X)
    Ys = (Y - Y.mean(axis=0)) / Y.std(axis=0)
    M = (X.T @ Ys) / sx[:, None]
    U, s, Vt = np.linalg.svd(M, full_matrices=False)
    U, s, V = U[:, :k], s[:k], Vt[:k].T
    Uw = U / sx[:, None]
    T = X @ Uw - mx @ Uw
    return U, s, V, T, Ys @ V


def numpy_pls1(X, y, k):
    """PLS1 by NIPALS on the standardised X without forming it or deflating it:
    X_a = Xs - T P' is applied as Xs v - T (P' v) and Xs' u = (X'u - mean
    sum(u)) / sx; two passes over X per component. Returns the coefficients
    of the standardised X and the weights."""
    n, p = X.shape
    mx, sx = column_moments(X)
    ys = (y - y.mean()) / y.std()
    Wm, Pm, Tm, q = np.zeros((p, k)), np.zeros((p, k)), np.zeros((n, k)), np.zeros(k)
    xty = (X.T @ ys - mx * ys.sum()) / sx
    for a in range(k):
        r = xty - Pm[:, :a] @ (Tm[:, :a].T @ ys)
        w = r / np.linalg.norm(r)
        ws = w / sx
        t = X @ ws - mx @ ws - Tm[:, :a] @ (Pm[:, :a].T @ w)
        tt = t @ t
        Pm[:, a] = (X.T @ t - mx * t.sum()) / sx / tt
        Wm[:, a], Tm[:, a], q[a] = w, t, (ys @ t) / tt
    beta = Wm @ np.linalg.solve(Pm.T @ Wm, q)
    return beta, Wm


def ours(op, X, Y):
    if op == "pls3_fit":
        return vx.call("pls3_fit", {"X": X, "Y": Y, "k": K}, lambda t, f: f)[0]
    return vx.call("pls1_fit", {"X": X, "y": Y[:, 0].copy(), "k": K}, lambda t, f: f)[0]


def check_references():
    """Each NumPy reference against our result on a small case, up to signs."""
    X, Y = make_data(300, 40, 6, seed=5)
    r = ours("pls3_fit", X, Y)
    U, s, V, T, _ = numpy_pls3(X, Y, K)
    sign = np.sign(np.sum(U * r["U"], axis=0))
    assert np.allclose(s, r["singular_values"], rtol=1e-9), "pls3: singular values"
    assert np.allclose(U * sign, r["U"], atol=1e-8), "pls3: saliences"
    assert np.allclose(T * sign, r["x_scores"], atol=1e-7), "pls3: scores"
    r = ours("pls1_fit", X, Y)
    beta, W = numpy_pls1(X, Y[:, 0], K)
    sign = np.sign(np.sum(W * r["W"], axis=0))
    assert np.allclose(W * sign, r["W"], atol=1e-8), "pls1: weights"
    assert np.allclose(beta, r["coef"], atol=1e-8), "pls1: standardised coefficients"


# ---- child processes: one per level -------------------------------------------

def worker():
    """Times our calls on request: one JSON object per line on stdin,
    {"op", "size", "threads"}; answers the seconds of one call."""
    data = {}
    for line in sys.stdin:
        req = json.loads(line)
        if req["size"] not in data:
            data.clear()
            data[req["size"]] = make_data(*SIZES[req["size"]])
        X, Y = data[req["size"]]
        os.environ["VEXLOR_NUM_THREADS"] = str(req["threads"])
        t0 = time.perf_counter()
        ours(req["op"], X, Y)
        print(json.dumps(time.perf_counter() - t0), flush=True)


class Level:
    def __init__(self, level):
        env = dict(os.environ, VEXLOR_TEST_KERNEL_LEVEL=level)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        self.proc = subprocess.Popen([sys.executable, __file__, "--worker"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def time(self, op, size, threads):
        self.proc.stdin.write(json.dumps({"op": op, "size": size, "threads": threads}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def peers(op, X, Y):
    """(name, fn) of the NumPy reference and of scikit-learn for op."""
    try:
        from sklearn.cross_decomposition import PLSRegression, PLSSVD
    except ImportError:
        PLSRegression = PLSSVD = None
    y = Y[:, 0].copy()
    if op == "pls3_fit":
        out = [("numpy", lambda: numpy_pls3(X, Y, K))]
        if PLSSVD:
            out.append(("sklearn", lambda: PLSSVD(n_components=K, scale=True).fit(X, Y)))
    else:
        out = [("numpy", lambda: numpy_pls1(X, y, K))]
        if PLSRegression:
            out.append(("sklearn", lambda: PLSRegression(n_components=K, scale=True).fit(X, y)))
    return out


def timed(fn, threads):
    if threadpool_limits is None:
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    with threadpool_limits(limits=threads):
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0


def fits_table(sizes, ops, thread_counts, repeats, levels):
    children = {lv: Level(lv) for lv in levels}
    try:
        for size in sizes:
            X, Y = make_data(*SIZES[size])
            for op in ops:
                for threads in thread_counts:
                    times = {name: [] for name in levels}
                    peer_fns = peers(op, X, Y)
                    for name, _ in peer_fns:
                        times[name] = []
                    # One warm-up round, then the repeats, each alternating all.
                    for rep in range(repeats + 1):
                        for lv in levels:
                            t = children[lv].time(op, size, threads)
                            if rep:
                                times[lv].append(t)
                        for name, fn in peer_fns:
                            t = timed(fn, threads)
                            if rep:
                                times[name].append(t)
                    med = {name: statistics.median(v) for name, v in times.items()}
                    print(f"\n## {op} {size} (k = {K}), {threads} thread(s), median of {repeats}; "
                          f"{load()}")
                    peer_names = [name for name, _ in peer_fns]
                    print("level   ours      " + "".join(f"{n:>10} {n + '/ours':>13}"
                                                         for n in peer_names))
                    for lv in levels:
                        row = f"{lv:7} {med[lv] * 1e3:7.1f}ms"
                        for n in peer_names:
                            row += f" {med[n] * 1e3:8.1f}ms {med[n] / med[lv]:12.2f}x"
                        print(row, flush=True)
    finally:
        for c in children.values():
            c.close()


def kernel_table(binary, repeats):
    out = subprocess.run([binary, "10000", "1000", "20", str(repeats)], capture_output=True,
                         text=True, check=True)
    d = json.loads(out.stdout)
    print(f"\n## Kernels on one thread, {d['n']} x {d['p']} X (q = {d['q']}), "
          f"median of {repeats}, in read passes of X; {load()}")
    print(f"{'kernel':22} {'read':>8} {'sse2':>6} {'avx2':>6} {'avx512':>7}"
          f" {'avx2/sse2':>10} {'avx512/avx2':>12}")
    for name, v in d["kernels"].items():
        r = v["read"]
        cells = [f"{v[lv] / r:6.2f}" if lv in v else "     -" for lv in LEVELS]
        up = [f"{v['sse2'] / v['avx2']:10.2f}" if "avx2" in v else "         -",
              f"{v['avx2'] / v['avx512']:12.2f}" if "avx512" in v else "           -"]
        print(f"{name:22} {r * 1e3:6.1f}ms {cells[0]} {cells[1]} {cells[2]:>7} {up[0]} {up[1]}")


def main():
    if "--worker" in sys.argv:
        worker()
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tables", default="kernels,fits")
    parser.add_argument("--kernel-rates", default=str(REPO / "build/bench/kernel_rates"))
    parser.add_argument("--sizes", default=",".join(SIZES))
    parser.add_argument("--ops", default=",".join(OPS))
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--levels", default=",".join(LEVELS))
    parser.add_argument("--repeats", type=int, default=5)
    a = parser.parse_args()
    print(f"# {os.cpu_count()} processors; numpy {np.__version__}; {load()}")
    tables = a.tables.split(",")
    if "kernels" in tables:
        kernel_table(a.kernel_rates, max(a.repeats, 5))
    if "fits" in tables:
        check_references()
        print("# NumPy references checked against our results on a 300 x 40 case")
        fits_table(a.sizes.split(","), a.ops.split(","), [int(t) for t in a.threads.split(",")],
                   a.repeats, a.levels.split(","))


if __name__ == "__main__":
    main()
