"""Shared helpers of the module's test suite: the module is used as the thin
Python layer above it uses it, through call(name, arguments, make_result)."""

import dataclasses
import json
from collections.abc import Mapping
import os
import pathlib

import numpy as np
import pytest
from scipy import stats

import _vexlor

DATA = pathlib.Path(__file__).parent / "data"
SANITIZED = os.environ.get("VEXLOR_SANITIZED") == "1"
# The end of the refusal of a count whose tables are beyond any address space (their size
# saturates); "invalid argument: n_perm=4611686018427387904 " goes before it.
BEYOND_MEMORY = "needs 16 EiB or more of memory for its tables, which cannot be had"
# A system that grants every request for memory, however large (Linux's overcommit policy 1),
# runs a count whose tables it cannot hold instead of refusing it.
try:
    GRANTS_EVERY_REQUEST = pathlib.Path("/proc/sys/vm/overcommit_memory").read_text().strip() == "1"
except OSError:
    GRANTS_EVERY_REQUEST = False

_classes = {}


def result_class(type_name, field_names):
    """A dataclass named after the result type, as the layer above would define."""
    key = (type_name, tuple(field_names))
    if key not in _classes:
        _classes[key] = dataclasses.make_dataclass(type_name, list(field_names))
    return _classes[key]


class MakeResult:
    """make_result that records every call and builds a dataclass instance."""

    def __init__(self):
        self.calls = []

    def __call__(self, type_name, fields):
        self.calls.append((type_name, list(fields)))
        return result_class(type_name, fields.keys())(**fields)


@pytest.fixture
def make_result():
    return MakeResult()


class EmptyMapping(Mapping):
    """A mapping with no keys whose items() a subclass writes: the caller's
    code that runs while a call reads its arguments."""

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


def call(name, make_result=None, **arguments):
    """Runs one registry function; returns (result, warnings)."""
    return _vexlor.call(name, arguments, make_result or MakeResult())


def schema_fields(type_name):
    """The field names of a result type, in the registry's order."""
    types = json.loads(_vexlor.registry_json())["result_types"]
    return [f["name"] for t in types if t["name"] == type_name for f in t["fields"]]


def raises_vexlor(code, message, name, arguments, make_result=None):
    """Asserts the call raises VexlorException with exactly this code and message."""
    with pytest.raises(_vexlor.VexlorException) as info:
        _vexlor.call(name, arguments, make_result or MakeResult())
    assert info.value.code == code
    assert info.value.args == (message,)
    return info.value


def assert_close_or_null(got, want, **tolerance):
    """Lists of numbers and None: None where want has None, the numbers within
    pytest.approx's tolerance (approx itself takes no None)."""
    assert [v is None for v in got] == [v is None for v in want]
    numbers = [v for v in got if v is not None]
    assert numbers == pytest.approx([v for v in want if v is not None], **tolerance)


def bits(value):
    """A value with every float as its exact bits, so == compares bit for bit."""
    if isinstance(value, np.ndarray):
        return (value.shape, value.tobytes())
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    if hasattr(value, "__dataclass_fields__"):
        return {f: bits(getattr(value, f)) for f in value.__dataclass_fields__}
    return value


def assert_same_under_every_limit(monkeypatch, run):
    """run() gives what it gives without either variable under thread limits
    none, 1, 2 and 3 crossed with memory budgets the default, 0 (batches of
    one) and 1K."""
    monkeypatch.delenv("VEXLOR_NUM_THREADS", raising=False)
    monkeypatch.delenv("VEXLOR_MEMORY_BUDGET", raising=False)
    base = run()
    for threads in (None, "1", "2", "3"):
        for budget in (None, "0", "1K"):
            for name, value in (("VEXLOR_NUM_THREADS", threads), ("VEXLOR_MEMORY_BUDGET", budget)):
                if value is None:
                    monkeypatch.delenv(name, raising=False)
                else:
                    monkeypatch.setenv(name, value)
            assert run() == base, (threads, budget)


