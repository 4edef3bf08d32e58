"""The score and e routes of pls1_confirmatory_test through `call`: the score p-value
against SciPy's chi-square tail at the Satterthwaite scale and degrees of freedom on both
sides of the switch between its two branches, the e route against a NumPy transcription of
its likelihood ratio on the split that the seed draws (the reference permutations of
rng_reference.jsonl), golden results, and the same bits under every thread limit and
memory budget."""

import numpy as np
import pytest
from scipy import stats
from sklearn.cross_decomposition import PLSRegression

from conftest import assert_same_under_every_limit, call, raises_vexlor, reference_permutations

FN = "pls1_confirmatory_test"


def dataset(n, p, seed, signal):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p) + rng.normal(size=p)
    y = signal * X[:, 0] / X[:, 0].std() + rng.normal(size=n) + 1.0
    w = rng.uniform(0.3, 2.0, size=n)
    return X, y, w


def unit_mean(w):
    """The weight rule: unit mean, and none at all when every weight is within 1e-12 of 1."""
    if w is None:
        return None
    w = w * len(w) / w.sum()
    return None if np.max(np.abs(w - 1.0)) < 1e-12 else w


def moments(X, w):
    """Weighted column means and population scales (unit-mean weights, divisor n)."""
    ww = np.ones(len(X)) if w is None else w
    mean = ww @ X / len(X)
    return mean, np.sqrt(ww @ (X - mean) ** 2 / len(X))


# ---------------------------------------------------------------------------- score


def score_reference(X, y, w, pre_standardized):
    """T = ||Z' y_w||² and its null tail. Without weights: the scaled chi-square whose
    scale and degrees of freedom come from the eigenvalues of Xs' Xs. With unit-mean
    weights w (D = diag w) every row's response has the same variance, and ys is y over its
    own weighted scale, so T = n e'Ae / e'Be for y = μ + σe, with A = G G' (G = D Xs) and
    B = D - w w' / n: p = P(e'(A - τB)e > 0) at τ = T / n, with a scaled chi-square for the
    positive and one for the negative eigenvalues of the n x n matrix C = A - τB (the
    positive ones those of C on the span of G when p < n, of G and BG when p < 16 as well,
    the negative part from tr C and tr C²). Returns T, p and whether the chi-square tail or the incomplete beta function
    (x and a = ν1 / 2, b = ν2 / 2) served."""
    w = unit_mean(w)
    if pre_standardized:
        Xs, ys = X, y
    else:
        mean, scale = moments(X, w)
        Xs = (X - mean) / scale
        my, sy = moments(y[:, None], w)
        ys = (y - my[0]) / sy[0]
    f = np.ones(len(X)) if w is None else np.sqrt(w)
    Z, yw = Xs * f[:, None], ys * f
    T = np.sum((Z.T @ yw) ** 2)
    if w is None:
        lam = np.linalg.eigvalsh(Xs.T @ Xs)
        R, S = lam.sum(), (lam ** 2).sum()
        c, nu = S / R, R * R / S
        return T, stats.chi2.sf(T / c, nu), T / c < nu + 2.0  # the series of the gamma tail
    n, p = X.shape
    G = Xs * w[:, None]
    C = G @ G.T - (T / n) * (np.diag(w) - np.outer(w, w) / n)
    if p < n:
        Z = G
        if p < 16 and 2 * p < n:  # few columns: span(G, BG)
            Z = np.hstack([G, (np.diag(w) - np.outer(w, w) / n) @ G])
        U, s, _ = np.linalg.svd(Z, full_matrices=False)
        U = U[:, s > 1e-5 * s[0]]
        lam = np.linalg.eigvalsh(U.T @ C @ U)
    else:
        lam = np.linalg.eigvalsh(C)
    pos, pos2 = lam[lam > 0].sum(), (lam[lam > 0] ** 2).sum()
    neg, neg2 = pos - np.trace(C), np.sum(C * C) - pos2
    c1, c2 = pos2 / pos, neg2 / neg
    x, a, b = c2 / (c1 + c2), pos * pos / pos2 / 2, neg * neg / neg2 / 2
    return T, stats.beta.sf(x, a, b), x < (a + 1) / (a + b + 2)  # the direct fraction


# (n, p, signal, weighted, pre_standardized)
SCORE_CASES = [
    (40, 1, 0.0, False, False),
    (40, 1, 1.5, False, False),
    (60, 5, 0.1, False, False),
    (60, 5, 0.4, True, False),
    (60, 5, 1.0, False, False),
    (80, 12, 0.6, True, False),
    (120, 20, 0.3, True, False),
    (25, 60, 0.2, False, False),
    (25, 60, 2.0, True, False),
    (30, 4, 0.8, False, True),
    (30, 45, 0.3, True, True),
]


