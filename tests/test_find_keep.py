"""spls1_find_keep_optimal through call: the choice against NumPy references on
the same folds, the keep grid, the arguments and errors in check order, the
verbose line on standard error, and seeded results under every thread limit
and memory budget."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vexlor
from conftest import assert_same_under_every_limit, call, cv_reference_cases, raises_vexlor

@pytest.mark.parametrize("case", cv_reference_cases("keep"), ids=lambda c: c["name"])
def test_choice_matches_the_reference(case, make_result):
    result, warnings = call("spls1_find_keep_optimal", make_result, X=case["X"], y=case["y"],
                            k=case["k"], args={"n_folds": case["n_folds"]}, seed=case["seed"],
                            weights=case["w"])
    assert warnings == []
    assert make_result.calls == [("FindKeepOptimalResult",
                                  ["keep_star", "k", "cv_scores", "cv_scores_se", "keep_grid",
                                   "seed", "n_eff"])]
    assert result.keep_grid == case["keys"]
    assert list(result.cv_scores) == case["keys"] and list(result.cv_scores_se) == case["keys"]
    np.testing.assert_allclose(list(result.cv_scores.values()), case["mean"], rtol=0, atol=1e-9)
    np.testing.assert_allclose(list(result.cv_scores_se.values()), case["se"], rtol=0, atol=1e-9)
    assert result.keep_star == case["choice_se"]
    assert (result.k, result.seed) == (case["k"], case["seed"])
    w = case["w"]
    n_eff = case["n"] if w is None else w.sum() ** 2 / (w ** 2).sum()
    assert result.n_eff == pytest.approx(n_eff, rel=1e-12)


def small(n=20, p=4, seed=1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) + np.arange(p)
    y = X[:, 0] - 0.5 * X[:, -1] + rng.normal(scale=0.3, size=n)
    return X, y


@pytest.mark.parametrize("p, grid", [(1, [1]), (2, [1, 2]), (8, [1, 2, 4, 8]),
                                     (9, [1, 2, 4, 8, 9]), (10, [1, 2, 4, 8, 10])])
def test_keep_grid(p, grid):
    X, y = small(p=p)
    result, _ = call("spls1_find_keep_optimal", X=X, y=y, k=1, seed=3)
    assert result.keep_grid == grid
    assert list(result.cv_scores) == grid
    assert result.keep_star in grid


def test_constant_y_has_no_component():
    X, _ = small()
    result, _ = call("spls1_find_keep_optimal", X=X, y=np.full(20, 2.5), k=2, seed=4)
    assert (result.keep_star, result.keep_grid, result.cv_scores, result.cv_scores_se) == (
        0, [], {}, {})
    assert (result.k, result.seed, result.n_eff) == (2, 4, 20.0)


def test_fold_count_is_capped_and_n_folds_defaults_to_5():
    X, y = small(n=20)

    def scores(args):
        return call("spls1_find_keep_optimal", X=X, y=y, k=1, seed=9, args=args)[0].cv_scores

    assert scores({"n_folds": 1}) == scores({"n_folds": 2}) == scores({"n_folds": 0})
    assert scores({"n_folds": 50}) == scores({"n_folds": 18})
    assert scores(None) == scores({}) == scores({"n_folds": None}) == scores({"n_folds": 5})
    assert scores({"n_folds": 3}) != scores({"n_folds": 5})


def test_unseeded_call_reports_a_seed_that_reproduces_it():
    X, y = small()
    first, _ = call("spls1_find_keep_optimal", X=X, y=y, k=2)
    again, _ = call("spls1_find_keep_optimal", X=X, y=y, k=2, seed=first.seed)
    assert again == first


NAN = float("nan")
CV_MESSAGE = ("invalid argument: cross-validation needs n >= 3 (got n=2): the fold count "
              "(requested 5, capped at max(2, n - 2) = 2) would make every validation fold a "
              "single row (leave-one-out)")


def error_rows():
    """(what, arguments, code, message): each call would also fail a later
    check, so the row shows which check comes first."""
    X, y = small(n=20, p=4)
    Xn = X.copy()
    Xn[3, 1] = NAN
    yi = y.copy()
    yi[0] = np.inf
    neg = np.ones(20)
    neg[2] = -1.0
    base = dict(X=X, y=y, k=2)
    return [
        ("X not a matrix", dict(base, X=y, k="a"), "invalid_argument", "X must be 2-D, got 1-D"),
        ("y not a vector", dict(base, y=X, k="a"), "invalid_argument", "y must be 1-D, got 2-D"),
        ("k not a count", dict(base, k="a", args=3), "invalid_argument",
         'k must be a non-negative whole number, got the string "a"'),
        ("args not a record", dict(base, args=3, seed=-1), "invalid_argument",
         "args must be a record of named values (a dict / named list), got 3"),
        ("seed", dict(base, seed=-1, verbose=1), "invalid_argument",
         "seed must be a whole number in [0, 2^64) (a decimal string above 2^53), got -1"),
        ("verbose", dict(base, verbose=1, weights="w"), "invalid_argument",
         "verbose must be a bool, got 1"),
        ("weights", dict(base, weights="w", args={"n_perm": 1}), "invalid_argument",
         'weights must be a numeric vector, got the string "w"'),
        ("args key", dict(base, args={"n_perm": 1, "n_folds": -1}, y=y[:5]), "invalid_args",
         "spls1_find_keep_optimal does not accept arg 'n_perm'; allowed: ['n_folds']"),
        ("args key with a null value", dict(base, args={"n_splits": None}), "invalid_args",
         "spls1_find_keep_optimal does not accept arg 'n_splits'; allowed: ['n_folds']"),
        ("n_folds value", dict(base, args={"n_folds": -1}, y=y[:5]), "invalid_args",
         "args['n_folds'] for spls1_find_keep_optimal must be a non-negative whole number, got -1"),
        ("n_folds kind", dict(base, args={"n_folds": "5"}), "invalid_args",
         "args['n_folds'] for spls1_find_keep_optimal must be a non-negative whole number, "
         'got the string "5"'),
        ("y length", dict(base, y=y[:5], k=0), "dimension_mismatch",
         "dimension mismatch: X has shape (20, 4), y has length 5"),
        ("k = 0", dict(base, k=0, X=Xn), "invalid_argument", "invalid argument: k must be >= 1"),
        ("k > p", dict(base, k=5, X=Xn), "k_exceeds_max", "k=5 exceeds maximum 4"),
        ("NaN in X", dict(base, X=Xn, y=yi, weights=neg), "non_finite_input",
         "non-finite values in input"),
        ("infinity in y", dict(base, y=yi, weights=neg), "non_finite_input",
         "non-finite values in input"),
        ("negative weight", dict(base, weights=neg), "invalid_weights",
         "invalid weights: negative"),
        ("weights length", dict(base, weights=np.ones(19)), "invalid_weights",
         "invalid weights: length_mismatch"),
        ("zero weights", dict(base, weights=np.zeros(20)), "invalid_weights",
         "invalid weights: all_zero"),
        ("n_eff below k + 1", dict(base, k=3, weights=np.r_[np.ones(2), np.full(18, 1e-9)]),
         "invalid_weights", "invalid weights: insufficient_effective_n"),
        ("n below k + 1", dict(X=X[:2], y=y[:2], k=2), "invalid_argument",
         "invalid argument: insufficient n for k=2: need n >= k + 1 (got n=2)"),
        ("two rows", dict(X=X[:2], y=y[:2], k=1), "invalid_argument", CV_MESSAGE),
    ]


@pytest.mark.parametrize("what, arguments, code, message", error_rows(),
                         ids=[r[0] for r in error_rows()])
def test_errors_in_check_order(what, arguments, code, message):
    raises_vexlor(code, message, "spls1_find_keep_optimal", arguments)


def test_weight_errors_carry_their_reason():
    X, y = small()
    err = raises_vexlor("invalid_weights", "invalid weights: all_zero", "spls1_find_keep_optimal",
                        dict(X=X, y=y, k=1, weights=np.zeros(20)))
    assert err.reason == "all_zero"


def test_verbose_line_on_standard_error():
    """One line on file descriptor 2 before the sweep, written once also when
    the core runs on a pool worker, and before the fold-count refusal."""
    child = textwrap.dedent("""
        import os, numpy as np, _vexlor
        rng = np.random.default_rng(0)
        X = rng.normal(size=(30, 10)); y = X[:, 0] + rng.normal(size=30)
        def run(**kw):
            try:
                _vexlor.call("spls1_find_keep_optimal", dict(kw, seed=1), lambda t, f: f)
            except _vexlor.VexlorException as e:
                os.write(1, e.code.encode() + b"\\n")
        os.environ["VEXLOR_NUM_THREADS"] = "1"
        run(X=X, y=y, k=2, verbose=True)
        os.write(2, b"|")
        os.environ.pop("VEXLOR_NUM_THREADS")
        run(X=X[:2, :2], y=y[:2], k=1, verbose=True)
        os.write(2, b"|")
        run(X=X[:, :8], y=y, k=3, verbose=False)
        run(X=X[:, :1], y=y, k=1, verbose=True)
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(_vexlor.__file__), env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"invalid_argument\n"
    assert out.stderr == (
        b"spls1_find_keep_optimal: sweeping keep grid [1, 2, 4, 8, 10] at fixed k=2\n|"
        b"spls1_find_keep_optimal: sweeping keep grid [1, 2] at fixed k=1\n|"
        b"spls1_find_keep_optimal: sweeping keep grid [1] at fixed k=1\n")


