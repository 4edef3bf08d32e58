"""Calls in processes forked beside working threads, and an interpreter that
exits while daemon threads are inside calls. Every run is a subprocess under a
timeout, since a child stuck on a copy of the parent's pool would hang forever.

A forked child forgets its parent's pools and starts workers of its own at its
first parallel call, whatever the parent was doing at the fork. It answers with
the parent's bits, ends with the status it asks for however it ends, runs the
exit work of every other library as it would without the module, and nothing
reaches standard error."""

import json
import os
import subprocess
import sys
import textwrap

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


def own_pool(threads):
    # The child's calls ran on a pool of its own, as a new process's would.
    wanted = os.environ.get("VEXLOR_NUM_THREADS") != "1" and len(os.sched_getaffinity(0)) > 1
    return (threads > 1) == wanted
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
                os._exit(3 if any(c != parent for c in calls) else 0 if own_pool(threads) else 4)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
    else:
        # The pool is made while the thread calls.
        with multiprocessing.get_context("fork").Pool(2) as pool:
            for calls, threads in pool.map(child_calls, range(forks)):
                assert all(c == parent for c in calls) and own_pool(threads)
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


def run(script, *args, threads=None, timeout=120, env=None, path=None, quiet=False, prefix=()):
    env = dict(os.environ, **(env or {}))
    env.pop("VEXLOR_NUM_THREADS", None)
    if threads is not None:
        env["VEXLOR_NUM_THREADS"] = threads
    command = [*prefix, sys.executable, str(path) if path else "-c"] + ([] if path else [script])
    if path:
        path.write_text(script)
    done = subprocess.run([*command, *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr[-2000:]
    if quiet:
        assert done.stderr == ""
    return done.stdout.strip()


@pytest.mark.parametrize("threads", [None, "1", "2", "4"])
@pytest.mark.parametrize("how, forks", [("os.fork", 150), ("fork pool", 4)])
def test_children_of_a_busy_parent_start_their_own_pool_with_its_bits(threads, how, forks):
    assert run(BUSY_PARENT, how, forks, threads=threads) == "ok"


@pytest.mark.parametrize("how", ["os.fork", "forkserver", "spawn"])
def test_children_of_a_quiet_parent_or_a_fresh_one_start_their_own_pool(how, tmp_path):
    # One BLAS thread, so that the interpreter has no thread beside the main one.
    blas = {name: "1" for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")}
    out = run(QUIET_PARENT, how, env=blas, path=tmp_path / "quiet_parent.py")
    if out.startswith("skip"):
        pytest.skip(out)
    assert out == "ok"


ENDINGS = COMMON + r"""
import concurrent.futures
import signal
import warnings

warnings.simplefilter("ignore", DeprecationWarning)  # newer interpreters' fork-with-threads notice


def wait(pid):
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def end(style, ok):
    # The child asks for status 5, or 3 when its bits differ; the end of the
    # script gives 0.
    if not ok:
        sys.exit(3)
    if style == "sys.exit":
        sys.exit(5)
    if style == "os._exit":
        os._exit(5)


EXPECTED = {"sys.exit": 5, "end of script": 0, "os._exit": 5}
parent = fingerprint()
"""

# The forking thread called at the default limit just before the fork, so the
# copied pool is all its own; the child's threads reuse the stacks of the
# workers that stayed behind.
CHILD_THREADS = ENDINGS + r"""
for i, style in enumerate(["sys.exit", "end of script"] * 3):
    fingerprint()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            ok = all(c == parent for c in pool.map(lambda _: fingerprint(), range(16)))
        end(style, ok)
        break
    assert wait(pid) == EXPECTED[style], (i, style)
else:
    print("ok")
"""

# The main thread forks inside make_result of its own call; the child finishes
# the call.
IN_MAKE_RESULT = ENDINGS + r"""
def forking(type_name, fields):
    pids.append(os.fork())
    if pids[-1] == 0:
        signal.alarm(60)
    return fields


for i, style in enumerate(["sys.exit", "end of script"] * 3):
    pids = []
    got = _vexlor.call("pls1_perm_null", {"X": X, "y": y, "k": 2, "n_perm": 200, "seed": 7},
                       forking)[0]
    if pids[0] == 0:
        end(style, {k: v.tobytes() if isinstance(v, np.ndarray) else v
                    for k, v in got.items()} == parent and all(c == parent for c in child_calls(0)[0]))
        break
    assert wait(pids[0]) == EXPECTED[style], (i, style)
else:
    print("ok")
"""

# Every way of ending, after a call by the forking thread or beside another
# thread that keeps calling.
ENDINGS_TABLE = ENDINGS + r"""
def cases():
    for who in ["forking thread", "another thread"]:
        stop = threading.Event()

        def calling():
            while not stop.is_set():
                fingerprint()

        other = threading.Thread(target=calling)
        if who == "another thread":
            other.start()
        for style in EXPECTED:
            for _ in range(2):
                yield who, style
        stop.set()
        if other.is_alive():
            other.join()


failures = []
for who, style in cases():
    if who == "forking thread":
        fingerprint()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        end(style, child_calls(0)[0] == [parent, parent])
        break
    status = wait(pid)
    if status != EXPECTED[style]:
        failures.append(f"{who}, {style}: {status}")
else:
    print(failures or "ok")
"""


@pytest.mark.parametrize("threads", [None, str(os.cpu_count() or 1)])
def test_child_threads_after_a_call_at_the_default_limit_then_exit(threads):
    assert run(CHILD_THREADS, threads=threads, quiet=True) == "ok"


@pytest.mark.parametrize("threads", [None, "4"])
def test_fork_inside_make_result_then_exit(threads):
    assert run(IN_MAKE_RESULT, threads=threads, quiet=True) == "ok"


@pytest.mark.parametrize("threads", [None, "2", "4"])
def test_every_ending_gives_the_status_asked_for(threads):
    assert run(ENDINGS_TABLE, threads=threads, quiet=True) == "ok"


# A library of the test's own: one function given to atexit when it loads,
# and one destructor, each appending a line to a file named after the process.
EXIT_LINES_C = r"""
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void line(const char* what) {
  const char* dir = getenv("EXIT_LINES_DIR");
  char path[4096];
  if (dir == NULL) return;
  snprintf(path, sizeof path, "%s/%d", dir, (int)getpid());
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (write(fd, what, strlen(what)) < 0) {}
  close(fd);
}

static void at_exit(void) { line("atexit\n"); }
__attribute__((constructor)) static void load(void) { atexit(at_exit); }
__attribute__((destructor)) static void unload(void) { line("destructor\n"); }
"""

# Forks one child per ending from a parent in the given state, and prints each
# child's status and the lines its exit work wrote. Without the module, call
# stands in for it: make_result runs, nothing else.
EXIT_LINES = r"""
import ctypes, json, os, signal, sys, threading, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # newer interpreters' fork-with-threads notice
parent_state, order, with_module, library, lines_dir = sys.argv[1:6]
if order == "before":
    ctypes.CDLL(library)
if with_module == "1":
    import _vexlor
    call = _vexlor.call
else:
    def call(name, arguments, make_result):
        return make_result("Pls1Model", {}), []
if order == "after":
    ctypes.CDLL(library)
import numpy as np

rng = np.random.default_rng(2)
X = rng.normal(size=(300, 40))
y = X[:, 0] + rng.normal(size=300)


def fit(make_result=lambda t, f: f):
    return call("pls1_fit", {"X": X, "y": y, "k": 3}, make_result)


def end(style):
    if with_module == "1":
        fit()  # a call that starts the child's own pool
    if style == "sys.exit":
        sys.exit(7)
    if style == "C exit":
        sys.stdout.flush()
        ctypes.CDLL(None).exit(7)
    if style == "os._exit":
        os._exit(7)


stop = threading.Event()
if parent_state == "idle thread":
    threading.Thread(target=stop.wait).start()
elif parent_state == "numpy threads":
    np.linalg.inv(rng.normal(size=(400, 400)) + 20 * np.eye(400))  # BLAS's threads run
elif parent_state == "thread in a call":
    def calling():
        while not stop.is_set():
            fit()
    threading.Thread(target=calling).start()
    fit()

report = {}
for style in ["sys.exit", "end of script", "C exit", "os._exit"]:
    pids = []
    if parent_state == "fork in make_result":
        def forking(type_name, fields):
            pids.append(os.fork())
            return fields
        fit(forking)
    else:
        pids.append(os.fork())
    if pids[0] == 0:
        signal.alarm(60)
        stop.set()
        end(style)
        break
    status = os.waitstatus_to_exitcode(os.waitpid(pids[0], 0)[1])
    path = os.path.join(lines_dir, str(pids[0]))
    report[style] = [status, open(path).read().split() if os.path.exists(path) else []]
else:
    stop.set()
    print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def exit_lines_library(tmp_path_factory):
    folder = tmp_path_factory.mktemp("exit_lines")
    (folder / "exit_lines.c").write_text(EXIT_LINES_C)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(folder / "libexit_lines.so"),
                    str(folder / "exit_lines.c")], check=True)
    return folder / "libexit_lines.so"


@pytest.mark.parametrize("order", ["before", "after"])
@pytest.mark.parametrize("parent_state", ["idle thread", "numpy threads", "thread in a call",
                                          "fork in make_result"])
def test_a_child_runs_every_exit_handler_and_destructor_as_without_the_module(
        exit_lines_library, parent_state, order, tmp_path):
    # The library loaded before or after the module; each child ends in one of
    # four ways. Whatever the parent was doing at the fork, the children write
    # the lines, in the order, and end with the statuses they do without it.
    reports = []
    for with_module in ("0", "1"):
        lines = tmp_path / with_module
        lines.mkdir()
        out = run(EXIT_LINES, parent_state, order, with_module, exit_lines_library, lines,
                  env={"EXIT_LINES_DIR": str(lines)}, quiet=True)
        reports.append(json.loads(out))
    without, with_it = reports
    assert without["sys.exit"] == [7, ["atexit", "destructor"]]  # the library works
    assert with_it == without


WIDENED = COMMON + r"""
every = os.sched_getaffinity(0)
# The library starts on a few of the processors, then the thread may use all.
os.sched_setaffinity(0, sorted(every)[:2 if len(every) > 2 else 1])
seen = []
for widened in (False, True):
    if widened:
        os.sched_setaffinity(0, every)
    for threads in ("0", "2", "4", "8", str(len(every))):
        os.environ["VEXLOR_NUM_THREADS"] = threads
        seen.append(fingerprint())
print("ok" if all(s == seen[0] for s in seen) else "other bits")
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or (os.cpu_count() or 1) < 2,
                    reason="needs processor affinity and two processors")
def test_a_thread_whose_affinity_widens_gets_no_warning():
    assert run(WIDENED, quiet=True) == "ok"


# One thread's make_result gives up the interpreter lock (time.sleep) until
# another thread has made whole calls at other limits and budgets, and the
# first makes a call of its own from inside make_result too: the pools, the
# limits read from the environment and the module's caches are shared by them.
CALLS_INSIDE_MAKE_RESULT = COMMON + r"""
import time

parent = fingerprint()
inside, done = threading.Event(), threading.Event()
seen = []


def other_calls():
    inside.wait()
    for threads in ("1", "2", "3", "0"):
        for budget in ("1K", "2G"):
            os.environ["VEXLOR_NUM_THREADS"] = threads
            os.environ["VEXLOR_MEMORY_BUDGET"] = budget
            seen.append(fingerprint())
    del os.environ["VEXLOR_MEMORY_BUDGET"]
    os.environ["VEXLOR_NUM_THREADS"] = "2"
    done.set()


def waiting(type_name, fields):
    if not inside.is_set():
        inside.set()
        while not done.is_set():
            time.sleep(0.001)
        seen.append(fingerprint())  # a call of this thread, inside its own make_result
    return fields


other = threading.Thread(target=other_calls)
other.start()
fields = _vexlor.call("pls1_perm_null", {"X": X, "y": y, "k": 2, "n_perm": 200, "seed": 7},
                      waiting)[0]
other.join()
mine = {k: v.tobytes() if isinstance(v, np.ndarray) else v for k, v in fields.items()}
print("ok" if mine == parent and len(seen) == 9 and all(s == parent for s in seen) else "other bits")
"""


def test_calls_of_other_threads_while_make_result_gives_up_the_lock():
    assert run(CALLS_INSIDE_MAKE_RESULT, quiet=True) == "ok"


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


FORK_FROM_A_THREAD = COMMON + r"""
import json
import time


def child(ending, calls):
    if calls:
        fingerprint()
    if ending == "sys.exit":
        sys.exit(4)  # ends this thread; the process ends with its last thread


def forked_from_a_thread(ending, calls):
    done = {}

    def body():
        pid = os.fork()
        if pid == 0:
            child(ending, calls)
            return
        # Long enough to catch only a hang, however busy the machine.
        start = time.monotonic()
        while time.monotonic() - start < 60:
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended:
                done["status"] = os.waitstatus_to_exitcode(status)
                return
            time.sleep(0.005)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        done["status"] = "hung"

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return done


ending = sys.argv[1]
without = forked_from_a_thread(ending, calls=False)
with_calls = forked_from_a_thread(ending, calls=True)
print(json.dumps({"without": without["status"], "with": with_calls["status"]}))
"""


def new_pid_namespace():
    # The command that runs a process as the first of a new pid namespace that
    # keeps the host's /proc, as some sandboxes and CI runners do; a reason to
    # skip where none can be made.
    try:
        done = subprocess.run(["unshare", "-p", "-f", "true"], capture_output=True, text=True,
                              timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, f"unshare cannot run here: {e}"
    if done.returncode != 0:
        return None, f"no pid namespace can be made here: {done.stderr.strip()}"
    return ["unshare", "-p", "-f"], None


@pytest.mark.parametrize("where", ["here", "in a new pid namespace"])
@pytest.mark.parametrize("threads", [None, "3"])
@pytest.mark.parametrize("ending", ["return", "sys.exit"])
def test_a_child_forked_from_another_thread_ends_with_its_last_thread(threads, ending, where):
    # The forking thread is the child's only thread of its own: once it ends,
    # no worker of the module may keep the child alive; in a pid namespace
    # too, where the process's number is not the one /proc knows it by. (How
    # soon it ends is measured by bench/fork_from_thread.py.)
    prefix = ()
    if where != "here":
        prefix, reason = new_pid_namespace()
        if reason:
            pytest.skip(reason)
    out = json.loads(run(FORK_FROM_A_THREAD, ending, threads=threads, quiet=True, prefix=prefix,
                         timeout=300))
    assert out["with"] == out["without"] != "hung"


THREADS_AT_LIMITS = COMMON + r"""
import json

baseline = threads_now()
seen = {}
for limit in sys.argv[1:]:
    os.environ["VEXLOR_NUM_THREADS"] = limit
    fingerprint()
    seen[limit] = threads_now() - baseline
print(json.dumps(seen))
"""


def test_the_thread_limit_caps_the_threads_of_the_module():
    # Whatever limit the calls before ran at, a call at a limit leaves the
    # module at most limit - 1 threads of its own. A call without a limit
    # ends no worker: beside its own pool's, the two of the limit before (3).
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    if cpus < 4:
        pytest.skip("needs 4 processors")
    blas = {name: "1" for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")}
    limits = ["2", "3", "0", "2", "1", "3"]
    seen = json.loads(run(THREADS_AT_LIMITS, *limits, env=blas, quiet=True))
    for limit in limits:
        cap = int(limit) - 1 if limit != "0" else (cpus - 1) + (3 - 1)
        assert seen[limit] <= cap, (limit, seen)


SHORT_OF_THREADS = COMMON + r"""
import hashlib
import resource

if sys.argv[1] == "constrained":
    # Each new thread asks for a stack of the size its process started with
    # (1 GiB here), and the address space has room for none.
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), resource.RLIM_INFINITY))
    try:
        threading.Thread(target=lambda: None).start()
        print("skip: threads still start")
        sys.exit(0)
    except RuntimeError:
        pass
print(hashlib.sha256(repr(sorted(fingerprint().items())).encode()).hexdigest())
"""


@pytest.mark.skipif(os.environ.get("VEXLOR_SANITIZED") == "1",
                    reason="the sanitizer's shadow memory needs the address space")
@pytest.mark.parametrize("threads", [None, "2"])
def test_threads_the_system_refuses_leave_the_call_to_fewer_with_its_bits(threads):
    # The call runs on the calling thread alone, gives the bits of the same
    # call with threads, fails nothing and says nothing.
    import resource

    def big_stacks():
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, resource.RLIM_INFINITY))

    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    env.pop("VEXLOR_NUM_THREADS", None)
    if threads is not None:
        env["VEXLOR_NUM_THREADS"] = threads
    outs = []
    for how in ("free", "constrained"):
        done = subprocess.run([sys.executable, "-c", SHORT_OF_THREADS, how], env=env, timeout=120,
                              capture_output=True, text=True, preexec_fn=big_stacks)
        assert (done.returncode, done.stderr) == (0, ""), done.stderr[-2000:]
        outs.append(done.stdout.strip())
    if outs[1].startswith("skip"):
        pytest.skip(outs[1])
    assert outs[1] == outs[0]


DAEMONS_PARKED_IN_MAKE_RESULT = r"""
import sys, threading, time, types

import numpy as np

import _vexlor

rng = np.random.default_rng(0)
X = rng.normal(size=(100, 10))
y = X[:, 0] + rng.normal(size=100)
inside = threading.Semaphore(0)
where = sys.argv[1]


def make_result(type_name, fields):
    del fields  # the module's reference is now the last one
    if where == "make_result" or type_name != "PLS1Result":
        inside.release()
        time.sleep(0.2)
    return {}


class Arguments(dict):
    pass


def loop():
    arguments = {"X": X, "y": y, "k": 2}
    if where == "nested record":
        _vexlor.call("pls1_fit", dict(arguments, k="optimal", k_max=3, seed=1), make_result)
    else:
        _vexlor.call("pls1_fit", arguments, make_result)


class SlowExit:
    # Deleted while the interpreter finalises: the daemon threads wake in the
    # meantime and are ended as they ask for the interpreter lock.
    def __del__(self, sleep=time.sleep):
        sleep(0.5)


holder = types.ModuleType("slow_exit")
holder.slow = SlowExit()
sys.modules["slow_exit"] = holder
del holder
for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
for _ in range(3):
    inside.acquire()
sys.exit(4)
"""


@pytest.mark.parametrize("where", ["make_result", "nested record"])
def test_exit_with_daemon_threads_parked_in_make_result_ends_with_its_status(where):
    # The unwind that ends such a thread runs the module's destructors without
    # the interpreter lock: a reference released there aborted the process.
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", DAEMONS_PARKED_IN_MAKE_RESULT, where],
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (4, "")