def test_score_pvalue_is_the_scaled_chi_square_tail():
    branches = set()
    for n, p, signal, weighted, pre in SCORE_CASES:
        X, y, w = dataset(n, p, seed=n + p, signal=signal)
        if pre:  # standardised by the caller; the route takes the data as given
            mean, scale = moments(X, None)
            X = np.asfortranarray((X - mean) / scale)
            y = (y - y.mean()) / y.std()
        weights = w if weighted else None
        result, warnings = call(FN, X=X, y=y, test_method="score", weights=weights,
                                pre_standardized=pre, seed=1)
        T, expected, branch = score_reference(X, y, weights, pre)
        case = (n, p, signal, weighted, pre)
        assert result.statistic == pytest.approx(T, rel=1e-11), case
        assert result.pvalue == pytest.approx(expected, rel=1e-9, abs=1e-300), case
        # Each function on both sides of its switch between two expansions.
        branches.add((weighted, branch))
        assert (result.test_method, result.n_perm, result.n_splits, result.rho_hat) == (
            "score", None, None, None)
        assert warnings == []
    assert branches == {(u, v) for u in (True, False) for v in (True, False)}
    # Weighted, p < n, with columns that are multiples and sums of others: the span of G
    # has fewer dimensions than G has columns.
    X, y, w = dataset(50, 6, seed=9, signal=0.5)
    X = np.hstack([X, X[:, :2] * 3.0, X[:, [0]] + X[:, [1]]])
    result, _ = call(FN, X=X, y=y, test_method="score", weights=w, seed=1)
    T, expected, _ = score_reference(X, y, w, False)
    assert (result.statistic, result.pvalue) == pytest.approx((T, expected), rel=1e-9)


def test_score_ignores_seed_and_k_and_reports_its_failures():
    X, y, _ = dataset(30, 6, seed=3, signal=0.5)
    a, _ = call(FN, X=X, y=y, test_method="score", seed=1)
    b, _ = call(FN, X=X, y=y, k=5, test_method="score", seed=2)
    assert (a.pvalue, a.statistic) == (b.pvalue, b.statistic)
    # An overflowing cross-product of pre-standardised data leaves the eigensolver without
    # a result: the call fails instead of answering p = 1.
    raises_vexlor("internal",
                  "internal error: score test: the eigendecomposition of the predictors' "
                  "cross-product did not converge",
                  FN, {"X": X * 1e160, "y": y, "test_method": "score", "pre_standardized": True})
    wild = X.copy()
    wild[:, 1] = -1e308
    wild[3, 1] = 1e308  # centring overflows
    raises_vexlor("non_finite_input", "non-finite values in input", FN,
                  {"X": wild, "y": y, "test_method": "score"})


# ---------------------------------------------------------------------------- e


PERMUTATIONS = reference_permutations()


def nipals(X, y, k):
    """PLS1 on centred data, X deflated; the coefficients W (P'W)^-1 q."""
    X = X.copy()
    W, P, Q = [], [], []
    for _ in range(k):
        w = X.T @ y
        w /= np.linalg.norm(w)
        t = X @ w
        tt = t @ t
        p = X.T @ t / tt
        X -= np.outer(t, p)
        W.append(w), P.append(p), Q.append(y @ t / tt)
    W, P = np.array(W).T, np.array(P).T
    return W @ np.linalg.solve(P.T @ W, np.array(Q))


