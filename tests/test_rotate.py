"""rotate and pls1_rotation_stability as a user calls them: against R's
stats::varimax (tests/data/varimax_reference.txt), NumPy, and the rules of
their records and errors."""

import csv
import itertools
import pathlib
import time

import numpy as np
import pytest

import _vexlor
from conftest import (BEYOND_MEMORY, MakeResult, assert_same_under_every_limit, call, raises_vexlor,
                      schema_fields)

HERE = pathlib.Path(__file__).parent
# Every sweep runs: no rise of the criterion is below a tol of -1.
TIGHT = {"max_iter": 200, "tol": -1.0}


def load_r_reference():
    cases, case, run = [], None, None
    for line in (HERE / "data" / "varimax_reference.txt").read_text().splitlines():
        if line.startswith("#"):
            continue
        tag, *rest = line.split()
        if tag == "case":
            case = {"name": rest[0], "shape": (int(rest[1]), int(rest[2])), "runs": {}}
            cases.append(case)
        elif tag == "L":
            case["L"] = np.array(rest, dtype=float).reshape(case["shape"])
        elif tag == "run":
            run = case["runs"].setdefault((rest[0] == "true", float(rest[1])), {})
        elif tag == "loadings":
            run["loadings"] = np.array(rest, dtype=float).reshape(case["shape"])
    return cases


R_CASES = load_r_reference()


def demo_data():
    with (HERE.parent / "examples" / "process_yield.csv").open(newline="") as f:
        rows = list(csv.reader(f))
    body = np.array(rows[1:], dtype=np.float64)
    return body[:, :-1], body[:, -1]


def signed_permutation_distance(A, B):
    """Largest entry of |A - B| after the best order and signs of A's columns."""
    best = np.inf
    for perm in itertools.permutations(range(A.shape[1])):
        P = A[:, perm]
        signs = np.where(np.sum(P * B, axis=0) < 0, -1.0, 1.0)
        best = min(best, np.abs(P * signs - B).max())
    return best


def varimax_criterion(B):
    return float(np.sum(np.mean(B**4, axis=0) - np.mean(B**2, axis=0) ** 2))


def row_normalized(W):
    norms = np.sqrt(np.sum(W**2, axis=1))
    return W / np.where(norms > 1e-12, norms, 1.0)[:, None]


# ------------------------------------------------------------------ rotate


@pytest.mark.parametrize("case", R_CASES, ids=[c["name"] for c in R_CASES])
def test_rotate_agrees_with_r_varimax(case):
    L = case["L"]
    k = L.shape[1]
    for kaiser in (True, False):
        tight, _ = call("rotate", model_or_W=L, args=dict(TIGHT, kaiser_normalize=kaiser))
        assert signed_permutation_distance(tight.W_rot, case["runs"][(kaiser, -1.0)]["loadings"]) < 1e-10
        R = tight.spec.R
        np.testing.assert_allclose(R.T @ R, np.eye(k), rtol=0, atol=1e-14)
        np.testing.assert_allclose(L @ R, tight.W_rot, rtol=0, atol=1e-14)
        # Both defaults stop on a small rise of their criteria, R's relative
        # and coarser: they agree only loosely, ours lies close to the optimum.
        loose, _ = call("rotate", model_or_W=L, args={"kaiser_normalize": kaiser})
        assert signed_permutation_distance(loose.W_rot, case["runs"][(kaiser, 1e-5)]["loadings"]) < 0.1
        assert signed_permutation_distance(loose.W_rot, tight.W_rot) < 2e-3


