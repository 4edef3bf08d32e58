"""pls1_confirmatory_test with test_method='raw_perm' through `call`: the observed statistic
against scikit-learn on the folds of the seed's shuffle, on each evaluation path; the
record; the same bits under every thread limit and memory budget; a golden seeded result."""

import numpy as np
import pytest
from sklearn.cross_decomposition import PLSRegression

from conftest import assert_same_under_every_limit, call, reference_permutations

FN = "pls1_confirmatory_test"
SHUFFLES = reference_permutations()  # the route's row shuffle is the seed's first permutation


def folds_of(order, v):
    """Consecutive parts of the order, the first n mod v of them one row longer."""
    base, extra = divmod(len(order), v)
    bounds = np.cumsum([0] + [base + (i < extra) for i in range(v)])
    return [order[bounds[i]:bounds[i + 1]] for i in range(v)]


def dataset(n, p, seed, signal=0.4):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p) + rng.normal(size=p)
    y = signal * X[:, 0] - 0.5 * signal * X[:, 1] + rng.normal(size=n) + 2.0
    w = rng.uniform(0.3, 2.0, size=n)
    return X, y, w


def sklearn_statistic(X, y, k, folds):
    """1 - SE/ST pooled over the folds, each fold's sums on the scale of its training y."""
    se = st = 0.0
    for f, test in enumerate(folds):
        train = np.concatenate([folds[g] for g in range(len(folds)) if g != f])
        pred = PLSRegression(n_components=k, scale=True).fit(X[train], y[train]).predict(X[test])
        sd = y[train].std()
        se += (((pred.ravel() - y[test]) / sd) ** 2).sum()
        st += (((y[test] - y[test].mean()) / sd) ** 2).sum()
    return 1.0 - se / st


# (seed, n, p, k, n_folds, n_perm) and the path these sizes choose.
PATHS = [
    ((0, 100, 500, 1, 5, 99), "dual: 100 x 500 > 600 x 80"),
    ((1, 100, 500, 2, 5, 99), "multi-k: 200 x 500 > 700 x 80"),
    ((42, 50, 6, 2, 5, 19), "explicit: little work"),
    ((2**64 - 1, 257, 20, 1, 4, 29), "explicit, folds of 65, 64, 64, 64 rows"),
    ((1, 1000, 100, 3, 5, 199), "Gram: 7 x 200 x 800 x 100 >= 1e8"),
]


@pytest.mark.parametrize("case", [c for c, _ in PATHS], ids=[i for _, i in PATHS])
def test_observed_statistic_against_scikit_learn(case):
    seed, n, p, k, n_folds, n_perm = case
    X, y, _ = dataset(n, p, seed=n + p)
    result, warnings = call(FN, X=X, y=y, k=k, test_method="raw_perm",
                            args={"n_perm": n_perm, "n_folds": n_folds}, seed=seed)
    expected = sklearn_statistic(X, y, k, folds_of(SHUFFLES[(seed, n)], n_folds))
    assert result.statistic == pytest.approx(expected, rel=1e-9, abs=1e-12)
    assert 1.0 / (n_perm + 1) <= result.pvalue <= 1.0
    assert (result.pvalue * (n_perm + 1)) == pytest.approx(round(result.pvalue * (n_perm + 1)))
    assert warnings == []


def test_record_and_default_counts(make_result):
    X, y, w = dataset(60, 8, seed=3)
    result, warnings = call(FN, make_result, X=X, y=y, k=2, test_method="raw_perm", weights=w,
                            seed=4)
    assert (result.test_method, result.n_perm, result.n_splits) == ("raw_perm", 1000, None)
    assert (result.rho_hat, result.stable_rank, result.ci, result.k) == (None, None, None, 2)
    assert result.seed == 4 and warnings == []
    # Signal in two columns: the observed R² stands out from the permuted ones.
    assert result.statistic > 0.05 and result.pvalue < 0.01
    # n_folds changes the folds, n_perm only how many columns are permuted.
    fewer, _ = call(FN, X=X, y=y, k=2, test_method="raw_perm", weights=w, seed=4,
                    args={"n_perm": 99})
    assert fewer.statistic == result.statistic and fewer.n_perm == 99
    other, _ = call(FN, X=X, y=y, k=2, test_method="raw_perm", weights=w, seed=4,
                    args={"n_perm": 99, "n_folds": 3})
    assert other.statistic != result.statistic


def test_constant_response_explains_nothing():
    X, _, _ = dataset(40, 5, seed=5)
    result, _ = call(FN, X=X, y=np.full(40, 2.5), test_method="raw_perm", args={"n_perm": 9},
                     seed=1)
    assert (result.statistic, result.pvalue) == (0.0, 1.0)


def test_with_intervals_the_route_keeps_its_draws():
    X, y, _ = dataset(60, 8, seed=6)
    arguments = dict(X=X, y=y, test_method="raw_perm", args={"n_perm": 19}, seed=12)
    plain, _ = call(FN, **arguments)
    with_ci, _ = call(FN, ci=True, n_boot=100, **arguments)
    assert (with_ci.statistic, with_ci.pvalue) == (plain.statistic, plain.pvalue)
    assert with_ci.ci.n_boot == 100


# One case per evaluation path: (n, p, arguments).
SAME_BITS_CASES = [
    (100, 500, dict(k=1, args={"n_perm": 99})),
    (100, 500, dict(k=2, args={"n_perm": 99})),
    (60, 8, dict(k=2, args={"n_perm": 29, "n_folds": 4}, weights=True)),
    (1000, 100, dict(k=3, args={"n_perm": 199})),
]


def test_same_bits_for_every_thread_limit_and_budget(monkeypatch):
    inputs = []
    for n, p, case in SAME_BITS_CASES:
        X, y, w = dataset(n, p, seed=p)
        arguments = dict(case, X=np.asfortranarray(X) if n < 100 else X, y=y, seed=31,
                         test_method="raw_perm")
        if arguments.get("weights") is True:
            arguments["weights"] = w
        inputs.append(arguments)

    def run_all():
        return [np.array([r.pvalue, r.statistic]).tobytes()
                for r in (call(FN, **arguments)[0] for arguments in inputs)]

    assert_same_under_every_limit(monkeypatch, run_all)


def test_golden_seeded_result():
    # From this implementation at the commit that introduced the test (the dual path: 90 x 300,
    # k = 1): the statistic moves with the shuffle, the p-value with the permutations.
    X, y, _ = dataset(90, 300, seed=42, signal=0.3)
    result, _ = call(FN, X=X, y=y, test_method="raw_perm", args={"n_perm": 199}, seed=2024)
    assert result.pvalue == 0.12
    assert result.statistic == pytest.approx(-0.07818174060425842, rel=1e-9)
