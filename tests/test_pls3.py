"""pls3_fit, plssvd_fit, spls3_fit, pls3_transform and plssvd_transform as a
user calls them, against scikit-learn's PLSSVD and NumPy."""

import time

import numpy as np
import pytest
from sklearn.cross_decomposition import PLSSVD
from sklearn.datasets import load_linnerud

import _vexlor
from conftest import assert_same_under_every_limit, bits, call, raises_vexlor

FIELDS = ["U", "V", "singular_values", "x_scores", "y_scores", "X_mean", "X_scale", "Y_mean",
          "Y_scale", "k_used", "pre_standardized_X", "pre_standardized_Y", "keep_X", "keep_Y",
          "converged", "n_iter"]


def fields(result):
    return {name: getattr(result, name) for name in FIELDS}


def blocks(n, p, q, seed, latent=2):
    """X and Y sharing a few latent directions, with columns that need
    centring and scaling."""
    rng = np.random.default_rng(seed)
    t = rng.normal(size=(n, latent))
    X = t @ rng.normal(size=(latent, p)) + rng.normal(size=(n, p))
    X = X * rng.uniform(0.5, 3.0, p) + rng.uniform(-4.0, 4.0, p)
    Y = t @ rng.normal(size=(latent, q)) + rng.normal(size=(n, q))
    return X, Y * rng.uniform(0.5, 2.0, q) + rng.uniform(-1.0, 1.0, q)


def linnerud():
    d = load_linnerud()
    return d.data.astype(float), d.target.astype(float)


def with_offset_column(X, offset):
    """Column 0 shifted so that its mean is `offset` times its scale."""
    X = X.copy()
    X[:, 0] = (X[:, 0] - X[:, 0].mean()) / X[:, 0].std() + offset
    return X


# ---------------------------------------------------------------- references


@pytest.mark.parametrize("case", ["linnerud", "wide", "offset", "fortran"])
def test_pls3_fit_matches_scikit_learn_plssvd(case):
    if case == "linnerud":
        X, Y = linnerud()
        k = 3
    else:
        # p > n and q > n; "offset" takes the materialised-X route (a column
        # whose mean is 5000 times its scale), "fortran" the column-major one.
        X, Y = blocks(15, 30, 20, seed=3)
        k = 5
        if case == "offset":
            X = with_offset_column(X, 5000.0)
        if case == "fortran":
            X, Y = np.asfortranarray(X), np.asfortranarray(Y)
    n = X.shape[0]
    result, warnings = call("pls3_fit", X=X, Y=Y, k=k)
    assert warnings == []
    ref = PLSSVD(n_components=k, scale=True).fit(X, Y)
    assert result.k_used == k
    np.testing.assert_allclose(result.U, ref.x_weights_, rtol=0, atol=1e-10)
    np.testing.assert_allclose(result.V, ref.y_weights_, rtol=0, atol=1e-10)
    x_ref, y_ref = ref.transform(X, Y)
    scale = np.sqrt((n - 1) / n)  # scikit-learn scales by the sample sd
    np.testing.assert_allclose(result.x_scores * scale, x_ref, rtol=0, atol=1e-9)
    np.testing.assert_allclose(result.y_scores * scale, y_ref, rtol=0, atol=1e-9)
    Xs = (X - X.mean(axis=0)) / X.std(axis=0)
    Ys = (Y - Y.mean(axis=0)) / Y.std(axis=0)
    s = np.linalg.svd(Xs.T @ Ys / n, compute_uv=False)
    np.testing.assert_allclose(result.singular_values, n * s[:k], rtol=1e-12)
    np.testing.assert_allclose(result.X_mean, X.mean(axis=0), rtol=1e-13)
    np.testing.assert_allclose(result.X_scale, X.std(axis=0), rtol=1e-13)
    np.testing.assert_allclose(result.Y_scale, Y.std(axis=0), rtol=1e-13)
    assert (result.keep_X, result.keep_Y, result.converged, result.n_iter) == (None,) * 4


