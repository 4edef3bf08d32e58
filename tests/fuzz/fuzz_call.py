#!/usr/bin/env python3
"""Runs the call-robustness property of tests/test_call_robustness.py with
fresh random inputs, batch after batch, until the time is up; prints the
number of inputs tried and how the calls ended. The case about to run is
kept in a file, so that a crash (a sanitizer abort) names its input. After
each batch a parallel call is followed by a fork, and the child must give
the same seeded result in time, under each thread limit in turn.

A call's time is judged as the property judges it, by the lesser of its wall
and CPU time, so that a busy machine does not fail the run. A call found slow
is run once more; slow again, it ends the run at once with its case, never
shrunk (shrinking reruns the slow call hundreds of times); fast the second
time, it is counted and the run goes on.

    python3 tests/fuzz/fuzz_call.py --minutes 5 [--last-case FILE]
"""

import argparse
import collections
import faulthandler
import importlib.util
import os
import sys
import time
from pathlib import Path

import numpy as np
from hypothesis import HealthCheck, Phase, given, seed, settings

HERE = Path(__file__).resolve().parent


class TimingFailure(BaseException):
    """A call slow twice. Not an Exception: hypothesis lets it through at
    once instead of shrinking the case."""


def load_property():
    path = HERE.parent / "test_call_robustness.py"
    sys.path.insert(0, str(HERE.parent))  # its helpers from conftest, as under pytest
    spec = importlib.util.spec_from_file_location("test_call_robustness", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def seeded_call(vexlor):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(50, 6))
    y = X[:, 0] - X[:, 2] + rng.normal(size=50)
    fields = vexlor.call("pls1_perm_null", {"X": X, "y": y, "k": 2, "n_perm": 150, "seed": 9},
                         lambda t, f: f)[0]
    return {k: v.tobytes() if isinstance(v, np.ndarray) else v for k, v in fields.items()}


def fork_check(vexlor, limit, hang_seconds):
    """A parallel call, then a fork whose child repeats it: the child must
    answer with the same bits before the time is up."""
    old = os.environ.pop("VEXLOR_NUM_THREADS", None)
    if limit is not None:
        os.environ["VEXLOR_NUM_THREADS"] = limit
    try:
        want = seeded_call(vexlor)
        pid = os.fork()
        if pid == 0:
            try:
                same = all(seeded_call(vexlor) == want for _ in range(2))
            except BaseException:
                same = False
            os._exit(0 if same else 3)
        deadline = time.monotonic() + hang_seconds
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                raise SystemExit(f"a forked child hung (VEXLOR_NUM_THREADS={limit})")
            time.sleep(0.02)
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f"a forked child failed with {status} (VEXLOR_NUM_THREADS={limit})")
    finally:
        os.environ.pop("VEXLOR_NUM_THREADS", None)
        if old is not None:
            os.environ["VEXLOR_NUM_THREADS"] = old


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=5.0)
    parser.add_argument("--batch", type=int, default=300, help="examples per hypothesis run")
    parser.add_argument("--last-case", default=None, help="file that holds the case being run")
    parser.add_argument("--hang-seconds", type=float, default=120.0,
                        help="a single call running longer ends the run as a hang")
    opts = parser.parse_args()

    prop = load_property()
    outcomes = collections.Counter()
    names = collections.Counter()
    last_fd = os.open(opts.last_case, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) \
        if opts.last_case else None

    def body(case):
        if last_fd is not None:
            text = repr(case).encode("utf-8", "backslashreplace")
            os.ftruncate(last_fd, 0)
            os.pwrite(last_fd, text, 0)
        # A call that hangs ends the run with a traceback; the case file
        # names the input.
        faulthandler.dump_traceback_later(opts.hang_seconds, exit=True)
        try:
            try:
                outcome = prop.check(case)
            except prop.SlowCall as slow:
                try:
                    prop.check(case)
                except prop.SlowCall as again:
                    raise TimingFailure(f"{slow}, then {again}, on {case!r}") from None
                outcome = "slow once, fast when run again"
        finally:
            faulthandler.cancel_dump_traceback_later()
        outcomes[outcome] += 1
        names[case.name if case.name in prop.FUNCTIONS else "(unknown name)"] += 1

    start = time.monotonic()
    deadline = start + opts.minutes * 60.0
    batch = 0
    while time.monotonic() < deadline:
        run = seed(0x5EED0000 + batch)(
            settings(derandomize=False, database=None, deadline=None, max_examples=opts.batch,
                     phases=[Phase.generate, Phase.shrink],
                     suppress_health_check=list(HealthCheck))(given(case=prop.cases())(body)))
        try:
            run()
        except TimingFailure as slow:
            tried = sum(outcomes.values())
            print(f"FAILED in batch {batch} after {tried} inputs: {slow}", flush=True)
            return 1
        except Exception:
            tried = sum(outcomes.values())
            print(f"FAILED in batch {batch} after {tried} inputs (the falsifying example above)",
                  flush=True)
            raise
        if hasattr(os, "fork"):
            fork_check(prop._vexlor, [None, "2", "1"][batch % 3], opts.hang_seconds)
        batch += 1
        tried = sum(outcomes.values())
        print(f"batch {batch}: {tried} inputs in {time.monotonic() - start:.0f}s", flush=True)

    tried = sum(outcomes.values())
    print(f"\n{tried} inputs tried in {time.monotonic() - start:.0f}s, no property failure")
    print("outcomes:")
    for outcome, count in sorted(outcomes.items(), key=lambda kv: -kv[1]):
        print(f"  {count:7d}  {outcome}")
    print("functions called:")
    for name, count in sorted(names.items()):
        print(f"  {count:7d}  {name}")


if __name__ == "__main__":
    sys.exit(main())