@pytest.mark.parametrize("k", [3, 5])
def test_rotated_model_of_the_demo_data(k, make_result):
    X, y = demo_data()
    model, _ = call("pls1_fit", X=X, y=y, k=k)
    case = next(c for c in R_CASES if c["name"] == f"demo_k{k}")
    # The reference rotated the weights of this very fit.
    np.testing.assert_allclose(model.W, case["L"], rtol=0, atol=1e-12)

    rotated, warnings = call("rotate", make_result, model_or_W=model, args=TIGHT)
    assert warnings == []
    assert make_result.calls == [("RotationSpec", schema_fields("RotationSpec")),
                                 ("PLS1Result", schema_fields("PLS1Result"))]
    assert signed_permutation_distance(rotated.W, case["runs"][(True, -1.0)]["loadings"]) < 1e-10
    R = rotated.rotation_spec.R
    np.testing.assert_allclose(rotated.T, model.T @ R, rtol=0, atol=1e-12)
    np.testing.assert_allclose(rotated.P, model.P @ R, rtol=0, atol=1e-12)
    np.testing.assert_allclose(rotated.Q, R.T @ model.Q, rtol=0, atol=1e-12)
    # The rotated components span the same model: the same X approximation,
    # the same coefficients, the same predictions.
    np.testing.assert_allclose(rotated.T @ rotated.P.T, model.T @ model.P.T, rtol=0, atol=1e-10)
    coef = rotated.W @ np.linalg.solve(rotated.P.T @ rotated.W, rotated.Q)
    np.testing.assert_allclose(coef, model.coef, rtol=1e-10, atol=1e-12)
    for name in ("coef", "beta", "intercept", "k_used", "pre_standardized", "weights", "n_eff", "keep"):
        np.testing.assert_array_equal(getattr(rotated, name), getattr(model, name))
    yhat, _ = call("pls1_predict", model=rotated, X_new=X[:20])
    np.testing.assert_array_equal(yhat, call("pls1_predict", model=model, X_new=X[:20])[0])

    spec = rotated.rotation_spec
    assert spec.method == "varimax" and spec.L_was_provided is False
    assert spec.args == {"max_iter": 200, "tol": -1.0, "kaiser_normalize": True}
    assert spec.sweeps == 200 and type(spec.sweeps) is int
    np.testing.assert_allclose(spec.V_converged, varimax_criterion(row_normalized(rotated.W)), rtol=1e-12)

    raises_vexlor("already_rotated", "model already has a rotation_spec; re-rotation is not supported",
                  "rotate", {"model_or_W": rotated})


def test_plain_dict_model_comes_back_typed_with_the_schema_fields(data, make_result):
    X, y, _ = data
    model, _ = call("pls1_fit", X=X, y=y, k=2)
    fields = {name: getattr(model, name) for name in ("T", "P", "W", "Q", "coef", "beta", "intercept",
                                                       "k_used", "pre_standardized", "n_eff")}
    fields["note"] = "not a model field"
    fields["rotation_spec"] = None
    rotated, _ = call("rotate", make_result, model_or_W=fields)
    assert make_result.calls[-1] == ("PLS1Result", schema_fields("PLS1Result"))
    assert rotated.weights is None and rotated.keep is None and rotated.selection_result is None
    assert rotated.rotation_spec.sweeps >= 1


def test_one_column_and_no_sweep_leave_the_loadings_as_they_are(data):
    X, y, _ = data
    W = np.random.default_rng(3).normal(size=(6, 3))
    one, _ = call("rotate", model_or_W=W[:, :1])
    np.testing.assert_array_equal(one.spec.R, [[1.0]])
    np.testing.assert_array_equal(one.W_rot, W[:, :1])
    assert one.spec.sweeps == 0
    assert one.spec.V_converged == pytest.approx(varimax_criterion(row_normalized(W[:, :1])), rel=1e-14)

    none, _ = call("rotate", model_or_W=W, args={"max_iter": 0})
    np.testing.assert_array_equal(none.spec.R, np.eye(3))
    np.testing.assert_array_equal(none.W_rot, W)
    assert none.spec.sweeps == 0
    assert none.spec.V_converged == pytest.approx(varimax_criterion(row_normalized(W)), rel=1e-14)
    # The effective options are listed in full, defaults filled in.
    assert none.spec.args == {"max_iter": 0, "tol": 1e-8, "kaiser_normalize": True}
    assert call("rotate", model_or_W=W)[0].spec.args == {"max_iter": 50, "tol": 1e-8,
                                                          "kaiser_normalize": True}

    model, _ = call("pls1_fit", X=X, y=y, k=1)
    rotated, _ = call("rotate", model_or_W=model)
    for name in ("T", "P", "W", "Q"):
        np.testing.assert_array_equal(getattr(rotated, name), getattr(model, name))


def test_separate_target_decides_the_rotation():
    rng = np.random.default_rng(5)
    W, L = rng.normal(size=(9, 3)), rng.normal(size=(4, 3))
    on_l, _ = call("rotate", model_or_W=L)
    with_l, _ = call("rotate", model_or_W=W, L=L)
    np.testing.assert_array_equal(with_l.spec.R, on_l.spec.R)
    np.testing.assert_allclose(with_l.W_rot, W @ on_l.spec.R, rtol=0, atol=1e-14)
    assert with_l.spec.L_was_provided is True and on_l.spec.L_was_provided is False


