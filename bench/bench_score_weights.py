#!/usr/bin/env python3
"""The weighted score route's cost by weight pattern: for each shape, every pattern's call
against the lognormal pattern of the same shape, against NumPy's eigenvalues of the same
n x n form, and against older builds, all timed in the same run; with --memory, the peak
resident memory of each pattern's call.

Patterns (y = a x1 / sd(x1) + noise, a = 0.02 or --signal, X standard normal, one seed per
shape):
  lognormal       lognormal(0, 1), the reference of each shape;
  uniform         uniform(0.3, 2);
  near 1e-3       1 + 1e-3 i / n (every weight distinct, all within 0.1 % of each other);
  near 1e-9       1 + 1e-9 i / n;
  five values     drawn from {0.5, 1, 2, 5, 10} (the grouped spectrum);
  two clusters    1 and 5 on alternate rows, each times 1 + 1e-6 i / n (distinct);
  one heavy row   1, and 50 on row 3;
  counts 1-5      integers 1 to 5 (the grouped spectrum);
  half tiny       1 on even rows, 1e-8 (1 + i / n) on odd ones (the double-double sums).

Each build's module runs in a worker process of its own (this build's, and each --old
build's, a build/test/python folder), the builds in turn within each round, NumPy's
eigenvalues of the n x n form (unit-mean weights u, G = Xs u, G G' - diag(u) + u u' / n;
up to --numpy-max rows) in the same rounds, on --numpy-threads threads: on each shape's
lognormal form only (their cost does not depend on the weights), or with --numpy-every
on every pattern's own form. A call
of an old build that takes longer than --limit seconds (its warm-up call) is not repeated:
its column says "> limit". With --threads the workers run under VEXLOR_NUM_THREADS.

It prints, per shape, a line per pattern: the median seconds of this build ("new"), new
over the lognormal pattern's median (the lognormal pattern comes first), NumPy's median
and new over it, each old build's median
and new over it, and this build's p-value; then, with --memory, each pattern's peak resident
memory in a fresh worker (NumPy and the module loaded, data made) and its growth over the
call, for this build and each old one. The machine's load average is printed at the start
and the end: other work on the machine inflates every figure.

How long it runs: the default shapes (1000x40, 3000x100, 5000x500, 20000x200) with three
rounds took about 5 minutes for this build with NumPy on one thread (15 s a round at
5000 x 500), and 22 minutes with 9a0f341 and 58e721a as old builds and --limit 40 (their
slow patterns stop at the limit); --memory adds about as much again with old builds.

Usage (this build's module in build/test/python):
    python3 bench/bench_score_weights.py --old /work/old/build/test/python
    python3 bench/bench_score_weights.py --shapes 20000x200 --patterns lognormal --threads 1 \\
        --old DIR --old DIR2 --rounds 5
    python3 bench/bench_score_weights.py --memory

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import select
import signal
import statistics
import subprocess
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

HERE = os.path.dirname(os.path.abspath(__file__))


def _pattern(name, n, rng):
    i = np.arange(n)
    return {
        "lognormal": lambda: rng.lognormal(0.0, 1.0, n),
        "uniform": lambda: rng.uniform(0.3, 2.0, n),
        "near 1e-3": lambda: 1.0 + 1e-3 * i / n,
        "near 1e-9": lambda: 1.0 + 1e-9 * i / n,
        "five values": lambda: rng.choice([0.5, 1.0, 2.0, 5.0, 10.0], n),
        "two clusters": lambda: np.where(i % 2 == 0, 1.0, 5.0) * (1.0 + 1e-6 * i / n),
        "one heavy row": lambda: np.where(i == 3, 50.0, 1.0),
        "counts 1-5": lambda: rng.integers(1, 6, n).astype(float),
        "half tiny": lambda: np.where(i % 2 == 0, 1.0, 1e-8 * (1.0 + i / n)),
    }[name]()


PATTERNS = ["lognormal", "uniform", "near 1e-3", "near 1e-9", "five values", "two clusters",
            "one heavy row", "counts 1-5", "half tiny"]


def dataset(n, p, pattern, seed=7):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    a = float(os.environ.get("BENCH_SCORE_SIGNAL", "0.02"))
    y = a * X[:, 0] / X[:, 0].std() + rng.normal(size=n)
    return X, y, _pattern(pattern, n, rng)


def worker():
    """Reads {"n", "p", "pattern"} lines from stdin; for each, times one call and prints
    its time, p-value, the process's peak resident memory and its growth over the call (MB)
    as one JSON line."""
    import _vexlor

    cache = {}
    for line in sys.stdin:
        job = json.loads(line)
        key = (job["n"], job["p"], job["pattern"])
        if key not in cache:
            cache.clear()
            cache[key] = dataset(*key)
        X, y, w = cache[key]
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        t0 = time.perf_counter()
        result = _vexlor.call("pls1_confirmatory_test",
                              {"X": X, "y": y, "weights": w, "test_method": "score"},
                              lambda t, f: f)[0]
        elapsed = time.perf_counter() - t0
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps({"t": elapsed, "p": result["pvalue"], "peak": peak,
                          "growth": peak - base}), flush=True)


class Worker:
    """One build's worker process; a call past its time limit kills it (a new one starts
    for the next call)."""

    def __init__(self, path, threads):
        self.env = dict(os.environ, PYTHONPATH=path)
        if threads:
            self.env["VEXLOR_NUM_THREADS"] = str(threads)
        self.proc = None

    def run(self, job, limit=None):
        if self.proc is None:
            self.proc = subprocess.Popen([sys.executable, __file__, "--worker"], env=self.env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         text=True, start_new_session=True)
        self.proc.stdin.write(json.dumps(job) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], limit)
        if not ready:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            self.proc = None
            return None
        return json.loads(self.proc.stdout.readline())

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()
            self.proc = None


def numpy_seconds(X, w, threads):
    """NumPy's eigenvalues of the n x n form with unit-mean weights, timed."""
    t0 = time.perf_counter()
    n = len(w)
    with threadpool_limits(threads):
        Xs = (X - X.mean(axis=0)) / X.std(axis=0)
        u = w * n / w.sum()
        G = Xs * u[:, None]
        np.linalg.eigvalsh(G @ G.T - np.diag(u) + np.outer(u, u) / n)
    return time.perf_counter() - t0


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def label(path):
    """A build folder's name for the columns: its worktree's directory."""
    parts = os.path.abspath(path).split(os.sep)
    return parts[-4] if len(parts) >= 4 else path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--new", default=os.path.join(HERE, "..", "build", "test", "python"))
    parser.add_argument("--old", action="append", default=[],
                        help="an older build's module folder (repeat for several)")
    parser.add_argument("--shapes", default="1000x40,3000x100,5000x500,20000x200")
    parser.add_argument("--patterns", default=",".join(PATTERNS))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--limit", type=float, default=120.0,
                        help="seconds after which an old build's call is given up")
    parser.add_argument("--threads", type=int, default=0,
                        help="VEXLOR_NUM_THREADS for the workers (0: unset)")
    parser.add_argument("--numpy-threads", type=int, default=0,
                        help="NumPy's BLAS threads (0: --threads, or every processor)")
    parser.add_argument("--numpy-max", type=int, default=5000,
                        help="the largest n whose n x n form NumPy is timed on")
    parser.add_argument("--numpy-every", action="store_true",
                        help="time NumPy on every pattern's form, not only the lognormal one")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--signal", type=float, default=0.02,
                        help="a in y = a x1 / sd(x1) + noise (the workers read it from the environment)")
    args = parser.parse_args()
    numpy_threads = args.numpy_threads or args.threads or os.cpu_count()
    os.environ["BENCH_SCORE_SIGNAL"] = repr(args.signal)
    shapes = [tuple(int(v) for v in s.split("x")) for s in args.shapes.split(",")]
    patterns = args.patterns.split(",")
    olds = [(label(path), path) for path in args.old]
    threads = f"VEXLOR_NUM_THREADS={args.threads}" if args.threads else "all threads"
    print(f"{os.cpu_count()} processors, {threads}, NumPy on {numpy_threads}; {load()}")
    new = Worker(os.path.abspath(args.new), args.threads)
    old_workers = {name: Worker(os.path.abspath(path), args.threads) for name, path in olds}

    head = f"{'pattern':>14} {'new s':>8} {'/logn':>6} {'numpy s':>8} {'/np':>6}"
    for name, _ in olds:
        head += f" {name + ' s':>14} {'/old':>6}"
    for n, p in shapes:
        print(f"\n{n} x {p}")
        print(head + "  p")
        reference, numpy_reference = None, float("nan")
        for pattern in patterns:
            job = {"n": n, "p": p, "pattern": pattern}
            X, _, w = dataset(n, p, pattern)
            new.run(job)  # warm-up, and the data made once per worker
            gave_up = {name: old_workers[name].run(job, args.limit) is None for name, _ in olds}
            times = {"new": [], "numpy": [], **{name: [] for name, _ in olds}}
            result = None
            for _ in range(args.rounds):
                for name, _ in olds:
                    if not gave_up[name]:
                        r = old_workers[name].run(job, args.limit)
                        if r is None:
                            gave_up[name] = True
                        else:
                            times[name].append(r["t"])
                result = new.run(job)
                times["new"].append(result["t"])
                if n <= args.numpy_max and (args.numpy_every or pattern == "lognormal"):
                    times["numpy"].append(numpy_seconds(X, w, numpy_threads))
            med = {k: statistics.median(v) if v else float("nan") for k, v in times.items()}
            if pattern == "lognormal":
                reference, numpy_reference = med["new"], med["numpy"]
            if not times["numpy"]:
                med["numpy"] = numpy_reference
            ratio = med["new"] / reference if reference else float("nan")
            line = (f"{pattern:>14} {med['new']:8.3f} {ratio:6.2f} {med['numpy']:8.3f} "
                    f"{med['new'] / med['numpy']:6.2f}")
            for name, _ in olds:
                if gave_up[name]:
                    line += f" {'> %g' % args.limit:>14} {'':>6}"
                else:
                    line += f" {med[name]:14.3f} {med['new'] / med[name]:6.2f}"
            print(line + f"  {result['p']:.6g}", flush=True)
    new.close()
    for w in old_workers.values():
        w.close()

    if args.memory:
        print("\npeak resident memory of a fresh worker (MB), and its growth over the call")
        builds = [("new", os.path.abspath(args.new))] + [(name, os.path.abspath(path))
                                                          for name, path in olds]
        print(f"{'shape':>10} {'pattern':>14}" + "".join(f" {b:>22}" for b, _ in builds))
        for n, p in shapes:
            for pattern in patterns:
                line = f"{'%dx%d' % (n, p):>10} {pattern:>14}"
                for build, path in builds:
                    w = Worker(path, args.threads)
                    r = w.run({"n": n, "p": p, "pattern": pattern},
                              None if build == "new" else args.limit)
                    w.close()
                    cell = "> %g s" % args.limit if r is None else \
                        "%.0f (+%.0f)" % (r["peak"], r["growth"])
                    line += f" {cell:>22}"
                print(line, flush=True)
    print(load())


if __name__ == "__main__":
    if "--worker" in sys.argv:
        worker()
    else:
        main()
