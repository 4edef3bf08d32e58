"""pls1_perm_null and pls1_perm_alpha as a user calls them, against
scikit-learn's PLS fits of permuted responses and NumPy's closed form."""

import numpy as np
import pytest
from sklearn.cross_decomposition import PLSRegression

from conftest import BEYOND_MEMORY, assert_same_under_every_limit, bits, call, raises_vexlor

PERM_NULL_FIELDS = ["n_perm", "k", "seed", "beta_ref", "beta_perm_mean", "beta_perm_sd",
                    "beta_perm_z", "beta_perm_matrix", "n_eff"]


def standardize(a):
    """Population scale, as every fit of the module."""
    return (a - a.mean(axis=0)) / a.std(axis=0)


def permutations_of(n, seed, n_perm):
    """The permutations of a seeded run, read back from the run itself: with
    X = I pre-standardised and k = 1 the coefficients are the permuted
    response, and the permutations depend on n and the seed alone."""
    y = np.arange(1.0, n + 1.0)
    result, _ = call("pls1_perm_null", X=np.eye(n), y=y, k=1, n_perm=n_perm, seed=seed,
                     pre_standardized=True, return_perm_matrix=True)
    rows = result.beta_perm_matrix
    perms = np.rint(rows).astype(int) - 1
    np.testing.assert_allclose(rows, perms + 1.0, atol=1e-9)
    assert all(sorted(p) == list(range(n)) for p in perms)
    return perms


def sklearn_standardized_coef(X, y, k):
    """scikit-learn's coefficients brought to the standardised scale."""
    coef = PLSRegression(n_components=k, scale=True).fit(X, y).coef_.ravel()
    return coef * X.std(axis=0) / y.std()


