#!/usr/bin/env python3
"""Cost of reading an argument's containers, per element, against a plain
Python walk of the same value.

`call` reads every argument once before it converts anything: each list,
tuple, dict and array, however deep. One run times that reading for values
of 100,000 elements (floats, integers, strings, one-item lists, one-key
dicts, small arrays), passed under a name the function does not have so that
the call ends right after the reading, and, in the same run, a recursive
Python function that visits the same elements with isinstance tests. It
prints both per element and their ratio. A few seconds.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    python3 bench/bench_walk.py
    python3 bench/bench_walk.py --elements 1000000

This is a benchmark, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse

import numpy as np

from bench_util import median_of_runs, print_setting, vx


def python_walk(value):
    if isinstance(value, (list, tuple)):
        for item in value:
            python_walk(item)
    elif isinstance(value, dict):
        for item in value.values():
            python_walk(item)
    elif isinstance(value, np.ndarray):
        value.shape, value.dtype  # noqa: B018 (read as the walk reads them)
    else:
        isinstance(value, (bool, int, float, str))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--elements", type=int, default=100_000)
    n = parser.parse_args().elements

    values = {"floats": [0.5] * n, "ints": list(range(n)), "strs": ["ab"] * n,
              "lists": [[1.0]] * n, "dicts": [{"a": 1.0}] * n, "arrays": [np.zeros(2)] * n}
    print_setting(None)
    print(f"{'value':>7} {'call us':>8} {'python us':>10} {'ratio':>6}")
    for name, value in values.items():
        def read():
            try:
                vx.call("preprocess", {"unread": value}, None)
            except vx.VexlorException:
                pass

        ours = median_of_runs(read, 5) / n * 1e6
        ref = median_of_runs(lambda: python_walk(value), 5) / n * 1e6
        print(f"{name:>7} {ours:8.3f} {ref:10.3f} {ours / ref:6.1f}")


if __name__ == "__main__":
    main()