def test_rotate_refusals_in_order(data):
    X, y, _ = data
    model, _ = call("pls1_fit", X=X, y=y, k=3)
    fields = {name: getattr(model, name) for name in vars(model)}
    W = model.W
    W_nan = W.copy()
    W_nan[1, 1] = np.nan
    L_inf = W.copy()
    L_inf[0, 2] = np.inf

    def edited(**changes):
        return dict(fields, **changes)

    rotated_spec = call("rotate", model_or_W=fields)[0].rotation_spec

    missing_t = {k: v for k, v in fields.items() if k != "T"}
    cases = [
        ("invalid_argument", "method must be a string, got 3", {"model_or_W": 3.5, "method": 3}),
        ("invalid_argument", "L must be 2-D, got 1-D", {"model_or_W": 3.5, "L": y}),
        ("invalid_argument", "args must be a record of named values (a dict / named list), got 3",
         {"model_or_W": 3.5, "args": 3}),
        ("invalid_argument", "rotate() first arg must be a PLS1Result or a matrix, got 3.5",
         {"model_or_W": 3.5, "method": "Varimax"}),
        ("invalid_argument", "rotate() first arg must be a PLS1Result or a matrix, got a vector",
         {"model_or_W": y}),
        # The record is checked whole, its rotation_spec too, before it is
        # found rotated; a rotated one is refused before the method.
        ("invalid_argument", "model field 'T' is null",
         {"model_or_W": edited(rotation_spec=rotated_spec, T=None), "method": "Varimax"}),
        ("invalid_argument", "model is missing field 'rotation_spec.args'",
         {"model_or_W": edited(rotation_spec={"method": "varimax"}), "method": "Varimax"}),
        ("already_rotated", "model already has a rotation_spec; re-rotation is not supported",
         {"model_or_W": edited(rotation_spec=rotated_spec), "method": "Varimax"}),
        ("invalid_argument", "model is missing field 'T'", {"model_or_W": missing_t, "method": "Varimax"}),
        ("invalid_argument", "model field 'T' has 2 columns, W has 3",
         {"model_or_W": edited(T=model.T[:, :2], P=model.P[:2]), "method": "Varimax"}),
        ("invalid_argument", "model field 'P' has 2 columns, W has 3",
         {"model_or_W": edited(P=model.P[:, :2], Q=model.Q[:1])}),
        ("invalid_argument", "model field 'P' has 5 rows, W has 8 rows",
         {"model_or_W": edited(P=model.P[:5], Q=model.Q[:1])}),
        ("invalid_argument", "model field 'Q' has length 1, W has 3", {"model_or_W": edited(Q=model.Q[:1])}),
        ("rotation_method_not_implemented", "rotation method 'Varimax' is not implemented in this version",
         {"model_or_W": fields, "method": "Varimax", "args": {"gamma": 1}}),
        ("invalid_args", "method='varimax' does not accept arg 'gamma'; allowed: ['max_iter', 'tol', "
         "'kaiser_normalize']", {"model_or_W": W_nan, "args": {"gamma": 1}}),
        ("invalid_args", "args['max_iter'] for method='varimax' must be a non-negative whole number, got -1",
         {"model_or_W": W, "args": {"max_iter": -1}}),
        ("invalid_args", "args['tol'] for method='varimax' must be a number, got the string \"x\"",
         {"model_or_W": W, "args": {"tol": "x"}}),
        ("invalid_input", "invalid input: W has K=0", {"model_or_W": W[:, :0], "L": W[:, :2]}),
        ("invalid_input", "invalid input: W contains non-finite values", {"model_or_W": W_nan, "L": W[:, :2]}),
        ("shape_mismatch", "shape mismatch: L.ncols=2 but W.ncols=3", {"model_or_W": W, "L": L_inf[:, :2]}),
        ("invalid_input", "invalid input: L contains non-finite values", {"model_or_W": fields, "L": L_inf}),
    ]
    for code, message, arguments in cases:
        raises_vexlor(code, message, "rotate", arguments)


