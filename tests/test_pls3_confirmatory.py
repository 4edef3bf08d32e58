"""pls3_confirmatory_test through `call`: every error in the order of the checks, the
record and its defaults, the gates and the rerouting warning, the statistic shared by
both methods, split_nb at odd n against SciPy, golden seeded results, and the same bits
under every thread limit and memory budget."""

import numpy as np
import pytest

from conftest import (BEYOND_MEMORY, assert_close_or_null, assert_same_under_every_limit, call,
                      corrected_t_pvalue, raises_vexlor, split_nb_rerouted, split_route_cases)

FN = "pls3_confirmatory_test"
FIELDS = ["pvalue", "statistic", "test_method", "k", "n_perm", "n_splits", "seed", "n_eff",
          "rho_hat", "stable_rank", "ci"]


def blocks(n, p, q, seed=1, signal=1.0):
    """X with columns on mixed scales and offsets, and Y sharing one latent with X."""
    rng = np.random.default_rng(seed)
    t = rng.normal(size=n)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 3.0, p) + rng.uniform(-4.0, 4.0, p)
    X[:, 0] += 2.0 * t
    Y = rng.normal(size=(n, q)) + signal * np.outer(t, np.linspace(1.0, 0.3, q))
    return X, Y + rng.uniform(-2.0, 2.0, q)


X30, Y30 = blocks(30, 6, 3)
NAN_X = X30.copy()
NAN_X[4, 2] = np.nan
INF_Y = Y30.copy()
INF_Y[7, 1] = np.inf

# Each case holds one fault, in the order in which the checks see them; a later fault is
# often present too, to show it is not reported first. (arguments over X30, Y30; code;
# message)
ERRORS = [
    (dict(weights=np.ones(30)), "invalid_argument",
     "pls3_confirmatory_test() got an unexpected argument 'weights'"),
    (dict(Y=None, k=-1), "invalid_argument", "pls3_confirmatory_test() missing required argument 'Y'"),
    (dict(X=np.zeros(30), Y=np.zeros(30)), "invalid_argument", "X must be 2-D, got 1-D"),
    (dict(Y=np.zeros(30), k=-1), "invalid_argument",
     "Y must be 2-D, got 1-D. A single-column outcome is a PLS1 problem — use pls1_fit."),
    (dict(k=-1, test_method=3), "invalid_argument", "k must be a non-negative whole number, got -1"),
    (dict(test_method=3, args=5), "invalid_argument", "test_method must be a string, got 3"),
    (dict(args=5, pre_standardized_X=1), "invalid_argument",
     "args must be a record of named values (a dict / named list), got 5"),
    (dict(pre_standardized_X=1), "invalid_argument", "pre_standardized_X must be a bool, got 1"),
    (dict(pre_standardized_Y="no"), "invalid_argument",
     'pre_standardized_Y must be a bool, got the string "no"'),
    (dict(seed=-1, verbose=2), "invalid_argument",
     "seed must be a whole number in [0, 2^64) (a decimal string above 2^53), got -1"),
    (dict(verbose=2, test_method="raw_perm"), "invalid_argument", "verbose must be a bool, got 2"),
    # The method and its options (the binding's refusals).
    (dict(test_method="raw_perm", Y=Y30[:5]), "invalid_args",
     "test_method='raw_perm' is not available for pls3_confirmatory_test; allowed: "
     "['split_exact', 'split_nb', 'auto']"),
    (dict(test_method="bogus"), "invalid_args",
     "test_method='bogus' is not available for pls3_confirmatory_test; allowed: "
     "['split_exact', 'split_nb', 'auto']"),
    (dict(test_method="split_nb", args={"n_perm": 3}), "invalid_args",
     "test_method='split_nb' does not accept arg 'n_perm'; allowed: ['n_splits', 'force']"),
    (dict(args={"n_splits": -2}, Y=Y30[:5]), "invalid_args",
     "args['n_splits'] for test_method='auto' must be a non-negative whole number, got -2"),
    # The core: the rows of Y before anything else, then finiteness (X before Y).
    (dict(Y=Y30[:29], X=NAN_X, k=2, args={"n_splits": 1}), "dimension_mismatch",
     "dimension mismatch: X has shape (30, 6), y has length 29"),
    (dict(X=NAN_X, Y=INF_Y, k=2), "non_finite_input", "non-finite values in input"),
    (dict(Y=INF_Y, k=0), "non_finite_input", "non-finite values in input"),
    # k, before the method's counts.
    (dict(k=0, args={"n_splits": 1}), "invalid_argument", "invalid argument: k must be >= 1"),
    (dict(k=2, args={"n_splits": 1}), "invalid_argument",
     "invalid argument: pls3_confirmatory_test supports k = 1 only (got k=2): above LV1 neither "
     "the component ordering nor the individual directions need survive to the test half when "
     "singular values are close, and whether the statistic is per-component or subspace-level is "
     "undecided"),
    (dict(Y=np.zeros((30, 0)), args={"n_splits": 1}), "k_exceeds_max", "k=1 exceeds maximum 0"),
    (dict(X=np.zeros((30, 0))), "k_exceeds_max", "k=1 exceeds maximum 0"),
    # The counts.
    (dict(test_method="split_exact", args={"n_splits": 1, "n_perm": 0}), "invalid_argument",
     "invalid argument: n_splits must be ≥ 2, got 1"),
    (dict(test_method="split_nb", args={"n_splits": 0}), "invalid_argument",
     "invalid argument: n_splits must be ≥ 2, got 0"),
    (dict(args={"n_perm": 0}, X=X30[:5], Y=Y30[:5]), "invalid_argument",
     "invalid argument: n_perm must be ≥ 1, got 0"),
    # The splits: n < 6 (whichever method runs).
    (dict(X=X30[:5], Y=Y30[:5], test_method="split_nb", args={"force": True}), "invalid_argument",
     "invalid argument: n=5 too small for k=1 under split methods (need n ≥ k+5)"),
    (dict(X=X30[:5], Y=Y30[:5]), "invalid_argument",
     "invalid argument: n=5 too small for k=1 under split methods (need n ≥ k+5)"),
    # Counts whose tables no memory can hold, last: too few rows to split come first.
    (dict(test_method="split_exact", args={"n_perm": 2**62}), "invalid_argument",
     f"invalid argument: n_perm={2**62} {BEYOND_MEMORY}"),
    (dict(test_method="split_nb", args={"n_splits": 2**62}), "invalid_argument",
     f"invalid argument: n_splits={2**62} {BEYOND_MEMORY}"),
    (dict(X=X30[:5], Y=Y30[:5], test_method="split_nb", args={"n_splits": 2**62}),
     "invalid_argument",
     "invalid argument: n=5 too small for k=1 under split methods (need n ≥ k+5)"),
]


