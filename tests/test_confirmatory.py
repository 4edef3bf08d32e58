"""pls1_confirmatory_test and split_nb_gate through `call`: every error in the order of
the checks, the defaults and records, the rerouting warning, golden seeded results,
split_nb at odd n against SciPy, the same bits under every thread limit and memory
budget, and the stable rank against NumPy."""

import time

import numpy as np
import pytest

from conftest import (BEYOND_MEMORY, assert_close_or_null, assert_same_under_every_limit, call,
                      confirmatory_data, corrected_t_pvalue, raises_vexlor, split_nb_rerouted,
                      split_route_cases)

FN = "pls1_confirmatory_test"


def low_rank(n, p, seed=1):
    """Copies of two columns: the split_nb gate fires."""
    X, y, w = confirmatory_data(n, p, seed)
    X = X[:, [j % 2 for j in range(p)]].copy()
    return X, y, w


X30, Y30, W30 = confirmatory_data(30, 5)
NAN_X = X30.copy()
NAN_X[4, 2] = np.nan
NAN_Y = Y30.copy()
NAN_Y[7] = np.nan

INSUFFICIENT = "insufficient n for k=5: need n >= k + 1 (got n=5)"
LOO = ("n_folds must be < n (got n_folds=30, n=30): n_folds >= n is leave-one-out (n_folds > n "
       "leaves empty folds plus one-row folds, which is still leave-one-out), where every "
       "validation fold is a single row with zero spread, so the pooled CV R² is undefined")

