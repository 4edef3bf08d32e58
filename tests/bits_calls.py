"""A seeded set of calls that covers all 21 functions and the routes behind
them, with the bits of every result. Run as a script it prints one line per
call: its label and a digest of each result field, so that two processes
started under different processor settings can be compared field by field.

    bits_calls.py [--one-per-function]

The flag keeps the first call of each function (the ones later calls take a
model from come first), for runs under an emulator, where every call costs
tens of times more."""

import hashlib
import json
import math
import sys

import numpy as np

import _vexlor


def make_result(type_name, fields):
    return {"__type__": type_name, **fields}


def digest(value):
    """Exact bits of a result value, as text that compares bit for bit."""
    if isinstance(value, np.ndarray):
        return f"{value.dtype}{value.shape}:" + hashlib.sha256(value.tobytes()).hexdigest()[:32]
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, dict):
        return {str(k): digest(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [digest(v) for v in value]
    return repr(value)


def product(a, b):
    """a @ b with every entry a correctly rounded sum: NumPy's matrix product
    picks its kernels by processor, and the inputs must have the same bits on
    every machine for the results to."""
    a, b = np.atleast_2d(a), np.asarray(b)
    b2 = b.reshape(len(b), -1)
    out = np.array([[math.fsum(a[i] * b2[:, j]) for j in range(b2.shape[1])]
                    for i in range(a.shape[0])])
    return out.reshape(a.shape[0], *b.shape[1:])


def data():
    """Inputs whose sizes are no multiple of 8 and large enough that the fits
    and products take their parallel, blocked paths, formed by elementwise
    operations and correctly rounded sums only."""
    rng = np.random.default_rng(20261214)
    n, p = 131, 37
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 3.0, p) + rng.normal(size=p)
    y = product(X[:, :3], np.array([0.8, -0.5, 0.3])) + rng.normal(size=n)
    Y = np.column_stack([y, X[:, 4] - X[:, 5] + rng.normal(size=n), rng.normal(size=n)])
    w = rng.uniform(0.2, 2.0, n)
    wide = rng.normal(size=(61, 403)) + 5.0
    y_wide = product(wide[:, :4], np.ones(4)) + rng.normal(size=61)
    big = rng.normal(size=(1203, 917))
    y_big = product(big[:, :9], rng.normal(size=9)) + rng.normal(size=1203)
    Y_big = np.column_stack([y_big, product(big[:, 10:16], rng.normal(size=(6, 6)))])
    return dict(X=X, y=y, Y=Y, w=w, wide=wide, y_wide=y_wide, big=big, y_big=y_big, Y_big=Y_big)


def calls(d):
    """(label, function, arguments); a callable argument is fed the result
    of an earlier call by its label."""
    X, y, Y, w = d["X"], d["y"], d["Y"], d["w"]
    Xf = np.asfortranarray(X)
    mean = np.array([math.fsum(c) / len(c) for c in X.T])
    sd = np.sqrt([math.fsum((c - m) ** 2) / len(c) for c, m in zip(X.T, mean)])
    Z = (X - mean) / sd
    gram = product(Z, Z.T)
    out = [
        ("preprocess", "preprocess", dict(X=X, Y=Y, weights=w)),
        ("pls1_fit", "pls1_fit", dict(X=X, y=y, k=4)),
        ("pls1_fit F weighted", "pls1_fit", dict(X=Xf, y=y, k=3, weights=w)),
        ("pls1_fit big", "pls1_fit", dict(X=d["big"], y=d["y_big"], k=5)),
        ("pls1_fit big F", "pls1_fit", dict(X=np.asfortranarray(d["big"]), y=d["y_big"], k=5)),
        ("pls1_fit wide", "pls1_fit", dict(X=d["wide"], y=d["y_wide"], k=3)),
        ("pls1_fit optimal", "pls1_fit", dict(X=X, y=y, k="optimal", k_max=5, seed=1)),
        ("pls1_fit sequence", "pls1_fit", dict(X=X, y=y, k="sequence", k_max=3, seed=2)),
        ("pls1_predict", "pls1_predict", dict(model="pls1_fit", X_new=X[:17])),
        ("pls1_find_k_optimal", "pls1_find_k_optimal", dict(X=X, y=y, k_max=5, seed=3)),
        ("pls1_find_k_optimal bic", "pls1_find_k_optimal",
         dict(X=X, y=y, k_max=5, selector="bic", weights=w, seed=13)),
        ("pls1_find_k_sequence", "pls1_find_k_sequence", dict(X=X, y=y, k_max=3, seed=4)),
        ("spls1_fit", "spls1_fit", dict(X=X, y=y, k=2, keep=9)),
        ("spls1_find_keep_optimal", "spls1_find_keep_optimal", dict(X=X, y=y, k=2, seed=5)),
        ("spls1_find_k_optimal", "spls1_find_k_optimal", dict(X=X, y=y, k_max=3, keep=9, seed=6)),
        ("spls1_find_k_sequence", "spls1_find_k_sequence", dict(X=X, y=y, k_max=2, keep=9, seed=7)),
        ("pls3_fit", "pls3_fit", dict(X=X, Y=Y, k=3)),
        ("pls3_fit big", "pls3_fit", dict(X=d["big"], Y=d["Y_big"], k=5)),
        ("plssvd_fit big F", "plssvd_fit",
         dict(X=np.asfortranarray(d["big"]), Y=np.asfortranarray(d["Y_big"]), k=5)),
        ("pls3_transform", "pls3_transform", dict(model="pls3_fit", X_new=X[:11], Y_new=Y[:11])),
        ("pls3_transform big", "pls3_transform",
         dict(model="pls3_fit big", X_new=d["big"][:400], Y_new=d["Y_big"][:400])),
        ("plssvd_transform", "plssvd_transform", dict(model="pls3_fit", X_new=X[:11], which="x_scores")),
        ("spls3_fit", "spls3_fit", dict(X=X, Y=Y, k=2, keep_X=7, keep_Y=2)),
        ("split_nb_gate", "split_nb_gate", dict(X=d["wide"])),
        ("split_nb_gate weighted", "split_nb_gate", dict(X=X, weights=w)),
        ("split_nb_gate big F", "split_nb_gate", dict(X=np.asfortranarray(d["big"]))),
        ("pls1_perm_null", "pls1_perm_null", dict(X=X, y=y, k=2, n_perm=100, seed=8)),
        ("pls1_perm_null wide", "pls1_perm_null",
         dict(X=d["wide"], y=d["y_wide"], k=1, n_perm=100, seed=9, weights=w[:61])),
        ("pls1_perm_alpha", "pls1_perm_alpha", dict(gram=gram, Y=Y[:, :2], n_features=X.shape[1])),
        ("pls3_confirmatory_test", "pls3_confirmatory_test", dict(X=X, Y=Y, seed=10)),
        ("pls3_confirmatory_test split_exact", "pls3_confirmatory_test",
         dict(X=X, Y=Y, test_method="split_exact", args={"n_perm": 19}, seed=11)),
        ("rotate", "rotate", dict(model_or_W="pls1_fit")),
        ("rotate wide", "rotate", dict(model_or_W=d["big"][:90, :12])),
        ("pls1_rotation_stability", "pls1_rotation_stability",
         dict(X=X, y=y, k=3, n_boot=100, seed=12)),
    ]
    routes = [
        ("auto", {}), ("raw_perm", {"n_perm": 29}), ("split_nb", {"force": True}),
        ("split_exact", {"n_perm": 29}), ("score", None), ("e", None),
    ]
    for i, (method, args) in enumerate(routes):
        out.append((f"pls1_confirmatory_test {method}", "pls1_confirmatory_test",
                    dict(X=X, y=y, test_method=method, args=args, seed=20 + i, weights=w)))
    out += [
        ("pls1_confirmatory_test score unweighted", "pls1_confirmatory_test",
         dict(X=X, y=y, test_method="score", seed=32)),
        ("pls1_confirmatory_test split_exact k2", "pls1_confirmatory_test",
         dict(X=X, y=y, k=2, test_method="split_exact", args={"n_perm": 19}, seed=30)),
        ("pls1_confirmatory_test wide", "pls1_confirmatory_test",
         dict(X=d["wide"], y=d["y_wide"], seed=31)),
        ("pls1_confirmatory_test ci", "pls1_confirmatory_test",
         dict(X=X, y=y, ci=True, n_boot=100, seed=32)),
    ]
    return out


def one_per_function(all_calls):
    seen = set()
    return [c for c in all_calls if c[1] not in seen and not seen.add(c[1])]


def run_all(one_each=False):
    """label -> digest of (result, warnings) or of the error."""
    results, out = {}, {}
    todo = calls(data())
    for label, name, arguments in one_per_function(todo) if one_each else todo:
        arguments = {k: results[v] if isinstance(v, str) and v in results and k in ("model", "model_or_W")
                     else v for k, v in arguments.items()}
        arguments = {k: v for k, v in arguments.items() if v is not None}
        try:
            result, warnings = _vexlor.call(name, arguments, make_result)
        except _vexlor.VexlorException as error:
            out[label] = {"error": [error.code, str(error)]}
            continue
        if isinstance(result, dict):
            results[label] = {k: v for k, v in result.items() if k != "__type__"}
        out[label] = {"result": digest(result), "warnings": digest(warnings)}
    return out


if __name__ == "__main__":
    json.dump(run_all("--one-per-function" in sys.argv[1:]), sys.stdout, indent=0, sort_keys=True)
