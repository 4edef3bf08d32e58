"""preprocess, pls1_fit, spls1_fit and pls1_predict as a user calls them,
against NumPy and scikit-learn."""

import numpy as np
import pytest
from sklearn.cross_decomposition import PLSRegression

from conftest import call, raises_vexlor

RTOL = 1e-10


def weighted_moments(A, w):
    mean = np.average(A, axis=0, weights=w)
    scale = np.sqrt(np.average((A - mean) ** 2, axis=0, weights=w))
    return mean, scale


@pytest.mark.parametrize("weighted", [False, True])
def test_preprocess_matches_weighted_moments(data, weighted):
    X, y, w = data
    Y2 = np.column_stack([y, X[:, 1] * 3.0 - 1.0])
    weights = w if weighted else None
    wv = w if weighted else np.ones(len(y))
    result, warnings = call("preprocess", X=X, Y=y, weights=weights)
    assert warnings == []
    mean, scale = weighted_moments(X, wv)
    np.testing.assert_allclose(result.X_mean, mean, rtol=RTOL)
    np.testing.assert_allclose(result.X_scale, scale, rtol=RTOL)
    np.testing.assert_allclose(result.X_std, (X - mean) / scale, rtol=RTOL, atol=1e-12)
    ymean, yscale = weighted_moments(y, wv)
    assert result.Y_mean == pytest.approx(ymean, rel=RTOL)
    assert result.Y_scale == pytest.approx(yscale, rel=RTOL)
    np.testing.assert_allclose(result.Y_std, (y - ymean) / yscale, rtol=RTOL, atol=1e-12)
    if weighted:
        np.testing.assert_allclose(result.weights_normalized, w * len(w) / w.sum(), rtol=1e-14)
        assert result.n_eff == pytest.approx(w.sum() ** 2 / (w**2).sum(), rel=1e-14)
    else:
        assert result.weights_normalized is None and result.n_eff is None

    matrix_y, _ = call("preprocess", Y=Y2, weights=weights)
    mean2, scale2 = weighted_moments(Y2, wv)
    assert matrix_y.X_std is None and matrix_y.X_mean is None
    np.testing.assert_allclose(matrix_y.Y_mean, mean2, rtol=RTOL)
    np.testing.assert_allclose(matrix_y.Y_scale, scale2, rtol=RTOL)
    np.testing.assert_allclose(matrix_y.Y_std, (Y2 - mean2) / scale2, rtol=RTOL, atol=1e-12)


