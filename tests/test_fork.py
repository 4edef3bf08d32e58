"""Calls in processes forked beside working threads, and an interpreter that
exits while daemon threads are inside calls. Every run is a subprocess under a
timeout, since a child stuck on a copy of the parent's pool would hang forever.

A child whose parent had other threads at the fork runs every call inline, on
its one thread; a child of a parent with no other thread starts workers of its
own. Either way it answers with the parent's bits."""

import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")

COMMON = r"""
import multiprocessing
import os
import sys
import threading

import numpy as np

import _vexlor

rng = np.random.default_rng(11)
X = rng.normal(size=(60, 8))
y = X[:, 0] - X[:, 3] + rng.normal(size=60)


def fingerprint():
    fields = _vexlor.call("pls1_perm_null", {"X": X, "y": y, "k": 2, "n_perm": 200, "seed": 7},
                          lambda t, f: f)[0]
    return {k: v.tobytes() if isinstance(v, np.ndarray) else v for k, v in fields.items()}


def threads_now():
    return len(os.listdir("/proc/self/task"))


def child_calls(_):
    return [fingerprint() for _ in range(2)], threads_now()
"""

BUSY_PARENT = COMMON + r"""
def main(how, forks):
    parent = fingerprint()
    stop = threading.Event()

    def busy():
        big = rng.normal(size=(400, 60))
        target = big[:, 0] + rng.normal(size=400)
        while not stop.is_set():
            _vexlor.call("pls1_fit", {"X": big, "y": target, "k": 4}, lambda t, f: f)
            fingerprint()

    worker = threading.Thread(target=busy)
    worker.start()
    if how == "os.fork":
        for _ in range(forks):
            pid = os.fork()
            if pid == 0:
                calls, threads = child_calls(None)
                os._exit(3 if any(c != parent for c in calls) else 4 if threads != 1 else 0)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
    else:
        # The pool is made while the thread calls.
        with multiprocessing.get_context("fork").Pool(2) as pool:
            for calls, threads in pool.map(child_calls, range(forks)):
                assert all(c == parent for c in calls) and threads == 1
    stop.set()
    worker.join()
    assert fingerprint() == parent  # the parent's own pool still serves
    print("ok")


main(sys.argv[1], int(sys.argv[2]))
"""

QUIET_PARENT = COMMON + r"""
def main(how):
    if how == "os.fork":
        if threads_now() > 1:
            return "skip: the parent has threads before any call"
        pid = os.fork()  # nothing else runs beside the forking thread
        if pid == 0:
            calls, threads = child_calls(None)
            os._exit(0 if threads > 1 or os.cpu_count() == 1 else 4)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        return "ok"
    parent = fingerprint()
    with multiprocessing.get_context(how).Pool(2) as pool:
        for calls, _ in pool.map(child_calls, range(2)):
            assert all(c == parent for c in calls)
    return "ok"


if __name__ == "__main__":
    print(main(sys.argv[1]))
"""


def run(script, *args, threads=None, timeout=120, env=None, path=None):
    env = dict(os.environ, **(env or {}))
    env.pop("VEXLOR_NUM_THREADS", None)
    if threads is not None:
        env["VEXLOR_NUM_THREADS"] = threads
    command = [sys.executable, str(path)] if path else [sys.executable, "-c", script]
    if path:
        path.write_text(script)
    done = subprocess.run([*command, *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip()


@pytest.mark.parametrize("threads", [None, "1", "2", "4"])
@pytest.mark.parametrize("how, forks", [("os.fork", 150), ("fork pool", 4)])
def test_children_of_a_busy_parent_run_inline_with_its_bits(threads, how, forks):
    assert run(BUSY_PARENT, how, forks, threads=threads) == "ok"


@pytest.mark.parametrize("how", ["os.fork", "forkserver", "spawn"])
def test_children_of_a_quiet_parent_or_a_fresh_one_start_their_own_pool(how, tmp_path):
    # One BLAS thread, so that the interpreter has no thread beside the main one.
    blas = {name: "1" for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")}
    out = run(QUIET_PARENT, how, env=blas, path=tmp_path / "quiet_parent.py")
    if out.startswith("skip"):
        pytest.skip(out)
    assert out == "ok"


DAEMONS_AT_EXIT = r"""
import threading
import time

import numpy as np

import _vexlor

rng = np.random.default_rng(0)
X = rng.normal(size=(200, 30))
y = X[:, 0] + rng.normal(size=200)


def make_result(type_name, fields):
    total = 0
    for i in range(200):  # Python work, during which the thread may lose the lock
        total += i
    return dict(fields)


def loop():
    while True:
        _vexlor.call("pls1_fit", {"X": X, "y": y, "k": 3}, make_result)


for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
"""


def test_interpreter_exit_ends_daemon_threads_inside_calls():
    # The interpreter ends each daemon thread by unwinding it when the thread
    # asks for the lock during exit; a catch-all that kept the unwind aborted.
    for _ in range(5):
        run(DAEMONS_AT_EXIT, timeout=60)
