"""Forked children that end normally (sys.exit, the end of their script, C
exit()) after the parent's calls left its pools mid-work, many times over,
beside busy processes: counts children that die on a signal, end with another
status, hang, or answer with other bits, children whose exit lost a line of a
library's atexit function or destructor (the library loaded before or after
the module), and any byte on standard error. Not a test of the suite (the
hangs it looks for are rare without load).

    PYTHONPATH=build/test/python python3 tests/stress/fork_exit_soak.py --children 300 --busy 4

--cxx BINARY also repeats the C++ fork tests of core/tests/runtime_test.cpp
(children that call exit(0)) --cxx-repeat times."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import test_fork  # noqa: E402  (the library of exit lines the suite uses)

PARENT = r"""
import concurrent.futures, os, signal, sys, threading, time
import ctypes
case, children, order, library, lines_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
if order == "before":
    ctypes.CDLL(library)
import numpy as np
import _vexlor
if order == "after":
    ctypes.CDLL(library)
rng = np.random.default_rng(3)
X = rng.normal(size=(120, 20)); y = X[:, 0] - X[:, 5] + rng.normal(size=120)
B = rng.normal(size=(600, 80)); t = B[:, 1] + rng.normal(size=600)
CHILD_ALARM = 30


def bits(make_result=lambda n, f: f):
    fields = _vexlor.call("pls1_perm_null", {"X": X, "y": y, "k": 2, "n_perm": 100, "seed": 7},
                          make_result)[0]
    return fields["beta_ref"].tobytes() + fields["beta_perm_z"].tobytes()


reference = bits()
stop = threading.Event()


def busy():
    while not stop.is_set():
        _vexlor.call("pls1_fit", {"X": B, "y": t, "k": 5}, lambda n, f: f)
        bits()


def child_end(ok):
    # The ways a child ends normally, in turn.
    style = child_end.count % 3
    if style == 0:
        sys.exit(0 if ok else 3)
    if style == 1:
        if not ok:
            sys.exit(3)
        return  # the caller falls off the end of the script
    sys.stdout.flush()
    import ctypes
    ctypes.CDLL(None).exit(0 if ok else 3)


child_end.count = 0
forked_in = []  # pids forked inside make_result


def forking_make_result(type_name, fields):
    pid = os.fork()
    if pid == 0:
        signal.alarm(CHILD_ALARM)
        forked_in.append(0)
    else:
        forked_in.append(pid)
    return fields


def wait(pid):
    deadline = time.monotonic() + CHILD_ALARM + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL); os.waitpid(pid, 0)
            return -signal.SIGALRM
        time.sleep(0.002)


workers = []
if case in ("threads", "quick"):
    workers = [threading.Thread(target=busy, daemon=True) for _ in range(3 if case == "threads" else 2)]
    for w in workers:
        w.start()
counts = {"children": 0, "hung": 0, "signal": 0, "wrong": 0, "status": 0, "lost_lines": 0}
for i in range(children):
    child_end.count = i
    if case == "make_result":
        forked_in.clear()
        got = bits(forking_make_result)
        pid = forked_in[0]
        if pid == 0:
            child_end(got == reference)
            break  # end of script
    else:
        if case == "pool8":
            bits()  # on this thread, at the limit given, just before the fork
        pid = os.fork()
        if pid == 0:
            signal.alarm(CHILD_ALARM)
            if case == "quick":
                ok = True
            elif case == "pool8":
                with concurrent.futures.ThreadPoolExecutor(8) as ex:
                    ok = all(r == reference for r in ex.map(lambda _: bits(), range(16)))
            else:
                ok = bits() == reference
            child_end(ok)
            break  # end of script
    code = wait(pid)
    counts["children"] += 1
    if code == -signal.SIGALRM:
        counts["hung"] += 1
    elif code < 0:
        counts["signal"] += 1
    elif code == 3:
        counts["wrong"] += 1
    elif code != 0:
        counts["status"] += 1
    path = os.path.join(lines_dir, str(pid))
    if not os.path.exists(path) or open(path).read().split() != ["atexit", "destructor"]:
        counts["lost_lines"] += 1
else:
    stop.set()
    print(" ".join(f"{k} {v}" for k, v in counts.items()))
"""

CASES = {
    # A call on the forking thread at the given limit; the child calls on 8 threads.
    "pool8": "unset,2,4,8",
    # The main thread forks inside make_result of its own call.
    "make_result": "unset,2,4",
    # Three threads call while the main thread forks; the child calls once.
    "threads": "unset,2,4",
    # Two threads call while the main thread forks; the child ends at once.
    "quick": "unset,2,4",
}


def exit_lines_library(folder):
    source = os.path.join(folder, "exit_lines.c")
    with open(source, "w") as f:
        f.write(test_fork.EXIT_LINES_C)
    library = os.path.join(folder, "libexit_lines.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source], check=True)
    return library


def busy_processes(n):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--children", type=int, default=300, help="children per case and limit")
    parser.add_argument("--busy", type=int, default=4, help="busy processes beside the run")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--orders", default="before,after",
                        help="where the library of exit lines loads: before or after the module")
    parser.add_argument("--cxx", help="the runtime_test binary of a build")
    parser.add_argument("--cxx-repeat", type=int, default=20)
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    library = exit_lines_library(folder)
    busy = busy_processes(args.busy)
    totals = {}
    try:
        for case, limit, order in [(c, l, o) for c in args.cases.split(",")
                               for l in CASES[c].split(",") for o in args.orders.split(",")]:
            lines_dir = tempfile.mkdtemp(dir=folder)
            env = dict(os.environ, EXIT_LINES_DIR=lines_dir)
            env.pop("VEXLOR_NUM_THREADS", None)
            if limit != "unset":
                env["VEXLOR_NUM_THREADS"] = limit
            start = time.monotonic()
            try:
                done = subprocess.run([sys.executable, "-c", PARENT, case, str(args.children),
                                       order, library, lines_dir],
                                      env=env, capture_output=True, text=True,
                                      timeout=120 + args.children * 40)
                line = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
                if not line.startswith("children"):
                    line = f"parent failed: {done.stderr.strip()[-300:]}"
                if done.stderr and line.startswith("children"):
                    line += f" stderr_bytes {len(done.stderr)}: {done.stderr.strip()[:200]!r}"
            except subprocess.TimeoutExpired:
                line = "the parent did not finish"
            print(f"{case} limit {limit}, library {order}: {line} "
                  f"({time.monotonic() - start:.0f} s)", flush=True)
            fields = line.split()
            for key, value in zip(fields[0::2], fields[1::2]):
                if value.isdigit():
                    totals[key] = totals.get(key, 0) + int(value)
        if args.cxx:
            start = time.monotonic()
            done = subprocess.run([args.cxx, "--gtest_filter=Fork.*",
                                   f"--gtest_repeat={args.cxx_repeat}", "--gtest_brief=1"],
                                  capture_output=True, text=True, timeout=600 * args.cxx_repeat)
            failed = done.stdout.count("[  FAILED  ]")
            print(f"C++ fork tests x{args.cxx_repeat}: exit {done.returncode}, failures {failed} "
                  f"({time.monotonic() - start:.0f} s)", flush=True)
    finally:
        for p in busy:
            p.kill()
            p.wait()
        shutil.rmtree(folder, ignore_errors=True)
    print("total: " + " ".join(f"{k} {v}" for k, v in totals.items()))


if __name__ == "__main__":
    main()
