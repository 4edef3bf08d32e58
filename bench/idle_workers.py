#!/usr/bin/env python3
"""What an idle worker of the module costs: the processor time its workers
spend waiting for the next loop before they sleep (a short spin of pauses,
then rounds that give the processor away), and what that does to other
processes that share the cores, with each process's share set by
VEXLOR_NUM_THREADS.

    python3 bench/idle_workers.py BUILD_PYTHON_DIR [OTHER_BUILD_PYTHON_DIR ...] [--rounds 3]

Each *_PYTHON_DIR holds an _vexlor.abi3.so (for example build/test/python);
give a second build, made with the spin shortened or removed (kPauseRounds and
kYieldRounds in core/src/runtime/pool.cpp), to compare. Two figures per build:

- idle: one process calls, then sleeps a second; the processor time the
  process used during that second is what its idle workers spent before
  sleeping (one such episode follows every call, and every loop of a call
  that waits on a serial stretch), and while asleep (one of them counts the
  process's threads four times a second: with --beside N, the process has N
  parked threads of its own besides). Median over 20 calls.
- shared: P processes at VEXLOR_NUM_THREADS = cores / P (times
  --oversubscribe) each run the same
  sequence of calls (confirmatory tests and k searches, whose serial stretches
  leave workers idle between loops) at once; the wall time until the last
  ends, median over the rounds, builds interleaved round by round.

Takes about a minute per build and round on 8 cores. A benchmark, not a test.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

IDLE = r"""
import os, resource, sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import _vexlor
threading.stack_size(64 << 10)
parked = threading.Event()
for _ in range(int(sys.argv[2])):
    threading.Thread(target=parked.wait, daemon=True).start()
rng = np.random.default_rng(0)
X = rng.standard_normal((2000, 300)); y = X[:, :5].sum(axis=1) + rng.standard_normal(2000)
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
spent = []
for _ in range(20):
    _vexlor.call("pls1_fit", {"X": X, "y": y, "k": 5}, lambda t, f: f)
    before = cpu()
    time.sleep(1.0)
    spent.append(cpu() - before)
print(sorted(spent)[len(spent) // 2])
"""

SHARED = r"""
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import _vexlor
rng = np.random.default_rng(int(sys.argv[2]))
X = rng.standard_normal((1000, 300)); y = X[:, :5].sum(axis=1) + rng.standard_normal(1000)
for seed in range(80):
    _vexlor.call("pls1_find_k_optimal", {"X": X, "y": y, "k_max": 5, "seed": seed}, lambda t, f: f)
    _vexlor.call("pls1_confirmatory_test", {"X": X, "y": y, "test_method": "split_nb", "seed": seed},
                 lambda t, f: f)
"""


def idle_cpu(build, beside):
    done = subprocess.run([sys.executable, "-c", IDLE, build, str(beside)], capture_output=True, text=True,
                          check=True, env=dict(os.environ, VEXLOR_NUM_THREADS="0"))
    return float(done.stdout)


def shared(build, processes, threads):
    env = dict(os.environ, VEXLOR_NUM_THREADS=str(threads))
    start = time.perf_counter()
    running = [subprocess.Popen([sys.executable, "-c", SHARED, build, str(i)], env=env)
               for i in range(processes)]
    for p in running:
        if p.wait() != 0:
            sys.exit("a process failed")
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--processes", default="1,2,4,8")
    ap.add_argument("--oversubscribe", type=int, default=1,
                    help="each process's limit times the cores' share (2: twice the cores busy)")
    ap.add_argument("--beside", type=int, default=0,
                    help="parked threads of the idle process's own beside the module's")
    opts = ap.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} processors, load {os.getloadavg()[0]:.1f}")
    for build in opts.builds:
        print(f"{build}: idle workers after a call used {1e3 * idle_cpu(build, opts.beside):.1f} ms "
              f"of processor time ({opts.beside} threads beside)")
    for processes in map(int, opts.processes.split(",")):
        threads = max(1, cores // processes) * opts.oversubscribe
        times = {b: [] for b in opts.builds}
        for _ in range(opts.rounds):
            for build in opts.builds:
                times[build].append(shared(build, processes, threads))
        row = "  ".join(f"{statistics.median(t):7.2f} s" for t in times.values())
        print(f"{processes} processes at VEXLOR_NUM_THREADS={threads}: {row}", flush=True)
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
