#!/usr/bin/env python3
"""Timings of the score route of pls1_confirmatory_test: this build against an older one
and NumPy's eigenvalues, with and without weights, on designs where the weights are uneven,
few distinct or nearly all alike.

Each design's call runs in two worker processes, one importing this build's module and one
an older build's (--old, a build/test/python folder; the route of d54b8be is the reference
of the cost bounds), in interleaved rounds; NumPy's eigenvalues of the same form (the
predictors' cross-product without weights, the n x n form with weights, where it fits) are
timed in the same rounds. It prints the medians and the ratios new / old and new / NumPy.
With --memory it also runs each few-distinct-weights design in a fresh worker and prints the
worker's peak resident memory and its growth over the call (the data made before it).

Designs (y = 0.02 x1 + noise unless said):
  2000 x 500 with lognormal(0, 1), uniform(0.3, 2), one weight 50, 1 % of rows at 1e3,
      weights from {0.5, 1, 5}, 10 % of rows at 0.5, correlated X (three factors) with
      lognormal weights, and without weights;
  100000 x 50 lognormal and without weights; 200 x 50 lognormal;
  100000 x 1 with one weight 50, with weights from {0.5, 1, 5}, and a strong signal
      (y = 3 x1 + noise) with lognormal weights; 8000 x 1 with 10 % of rows at 0.5.

The machine's load average is printed at the start and at the end: other work on the
machine inflates every figure.

Usage (this build's module built into build/test/python, or on PYTHONPATH):
    python3 bench/bench_score.py --old /work/old_d54/build/test/python      # a few minutes
    python3 bench/bench_score.py --old ... --rounds 5 --memory

Measured (8 threads, NumPy on all 8; --rounds 3 --memory; old = d54b8be; load average 1.8 at
the start), slowest first:

    design                           old s    new s  numpy s  new/old  new/np
    2000x500 lognormal              0.7594   0.3476   0.2955     0.46    1.18
    2000x500 correlated lognormal   1.1581   0.3372   0.3517     0.29    0.96
    2000x500 uniform                0.5835   0.3152   0.2764     0.54    1.14
    2000x500 {0.5 1 5}              0.5840   0.2919   0.3134     0.50    0.93
    2000x500 1% at 1e3              0.8936   0.2252   0.3112     0.25    0.72
    2000x500 10% at 0.5             0.5724   0.2041   0.2824     0.36    0.72
    2000x500 one weight 50          1.1219   0.1695   0.3150     0.15    0.54
    100000x50 lognormal             1.7343   1.0667      -       0.62      -
    100000x1 lognormal strong       0.1621   0.1295      -       0.80      -
    100000x50 none                  0.0748   0.0782   0.2381     1.05    0.33
    2000x500 none                   0.0707   0.0425   0.0739     0.60    0.58
    100000x1 {0.5 1 5}           (out of memory) 0.0150   -         -       -
    100000x1 one weight 50          0.1484   0.0130      -       0.09      -
    200x50 lognormal                0.0050   0.0038   0.0027     0.76    1.41
    8000x1 10% at 0.5            (30 s, 1.85 GB) 0.0011   -         -       -

    peak resident memory of a fresh worker (NumPy and the module loaded): 189.6 MB on
    100000x1 {0.5 1 5}, 8000x1 10% at 0.5 and 2000x500 {0.5 1 5}, +0.0 MB over the call.

NumPy's threaded eigensolver varies from run to run (0.23 to 0.38 s on the 2000 x 500 forms
over three runs); the route stayed within 0.88 to 1.36 times it on the lognormal, uniform,
three-weights and correlated designs. With --numpy-threads 1 NumPy took 0.71 to 0.84 s there.

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

HERE = os.path.dirname(os.path.abspath(__file__))

# name: (n, p, weights, x kind, signal)
DESIGNS = {
    "2000x500 none": (2000, 500, "none", "normal", 0.02),
    "2000x500 lognormal": (2000, 500, "lognormal", "normal", 0.02),
    "2000x500 uniform": (2000, 500, "uniform", "normal", 0.02),
    "2000x500 one weight 50": (2000, 500, "one50", "normal", 0.02),
    "2000x500 1% at 1e3": (2000, 500, "share1e3", "normal", 0.02),
    "2000x500 {0.5 1 5}": (2000, 500, "three", "normal", 0.02),
    "2000x500 10% at 0.5": (2000, 500, "tenth", "normal", 0.02),
    "2000x500 correlated lognormal": (2000, 500, "lognormal", "factors", 0.02),
    "100000x50 none": (100000, 50, "none", "normal", 0.02),
    "100000x50 lognormal": (100000, 50, "lognormal", "normal", 0.02),
    "200x50 lognormal": (200, 50, "lognormal", "normal", 0.02),
    "100000x1 one weight 50": (100000, 1, "one50", "normal", 0.02),
    "100000x1 {0.5 1 5}": (100000, 1, "three", "normal", 0.02),
    "100000x1 lognormal strong": (100000, 1, "lognormal", "normal", 3.0),
    "8000x1 10% at 0.5": (8000, 1, "tenth", "normal", 0.02),
}
MEMORY_DESIGNS = ["100000x1 {0.5 1 5}", "8000x1 10% at 0.5", "2000x500 {0.5 1 5}"]
# Where the older route's heavy-row block grows with the rows near the heaviest weight: at
# 100000 rows it ran out of memory, at 8000 it took 30 s and 1.85 GB. Not run on it.
NOT_ON_OLD = {"100000x1 {0.5 1 5}", "8000x1 10% at 0.5"}


def dataset(name, seed=7):
    n, p, weights, kind, signal = DESIGNS[name]
    rng = np.random.default_rng(seed)
    if kind == "factors":
        X = rng.normal(size=(n, 3)) @ rng.normal(size=(3, p)) + 0.5 * rng.normal(size=(n, p))
    else:
        X = rng.normal(size=(n, p))
    y = signal * X[:, 0] / X[:, 0].std() + rng.normal(size=n)
    w = {
        "none": lambda: None,
        "lognormal": lambda: rng.lognormal(0.0, 1.0, size=n),
        "uniform": lambda: rng.uniform(0.3, 2.0, size=n),
        "one50": lambda: np.where(np.arange(n) == 3, 50.0, 1.0),
        "share1e3": lambda: np.where(rng.random(n) < 0.01, 1e3, 1.0),
        "three": lambda: rng.choice([0.5, 1.0, 5.0], size=n),
        "tenth": lambda: np.where(rng.random(n) < 0.1, 0.5, 1.0),
    }[weights]()
    return X, y, w


def worker():
    """Reads design names from stdin; for each, times one call and prints its time, p-value
    and the process's peak resident memory (MB) as one JSON line."""
    import _vexlor

    def call(X, y, w):
        return _vexlor.call("pls1_confirmatory_test",
                            {"X": X, "y": y, "weights": w, "test_method": "score"},
                            lambda t, f: f)[0]

    cache = {}
    for line in sys.stdin:
        name = line.strip()
        if name not in cache:
            cache[name] = dataset(name)
        X, y, w = cache[name]
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        t0 = time.perf_counter()
        result = call(X, y, w)
        elapsed = time.perf_counter() - t0
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps({"t": elapsed, "p": result["pvalue"], "rss": peak - base, "peak": peak}),
              flush=True)