def test_empty_matrices_with_a_huge_dimension_answer_at_once(data):
    X, y, _ = data
    model, _ = call("pls1_fit", X=X, y=y, k=3)
    fields = {name: getattr(model, name) for name in vars(model)}
    huge = np.empty((0, 2**59))
    cases = [
        ({"model_or_W": dict(fields, T=huge)}, "invalid_argument",
         f"model field 'T' has {2**59} columns, W has 3"),
        ({"model_or_W": dict(fields, W=huge)}, "invalid_argument",
         f"model field 'T' has 3 columns, W has {2**59}"),
        ({"model_or_W": dict(fields, P=np.empty((2**59, 0)))}, "invalid_argument",
         "model field 'P' has 0 columns, W has 3"),
        ({"model_or_W": np.empty((2**59, 0))}, "invalid_input", "invalid input: W has K=0"),
        ({"model_or_W": model.W, "L": huge}, "shape_mismatch", f"shape mismatch: L.ncols={2**59} but W.ncols=3"),
        # A k x k rotation of 2^59 columns cannot be held: refused at once.
        ({"model_or_W": huge}, "invalid_input",
         f"invalid input: W has K={2**59} columns: the K x K rotation R cannot be held"),
    ]
    for arguments, code, message in cases:
        start = time.perf_counter()
        with pytest.raises(_vexlor.VexlorException) as info:
            _vexlor.call("rotate", arguments, MakeResult())
        assert time.perf_counter() - start < 1.0
        assert info.value.code == code
        if message is not None:
            assert info.value.args == (message,)
    # No rows is no criterion to raise: the identity, not a NaN rotation.
    result, _ = call("rotate", model_or_W=np.empty((0, 3)))
    np.testing.assert_array_equal(result.spec.R, np.eye(3))
    assert result.W_rot.shape == (0, 3) and result.spec.sweeps == 0


# ------------------------------------------------------------------ stability


@pytest.fixture
def stability_data():
    rng = np.random.default_rng(20240612)
    n, p = 100, 6
    latent = rng.normal(size=(n, 2))
    X = latent @ rng.normal(size=(2, p)) + 0.5 * rng.normal(size=(n, p))
    y = latent[:, 0] - latent[:, 1] + 0.3 * rng.normal(size=n)
    return X, y


def test_rotation_stability_record(stability_data, make_result):
    X, y = stability_data
    result, warnings = call("pls1_rotation_stability", make_result, X=X, y=y, k=3, n_boot=200, seed=42)
    assert warnings == []
    assert [c[0] for c in make_result.calls] == ["CIScalar"] * 4 + ["RotationStabilityResult"]
    assert make_result.calls[-1][1] == schema_fields("RotationStabilityResult")
    assert result.method == "varimax" and result.n_boot == 200 and result.seed == 42
    assert result.m == 26  # ceil(100^0.7)
    assert result.m_rate == 0.7 and result.level == 0.95 and result.n_eff == 100.0
    assert result.n_boot_finite == 200 and result.degenerate_baseline is False
    assert len(result.variance_ratio_per_axis) == 3
    assert result.variance_unrot_per_axis.shape == (3,) and result.variance_rot_per_axis.shape == (3,)
    assert result.variance_unrot == pytest.approx(result.variance_unrot_per_axis.sum(), rel=1e-15)
    assert result.variance_rot == pytest.approx(result.variance_rot_per_axis.sum(), rel=1e-15)
    ratio = result.variance_ratio
    assert ratio.point == result.variance_rot / result.variance_unrot
    assert ratio.lower <= ratio.point <= ratio.upper and ratio.sd > 0
    for j, axis in enumerate(result.variance_ratio_per_axis):
        assert axis.point == result.variance_rot_per_axis[j] / result.variance_unrot_per_axis[j]


def stability_numbers(r):
    out = [r.seed, r.m, r.n_boot_finite, r.variance_unrot, r.variance_rot, r.degenerate_baseline,
           *r.variance_unrot_per_axis, *r.variance_rot_per_axis]
    for ci in [r.variance_ratio, *r.variance_ratio_per_axis]:
        out += [ci.point, ci.lower, ci.upper, ci.sd]
    return out


def test_rotation_stability_same_bits_for_every_thread_limit_and_budget(stability_data, monkeypatch):
    X, y = stability_data
    w = np.linspace(0.5, 2.0, len(y))

    def numbers():
        result, _ = call("pls1_rotation_stability", X=X, y=y, k=3, n_boot=100, seed=9, weights=w)
        return stability_numbers(result)

    assert_same_under_every_limit(monkeypatch, numbers)