@pytest.mark.parametrize("arguments, code, message", ERRORS,
                         ids=[f"{i}-{c}" for i, (_, c, _) in enumerate(ERRORS)])
def test_errors_in_check_order(arguments, code, message):
    base = {"X": X30, "Y": Y30, "seed": 3}
    raises_vexlor(code, message, FN, dict(base, **arguments))


def test_record_and_defaults(make_result):
    X, Y = blocks(40, 6, 2)
    result, warnings = call(FN, make_result, X=X, Y=Y, seed=5)
    assert make_result.calls[-1] == ("ConfirmatoryTestResult", FIELDS)
    assert warnings == []
    # n < 250: auto runs split_exact with the default counts and no gate.
    assert result.test_method == "split_exact"
    assert (result.n_perm, result.n_splits, result.k, result.seed) == (1000, 50, 1, 5)
    assert result.n_eff == 40.0 and result.rho_hat is None and result.stable_rank is None
    assert result.ci is None
    assert 0.0 < result.pvalue <= 1.0 and -1.0 < result.statistic < 1.0
    # Without a seed one is drawn and reported; passing it back gives the same result.
    drawn, _ = call(FN, X=X, Y=Y, test_method="split_nb", args={"force": True})
    again, _ = call(FN, X=X, Y=Y, test_method="split_nb", args={"force": True}, seed=drawn.seed)
    assert again == drawn
    # The flags are carried without effect: every split standardises its own rows.
    flagged, _ = call(FN, X=X, Y=Y, seed=5, pre_standardized_X=True, pre_standardized_Y=True,
                      verbose=True)
    assert flagged == result


def test_split_nb_and_split_exact_share_their_statistic():
    """Same seed, same splits: split_exact's column of Y itself is split_nb's statistic,
    the one from the certified replicate, the other from the direct evaluation."""
    X, Y = blocks(50, 8, 3, seed=4)
    nb, _ = call(FN, X=X, Y=Y, test_method="split_nb", args={"n_splits": 9, "force": True},
                 seed=21)
    exact, _ = call(FN, X=X, Y=Y, test_method="split_exact", args={"n_splits": 9, "n_perm": 19},
                    seed=21)
    assert exact.statistic == pytest.approx(nb.statistic, abs=1e-13)
    assert nb.rho_hat is not None and exact.rho_hat is None
    assert (nb.n_perm, nb.n_splits, exact.n_perm, exact.n_splits) == (None, 9, 19, 9)
    # A clear shared direction is found: the permutation p-value is the smallest possible.
    assert exact.pvalue == pytest.approx(1 / 20)


@pytest.mark.parametrize("case", split_route_cases("pls3_split_reference.txt"),
                         ids=lambda c: c["name"])
