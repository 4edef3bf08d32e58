"""Model records edited by hand and handed back: every field of PLS1Result
(with its nested RotationSpec and selection record) and of PLS3Result, to
pls1_predict, rotate and pls3_transform. A record is checked whole, whether
the function reads a field or not, and a record that rotate returns has every
field of its kind; predict reads no more than its coefficients."""

import json
import time

import numpy as np
import pytest

import _vexlor
from conftest import MakeResult, bits, result_class

SCHEMAS = {t["name"]: t["fields"] for t in json.loads(_vexlor.registry_json())["result_types"]}


def as_dicts(name, **arguments):
    return _vexlor.call(name, arguments, lambda t, f: f)[0]


RNG = np.random.default_rng(7)
X = RNG.normal(size=(40, 6))
Y = X[:, :2] @ np.array([[1.0, 0.5], [0.2, -1.0]]) + RNG.normal(size=(40, 2))
W40 = RNG.uniform(0.5, 2.0, 40)
# Every optional field set: weights and a selection record (rotate), and a
# rotation (predict); keep_X, keep_Y, converged and n_iter (the transform).
SELECTION = as_dicts("pls1_fit", X=X, y=Y[:, 0], k="optimal", k_max=2, seed=1)["selection_result"]
SELECTED = dict(as_dicts("pls1_fit", X=X, y=Y[:, 0], k=2, weights=W40), selection_result=SELECTION)
ROTATED = as_dicts("rotate", model_or_W=SELECTED)
TWO_BLOCK = as_dicts("spls3_fit", X=X, Y=Y, k=2, keep_X=3, keep_Y=2)
MODELS = {"pls1_predict": ROTATED, "rotate": SELECTED, "pls3_transform": TWO_BLOCK}
TYPES = {"pls1_predict": "PLS1Result", "rotate": "PLS1Result", "pls3_transform": "PLS3Result"}


def run(name, model):
    arguments = {"pls1_predict": {"model": model, "X_new": X[:3]},
                 "rotate": {"model_or_W": model},
                 "pls3_transform": {"model": model, "X_new": X[:3], "Y_new": Y[:3]}}[name]
    return _vexlor.call(name, arguments, lambda t, f: f)[0]


def outcome(name, model):
    try:
        run(name, model)
    except _vexlor.VexlorException as e:
        return e.code, e.args[0]
    return "result"


def without(record, field):
    return {k: v for k, v in record.items() if k != field}


KIND_EDITS = [(name, f["name"], f["nullable"]) for name in MODELS
              for f in SCHEMAS[TYPES[name]]]


@pytest.mark.parametrize("name, field, nullable", KIND_EDITS,
                         ids=[f"{n}-{f}" for n, f, _ in KIND_EDITS])
def test_every_field_is_checked_for_presence_and_kind(name, field, nullable):
    model = MODELS[name]
    if nullable:
        assert outcome(name, without(model, field)) == "result"
        assert outcome(name, dict(model, **{field: None})) == "result"
    else:
        assert outcome(name, without(model, field)) == (
            "invalid_argument", f"model is missing field '{field}'")
        assert outcome(name, dict(model, **{field: None})) == (
            "invalid_argument", f"model field '{field}' is null")
    code, message = outcome(name, dict(model, **{field: "x"}))
    assert code == "invalid_argument"
    assert message.startswith(f"model field '{field}' must be ")
    assert message.endswith(', got the string "x"')


