#!/usr/bin/env python3
"""Runs the call-robustness property of tests/test_call_robustness.py with
fresh random inputs, batch after batch, until the time is up; prints the
number of inputs tried and how the calls ended. The case about to run is
kept in a file, so that a crash (a sanitizer abort) names its input.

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

from hypothesis import HealthCheck, Phase, given, seed, settings

HERE = Path(__file__).resolve().parent


def load_property():
    path = HERE.parent / "test_call_robustness.py"
    spec = importlib.util.spec_from_file_location("test_call_robustness", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up
    spec.loader.exec_module(module)
    return module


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
            outcome = prop.check(case)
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
        except Exception:
            tried = sum(outcomes.values())
            print(f"FAILED in batch {batch} after {tried} inputs (the falsifying example above)",
                  flush=True)
            raise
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
