"""Observation weights seen as a user: the statistics of every weighted function and route
stay where they are when y is shifted or rescaled or a column of X is, with weights that are
unequal and partly 0; rows of weight 0 change no deterministic result when they are added,
and no result of any route when their values change."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vexlor
from conftest import MakeResult, call, raises_vexlor

FN = "pls1_confirmatory_test"


def design(seed, n=60, p=8, signal=1.0):
    """Signal in columns 0 and 2, columns of uneven scale and offset, weights on [0.2, 3]
    with about a fifth of them 0."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p) + rng.normal(size=p)
    y = signal * (0.4 * X[:, 0] - 0.3 * X[:, 2]) + rng.normal(size=n) + 1.0
    w = rng.uniform(0.2, 3.0, size=n)
    w[rng.random(n) < 0.2] = 0.0
    return X, y, w


SPLITS = {"n_splits": 8, "force": True}
PERMS = {"n_perm": 19, "n_splits": 4}

# Every weighted function and confirmatory route, with the fields that carry its
# statistics: all of them free of the location and scale of y and of every column of X.
CASES = {
    "split_nb k=1": (FN, dict(k=1, test_method="split_nb", args=SPLITS, seed=3)),
    "split_nb k=2": (FN, dict(k=2, test_method="split_nb", args=SPLITS, seed=3)),
    "split_exact k=1": (FN, dict(k=1, test_method="split_exact", args=PERMS, seed=3)),
    "split_exact k=2": (FN, dict(k=2, test_method="split_exact", args=PERMS, seed=3)),
    "raw_perm": (FN, dict(k=2, test_method="raw_perm", args={"n_perm": 19}, seed=3)),
    "score": (FN, dict(k=1, test_method="score")),
    "e": (FN, dict(k=2, test_method="e", seed=3)),
    "auto": (FN, dict(k=1, test_method="auto", args=PERMS, seed=3)),
    "pls1_fit": ("pls1_fit", dict(k=2)),
    "spls1_fit": ("spls1_fit", dict(k=2, keep=3)),
    "bic": ("pls1_find_k_optimal", dict(k_max=3, selector="bic", seed=3)),
    "r2_se": ("pls1_find_k_optimal", dict(k_max=3, seed=3, diagnostic="split_nb",
                                          args={"n_splits": 6, "force": True})),
    "sequence": ("pls1_find_k_sequence", dict(k_max=3, test_method="split_exact", args=PERMS,
                                              seed=3)),
    "sparse sequence": ("spls1_find_k_sequence", dict(k_max=2, keep=3, test_method="split_nb",
                                                      args=SPLITS, seed=3)),
    "keep": ("spls1_find_keep_optimal", dict(k=1, seed=3)),
    "perm_null": ("pls1_perm_null", dict(k=2, n_perm=100, seed=3)),
    "gate": ("split_nb_gate", {}),
}

# The fields that describe the data on its own scale (coefficients, scores, means) or that
# are counts and names are left out.
STATISTICS = {
    "ConfirmatoryTestResult": ("pvalue", "statistic", "rho_hat", "stable_rank", "test_method"),
    "PLS1Result": ("coef", "W", "Q", "k_used", "n_eff"),
    "FindKOptimalResult": ("k_star", "cv_scores", "cv_scores_se", "bic_scores", "pvalues",
                           "stable_rank"),
    "FindKSequenceResult": ("k_star", "pvalues", "test_method", "stable_rank"),
    "FindKeepOptimalResult": ("keep_star", "cv_scores", "cv_scores_se"),
    "PermNullResult": ("beta_perm_z",),
    "SplitNbGateResult": ("fires", "stable_rank", "n_eff"),
}


# Fields with one entry (row) per column of X.
SIGNED = {"W", "coef", "beta_perm_z"}


def statistics(name, arguments, X, y, w, make_result):
    arguments = dict(arguments, X=X, weights=w)
    if name != "split_nb_gate":
        arguments["y"] = y
    result, _ = call(name, make_result, **arguments)
    type_name = make_result.calls[-1][0]
    return {f: getattr(result, f) for f in STATISTICS[type_name]}


def assert_close(got, want, what):
    for field, w in want.items():
        g = got[field]
        if isinstance(w, (str, bool, int, type(None))):
            assert g == w, (what, field)
        elif isinstance(w, dict):
            assert g.keys() == w.keys(), (what, field)
            assert list(g.values()) == pytest.approx(list(w.values()), rel=1e-9, abs=1e-9, nan_ok=True), (
                what, field)
        else:
            assert np.asarray(g) == pytest.approx(np.asarray(w), rel=1e-9, abs=1e-9, nan_ok=True), (
                what, field)


@settings(derandomize=True, database=None, deadline=None, max_examples=50)
@given(seed=st.integers(0, 2**32 - 1),
       a=st.floats(1e-3, 1e3), c=st.floats(-1e3, 1e3),
       column=st.integers(0, 7), b=st.sampled_from([-1e3, -0.5, 1e-2, 4.0]),
       d=st.floats(-1e3, 1e3))
