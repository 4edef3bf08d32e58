"""Two faults in one call get one error, whatever the layout and dtype of the
arrays: the call that reads its arrays where they lie (or copies them cheaply)
and the one checked on its headers before any copy name the same fault.

The reference of each pair is the call with a C-ordered float64 X. Under a
mebibyte it runs the function's own checks in its wrapper and core; each
variant holds the same values in another dtype or layout, and the strided
ones span more than a mebibyte of the caller's memory, which puts the call
through the checks made on the headers first. Above a mebibyte every call
is checked on its headers first, where the variants read their values
through other dtypes and strides. CI runs a fixed sample of the table;
VEXLOR_FAULT_PAIRS=all runs every case (about 50,000 calls)."""

import itertools
import os

import numpy as np
import pytest

import _vexlor

N = 64
# Columns of 1,024,000 bytes of float64 (under a mebibyte) and of 2.4 MB.
WIDTHS = {"small": 2000, "large": 4608}
RNG = np.random.default_rng(60)
# Small whole numbers: every dtype of the table holds them exactly.
X_VALUES = RNG.integers(-8, 9, size=(N, max(WIDTHS.values()))).astype(float)
Y_VALUES = RNG.normal(size=N)
EVERY = 1 if os.environ.get("VEXLOR_FAULT_PAIRS") == "all" else 11


def outcome(name, arguments):
    try:
        _vexlor.call(name, arguments, lambda t, f: f)
    except _vexlor.VexlorException as e:
        return e.code, e.args[0]
    return ("result",)


def strided(values, dtype, step):
    """The values in a view of every `step`-th row of a larger array."""
    base = np.zeros((values.shape[0] * step,) + values.shape[1:], dtype)
    base[::step] = values
    return base[::step]


def wide_strided(values, dtype, step):
    """The values in a view of every `step`-th column, rows reversed."""
    base = np.zeros((values.shape[0], values.shape[1] * step), dtype)
    base[::-1, ::step] = values
    return base[::-1, ::step]


# (label, X of the values, weights of the values, whether it holds a NaN).
VARIANTS = [
    ("f8 F", lambda v: np.asfortranarray(v), None, True),
    ("f8 rows/2", lambda v: strided(v, np.float64, 2), None, True),
    ("f8 cols/2 reversed", lambda v: wide_strided(v, np.float64, 2), None, True),
    ("f4 C", lambda v: v.astype(np.float32), None, True),
    ("f4 rows/4", lambda v: strided(v, np.float32, 4), None, True),
    ("f4 F cols/4", lambda v: np.asfortranarray(wide_strided(v, np.float32, 4)), None, True),
    ("f2 rows/8", lambda v: strided(v, np.float16, 8), None, True),
    (">f8 rows/2", lambda v: strided(v, ">f8", 2), None, True),
    ("longdouble C", lambda v: v.astype(np.longdouble), None, True),
    ("i2 rows/4", lambda v: strided(v, np.int16, 4), None, False),
    ("i1 C", lambda v: v.astype(np.int8), None, False),
    ("i1 rows/16", lambda v: strided(v, np.int8, 16), None, False),
    # The weights in other dtypes, read through the header checks.
    ("f8 rows/2, f4 weights", lambda v: strided(v, np.float64, 2), np.float32, True),
    ("f4 rows/4, f2 weights", lambda v: strided(v, np.float32, 4), np.float16, True),
    ("f8 rows/2, bool weights", lambda v: strided(v, np.float64, 2), bool, True),
]

FUNCTIONS = [
    ("pls1_fit", {"k": 2}, "k"),
    ("pls1_fit", {"k": "optimal", "k_max": 2}, "k_max"),
    ("pls1_fit", {"k": "sequence", "k_max": 2}, "k_max"),
    ("spls1_fit", {"k": 2, "keep": 2}, "k"),
    ("pls1_find_k_sequence", {"k_max": 2}, "k_max"),
    ("pls1_find_k_sequence", {"k_max": 2, "test_method": "e"}, "k_max"),
    ("pls1_find_k_optimal", {"k_max": 2}, "k_max"),
    ("spls1_find_k_sequence", {"k_max": 2, "keep": 2}, "k_max"),
    ("spls1_find_k_optimal", {"k_max": 2, "keep": 2}, "k_max"),
    ("spls1_find_keep_optimal", {"k": 2}, "k"),
    ("pls1_perm_null", {"k": 2}, "k"),
    ("pls1_rotation_stability", {"k": 2}, "k"),
    ("pls1_confirmatory_test", {"k": 2}, "k"),
    ("pls1_confirmatory_test", {"k": 1, "test_method": "e"}, "k"),
    ("pls1_confirmatory_test", {"k": 1, "test_method": "score"}, "k"),
    ("pls1_confirmatory_test", {"k": 2, "ci": True}, "k"),
    ("pls1_confirmatory_test", {"k": 2, "test_method": "raw_perm"}, "k"),
    ("preprocess", {}, None),
    ("split_nb_gate", {}, None),
    ("pls3_fit", {"k": 1}, "k"),
]