# Each case holds exactly one fault, in the order in which the checks see them: the takers
# (in parameter order), the method's options, then the core's checks, the route and the
# intervals. (arguments over X30, Y30; code; message)
ERRORS = [
    (dict(X=np.zeros(3)), "invalid_argument", "X must be 2-D, got 1-D"),
    (dict(y=np.zeros((30, 2))), "invalid_argument", "y must be 1-D, got 2-D"),
    (dict(k=-1), "invalid_argument", "k must be a non-negative whole number, got -1"),
    (dict(test_method=3), "invalid_argument", "test_method must be a string, got 3"),
    (dict(args=5), "invalid_argument",
     "args must be a record of named values (a dict / named list), got 5"),
    (dict(ci="yes"), "invalid_argument", 'ci must be a bool, got the string "yes"'),
    (dict(n_boot=-1), "invalid_argument", "n_boot must be a non-negative whole number, got -1"),
    (dict(m_rate="x"), "invalid_argument", 'm_rate must be a number, got the string "x"'),
    (dict(level=[1]), "invalid_argument", "level must be a number, got an integer vector"),
    (dict(max_failure_rate=True), "invalid_argument", "max_failure_rate must be a number, got true"),
    (dict(pre_standardized=1), "invalid_argument", "pre_standardized must be a bool, got 1"),
    (dict(seed=-1), "invalid_argument",
     "seed must be a whole number in [0, 2^64) (a decimal string above 2^53), got -1"),
    (dict(verbose="no"), "invalid_argument", 'verbose must be a bool, got the string "no"'),
    (dict(weights="w"), "invalid_argument", 'weights must be a numeric vector, got the string "w"'),
    (dict(max_skip_rate="x"), "invalid_argument", 'max_skip_rate must be a number, got the string "x"'),
    (dict(test_method="bogus"), "invalid_args", "unknown method: bogus"),
    (dict(test_method="split_nb", args={"n_folds": 3}), "invalid_args",
     "test_method='split_nb' does not accept arg 'n_folds'; allowed: ['n_splits', 'force']"),
    (dict(args={"n_perm": -2}), "invalid_args",
     "args['n_perm'] for test_method='auto' must be a non-negative whole number, got -2"),
    # The data: y's length before anything else, even with a bad count.
    (dict(y=Y30[:-1], args={"n_splits": 1}), "dimension_mismatch",
     "dimension mismatch: X has shape (30, 5), y has length 29"),
    (dict(X=NAN_X, y=NAN_Y), "non_finite_input", "non-finite values in input"),
    (dict(y=NAN_Y, args={"n_splits": 1}), "non_finite_input", "non-finite values in input"),
    # The method's counts.
    (dict(test_method="raw_perm", args={"n_folds": 1, "n_perm": 0}), "invalid_argument",
     "invalid argument: n_folds must be ≥ 2, got 1"),
    (dict(test_method="raw_perm", args={"n_folds": 30, "n_perm": 0}), "invalid_argument",
     "invalid argument: " + LOO),
    (dict(test_method="raw_perm", args={"n_perm": 0}), "invalid_argument",
     "invalid argument: n_perm must be ≥ 1, got 0"),
    (dict(test_method="split_nb", args={"n_splits": 1}, k=0), "invalid_argument",
     "invalid argument: n_splits must be ≥ 2, got 1"),
    (dict(test_method="split_exact", args={"n_splits": 1, "n_perm": 0}), "invalid_argument",
     "invalid argument: n_splits must be ≥ 2, got 1"),
    (dict(test_method="split_exact", args={"n_perm": 0}, k=0), "invalid_argument",
     "invalid argument: n_perm must be ≥ 1, got 0"),
    (dict(args={"n_perm": 0}, k=0), "invalid_argument",
     "invalid argument: n_perm must be ≥ 1, got 0"),
    # k, then the weights for k.
    (dict(test_method="score", k=0, weights=np.ones(3)), "invalid_argument",
     "invalid argument: k must be >= 1"),
    (dict(k=6, weights=np.ones(3)), "k_exceeds_max", "k=6 exceeds maximum 5"),
    (dict(weights=np.ones(29), ci=True, n_boot=5), "invalid_weights",
     "invalid weights: length_mismatch"),
    (dict(weights=-W30), "invalid_weights", "invalid weights: negative"),
    (dict(weights=np.zeros(30)), "invalid_weights", "invalid weights: all_zero"),
    (dict(X=X30[:5], y=Y30[:5], k=5), "invalid_argument", "invalid argument: " + INSUFFICIENT),
    (dict(weights=np.r_[np.ones(2), np.zeros(28)], k=2), "invalid_weights",
     "invalid weights: insufficient_effective_n"),
    # The subsample options, only with ci.
    (dict(ci=True, n_boot=5, m_rate=0.99), "invalid_argument",
     "invalid argument: m_rate must satisfy 0.5 < m_rate < 0.95, got 0.99"),
    (dict(ci=True, n_boot=5), "invalid_argument", "invalid argument: n_boot must be ≥ 100, got 5"),
    (dict(ci=True, max_skip_rate=2.0), "invalid_argument",
     "invalid argument: max_skip_rate must be in [0.0, 1.0], got 2"),
    (dict(X=X30[:6], y=Y30[:6], ci=True, m_rate=0.94), "invalid_argument",
     "invalid argument: resolved m = 6 (from n=6, m_rate=0.94) leaves no holdout; need m < n"),
    (dict(k=5, ci=True, m_rate=0.51), "invalid_argument",
     "invalid argument: resolved m = 6 (from n=30, m_rate=0.51) is too small for k=5; need m ≥ k+2"),
    # The routes.
    (dict(X=X30[:5], y=Y30[:5], test_method="split_nb"), "invalid_argument",
     "invalid argument: n=5 too small for k=1 under split methods (need n ≥ k+5)"),
    (dict(X=X30[:5], y=Y30[:5], test_method="split_exact"), "invalid_argument",
     "invalid argument: n=5 too small for k=1 under split methods (need n ≥ k+5)"),
    (dict(X=X30[:8], y=Y30[:8], test_method="split_nb", k=4, args={"force": True}),
     "invalid_argument",
     "invalid argument: n=8 too small for k=4 under split methods (need n ≥ k+5)"),
    # Counts whose tables no memory can hold, after the options and before any draw.
    (dict(test_method="split_exact", args={"n_perm": 2**62}), "invalid_argument",
     f"invalid argument: n_perm={2**62} {BEYOND_MEMORY}"),
    (dict(test_method="split_nb", args={"n_splits": 2**62}), "invalid_argument",
     f"invalid argument: n_splits={2**62} {BEYOND_MEMORY}"),
    (dict(test_method="raw_perm", args={"n_perm": 2**62}), "invalid_argument",
     f"invalid argument: n_perm={2**62} {BEYOND_MEMORY}"),
    (dict(ci=True, n_boot=2**62, m_rate=0.99), "invalid_argument",
     "invalid argument: m_rate must satisfy 0.5 < m_rate < 0.95, got 0.99"),
    (dict(ci=True, n_boot=2**62), "invalid_argument",
     f"invalid argument: n_boot={2**62} {BEYOND_MEMORY}"),
    (dict(X=X30[:5], y=Y30[:5], test_method="split_exact", args={"n_perm": 2**62}),
     "invalid_argument",
     "invalid argument: n=5 too small for k=1 under split methods (need n ≥ k+5)"),
]