def test_location_and_scale_of_y_and_of_columns_change_no_statistic(seed, a, c, column, b, d):
    # Shifts are drawn in units of the new spread: a shift far beyond it would round the
    # data themselves.
    X, y, w = design(seed)
    Xt = X.copy()
    Xt[:, column] = b * (X[:, column] + d)
    # Permutation p-values are multiples of 1 / (n_perm + 1): within 1e-9 means equal.
    for what, (name, arguments) in CASES.items():
        want = statistics(name, arguments, X, y, w, MakeResult())
        assert_close(statistics(name, arguments, X, a * (y + c), w, MakeResult()), want,
                     (what, "y"))
        got = statistics(name, arguments, Xt, y, w, MakeResult())
        if b < 0:
            # A column whose sign flips flips its entry of every weight vector and its
            # coefficient; predictions and every other statistic stay.
            for field in SIGNED & got.keys():
                got[field] = np.array(got[field], copy=True)
                got[field][column] *= -1
        assert_close(got, want, (what, "X column"))


def with_zero_rows(X, y, w, count, seed):
    """X, y and w with `count` rows of weight 0 put in at random places, holding values far
    from the others; and the positions of the original rows."""
    rng = np.random.default_rng(seed)
    n = len(y) + count
    zero = np.zeros(n, dtype=bool)
    zero[rng.choice(n, size=count, replace=False)] = True
    Xz, yz, wz = np.empty((n, X.shape[1])), np.empty(n), np.zeros(n)
    Xz[~zero], yz[~zero], wz[~zero] = X, y, w
    Xz[zero] = rng.normal(size=(count, X.shape[1])) * 1e3 - 5e2
    yz[zero] = rng.normal(size=count) * 1e4
    return Xz, yz, wz, np.flatnonzero(~zero)


# The deterministic functions, and their fields with one entry (row) per row of the data.
DETERMINISTIC = {
    "preprocess": ("preprocess", {}, ("X_std", "Y_std", "weights_normalized")),
    "pls1_fit": ("pls1_fit", dict(k=3), ("T", "weights")),
    "pls1_fit pre-standardised": ("pls1_fit", dict(k=2, pre_standardized=True), ("T", "weights")),
    "spls1_fit": ("spls1_fit", dict(k=2, keep=3), ("T", "weights")),
    "pls1_fit k optimal": ("pls1_fit", dict(k="optimal", k_max=3, seed=1,
                                            find_k_args={"selector": "bic"}), ("T", "weights")),
    "bic": ("pls1_find_k_optimal", dict(k_max=3, selector="bic", seed=1), ()),
    "score": (FN, dict(k=1, test_method="score", seed=1), ()),
    "score pre-standardised": (FN, dict(k=1, test_method="score", pre_standardized=True, seed=1),
                               ()),
    "gate": ("split_nb_gate", {}, ()),
}


def deterministic(name, arguments, X, y, w):
    arguments = dict(arguments, X=X, weights=w)
    if name == "preprocess":
        arguments["Y"] = y
    elif name != "split_nb_gate":
        arguments["y"] = y
    result, warnings = call(name, **arguments)
    return result, warnings


@pytest.mark.parametrize("what", sorted(DETERMINISTIC))
def test_rows_of_weight_zero_change_no_deterministic_result(what):
    name, arguments, per_row = DETERMINISTIC[what]
    X, y, w = design(7, n=40, p=12)
    w = w + 0.1  # none of the observations has weight 0
    if "pre_standardized" in arguments:
        X, y = (X - X.mean(0)) / X.std(0), (y - y.mean()) / y.std()
    alone, warnings = deterministic(name, arguments, X, y, w)
    Xz, yz, wz, kept = with_zero_rows(X, y, w, 25, seed=8)
    got, warnings_z = deterministic(name, arguments, Xz, yz, wz)
    assert warnings_z == warnings
    for field in alone.__dataclass_fields__:
        a, g = getattr(alone, field), getattr(got, field)
        if field in per_row:
            g = np.asarray(g)
            if field in ("T", "weights", "weights_normalized"):
                assert np.all(np.delete(g, kept, axis=0) == 0.0), field
            g = g[kept]
        if hasattr(a, "__dataclass_fields__") or isinstance(a, (str, bool, int, type(None))):
            assert g == a, field
        elif isinstance(a, dict):
            assert g.keys() == a.keys() and list(g.values()) == pytest.approx(
                list(a.values()), rel=1e-12, abs=1e-12), field
        else:
            assert np.asarray(g) == pytest.approx(np.asarray(a), rel=1e-12, abs=1e-12), field
    # The predictions of the fitted model on new rows agree as well.
    if name in ("pls1_fit", "spls1_fit"):
        X_new = X[:5] + 0.5
        pa, _ = call("pls1_predict", model=alone, X_new=X_new)
        pg, _ = call("pls1_predict", model=got, X_new=X_new)
        assert pg == pytest.approx(pa, rel=1e-12, abs=1e-12)