P, K = 6, 2
GIANT = 2**40
FIT_EDITS = [
    ("T", lambda m: m["T"][:, :1], "model field 'T' has 1 columns, W has 2"),
    ("P", lambda m: m["P"][:-1], "model field 'P' has 5 rows, W has 6 rows"),
    ("P", lambda m: m["P"][:, :1], "model field 'P' has 1 columns, W has 2"),
    ("Q", lambda m: m["Q"][:1], "model field 'Q' has length 1, W has 2"),
    ("coef", lambda m: m["coef"][:-1], "model field 'coef' has length 5, W has 6 rows"),
    ("beta", lambda m: np.broadcast_to(1.0, (GIANT,)),
     f"model field 'beta' has length {GIANT}, W has 6 rows"),
    ("k_used", lambda m: 10**6, "model field 'k_used' is 1000000, W has 2"),
    ("k_used", lambda m: 2.5, "model field 'k_used' must be a non-negative whole number, got 2.5"),
    ("weights", lambda m: m["weights"][:-1], "model field 'weights' has length 39, T has 40 rows"),
    ("weights", lambda m: True, "model field 'weights' must be a numeric vector, got true"),
    ("weights", lambda m: -1, "model field 'weights' has length 1, T has 40 rows"),
    ("weights", lambda m: [1], "model field 'weights' has length 1, T has 40 rows"),
    ("n_eff", lambda m: -1, "model field 'n_eff' must be \u2265 1, got -1"),
    ("n_eff", lambda m: 0.5, "model field 'n_eff' must be \u2265 1, got 0.5"),
    ("keep", lambda m: 0, "model field 'keep' must be \u2265 1, got 0"),
    ("keep", lambda m: P + 1, "model field 'keep' is 7, W has 6 rows"),
    ("pre_standardized", lambda m: 1, "model field 'pre_standardized' must be a bool, got 1"),
    ("selection_result", lambda m: result_class("PLS3Result", ["U"])(U=1),
     "model field 'selection_result' must be a FindKOptimalResult or FindKSequenceResult, "
     "got a PLS3Result"),
    ("selection_result", lambda m: dict(SELECTION, seed=-1),
     "model field 'selection_result.seed' must be a whole number in [0, 2^64), got -1"),
    ("selection_result", lambda m: without(SELECTION, "k_star"),
     "model is missing field 'selection_result.k_star'"),
]
# W and P of p + 1 rows beside a beta of p.
LONGER_W = ("W", lambda m: dict(m, W=np.vstack([m["W"], m["W"][:1]]),
                                P=np.vstack([m["P"], m["P"][:1]])),
            "model field 'coef' has length 6, W has 7 rows")
TRANSFORM_EDITS = [
    ("U", lambda m: m["U"][:, :1], "shape_mismatch",
     "shape mismatch: model u_saliences has 1 columns, k_used is 2"),
    ("X_scale", lambda m: m["X_scale"][:-1], "shape_mismatch",
     "shape mismatch: model x_mean/x_scale have lengths 6/5, expected 6"),
    ("V", lambda m: m["V"][:, :1], "shape_mismatch",
     "shape mismatch: model v_saliences has 1 columns, k_used is 2"),
    ("Y_mean", lambda m: m["Y_mean"][:1], "shape_mismatch",
     "shape mismatch: model y_mean/y_scale have lengths 1/2, expected 2"),
    ("singular_values", lambda m: m["singular_values"][:1], "invalid_argument",
     "model field 'singular_values' has length 1, U has 2"),
    ("x_scores", lambda m: m["x_scores"][:, :1], "invalid_argument",
     "model field 'x_scores' has 1 columns, U has 2"),
    ("y_scores", lambda m: m["y_scores"][:-1], "invalid_argument",
     "model field 'y_scores' has 39 rows, x_scores has 40 rows"),
    ("keep_X", lambda m: 0, "invalid_argument", "model field 'keep_X' must be \u2265 1, got 0"),
    ("keep_Y", lambda m: 3, "invalid_argument", "model field 'keep_Y' is 3, V has 2 rows"),
    ("converged", lambda m: [True], "invalid_argument",
     "model field 'converged' has length 1, U has 2"),
    ("converged", lambda m: {"a": 1}, "invalid_argument",
     "model field 'converged' must be a logical vector, got a record"),
    ("converged", lambda m: [1.5, 2.5], "invalid_argument",
     "model field 'converged' must be a logical vector, got a list"),
    ("n_iter", lambda m: [3], "invalid_argument", "model field 'n_iter' has length 1, U has 2"),
    ("n_iter", lambda m: ["x", "y"], "invalid_argument",
     "model field 'n_iter' must be an integer vector, got a list"),
]
SHAPE_CASES = (
    [(fn, field, edit, "invalid_argument", message)
     for fn in ("pls1_predict", "rotate") for field, edit, message in FIT_EDITS + [LONGER_W]]
    + [("pls1_predict", "rotation_spec", lambda m: dict(m["rotation_spec"], R=np.eye(3)),
        "invalid_argument", "model field 'rotation_spec.R' has 3 rows, W has 2")]
    + [("pls3_transform", field, edit, code, message)
       for field, edit, code, message in TRANSFORM_EDITS])


