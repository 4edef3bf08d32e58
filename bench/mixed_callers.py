#!/usr/bin/env python3
"""Calls placed on different pools, in turn: what each call pays when the
workers of the other kind of call are kept or ended.

    python3 bench/mixed_callers.py BUILD_PYTHON_DIR [MORE_BUILD_DIRS ...] [--rounds 5] [--calls 120]

Each *_PYTHON_DIR holds an _vexlor.abi3.so (for example build/test/python);
the first build is the one the others are compared with. Two arrangements,
each run in a fresh process per build and round, builds interleaved round by
round:

- affinity: two threads call in turn, one pinned to two processors by
  os.sched_setaffinity, the other not, with VEXLOR_NUM_THREADS unset (each
  call runs on a pool of its thread's size);
- limits: one thread calls with VEXLOR_NUM_THREADS set to 2 and unset, in
  turn.

For each: the mean time of a call (the median over rounds of each round's
mean), the threads the process started per call (thread ids new to
/proc/self/task after a call), and the time's ratio to the first build's,
median over rounds. Needs 4 processors or more. A benchmark, not a test.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

WORKER = r"""
import json, os, sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import _vexlor

arrangement, calls, size = sys.argv[2], int(sys.argv[3]), sys.argv[4]
n, p = map(int, size.split("x"))
rng = np.random.default_rng(0)
X = rng.standard_normal((n, p)); y = X[:, :5].sum(axis=1) + rng.standard_normal(n)
seen = set(os.listdir("/proc/self/task"))
started = 0
spent = 0.0


def call():
    global started, spent
    t0 = time.perf_counter()
    _vexlor.call("pls1_fit", {"X": X, "y": y, "k": 5}, lambda t, f: f)
    spent += time.perf_counter() - t0
    now = set(os.listdir("/proc/self/task"))
    started += len(now - seen)
    seen.update(now)


if arrangement == "affinity":
    cpus = sorted(os.sched_getaffinity(0))
    turns = [threading.Semaphore(1), threading.Semaphore(0)]

    def caller(me, pinned):
        if pinned:
            os.sched_setaffinity(0, cpus[:2])  # this thread only
        for _ in range(calls // 2):
            turns[me].acquire()
            call()
            turns[1 - me].release()

    threads = [threading.Thread(target=caller, args=(0, False)),
               threading.Thread(target=caller, args=(1, True))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
else:
    for i in range(calls):
        if i % 2 == 0:
            os.environ["VEXLOR_NUM_THREADS"] = "2"
        else:
            os.environ.pop("VEXLOR_NUM_THREADS", None)
        call()
print(json.dumps({"per_call": spent / calls, "starts": started / calls}))
"""


def run(build, arrangement, calls, size):
    env = dict(os.environ)
    env.pop("VEXLOR_NUM_THREADS", None)
    done = subprocess.run([sys.executable, "-c", WORKER, build, arrangement, str(calls), size],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr[-2000:])
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=120)
    ap.add_argument("--sizes", default="200x50,2000x300", help="pls1_fit's X, n x p")
    opts = ap.parse_args()
    if len(os.sched_getaffinity(0)) < 4:
        sys.exit("needs 4 processors")
    print(f"{len(os.sched_getaffinity(0))} processors, load {os.getloadavg()[0]:.1f}", flush=True)
    for size in opts.sizes.split(","):
        for arrangement in ("affinity", "limits"):
            out = {b: [] for b in opts.builds}
            for _ in range(opts.rounds):
                for build in opts.builds:
                    out[build].append(run(build, arrangement, opts.calls, size))
            first = out[opts.builds[0]]
            print(f"pls1_fit {size}, {arrangement}: ms per call, starts per call, "
                  f"ratio to the first build [range]")
            for build, results in out.items():
                ratios = [r["per_call"] / f["per_call"] for r, f in zip(results, first)]
                print(f"  {build:40s} {1e3 * statistics.median(r['per_call'] for r in results):8.3f}"
                      f" {statistics.median(r['starts'] for r in results):6.2f}"
                      f" {statistics.median(ratios):6.3f} [{min(ratios):.3f}, {max(ratios):.3f}]",
                      flush=True)
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