class Worker:
    def __init__(self, path):
        env = dict(os.environ, PYTHONPATH=path)
        self.proc = subprocess.Popen([sys.executable, __file__, "--worker"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, name):
        self.proc.stdin.write(name + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def numpy_eigenvalues(X, w):
    """NumPy's own route to the form's eigenvalues: standardise, form the cross-product
    (the n x n form with weights), and its eigenvalues; None where the n x n form does not
    fit."""
    n, p = X.shape
    if w is not None and n > 5000:
        return None
    Xs = (X - X.mean(axis=0)) / X.std(axis=0)
    if w is None:
        return np.linalg.eigvalsh(Xs.T @ Xs if p < n else Xs @ Xs.T)
    u = w * n / w.sum()
    G = Xs * u[:, None]
    return np.linalg.eigvalsh(G @ G.T - np.diag(u) + np.outer(u, u) / n)


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", required=True, help="folder of the older build's module")
    parser.add_argument("--new", default=os.path.join(HERE, "..", "build", "test", "python"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--designs", default=",".join(DESIGNS))
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--numpy-threads", type=int, default=os.cpu_count(),
                        help="NumPy's BLAS threads (fewer on a shared machine, where its "
                             "threaded eigensolver can take a hundred times longer)")
    args = parser.parse_args()
    print(f"{os.cpu_count()} processors; {load()}")
    new, old = Worker(os.path.abspath(args.new)), Worker(os.path.abspath(args.old))
    print(f"{'design':>32} {'old s':>8} {'new s':>8} {'numpy s':>8} {'new/old':>8} "
          f"{'new/np':>7}  p new (old)")
    for name in args.designs.split(","):
        X, y, w = dataset(name)
        skip_old = name in NOT_ON_OLD
        new.run(name)  # warm-up, and the data made once per worker
        if not skip_old:
            old.run(name)
        times = {"old": [], "new": [], "numpy": []}
        a = {"t": float("nan"), "p": float("nan")}
        for _ in range(args.rounds):
            if not skip_old:
                a = old.run(name)
            b = new.run(name)
            times["old"].append(a["t"])
            times["new"].append(b["t"])
            t0 = time.perf_counter()
            with threadpool_limits(args.numpy_threads):
                fits = numpy_eigenvalues(X, w) is not None
            times["numpy"].append(time.perf_counter() - t0 if fits else float("nan"))
        med = {k: statistics.median(v) for k, v in times.items()}
        print(f"{name:>32} {med['old']:8.4f} {med['new']:8.4f} {med['numpy']:8.4f} "
              f"{med['new'] / med['old']:8.2f} {med['new'] / med['numpy']:7.2f}  "
              f"{b['p']:.4g} ({a['p']:.4g})", flush=True)
    new.close(), old.close()
    if args.memory:
        print("\npeak resident memory of a fresh worker, and its growth over the call (MB)")
        for name in MEMORY_DESIGNS:
            w = Worker(os.path.abspath(args.new))
            r = w.run(name)
            w.close()
            print(f"{name:>32} {r['peak']:8.1f} MB  +{r['rss']:.1f} MB  {r['t']:.4f} s")
    print(load())


if __name__ == "__main__":
    if "--worker" in sys.argv:
        worker()
    else:
        main()
