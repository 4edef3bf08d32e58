"""Memory: C-ordered X and X_new are read where they lie, a single-column X
is checked at the cost of a scan and fit beside a few vectors of its rows,
refusals of names and scalars copy no argument, resampled work stays within
the memory budget, and an allocation that cannot be made is an internal error
that says so."""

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


# One call on an X of 2^22 float64 values (32 MiB) in a fresh process: how far
# the peak resident size grew during the call alone (reset first where Linux
# allows it, so that making the arrays does not hide it) and its CPU time. A
# small fit first loads every library and starts the thread pool.
COLUMNS_SCRIPT = textwrap.dedent("""
    import json, resource, sys, time
    import numpy as np
    import _vexlor

    def peak():
        try:
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) * 1024
        except (OSError, StopIteration):
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    def reset_peak():
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass

    def fields(type_name, f):
        return f

    name, cols, nan, extra = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "nan", sys.argv[4]
    zero_every = int(sys.argv[5])  # weights of which every so many are 0; -1: no weights
    X = np.empty((2**22 // cols, cols))
    np.random.default_rng(5).standard_normal(out=X)
    y = X[:, 0] + 1.0
    if nan:
        X[X.shape[0] // 2, 0] = np.nan
    arguments = dict(json.loads(extra), X=X, y=y)
    if zero_every >= 0:
        arguments["weights"] = np.random.default_rng(6).uniform(0.5, 2.0, X.shape[0])
        if zero_every:
            arguments["weights"][1::zero_every] = 0.0
    _vexlor.call("pls1_fit", {"X": X[:1000], "y": y[:1000], "k": 1}, fields)
    reset_peak()
    start, cpu = peak(), time.process_time()
    try:
        _vexlor.call(name, arguments, fields)
        error = None
    except _vexlor.VexlorException as e:
        error = [e.code, str(e)]
    print(json.dumps({"nbytes": X.nbytes, "growth": peak() - start,
                      "cpu": time.process_time() - cpu, "error": error}))
""")


