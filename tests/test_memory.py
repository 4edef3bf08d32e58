"""Memory: C-ordered X and X_new are read where they lie, resampled work stays
within the memory budget, and an allocation that cannot be made is an internal
error that says so."""

import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import SANITIZED, call, raises_vexlor

# Runs one call on a C-ordered X of about 150 MB in a fresh process and prints
# how far the peak resident size grew during that call alone. A small fit and
# prediction first load every library and start the thread pool.
PEAK_SCRIPT = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    import _vexlor

    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    def fields(type_name, f):
        return f

    name = sys.argv[1]
    rng = np.random.default_rng(5)
    X = np.empty((100_000, 192))
    rng.standard_normal(out=X)  # in place: no temporary copy raises the peak
    y = X[:, 0] - X[:, 1] + rng.standard_normal(X.shape[0])
    model = _vexlor.call("pls1_fit", {"X": X[:20_000], "y": y[:20_000], "k": 2}, fields)[0]
    _vexlor.call("pls1_predict", {"model": model, "X_new": X[:20_000]}, fields)
    start = peak()
    if name == "pls1_fit":
        _vexlor.call("pls1_fit", {"X": X, "y": y, "k": 2}, fields)
    else:
        _vexlor.call("pls1_predict", {"model": model, "X_new": X}, fields)
    print(json.dumps({"nbytes": X.nbytes, "growth": peak() - start}))
""")


# The sanitized build runs it too: its shadow memory and redzones add to what
# the call allocates, and the sum stays far below a copy of X.
@pytest.mark.parametrize("name", ["pls1_fit", "pls1_predict"])
def test_c_ordered_array_is_not_copied(name):
    run = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, name], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    measured = json.loads(run.stdout)
    # A copy would add the whole array; the fit's own vectors of n entries
    # come to a few percent of it.
    assert measured["growth"] < measured["nbytes"] / 4, measured


# An operator new that cannot throw ends the sanitized process instead.
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer ends the process on allocation failure")
def test_allocation_failure_is_internal_with_the_allocators_text(data):
    X, y, _ = data
    fit, _ = call("pls1_fit", X=X, y=y, k=2)
    model = vars(fit)
    no_columns = dict(model, beta=np.zeros(0), coef=np.zeros(0), W=np.zeros((0, 2)),
                      P=np.zeros((0, 2)))
    # Sizes of 2^62 bytes, beyond any address space whatever the overcommit
    # policy. A broadcast array holds one value seen through zero strides, so
    # the module copies it; rows without columns hold nothing, so the
    # prediction's 2^59 values are the first allocation of that size.
    huge = np.broadcast_to(1.5, (2**31, 2**28))
    cases = [
        ("pls1_fit", {"X": huge, "y": np.broadcast_to(1.0, (2**31,))}),  # the module's copy of X
        # The copy of a field that rotate reads (the module passes it through its strides).
        ("rotate", {"model_or_W": dict(model, T=np.broadcast_to(1.5, (2**58, 2)))}),
        ("pls1_predict", {"model": no_columns, "X_new": np.zeros((2**59, 0))}),  # the core's result
    ]
    for name, arguments in cases:
        raises_vexlor("internal", f"panic in {name}: std::bad_alloc", name, arguments)


# Runs one call of the route in a fresh process under the thread limit and memory budget
# it is given and prints how far the peak resident size grew during the call alone (the
# kernel's high-water mark, reset just before it), with the bits of the result. A small
# call first loads every library and starts the thread pool.
BUDGET_SCRIPT = textwrap.dedent("""
    import hashlib, json, sys
    import numpy as np
    import _vexlor

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024

    def fields(type_name, f):
        return f

    name, n, p, q, args = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), \\
        json.loads(sys.argv[5])
    rng = np.random.default_rng(11)
    X = rng.standard_normal((n, p))
    block = {"Y": rng.standard_normal((n, q)) + 0.1 * X[:, :1]} if q else \\
        {"y": 0.05 * X[:, 0] + rng.standard_normal(n)}
    small = {key: v[:60] for key, v in block.items()}
    _vexlor.call(name, dict(small, X=X[:60], **{k: v for k, v in args.items() if k != "args"}),
                 fields)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start = status("VmRSS:")
    result, _ = _vexlor.call(name, dict(block, X=X, seed=3, **args), fields)
    digest = hashlib.sha256()
    for key in sorted(result):
        value = result[key]
        if isinstance(value, (float, np.ndarray)):
            digest.update(np.asarray(value, dtype=float).tobytes())
    print(json.dumps({"growth": status("VmHWM:") - start, "bits": digest.hexdigest()}))
""")

MiB = 2**20
# (function, n, p, q, arguments, what the call holds outside the budget as the README
# lists it), each with few permutations: at 8 threads and 64 MiB the per-thread tables of
# earlier builds held 213, 123, 45, 121 and 168 MiB.
BUDGET_CASES = {
    # The default test on one column runs split_exact at k = 1: 50 splits of n rows.
    "auto k=1": ("pls1_confirmatory_test", 8192, 1, 0, {"args": {"n_perm": 199}}, 50 * 8 * 8192),
    "split_exact k=2": ("pls1_confirmatory_test", 524288, 2, 0,
                        {"k": 2, "test_method": "split_exact",
                         "args": {"n_perm": 19, "n_splits": 2}}, 2 * 8 * 524288),
    # 19 permutations of the rows, 4 bytes an entry, and 4 splits.
    "two-block split_exact": ("pls3_confirmatory_test", 65536, 3, 2,
                              {"test_method": "split_exact",
                               "args": {"n_perm": 19, "n_splits": 4}},
                              19 * 4 * 65536 + 4 * 8 * 65536),
    # The fold shuffle and the folds' row lists.
    "raw_perm k=2": ("pls1_confirmatory_test", 262144, 2, 0,
                     {"k": 2, "test_method": "raw_perm", "args": {"n_perm": 19}}, 2 * 8 * 262144),
    # The standardised X, its copy by rows and the table of permuted coefficients.
    "pls1_perm_null": ("pls1_perm_null", 131072, 2, 0, {"k": 2, "n_perm": 100},
                       2 * 8 * 131072 * 2 + 8 * 2 * 100),
}
# Python's and the allocator's own share, and the state of a few vectors.
SMALL_CONSTANT = 32 * MiB


def run_budgeted(case, threads, budget):
    name, n, p, q, arguments, _ = BUDGET_CASES[case]
    env = dict(os.environ, VEXLOR_NUM_THREADS=threads, VEXLOR_MEMORY_BUDGET=budget)
    run = subprocess.run([sys.executable, "-c", BUDGET_SCRIPT, name, str(n), str(p), str(q),
                          json.dumps(arguments)], capture_output=True, text=True, timeout=300,
                         env=env)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory and quarantine add to it")
@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"),
                    reason="needs the kernel's resettable high-water mark")
@pytest.mark.parametrize("case", sorted(BUDGET_CASES))
def test_resampled_work_stays_within_the_budget(case):
    settings = [(threads, budget) for threads in ("1", "8") for budget in ("64M", "2G")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        measured = dict(zip(settings, pool.map(lambda s: run_budgeted(case, *s), settings)))
    listed = BUDGET_CASES[case][-1]
    for (threads, budget), out in measured.items():
        limit = {"64M": 64 * MiB, "2G": 2048 * MiB}[budget] + listed + SMALL_CONSTANT
        assert out["growth"] <= limit, (threads, budget, out["growth"] / MiB)
    # The same bits whatever the limit and the budget.
    assert len({out["bits"] for out in measured.values()}) == 1
