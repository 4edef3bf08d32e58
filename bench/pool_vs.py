#!/usr/bin/env python3
"""Times every registry function on one build against another, side by side.

Each round starts one process per build, in turn (old, new, old, new, ...), and
each process times every example as the median of a few calls after a warm-up.
The ratio new / old is taken round by round and its median printed per example,
so that drift in the machine's load cancels. Sizes run from a small call, where
starting and handing work to the pool's threads show, to calls of a few tenths
of a second; three calls come after half a second idle, where workers that
ended meanwhile are started again.

    python3 bench/pool_vs.py OLD_PYTHON_DIR NEW_PYTHON_DIR [--threads 8,1] [--rounds 5]

Each *_PYTHON_DIR holds an _vexlor.abi3.so (for example build/test/python).
This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

WORKER = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import _vexlor


def call(name, **arguments):
    return _vexlor.call(name, arguments, lambda t, f: f)[0]


def data(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    return X, rng.standard_normal(n) + X[:, :5].sum(axis=1) * 0.5


def blocks(n, p, q, seed=0):
    rng = np.random.default_rng(seed)
    latent = rng.standard_normal((n, 2))
    return (rng.standard_normal((n, p)) + latent @ rng.standard_normal((2, p)),
            rng.standard_normal((n, q)) + latent @ rng.standard_normal((2, q)))


Xs, ys = data(200, 50)
Xm, ym = data(2000, 300)
Xw, yw = data(200, 1000)
Xb, Yb = blocks(2000, 300, 10)
Xc, Yc = blocks(300, 100, 8)
w = np.random.default_rng(1).uniform(0.5, 1.5, 2000)
model = call("pls1_fit", X=Xm, y=ym, k=5)
m3 = call("pls3_fit", X=Xb, Y=Yb, k=3)
Xz = (Xw - Xw.mean(axis=0)) / Xw.std(axis=0)
gram = Xz @ Xz.T
Yp = np.column_stack([yw] + [np.random.default_rng(2).permutation(yw) for _ in range(199)])
W = np.random.default_rng(3).standard_normal((1000, 5))
examples = {
    "pls1_fit 200x50 k=2": lambda: call("pls1_fit", X=Xs, y=ys, k=2),
    "pls1_fit 2000x300 k=5": lambda: call("pls1_fit", X=Xm, y=ym, k=5),
    "preprocess 2000x300 weights": lambda: call("preprocess", X=Xm, Y=ym, weights=w),
    "pls1_predict 2000x300": lambda: call("pls1_predict", model=model, X_new=Xm),
    "spls1_fit 2000x300 keep=30": lambda: call("spls1_fit", X=Xm, y=ym, k=5, keep=30),
    "pls1_find_k_optimal 200x50": lambda: call("pls1_find_k_optimal", X=Xs, y=ys, k_max=5, seed=1),
    "pls1_find_k_optimal 2000x300": lambda: call("pls1_find_k_optimal", X=Xm, y=ym, k_max=6, seed=1),
    "spls1_find_k_optimal 2000x300": lambda: call("spls1_find_k_optimal", X=Xm, y=ym, k_max=4, keep=30, seed=1),
    "pls1_find_k_sequence 2000x300": lambda: call("pls1_find_k_sequence", X=Xm, y=ym, k_max=3, seed=1),
    "spls1_find_k_sequence 2000x300": lambda: call("spls1_find_k_sequence", X=Xm, y=ym, k_max=3, keep=30, seed=1),
    "spls1_find_keep_optimal 2000x300": lambda: call("spls1_find_keep_optimal", X=Xm, y=ym, k=2, seed=1),
    "confirmatory auto 200x50": lambda: call("pls1_confirmatory_test", X=Xs, y=ys, seed=1),
    "confirmatory raw_perm 200x1000": lambda: call("pls1_confirmatory_test", X=Xw, y=yw, test_method="raw_perm", seed=1),
    "confirmatory split_nb 200x1000": lambda: call("pls1_confirmatory_test", X=Xw, y=yw, test_method="split_nb", seed=1),
    "confirmatory split_exact 200x1000": lambda: call("pls1_confirmatory_test", X=Xw, y=yw, test_method="split_exact", seed=1),
    "confirmatory score 200x1000": lambda: call("pls1_confirmatory_test", X=Xw, y=yw, test_method="score", seed=1),
    "confirmatory e 200x1000": lambda: call("pls1_confirmatory_test", X=Xw, y=yw, test_method="e", seed=1),
    "split_nb_gate 2000x300": lambda: call("split_nb_gate", X=Xm),
    "pls1_perm_null 200x50": lambda: call("pls1_perm_null", X=Xs, y=ys, k=2, n_perm=200, seed=1),
    "pls1_perm_null 200x1000": lambda: call("pls1_perm_null", X=Xw, y=yw, k=2, seed=1),
    "pls1_perm_alpha n=200 200 cols": lambda: call("pls1_perm_alpha", gram=gram, Y=Yp, n_features=1000),
    "pls3_fit 2000x300/10": lambda: call("pls3_fit", X=Xb, Y=Yb, k=3),
    "spls3_fit 2000x300/10": lambda: call("spls3_fit", X=Xb, Y=Yb, k=3, keep_X=30, keep_Y=5),
    "pls3_transform 2000": lambda: call("pls3_transform", model=m3, X_new=Xb, Y_new=Yb),
    "pls3_confirmatory auto 300x100/8": lambda: call("pls3_confirmatory_test", X=Xc, Y=Yc, seed=1),
    "rotate 1000x5": lambda: call("rotate", model_or_W=W),
    "pls1_rotation_stability 200x50 n_boot=200": lambda: call("pls1_rotation_stability", X=Xs, y=ys, k=2, n_boot=200, seed=1),
}
# Calls that come after a pause long enough for idle workers to have ended:
# what a call pays to start them again (timed without the pause).
after_pause = {
    "pls1_fit 200x50 k=2 after 0.5 s idle": lambda: call("pls1_fit", X=Xs, y=ys, k=2),
    "pls1_fit 2000x300 k=5 after 0.5 s idle": lambda: call("pls1_fit", X=Xm, y=ym, k=5),
    "confirmatory auto 200x50 after 0.5 s idle": lambda: call("pls1_confirmatory_test", X=Xs, y=ys, seed=1),
}
out = {}
for name, fn in after_pause.items():
    fn()
    times = []
    for _ in range(7):
        time.sleep(0.5)
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    out[name] = sorted(times)[len(times) // 2]
for name, fn in examples.items():
    fn()
    t0 = time.perf_counter()
    fn()
    once = time.perf_counter() - t0
    repeat = max(3, min(50, int(0.3 / max(once, 1e-6))))
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    out[name] = sorted(times)[len(times) // 2]
print(json.dumps(out))
"""