def weights(kind):
    w = np.ones(N)
    if kind == "nan":
        w[7] = np.nan
    elif kind == "negative":
        w[9] = -1.0
    elif kind == "zero":
        w[:] = 0.0
    elif kind == "length":
        w = np.ones(N - 1)
    elif kind == "n_eff 1":
        w[:] = 0.0
        w[3] = 1.0
    elif kind == "5 positive":
        w[:] = 0.0
        w[:5] = 1.0
    elif kind == "nan after negative":
        w[3] = -1.0
        w[20] = np.nan
    return w


# Each fault: what it does to the call. "w ..." faults set the weights.
FAULTS = ["X nan", "X inf", "y nan", "y length", "w nan", "w negative", "w zero", "w length",
          "w n_eff 1", "w 5 positive", "w nan after negative", "k 0", "k above p", "seed",
          "keep 0", "alpha", "method", "count"]


def count_fault(name, extra):
    """A count whose tables are beyond any address space, where the call has one."""
    if name == "pls1_perm_null":
        return {"n_perm": 2**62}
    if name == "pls1_rotation_stability" or extra.get("ci"):
        return {"n_boot": 2**62}
    if extra.get("test_method") in ("e", "score") or name in ("preprocess", "split_nb_gate") \
            or name.endswith("fit") and extra.get("k") != "sequence" \
            or name.endswith("optimal"):
        return None
    if name == "pls1_fit":
        return {"find_k_args": {"args": {"n_splits": 2**62}}}
    return {"args": {"n_perm": 2**62}}


def applies(fault, name, extra, k):
    if fault.startswith("k "):
        return k is not None
    if fault == "keep 0":
        return "keep" in extra
    if fault == "alpha":
        return name.endswith("sequence")
    if fault == "method":
        return name in ("pls1_confirmatory_test", "pls1_find_k_sequence")
    if fault == "seed":
        return name not in ("preprocess", "split_nb_gate", "spls1_fit", "pls3_fit")
    if fault == "count":
        return count_fault(name, extra) is not None
    if fault.startswith("y "):
        return name != "split_nb_gate"
    return True


def pairs(name, extra, k):
    for pair in itertools.combinations(FAULTS, 2):
        kinds = [f.split()[0] for f in pair]
        if len(set(kinds)) < 2 and kinds[0] in ("w", "k", "y", "X"):
            continue
        if all(applies(f, name, extra, k) for f in pair):
            yield pair


def arguments(name, extra, k, pair, X, weight_dtype=None):
    P = X.shape[1]
    a = dict(extra, X=X)
    y = Y_VALUES.copy()
    if "y nan" in pair:
        y[4] = np.nan
    if "y length" in pair:
        y = y[:-1]
    if name in ("preprocess", "pls3_fit"):
        a["Y"] = np.column_stack([y, -y])
    elif name != "split_nb_gate":
        a["y"] = y
    for fault in pair:
        if fault.startswith("w "):
            w = weights(fault[2:])
            # Bools stand only for weights of 0 and 1.
            if weight_dtype is not None and (weight_dtype is not bool or np.isin(w, (0, 1)).all()):
                w = w.astype(weight_dtype)
            a["weights"] = w
        elif fault == "k 0":
            a[k] = 0
        elif fault == "k above p":
            a[k] = P + 1
        elif fault == "seed":
            a["seed"] = -1
        elif fault == "keep 0":
            a["keep"] = 0
        elif fault == "alpha":
            a["alpha"] = 1.5
        elif fault == "method":
            a["test_method"] = "bogus"
        elif fault == "count":
            a.update(count_fault(name, extra))
    return a


def x_values(pair, width):
    X = X_VALUES[:, :WIDTHS[width]].copy()
    if "X nan" in pair:
        X[3, 5] = X[40, 2] = np.nan
    if "X inf" in pair:
        X[6, 1] = np.inf
    return X


