"""The choice of the number of components through call: pls1_ and
spls1_find_k_optimal against scikit-learn references on the same folds (and BIC
of scikit-learn fits), pls1_ and spls1_find_k_sequence, the k modes of pls1_fit,
the diagnostic and its rerouting warning, every refusal in check order, and
seeded results under every thread limit and memory budget."""

import numpy as np
import pytest

from conftest import (assert_same_under_every_limit, bits, call, cv_reference_cases,
                      raises_vexlor, split_nb_rerouted)

NAN = float("nan")
# Levels outside (0, 1), refused as NaN is: 5 meant as "5 %" would otherwise
# count a p-value of 0.994 as significant.
LEVELS_OUTSIDE = [(0, "0"), (1, "1"), (5, "5"), (-0.1, "-0.1"), (float("inf"), "inf"),
                  (-0.0, "-0"), (1.0000000000000002, "1.0000000000000002")]
OPTIMAL_FIELDS = ["k_star", "selector", "cv_scores", "cv_scores_se", "bic_scores", "pvalues",
                  "diagnostic", "seed", "n_eff", "stable_rank"]
SEQUENCE_FIELDS = ["k_star", "pvalues", "test_method", "alpha", "seed", "n_eff", "stable_rank"]


def dataset(n=50, p=6, seed=0, noise=0.5):
    """Signal in two columns of uneven scale and offset."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 3.0, size=p) + rng.normal(size=p)
    y = X[:, 0] - 0.7 * X[:, 1] + rng.normal(scale=noise, size=n) + 2.0
    return X, y


def with_weights(case):
    return {} if case["w"] is None else {"weights": case["w"]}


def search_of(case):
    """The function and the keep argument that run a reference case."""
    if case["keep"] is None:
        return "", {}
    return "s", {"keep": case["keep"]}


# ------------------------------------------------------------------ references


@pytest.mark.parametrize("selector", ["r2_se", "r2_max"])
@pytest.mark.parametrize("case", cv_reference_cases("k"), ids=lambda c: c["name"])
def test_cross_validation_matches_the_reference(case, selector, make_result):
    prefix, keep = search_of(case)
    result, warnings = call(f"{prefix}pls1_find_k_optimal", make_result, X=case["X"], y=case["y"],
                            k_max=case["k"], selector=selector, args={"n_folds": case["n_folds"]},
                            seed=case["seed"], **keep, **with_weights(case))
    assert warnings == []
    assert make_result.calls == [("FindKOptimalResult", OPTIMAL_FIELDS)]
    assert list(result.cv_scores) == case["keys"]
    np.testing.assert_allclose(list(result.cv_scores.values()), case["mean"], rtol=0, atol=1e-9)
    if selector == "r2_se":
        assert list(result.cv_scores_se) == case["keys"]
        np.testing.assert_allclose(list(result.cv_scores_se.values()), case["se"], rtol=0,
                                   atol=1e-9)
        assert result.k_star == case["choice_se"]
    else:
        assert result.cv_scores_se is None
        assert result.k_star == case["choice_max"]
    assert (result.selector, result.bic_scores, result.seed) == (selector, None, case["seed"])
    assert (result.pvalues, result.diagnostic, result.stable_rank) == (None, None, None)
    w = case["w"]
    n_eff = case["n"] if w is None else w.sum() ** 2 / (w ** 2).sum()
    assert result.n_eff == pytest.approx(n_eff, rel=1e-12)


@pytest.mark.parametrize("case", cv_reference_cases("bic"), ids=lambda c: c["name"])
def test_bic_matches_the_reference(case):
    prefix, keep = search_of(case)
    result, warnings = call(f"{prefix}pls1_find_k_optimal", X=case["X"], y=case["y"],
                            k_max=case["k"], selector="bic", seed=3, **keep, **with_weights(case))
    assert warnings == []
    assert list(result.bic_scores) == list(range(1, case["k"] + 1))
    want = case["bic"]
    np.testing.assert_allclose(list(result.bic_scores.values()), want, rtol=0,
                               atol=1e-9 * np.maximum(1.0, np.abs(want)).max())
    assert result.k_star == case["choice"]
    assert (result.selector, result.cv_scores, result.cv_scores_se) == ("bic", None, None)
    assert result.n_eff == pytest.approx(case["n_eff"], rel=1e-12)


# ------------------------------------------------------------------ errors in check order

LOO = ("invalid argument: cross-validation needs n >= 3 (got n=2): the fold count (requested 5, "
       "capped at max(2, n - 2) = 2) would make every validation fold a single row (leave-one-out)")
RAW_PERM_N5 = ("invalid argument: {}='raw_perm' uses 5-fold CV and needs n > 5 (got n=5): with n_folds >= "
               "n every validation fold is a single row, so the pooled CV R² is undefined")
BAD_COUNT = "must be a non-negative whole number, got"


def optimal_error_rows():
    """(what, function, arguments, code, message): each call would also fail a
    later check, so each row shows which check comes first."""
    X, y = dataset(20, 4)
    Xn = X.copy()
    Xn[2, 1] = NAN
    neg = np.ones(20)
    neg[3] = -1.0
    base = dict(X=X, y=y, k_max=2)
    sp = dict(base, keep=2)
    return [
        ("X", "pls1", dict(base, X=y, k_max=-1), "invalid_argument", "X must be 2-D, got 1-D"),
        ("y", "pls1", dict(base, y=X, k_max=-1), "invalid_argument", "y must be 1-D, got 2-D"),
        ("k_max", "pls1", dict(base, k_max=-1, selector=3), "invalid_argument",
         f"k_max {BAD_COUNT} -1"),
        ("keep", "spls1", dict(sp, keep=2.5, selector=3), "invalid_argument",
         f"keep {BAD_COUNT} 2.5"),
        ("selector", "pls1", dict(base, selector=3, diagnostic=4), "invalid_argument",
         "selector must be a string, got 3"),
        ("diagnostic", "pls1", dict(base, diagnostic=4, args=5), "invalid_argument",
         "diagnostic must be a string, got 4"),
        ("args", "pls1", dict(base, args=5, pre_standardized=1), "invalid_argument",
         "args must be a record of named values (a dict / named list), got 5"),
        ("pre_standardized", "pls1", dict(base, pre_standardized=1, seed=-1), "invalid_argument",
         "pre_standardized must be a bool, got 1"),
        ("seed", "pls1", dict(base, seed=-1, verbose=1), "invalid_argument",
         "seed must be a whole number in [0, 2^64) (a decimal string above 2^53), got -1"),
        ("verbose", "pls1", dict(base, verbose=1, weights="w"), "invalid_argument",
         "verbose must be a bool, got 1"),
        ("weights", "pls1", dict(base, weights="w", selector="R2_SE"), "invalid_argument",
         'weights must be a numeric vector, got the string "w"'),
        ("selector name", "pls1", dict(base, selector="R2_SE", diagnostic="bogus"), "invalid_args",
         "unknown selector: R2_SE"),
        ("diagnostic name", "pls1", dict(base, diagnostic="bogus", args={"n_boot": 1}),
         "invalid_args", "unknown method: bogus"),
        ("args key, whatever its value", "pls1", dict(base, args={"n_boot": None, "n_folds": -1}),
         "invalid_args", "method='optimal' does not accept arg 'n_boot'; allowed: "
         "['n_folds', 'n_perm', 'n_splits', 'force']"),
        ("n_folds value", "pls1", dict(base, selector="bic", args={"n_folds": -1}),
         "invalid_args", f"args['n_folds'] for method='optimal' {BAD_COUNT} -1"),
        ("n_folds under bic", "pls1", dict(base, selector="bic", args={"n_folds": 5, "n_perm": 9}),
         "invalid_args", "selector='bic' does not accept arg 'n_folds'"),
        ("n_perm without diagnostic", "pls1", dict(base, args={"n_perm": 9, "n_splits": 3}),
         "invalid_args", "args['n_perm'] requires diagnostic to be set"),
        ("n_perm with split_nb", "pls1", dict(base, diagnostic="split_nb", args={"n_perm": 9}),
         "invalid_args", "args['n_perm'] only valid for diagnostic in {raw_perm, split_exact}"),
        ("n_splits with raw_perm", "pls1", dict(base, diagnostic="raw_perm",
                                                args={"n_splits": 3, "force": True}),
         "invalid_args", "args['n_splits'] only valid for diagnostic in {split_nb, split_exact}"),
        ("force with split_exact", "pls1", dict(base, diagnostic="split_exact",
                                                args={"force": True, "n_perm": -1}),
         "invalid_args", "args['force'] only valid for diagnostic='split_nb'"),
        ("n_perm value", "pls1", dict(base, diagnostic="split_exact",
                                      args={"n_perm": "9", "n_splits": -1}),
         "invalid_args", f"args['n_perm'] for method='optimal' {BAD_COUNT} the string \"9\""),
        ("n_splits value", "pls1", dict(base, diagnostic="split_nb", args={"n_splits": 2.5}),
         "invalid_args", f"args['n_splits'] for method='optimal' {BAD_COUNT} 2.5"),
        ("force value", "pls1", dict(base, diagnostic="split_nb", args={"force": 1}),
         "invalid_args", "args['force'] for diagnostic='split_nb' must be a bool, got 1"),
        ("keep = 0 before the length of y", "spls1", dict(sp, keep=0, y=y[:5]),
         "invalid_argument", "invalid argument: keep must be >= 1 (keep=0 would produce an empty "
         "component)"),
        ("keep > p", "spls1", dict(sp, keep=5, y=y[:5]), "invalid_argument",
         "invalid argument: keep=5 exceeds n_features=4"),
        ("length of y", "spls1", dict(sp, y=y[:5], k_max=0), "dimension_mismatch",
         "dimension mismatch: X has shape (20, 4), y has length 5"),
        ("k_max = 0", "pls1", dict(base, k_max=0, diagnostic="auto"), "invalid_argument",
         "invalid argument: k_max must be >= 1"),
        ("k_max > p", "pls1", dict(base, k_max=5, diagnostic="auto"), "k_exceeds_max",
         "k=5 exceeds maximum 4"),
        ("diagnostic auto", "pls1", dict(base, diagnostic="auto", weights=neg), "invalid_argument",
         "invalid argument: diagnostic does not accept 'auto'"),
        ("diagnostic score", "pls1", dict(base, diagnostic="score", weights=neg),
         "invalid_argument", "invalid argument: score has no sequential variant"),
        ("raw_perm diagnostic with n = 5", "pls1",
         dict(X=X[:5], y=y[:5], k_max=1, diagnostic="raw_perm", weights=neg[:5]),
         "invalid_argument", RAW_PERM_N5.format("diagnostic")),
        ("weights", "pls1", dict(base, weights=neg, X=Xn), "invalid_weights",
         "invalid weights: negative"),
        ("n below k_max + 1", "pls1", dict(X=X[:3], y=y[:3], k_max=3), "invalid_argument",
         "invalid argument: insufficient n for k=3: need n >= k + 1 (got n=3)"),
        ("two rows cannot be cross-validated", "pls1", dict(X=X[:2], y=y[:2], k_max=1),
         "invalid_argument", LOO),
        ("non-finite X", "pls1", dict(base, X=Xn), "non_finite_input",
         "non-finite values in input"),
        ("non-finite X under bic", "pls1", dict(base, X=Xn, selector="bic"), "non_finite_input",
         "non-finite values in input"),
    ]


@pytest.mark.parametrize("what, prefix, arguments, code, message", optimal_error_rows(),
                         ids=[r[0] for r in optimal_error_rows()])
def test_find_k_optimal_errors_in_check_order(what, prefix, arguments, code, message):
    raises_vexlor(code, message, f"{prefix}_find_k_optimal", arguments)


def sequence_error_rows():
    X, y = dataset(20, 4)
    Xn = X.copy()
    Xn[2, 1] = NAN
    neg = np.ones(20)
    neg[3] = -1.0
    base = dict(X=X, y=y, k_max=2, seed=1)
    sp = dict(base, keep=2)
    return [
        ("X", "pls1", dict(base, X=y, k_max=-1), "invalid_argument", "X must be 2-D, got 1-D"),
        ("k_max", "pls1", dict(base, k_max=2.5, test_method=3), "invalid_argument",
         f"k_max {BAD_COUNT} 2.5"),
        ("keep", "spls1", dict(sp, keep=-1, test_method=3), "invalid_argument",
         f"keep {BAD_COUNT} -1"),
        ("test_method", "pls1", dict(base, test_method=3, alpha="0.5"), "invalid_argument",
         "test_method must be a string, got 3"),
        ("alpha", "pls1", dict(base, alpha="0.5", args=5), "invalid_argument",
         'alpha must be a number, got the string "0.5"'),
        ("args", "pls1", dict(base, args=5, seed=-1), "invalid_argument",
         "args must be a record of named values (a dict / named list), got 5"),
        ("seed", "pls1", dict(base, seed="", weights="w"), "invalid_argument",
         "seed must be a whole number in [0, 2^64) (a decimal string above 2^53), "
         'got the string ""'),
        ("weights", "pls1", dict(base, weights=np.ones((20, 1)), test_method="Auto"), "invalid_argument",
         "weights must be 1-D, got 2-D"),
        ("method name", "pls1", dict(base, test_method="Auto", args={"x": 1}), "invalid_args",
         "unknown method: Auto"),
        ("score before its args", "pls1", dict(base, test_method="score", args={"x": 1}),
         "invalid_args", "test_method='score' has no sequential variant"),
        ("force under auto", "pls1", dict(base, args={"force": False, "n_perm": -1}),
         "invalid_args", "method='sequence' does not accept arg 'force'; allowed: "
         "['n_perm', 'n_splits']"),
        ("any key under e", "pls1", dict(base, test_method="e", args={"n_perm": None}),
         "invalid_args", "method='sequence' does not accept arg 'n_perm'; allowed: []"),
        ("n_folds under raw_perm", "pls1", dict(base, test_method="raw_perm",
                                                args={"n_folds": 3}),
         "invalid_args", "method='sequence' does not accept arg 'n_folds'; allowed: ['n_perm']"),
        ("n_splits under raw_perm", "pls1", dict(base, test_method="raw_perm",
                                                 args={"n_splits": 3}),
         "invalid_args", "method='sequence' does not accept arg 'n_splits'; allowed: ['n_perm']"),
        ("n_perm under split_nb", "pls1", dict(base, test_method="split_nb",
                                               args={"n_perm": 3}),
         "invalid_args", "method='sequence' does not accept arg 'n_perm'; allowed: "
         "['n_splits', 'force']"),
        ("n_perm value", "pls1", dict(base, test_method="raw_perm", args={"n_perm": -1}),
         "invalid_args", f"args['n_perm'] for test_method='raw_perm' {BAD_COUNT} -1"),
        ("n_splits value", "pls1", dict(base, args={"n_splits": "3"}),
         "invalid_args", f"args['n_splits'] for test_method='auto' {BAD_COUNT} the string \"3\""),
        ("force value", "pls1", dict(base, test_method="split_nb", args={"force": "yes"}),
         "invalid_args", "args['force'] for test_method='split_nb' must be a bool, got the "
         "string \"yes\""),
        ("keep = 0 before the length of y", "spls1", dict(sp, keep=0, y=y[:5]),
         "invalid_argument", "invalid argument: keep must be >= 1 (keep=0 would produce an empty "
         "component)"),
        ("keep > p", "spls1", dict(sp, keep=5, y=y[:5]), "invalid_argument",
         "invalid argument: keep=5 exceeds n_features=4"),
        ("length of y", "pls1", dict(base, y=y[:5], k_max=0), "dimension_mismatch",
         "dimension mismatch: X has shape (20, 4), y has length 5"),
        ("k_max = 0", "pls1", dict(base, k_max=0, weights=neg), "invalid_argument",
         "invalid argument: k_max must be >= 1"),
        ("k_max > p", "pls1", dict(base, k_max=5, alpha=NAN, weights=neg), "k_exceeds_max",
         "k=5 exceeds maximum 4"),
        ("alpha NaN", "spls1", dict(sp, alpha=NAN, weights=neg), "invalid_argument",
         "invalid argument: alpha must be a number, got NaN"),
        *[(f"alpha {text}", "pls1", dict(base, alpha=value, weights=neg), "invalid_argument",
           f"invalid argument: alpha must satisfy 0 < alpha < 1, got {text}")
          for value, text in LEVELS_OUTSIDE],
        ("weights before the method's counts", "pls1",
         dict(base, weights=neg, args={"n_splits": 1}), "invalid_weights",
         "invalid weights: negative"),
        ("auto: n_splits", "pls1", dict(base, args={"n_splits": 1, "n_perm": 0}),
         "invalid_argument", "invalid argument: n_splits must be ≥ 2, got 1"),
        ("auto: n_perm", "pls1", dict(base, args={"n_perm": 0}), "invalid_argument",
         "invalid argument: n_perm must be ≥ 1, got 0"),
        ("raw_perm with n = 5", "pls1",
         dict(X=X[:5], y=y[:5], k_max=1, test_method="raw_perm", args={"n_perm": 0}),
         "invalid_argument", RAW_PERM_N5.format("test_method")),
        ("the first test's count check", "pls1",
         dict(base, test_method="split_exact", args={"n_perm": 0}), "invalid_argument",
         "invalid argument: n_perm must be ≥ 1, got 0"),
        ("the first test's finiteness check", "pls1", dict(base, X=Xn, test_method="split_nb"),
         "non_finite_input", "non-finite values in input"),
    ]


@pytest.mark.parametrize("what, prefix, arguments, code, message", sequence_error_rows(),
                         ids=[r[0] for r in sequence_error_rows()])
def test_find_k_sequence_errors_in_check_order(what, prefix, arguments, code, message):
    raises_vexlor(code, message, f"{prefix}_find_k_sequence", arguments)


def k_mode_error_rows():
    X, y = dataset(30, 4)
    base = dict(X=X, y=y, k_max=3, seed=2)
    opt = dict(base, k="optimal")
    seq = dict(base, k="sequence")
    return [
        ("a mode without k_max", dict(X=X, y=y, k="foo"), "invalid_argument",
         "k='foo' requires k_max"),
        ("an unknown mode", dict(base, k="foo", find_k_args={"x": 1}), "invalid_argument",
         "unknown k mode 'foo'; use int, 'optimal', or 'sequence'"),
        ("modes are case-sensitive", dict(base, k="Optimal"), "invalid_argument",
         "unknown k mode 'Optimal'; use int, 'optimal', or 'sequence'"),
        ("a sequence key in the optimal mode", dict(opt, find_k_args={"test_method": "e"}),
         "invalid_args", "find_k_args does not accept arg 'test_method'; allowed: "
         "['selector', 'diagnostic', 'args']"),
        ("an optimal key in the sequence mode",
         dict(seq, find_k_args={"selector": None, "alpha": "x"}), "invalid_args",
         "find_k_args does not accept arg 'selector'; allowed: ['test_method', 'alpha', 'args']"),
        ("selector not a string", dict(opt, find_k_args={"selector": 3, "diagnostic": 4}),
         "invalid_args", "find_k_args['selector'] must be a string, got 3"),
        ("diagnostic not a string", dict(opt, find_k_args={"diagnostic": 1.5, "args": 3}),
         "invalid_args", "find_k_args['diagnostic'] must be a string, got 1.5"),
        ("test_method not a string", dict(seq, find_k_args={"test_method": True, "alpha": "x"}),
         "invalid_args", "find_k_args['test_method'] must be a string, got true"),
        ("alpha not a number", dict(seq, find_k_args={"alpha": "x", "args": 3}),
         "invalid_args", "find_k_args['alpha'] must be a number, got the string \"x\""),
        ("args not a record", dict(opt, find_k_args={"args": 3}), "invalid_args",
         "find_k_args['args'] must be a record of named values, got 3"),
        ("the driver's refusals", dict(opt, find_k_args={"selector": "R2"}), "invalid_args",
         "unknown selector: R2"),
        ("the driver's args refusals", dict(seq, find_k_args={"args": {"n_folds": 3}}),
         "invalid_args", "method='sequence' does not accept arg 'n_folds'; allowed: "
         "['n_perm', 'n_splits']"),
        ("the core's refusals", dict(opt, k_max=5), "k_exceeds_max", "k=5 exceeds maximum 4"),
        ("a NaN alpha", dict(seq, find_k_args={"alpha": NAN}), "invalid_argument",
         "invalid argument: alpha must be a number, got NaN"),
        *[(f"alpha {text}", dict(seq, find_k_args={"alpha": value}), "invalid_argument",
           f"invalid argument: alpha must satisfy 0 < alpha < 1, got {text}")
          for value, text in LEVELS_OUTSIDE],
        ("no component under 'optimal'", dict(opt, y=np.full(30, 1.5)), "optimal_no_component",
         "no component to fit: pls1_find_k_optimal returned k_star = 0 because the full-data fit "
         "cannot extract a first component (y is constant, or orthogonal to X up to rounding). "
         "Pass an explicit integer k to get the k_used = 0 zero model anyway."),
        ("no rejection under 'sequence'",
         dict(seq, find_k_args={"test_method": "split_exact", "alpha": 0.001,
                                "args": {"n_perm": 19, "n_splits": 3}}),
         "sequence_no_rejection",
         "no component to fit: pls1_find_k_sequence rejected no component at alpha 0.001 (all "
         "p-values >= alpha). Call pls1_find_k_sequence directly and pass an explicit integer k "
         "to fit anyway."),
    ]


@pytest.mark.parametrize("what, arguments, code, message", k_mode_error_rows(),
                         ids=[r[0] for r in k_mode_error_rows()])
def test_k_mode_errors_in_check_order(what, arguments, code, message):
    raises_vexlor(code, message, "pls1_fit", arguments)


@pytest.mark.parametrize("name, arguments", [
    ("pls1_find_k_optimal", {}), ("pls1_find_k_sequence", {}), ("spls1_find_k_optimal", {"keep": 1}),
    ("spls1_find_k_sequence", {"keep": 1}), ("pls1_fit", {"k": "optimal"}),
    ("pls1_fit", {"k": "sequence"})])
def test_a_bad_environment_fails_before_the_core(name, arguments, monkeypatch):
    X, y = dataset(10, 3)
    monkeypatch.setenv("VEXLOR_NUM_THREADS", "two")
    raises_vexlor("invalid_argument",
                  'invalid argument: VEXLOR_NUM_THREADS must be a positive integer or 0, got "two"',
                  name, dict(X=X, y=y[:4], k_max=1, **arguments))


# ------------------------------------------------------------------ the records


def test_each_selector_fills_its_own_maps(make_result):
    X, y = dataset()
    se, _ = call("pls1_find_k_optimal", make_result, X=X, y=y, k_max=4, seed=5)
    best, _ = call("pls1_find_k_optimal", X=X, y=y, k_max=4, seed=5, selector="r2_max")
    bic, _ = call("pls1_find_k_optimal", X=X, y=y, k_max=4, seed=5, selector="bic")
    assert make_result.calls == [("FindKOptimalResult", OPTIMAL_FIELDS)]
    assert list(se.cv_scores) == list(se.cv_scores_se) == [1, 2, 3, 4]
    assert se.bic_scores is None and se.selector == "r2_se"
    assert bits(best.cv_scores) == bits(se.cv_scores) and best.cv_scores_se is None
    assert bic.cv_scores is None and bic.cv_scores_se is None and list(bic.bic_scores) == [1, 2, 3, 4]
    for r in (se, best, bic):
        assert (r.pvalues, r.diagnostic, r.stable_rank, r.seed, r.n_eff) == (None, None, None, 5, 50.0)
        assert 1 <= r.k_star <= 4


@pytest.mark.parametrize("selector, maps", [
    ("r2_se", dict(cv_scores={}, cv_scores_se={}, bic_scores=None)),
    ("r2_max", dict(cv_scores={}, cv_scores_se=None, bic_scores=None)),
    ("bic", dict(cv_scores=None, cv_scores_se=None, bic_scores={}))])
def test_a_constant_y_has_no_component(selector, maps):
    X, _ = dataset(30, 6)
    y = np.full(30, -4.0)
    result, warnings = call("pls1_find_k_optimal", X=X, y=y, k_max=3, selector=selector, seed=6)
    assert (result.k_star, warnings) == (0, [])
    assert {m: getattr(result, m) for m in maps} == maps
    # The diagnostic tests nothing and draws nothing; split_nb still runs its gate.
    gated, warnings = call("pls1_find_k_optimal", X=X[:, :4], y=y, k_max=3, selector=selector,
                           seed=6, diagnostic="split_nb")
    assert gated.k_star == 0 and gated.pvalues.shape == (0,)
    assert gated.diagnostic == "split_exact" and gated.stable_rank > 0
    assert [w["actual"] for w in warnings] == ["split_exact"]
    forced, warnings = call("pls1_find_k_optimal", X=X[:, :4], y=y, k_max=3, selector=selector,
                            seed=6, diagnostic="split_nb", args={"force": True})
    assert (forced.diagnostic, forced.stable_rank, warnings) == ("split_nb", gated.stable_rank, [])
    plain, _ = call("pls1_find_k_optimal", X=X, y=y, k_max=3, selector=selector, seed=6,
                    diagnostic="raw_perm")
    assert (plain.diagnostic, plain.stable_rank, plain.pvalues.shape) == ("raw_perm", None, (0,))


def test_a_blocked_split_nb_diagnostic_is_rerouted_with_one_warning():
    X, y = dataset(40, 4)  # fewer than 5 columns: the gate fires
    result, warnings = call("pls1_find_k_optimal", X=X, y=y, k_max=3, diagnostic="split_nb",
                            args={"n_splits": 4}, seed=7)
    assert result.diagnostic == "split_exact"
    assert result.pvalues.shape == (result.k_star,)
    assert warnings == [split_nb_rerouted(result.stable_rank, 40.0)]
    forced, warnings = call("pls1_find_k_optimal", X=X, y=y, k_max=3, diagnostic="split_nb",
                            args={"n_splits": 4, "force": True}, seed=7)
    assert (forced.diagnostic, forced.stable_rank, warnings) == (
        "split_nb", result.stable_rank, [])


def test_a_blocked_split_nb_sequence_is_rerouted_with_one_warning(make_result):
    X, y = dataset(40, 4)
    result, warnings = call("pls1_find_k_sequence", make_result, X=X, y=y, k_max=3,
                            test_method="split_nb", args={"n_splits": 4}, seed=7)
    assert make_result.calls == [("FindKSequenceResult", SEQUENCE_FIELDS)]
    assert result.test_method == "split_exact"
    assert warnings == [split_nb_rerouted(result.stable_rank, 40.0)]
    forced, warnings = call("pls1_find_k_sequence", X=X, y=y, k_max=3, test_method="split_nb",
                            args={"n_splits": 4, "force": True}, seed=7)
    assert (forced.test_method, forced.stable_rank, warnings) == ("split_nb", result.stable_rank, [])


@pytest.mark.parametrize("n, p, runs, gated", [(40, 6, "split_exact", False),
                                               (300, 4, "split_exact", False),
                                               (300, 6, "split_nb", True)])
def test_auto_names_the_method_it_chose_and_never_warns(n, p, runs, gated):
    X, y = dataset(n, p, noise=3.0)
    result, warnings = call("pls1_find_k_sequence", X=X, y=y, k_max=2,
                            args={"n_perm": 19, "n_splits": 4}, seed=8)
    assert (result.test_method, result.stable_rank is not None, warnings) == (runs, gated, [])


@pytest.mark.parametrize("method, args", [("split_exact", {"n_perm": 99, "n_splits": 4}),
                                          ("raw_perm", {"n_perm": 99})])
def test_the_sequence_stops_at_the_first_component_not_significant(method, args):
    X, y = dataset(60, 6)
    result, _ = call("pls1_find_k_sequence", X=X, y=y, k_max=5, test_method=method,
                     args=args, seed=9)
    p = result.pvalues
    # Two strong components, then one that is not significant; nothing after it is tested.
    assert p.shape == (5,) and list(np.isnan(p)) == [False] * 3 + [True] * 2
    assert all(p[:2] < 0.05) and p[2] >= 0.05 and result.k_star == 2
    assert (result.alpha, result.seed, result.n_eff, result.stable_rank) == (0.05, 9, 60.0, None)
    # alpha is echoed as given; alpha 0.995 rejects every p of 99 permutations
    # below 1 and so tests on.
    lenient, _ = call("pls1_find_k_sequence", X=X, y=y, k_max=5, test_method=method,
                      args=args, seed=9, alpha=0.995)
    assert lenient.alpha == 0.995 and not any(np.isnan(lenient.pvalues))
    assert lenient.k_star == 5 and all(lenient.pvalues < 1)
    assert bits(lenient.pvalues[:3]) == bits(p[:3])


def test_no_rejection_is_an_ordinary_result_of_the_search():
    X, y = dataset(30, 4)
    args = {"n_perm": 19, "n_splits": 3}  # p >= 1/20 > alpha
    result, warnings = call("pls1_find_k_sequence", X=X, y=y, k_max=3, test_method="split_exact",
                            alpha=0.001, args=args, seed=2)
    assert (result.k_star, result.alpha, warnings) == (0, 0.001, [])
    assert result.pvalues[0] >= 0.05 and all(np.isnan(result.pvalues[1:]))


def test_k_max_equal_to_p_is_accepted():
    X, y = dataset(30, 3)
    for name in ("pls1_find_k_optimal", "pls1_find_k_sequence"):
        result, _ = call(name, X=X, y=y, k_max=3, seed=1, **(
            {"args": {"n_perm": 9}} if name.endswith("sequence") else {}))
        assert result.k_star <= 3


@pytest.mark.parametrize("kind", ["optimal", "sequence"])
def test_a_keep_of_p_is_the_dense_search(kind):
    X, y = dataset(40, 5)
    extra = ({"diagnostic": "split_exact", "args": {"n_perm": 19, "n_splits": 3}}
             if kind == "optimal" else {"args": {"n_perm": 19, "n_splits": 3}})
    dense, dw = call(f"pls1_find_k_{kind}", X=X, y=y, k_max=3, seed=4, **extra)
    sparse, sw = call(f"spls1_find_k_{kind}", X=X, y=y, k_max=3, keep=5, seed=4, **extra)
    assert bits(sparse) == bits(dense) and sw == dw


def test_a_sparse_search_keeps_its_keep():
    X, y = dataset(60, 8)
    args = {"n_splits": 4, "force": True}
    dense, _ = call("pls1_find_k_sequence", X=X, y=y, k_max=3, test_method="split_nb", args=args,
                    seed=4)
    sparse, _ = call("spls1_find_k_sequence", X=X, y=y, k_max=3, keep=2, test_method="split_nb",
                     args=args, seed=4)
    assert bits(sparse.pvalues) != bits(dense.pvalues)
    best, _ = call("spls1_find_k_optimal", X=X, y=y, k_max=3, keep=2, seed=4)
    assert bits(best.cv_scores) != bits(call("pls1_find_k_optimal", X=X, y=y, k_max=3,
                                             seed=4)[0].cv_scores)


def test_an_unseeded_search_reports_the_seed_that_reproduces_it():
    X, y = dataset(40, 5)
    args = {"n_perm": 19, "n_splits": 3}
    first, _ = call("pls1_find_k_sequence", X=X, y=y, k_max=3, args=args)
    again, _ = call("pls1_find_k_sequence", X=X, y=y, k_max=3, args=args, seed=first.seed)
    assert bits(again) == bits(first)
    first, _ = call("pls1_find_k_optimal", X=X, y=y, k_max=3, diagnostic="split_exact", args=args)
    again, _ = call("pls1_find_k_optimal", X=X, y=y, k_max=3, diagnostic="split_exact", args=args,
                    seed=first.seed)
    assert bits(again) == bits(first)


# ------------------------------------------------------------------ pls1_fit's k modes


@pytest.mark.parametrize("mode, find_k_args, registry, registry_args", [
    ("optimal", None, "pls1_find_k_optimal", {}),
    ("optimal", {"selector": None, "diagnostic": "split_nb", "args": {"n_folds": 3, "n_splits": 4}},
     "pls1_find_k_optimal", {"diagnostic": "split_nb", "args": {"n_folds": 3, "n_splits": 4}}),
    ("optimal", {"selector": "bic", "diagnostic": "split_exact", "args": {"n_perm": 19}},
     "pls1_find_k_optimal", {"selector": "bic", "diagnostic": "split_exact",
                             "args": {"n_perm": 19}}),
    ("sequence", {"args": {"n_perm": 39, "n_splits": 3}}, "pls1_find_k_sequence",
     {"args": {"n_perm": 39, "n_splits": 3}}),
    ("sequence", {"test_method": "split_nb", "alpha": 0.2, "args": {"n_splits": 4}},
     "pls1_find_k_sequence", {"test_method": "split_nb", "alpha": 0.2, "args": {"n_splits": 4}}),
])
def test_a_k_mode_selects_then_fits_exactly_as_its_parts(mode, find_k_args, registry,
                                                         registry_args, make_result):
    X, y = dataset(60, 4)
    w = np.linspace(0.5, 1.5, 60)
    fit, warnings = call("pls1_fit", make_result, X=X, y=y, k=mode, k_max=3, seed=11, weights=w,
                         find_k_args=find_k_args)
    selection, selection_warnings = call(registry, X=X, y=y, k_max=3, seed=11, weights=w,
                                         **registry_args)
    assert bits(fit.selection_result) == bits(selection)
    assert type(fit.selection_result).__name__ == type(selection).__name__
    assert warnings == selection_warnings
    plain, _ = call("pls1_fit", X=X, y=y, k=selection.k_star, weights=w)
    fields = [f for f in plain.__dataclass_fields__ if f != "selection_result"]
    assert {f: bits(getattr(fit, f)) for f in fields} == {f: bits(getattr(plain, f))
                                                         for f in fields}
    assert plain.selection_result is None and fit.k_used <= selection.k_star


# ------------------------------------------------------------------ threads and budgets


def test_seeded_results_do_not_depend_on_threads_or_budget(monkeypatch):
    X, y = dataset(70, 6, seed=3)
    w = np.random.default_rng(4).uniform(0.5, 1.5, 70)
    runs = [
        ("pls1_find_k_optimal", dict(k_max=4, diagnostic="split_exact",
                                     args={"n_perm": 19, "n_splits": 4, "n_folds": 4})),
        ("spls1_find_k_optimal", dict(k_max=3, keep=3, diagnostic="split_nb",
                                      args={"n_splits": 4, "force": True})),
        ("pls1_find_k_sequence", dict(k_max=3, args={"n_perm": 19, "n_splits": 4})),
        ("pls1_find_k_sequence", dict(k_max=3, test_method="raw_perm", args={"n_perm": 19})),
        ("pls1_fit", dict(k="sequence", k_max=3, find_k_args={"alpha": 0.5,
                                                              "args": {"n_perm": 9, "n_splits": 3}})),
        ("pls1_fit", dict(k="optimal", k_max=3)),
    ]

    def results():
        out = []
        for name, a in runs:
            result, warnings = call(name, X=X, y=y, seed=21, weights=w, **a)
            out.append((bits(result), warnings))
        return out

    assert_same_under_every_limit(monkeypatch, results)