def run_on_columns(name, cols, nan, zero_every=-1, **arguments):
    run = subprocess.run(
        [sys.executable, "-c", COLUMNS_SCRIPT, name, str(cols), "nan" if nan else "ok",
         json.dumps(arguments), str(zero_every)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


SINGLE_COLUMN_CALLS = [
    ("pls1_fit", {"k": 1}),
    ("spls1_fit", {"k": 1, "keep": 1}),
    ("pls1_find_k_optimal", {"k_max": 1}),
]


# An n x 1 array is C- and Fortran-ordered at once, and the core reads it by
# its column: refused, as two columns are, at the cost of a scan of it.
@pytest.mark.parametrize("name, arguments", SINGLE_COLUMN_CALLS)
def test_a_nan_in_a_single_column_is_refused_at_the_cost_of_a_scan(name, arguments):
    one = run_on_columns(name, 1, nan=True, **arguments)
    assert one["error"] == ["non_finite_input", "non-finite values in input"], one
    assert one["error"] == run_on_columns(name, 2, nan=True, **arguments)["error"]
    assert one["growth"] < 64 * 2**20, one
    assert one["cpu"] < (1.0 if SANITIZED else 0.1), one


# What a single-column fit holds beside X: its few vectors of n entries
# (standardised y, the scores being formed, the scores of the result), no tile
# or copy of X. The sanitizers keep freed memory for a while, so only the
# plain build's peak says what the call holds.
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's quarantine keeps freed buffers")
@pytest.mark.parametrize("name, arguments", SINGLE_COLUMN_CALLS[:2])
def test_a_single_column_fit_holds_a_few_vectors_of_its_rows(name, arguments):
    measured = run_on_columns(name, 1, nan=False, **arguments)
    assert measured["error"] is None, measured
    assert measured["growth"] < 4 * measured["nbytes"], measured


# With weights it holds beside X the scores, standardised y and the row scales
# (the square roots of the unit-mean weights, which are formed again for the
# result); with some weights 0, those of the observed rows alone and a copy of
# X's observed rows, whose scores are then spread over all rows. Every third
# weight 0 leaves two thirds of the rows; one weight 0 leaves nearly all.
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's quarantine keeps freed buffers")
@pytest.mark.parametrize("zero_every, vectors", [(0, 3), (3, 4 * 2 / 3), (2**22, 4)])
def test_a_weighted_single_column_fit_holds_a_few_vectors_of_its_observed_rows(zero_every,
                                                                               vectors):
    measured = run_on_columns("pls1_fit", 1, nan=False, zero_every=zero_every, k=1)
    assert measured["error"] is None, measured
    assert measured["growth"] < (vectors + 0.5) * measured["nbytes"], measured


# For every array argument of every function in the registry, passed large in
# each layout (and as a list), a refusal that needs only names or scalars:
# an argument the function does not have, and the first scalar parameter given
# a value of the wrong kind. Each gets the error the same call gets with the
# argument small, and costs no copy of it: the peak resident size grows by
# far less than the 128 MiB argument (or a list's walk into values) would add.
# A parameter added to the registry later is covered by this table as it is.
REFUSALS_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    import _vexlor

    def hwm_mib():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) / 1024

    def rss_mib():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS")) / 1024

    def reset_peak():
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")

    def outcome(name, arguments):
        try:
            _vexlor.call(name, arguments, lambda t, f: f)
        except _vexlor.VexlorException as e:
            return [e.code, e.args[0]]
        return ["result"]

    rng = np.random.default_rng(3)
    X = rng.normal(size=(20, 4))
    Y = X[:, :2] + rng.normal(size=(20, 2))
    fit = lambda name, **a: _vexlor.call(name, a, lambda t, f: f)[0]
    SMALL = {"X": X, "y": Y[:, 0], "Y": Y, "weights": np.ones(20), "gram": X @ X.T,
             "X_new": X[:5], "Y_new": Y[:5], "model_or_W": X[:4, :2], "L": X[:4, :2],
             "model": None, "k": 1, "k_max": 2, "keep": 2, "keep_X": 2, "keep_Y": 1,
             "n_features": 4}
    MODELS = {"pls1_predict": fit("pls1_fit", X=X, y=Y[:, 0], k=2),
              "pls3_transform": fit("pls3_fit", X=X, Y=Y, k=1),
              "plssvd_transform": fit("plssvd_fit", X=X, Y=Y, k=1)}

    # One buffer of 2^24 float64 (128 MiB), touched, seen through every layout.
    base = np.ones(2**24)
    rows = [[1.5, 2.5, 3.5, 4.5]] * 2**20
    LAYOUTS = {
        "matrix": {
            "C": (base.reshape(2**22, 4), lambda a: np.ascontiguousarray(a)),
            "F": (base.reshape(4, 2**22).T, lambda a: np.asfortranarray(a)),
            "list": (rows, lambda a: a.tolist()),
        },
        "vector": {
            "contiguous": (base, lambda a: a),
            "strided": (base[::2], lambda a: np.repeat(a, 2)[::2]),
            "list": ([1.5] * 2**22, lambda a: a.tolist()),
            "int list": ([1] * 2**22, lambda a: [1] * len(a)),
        },
    }
    KIND = {"mat": "matrix", "model_or_mat": "matrix", "vec_or_mat": "matrix", "vec": "vector"}
    WRONG = {"int": "x", "seed": "x", "float": "x", "bool": "x", "str": 5, "k_or_mode": 1.5}

    cases = []
    for fn in json.loads(_vexlor.registry_json())["functions"]:
        name, params = fn["name"], fn["params"]
        required = {p["name"]: SMALL[p["name"]] for p in params if p["required"]}
        if "model" in required:
            required["model"] = MODELS[name]
        scalar = next((p for p in params if p["kind"] in WRONG), None)
        for p in params:
            if p["kind"] not in KIND:
                continue
            small = SMALL[p["name"]]
            if KIND[p["kind"]] == "vector" and small.ndim == 2:
                small = small[:, 0]
            for layout, (big, like) in LAYOUTS[KIND[p["kind"]]].items():
                faults = {"bogus": {"bogus": 1}}
                if scalar is not None:
                    faults[scalar["name"]] = {scalar["name"]: WRONG[scalar["kind"]]}
                for fault, extra in faults.items():
                    want = outcome(name, dict(required, **{p["name"]: like(small)}, **extra))
                    arguments = dict(required, **{p["name"]: big}, **extra)
                    reset_peak()
                    before = rss_mib()
                    got = outcome(name, arguments)
                    growth = hwm_mib() - before
                    cases.append([name, p["name"], layout, fault, want, got, round(growth, 1)])
    print(json.dumps(cases))
""")


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux's peak reset")
def test_refusals_of_names_and_scalars_copy_no_argument_in_any_layout():
    run = subprocess.run([sys.executable, "-c", REFUSALS_SCRIPT], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr
    cases = json.loads(run.stdout)
    assert len(cases) > 100
    wrong = [c for c in cases if c[4] != c[5] or c[5] == ["result"] or c[6] > 24]
    assert not wrong, wrong


# pls1_predict and the transforms run on the calling thread, and their first
# step reads X_new: no check scans it before them (on the pool's threads, as
# the checks made before a copy read a large array). In a fresh process, so
# that no earlier call has started the pool.
ONE_PASS_SCRIPT = textwrap.dedent("""
    import os
    import numpy as np
    import _vexlor

    def threads():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("Threads"))

    def fit(name, **a):
        return _vexlor.call(name, a, lambda t, f: f)[0]

    os.environ["VEXLOR_NUM_THREADS"] = "1"  # the fits run inline, on no pool
    X = np.random.default_rng(0).normal(size=(50, 8))
    models = {"pls1_predict": fit("pls1_fit", X=X, y=X[:, 0], k=2),
              "pls3_transform": fit("pls3_fit", X=X, Y=X[:, :2], k=1)}
    del os.environ["VEXLOR_NUM_THREADS"]
    X_new = np.asfortranarray(np.ones((2**21, 8)))  # 128 MiB
    before = threads()
    for name, model in models.items():
        which = {"which": "x_scores"} if name == "pls3_transform" else {}
        _vexlor.call(name, {"model": model, "X_new": X_new, **which}, lambda t, f: f)
    print(before, threads())
""")


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one processor: no pool to start")
def test_predict_and_transform_read_x_new_in_their_own_pass_alone():
    run = subprocess.run([sys.executable, "-c", ONE_PASS_SCRIPT], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    before, after = map(int, run.stdout.split())
    assert after == before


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