def test_seeded_results_do_not_depend_on_threads_or_budget(monkeypatch):
    rng = np.random.default_rng(12)
    X = rng.normal(size=(90, 12)) * rng.uniform(0.5, 2.0, 12)
    y = X[:, :3] @ np.array([1.0, -1.0, 0.5]) + rng.normal(size=90)
    w = rng.uniform(0.5, 1.5, 90)

    def bits():
        result, _ = call("spls1_find_keep_optimal", X=X, y=y, k=3, seed=77, weights=w,
                         args={"n_folds": 4})
        return (result.keep_star, result.keep_grid,
                [(k, v.hex()) for k, v in result.cv_scores.items()],
                [(k, v.hex()) for k, v in result.cv_scores_se.items()])

    assert_same_under_every_limit(monkeypatch, bits)


def test_bad_environment_fails_before_the_core(monkeypatch):
    X, y = small()
    monkeypatch.setenv("VEXLOR_MEMORY_BUDGET", "lots")
    raises_vexlor("invalid_argument",
                  'invalid argument: VEXLOR_MEMORY_BUDGET must be a whole number of bytes with an optional K, M, G '
                  'or T and an optional B or iB (for example 2G), got "lots"',
                  "spls1_find_keep_optimal", dict(X=X, y=y[:3], k=1))
