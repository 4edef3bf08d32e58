#!/usr/bin/env python3
"""Hashes the bits of a seeded set of inference calls, one line per call, so that two
builds can be compared line by line: a change that should move no result must leave every
line as it was.

    PYTHONPATH=<build>/python python3 bench/seeded_bits.py > before.txt
    PYTHONPATH=<other build>/python python3 bench/seeded_bits.py > after.txt
    diff before.txt after.txt

The calls cover the split tests (split_nb, split_exact on each of its routes), raw_perm on
each of its paths and the permutation null on each of its routes, on ordinary data of
several shapes, on responses with a moderate mean (a few times their spread), and weighted.
"""

from __future__ import annotations

import hashlib

import numpy as np

from bench_util import vx


def fields(type_name, f):
    return {"__type": type_name, **f}


def walk(v, out):
    if isinstance(v, np.ndarray):
        out.append(repr(v.shape).encode() + v.tobytes())
    elif isinstance(v, float):
        out.append(v.hex().encode())
    elif isinstance(v, dict):
        for k in v:
            out.append(str(k).encode())
            walk(v[k], out)
    elif isinstance(v, (list, tuple)):
        for x in v:
            walk(x, out)
    else:
        out.append(repr(v).encode())


def digest(name, arguments):
    try:
        result = vx.call(name, arguments, fields)
    except vx.VexlorException as e:
        result = ("error", e.code, e.args)
    parts = []
    walk(result, parts)
    return hashlib.sha256(b"|".join(parts)).hexdigest()[:16]


def data(n, p, seed, y_mean=0.0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * (1.0 + np.arange(p) % 5)
    y = X[:, : min(p, 5)].sum(axis=1) / (1.0 + np.arange(min(p, 5)) % 5).sum() + rng.normal(size=n)
    return X, y + y_mean * y.std()


def calls():
    shapes = ((40, 8), (120, 30), (60, 400), (300, 60), (2000, 200))
    for n, p in shapes:
        for y_mean in (0.0, 3.0, 10.0):
            X, y = data(n, p, n + p, y_mean)
            w = np.linspace(0.5, 2.0, n)
            tag = f"{n}x{p} mean {y_mean}"
            yield tag, "pls1_confirmatory_test", dict(
                X=X, y=y, k=1, seed=3, test_method="split_nb", args={"n_splits": 20})
            yield tag, "pls1_confirmatory_test", dict(
                X=X, y=y, k=1, seed=4, test_method="split_nb", weights=w, args={"n_splits": 20})
            for k in (1, 2, 3):
                yield tag, "pls1_confirmatory_test", dict(
                    X=X, y=y, k=k, seed=5, test_method="split_exact",
                    args={"n_perm": 99, "n_splits": 5})
                yield tag, "pls1_confirmatory_test", dict(
                    X=X, y=y, k=k, seed=6, test_method="raw_perm", args={"n_perm": 99})
            yield tag, "pls1_confirmatory_test", dict(
                X=X, y=y, k=1, seed=7, test_method="split_exact", weights=w,
                args={"n_perm": 99, "n_splits": 5})
            if n <= 300:
                for k in (1, 2):
                    yield tag, "pls1_perm_null", dict(X=X, y=y, k=k, n_perm=100, seed=8)
    # The benchmarks' largest split shape, on the certified one-component route.
    for y_mean in (0.0, 3.0, 10.0):
        X, y = data(10000, 1000, 11, y_mean)
        tag = f"10000x1000 mean {y_mean}"
        yield tag, "pls1_confirmatory_test", dict(
            X=X, y=y, k=1, seed=3, test_method="split_nb", args={"n_splits": 20})
        yield tag, "pls1_confirmatory_test", dict(
            X=X, y=y, k=1, seed=5, test_method="split_exact", args={"n_perm": 49, "n_splits": 3})


def main():
    for i, (tag, name, arguments) in enumerate(calls()):
        extra = {a: arguments[a] for a in ("k", "test_method") if a in arguments}
        print(f"{i:3d} {name} {tag} {extra} {digest(name, arguments)}", flush=True)


if __name__ == "__main__":
    main()
