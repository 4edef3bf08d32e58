#!/usr/bin/env python3
"""How soon a child forked from a thread other than the main one ends once
its only thread has ended, after calls that started the module's workers in
it: here, and as the first process of a new pid namespace that keeps the
host's /proc (`unshare -p -f`, where it can be made).

    python3 bench/fork_from_thread.py BUILD_PYTHON_DIR [MORE_BUILD_DIRS ...] [--forks 20]

Each *_PYTHON_DIR holds an _vexlor.abi3.so (for example build/test/python).
For each build and place: the median and the largest time from the child's
last line of Python (just before its thread returns) to its end as its
parent sees it, over --forks children at each of VEXLOR_NUM_THREADS unset
and 3; "hung" where a child was still there after 30 s. A benchmark, not a
test: tests/test_fork.py checks only that the child ends.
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

rng = np.random.default_rng(11)
X = rng.normal(size=(60, 8)); y = X[:, 0] - X[:, 3] + rng.normal(size=60)
times = []


def once():
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        _vexlor.call("pls1_perm_null", {"X": X, "y": y, "k": 2, "n_perm": 200, "seed": 7},
                     lambda t, f: f)
        os.write(write_end, repr(time.monotonic()).encode())
        return  # the child's only thread ends here
    os.close(write_end)
    while True:
        ended, _ = os.waitpid(pid, os.WNOHANG)
        if ended:
            now = time.monotonic()
            break
        if time.monotonic() - start > 30:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            now = None
            break
        time.sleep(0.001)
    last = os.read(read_end, 64)
    os.close(read_end)
    times.append(now - float(last) if now is not None and last else None)


for _ in range(int(sys.argv[2])):
    start = time.monotonic()
    thread = threading.Thread(target=once)
    thread.start()
    thread.join()
print(json.dumps(times))
"""


def place_prefix(place):
    if place == "here":
        return []
    try:
        ok = subprocess.run(["unshare", "-p", "-f", "true"], capture_output=True).returncode == 0
    except OSError:
        ok = False
    return ["unshare", "-p", "-f"] if ok else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--forks", type=int, default=20)
    opts = ap.parse_args()
    print(f"{len(os.sched_getaffinity(0))} processors, load {os.getloadavg()[0]:.1f}", flush=True)
    for place in ("here", "in a new pid namespace"):
        prefix = place_prefix(place)
        if prefix is None:
            print(f"{place}: no pid namespace can be made here")
            continue
        for threads in (None, "3"):
            env = dict(os.environ)
            env.pop("VEXLOR_NUM_THREADS", None)
            if threads:
                env["VEXLOR_NUM_THREADS"] = threads
            print(f"{place}, VEXLOR_NUM_THREADS={threads or 'unset'}: seconds from the thread's end "
                  "to the child's (median, largest)")
            for build in opts.builds:
                done = subprocess.run([*prefix, sys.executable, "-c", WORKER, build, str(opts.forks)],
                                      env=env, capture_output=True, text=True, timeout=3600)
                if done.returncode != 0:
                    sys.exit(done.stderr[-2000:])
                times = json.loads(done.stdout)
                ended = [t for t in times if t is not None]
                hung = len(times) - len(ended)
                summary = (f"{statistics.median(ended):.3f} {max(ended):.3f}" if ended else "-")
                print(f"  {build:40s} {summary}" + (f"  hung: {hung} of {len(times)}" if hung else ""),
                      flush=True)
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
