"""split_exact with refits (k > 1) through `call`: one golden seeded result for each of
the three refit strategies that the cost model picks from the sizes, the same bits under
every thread limit and memory budget, the rerouted split_nb request at k = 2, and counts
that no memory can hold."""

import numpy as np
import pytest

from conftest import (BEYOND_MEMORY, assert_same_under_every_limit, call, confirmatory_data,
                      raises_vexlor)

FN = "pls1_confirmatory_test"


# (n, p, k, n_perm, n_splits, weighted) and the strategy the cost model picks for them.
CASES = {
    # m = 20, h = 2 (n_perm + 1) = 40: h p = 2400 > (p + h) m = 2000.
    "multi_k": (40, 60, 2, 19, 4, False),
    # k = 3, r = 3 (n_perm + 1) = 2148: 2 r m > (1.3 r + 0.33 m) p, and the refit work
    # 7 (n_perm + 1) m p = 100,240,000 reaches 1e8.
    "gram": (400, 100, 3, 715, 2, False),
    # The same one permutation short of 1e8, and weighted designs, refit directly.
    "direct": (400, 100, 3, 714, 2, False),
    "direct_weighted": (60, 8, 3, 29, 4, True),
}


def run(name, seed=5, **extra):
    n, p, k, n_perm, n_splits, weighted = CASES[name]
    X, y, w = confirmatory_data(n, p, seed=n + p + k)
    result, warnings = call(FN, X=X, y=y, k=k, test_method="split_exact",
                            args={"n_perm": n_perm, "n_splits": n_splits},
                            weights=w if weighted else None, seed=seed, **extra)
    assert warnings == []
    return result


# From this implementation at the commit that introduced the test; the statistics move
# with any change of split, permutation or fit.
GOLDEN = {
    "multi_k": (0.25, 0.2014443156937729),
    "gram": (0.004189944134078212, 0.18597553528390975),
    "direct": (0.004195804195804196, 0.18597553528390975),
    "direct_weighted": (0.8, -0.07555708005692612),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_golden_seeded_results(name, make_result):
    result = run(name, make_result=make_result)
    n, p, k, n_perm, n_splits, _ = CASES[name]
    assert (result.test_method, result.k, result.n_perm, result.n_splits) == (
        "split_exact", k, n_perm, n_splits)
    assert result.rho_hat is None and result.stable_rank is None and result.seed == 5
    assert (result.pvalue, result.statistic) == pytest.approx(GOLDEN[name], rel=1e-9, abs=1e-14)
    # The p-value counts permuted means at least the observed one: a multiple of 1/(n_perm+1).
    assert result.pvalue * (n_perm + 1) == pytest.approx(round(result.pvalue * (n_perm + 1)))


def test_same_bits_for_every_thread_limit_and_budget(monkeypatch):
    # One design per strategy; "direct" is the costlier twin of "gram".
    def run_all():
        return [np.array([r.pvalue, r.statistic]).tobytes()
                for r in (run(name, seed=77) for name in ("multi_k", "gram", "direct_weighted"))]

    assert_same_under_every_limit(monkeypatch, run_all)


def test_rerouted_split_nb_refits_at_two_components():
    X, y, _ = confirmatory_data(40, 6, seed=3)
    X = X[:, [j % 2 for j in range(6)]].copy()  # copies of two columns: the gate fires
    result, warnings = call(FN, X=X, y=y, k=2, test_method="split_nb", args={"n_splits": 2},
                            seed=4)
    assert (result.test_method, result.n_perm, result.n_splits) == ("split_exact", 1000, 2)
    assert 0.0 < result.pvalue <= 1.0 and -1.0 <= result.statistic <= 1.0
    assert [w["kind"] for w in warnings] == ["rerouted"]


def test_smallest_design_and_counts_no_memory_holds():
    # n = k + 5: three held-out rows per split.
    X, y, _ = confirmatory_data(7, 4, seed=2)
    result, _ = call(FN, X=X, y=y, k=2, test_method="split_exact",
                     args={"n_perm": 9, "n_splits": 3}, seed=1)
    assert 0.1 <= result.pvalue <= 1.0
    raises_vexlor("invalid_argument",
                  "invalid argument: n=6 too small for k=2 under split methods (need n ≥ k+5)",
                  FN, {"X": X[:6], "y": y[:6], "k": 2, "test_method": "split_exact"})
    X, y, _ = confirmatory_data(30, 5, seed=2)
    raises_vexlor("invalid_argument", f"invalid argument: n_perm={2**62} {BEYOND_MEMORY}", FN,
                  {"X": X, "y": y, "k": 2, "test_method": "split_exact",
                   "args": {"n_perm": 2**62}})