def test_split_nb_at_odd_n_is_the_corrected_t_test_of_its_statistic(case):
    """At odd n the held-out side has one row more than the training side: the p-value is
    the corrected t-test of the reported statistic and rho_hat with each size in its place."""
    _, _, _, n_splits, seed = case["counts"]
    n_train, n_test = case["sizes"]
    result, _ = call(FN, X=case["X"], Y=case["Y"], test_method="split_nb",
                     args={"n_splits": n_splits, "force": True}, seed=seed)
    assert result.test_method == "split_nb" and result.n_splits == n_splits
    assert 0.0 < result.rho_hat < 1.0  # unclamped, so its held-out size shows
    expected = corrected_t_pvalue(result.statistic, result.rho_hat, n_splits, n_train, n_test)
    assert result.pvalue == pytest.approx(expected, rel=1e-9)


def test_gates_and_rerouting():
    # n >= 250, p >= 5 and a well-spread X: auto runs split_nb with its own n_splits.
    X, Y = blocks(260, 6, 2, seed=2)
    result, warnings = call(FN, X=X, Y=Y, args={"n_splits": 4, "n_perm": 9}, seed=1)
    assert result.test_method == "split_nb" and warnings == []
    assert (result.n_perm, result.n_splits) == (None, 4) and result.stable_rank > 3.0
    # split_nb on four predictors: the gate fires, split_exact runs with 1000 permutations
    # and says so; forced, split_nb runs and keeps the stable rank.
    X, Y = blocks(30, 4, 2, seed=3)
    result, warnings = call(FN, X=X, Y=Y, test_method="split_nb", args={"n_splits": 3}, seed=8)
    assert result.test_method == "split_exact" and (result.n_perm, result.n_splits) == (1000, 3)
    rank = result.stable_rank
    assert warnings == [split_nb_rerouted(rank, 30.0)]
    forced, warnings = call(FN, X=X, Y=Y, test_method="split_nb",
                            args={"n_splits": 3, "force": True}, seed=8)
    assert forced.test_method == "split_nb" and forced.stable_rank == rank and warnings == []


def test_one_permutation_gives_a_half_or_one():
    X, Y = blocks(20, 5, 2, signal=0.0)
    pvalues = {call(FN, X=X, Y=Y, test_method="split_exact", args={"n_perm": 1, "n_splits": 2},
                    seed=seed)[0].pvalue for seed in range(12)}
    assert pvalues == {0.5, 1.0}


# From this implementation at the commit that introduced the test: any change of split,
# permutation or statistic moves them. The wide case takes the dual route.
GOLDEN = [
    (dict(n=40, p=6, q=3, test_method="split_nb", args={"n_splits": 8, "force": True}, seed=101),
     ["split_nb", None, 8]),
    (dict(n=40, p=6, q=3, test_method="split_exact", args={"n_perm": 39, "n_splits": 5}, seed=102),
     ["split_exact", 39, 5]),
    (dict(n=30, p=120, q=2, test_method="split_exact", args={"n_perm": 49, "n_splits": 4},
          seed=103), ["split_exact", 49, 4]),
]
GOLDEN_VALUES = [
    [0.29209424896149133, 0.17974378811188793, 0.0],
    [0.275, 0.12598392419351065, None],
    [0.4, 0.035078528490516105, None],
]


def golden_row(case):
    case = dict(case)
    X, Y = blocks(case.pop("n"), case.pop("p"), case.pop("q"), seed=9)
    result, _ = call(FN, X=X, Y=Y, **case)
    return [result.test_method, result.n_perm, result.n_splits], [
        result.pvalue, result.statistic, result.rho_hat]


@pytest.mark.parametrize("i", range(len(GOLDEN)))
def test_golden_seeded_results(i):
    case, head = GOLDEN[i]
    got_head, got = golden_row(case)
    assert got_head == head
    assert_close_or_null(got, GOLDEN_VALUES[i], rel=1e-9, abs=1e-14)


def test_same_bits_for_every_thread_limit_budget_and_layout(monkeypatch):
    narrow = blocks(60, 7, 3, seed=6)
    wide = blocks(36, 150, 2, seed=7)
    cases = [
        (narrow, dict(test_method="split_nb", args={"n_splits": 7, "force": True})),
        (narrow, dict(test_method="split_exact", args={"n_perm": 29, "n_splits": 5})),
        (wide, dict(test_method="split_exact", args={"n_perm": 29, "n_splits": 5})),  # dual
    ]

    def run_all(order="C"):
        out = []
        for (X, Y), arguments in cases:
            X, Y = np.asarray(X, order=order), np.asarray(Y, order=order)
            result, _ = call(FN, X=X, Y=Y, seed=77, **arguments)
            out.append(np.array([result.pvalue, result.statistic, result.rho_hat or 0.0]).tobytes())
        return out

    assert_same_under_every_limit(monkeypatch, run_all)
    assert run_all("F") == run_all()
