#!/usr/bin/env python3
"""The figures of docs/functions.md measured on real data, with the seeds that give them.

Data: diabetes (442 x 10), wine (178 x 12, y the alcohol column), linnerud (20 x 3, y
the first target) and breast cancer (569 x 30, y the 0/1 class), as scikit-learn bundles
them, and the 21 rows of the classic stack-loss data (3 x-columns, y the stack loss),
written out below. Every seed is fixed, so each run prints the same figures:

- count weights on linnerud: weights drawn from 1 to 3 with draw seed 7
  (`np.random.default_rng(7).integers(1, 4, 20)`), split_exact at test seed 1, against
  the duplicated rows;
- what moves with the seed: k_star of pls1_find_k_optimal (k_max 5, r2_se) over seeds 0
  to 29 on diabetes, wine and the first 40 rows of diabetes, and the p-value of
  split_exact (k = 1) on linnerud over the same seeds;
- rows of weight 0: every fifth row (0, 5, 10, ...) at weight 0, the others at weight 1
  or at weights drawn from 0.5 to 2 with draw seed 7, against the call without those
  rows, X passed in one layout both times (C, then Fortran order; results move with the
  layout alone, see bench/layout_bits.py): whether pls1_fit (k = 1 to 3), spls1_fit, the
  BIC scores, pls1_perm_null's beta_ref, the score and e routes (seed 1) and the split_nb
  gate give the same bits, else the significant digits to which they agree; and, to
  show the layout's part, X in Fortran order against the rows left out in C order;
- pls1_perm_null's beta_ref (k = 1 to 3, no weights, drawn weights, and drawn weights
  with every fifth row at 0) against pls1_fit's coef, and against the coef of pls1_fit
  with pre_standardized=True on preprocess's X_std (in Fortran order) and Y_std with its
  weights_normalized, the guide's recipe for beta_ref's bits;
- varimax: the W of pls1_fit at k = 2 to 5 on diabetes, wine and breast cancer, rotated
  with the default args and with the settings the guide names, against the converged
  rotation (20000 sweeps that never stop early).

    python3 bench/real_data.py        # a few seconds

A measurement, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import collections
import math
import os
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_linnerud, load_wine

from bench_util import call

# Stack loss, air flow, water temperature, acid concentration: 21 days of a plant.
STACKLOSS = np.array([
    [42, 80, 27, 89], [37, 80, 27, 88], [37, 75, 25, 90], [28, 62, 24, 87],
    [18, 62, 22, 87], [18, 62, 23, 87], [19, 62, 24, 93], [20, 62, 24, 93],
    [15, 58, 23, 87], [14, 58, 18, 80], [14, 58, 18, 89], [13, 58, 17, 88],
    [11, 58, 18, 82], [12, 58, 19, 93], [8, 50, 18, 89], [7, 50, 18, 86],
    [8, 50, 19, 72], [8, 50, 19, 79], [9, 50, 20, 80], [15, 56, 20, 82],
    [15, 70, 20, 91]], dtype=float)

SEEDS = range(30)
DRAW_SEED = 7
TEST_SEED = 1


def data_sets():
    diabetes, wine, linnerud = load_diabetes(), load_wine(), load_linnerud()
    cancer = load_breast_cancer()
    return {
        "diabetes": (diabetes.data, diabetes.target),
        "wine": (wine.data[:, 1:], wine.data[:, 0]),
        "linnerud": (linnerud.data, linnerud.target[:, 0]),
        "stackloss": (STACKLOSS[:, 1:], STACKLOSS[:, 0]),
        "breast_cancer": (cancer.data, cancer.target.astype(float)),
    }


def digits(a, b):
    """Significant digits of a against b: -log10 of the largest difference over the
    largest entry of b (inf when every bit agrees)."""
    a, b = np.atleast_1d(np.asarray(a, float)), np.atleast_1d(np.asarray(b, float))
    diff = np.max(np.abs(a - b))
    return math.inf if diff == 0 else -math.log10(diff / np.max(np.abs(b)))


def count_weights(sets):
    X, y = sets["linnerud"]
    w = np.random.default_rng(DRAW_SEED).integers(1, 4, len(y))
    Xd, yd = np.repeat(X, w, axis=0), np.repeat(y, w)
    fit = call("pls1_fit", X=X, y=y, k=1, weights=w.astype(float))
    dup = call("pls1_fit", X=Xd, y=yd, k=1)
    test = call("pls1_confirmatory_test", X=X, y=y, test_method="split_exact",
                weights=w.astype(float), seed=TEST_SEED)
    dup_test = call("pls1_confirmatory_test", X=Xd, y=yd, test_method="split_exact",
                    seed=TEST_SEED)
    print(f"count weights on linnerud: sum of weights {w.sum()}; beta agrees with the "
          f"duplicated rows' to {digits(fit['beta'], dup['beta']):.1f} digits; split_exact "
          f"p = {test['pvalue']:.3f} with n_eff {test['n_eff']:.1f}, against "
          f"{dup_test['pvalue']:.3f} on the {len(yd)} duplicated rows")


def seed_spread(sets):
    X, y = sets["diabetes"]
    cases = {"diabetes": (X, y), "wine": sets["wine"], "diabetes, first 40 rows": (X[:40], y[:40])}
    for name, (Xc, yc) in cases.items():
        counts = collections.Counter(
            call("pls1_find_k_optimal", X=Xc, y=yc, k_max=5, seed=seed)["k_star"] for seed in SEEDS)
        print(f"k_star on {name} ({Xc.shape[0]} x {Xc.shape[1]}) over seeds 0..29: "
              f"{dict(sorted(counts.items()))}")
    X, y = sets["linnerud"]
    ps = np.array([call("pls1_confirmatory_test", X=X, y=y, test_method="split_exact",
                        seed=seed)["pvalue"] for seed in SEEDS])
    print(f"split_exact (k = 1) on linnerud over seeds 0..29: p from {ps.min():.3f} to "
          f"{ps.max():.3f}, below 0.05 for {np.sum(ps < 0.05)}")


def same_bits(a, b):
    return np.asarray(a, float).tobytes() == np.asarray(b, float).tobytes()


def agreement(a, b):
    """'all bits', or the significant digits to which a agrees with b."""
    return "all bits" if same_bits(a, b) else f"{digits(a, b):.1f} digits"


def layout(X, order):
    return np.ascontiguousarray(X) if order == "C" else np.asfortranarray(X)


# What is compared with and without the rows of weight 0: name -> (function, arguments,
# the fields compared). The fits' per-row fields are left out: they have a row per row.
ZERO_WEIGHT_CALLS = {
    "pls1_fit": [("pls1_fit", dict(k=k), ("beta", "intercept", "coef", "W", "P", "Q"))
                 for k in (1, 2, 3)],
    "spls1_fit": [("spls1_fit", dict(k=2, keep=2), ("beta", "intercept", "W"))],
    "bic": [("pls1_find_k_optimal", dict(k_max=3, selector="bic", seed=TEST_SEED),
             ("bic_scores",))],
    "perm_null beta_ref": [("pls1_perm_null", dict(k=2, n_perm=100, seed=TEST_SEED),
                            ("beta_ref",))],
    "score": [("pls1_confirmatory_test", dict(test_method="score", seed=TEST_SEED),
               ("pvalue", "statistic"))],
    "e": [("pls1_confirmatory_test", dict(test_method="e", seed=TEST_SEED),
           ("pvalue", "statistic"))],
    "gate": [("split_nb_gate", {}, ("stable_rank",))],
}


def zero_weight_agreement(X, y, w, Xk, yk, wk):
    """name -> agreement of the call with rows of weight 0 against the call without them:
    'all bits' or the fewest significant digits over the calls and fields."""
    out = {}
    for name, cases in ZERO_WEIGHT_CALLS.items():
        worst = math.inf
        for fn, arguments, fields in cases:
            extra = {} if fn == "split_nb_gate" else {"y": y}
            a = call(fn, X=X, weights=w, **extra, **arguments)
            extra = {} if fn == "split_nb_gate" else {"y": yk}
            b = call(fn, X=Xk, weights=wk, **extra, **arguments)
            for field in fields:
                fa, fb = a[field], b[field]
                if isinstance(fb, dict):
                    fa, fb = list(fa.values()), list(fb.values())
                if not same_bits(fa, fb):
                    worst = min(worst, digits(fa, fb))
        out[name] = "all bits" if worst == math.inf else f"{worst:.1f} digits"
    return out


def zero_weights(sets):
    # Every form of X is passed in one layout and the rows are dropped in the same layout:
    # a C-ordered X and a Fortran-ordered one give fits that differ in their last bits
    # (bench/layout_bits.py), which is no effect of the weights. The last line of each
    # data set shows that: X in Fortran order against the rows dropped in C order.
    for name in ("wine", "stackloss", "diabetes", "linnerud"):
        X, y = sets[name]
        n = len(y)
        zero = np.arange(n) % 5 == 0
        for kind in ("ones", "drawn"):
            w = np.ones(n) if kind == "ones" else np.random.default_rng(DRAW_SEED).uniform(0.5, 2.0, n)
            w[zero] = 0.0
            # Without the rows, weights of 1 are no weights at all.
            wk = None if kind == "ones" else w[~zero]
            for order_with, order_without in (("C", "C"), ("F", "F"), ("F", "C")):
                got = zero_weight_agreement(layout(X, order_with), y, w,
                                            layout(X[~zero], order_without), y[~zero], wk)
                print(f"weight 0 on {name} ({n} rows, {zero.sum()} at 0, weights {kind}), X in "
                      f"{order_with} order against the rows dropped in {order_without} order: "
                      + "; ".join(f"{key} {value}" for key, value in got.items()))


def perm_null_reference(sets):
    """beta_ref of pls1_perm_null against pls1_fit's coef, and against the recipe the guide
    gives for its bits: pls1_fit with pre_standardized=True on preprocess's standardised X
    (Fortran order) and y, with its normalised weights."""
    spread = {}
    for name in ("diabetes", "wine", "linnerud", "stackloss", "breast_cancer"):
        X, y = sets[name]
        n = len(y)
        for kind in ("none", "drawn", "every fifth 0"):
            w = None
            if kind != "none":
                w = np.random.default_rng(DRAW_SEED).uniform(0.5, 2.0, n)
                if kind == "every fifth 0":
                    w[::5] = 0.0
            pre = call("preprocess", X=X, Y=y, weights=w)
            line = []
            for k in (1, 2, 3):
                ref = call("pls1_perm_null", X=X, y=y, k=k, n_perm=100, seed=TEST_SEED,
                           weights=w)["beta_ref"]
                for order in ("C", "F"):
                    coef = call("pls1_fit", X=layout(X, order), y=y, k=k, weights=w)["coef"]
                    spread.setdefault(("fit", kind), []).append(digits(coef, ref))
                recipe = call("pls1_fit", X=np.asfortranarray(pre["X_std"]), y=pre["Y_std"], k=k,
                              pre_standardized=True, weights=pre["weights_normalized"])["coef"]
                spread.setdefault(("recipe", kind), []).append(digits(recipe, ref))
                line.append(f"k = {k} {agreement(recipe, ref)}")
            print(f"beta_ref on {name}, weights {kind}: the recipe's coef agrees to "
                  + ", ".join(line))
    for (what, kind), ds in spread.items():
        label = ("pls1_fit's coef (X in C and in Fortran order)" if what == "fit"
                 else "the recipe's coef")
        text = ("every bit" if min(ds) == math.inf else
                f"{min(ds):.1f} to " + ("every bit" if max(ds) == math.inf else f"{max(ds):.1f}")
                + " digits")
        print(f"beta_ref against {label}, k = 1..3, weights {kind}: {text}")


VARIMAX_SETTINGS = [("default args", None), ("tol=0", {"tol": 0.0}),
                    ("tol=-1, max_iter=200", {"tol": -1.0, "max_iter": 200})]


def varimax(sets):
    # k = 2 is one plane: its sweeps find the angle at once, so it is summed apart.
    spread = {}
    for name in ("diabetes", "wine", "breast_cancer"):
        X, y = sets[name]
        for k in (2, 3, 4, 5):
            W = call("pls1_fit", X=X, y=y, k=k)["W"]
            ref = call("rotate", model_or_W=W, args={"tol": -1.0, "max_iter": 20000})["W_rot"]
            line = []
            for label, args in VARIMAX_SETTINGS:
                r = call("rotate", model_or_W=W, args=args)
                d, s = digits(r["W_rot"], ref), r["spec"]["sweeps"]
                spread.setdefault((k == 2, label), []).append((d, s))
                line.append(f"{label} {d:.1f} digits ({s} sweeps)")
            print(f"varimax of W, {name} k = {k}: " + "; ".join(line))
    for (two, label), got in spread.items():
        ds, ss = [d for d, _ in got], [s for _, s in got]
        print(f"varimax at k {'= 2' if two else '= 3 to 5'}, {label}: {min(ds):.1f} to "
              f"{max(ds):.1f} digits from the converged rotation, {min(ss)} to {max(ss)} sweeps")


def main():
    t0 = time.perf_counter()
    print(f"load {os.getloadavg()[0]:.1f}")
    sets = data_sets()
    count_weights(sets)
    seed_spread(sets)
    zero_weights(sets)
    perm_null_reference(sets)
    varimax(sets)
    print(f"{time.perf_counter() - t0:.0f} s in all; load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
