#!/usr/bin/env python3
"""How far results move with the memory layout of X (and of the other arrays).

The same values of X are passed as a C-ordered array, a Fortran-ordered one (what
`df.to_numpy()` gives for a pandas DataFrame), a column-strided view (every other
column of a wider C array), a row-strided view (every other row of a taller C array),
and as float32 values in C and in Fortran order (against float64 arrays of the same
float32 values, in C order and in Fortran order). Every registry function runs on each
form with the same arguments and seed; the figure is the largest difference of any
numeric field of the result (fields, nested records, dicts of scores) over the largest
magnitude of that field in the C-ordered call's result, 0 where every bit agrees
(the table prints 0).
`Y`, `gram`, `W` and `L` are passed in the same layout as X.

Data: diabetes (442 x 10), wine (178 x 12, y the alcohol column), breast cancer
(569 x 30, y the 0/1 class) as scikit-learn bundles them, and one synthetic design with
more columns than rows (40 x 200, standard normal, y on the first five columns), so
that the routes for p > n run too.

    python3 bench/layout_bits.py           # about ten seconds
    python3 bench/layout_bits.py --detail  # also one line per function and data set
    python3 bench/layout_bits.py --k-sweep 8  # the fits at k = 1 .. 8 instead

A measurement, not a test: nothing here is run by the test suite (tests/test_docs.py pins
on small data which layouts share bits).
"""

from __future__ import annotations

import argparse
import math
import os
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine

from bench_util import call


def data_sets():
    diabetes, wine, cancer = load_diabetes(), load_wine(), load_breast_cancer()
    rng = np.random.default_rng(11)
    Xw = rng.standard_normal((40, 200))
    yw = Xw[:, :5].sum(axis=1) + rng.standard_normal(40)
    return {
        "diabetes": (diabetes.data, diabetes.target),
        "wine": (wine.data[:, 1:], wine.data[:, 0]),
        "breast_cancer": (cancer.data, cancer.target.astype(float)),
        "normal 40 x 200": (Xw, yw),
    }


def forms(X):
    """The forms of one X: name -> (array, the float64 C-ordered array it stands for)."""
    C = np.ascontiguousarray(X, dtype=float)
    wide = np.repeat(C, 2, axis=1)
    tall = np.repeat(C, 2, axis=0)
    x32 = C.astype(np.float32)
    c32 = np.ascontiguousarray(x32.astype(float))
    out = {
        "C": C,
        "F": np.asfortranarray(C),
        "strided columns": wide[:, ::2],
        "strided rows": tall[::2],
        "float32 C": np.ascontiguousarray(x32),
        "float32 F": np.asfortranarray(x32),
        "float64 of float32, C": c32,
        "float64 of float32, F": np.asfortranarray(c32),
    }
    assert not out["strided columns"].flags.c_contiguous and not out["strided columns"].flags.f_contiguous
    assert not out["strided rows"].flags.c_contiguous and not out["strided rows"].flags.f_contiguous
    return out


def in_layout(A, like):
    """A (2-D) in the layout of `like`: C, Fortran or a column-strided view."""
    if like.flags.c_contiguous:
        return np.ascontiguousarray(A)
    if like.flags.f_contiguous:
        return np.asfortranarray(A)
    return np.repeat(np.ascontiguousarray(A), 2, axis=1)[:, ::2]


def models(C, y):
    """The models that predict, transform and rotate take, fitted once on the C-ordered
    X, so that those calls see the layout of their own arrays alone."""
    Y2 = np.column_stack([y, np.sqrt(np.abs(y)), np.sin(y)])
    return {"pls1": call("pls1_fit", X=C, y=y, k=2), "pls1 k3": call("pls1_fit", X=C, y=y, k=3),
            "pls3": call("pls3_fit", X=C, Y=Y2, k=2)}


