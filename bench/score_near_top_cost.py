#!/usr/bin/env python3
"""The score route's cost on near-perfect fits against an ordinary fit of the same shape,
and against older builds, all in the same run.

For each shape two responses: an ordinary one (y = 0.3 x1 + noise) and a near-perfect one
(y along the top singular direction of the standardised X plus noise), without weights
or with lognormal weights or (on factorials) weights 1/2 by the first factor's level, which
keep the top tied: on the large shapes (1 - r² about 1e-12) the tail rounds to 0,
on the small ones (2^6 and 2^8 factorials, 60 x 20, 40 x 200; 1 - r² 1e-4 to 1e-10) it stays above
1e-300 and the route pays for the top vector and the residual. Each build's module runs in a worker process of its own (this build's, and
each --old build's python folder), the builds in turn within each round; a worker times
each call --repeat times and reports the median. The table gives, per design, this build's
median seconds, near-perfect over ordinary for each build, and this build over each old
one; then each build's p-value.

Usage (this build's module in build/test/python):
    python3 bench/score_near_top_cost.py --old /path/to/old/build/python --rounds 3

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import statistics
import subprocess
import sys
import time
import zlib

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OWN = os.path.join(os.path.dirname(HERE), "build", "test", "python")

# (label, n, p, weighted, 1 - r² of the near-perfect fit): the large shapes' near-perfect
# tails round to 0 (found before any decomposition); the small ones' stay above 1e-300.
DESIGNS = [
    ("20000 x 200", 20000, 200, False, 1e-12),
    ("100000 x 50", 100000, 50, False, 1e-12),
    ("2000 x 500", 2000, 500, False, 1e-12),
    ("20000 x 200, lognormal", 20000, 200, True, 1e-12),
    ("1000 x 40, lognormal", 1000, 40, True, 1e-12),
    ("60 x 20", 60, 20, False, 1e-10),
    ("40 x 200", 40, 200, False, 1e-10),
    ("60 x 20, lognormal", 60, 20, True, 1e-10),
    ("2^6 factorial", 64, 6, False, 1e-8),
    ("100000 x 50, lognormal", 100000, 50, True, 1e-12),
    ("2^6 factorial, weights 1/2 by a factor", 64, 6, "blocks", 1e-8),
    ("2^8 factorial, weights 1/2 by a factor", 256, 8, "blocks", 1e-4),
]


def design(label, n, p, weighted, rest, kind):
    rng = np.random.default_rng(zlib.crc32(label.encode()))
    if label.startswith("2^"):
        X = np.array(list(itertools.product([-1.0, 1.0], repeat=p)))
    else:
        X = rng.standard_normal((n, p))
    # Weights by blocks (1/2 where the first factor is low) keep a factorial's tie.
    w = np.where(X[:, 0] < 0, 0.5, 1.0) if weighted == "blocks" else (rng.lognormal(0.0, 1.0, n) if weighted else None)
    if kind == "ordinary":
        return X, 0.3 * X[:, 0] + rng.standard_normal(n), w
    u = np.ones(n) if w is None else w * n / w.sum()
    m = u @ X / n
    Xs = (X - m) / np.sqrt(u @ (X - m) ** 2 / n)
    _, _, vt = np.linalg.svd(Xs * np.sqrt(u)[:, None], full_matrices=False)
    f = Xs @ vt[0]
    e = rng.standard_normal(n)
    return X, 2.0 + f + np.sqrt(rest * (f @ (u * f)) / (e @ (u * e))) * e, w


def worker(repeat):
    import _vexlor

    out = {}
    for label, n, p, weighted, rest in DESIGNS:
        for kind in ("ordinary", "near"):
            X, y, w = design(label, n, p, weighted, rest, kind)
            args = {"X": X, "y": y, "test_method": "score", "weights": w}
            make = lambda t, f: dict(f)
            result, _ = _vexlor.call("pls1_confirmatory_test", args, make)
            times = []
            for _ in range(repeat):
                t0 = time.perf_counter()
                _vexlor.call("pls1_confirmatory_test", args, make)
                times.append(time.perf_counter() - t0)
            out[f"{label}|{kind}"] = (statistics.median(times), result["pvalue"])
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--old", action="append", default=[], help="an older build's python folder")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        worker(a.repeat)
        return
    builds = [("new", OWN)] + [(f"old{i + 1}", d) for i, d in enumerate(a.old)]
    for i, d in enumerate(a.old):
        print(f"old{i + 1}: {d}")
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")
    runs = {name: [] for name, _ in builds}
    for _ in range(a.rounds):
        for name, path in builds:
            env = dict(os.environ, PYTHONPATH=path)
            text = subprocess.run([sys.executable, __file__, "--worker", "--repeat", str(a.repeat)],
                                  env=env, check=True, capture_output=True, text=True).stdout
            runs[name].append(json.loads(text))
    med = {name: {k: statistics.median(r[k][0] for r in rs) for k in rs[0]} for name, rs in runs.items()}
    pv = {name: rs[0] for name, rs in runs.items()}
    head = "| design | new: ordinary | new: near | near / ordinary |"
    head += "".join(f" {o}: near / ordinary | new / {o} (near) | new / {o} (ordinary) |" for o, _ in builds[1:])
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for label, *_ in DESIGNS:
        o, nn = f"{label}|ordinary", f"{label}|near"
        row = f"| {label} | {med['new'][o]:.3g} s | {med['new'][nn]:.3g} s | {med['new'][nn] / med['new'][o]:.2f} |"
        for name, _ in builds[1:]:
            row += (f" {med[name][nn] / med[name][o]:.2f} | {med['new'][nn] / med[name][nn]:.2f} |"
                    f" {med['new'][o] / med[name][o]:.2f} |")
        print(row)
    print()
    for label, *_ in DESIGNS:
        print(label, " ".join(f"{name}: ordinary {pv[name][label + '|ordinary'][1]:.3g}, near "
                              f"{pv[name][label + '|near'][1]:.3g};" for name, _ in builds))
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
