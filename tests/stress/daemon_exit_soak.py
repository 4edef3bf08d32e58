"""Interpreters that exit while daemon threads are parked inside calls, in
make_result of a record or of a nested record, many times over and several
at once: counts the runs that end with another status than the one asked for
(4), on a signal, or with any byte on standard error. Not a test of the suite,
which runs a few of them (test_fork.py).

    PYTHONPATH=build/test/python python3 tests/stress/daemon_exit_soak.py --runs 100 --jobs 8
"""

import argparse
import collections
import concurrent.futures
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import test_fork  # noqa: E402  (the script the suite runs)


def one(where):
    done = subprocess.run([sys.executable, "-c", test_fork.DAEMONS_PARKED_IN_MAKE_RESULT, where],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stderr.strip().splitlines()[:1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=100, help="runs of each case")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    opts = ap.parse_args()
    bad = 0
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        for where in ("make_result", "nested record"):
            outcomes = collections.Counter()
            for status, stderr in pool.map(one, [where] * opts.runs):
                outcomes[(status, stderr[0] if stderr else "")] += 1
            wrong = sum(n for (status, err), n in outcomes.items() if status != 4 or err)
            bad += wrong
            print(f"{where}: {opts.runs - wrong} of {opts.runs} ended with status 4 and nothing "
                  f"on standard error")
            for (status, err), n in sorted(outcomes.items()):
                if status != 4 or err:
                    print(f"  {n} x status {status}: {err}")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