def run(folder, threads):
    env = dict(os.environ, VEXLOR_NUM_THREADS=threads)
    env.pop("VEXLOR_MEMORY_BUDGET", None)
    done = subprocess.run([sys.executable, "-c", WORKER, folder], env=env, capture_output=True,
                          text=True)
    if done.returncode != 0:
        sys.exit(done.stderr[-2000:])
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--threads", default="8,1")
    ap.add_argument("--rounds", type=int, default=5)
    opts = ap.parse_args()
    print(f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}", flush=True)
    for threads in opts.threads.split(","):
        ratios, old_times, new_times = {}, {}, {}
        for _ in range(opts.rounds):
            old, new = run(opts.old, threads), run(opts.new, threads)
            for name in old:
                ratios.setdefault(name, []).append(new[name] / old[name])
                old_times.setdefault(name, []).append(old[name])
                new_times.setdefault(name, []).append(new[name])
        print(f"VEXLOR_NUM_THREADS={threads}: median over {opts.rounds} rounds "
              "(old s, new s, new/old and its range)")
        for name, r in ratios.items():
            print(f"  {name:42s} {statistics.median(old_times[name]):9.5f} "
                  f"{statistics.median(new_times[name]):9.5f} {statistics.median(r):6.3f} "
                  f"[{min(r):.3f}, {max(r):.3f}]", flush=True)
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
