"""Forks from a parent whose other threads call the module, many times over:
counts children that hang or answer with other bits, and forks that do not
return in the parent. Not a test of the suite (it runs for minutes).

    PYTHONPATH=build/test/python python3 tests/stress/fork_stress.py --forks 2000

Each limit in --limits runs in its own interpreter with --forks forks; the
calling thread makes a fresh thread per call with --fresh-threads."""

import argparse
import os
import subprocess
import sys
import time

PARENT = r"""
import os, signal, sys, threading, time
import numpy as np
import _vexlor

forks, fresh = int(sys.argv[1]), sys.argv[2] == "1"
rng = np.random.default_rng(3)
X = rng.normal(size=(300, 40)); y = X[:, 0] - X[:, 5] + rng.normal(size=300)
B = rng.normal(size=(600, 80)); t = B[:, 1] + rng.normal(size=600)


def fit():
    return _vexlor.call("pls1_fit", {"X": X, "y": y, "k": 3}, lambda n, f: f)[0]["beta"].tobytes()


def busy_call():
    _vexlor.call("pls1_fit", {"X": B, "y": t, "k": 5}, lambda n, f: f)
    _vexlor.call("pls1_perm_null", {"X": X, "y": y, "k": 2, "n_perm": 300, "seed": 1},
                 lambda n, f: f)


reference = fit()
stop = threading.Event()


def busy():
    while not stop.is_set():
        if fresh:
            th = threading.Thread(target=busy_call); th.start(); th.join()
        else:
            busy_call()


worker = threading.Thread(target=busy, daemon=True)
worker.start()
hung = wrong = slow_fork = 0
for i in range(forks):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        os._exit(0 if fit() == reference else 3)
    if time.monotonic() - start > 10:
        slow_fork += 1
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            hung += code == -signal.SIGALRM
            wrong += code not in (0, -signal.SIGALRM)
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL); os.waitpid(pid, 0); hung += 1
            break
        time.sleep(0.002)
stop.set()
print(f"forks {forks} hung {hung} wrong {wrong} slow_fork {slow_fork}")
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--forks", type=int, default=2000)
    parser.add_argument("--limits", default="unset,1,2,4,8")
    parser.add_argument("--fresh-threads", action="store_true")
    args = parser.parse_args()
    for limit in args.limits.split(","):
        env = dict(os.environ)
        env.pop("VEXLOR_NUM_THREADS", None)
        if limit != "unset":
            env["VEXLOR_NUM_THREADS"] = limit
        start = time.monotonic()
        try:
            done = subprocess.run([sys.executable, "-c", PARENT, str(args.forks),
                                   "1" if args.fresh_threads else "0"],
                                  env=env, capture_output=True, text=True,
                                  timeout=60 + args.forks * 2)
            line = done.stdout.strip() or done.stderr.strip()[-300:]
        except subprocess.TimeoutExpired:
            line = "the parent did not finish (a fork that never returned?)"
        print(f"limit {limit}: {line} ({time.monotonic() - start:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
