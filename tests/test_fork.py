"""Calls in processes forked after a parallel call: each child gets a pool of
its own, answers with the parent's bits, and leaves the parent's pool
working. Every run is a subprocess under a timeout, since a child stuck on
the parent's pool would hang forever."""

import os
import subprocess
import sys

import pytest

SCRIPT = r"""
import multiprocessing
import os
import sys

import numpy as np

import _vexlor

rng = np.random.default_rng(11)
X = rng.normal(size=(60, 8))
y = X[:, 0] - X[:, 3] + rng.normal(size=60)


def fingerprint():
    fields = _vexlor.call("pls1_perm_null", {"X": X, "y": y, "k": 2, "n_perm": 200, "seed": 7},
                          lambda t, f: f)[0]
    return {k: v.tobytes() if isinstance(v, np.ndarray) else v for k, v in fields.items()}


def child_calls(_):
    return [fingerprint() for _ in range(3)]


def main(how, children):
    parent = fingerprint()  # a parallel call before any fork
    if how == "os.fork":
        for _ in range(children):
            pid = os.fork()
            if pid == 0:
                same = all(f == parent for f in child_calls(None))
                os._exit(0 if same else 3)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
    else:
        ctx = multiprocessing.get_context(how)
        with ctx.Pool(2) as pool:
            for calls in pool.map(child_calls, range(children)):
                assert all(f == parent for f in calls)
    assert fingerprint() == parent  # the parent's own pool still serves
    print("ok")


main(sys.argv[1], int(sys.argv[2]))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
@pytest.mark.parametrize("threads", [None, "2", "1"])
@pytest.mark.parametrize("how, children", [("os.fork", 12), ("fork", 6)])
def test_forked_children_build_their_own_pool(threads, how, children):
    # how: os.fork itself, or a multiprocessing pool of the fork context
    env = dict(os.environ)
    env.pop("VEXLOR_NUM_THREADS", None)
    if threads is not None:
        env["VEXLOR_NUM_THREADS"] = threads
    done = subprocess.run([sys.executable, "-c", SCRIPT, how, str(children)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"
