"""Calls in processes forked after a parallel call: each child runs them in a
pool of its own, answers with the parent's bits, and leaves the parent's
pool working. Every run is a subprocess under a timeout, since a child stuck on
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
    limit = os.environ.get("VEXLOR_NUM_THREADS")
    parent = fingerprint()  # a parallel call before any fork
    if how == "os.fork":
        for _ in range(children):
            # Workers of the default pool and of the limit's pool both busy
            # just before the fork.
            os.environ.pop("VEXLOR_NUM_THREADS", None)
            for _ in range(4):
                fingerprint()
            if limit is not None:
                os.environ["VEXLOR_NUM_THREADS"] = limit
            fingerprint()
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
@pytest.mark.parametrize("how, children", [("os.fork", 30), ("fork", 6)])
def test_forked_children_build_their_own_pool(threads, how, children):
    # how: os.fork itself, or a multiprocessing pool of the fork context
    env = dict(os.environ)
    env.pop("VEXLOR_NUM_THREADS", None)
    if threads is not None:
        env["VEXLOR_NUM_THREADS"] = threads
    done = subprocess.run([sys.executable, "-c", SCRIPT, how, str(children)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"