@pytest.mark.parametrize("arguments, code, message", ERRORS,
                         ids=[f"{i}-{c}" for i, (_, c, _) in enumerate(ERRORS)])
def test_errors_in_check_order(arguments, code, message):
    base = {"X": X30, "y": Y30, "seed": 3}
    error = raises_vexlor(code, message, FN, dict(base, **arguments))
    if code == "invalid_weights":
        assert error.reason == message.split(": ")[1]


def test_subsample_options_are_accepted_without_ci():
    result, warnings = call(FN, X=X30, y=Y30, n_boot=5, m_rate=0.99, level=2.0,
                            max_failure_rate=-1.0, max_skip_rate=9.0, seed=1)
    assert result.ci is None and warnings == []


def test_intervals_with_default_options():
    X, y, w = confirmatory_data(40, 4, seed=5)
    result, _ = call(FN, X=X, y=y, weights=w, ci=True, seed=11)
    ci = result.ci
    assert type(ci).__name__ == "ConfirmatoryCI"
    assert (ci.n_boot, ci.m_rate, ci.level) == (1000, 0.7, 0.95)
    assert ci.m == int(np.ceil(40 ** 0.7))
    assert ci.beta_ci_lower.shape == (4,) and ci.leverage_se.shape == (4,)
    assert type(ci.holdout_corr).__name__ == "CIScalar"
    assert ci.n_boot_finite <= 1000


def test_automatic_choice_reports_the_route_that_ran_without_warning():
    X, y, _ = confirmatory_data(300, 6)
    for test_method in (None, "auto"):
        result, warnings = call(FN, X=X, y=y, test_method=test_method, seed=2)
        assert result.test_method == "split_nb"
        assert result.n_perm is None and result.n_splits == 50
        assert result.stable_rank > 3.0 and warnings == []
    # A small effective sample: no gate runs.
    result, warnings = call(FN, X=X[:100], y=y[:100], seed=2, args={"n_perm": 9, "n_splits": 3})
    assert result.test_method == "split_exact" and result.stable_rank is None
    assert (result.n_perm, result.n_splits, warnings) == (9, 3, [])
    # The gate fires: split_exact with auto's own counts, still no warning.
    Xl, yl, _ = low_rank(300, 6)
    result, warnings = call(FN, X=Xl, y=yl, seed=2, args={"n_perm": 9, "n_splits": 3})
    assert result.test_method == "split_exact" and result.stable_rank < 3.0
    assert (result.n_perm, result.n_splits, warnings) == (9, 3, [])


def test_split_nb_rerouted_when_its_gate_fires():
    X, y, _ = low_rank(40, 6)
    result, warnings = call(FN, X=X, y=y, test_method="split_nb", args={"n_splits": 4}, seed=8)
    assert result.test_method == "split_exact"
    assert (result.n_perm, result.n_splits) == (1000, 4)
    rank = result.stable_rank
    assert rank < 3.0
    assert warnings == [split_nb_rerouted(rank, 40.0)]
    forced, warnings = call(FN, X=X, y=y, test_method="split_nb",
                            args={"n_splits": 4, "force": True}, seed=8)
    assert forced.test_method == "split_nb" and forced.stable_rank == rank and warnings == []


