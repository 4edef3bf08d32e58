#!/usr/bin/env python3
"""The default confirmatory test, raw_perm and the permutation null against NumPy code
that does each in batched matrix products, as an expert user would write it.

References (each checked against this module on a small case before any timing):
  default   pls1_confirmatory_test(X, y) (test_method='auto', k = 1: the gate's stable
            rank, then 50 random splits). NumPy: the stable rank from the eigenvalues of
            the smaller Gram matrix of the standardised X; the 50 splits at once from one
            n x 50 matrix M of training memberships: M'X and M'(X*X) give every split's
            training means and scales, X'R (R = M * y) the training cross-products,
            X C (C the p x 50 coefficients) every held-out prediction; then the per-split
            correlations over the held-out rows and the corrected split t-test.
            Checks: the stable rank to 1e-10; the per-split correlations against a
            scikit-learn PLSRegression(1, scale=True) fit per split to 1e-9; the p-value
            of this module against the reference's t-test of its statistic and rho_hat
            to 1e-9 (the module's splits come from its own stream).
  raw_perm  test_method='raw_perm', k = 1, 5 folds, 199 permutations. NumPy: per fold
            the training rows standardised, then all 200 responses of the fold as one
            matrix: Xs'Ys, Xs W and Xs_test W. Check: the observed pooled R² against the
            module's on folds cut from the row order the module draws for seed 42 at
            n = 100 (tests/data/rng_reference.jsonl), to 1e-9.
  perm_null pls1_perm_null, k = 2, 200 permutations. NumPy: the two-component PLS1 of
            all permuted responses at once (X'Y, X W, X'T products with the deflation
            folded into them). Check: beta_ref against the module's to 1e-9.

Timing: the module and the reference alternately, median of the repeats, at 1 and 8
threads (VEXLOR_NUM_THREADS and threadpoolctl), at every kernel level this processor
has (VEXLOR_TEST_KERNEL_LEVEL, read once per process: each level runs in its own
process). --sklearn-splits N also times scikit-learn's loop of per-split fits for the
default test on N splits, scaled to 50 (the line says so). The load average is printed
beside each table; the machine may be shared, so compare the ratios of one run.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    python3 bench/bench_numpy_refs.py                        # all, 10000x1000 and 2000x500
    python3 bench/bench_numpy_refs.py --only default --levels avx2 --repeat 3
    python3 bench/bench_numpy_refs.py --check-only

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
from scipy import stats

from bench_util import REPO, call, load, with_threads

try:
    from threadpoolctl import threadpool_limits
except ImportError:
    threadpool_limits = None

N_SPLITS = 50


# ---------------------------------------------------------------- references

def stable_rank(X):
    Xs = (X - X.mean(0)) / X.std(0)
    G = Xs.T @ Xs if X.shape[0] > X.shape[1] else Xs @ Xs.T
    ev = np.linalg.eigvalsh(G)
    return np.trace(G) / ev[-1]


def fisher_z(r):
    c = np.clip(r, -0.9999, 0.9999)
    return 0.5 * np.log1p(2.0 * c / (1.0 - c))


def corrected_t(r, n_train, n_test):
    z = fisher_z(np.asarray(r, dtype=float))
    J = len(z)
    zbar = z.sum() / J
    s2 = ((z - zbar) ** 2).sum() / (J - 1)
    se = max(np.sqrt(1.0 / J + n_test / n_train) * np.sqrt(s2), 1e-15)
    t = zbar / se
    return stats.t.sf(t, J - 1), np.tanh(zbar), s2


def train_size(n, k=1):
    return min(max(n // 2, k + 2), n - 3)


def split_masks(n, n_splits, rng):
    """n x J training memberships, m rows each."""
    m = train_size(n)
    keys = rng.random((n_splits, n))
    first = np.argpartition(keys, m - 1, axis=1)[:, :m]
    M = np.zeros((n, n_splits))
    M[first, np.arange(n_splits)[:, None]] = 1.0
    return M


def split_correlations(X, y, M):
    """Held-out correlations of a one-component PLS1 fit per split, all splits at once."""
    n = X.shape[0]
    m = M[:, 0].sum()
    T = 1.0 - M
    mean = (M.T @ X) / m                                   # J x p
    var = (M.T @ (X * X)) / m - mean * mean
    xty = X.T @ (M * y[:, None])                           # p x J
    ysum = y @ M                                           # J
    # w_j = Xs_train' y_train (the y mean drops out: Xs_train's columns sum to 0);
    # the held-out predictions Xs_test w_j, up to a constant per split, are X C.
    C = ((xty.T - mean * ysum[:, None]) / var).T           # p x J
    P = X @ C                                              # n x J
    nt = n - m
    pc = P - (T * P).sum(0) / nt
    yc = y[:, None] - (T.T @ y) / nt
    return (T * pc * yc).sum(0) / np.sqrt((T * pc * pc).sum(0) * (T * yc * yc).sum(0))


def ref_default(X, y, M):
    s = stable_rank(X)
    r = split_correlations(X, y, M)
    m = train_size(X.shape[0])
    return s, corrected_t(r, m, X.shape[0] - m)


def folds_of(order, v):
    base, extra = divmod(len(order), v)
    sizes = [base + 1 if i < extra else base for i in range(v)]
    b = np.cumsum([0] + sizes)
    return [order[b[i]:b[i + 1]] for i in range(v)]


def ref_raw_perm(X, Y, folds):
    """Pooled cross-validated R² of a one-component PLS1 per response column of Y (n x C)."""
    n = X.shape[0]
    se = np.zeros(Y.shape[1])
    st = np.zeros(Y.shape[1])
    for test in folds:
        train = np.setdiff1d(np.arange(n), test)
        Xt = X[train]
        mx, sx = Xt.mean(0), Xt.std(0)
        Xs = (Xt - mx) / sx
        Xe = (X[test] - mx) / sx
        Yt = Y[train]
        my, sy = Yt.mean(0), Yt.std(0)
        Ys = (Yt - my) / sy
        W = Xs.T @ Ys
        W /= np.linalg.norm(W, axis=0)
        Tt = Xs @ W
        q = (Tt * Ys).sum(0) / (Tt * Tt).sum(0)
        pred = (Xe @ W) * q
        ye = (Y[test] - my) / sy
        se += ((pred - ye) ** 2).sum(0)
        st += ((ye - ye.mean(0)) ** 2).sum(0)
    return 1.0 - se / st


def ref_perm_null(X, y, perms):
    """Coefficients of a two-component PLS1 on the standardised data, for y and for
    every permutation of it (one column each), all columns at once."""
    Xs = (X - X.mean(0)) / X.std(0)
    ys = (y - y.mean()) / y.std()
    Y = np.column_stack([ys] + [ys[p] for p in perms])
    W1 = Xs.T @ Y
    W1 /= np.linalg.norm(W1, axis=0)
    T1 = Xs @ W1
    tt1 = (T1 * T1).sum(0)
    P1 = (Xs.T @ T1) / tt1
    q1 = (T1 * Y).sum(0) / tt1
    # Second component on the deflated X: X1 = X - t1 p1', folded into the products.
    W2 = Xs.T @ Y - P1 * (T1 * Y).sum(0)
    W2 /= np.linalg.norm(W2, axis=0)
    T2 = Xs @ W2 - T1 * (P1 * W2).sum(0)
    tt2 = (T2 * T2).sum(0)
    P2 = (Xs.T @ T2 - P1 * (T1 * T2).sum(0)) / tt2
    q2 = (T2 * Y).sum(0) / tt2
    # beta = W (P'W)^-1 q, with P'W upper triangular (p1'w1 = 1, p2'w1 = 0, p2'w2 = 1).
    a = (P1 * W2).sum(0)
    c2 = q2
    c1 = q1 - a * c2
    B = W1 * c1 + W2 * c2
    if B.shape[1] < 3:
        return B[:, 0], None, None
    return B[:, 0], B[:, 1:].mean(1), B[:, 1:].std(1, ddof=1)


# ---------------------------------------------------------------- checks

def check_all():
    rng = np.random.default_rng(3)
    n, p = 120, 15
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2, p) + rng.normal(size=p)
    y = 0.4 * X[:, 0] + rng.normal(size=n)
    out = []

    ours = call("split_nb_gate", X=X)["stable_rank"]
    ref = stable_rank(X)
    out.append(("default: stable rank", abs(ours - ref) / ref, 1e-10))
    wide = rng.normal(size=(20, 60))
    out.append(("default: stable rank, n < p",
                abs(call("split_nb_gate", X=wide)["stable_rank"] - stable_rank(wide))
                / stable_rank(wide), 1e-10))

    from sklearn.cross_decomposition import PLSRegression
    M = split_masks(n, 5, rng)
    r = split_correlations(X, y, M)
    worst = 0.0
    for j in range(M.shape[1]):
        tr, te = M[:, j] == 1, M[:, j] == 0
        pred = PLSRegression(1, scale=True).fit(X[tr], y[tr]).predict(X[te]).ravel()
        worst = max(worst, abs(np.corrcoef(pred, y[te])[0, 1] - r[j]))
    out.append(("default: split correlations vs scikit-learn", worst, 1e-9))

    res = call("pls1_confirmatory_test", X=X, y=y, seed=5, test_method="split_nb",
               args={"force": True, "n_splits": N_SPLITS})
    m = train_size(n)
    # rho_hat = 1 - s2 (n_test - 3) gives the reference's s2 back (unclamped here).
    s2 = (1.0 - res["rho_hat"]) / (n - m - 3)
    zbar = np.arctanh(res["statistic"])
    se = np.sqrt(1.0 / N_SPLITS + (n - m) / m) * np.sqrt(s2)
    pv = stats.t.sf(zbar / se, N_SPLITS - 1)
    out.append(("default: p-value = t-test of statistic", abs(pv - res["pvalue"]) / pv, 1e-9))

    # raw_perm: the module's fold order for seed 42 at n = 100 is the reference permutation.
    order = None
    with open(REPO / "tests" / "data" / "rng_reference.jsonl") as f:
        for line in f:
            rec = json.loads(line)
            if rec["kind"] == "permutation" and rec["seed"] == 42 and rec["n"] == 100:
                order = np.array(rec["values"])
    X1, y1 = X[:100], y[:100]
    ours = call("pls1_confirmatory_test", X=X1, y=y1, seed=42, test_method="raw_perm",
                args={"n_perm": 19, "n_folds": 5})["statistic"]
    ref = ref_raw_perm(X1, y1[:, None], folds_of(order, 5))[0]
    out.append(("raw_perm: observed pooled R²", abs(ours - ref) / abs(ref), 1e-9))

    res = call("pls1_perm_null", X=X, y=y, k=2, n_perm=100, seed=1)
    beta_ref, _, _ = ref_perm_null(X, y, [])
    err = np.abs(res["beta_ref"] - beta_ref).max() / np.abs(beta_ref).max()
    out.append(("perm_null: beta_ref", err, 1e-9))

    ok = True
    for name, err, tol in out:
        good = err <= tol
        ok &= good
        print(f"  check {name:45} {err:9.2e} (<= {tol:g}) {'ok' if good else 'FAILED'}")
    return ok


# ---------------------------------------------------------------- timing

def numpy_threads(n):
    return threadpool_limits(n) if threadpool_limits else _Null()


class _Null:
    def __enter__(self):
        return self

    def __exit__(self, *a):
        return False


def alternate(ours, ref, repeat):
    """Medians of ours and ref, run one after the other `repeat` times after a warm-up."""
    ours()
    ref()
    a, b = [], []
    for _ in range(repeat):
        t0 = time.perf_counter()
        ours()
        a.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        ref()
        b.append(time.perf_counter() - t0)
    return statistics.median(a), statistics.median(b)


def cases(only, sizes):
    rng = np.random.default_rng(7)
    n, p = sizes["default"]
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p) + rng.normal(size=p)
    y = 0.05 * X[:, 0] + rng.normal(size=n)
    M = split_masks(n, N_SPLITS, rng)
    if "default" in only:
        yield ("default", f"{n}x{p}",
               lambda: call("pls1_confirmatory_test", X=X, y=y, seed=1),
               lambda: ref_default(X, y, M))
    n2, p2 = sizes["perm"]
    X2 = rng.normal(size=(n2, p2))
    y2 = X2[:, :5].sum(1) + rng.normal(size=n2)
    if "raw_perm" in only:
        perms = [rng.permutation(n2) for _ in range(199)]
        Y2 = np.column_stack([y2] + [y2[q] for q in perms])
        folds = folds_of(rng.permutation(n2), 5)
        yield ("raw_perm", f"{n2}x{p2}",
               lambda: call("pls1_confirmatory_test", X=X2, y=y2, seed=1,
                            test_method="raw_perm", args={"n_perm": 199, "n_folds": 5}),
               lambda: ref_raw_perm(X2, Y2, folds))
    if "perm_null" in only:
        perms = [rng.permutation(n2) for _ in range(200)]
        yield ("perm_null", f"{n2}x{p2}",
               lambda: call("pls1_perm_null", X=X2, y=y2, k=2, n_perm=200, seed=1),
               lambda: ref_perm_null(X2, y2, perms))


def run_level(args):
    sizes = {"default": tuple(map(int, args.default_size.split("x"))),
             "perm": tuple(map(int, args.perm_size.split("x")))}
    level = os.environ.get("VEXLOR_TEST_KERNEL_LEVEL", "(highest)")
    print(f"\n== kernel level {level}; {load()}")
    print(f"{'function':10} {'size':>10} {'threads':>7} {'ours':>9} {'numpy':>9} "
          f"{'numpy/ours':>10}")
    for name, size, ours, ref in cases(args.only.split(","), sizes):
        for threads in (1, 8):
            with numpy_threads(threads):
                t_ours, t_ref = with_threads(threads, lambda: alternate(ours, ref, args.repeat))
            print(f"{name:10} {size:>10} {threads:7} {t_ours:8.3f}s {t_ref:8.3f}s "
                  f"{t_ref / t_ours:9.2f}x")
    if args.sklearn_splits and "default" in args.only:
        from sklearn.cross_decomposition import PLSRegression
        n, p = sizes["default"]
        rng = np.random.default_rng(7)
        X = rng.normal(size=(n, p))
        y = X[:, 0] + rng.normal(size=n)
        M = split_masks(n, args.sklearn_splits, rng)
        for threads in (1, 8):
            with numpy_threads(threads):
                t0 = time.perf_counter()
                for j in range(args.sklearn_splits):
                    tr = M[:, j] == 1
                    PLSRegression(1, scale=True).fit(X[tr], y[tr]).predict(X[~tr])
                t = (time.perf_counter() - t0) * N_SPLITS / args.sklearn_splits
            print(f"{'sklearn':10} {n}x{p:<5} {threads:7} {'':9} {t:8.3f}s  "
                  f"(per-split loop, {args.sklearn_splits} splits scaled to {N_SPLITS})")
    print(f"   {load()}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--only", default="default,raw_perm,perm_null")
    ap.add_argument("--default-size", default="10000x1000")
    ap.add_argument("--perm-size", default="2000x500")
    ap.add_argument("--levels", default="sse2,avx2,avx512")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--sklearn-splits", type=int, default=0)
    ap.add_argument("--check-only", action="store_true")
    ap.add_argument("--one-level", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one_level:
        run_level(args)
        return
    print(f"# {os.cpu_count()} processors; numpy {np.__version__}; {load()}")
    if not check_all():
        sys.exit("a reference disagrees with the module: no timing")
    if args.check_only:
        return
    for level in args.levels.split(","):
        env = dict(os.environ, VEXLOR_TEST_KERNEL_LEVEL=level)
        cmd = [sys.executable, __file__, "--one-level"] + [
            a for a in sys.argv[1:] if a != "--check-only"]
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