@pytest.mark.parametrize("width", WIDTHS)
@pytest.mark.parametrize("name, extra, k", FUNCTIONS,
                         ids=[f"{n}-{e.get('k', e.get('k_max'))}-{e.get('test_method', '')}"
                              for n, e, _ in FUNCTIONS])
def test_two_faults_get_one_error_in_every_layout_and_dtype(name, extra, k, width):
    case = 0
    for pair in pairs(name, extra, k):
        values = x_values(pair, width)
        want = outcome(name, arguments(name, extra, k, pair, values))
        assert want[0] != "result", pair
        for label, make_x, weight_dtype, floats in VARIANTS:
            if not floats and any(f.startswith("X ") for f in pair):
                continue  # no NaN or infinity in an integer array
            case += 1
            if case % EVERY:
                continue
            got = outcome(name, arguments(name, extra, k, pair, make_x(values), weight_dtype))
            assert got == want, (pair, label)


# A bad thread limit beside a NaN in X: the limit is read as the core starts,
# after the wrapper's checks and before any of the core's, in every layout.
@pytest.mark.parametrize("name, extra, k", FUNCTIONS,
                         ids=[f"{n}-{e.get('k', e.get('k_max'))}-{e.get('test_method', '')}"
                              for n, e, _ in FUNCTIONS])
def test_a_bad_thread_limit_beside_a_nan_is_one_error(name, extra, k, monkeypatch):
    monkeypatch.setenv("VEXLOR_NUM_THREADS", "two")
    values = x_values(["X nan"], "large")
    want = outcome(name, arguments(name, extra, k, [], values))
    if name == "preprocess":  # runs on the calling thread, reading no limit
        assert want[0] == "non_finite_input"
    else:
        assert want[0] == "invalid_argument" and "VEXLOR_NUM_THREADS" in want[1]
    for label, make_x, _, _ in VARIANTS[:6]:
        assert outcome(name, arguments(name, extra, k, [], make_x(values))) == want, label


def gram_of(rows):
    Z = RNG.normal(size=(rows, 3))
    Z = (Z - Z.mean(0)) / Z.std(0)
    return Z @ Z.T


# pls1_perm_alpha judges k and n_features before the shapes of gram and Y,
# and its rows after them, whatever gram's size and layout.
PERM_ALPHA_FAULTS = {
    "k 2": {"k": 2},
    "n_features 0": {"n_features": 0},
    "Y rows": {"Y": np.ones((5, 1))},
    "gram not square": {"gram": lambda g: g[:, :-1]},
}
GRAM_LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "rows/2": lambda g: strided(g, np.float64, 2),
    "f4": lambda g: g.astype(np.float32),
}


@pytest.mark.parametrize("pair", list(itertools.combinations(PERM_ALPHA_FAULTS, 2)))
def test_perm_alpha_gets_one_error_whatever_gram_holds(pair):
    def faulted(rows, layout):
        gram = layout(gram_of(rows))
        a = {"gram": gram, "Y": np.ones((rows, 1)), "n_features": 3}
        for fault in pair:
            for key, value in PERM_ALPHA_FAULTS[fault].items():
                a[key] = value(a[key]) if callable(value) else value
        return a

    def sized(rows, layout):
        # The messages name the sizes: written as N and N - 1.
        got = outcome("pls1_perm_alpha", faulted(rows, layout))
        return tuple(t.replace(str(rows), "N").replace(str(rows - 1), "N - 1") for t in got)

    want = sized(40, np.ascontiguousarray)
    assert want[0] != "result"
    # 600 rows: 2.9 MB of gram, checked on its header before any copy.
    for label, layout in GRAM_LAYOUTS.items():
        assert sized(600, layout) == want, label


# preprocess of Y alone counts the weights against Y's rows, before Y's
# values: a wrong length beside a NaN in Y, in every layout and size.
@pytest.mark.parametrize("rows", [40, 2**17])
def test_preprocess_of_y_alone_counts_weights_against_its_rows(rows):
    Y = np.zeros((rows, 2))
    Y[3, 1] = np.nan
    want = ("invalid_weights", "invalid weights: length_mismatch")
    for layout in (np.ascontiguousarray, np.asfortranarray, lambda v: strided(v, np.float32, 2)):
        assert outcome("preprocess", {"Y": layout(Y), "weights": np.ones(7)}) == want