def test_result_record_fields_and_seed_round_trip(make_result):
    X, y, _ = confirmatory_data(60, 5)
    result, _ = call(FN, make_result, X=X, y=y, k=2, test_method="split_nb")
    assert make_result.calls[-1] == ("ConfirmatoryTestResult", [
        "pvalue", "statistic", "test_method", "k", "n_perm", "n_splits", "seed", "n_eff",
        "rho_hat", "stable_rank", "ci"])
    assert result.k == 2 and result.n_eff == 60.0 and result.ci is None
    again, _ = call(FN, X=X, y=y, k=2, test_method="split_nb", seed=result.seed)
    assert again == result
    # Seeds above 2^63 are kept whole, and a decimal string names the same seed.
    big, _ = call(FN, X=X, y=y, test_method="split_nb", seed=2**64 - 1)
    text, _ = call(FN, X=X, y=y, test_method="split_nb", seed=str(2**64 - 1))
    assert big.seed == 2**64 - 1 and text == big


def golden_data():
    X, y, w = confirmatory_data(80, 7, seed=42, signal=0.25)
    return X, y, w


GOLDEN_CASES = [
    dict(test_method="split_nb", args={"n_splits": 8}, seed=101),
    dict(test_method="split_nb", args={"n_splits": 6, "force": True}, seed=102, k=2,
         weights="w"),
    dict(test_method="split_exact", args={"n_perm": 39, "n_splits": 5}, seed=103),
    dict(test_method="split_exact", args={"n_perm": 29, "n_splits": 4}, seed=104, weights="w"),
    dict(test_method="auto", args={"n_perm": 19, "n_splits": 3}, seed=105, ci=True, n_boot=100),
]


# From this implementation at the commit that introduced the test; the statistics move
# with any change of split, permutation or interval draw.
GOLDEN_VALUES = [
    ["split_nb", None, 8, 0.161179636414698, 0.1125867331858854, 0.6290879569786718],
    ["split_nb", None, 6, 0.27039699567534625, 0.11852325692961592, 0.0],
    ["split_exact", 39, 5, 0.2, 0.1352944367448918, None],
    ["split_exact", 29, 4, 0.3333333333333333, 0.06798020189552641, None],
    ["split_exact", 19, 3, 0.35, 0.11020365720107725, None, 100, 0.023185742997540837,
     0.10067839560652145],
]


def test_golden_seeded_results():
    X, y, w = golden_data()
    got = []
    for arguments in GOLDEN_CASES:
        if arguments.get("weights") == "w":
            arguments = dict(arguments, weights=w)
        result, _ = call(FN, X=X, y=y, **arguments)
        row = [result.test_method, result.n_perm, result.n_splits, result.pvalue,
               result.statistic, result.rho_hat]
        if result.ci is not None:
            row += [result.ci.n_boot_finite, float(result.ci.beta_ci_lower[0]),
                    result.ci.holdout_corr.point]
        got.append(row)
    expected = GOLDEN_VALUES
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g[:3] == e[:3]
        assert_close_or_null(g[3:], e[3:], rel=1e-9, abs=1e-14)


@pytest.mark.parametrize("case", split_route_cases("split_reference.txt"), ids=lambda c: c["name"])
def test_split_nb_at_odd_n_is_the_corrected_t_test_of_its_statistic(case):
    """At odd n the held-out side has one row more than the training side: the p-value is
    the corrected t-test of the reported statistic and rho_hat with each size in its place."""
    _, _, k, n_splits, seed = case["counts"]
    n_train, n_test = case["sizes"]
    result, _ = call(FN, X=case["X"], y=case["y"], k=k, test_method="split_nb",
                     args={"n_splits": n_splits, "force": True}, seed=seed)
    assert result.test_method == "split_nb" and result.n_splits == n_splits
    assert 0.0 < result.rho_hat < 1.0  # unclamped, so its held-out size shows
    expected = corrected_t_pvalue(result.statistic, result.rho_hat, n_splits, n_train, n_test)
    assert result.pvalue == pytest.approx(expected, rel=1e-9)


SAME_BITS_CASES = [
    dict(test_method="split_nb", args={"n_splits": 7, "force": True}),
    dict(test_method="split_nb", args={"n_splits": 5, "force": True}, k=3, weights=True),
    dict(test_method="split_exact", args={"n_perm": 29, "n_splits": 6}, weights=True),
    dict(test_method="split_exact", args={"n_perm": 9, "n_splits": 3}, ci=True, n_boot=100),
]


