"""Helpers shared by the benchmarks: finding and calling the module, timing a
call, limiting its threads, and measuring one read pass over an array in the
same run."""

from __future__ import annotations

import concurrent.futures
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent


def import_module():
    """_vexlor from the path, else from the first build folder that has it."""
    try:
        import _vexlor  # noqa: F401
    except ImportError:
        for sub in ("build/bench/python", "build/py/python", "build/test/python"):
            candidate = REPO / sub
            if (candidate / "_vexlor.abi3.so").exists():
                sys.path.insert(0, str(candidate))
                break
    import _vexlor

    return _vexlor


vx = import_module()

try:  # installed with scikit-learn; limits NumPy's BLAS threads
    from threadpoolctl import threadpool_limits
except ImportError:
    threadpool_limits = None


def fields_of(type_name, fields):
    """make_result that keeps a result as the dict of its fields."""
    return fields


def call(name, **arguments):
    """The result of one registry function, as the dict of its fields."""
    return vx.call(name, arguments, fields_of)[0]


def median_time(fn, budget, max_repeats, min_repeats=3, times=None):
    """Median wall time of fn over a number of repeats chosen from the first
    (warm-up) run so that one case stays within about `budget` seconds. The
    repeats' times are appended to `times` when a list is given."""
    t0 = time.perf_counter()
    fn()
    first = time.perf_counter() - t0
    repeats = int(budget / max(first, 1e-9))
    repeats = max(min_repeats, min(max_repeats, repeats))
    if first > budget:
        repeats = 1 if first > 3 * budget else max(1, min_repeats - 1)
    runs = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - t0)
    if times is not None:
        times.extend(runs)
    return statistics.median(runs), len(runs)


def spread(times):
    """The spread of repeated times: (max - min) / median, in percent."""
    return 100.0 * (max(times) - min(times)) / statistics.median(times)


def median_of_runs(fn, repeat):
    """Median wall time of fn after a warm-up run, over `repeat` runs."""
    return median_time(fn, budget=1e9, max_repeats=repeat, min_repeats=repeat)[0]


THREADS = os.cpu_count() or 1
POOL = concurrent.futures.ThreadPoolExecutor(max_workers=THREADS)


def read_bound(X, tries=7):
    """Best time of one parallel read pass over X's buffer, and of one
    single-threaded pass (np.sum)."""
    flat = X.ravel(order="K")  # a view for C- and F-contiguous arrays
    assert np.shares_memory(flat, X)
    parts = np.array_split(flat, THREADS)

    def parallel():
        return sum(POOL.map(np.add.reduce, parts))

    best_par = best_seq = float("inf")
    for _ in range(tries):
        t0 = time.perf_counter()
        parallel()
        best_par = min(best_par, time.perf_counter() - t0)
        t0 = time.perf_counter()
        np.add.reduce(flat)
        best_seq = min(best_seq, time.perf_counter() - t0)
    return best_par, best_seq


def load():
    """The machine's load average, for the figures' context."""
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def fmt_t(t):
    """A time in a fixed width of 8, in s, ms or us; '-' where none was taken."""
    if t is None:
        return "       -"
    if t >= 1.0:
        return f"{t:7.2f}s"
    if t >= 1e-3:
        return f"{t * 1e3:6.1f}ms"
    return f"{t * 1e6:6.0f}us"


def names_in(parser, text, known, what):
    """The comma-separated names of text, each checked against known."""
    names = [s for s in text.split(",") if s]
    for name in names:
        if name not in known:
            parser.error(f"unknown {what} {name}")
    return names


def print_setting(peer_version):
    """The first line of a run against a peer: processors, library versions
    (the peer's where it is installed), the thread limit and the load."""
    print(f"# {THREADS} processors; numpy {np.__version__}"
          + (f"; scikit-learn {peer_version}" if peer_version else "")
          + f"; VEXLOR_NUM_THREADS={os.environ.get('VEXLOR_NUM_THREADS', '(unset)')}"
          + "; load average %.1f %.1f %.1f (other work on the machine skews the figures)"
          % os.getloadavg())


def with_env(name, value, fn):
    """fn() with the environment variable set to value (None: unset), restored after."""
    old = os.environ.get(name)
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value
    try:
        return fn()
    finally:
        if old is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = old


def with_threads(threads, fn):
    """fn() under VEXLOR_NUM_THREADS = threads (None: no limit)."""
    return with_env("VEXLOR_NUM_THREADS", None if threads is None else str(threads), fn)