@pytest.mark.parametrize("name, field, edit, code, message", SHAPE_CASES,
                         ids=[f"{c[0]}-{c[1]}-{i}" for i, c in enumerate(SHAPE_CASES)])
def test_fields_that_disagree_are_refused(name, field, edit, code, message):
    model = MODELS[name]
    edited = edit(model)
    record = edited if field == "W" else dict(model, **{field: edited})
    assert outcome(name, record) == (code, message)


def test_a_short_scale_is_named_before_later_faults():
    record = dict(TWO_BLOCK, X_scale=TWO_BLOCK["X_scale"][:-1],
                  singular_values=TWO_BLOCK["singular_values"][:1])
    assert outcome("pls3_transform", record) == (
        "shape_mismatch", "shape mismatch: model x_mean/x_scale have lengths 6/5, expected 6")


def fit_with(k, **arguments):
    return as_dicts("pls1_fit", X=X, y=Y[:, 0], k=k, k_max=3, **arguments)


@pytest.mark.parametrize("k", ["optimal", "sequence"])
def test_fits_that_chose_k_go_back_in(k):
    # A seed of 0, and the records as plain dicts (an untyped selection record
    # is read as the type whose fields it has, the second as the first).
    model = fit_with(k, seed=0)
    assert model["selection_result"]["seed"] == 0
    assert outcome("pls1_predict", model) == "result"
    rotated = run("rotate", model)
    assert bits(rotated["selection_result"]) == bits(model["selection_result"])
    assert outcome("pls1_predict", rotated) == "result"


SEQUENCE = fit_with("sequence", seed=3)
OPTIMAL = fit_with("optimal", seed=3)
SELECTION_VALUES = [
    (SEQUENCE, "n_eff", -5.0, "invalid_argument",
     "model field 'selection_result.n_eff' must be \u2265 1, got -5"),
    (SEQUENCE, "n_eff", 0.5, "invalid_argument",
     "model field 'selection_result.n_eff' must be \u2265 1, got 0.5"),
    (OPTIMAL, "n_eff", float("nan"), "non_finite_input", "non-finite values in input"),
    (SEQUENCE, "alpha", float("inf"), "invalid_argument",
     "model field 'selection_result.alpha' must be in (0, 1), got inf"),
    (SEQUENCE, "alpha", 1.0, "invalid_argument",
     "model field 'selection_result.alpha' must be in (0, 1), got 1"),
    (SEQUENCE, "test_method", "zzz", "invalid_argument",
     "model field 'selection_result.test_method' must be a test method, got the string \"zzz\""),
    (OPTIMAL, "selector", "zzz", "invalid_argument",
     "model field 'selection_result.selector' must be a selector, got the string \"zzz\""),
    (OPTIMAL, "diagnostic", "zzz", "invalid_argument",
     "model field 'selection_result.diagnostic' must be a test method, got the string \"zzz\""),
] + [
    (SEQUENCE, "pvalues", pvalues, "invalid_argument",
     "model field 'selection_result.pvalues' must be p-values in [0, 1] (NaN only for a "
     "component not tested), got a vector")
    for pvalues in (np.full(3, np.nan), np.array([0.01, 1.5, 0.2]), np.array([0.01, -0.1, 0.2]),
                    np.array([0.01, np.inf, np.nan]))
]


