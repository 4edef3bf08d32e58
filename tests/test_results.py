"""Conversion of results: arrays over the core's buffers, make_result, warnings
and the errors raised as VexlorException."""

import gc
import weakref

import numpy as np
import pytest

import _vexlor
from conftest import call, raises_vexlor, schema_fields


def assert_result_array(a, shape):
    assert type(a) is np.ndarray
    assert a.dtype == np.float64 and a.dtype.isnative
    assert a.shape == shape
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.aligned
    assert not a.flags.owndata
    assert type(a.base).__name__ == "ResultBuffer"


def test_pls1_fit_result_record(data, make_result):
    X, y, _ = data
    result, warnings = call("pls1_fit", make_result, X=X, y=y, k=3)
    assert warnings == []
    assert make_result.calls == [("PLS1Result", schema_fields("PLS1Result"))]
    n, p = X.shape
    for name, shape in [("T", (n, 3)), ("P", (p, 3)), ("W", (p, 3)), ("Q", (3,)), ("coef", (p,)), ("beta", (p,))]:
        assert_result_array(getattr(result, name), shape)
    assert type(result.intercept) is float
    assert type(result.k_used) is int and result.k_used == 3
    assert result.pre_standardized is False
    assert result.weights is None and result.keep is None
    assert result.rotation_spec is None and result.selection_result is None
    assert result.n_eff == float(n)


def test_pls1_predict_returns_a_bare_array(data, make_result):
    X, y, _ = data
    model, _ = call("pls1_fit", make_result, X=X, y=y, k=2)
    make_result.calls.clear()
    yhat, warnings = call("pls1_predict", make_result, model=model, X_new=X[:7])
    assert warnings == [] and make_result.calls == []
    assert_result_array(yhat, (7,))


def test_result_buffers_are_freed_with_their_arrays(data):
    X, y, _ = data
    result, _ = call("pls1_fit", X=X, y=y, k=2)
    yhat, _ = call("pls1_predict", model=result, X_new=X)
    freed = []
    for a in (result.T, result.beta, yhat):
        weakref.finalize(a.base, freed.append, a.shape)
    del result, yhat, a
    gc.collect()
    assert sorted(freed) == sorted([(X.shape[0], 2), (X.shape[1],), (X.shape[0],)])


def test_result_arrays_are_independent_of_the_arguments(data):
    X, y, _ = data
    Xc = X.copy()
    result, _ = call("preprocess", X=Xc, Y=y)
    result.X_std[:] = 0.0
    result.Y_std[:] = 0.0
    np.testing.assert_array_equal(Xc, X)
    again, _ = call("preprocess", X=Xc, Y=y)
    assert np.all(again.X_std != 0.0)


def test_empty_result_matrix_keeps_its_shape():
    # A constant y leaves nothing to fit: no component, a T with no columns.
    X = np.arange(12.0).reshape(4, 3) ** 2
    result, _ = call("pls1_fit", X=X, y=np.full(4, 3.0), k=2)
    assert result.k_used == 0
    assert result.T.shape == (4, 0)
    assert result.T.flags.c_contiguous


def test_result_matrix_spanning_several_blocks_keeps_every_element():
    # Ragged in both directions, so partial blocks of the row-major copy show.
    X = np.random.default_rng(7).normal(size=(70, 45))
    result, _ = call("preprocess", X=X)
    assert_result_array(result.X_std, X.shape)
    expected = (X - X.mean(axis=0)) / X.std(axis=0)
    np.testing.assert_allclose(result.X_std, expected, rtol=1e-10, atol=1e-12)


def test_make_result_exception_passes_through(data):
    X, y, _ = data
    seen = []

    def failing(type_name, fields):
        seen.append(type_name)
        raise ValueError("make_result refused")

    with pytest.raises(ValueError) as info:
        _vexlor.call("pls1_fit", {"X": X, "y": y}, failing)
    assert str(info.value) == "make_result refused"
    assert seen == ["PLS1Result"]


def test_make_result_not_callable(data):
    X, y, _ = data
    with pytest.raises(TypeError) as info:
        _vexlor.call("pls1_fit", {"X": X, "y": y}, None)
    assert str(info.value) == "'NoneType' object is not callable"


def test_make_result_gets_two_positional_arguments_and_its_value_is_used(data):
    X, y, _ = data
    received = []

    def make(*args, **kwargs):
        received.append((args, kwargs))
        return "anything"

    result, warnings = _vexlor.call("spls1_fit", {"X": X, "y": y, "k": 1, "keep": 2}, make)
    assert result == "anything" and warnings == []
    (args, kwargs), = received
    assert kwargs == {}
    assert args[0] == "PLS1Result" and type(args[1]) is dict
    assert list(args[1]) == schema_fields("PLS1Result")
    assert args[1]["keep"] == 2


def test_error_details_become_attributes(data):
    X, y, _ = data
    e = raises_vexlor("invalid_weights", "invalid weights: all_zero", "preprocess",
                      {"X": X, "weights": np.zeros(X.shape[0])})
    assert vars(e) == {"code": "invalid_weights", "reason": "all_zero"}
    e = raises_vexlor("invalid_weights", "invalid weights: negative", "pls1_fit",
                      {"X": X, "y": y, "weights": -np.ones(X.shape[0])})
    assert e.reason == "negative"
    e = raises_vexlor("invalid_argument", "unknown function 'nope'", "nope", {})
    assert vars(e) == {"code": "invalid_argument"}
    assert isinstance(e, Exception) and str(e) == "unknown function 'nope'"