def test_aliases_give_identical_records():
    X, Y = blocks(25, 6, 4, seed=4)
    fit, _ = call("pls3_fit", X=X, Y=Y, k=2)
    alias, _ = call("plssvd_fit", X=X, Y=Y, k=2)
    assert bits(fields(fit)) == bits(fields(alias))
    scores, _ = call("pls3_transform", model=fit, X_new=X[:7], Y_new=Y[:7])
    alias_scores, _ = call("plssvd_transform", model=fit, X_new=X[:7], Y_new=Y[:7])
    for name in ("x_scores", "y_scores"):
        assert getattr(scores, name).tobytes() == getattr(alias_scores, name).tobytes()


def test_defaults_flags_and_fewer_components():
    X, Y = blocks(30, 5, 3, seed=5)
    one, _ = call("pls3_fit", X=X, Y=Y)
    assert one.k_used == 1 and one.U.shape == (5, 1)

    # Pre-standardised blocks are used as given: zero means, unit scales,
    # and the same model as standardising inside.
    Xs = (X - X.mean(axis=0)) / X.std(axis=0)
    Ys = (Y - Y.mean(axis=0)) / Y.std(axis=0)
    full, _ = call("pls3_fit", X=X, Y=Y, k=2)
    pre, _ = call("pls3_fit", X=Xs, Y=Ys, k=2, pre_standardized_X=True, pre_standardized_Y=True)
    assert pre.pre_standardized_X and pre.pre_standardized_Y
    assert np.array_equal(pre.X_mean, np.zeros(5)) and np.array_equal(pre.X_scale, np.ones(5))
    assert np.array_equal(pre.Y_mean, np.zeros(3)) and np.array_equal(pre.Y_scale, np.ones(3))
    np.testing.assert_allclose(pre.U, full.U, atol=1e-12)
    np.testing.assert_allclose(pre.y_scores, full.y_scores, atol=1e-12)

    # Y orthogonal to X after standardisation: no component, no warning.
    basis = np.column_stack([np.ones(30), X])
    q, _ = np.linalg.qr(np.column_stack([basis, np.random.default_rng(6).normal(size=(30, 2))]))
    none, warnings = call("pls3_fit", X=X, Y=q[:, -2:], k=2)
    assert warnings == [] and none.k_used == 0
    assert none.U.shape == (5, 0) and none.V.shape == (2, 0)
    assert none.x_scores.shape == (30, 0) and none.singular_values.shape == (0,)
    sparse_none, _ = call("spls3_fit", X=X, Y=q[:, -2:], k=2, keep_X=2, keep_Y=1)
    assert sparse_none.k_used == 0 and sparse_none.converged == [] and sparse_none.n_iter == []


# ---------------------------------------------------------------- sparse fit


@pytest.mark.parametrize("pre_x, pre_y", [(False, False), (True, False), (False, True),
                                          (True, True)])
def test_spls3_with_full_keeps_is_pls3_fit(pre_x, pre_y):
    # Blocks with non-zero means and non-unit scales: each flag changes the fit.
    X, Y = blocks(40, 7, 5, seed=7)
    flags = dict(pre_standardized_X=pre_x, pre_standardized_Y=pre_y)
    dense, _ = call("pls3_fit", X=X, Y=Y, k=3, **flags)
    # max_iter and tol are not judged when nothing is selected.
    sparse, _ = call("spls3_fit", X=X, Y=Y, k=3, keep_X=7, keep_Y=5, max_iter=0, tol=-1.0,
                     **flags)
    expected = dict(fields(dense), keep_X=7, keep_Y=5, converged=[True] * 3, n_iter=[0] * 3)
    assert bits(fields(sparse)) == bits(expected)


def select(w, keep):
    """Keep the `keep` entries of largest magnitude (ties to the smaller
    index), then normalise; None when the norm is below 1e-14."""
    w = w.copy()
    if keep < len(w):
        order = sorted(range(len(w)), key=lambda j: (-abs(w[j]), j))
        w[order[keep:]] = 0.0
    norm = np.linalg.norm(w)
    return None if norm < 1e-14 else w / norm


