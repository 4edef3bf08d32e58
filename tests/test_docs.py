"""docs/functions.md: its examples run as written, it documents every function, argument
and result field of the registry, and its claims about bits hold (layouts, rows of weight
0, the permutation null's reference fit)."""

import json
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import _vexlor

GUIDE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "functions.md"


def guide_text():
    return GUIDE.read_text(encoding="utf-8")


def test_guide_examples_run_as_written(tmp_path):
    # The blocks form one session, in order, in a fresh interpreter and an empty folder.
    blocks = re.findall(r"^```python\n(.*?)^```$", guide_text(), re.S | re.M)
    run = subprocess.run([sys.executable, "-c", "\n".join(blocks)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    # A nested record (the selection of k='optimal') went back into pls1_predict.
    assert "FindKOptimalResult" in out
    assert "invalid_argument | invalid argument: n_boot must be ≥ 100, got 50" in out


def sections():
    """Heading line -> its text, for every ### section."""
    parts = re.split(r"^### ", guide_text(), flags=re.M)[1:]
    return {part.split("\n", 1)[0]: part for part in parts}


def test_guide_covers_every_function_argument_and_field():
    registry = json.loads(_vexlor.registry_json())
    by_heading = sections()
    for function in registry["functions"]:
        name = function["name"]
        owning = [text for heading, text in by_heading.items() if f"`{name}`" in heading]
        assert len(owning) == 1, f"{name}: {len(owning)} sections"
        for param in function["params"]:
            assert f"`{param['name']}`" in owning[0], f"{name}: argument {param['name']}"
    text = guide_text()
    for result_type in registry["result_types"]:
        assert f"`{result_type['name']}`" in text, result_type["name"]
        for field in result_type["fields"]:
            assert f"`{field['name']}`" in text, f"{result_type['name']}.{field['name']}"


# The guide's claims about bits, pinned on small data: what holds for the same layout,
# what a conversion keeps, and how pls1_perm_null's beta_ref relates to pls1_fit.

def _result(name, **arguments):
    return _vexlor.call(name, arguments, lambda t, f: f)[0]


def _fields(name, X, y, **arguments):
    """The numeric fields of a result (dicts of scores as lists of their values)."""
    numeric = {}
    for key, value in _result(name, X=X, y=y, **arguments).items():
        if isinstance(value, dict):
            value = list(value.values())
        if isinstance(value, (float, list, np.ndarray)):
            numeric[key] = np.asarray(value, float)
    return numeric


def _bits(result):
    return {key: value.tobytes() for key, value in result.items()}


LAYOUT_CALLS = [("pls1_fit", dict(k=3)), ("spls1_fit", dict(k=2, keep=3)),
                ("pls1_find_k_optimal", dict(k_max=3, seed=1))]


@pytest.mark.parametrize("name, arguments", LAYOUT_CALLS, ids=[c[0] for c in LAYOUT_CALLS])
def test_layouts_share_bits_as_the_guide_says(name, arguments):
    # Fortran order and strided views (copied into Fortran order) give one set of bits, C
    # order may give another within rounding; a float32 X gives the bits of its float64
    # values in its own order.
    rng = np.random.default_rng(21)
    X = rng.normal(size=(60, 7)) * rng.uniform(0.5, 3.0, 7) + rng.uniform(-4, 4, 7)
    y = X[:, 0] - 0.5 * X[:, 3] + rng.normal(size=60)
    X = X.astype(np.float32).astype(float)
    c = _fields(name, np.ascontiguousarray(X), y, **arguments)
    f = _fields(name, np.asfortranarray(X), y, **arguments)
    for other in (np.repeat(X, 2, axis=0)[::2], np.repeat(X, 2, axis=1)[:, ::2]):
        assert _bits(_fields(name, other, y, **arguments)) == _bits(f)
    assert _bits(_fields(name, np.ascontiguousarray(X.astype(np.float32)), y, **arguments)) == _bits(c)
    assert _bits(_fields(name, np.asfortranarray(X.astype(np.float32)), y, **arguments)) == _bits(f)
    for key in c:
        assert np.allclose(f[key], c[key], rtol=1e-12, atol=1e-12 * np.max(np.abs(c[key]))), key


@pytest.mark.parametrize("order", ["C", "F"])
def test_rows_of_weight_zero_leave_the_bits_of_fits_and_routes(order):
    rng = np.random.default_rng(22)
    X = rng.normal(size=(45, 6)) + rng.uniform(-3, 3, 6)
    y = X[:, 1] + rng.normal(size=45)
    w = rng.uniform(0.5, 2.0, 45)
    zero = np.arange(45) % 5 == 0
    w[zero] = 0.0
    lay = np.ascontiguousarray if order == "C" else np.asfortranarray
    for name, arguments in [("pls1_fit", dict(k=3)), ("spls1_fit", dict(k=2, keep=3)),
                            ("pls1_find_k_optimal", dict(k_max=3, selector="bic", seed=1)),
                            ("pls1_confirmatory_test", dict(test_method="score", seed=1)),
                            ("pls1_confirmatory_test", dict(test_method="e", seed=1))]:
        got = _fields(name, lay(X), y, weights=w, **arguments)
        alone = _fields(name, lay(X[~zero]), y[~zero], weights=w[~zero], **arguments)
        for key in ("T", "weights"):  # one entry per row
            got.pop(key, None)
            alone.pop(key, None)
        assert _bits(got) == _bits(alone), name


@pytest.mark.parametrize("weighted", [False, True])
def test_perm_null_beta_ref_is_the_fit_of_the_standardised_data(weighted):
    rng = np.random.default_rng(23)
    X = rng.normal(size=(50, 8)) * rng.uniform(0.5, 3.0, 8) + rng.uniform(-4, 4, 8)
    y = X[:, 2] + rng.normal(size=50)
    w = rng.uniform(0.5, 2.0, 50) if weighted else None
    ref = _result("pls1_perm_null", X=X, y=y, k=2, n_perm=100, seed=1, weights=w)["beta_ref"]
    std = _result("preprocess", X=X, Y=y, weights=w)
    recipe = _result("pls1_fit", X=np.asfortranarray(std["X_std"]), y=std["Y_std"], k=2,
                    pre_standardized=True, weights=std["weights_normalized"])["coef"]
    assert recipe.tobytes() == ref.tobytes()
    # pls1_fit itself rounds otherwise, within a few units in the last place.
    coef = _result("pls1_fit", X=X, y=y, k=2, weights=w)["coef"]
    assert np.allclose(coef, ref, rtol=0, atol=1e-13 * np.max(np.abs(ref)))