def test_same_bits_for_every_thread_limit_and_budget(monkeypatch):
    X, y, w = confirmatory_data(90, 9, seed=6)
    Xf = np.asfortranarray(X)

    def run_all():
        out = []
        for case in SAME_BITS_CASES:
            arguments = dict(case, X=X if "ci" in case else Xf, y=y, seed=77)
            if arguments.get("weights") is True:
                arguments["weights"] = w
            result, _ = call(FN, **arguments)
            out.append(np.array([result.pvalue, result.statistic, result.rho_hat or 0.0]).tobytes())
            if result.ci is not None:
                out.append(result.ci.beta_se.tobytes() + result.ci.leverage_ci_upper.tobytes())
        return out

    assert_same_under_every_limit(monkeypatch, run_all)


def numpy_stable_rank(X, w=None):
    w = np.ones(len(X)) if w is None else w / w.mean()
    mean = w @ X / len(X)
    sd = np.sqrt(w @ (X - mean) ** 2 / len(X))
    Xs = (X - mean) / sd
    return np.linalg.norm(Xs, "fro") ** 2 / np.linalg.norm(Xs, 2) ** 2


@pytest.mark.parametrize("n, p", [(50, 8), (12, 40), (20, 20)])
def test_split_nb_gate_stable_rank_against_numpy(n, p, make_result):
    X, _, w = confirmatory_data(n, p, seed=n + p)
    for weights in (None, w):
        result, warnings = call("split_nb_gate", make_result, X=X, weights=weights)
        assert make_result.calls[-1] == ("SplitNbGateResult", ["fires", "stable_rank", "n_eff"])
        assert warnings == []
        expected = numpy_stable_rank(X, weights)
        assert result.stable_rank == pytest.approx(expected, rel=1e-10)
        n_eff = n if weights is None else w.sum() ** 2 / (w ** 2).sum()
        assert result.n_eff == pytest.approx(n_eff, rel=1e-13)
        assert result.fires == (n_eff < 25 or p < 5 or not expected >= 3.0)


def test_split_nb_gate_verdicts_and_errors():
    X, _, w = confirmatory_data(40, 6)
    assert call("split_nb_gate", X=X)[0].fires is False
    assert call("split_nb_gate", X=X[:, :4])[0].fires is True
    assert call("split_nb_gate", X=low_rank(40, 6)[0])[0].fires is True
    raises_vexlor("non_finite_input", "non-finite values in input", "split_nb_gate",
                  {"X": NAN_X})
    error = raises_vexlor("invalid_weights", "invalid weights: length_mismatch", "split_nb_gate",
                          {"X": X, "weights": w[:-1]})
    assert error.reason == "length_mismatch"
    raises_vexlor("invalid_argument", "X must be 2-D, got 1-D", "split_nb_gate", {"X": w})


def test_split_nb_gate_on_no_rows_answers_at_once_whatever_the_width():
    # No rows hold no memory and give an empty Gram matrix: no column block is
    # walked, however many columns there are.
    narrow, _ = call("split_nb_gate", X=np.zeros((0, 5)))
    assert (narrow.fires, narrow.stable_rank, narrow.n_eff) == (True, 0.0, 0.0)
    start = time.perf_counter()
    wide, _ = call("split_nb_gate", X=np.zeros((0, 2**32)))
    assert time.perf_counter() - start < 1.0
    assert wide == narrow


@pytest.mark.parametrize("method, args", [("split_nb", {"n_splits": 10}),
                                          ("split_exact", {"n_perm": 29, "n_splits": 4})])
def test_split_statistics_do_not_move_with_far_offsets(method, args):
    # Columns of X offset by 1e3 to 1e4 times their scale and y by 1e9 times its spread: the
    # one-component fast route must give what the centred response gives.
    rng = np.random.default_rng(27)
    n, p = 200, 12
    X = rng.normal(size=(n, p)) + np.linspace(1e3, 1e4, p)
    y = X[:, 0] - X[:, 0].mean() + rng.normal(size=n)
    far = y + 1e9 * y.std()
    centred = far - far.mean()  # exact: the shift is within a factor of two of every value
    results = [call(FN, X=X, y=v, k=1, test_method=method, args=args, seed=9)[0]
               for v in (far, centred)]
    assert results[0].statistic == pytest.approx(results[1].statistic, abs=1e-9, rel=0)
    assert results[0].pvalue == pytest.approx(results[1].pvalue, abs=1e-9, rel=0)