@pytest.mark.parametrize("model, field, value, code, message", SELECTION_VALUES,
                         ids=[f"{c[1]}-{i}" for i, c in enumerate(SELECTION_VALUES)])
def test_selection_records_are_checked_for_their_values(model, field, value, code, message):
    record = dict(model, selection_result=dict(model["selection_result"], **{field: value}))
    for name in ("pls1_predict", "rotate"):
        assert outcome(name, record) == (code, message)


def test_rotate_returns_the_selection_record_of_its_schema():
    selection = dict(SEQUENCE["selection_result"], extra=1)
    rotated = run("rotate", dict(SEQUENCE, selection_result=selection))
    assert list(rotated["selection_result"]) == [f["name"] for f in SCHEMAS["FindKSequenceResult"]]


def kind_of(value, schema_type):
    """Whether a returned field is of its schema type."""
    checks = {"mat": lambda v: isinstance(v, np.ndarray) and v.ndim == 2,
              "vec": lambda v: isinstance(v, np.ndarray) and v.ndim == 1,
              "f64": lambda v: type(v) is float, "i64": lambda v: type(v) is int,
              "bool": lambda v: type(v) is bool}
    if schema_type.startswith("record:"):
        return isinstance(value, dict)
    return checks[schema_type](value)


def test_rotate_returns_every_field_of_its_kind():
    # Accepted in other forms (a count as a whole float, weights as integers,
    # an integer intercept), given back in the schema's.
    given = dict(SELECTED, k_used=2.0, intercept=1, weights=[1] * 40, n_eff=40, keep=3, extra="x")
    rotated = run("rotate", given)
    assert list(rotated) == [f["name"] for f in SCHEMAS["PLS1Result"]]
    for f in SCHEMAS["PLS1Result"]:
        assert kind_of(rotated[f["name"]], f["type"]), f["name"]
    assert rotated["weights"].tolist() == [1.0] * 40 and rotated["k_used"] == 2
    # Weights are read where they are returned: a negative one is refused.
    assert outcome("rotate", dict(SELECTED, weights=-SELECTED["weights"])) == (
        "invalid_argument", f"model field 'weights' must be \u2265 0, got {float(-SELECTED['weights'][0])!r}")


def test_predict_reads_only_the_coefficients():
    # Scores of 2^40 rows, all NaN, that no memory could hold: a read or a
    # copy of them would fail; predict gives the same bits at once.
    model = dict(ROTATED, weights=None, T=np.broadcast_to(np.nan, (GIANT, K)))
    start = time.process_time()
    got = run("pls1_predict", model)
    assert time.process_time() - start < 0.5
    assert bits(got) == bits(run("pls1_predict", ROTATED))
    # The loadings and weights are not read either.
    nan_p = dict(model, P=np.full((P, K), np.nan), W=np.full((P, K), np.inf))
    assert bits(run("pls1_predict", nan_p)) == bits(got)
    # Only predict: rotate reads and returns them.
    assert outcome("rotate", dict(SELECTED, P=np.full((P, K), np.nan))) == (
        "non_finite_input", "non-finite values in input")


def test_a_dataclass_record_is_checked_as_a_dict_is():
    record = _vexlor.call("pls1_fit", {"X": X, "y": Y[:, 0], "k": 2}, MakeResult())[0]
    record.k_used = 3
    with pytest.raises(_vexlor.VexlorException) as info:
        _vexlor.call("pls1_predict", {"model": record, "X_new": X[:2]}, MakeResult())
    assert info.value.args == ("model field 'k_used' is 3, W has 2",)