def test_rotation_stability_seed_and_verbose(stability_data):
    X, y = stability_data
    first, _ = call("pls1_rotation_stability", X=X, y=y, k=2, n_boot=100)
    assert type(first.seed) is int and 0 <= first.seed < 2**64
    again, _ = call("pls1_rotation_stability", X=X, y=y, k=2, n_boot=100, seed=first.seed, verbose=True)
    assert stability_numbers(again) == stability_numbers(first)
    as_text, _ = call("pls1_rotation_stability", X=X, y=y, k=2, n_boot=100, seed=str(first.seed))
    assert stability_numbers(as_text) == stability_numbers(first)


def test_rotation_stability_default_skip_limit(stability_data):
    """Weight on 22 of 100 rows: three of 100 subsamples hold too few of them to refit,
    a skip rate above the default limit of 0.01 and below a given 0.05."""
    X, y = stability_data
    w = np.zeros(len(y))
    w[:22] = 1.0
    arguments = dict(X=X, y=y, k=2, n_boot=100, seed=2, weights=w)
    with pytest.raises(_vexlor.VexlorException) as info:
        _vexlor.call("pls1_rotation_stability", arguments, MakeResult())
    assert info.value.code == "resampling_degenerate"
    assert "3/100 draws (skip_rate=0.030)" in info.value.args[0]
    assert "(threshold=0.010)" in info.value.args[0]
    result, _ = call("pls1_rotation_stability", **arguments, max_skip_rate=0.05)
    assert result.n_boot_finite == 97


def test_rotation_stability_with_a_target_measures_both_arms_after_one_alignment():
    # A target L gives every replicate the same rotation, which can neither
    # steady nor unsettle the loadings: the ratio is 1 up to rounding, on pure
    # noise as on anything else. A target whose rows each hold one entry
    # leaves the axes as they are, so each axis keeps its own deviations.
    rng = np.random.default_rng(8)
    X, y = rng.normal(size=(120, 7)), rng.normal(size=120)
    targets = [(rng.normal(size=(5, 3)), False), (np.kron(np.eye(3), [[1.0], [-2.0]]), True)]
    for L, axes_unchanged in targets:
        result, _ = call("pls1_rotation_stability", X=X, y=y, k=3, n_boot=100, seed=2, L=L)
        ratio = result.variance_ratio
        for value in (ratio.point, ratio.lower, ratio.upper):
            assert value == pytest.approx(1.0, abs=1e-12)
        if axes_unchanged:
            np.testing.assert_array_equal(result.variance_rot_per_axis, result.variance_unrot_per_axis)
        else:
            assert np.abs(result.variance_rot_per_axis - result.variance_unrot_per_axis).max() > 1e-3


def test_rotation_stability_refusals(stability_data):
    X, y = stability_data
    X_nan = X.copy()
    X_nan[0, 0] = np.nan
    base = {"X": X, "y": y, "k": 3}
    cases = [
        ("invalid_argument", "n_boot must be a non-negative whole number, got -1", dict(base, n_boot=-1)),
        ("rotation_method_not_implemented", "rotation_method 'promax' not implemented in v0.x",
         dict(base, X=X_nan, rotation_method="promax", rotation_args={"gamma": 1})),
        ("invalid_args", "method='varimax' does not accept arg 'gamma'; allowed: ['max_iter', 'tol', "
         "'kaiser_normalize']", dict(base, X=X_nan, rotation_args={"gamma": 1})),
        ("invalid_argument",
         "invalid argument: k=1: rotation indeterminacy diagnostic is meaningless on a 1-D subspace",
         dict(base, k=1, X=X_nan)),
        ("invalid_argument", "invalid argument: n_boot must be \u2265 100, got 99", dict(base, n_boot=99)),
        ("non_finite_input", "non-finite values in input", dict(base, X=X_nan)),
        ("shape_mismatch", "shape mismatch: L.ncols=2 but k=3", dict(base, L=X[:, :2])),
    ]
    for code, message, arguments in cases:
        raises_vexlor(code, message, "pls1_rotation_stability", arguments)
    # The skip limit is used as given: above 1 it cannot trip.
    result, _ = call("pls1_rotation_stability", X=X, y=y, k=2, n_boot=100, seed=1, max_skip_rate=5.0)
    assert result.n_boot_finite == 100
    # n_boot has no upper bound: a count whose tables no memory can hold is refused at once.
    for n_boot in (2**62, 2**63 - 1):
        start = time.perf_counter()
        raises_vexlor("invalid_argument", f"invalid argument: n_boot={n_boot} {BEYOND_MEMORY}",
                      "pls1_rotation_stability", dict(base, n_boot=n_boot, seed=1))
        assert time.perf_counter() - start < 1.0