@pytest.mark.parametrize("k", [1, 2, 4])
def test_pls1_fit_matches_scikit_learn(data, k):
    X, y, _ = data
    result, _ = call("pls1_fit", X=X, y=y, k=k)
    ref = PLSRegression(n_components=k, scale=True).fit(X, y)
    np.testing.assert_allclose(result.beta, ref.coef_.ravel(), rtol=1e-8, atol=1e-12)
    # scikit-learn's intercept_ applies to centred X; in original units the
    # intercept is the prediction at X = 0.
    intercept = float(np.ravel(ref.intercept_)[0] - X.mean(axis=0) @ ref.coef_.ravel())
    assert result.intercept == pytest.approx(intercept, rel=1e-9)
    X_new = X[::3] + 0.1
    yhat, _ = call("pls1_predict", model=result, X_new=X_new)
    np.testing.assert_allclose(yhat, ref.predict(X_new).ravel(), rtol=1e-9)
    np.testing.assert_allclose(yhat, X_new @ result.beta + result.intercept, rtol=1e-12)
    # The components themselves, up to one sign per component (the reference
    # flips each weight vector to its own convention). Scores are on a scale
    # sqrt(n / (n - 1)) larger: population scales here, sample scales there.
    n = len(y)
    sign = np.sign(np.sum(result.W * ref.x_weights_, axis=0))
    np.testing.assert_allclose(result.W * sign, ref.x_weights_, rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(result.P * sign, ref.x_loadings_, rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(result.Q * sign, ref.y_loadings_.ravel(), rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(result.T * sign * np.sqrt((n - 1) / n), ref.x_scores_, rtol=1e-8,
                               atol=1e-12)


def layouts(X):
    """The same values as C-ordered, Fortran-ordered and strided arrays."""
    big = np.zeros((2 * X.shape[0], 2 * X.shape[1]))
    big[::2, ::2] = X
    reversed_rows = np.ascontiguousarray(X[::-1])[::-1]
    return {
        "C": np.ascontiguousarray(X),
        "F": np.asfortranarray(X),
        "strided": big[::2, ::2],
        "transposed": np.asfortranarray(X.T).T.copy(order="F")[:, :],
        "negative": reversed_rows,
        "readonly": np.frombuffer(np.ascontiguousarray(X).tobytes()).reshape(X.shape),
    }


def fit_numbers(result):
    return [result.T, result.P, result.W, result.Q, result.coef, result.beta, result.intercept]


@pytest.mark.parametrize("name, extra", [("pls1_fit", {"k": 3}), ("spls1_fit", {"k": 2, "keep": 4})])
def test_layouts_give_the_same_fit(data, name, extra):
    X, y, w = data
    reference, _ = call(name, X=X, y=y, weights=w, **extra)
    y_strided = np.repeat(y, 2)[::2]
    for label, Xl in layouts(X).items():
        for yl in (y, y_strided, y[::-1].copy()[::-1]):
            result, _ = call(name, X=Xl, y=yl, weights=w, **extra)
            for got, want in zip(fit_numbers(result), fit_numbers(reference)):
                np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-13, err_msg=label)


def test_integer_and_bool_arrays_are_taken_as_floats(data):
    X, y, _ = data
    Xi = np.round(X * 10).astype(np.int32)
    yi = np.round(y * 10).astype(np.int64)
    Xb = X > np.median(X, axis=0)
    for Xa, ya, k in [(Xi, yi, 2), (Xb, y, 2), (np.abs(Xi).astype(np.uint16), list(yi), 1)]:
        as_int, _ = call("pls1_fit", X=Xa, y=ya, k=k)
        as_float, _ = call("pls1_fit", X=Xa.astype(np.float64), y=np.asarray(ya, dtype=np.float64), k=k)
        for got, want in zip(fit_numbers(as_int), fit_numbers(as_float)):
            np.testing.assert_array_equal(got, want)
    pre_int, _ = call("preprocess", X=Xi, Y=yi)
    pre_float, _ = call("preprocess", X=Xi.astype(float), Y=yi.astype(float))
    np.testing.assert_array_equal(pre_int.X_std, pre_float.X_std)
    np.testing.assert_array_equal(pre_int.Y_std, pre_float.Y_std)
    # float32 and big-endian inputs are widened to native float64.
    f32, _ = call("preprocess", X=X.astype(np.float32))
    np.testing.assert_array_equal(f32.X_mean, call("preprocess", X=X.astype(np.float32).astype(float))[0].X_mean)
    be, _ = call("preprocess", X=X.astype(">f8"))
    np.testing.assert_array_equal(be.X_std, call("preprocess", X=X)[0].X_std)


def test_predict_layouts_and_model_forms(data):
    X, y, _ = data
    model, _ = call("pls1_fit", X=X, y=y, k=2)
    expected, _ = call("pls1_predict", model=model, X_new=X)
    for label, Xl in layouts(X).items():
        got, _ = call("pls1_predict", model=model, X_new=Xl)
        np.testing.assert_allclose(got, expected, rtol=1e-13, err_msg=label)
    as_dict = {name: getattr(model, name) for name in vars(model)}
    got, _ = call("pls1_predict", model=as_dict, X_new=X)
    np.testing.assert_array_equal(got, expected)
    single, _ = call("pls1_predict", model=model, X_new=X[:1])
    assert single.shape == (1,) and single[0] == pytest.approx(expected[0], rel=1e-13)
    none, _ = call("pls1_predict", model=model, X_new=X[:0])
    assert none.shape == (0,)


def test_spls1_fit_keeps_the_requested_columns(data):
    X, y, _ = data
    result, _ = call("spls1_fit", X=X, y=y, k=2, keep=3)
    assert result.keep == 3 and result.k_used == 2
    assert np.count_nonzero(result.W[:, 0]) == 3
    yhat, _ = call("pls1_predict", model=result, X_new=X)
    np.testing.assert_allclose(yhat, X @ result.beta + result.intercept, rtol=1e-12)


def test_weighted_fit_reports_its_weights(data):
    X, y, w = data
    result, _ = call("pls1_fit", X=X, y=y, k=2, weights=w)
    np.testing.assert_allclose(result.weights, w * len(w) / w.sum(), rtol=1e-14)
    assert result.n_eff == pytest.approx(w.sum() ** 2 / (w**2).sum(), rel=1e-14)


def test_errors_arrive_with_code_and_message(data):
    X, y, w = data
    n, p = X.shape
    X_nan = X.copy()
    X_nan[3, 2] = np.nan
    cases = [
        ("dimension_mismatch", f"dimension mismatch: X has shape ({n}, {p}), y has length {n - 1}",
         "pls1_fit", {"X": X, "y": y[:-1]}),
        ("dimension_mismatch", f"dimension mismatch: X has shape ({n}, {p}), y has length {n - 1}",
         "preprocess", {"X": X, "Y": y[:-1]}),
        ("non_finite_input", "non-finite values in input", "pls1_fit", {"X": X_nan, "y": y}),
        ("non_finite_input", "non-finite values in input", "preprocess", {"X": X_nan}),
        ("invalid_weights", "invalid weights: length_mismatch", "pls1_fit", {"X": X, "y": y, "weights": w[:-2]}),
        ("invalid_argument", "pls1_fit() got an unexpected argument 'alpha'", "pls1_fit", {"X": X, "alpha": 1}),
        ("invalid_argument", "pls1_fit() missing required argument 'y'", "pls1_fit", {"X": X}),
        ("invalid_argument", "pls1_fit() missing required argument 'y'", "pls1_fit", {"X": X, "y": None}),
        ("invalid_argument", "X must be 2-D, got 1-D", "pls1_fit", {"X": y, "y": y}),
        ("invalid_argument", "k must be a non-negative whole number, got 2.5", "pls1_fit", {"X": X, "y": y, "k": 2.5}),
        ("invalid_argument", "k_max and find_k_args apply only when k is 'optimal' or 'sequence'",
         "pls1_fit", {"X": X, "y": y, "k": 3, "k_max": 5}),
        ("invalid_argument", "X_new must be 2-D, got 1-D", "pls1_predict", {"model": {}, "X_new": y}),
        ("invalid_argument", "model must be a PLS1Result, got a matrix", "pls1_predict", {"model": X, "X_new": X}),
        ("invalid_argument", "Y must be a numeric vector, got the string \"abc\"", "preprocess", {"Y": "abc"}),
    ]
    for code, message, name, arguments in cases:
        raises_vexlor(code, message, name, arguments)


def test_predict_with_the_wrong_column_count(data):
    X, y, _ = data
    model, _ = call("pls1_fit", X=X, y=y)
    # In pls1_predict's own names: X_new against the model's coefficients.
    raises_vexlor("dimension_mismatch", "dimension mismatch: X_new has shape (5, 3), model field "
                  f"'beta' has length {X.shape[1]}", "pls1_predict", {"model": model, "X_new": X[:5, :3]})