def calls(Xf, y, ref):
    """name -> result dict, every registry function once on this form of X; `ref` holds
    models and the Gram matrix made once from the C-ordered X."""
    n, p = Xf.shape
    k = 2
    out = {}
    out["preprocess"] = call("preprocess", X=Xf, Y=in_layout(np.column_stack([y, y ** 2]), Xf))
    out["pls1_fit"] = call("pls1_fit", X=Xf, y=y, k=k)
    out["pls1_fit weights"] = call("pls1_fit", X=Xf, y=y, k=k,
                                   weights=np.random.default_rng(3).uniform(0.5, 2.0, n))
    out["spls1_fit"] = call("spls1_fit", X=Xf, y=y, k=k, keep=max(1, p // 3))
    out["pls1_predict"] = {"y": call("pls1_predict", model=ref["pls1"], X_new=Xf)}
    out["pls1_find_k_optimal"] = call("pls1_find_k_optimal", X=Xf, y=y, k_max=4, seed=1)
    out["pls1_find_k_optimal bic"] = call("pls1_find_k_optimal", X=Xf, y=y, k_max=4,
                                          selector="bic", seed=1)
    out["spls1_find_k_optimal"] = call("spls1_find_k_optimal", X=Xf, y=y, k_max=3,
                                       keep=max(1, p // 3), seed=1)
    out["pls1_find_k_sequence"] = call("pls1_find_k_sequence", X=Xf, y=y, k_max=3,
                                       test_method="split_exact",
                                       args={"n_perm": 199, "n_splits": 10}, seed=1)
    out["spls1_find_k_sequence"] = call("spls1_find_k_sequence", X=Xf, y=y, k_max=3,
                                        keep=max(1, p // 3), test_method="e", seed=1)
    out["spls1_find_keep_optimal"] = call("spls1_find_keep_optimal", X=Xf, y=y, k=1, seed=1)
    for method, args in (("raw_perm", {"n_perm": 199}), ("split_nb", {"force": True}),
                         ("split_exact", {"n_perm": 199, "n_splits": 10}), ("score", None),
                         ("e", None)):
        out[f"confirmatory {method}"] = call("pls1_confirmatory_test", X=Xf, y=y, k=1,
                                             test_method=method, args=args, seed=1)
    for method in ("raw_perm", "split_exact"):
        out[f"confirmatory {method} k = 3"] = call(
            "pls1_confirmatory_test", X=Xf, y=y, k=3, test_method=method,
            args={"n_perm": 199, **({"n_splits": 10} if method == "split_exact" else {})}, seed=1)
    out["confirmatory score weights"] = call(
        "pls1_confirmatory_test", X=Xf, y=y, test_method="score",
        weights=np.random.default_rng(3).lognormal(size=n), seed=1)
    out["confirmatory ci"] = call("pls1_confirmatory_test", X=Xf, y=y, k=k, test_method="e",
                                  ci=True, n_boot=100, seed=1)
    out["split_nb_gate"] = call("split_nb_gate", X=Xf)
    out["pls1_perm_null"] = call("pls1_perm_null", X=Xf, y=y, k=k, n_perm=199, seed=1)
    # 5000 permutations take the Gram route where n > p (the dual one on 40 x 200).
    out["pls1_perm_null 5000"] = call("pls1_perm_null", X=Xf, y=y, k=k, n_perm=5000, seed=1)
    out["pls1_perm_null weights"] = call("pls1_perm_null", X=Xf, y=y, k=k, n_perm=199, seed=1,
                                         weights=np.random.default_rng(3).uniform(0.5, 2.0, n))
    Ys = np.column_stack([y] + [np.random.default_rng(s).permutation(y) for s in range(4)])
    out["pls1_perm_alpha"] = call("pls1_perm_alpha", gram=in_layout(ref["gram"], Xf),
                                  Y=in_layout(Ys, Xf), n_features=p)
    Y2 = in_layout(np.column_stack([y, np.sqrt(np.abs(y)), np.sin(y)]), Xf)
    out["pls3_fit"] = call("pls3_fit", X=Xf, Y=Y2, k=2)
    out["spls3_fit"] = call("spls3_fit", X=Xf, Y=Y2, k=2, keep_X=max(1, p // 3), keep_Y=2)
    out["pls3_transform"] = call("pls3_transform", model=ref["pls3"], X_new=Xf, Y_new=Y2)
    out["pls3_confirmatory_test"] = call("pls3_confirmatory_test", X=Xf, Y=Y2,
                                         test_method="split_nb", args={"force": True}, seed=1)
    out["rotate W"] = call("rotate", model_or_W=in_layout(ref["pls1 k3"]["W"], Xf))
    out["rotate model"] = call("rotate", model_or_W={
        key: in_layout(v, Xf) if isinstance(v, np.ndarray) and v.ndim == 2 else v
        for key, v in ref["pls1 k3"].items()})
    out["pls1_rotation_stability"] = call("pls1_rotation_stability", X=Xf, y=y, k=3, n_boot=100,
                                          seed=1)
    return out


def numeric_fields(value, path=""):
    """(path, float64 array) of every numeric entry of a result, nested ones included."""
    if isinstance(value, dict):
        for key, v in value.items():
            yield from numeric_fields(v, f"{path}.{key}" if path else str(key))
    elif isinstance(value, np.ndarray):
        if value.dtype.kind in "fiu":
            yield path, value.astype(float)
    elif isinstance(value, (list, tuple)):
        if value and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value):
            yield path, np.asarray(value, float)
        else:
            for i, v in enumerate(value):
                yield from numeric_fields(v, f"{path}[{i}]")
    elif isinstance(value, float) or (isinstance(value, int) and not isinstance(value, bool)):
        yield path, np.asarray([value], float)


def difference(a, b):
    """Largest relative difference of a against b over their fields (0: every bit agrees),
    and the field where it is largest."""
    fa, fb = dict(numeric_fields(a)), dict(numeric_fields(b))
    assert fa.keys() == fb.keys(), (set(fa) ^ set(fb))
    worst, where = 0.0, ""
    for key in fb:
        x, r = fa[key], fb[key]
        if x.shape != r.shape:
            return math.inf, key + " (shape)"
        same = np.array_equal(x, r, equal_nan=True)
        if same and x.tobytes() == r.tobytes():
            continue
        scale = np.nanmax(np.abs(r)) if np.any(np.isfinite(r)) else 1.0
        d = np.nanmax(np.abs(x - r)) / (scale if scale > 0 else 1.0)
        if not np.isfinite(d) or np.isnan(d):
            d = math.inf
        d = max(d, 1e-300)  # other bits (a -0.0, say) but no measurable difference
        if d > worst:
            worst, where = d, key
    return worst, where


def k_sweep(k_max):
    """The fits and the predictions of their models at k = 1 .. k_max (as far as the data
    set's columns go): the largest difference over the data sets of a Fortran-ordered or
    strided X against the C-ordered one. Each component is computed from those before it."""
    fns = ["pls1_fit", "pls1_fit weights", "spls1_fit", "pls1_predict"]
    worst = {}  # (function, k) -> (difference, data set, field)
    for name, (X, y) in data_sets().items():
        layouts = forms(X)
        n, p = X.shape
        w = np.random.default_rng(3).uniform(0.5, 2.0, n)
        for k in range(1, min(k_max, p) + 1):
            model = call("pls1_fit", X=layouts["C"], y=y, k=k)
            results = {}
            for form in ("C", "F", "strided columns", "strided rows"):
                Xf = layouts[form]
                results[form] = {
                    "pls1_fit": call("pls1_fit", X=Xf, y=y, k=k),
                    "pls1_fit weights": call("pls1_fit", X=Xf, y=y, k=k, weights=w),
                    "spls1_fit": call("spls1_fit", X=Xf, y=y, k=k, keep=max(1, p // 3)),
                    "pls1_predict": {"y": call("pls1_predict", model=model, X_new=Xf)},
                }
            for fn in fns:
                for form in ("F", "strided columns", "strided rows"):
                    d, where = difference(results[form][fn], results["C"][fn])
                    if d > worst.get((fn, k), (0.0,))[0]:
                        worst[(fn, k)] = (d, name, where)
    print("largest relative difference against C order, over the data sets and the other "
          "layouts:")
    print(f"{'k':>3s}" + "".join(f"{fn:>18s}" for fn in fns) + "  where largest")
    for k in range(1, k_max + 1):
        cells = [worst.get((fn, k), (0.0, "", "")) for fn in fns]
        top = max(cells, key=lambda c: c[0])
        print(f"{k:>3d}" + "".join(f"{('0' if d == 0 else f'{d:.1e}'):>18s}" for d, _, _ in cells)
              + (f"  {top[2]}, {top[1]}" if top[0] else ""))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--detail", action="store_true", help="one line per function and data set")
    ap.add_argument("--k-sweep", type=int, metavar="K",
                    help="instead: the fits at k = 1 .. K")
    opts = ap.parse_args()
    t0 = time.perf_counter()
    print(f"load {os.getloadavg()[0]:.1f}")
    if opts.k_sweep:
        k_sweep(opts.k_sweep)
        print(f"{time.perf_counter() - t0:.0f} s in all; load {os.getloadavg()[0]:.1f}")
        return
    comparisons = [("F", "C"), ("strided columns", "C"), ("strided rows", "C"),
                   ("strided columns", "F"), ("strided rows", "F"),
                   ("float32 C", "float64 of float32, C"), ("float32 F", "float64 of float32, F")]
    worst = {}  # (function, comparison) -> (difference, data set, field)
    for name, (X, y) in data_sets().items():
        layouts = forms(X)
        ref = models(layouts["C"], y)
        # NumPy's own column sums move with the layout: the Gram matrix is made once.
        Xs = (layouts["C"] - layouts["C"].mean(axis=0)) / layouts["C"].std(axis=0)
        ref["gram"] = Xs @ Xs.T
        results = {form: calls(Xf, y, ref) for form, Xf in layouts.items()}
        for fn in results["C"]:
            for a, b in comparisons:
                d, where = difference(results[a][fn], results[b][fn])
                if opts.detail:
                    print(f"  {name}: {fn}: {a} against {b}: "
                          + ("same bits" if d == 0 else f"{d:.1e} ({where})"))
                old = worst.get((fn, (a, b)))
                if old is None or d > old[0]:
                    worst[(fn, (a, b))] = (d, name, where)
    functions = list(dict.fromkeys(fn for fn, _ in worst))
    labels = ["F/C", "cols/C", "rows/C", "cols/F", "rows/F", "f32 C", "f32 F"]
    print("largest relative difference over the data sets, one column per comparison:")
    for (a, b), label in zip(comparisons, labels):
        print(f"  {label}: {a} against {b}")
    print(f"{'function':30s}" + "".join(f"{label:>11s}" for label in labels) + "  where largest")
    for fn in functions:
        cells = [worst[(fn, c)] for c in comparisons]
        top = max(cells, key=lambda c: c[0])
        print(f"{fn:30s}" + "".join(f"{('0' if d == 0 else f'{d:.1e}'):>11s}" for d, _, _ in cells)
              + (f"  {top[2]}, {top[1]}" if top[0] else ""))
    print(f"{time.perf_counter() - t0:.0f} s in all; load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