def spls3_reference(X, Y, k, keep_x, keep_y, max_iter=100, tol=1e-8):
    """The sparse fit transcribed: power steps from the leading right
    singular vector, hard thresholds on both sides, deflation of M."""
    n, p = X.shape
    q = Y.shape[1]
    Xs = (X - X.mean(axis=0)) / X.std(axis=0)
    Ys = (Y - Y.mean(axis=0)) / Y.std(axis=0)
    M = Xs.T @ Ys
    floor = max(n, p, q) * 2.0**-52 * np.linalg.norm(Xs) * np.linalg.norm(Ys)
    us, vs, ss, converged, n_iter = [], [], [], [], []
    for _ in range(k):
        v = np.linalg.svd(M)[2][0]
        if v[np.argmax(np.abs(v))] < 0:
            v = -v
        done, iters = False, max_iter
        for i in range(1, max_iter + 1):
            v_old = v
            u = select(M @ v, keep_x)
            v = None if u is None else select(M.T @ u, keep_y)
            if v is None:
                return us, vs, ss, converged, n_iter
            if np.max(np.abs(v - v_old)) < tol:
                done, iters = True, i
                break
        s = u @ (M @ v)
        if s < 1e-14 or s < floor:
            break
        M = M - s * np.outer(u, v)
        if u[np.argmax(np.abs(u))] < 0:
            u, v = -u, -v
        us.append(u), vs.append(v), ss.append(s), converged.append(done), n_iter.append(iters)
    return us, vs, ss, converged, n_iter


@pytest.mark.parametrize("keep_x, keep_y, max_iter, tol", [
    (3, 2, 100, 1e-8),
    (1, 1, 100, 1e-8),
    (5, 4, 3, 1e-12),
    (2, 5, 50, 0.0),
])
def test_spls3_matches_numpy_transcription(keep_x, keep_y, max_iter, tol):
    X, Y = blocks(50, 10, 6, seed=8, latent=3)
    result, _ = call("spls3_fit", X=X, Y=Y, k=3, keep_X=keep_x, keep_Y=keep_y,
                     max_iter=max_iter, tol=tol)
    us, vs, ss, converged, n_iter = spls3_reference(X, Y, 3, keep_x, keep_y, max_iter, tol)
    assert result.k_used == len(ss) == 3
    assert ((result.U != 0).sum(axis=0) == keep_x).all()
    assert ((result.V != 0).sum(axis=0) == keep_y).all()
    np.testing.assert_allclose(result.U, np.column_stack(us), atol=1e-9)
    np.testing.assert_allclose(result.V, np.column_stack(vs), atol=1e-9)
    np.testing.assert_allclose(result.singular_values, ss, rtol=1e-10)
    assert result.converged == converged and result.n_iter == n_iter
    assert (result.keep_X, result.keep_Y) == (keep_x, keep_y)
    if keep_x == 1:
        # Normalising multiplies by the reciprocal of the norm: one ulp off 1 at most.
        np.testing.assert_allclose(result.U.max(axis=0), 1.0, rtol=2**-52)
        np.testing.assert_allclose(np.abs(result.V).max(axis=0), 1.0, rtol=2**-52)
    if tol == 0.0:
        assert result.converged == [False] * 3 and result.n_iter == [max_iter] * 3


# ---------------------------------------------------------------- scores of new rows


@pytest.mark.parametrize("fit", ["pls3", "spls3", "offset", "row-major pre-standardised"])
def test_transform_of_the_training_rows_gives_the_training_scores(fit):
    X, Y = blocks(40, 8, 5, seed=9)
    args = dict(X=X, Y=Y, k=3)
    if fit == "spls3":
        result, _ = call("spls3_fit", keep_X=4, keep_Y=3, **args)
    else:
        if fit == "offset":
            args["X"] = X = with_offset_column(X, 2000.0)
        if fit == "row-major pre-standardised":
            args["X"] = X = np.ascontiguousarray((X - X.mean(axis=0)) / X.std(axis=0))
            args["pre_standardized_X"] = True
        result, _ = call("pls3_fit", **args)
    scores, warnings = call("pls3_transform", model=result, X_new=X, Y_new=Y)
    assert warnings == []
    np.testing.assert_allclose(scores.x_scores, result.x_scores, rtol=0, atol=1e-11)
    np.testing.assert_allclose(scores.y_scores, result.y_scores, rtol=0, atol=1e-11)