def e_reference(X, y, k, w, seed):
    """log E and p of the e route on the split that the seed's first permutation gives."""
    n = len(y)
    m = min(max(n // 2, k + 2), n - 3)
    perm = PERMUTATIONS[(seed, n)]
    train, test = perm[:m], perm[m:]
    w_tr = w_te = None
    if w is not None:
        w = w * n / w.sum()
        w_tr, w_te = unit_mean(w[train]), unit_mean(w[test])
    f_tr = np.ones(m) if w_tr is None else np.sqrt(w_tr)
    f_te = np.ones(n - m) if w_te is None else np.sqrt(w_te)
    mean, scale = moments(X[train], w_tr)
    x_tr = (X[train] - mean) / scale * f_tr[:, None]
    x_te = (X[test] - mean) / scale * f_te[:, None]
    my, sy = moments(y[train][:, None], w_tr)
    ys_a = (y[train] - my[0]) / sy[0] * f_tr
    ys_b = (y[test] - my[0]) / sy[0] * f_te
    if w_tr is None:  # scikit-learn, as an independent check of the transcription
        pls = PLSRegression(n_components=k, scale=False).fit(x_tr, ys_a)
        fit_a, fit_b = pls.predict(x_tr).ravel(), pls.predict(x_te).ravel()
        coef = nipals(x_tr, ys_a, k)
        np.testing.assert_allclose(x_te @ coef, fit_b, rtol=1e-9, atol=1e-12)
    else:
        coef = nipals(x_tr, ys_a, k)
        fit_a, fit_b = x_tr @ coef, x_te @ coef
    q = n - m
    var1 = max(np.sum((ys_a - fit_a) ** 2) / m, 1e-30)
    # The null's Gaussian is fitted by weighted least squares: about the weighted mean.
    y_b = ys_b / f_te
    ss_b = np.sum(f_te ** 2 * (y_b - np.sum(f_te ** 2 * y_b) / q) ** 2)
    var0 = max(ss_b / q, 1e-30)
    ll1 = -(q / 2) * np.log(2 * np.pi * var1) - np.sum((ys_b - fit_b) ** 2) / 2 / var1
    ll0 = -(q / 2) * np.log(2 * np.pi * var0) - ss_b / 2 / var0
    log_e = ll1 - ll0
    return log_e, min(1.0, 1.0 / max(np.exp(log_e), 1.0))


# (n, p, k, signal, weighted, seed): the seeds and row counts of the reference permutations.
E_CASES = [
    (50, 6, 1, 0.5, False, 42),
    (100, 8, 2, 0.3, True, 1),
    (20, 30, 2, 0.8, False, 0),
    (100, 10, 3, 0.4, True, 2**64 - 1),
    (50, 5, 2, 0.0, False, 0),
    (50, 4, 1, 3.0, False, 1),
    (20, 3, 1, 0.0, True, 42),
]


def test_e_route_against_its_likelihood_ratio():
    pvalues = []
    for n, p, k, signal, weighted, seed in E_CASES:
        X, y, w = dataset(n, p, seed=n * p + k, signal=signal)
        weights = w if weighted else None
        result, warnings = call(FN, X=X, y=y, k=k, test_method="e", weights=weights, seed=seed)
        log_e, pvalue = e_reference(X, y, k, weights, seed)
        case = (n, p, k, signal, weighted, seed)
        assert result.statistic == pytest.approx(log_e, rel=1e-9, abs=1e-9), case
        assert result.pvalue == pytest.approx(pvalue, rel=1e-8, abs=1e-300), case
        assert (result.test_method, result.n_perm, result.n_splits, result.rho_hat) == (
            "e", None, None, None)
        assert warnings == []
        pvalues.append(result.pvalue)
    assert 1.0 in pvalues and min(pvalues) < 1e-6


def test_e_route_split_sizes():
    X, y, _ = dataset(12, 3, seed=4, signal=1.0)
    raises_vexlor("invalid_argument",
                  "invalid argument: n=6 too small for k=2 under split methods (need n ≥ k+5)",
                  FN, {"X": X[:6], "y": y[:6], "k": 2, "test_method": "e"})
    result, _ = call(FN, X=X[:7], y=y[:7], k=2, test_method="e", seed=9)  # m = 4, 3 held out
    assert result.pvalue <= 1.0


# From this implementation at the commit that introduced the test (the weighted score p-value
# since its null is that of the ratio to the response's weighted scale, the weighted e result
# since its held-out null is centred on the weighted mean): (statistic, pvalue).
GOLDEN = {
    "score": (915.1470440416574, 0.00017521004310010912),
    "e": (6.302839452528939, 0.0018310980723794611),
}


@pytest.mark.parametrize("method", sorted(GOLDEN))
def test_golden_seeded_results(method):
    X, y, w = dataset(40, 5, seed=4, signal=1.0)
    result, _ = call(FN, X=X, y=y, k=2, weights=w, test_method=method, seed=3)
    assert (result.statistic, result.pvalue) == pytest.approx(GOLDEN[method], rel=1e-9)
    assert result.seed == 3 and result.n_eff == pytest.approx(w.sum() ** 2 / (w ** 2).sum())


def test_same_bits_for_every_thread_limit_and_budget(monkeypatch):
    X, y, w = dataset(90, 120, seed=6, signal=0.4)

    def run_all():
        out = []
        for method, weights in (("score", w), ("score", None), ("e", w)):
            result, _ = call(FN, X=X, y=y, k=2, test_method=method, weights=weights, seed=77)
            out.append(np.array([result.pvalue, result.statistic]).tobytes())
        return out

    assert_same_under_every_limit(monkeypatch, run_all)