# The BIC searches, which fit the rows of positive weight alone, and a fit for comparison.
NAN_ROUTES = {
    "bic": ("pls1_find_k_optimal", dict(k_max=2, selector="bic")),
    "sparse bic": ("spls1_find_k_optimal", dict(k_max=2, keep=2, selector="bic")),
    "pls1_fit k bic": ("pls1_fit", dict(k="optimal", k_max=2, find_k_args={"selector": "bic"})),
    "pls1_fit": ("pls1_fit", dict(k=2)),
}


@pytest.mark.parametrize("what", sorted(NAN_ROUTES))
def test_a_nan_on_a_row_of_weight_zero_is_refused_whatever_the_layout(what):
    # At this length a float32 or strided y is checked where the caller holds it, before its
    # float64 copy; a contiguous float64 one is read by the core.
    name, arguments = NAN_ROUTES[what]
    n = 2**18
    X, y, w = design(13, n=n, p=3)
    w[7], y[7] = 0.0, np.nan
    strided = np.empty(2 * n)
    strided[::2] = y
    for y_in in (y, y.astype(np.float32), strided[::2]):
        raises_vexlor("non_finite_input", "non-finite values in input", name,
                      dict(arguments, X=X, y=y_in, weights=w, seed=1))


def assert_same(got, want, where):
    """Equal to rounding: floats within 1e-12, everything else exactly."""
    if hasattr(want, "__dataclass_fields__"):
        for field in want.__dataclass_fields__:
            assert_same(getattr(got, field), getattr(want, field), f"{where}.{field}")
    elif isinstance(want, dict):
        assert got.keys() == want.keys(), where
        for key in want:
            assert_same(got[key], want[key], f"{where}[{key}]")
    elif isinstance(want, (float, np.ndarray)):
        assert np.asarray(got) == pytest.approx(np.asarray(want), rel=1e-12, abs=1e-12,
                                                nan_ok=True), where
    else:
        assert got == want, where


def outcome(name, **arguments):
    """The result of a call, or the code and message of the error it raised."""
    try:
        return call(name, **arguments)[0]
    except _vexlor.VexlorException as e:
        return (e.code, e.args)


# Every function that draws, by the routes it can take; permutation counts large enough
# that a response moved onto an observation would show in the p-value.
MANY = {"n_perm": 199, "n_splits": 4}
SEEDED = {
    "split_nb k=1": (FN, dict(k=1, test_method="split_nb", args=SPLITS)),
    "split_nb k=2": (FN, dict(k=2, test_method="split_nb", args=SPLITS)),
    "split_exact k=1": (FN, dict(k=1, test_method="split_exact", args=MANY)),
    "split_exact k=2": (FN, dict(k=2, test_method="split_exact", args=MANY)),
    "raw_perm": (FN, dict(k=2, test_method="raw_perm", args={"n_perm": 199})),
    "e": (FN, dict(k=2, test_method="e")),
    "auto": (FN, dict(k=1, test_method="auto", args=MANY)),
    "intervals": (FN, dict(k=1, test_method="score", ci=True, n_boot=100)),
    "cv": ("pls1_find_k_optimal", dict(k_max=3, diagnostic="raw_perm", args={"n_perm": 199})),
    "sequence": ("pls1_find_k_sequence", dict(k_max=3, test_method="split_exact", args=MANY)),
    "sequence e": ("pls1_find_k_sequence", dict(k_max=3, test_method="e")),
    "keep": ("spls1_find_keep_optimal", dict(k=1)),
    "perm_null": ("pls1_perm_null", dict(k=2, n_perm=100, return_perm_matrix=True)),
    "rotation_stability": ("pls1_rotation_stability", dict(k=2, n_boot=100)),
}


@pytest.mark.parametrize("observed", [None, 6], ids=["fifth zero", "six observed"])
@pytest.mark.parametrize("what", sorted(SEEDED))
def test_values_on_rows_of_weight_zero_change_no_result(what, observed):
    name, arguments = SEEDED[what]
    # Little signal: the p-values are far from their floor 1 / (n_perm + 1).
    X, y, w = design(11, n=50, p=8, signal=0.15)
    if observed:
        # Most splits and folds then have a side without any observation.
        w[observed:] = 0.0
    rng = np.random.default_rng(12)
    zero = w == 0
    X2, y2 = X.copy(), y.copy()
    X2[zero] = rng.normal(size=(zero.sum(), X.shape[1])) * 1e3
    y2[zero] = rng.normal(size=zero.sum()) * 1e4
    for seed in (3, 4, 5):
        first = outcome(name, X=X, y=y, weights=w, seed=seed, **arguments)
        again = outcome(name, X=X2, y=y2, weights=w, seed=seed, **arguments)
        assert_same(again, first, (what, seed))