@pytest.mark.parametrize("order", ["C", "F"])
def test_transform_of_many_blocks_matches_numpy(order):
    # Large enough that the new rows are standardised and multiplied in
    # several blocks (of rows for C order, of columns otherwise).
    X, Y = blocks(300, 600, 3, seed=16)
    model, _ = call("pls3_fit", X=X, Y=Y, k=2)
    X_new = np.asarray(X[::-1] + 0.5, order=order)
    scores, _ = call("pls3_transform", model=model, X_new=X_new, which="x_scores")
    want = ((X_new - model.X_mean) / model.X_scale) @ model.U
    np.testing.assert_allclose(scores.x_scores, want, rtol=1e-12, atol=1e-12)


def test_transform_which_and_model_forms(make_result):
    X, Y = blocks(20, 4, 3, seed=10)
    model, _ = call("pls3_fit", X=X, Y=Y, k=2)
    # Only the part asked for is read: a Y_new with NaN and the wrong width
    # is ignored for x_scores.
    bad_y = np.full((3, 7), np.nan)
    only_x, _ = call("pls3_transform", model=model, X_new=X[:3], Y_new=bad_y, which="x_scores")
    assert only_x.y_scores is None and only_x.x_scores.shape == (3, 2)
    both, _ = call("pls3_transform", model=model, X_new=X[:3], Y_new=Y[:3])
    np.testing.assert_array_equal(both.x_scores, only_x.x_scores)
    only_y, _ = call("pls3_transform", model=model, Y_new=Y[:3], which="y_scores")
    assert only_y.x_scores is None
    np.testing.assert_array_equal(only_y.y_scores, both.y_scores)
    no_rows, _ = call("pls3_transform", model=model, X_new=X[:0], which="x_scores")
    assert no_rows.x_scores.shape == (0, 2)

    # A plain dict without the nullable fields; X_mean is checked though only
    # Y scores are asked for (a record is checked whole).
    plain = {name: getattr(model, name) for name in FIELDS[:12]}
    scores, _ = call("pls3_transform", model=plain, Y_new=Y[:3], which="y_scores")
    np.testing.assert_array_equal(scores.y_scores, both.y_scores)
    raises_vexlor("shape_mismatch", "shape mismatch: model x_mean/x_scale have lengths 3/4, expected 4",
                  "pls3_transform", dict(model=dict(plain, X_mean=np.zeros(3)), Y_new=Y[:3],
                                         which="y_scores"))

    zero_model = dict(fields(model), U=np.zeros((4, 0)), V=np.zeros((3, 0)), k_used=0,
                      singular_values=np.zeros(0), x_scores=np.zeros((20, 0)),
                      y_scores=np.zeros((20, 0)))
    zero, _ = call("pls3_transform", model=zero_model, X_new=X, Y_new=Y)
    assert zero.x_scores.shape == (20, 0) and zero.y_scores.shape == (20, 0)


@pytest.mark.parametrize("field, shape", [("U", (0, 2**59)), ("x_scores", (0, 2**59)),
                                          ("V", (2**59, 0))])
def test_transform_reads_empty_fields_of_any_size_at_once(field, shape):
    X, Y = blocks(20, 4, 3, seed=11)
    model, _ = call("pls3_fit", X=X, Y=Y, k=2)
    record = dict(fields(model), **{field: np.empty(shape)})
    start = time.perf_counter()
    # Refused from the shapes alone, the scores of the training rows too.
    with pytest.raises(_vexlor.VexlorException) as info:
        call("pls3_transform", model=record, X_new=X, Y_new=Y)
    assert info.value.code == ("invalid_argument" if field == "x_scores" else "shape_mismatch")
    assert time.perf_counter() - start < 5.0


# ---------------------------------------------------------------- determinism


@pytest.mark.parametrize("name, extra", [("pls3_fit", {}),
                                         ("spls3_fit", {"keep_X": 10, "keep_Y": 20})])
def test_results_do_not_depend_on_the_limits(monkeypatch, name, extra):
    # n p q = 1,000,000: every product and decomposition runs 8-way.
    X, Y = blocks(200, 100, 50, seed=12)
    assert call(name, X=X, Y=Y, k=4, **extra)[0].k_used == 4
    assert_same_under_every_limit(monkeypatch,
                                  lambda: bits(fields(call(name, X=X, Y=Y, k=4, **extra)[0])))