@pytest.mark.parametrize("k", [1, 2])
def test_perm_matrix_rows_are_scikit_learn_fits_of_the_permuted_responses(data, k):
    X, y, _ = data
    X, y = X[:40], y[:40]
    seed = 31337
    # 40 x 8 with 100 permutations runs on the explicit route.
    result, warnings = call("pls1_perm_null", X=X, y=y, k=k, n_perm=100, seed=seed,
                            return_perm_matrix=True)
    assert warnings == []
    np.testing.assert_allclose(result.beta_ref, sklearn_standardized_coef(X, y, k), rtol=1e-8)
    perms = permutations_of(len(y), seed, 100)
    for b in (0, 1, 50, 99):
        np.testing.assert_allclose(result.beta_perm_matrix[b],
                                   sklearn_standardized_coef(X, y[perms[b]], k), rtol=1e-8,
                                   atol=1e-12, err_msg=f"row {b}")
    rows = result.beta_perm_matrix
    np.testing.assert_allclose(result.beta_perm_mean, rows.mean(axis=0), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(result.beta_perm_sd, rows.std(axis=0, ddof=1), rtol=1e-12)
    np.testing.assert_allclose(result.beta_perm_z, result.beta_ref / result.beta_perm_sd,
                               rtol=1e-12)


def test_perm_null_record(data, make_result):
    X, y, w = data
    result, _ = call("pls1_perm_null", make_result, X=X, y=y, k=2, weights=w, seed=7)
    assert make_result.calls[-1][0] == "PermNullResult"
    assert make_result.calls[-1][1] == PERM_NULL_FIELDS
    assert result.n_perm == 1000 and result.k == 2 and result.seed == 7
    assert result.beta_perm_matrix is None
    assert result.n_eff == pytest.approx(w.sum() ** 2 / (w**2).sum(), rel=1e-14)
    for name in ("beta_ref", "beta_perm_mean", "beta_perm_sd", "beta_perm_z"):
        value = getattr(result, name)
        assert value.dtype == np.float64 and value.shape == (X.shape[1],)

    with_matrix, _ = call("pls1_perm_null", X=X, y=y, k=2, weights=w, seed=7, n_perm=None,
                          return_perm_matrix=True)
    table = with_matrix.beta_perm_matrix
    assert table.shape == (1000, X.shape[1]) and table.dtype == np.float64
    assert table.flags.c_contiguous
    for name in PERM_NULL_FIELDS[3:7]:
        np.testing.assert_array_equal(getattr(with_matrix, name), getattr(result, name))


def test_seed_is_echoed_and_a_drawn_seed_reproduces_the_run(data):
    X, y, _ = data
    first, _ = call("pls1_perm_null", X=X, y=y, k=1, n_perm=100, return_perm_matrix=True)
    again, _ = call("pls1_perm_null", X=X, y=y, k=1, n_perm=100, return_perm_matrix=True,
                    seed=first.seed)
    assert again.seed == first.seed
    np.testing.assert_array_equal(again.beta_perm_matrix, first.beta_perm_matrix)
    big, _ = call("pls1_perm_null", X=X, y=y, k=1, n_perm=100, seed=str(2**64 - 1))
    assert big.seed == 2**64 - 1


@pytest.mark.parametrize("n, p, n_perm", [(30, 200, 100), (400, 100, 1000)],
                         ids=["dual", "gram"])
def test_same_record_under_every_limit(monkeypatch, n, p, n_perm):
    rng = np.random.default_rng(n)
    X = rng.normal(size=(n, p))
    y = X[:, :3].sum(axis=1) + rng.normal(size=n)
    assert_same_under_every_limit(monkeypatch, lambda: bits(call(
        "pls1_perm_null", X=X, y=y, k=1, n_perm=n_perm, seed=5, return_perm_matrix=True)[0]))


# (n, p, k, n_perm) on the explicit, the dual and the Gram route.
ROUTE_CASES = [(40, 6, 2, 100), (30, 80, 1, 200), (300, 40, 2, 2000)]


@pytest.mark.parametrize("n, p, k, n_perm", ROUTE_CASES)
def test_z_does_not_move_with_the_scale_of_pre_standardized_data(n, p, k, n_perm):
    rng = np.random.default_rng(n + p)
    latent = rng.normal(size=n)
    X = np.outer(latent, rng.normal(size=p)) + rng.normal(size=(n, p))
    Xs, ys = standardize(X), standardize(latent + rng.normal(size=n))

    def z(cx, cy):
        return call("pls1_perm_null", X=Xs * cx, y=ys * cy, k=k, n_perm=n_perm, seed=5,
                    pre_standardized=True)[0].beta_perm_z

    reference = z(1.0, 1.0)
    assert np.isfinite(reference).all()
    for cx, cy in [(2.0**-20, 1.0), (2.0**24, 1.0), (2.0**80, 2.0**-40), (1.0, 2.0**50)]:
        np.testing.assert_array_equal(z(cx, cy), reference, err_msg=f"X * {cx}, y * {cy}")
    np.testing.assert_allclose(z(1e7, 1.0), reference, rtol=1e-12)


def test_perm_null_errors(data):
    X, y, _ = data
    raises_vexlor("invalid_argument", "invalid argument: n_perm must be \u2265 100, got 99",
                  "pls1_perm_null", {"X": X, "y": y[:5], "k": 0, "n_perm": 99})
    raises_vexlor("invalid_argument", "n_perm must be a non-negative whole number, got -1",
                  "pls1_perm_null", {"X": X, "y": y, "k": 1, "n_perm": -1})
    raises_vexlor("k_exceeds_max", "k=9 exceeds maximum 8",
                  "pls1_perm_null", {"X": X, "y": y, "k": 9})
    raises_vexlor("invalid_argument",
                  "pls1_perm_null() missing required argument 'k'",
                  "pls1_perm_null", {"X": X, "y": y})


def test_a_table_beyond_memory_is_refused_naming_n_perm(data):
    X, y, _ = data
    raises_vexlor("invalid_argument", f"invalid argument: n_perm={2**62} {BEYOND_MEMORY}",
                  "pls1_perm_null", {"X": X, "y": y, "k": 1, "n_perm": 2**62})
    # Representable, but no memory holds a sub-seed and a row of 8 coefficients for each of
    # 2^45 permutations: 72 * 2^45 bytes, 2.25 PiB (to one decimal, the tie to even).
    raises_vexlor("invalid_argument",
                  f"invalid argument: n_perm={2**45} needs 2.2 PiB of memory for its tables, "
                  "which cannot be had",
                  "pls1_perm_null", {"X": X[:30], "y": y[:30], "k": 1, "n_perm": 2**45})


def test_perm_alpha_matches_the_one_component_closed_form(make_result):
    rng = np.random.default_rng(3)
    n, p, m = 25, 60, 7
    Xs = standardize(rng.normal(size=(n, p)) + rng.normal(size=p))
    K = Xs @ Xs.T
    Y = rng.normal(size=(n, m)) + Xs[:, :1]
    result, warnings = call("pls1_perm_alpha", make_result, gram=K, Y=Y, n_features=p)
    assert warnings == []
    assert make_result.calls[-1] == ("PermAlphaResult",
                                     ["alpha", "k_used", "resolved", "k", "n_features"])
    assert result.k == 1 and result.n_features == p
    assert result.k_used == [1] * m and result.resolved == [True] * m
    for j in range(m):
        ys = standardize(Y[:, j])
        expected = ys * (ys @ K @ ys) / (ys @ K @ K @ ys)
        np.testing.assert_allclose(result.alpha[:, j], expected, rtol=1e-10, err_msg=f"column {j}")
    # The coefficients X'alpha are the one-component PLS1 fit.
    np.testing.assert_allclose(Xs.T @ result.alpha[:, 0],
                               sklearn_standardized_coef(Xs, Y[:, 0], 1), rtol=1e-8)


def test_perm_alpha_arguments():
    g = np.array([[1.0, -1.0], [-1.0, 1.0]])
    Y = np.array([[1.0, 0.0], [2.0, 0.0]])
    result, _ = call("pls1_perm_alpha", gram=g, Y=Y, n_features=2**53)
    # Accepted; but at p = 2^53 the rounding floor of the fit exceeds any score.
    assert result.n_features == 2**53 and result.k_used == [0, 0]
    assert result.resolved == [False, True]
    assert result.alpha.shape == (2, 2)
    raises_vexlor("invalid_argument",
                  "invalid argument: n_features must be <= 9007199254740992, got 9007199254740993",
                  "pls1_perm_alpha", {"gram": g, "Y": Y, "n_features": 2**53 + 1})
    raises_vexlor("invalid_argument", "invalid argument: pls1_perm_alpha supports k = 1 only, got k = 2",
                  "pls1_perm_alpha", {"gram": g, "Y": Y, "k": 2, "n_features": 1})
    raises_vexlor("invalid_argument", "Y must be 2-D, got 1-D",
                  "pls1_perm_alpha", {"gram": g, "Y": Y[:, 0], "n_features": 1})
    raises_vexlor("invalid_input",
                  "invalid input: row 0 of gram sums to 2, more than rounding allows "
                  "(0.0000000035527261132983767): gram must be the Gram matrix of centred columns",
                  "pls1_perm_alpha", {"gram": np.ones((2, 2)), "Y": Y, "n_features": 1})