def split_nb_rerouted(stable_rank, n_eff):
    """The warning of a split_nb request that its gate sent to split_exact with 1000
    permutations."""
    return {
        "kind": "rerouted", "requested": "split_nb", "actual": "split_exact", "n_perm": 1000,
        "stable_rank": stable_rank, "n_eff": n_eff,
        "message": "'split_nb' was rerouted to 'split_exact': the split_nb auto-gate flagged "
                   f"this design (stable rank of the standardized X = {stable_rank:.4g}; "
                   f"n_eff = {n_eff:.4g}). The fallback runs n_perm=1000 permutations, so it "
                   "costs more than split_nb. Pass args={'force': True} to run split_nb anyway.",
    }


@pytest.fixture
def data():
    """A small regression problem with signal in three of eight columns."""
    rng = np.random.default_rng(20240611)
    n, p = 60, 8
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 3.0, size=p) + rng.normal(size=p)
    y = X[:, 0] - 0.5 * X[:, 3] + 0.25 * X[:, 5] + rng.normal(scale=0.3, size=n) + 2.0
    w = rng.uniform(0.2, 2.0, size=n)
    return X, y, w


def confirmatory_data(n, p, seed=1, signal=0.3):
    """X with columns of uneven scale and offset, y with its signal in column 0, and
    weights."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p) + rng.normal(size=p)
    y = signal * X[:, 0] + rng.normal(size=n) + 1.0
    w = rng.uniform(0.3, 2.0, size=n)
    return X, y, w


def reference_permutations():
    """The permutations of 0..n-1 that the published generator draws first from a stream
    started from each seed, by (seed, n), from rng_reference.jsonl."""
    out = {}
    with open(DATA / "rng_reference.jsonl") as f:
        for line in f:
            rec = json.loads(line)
            if rec["kind"] == "permutation":
                out[(rec["seed"], rec["n"])] = np.array(rec["values"], dtype=np.int64)
    return out


def cv_reference_cases(search):
    """The cases of one search ("k", "keep" or "bic") of cv_reference.txt, as
    dicts of the values make_cv_reference.py wrote (its docstring lists them)."""
    cases, case = [], None
    for line in (DATA / "cv_reference.txt").read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        tag, *rest = line.split()
        if tag == "case":
            name, kind, n, p, seed, n_folds, v, k, keep = rest
            case = None
            if kind == search:
                case = dict(name=name, n=int(n), p=int(p), seed=int(seed), n_folds=int(n_folds),
                            k=int(k), keep=int(keep) or None, w=None)
                cases.append(case)
        elif case is not None:
            if tag in ("X", "y", "w", "mean", "se", "bic", "fold_r2"):
                case[tag] = np.array([float(v) for v in rest])
            elif tag == "keys":
                case[tag] = [int(v) for v in rest]
            elif tag in ("choice_se", "choice_max", "choice"):
                case[tag] = int(rest[0])
            elif tag == "n_eff":
                case[tag] = float(rest[0])
    for case in cases:
        case["X"] = case["X"].reshape(case["n"], case["p"])
    return cases


def split_route_cases(file):
    """The "route" cases of split_reference.txt or pls3_split_reference.txt: name, the
    header's counts (n, p, then k or q, n_splits, seed), the blocks reshaped to n rows and
    the split sizes (training, held out) that the generator wrote."""
    cases, case = [], None
    for line in (DATA / file).read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        tag, *rest = line.split()
        if tag in ("ttest", "holdout", "case", "route"):
            case = None
            if tag == "route":
                case = dict(name=rest[0], counts=[int(v) for v in rest[1:]])
                cases.append(case)
        elif case is not None:
            case[tag] = np.array([float(v) for v in rest])
    for case in cases:
        for tag in ("X", "Y"):
            if tag in case:
                case[tag] = case[tag].reshape(case["counts"][0], -1)
        case["sizes"] = [int(v) for v in case["sizes"]]
    return cases


def corrected_t_pvalue(statistic, rho_hat, n_splits, n_train, n_test):
    """The one-sided p-value of the corrected split t-test, rebuilt with SciPy from what a
    split_nb result reports: the mean Fisher z is atanh(statistic), and rho_hat =
    1 - s^2 (n_test - 3) gives the variance s^2 of the z when it lies inside (0, 1)."""
    z_mean = np.arctanh(statistic)
    var = (1.0 - rho_hat) / (n_test - 3)
    se = np.sqrt(1.0 / n_splits + n_test / n_train) * np.sqrt(var)
    return stats.t.sf(z_mean / se, n_splits - 1)