# ---------------------------------------------------------------- errors


def error_cases():
    X, Y = blocks(12, 4, 3, seed=13)
    nan_x, nan_y = X.copy(), Y.copy()
    nan_x[5, 1] = np.inf
    nan_y[2, 2] = np.nan
    ones = np.ones(12)
    model, _ = call("pls3_fit", X=X, Y=Y, k=2)
    record = fields(model)
    huge = np.random.default_rng(14).normal(size=(12, 4)) * 1e200
    weights_text = ("invalid argument: observation weights are not implemented for pls3_fit; "
                    "pass weights=None. The weighted PLS3 path row-scales (X, Y) by \u221aw "
                    "before forming X'Y and is not implemented yet across the PLS2/PLS3 family.")
    spls3 = dict(X=X, Y=Y, k=1, keep_X=2, keep_Y=2)
    C = [
        # The wrappers.
        ("pls3_fit", dict(X=X, Y=Y[:, 0]), "invalid_argument",
         "Y must be 2-D, got 1-D. A single-column outcome is a PLS1 problem \u2014 use pls1_fit."),
        ("spls3_fit", dict(X=X, Y=Y, keep_X=1, keep_Y=1), "invalid_argument",
         "spls3_fit() missing required argument 'k'"),
        ("pls3_fit", dict(X=X, Y=Y, max_iter=5), "invalid_argument",
         "pls3_fit() got an unexpected argument 'max_iter'"),
        ("plssvd_fit", dict(X=X, Y=Y, verbose=True), "invalid_argument",
         "plssvd_fit() got an unexpected argument 'verbose'"),
        ("spls3_fit", dict(spls3, tol="x"), "invalid_argument", "tol must be a number, got the string \"x\""),
        # The sparse checks, before those of the preparation.
        ("spls3_fit", dict(spls3, keep_X=0, Y=Y[:5], weights=ones), "invalid_argument",
         "invalid argument: keep_X must be >= 1 (keep_X=0 would produce an empty component)"),
        ("spls3_fit", dict(spls3, keep_X=5, keep_Y=0), "invalid_argument",
         "invalid argument: keep_X=5 exceeds n_features=4"),
        ("spls3_fit", dict(spls3, keep_Y=0), "invalid_argument",
         "invalid argument: keep_Y must be >= 1 (keep_Y=0 would produce an empty component)"),
        ("spls3_fit", dict(spls3, keep_Y=4), "invalid_argument",
         "invalid argument: keep_Y=4 exceeds n_targets=3"),
        ("spls3_fit", dict(spls3, max_iter=0, tol=np.nan), "invalid_argument",
         "invalid argument: max_iter must be >= 1 when keep_X or keep_Y selects fewer than all "
         "columns (max_iter=0 would skip selection entirely)"),
        ("spls3_fit", dict(spls3, tol=-0.5), "invalid_argument",
         "invalid argument: tol must be finite and >= 0 when keep_X or keep_Y selects fewer than "
         "all columns (got tol=-0.5)"),
        ("spls3_fit", dict(spls3, tol=np.inf), "invalid_argument",
         "invalid argument: tol must be finite and >= 0 when keep_X or keep_Y selects fewer than "
         "all columns (got tol=inf)"),
        # The preparation.
        ("pls3_fit", dict(X=X, Y=Y[:5], weights=ones), "dimension_mismatch",
         "dimension mismatch: X has shape (12, 4), y has length 5"),
        ("pls3_fit", dict(X=nan_x, Y=Y, weights=ones), "invalid_argument", weights_text),
        ("spls3_fit", dict(spls3, weights=ones), "invalid_argument", weights_text),
        ("pls3_fit", dict(X=nan_x, Y=Y, k=0), "non_finite_input", "non-finite values in input"),
        ("spls3_fit", dict(spls3, Y=nan_y, k=9), "non_finite_input", "non-finite values in input"),
        ("pls3_fit", dict(X=X, Y=Y, k=0), "invalid_argument", "invalid argument: k must be >= 1"),
        ("pls3_fit", dict(X=X, Y=Y, k=4), "k_exceeds_max", "k=4 exceeds maximum 3"),
        ("pls3_fit", dict(X=X[:0], Y=Y[:0], k=2), "invalid_argument",
         "invalid argument: insufficient n: need n >= 1 (got n=0)"),
        # The decomposition of a cross-product that overflowed.
        ("pls3_fit", dict(X=huge, Y=huge[:, :3], k=2, pre_standardized_X=True,
                          pre_standardized_Y=True), "internal",
         "internal error: SVD of X'Y failed to converge in pls3_fit"),
        ("spls3_fit", dict(spls3, X=huge, Y=huge[:, :3], pre_standardized_X=True,
                           pre_standardized_Y=True), "internal",
         "internal error: SVD of the deflated X'Y failed in spls3_fit"),
        # Scores of new rows.
        ("pls3_transform", dict(model=record, X_new=X[:, 0]), "invalid_argument",
         "X_new must be 2-D, got 1-D"),
        ("pls3_transform", dict(model=record, X_new=X, which=3), "invalid_argument",
         "which must be a string, got 3"),
        ("pls3_transform", dict(model=record, X_new=X, extra=1), "invalid_argument",
         "pls3_transform() got an unexpected argument 'extra'"),
        ("pls3_transform", dict(model=np.ones((2, 2)), X_new=X), "invalid_argument",
         "model must be a PLS3Result, got a matrix"),
        ("pls3_transform", dict(model={k: v for k, v in record.items() if k != "V"}, X_new=X),
         "invalid_argument", "model is missing field 'V'"),
        ("pls3_transform", dict(model=dict(record, k_used=None), X_new=X), "invalid_argument",
         "model field 'k_used' is null"),
        ("plssvd_transform", dict(model=record, X_new=X, which="X_scores"), "invalid_args",
         "unknown which: X_scores; allowed: ['x_scores', 'y_scores', 'both']"),
        ("pls3_transform", dict(model=record, Y_new=Y), "invalid_argument",
         "invalid argument: which='both' requires X_new, which was not supplied"),
        ("pls3_transform", dict(model=record, which="x_scores"), "invalid_argument",
         "invalid argument: which='x_scores' requires X_new, which was not supplied"),
        ("pls3_transform", dict(model=record, X_new=X[:, :3]), "shape_mismatch",
         "shape mismatch: X_new has 3 columns, model was fit on 4"),
        ("pls3_transform", dict(model=dict(record, k_used=1), X_new=X), "shape_mismatch",
         "shape mismatch: model u_saliences has 2 columns, k_used is 1"),
        ("pls3_transform", dict(model=dict(record, X_scale=np.ones(2)), X_new=X),
         "shape_mismatch", "shape mismatch: model x_mean/x_scale have lengths 4/2, expected 4"),
        ("pls3_transform", dict(model=record, X_new=nan_x), "non_finite_input",
         "non-finite values in input"),
        ("pls3_transform", dict(model=record, X_new=X, which="y_scores"), "invalid_argument",
         "invalid argument: which='y_scores' requires Y_new, which was not supplied"),
        ("pls3_transform", dict(model=record, X_new=X, Y_new=Y[:, :2]), "shape_mismatch",
         "shape mismatch: Y_new has 2 columns, model was fit on 3"),
        ("pls3_transform", dict(model=dict(record, V=record["V"][:, :1]), X_new=X, Y_new=Y),
         "shape_mismatch", "shape mismatch: model v_saliences has 1 columns, k_used is 2"),
        ("pls3_transform", dict(model=dict(record, Y_mean=np.ones(1)), X_new=X, Y_new=Y),
         "shape_mismatch", "shape mismatch: model y_mean/y_scale have lengths 1/3, expected 3"),
        ("pls3_transform", dict(model=record, X_new=X, Y_new=nan_y), "non_finite_input",
         "non-finite values in input"),
    ]
    return C


def test_errors_in_check_order():
    for name, args, code, message in error_cases():
        raises_vexlor(code, message, name, args)


def test_a_pls1_model_is_not_a_two_block_model():
    X, Y = blocks(12, 4, 3, seed=15)
    pls1, _ = call("pls1_fit", X=X, y=Y[:, 0])
    raises_vexlor("invalid_argument", "model must be a PLS3Result, got a PLS1Result",
                  "pls3_transform", dict(model=pls1, X_new=X))
