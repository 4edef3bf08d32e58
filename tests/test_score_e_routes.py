"""The score and e routes of pls1_confirmatory_test through `call`: the score p-value,
weighted or not, against the exact tail of its quadratic form (every eigenvalue of the
n x n form, then a numerical inversion of NumPy's own), the closed Beta tail of one
predictor, on the designs where approximate rules fail, p falling as the statistic rises,
a null run; the e route against a NumPy transcription of its likelihood ratio on the split
that the seed draws (the reference permutations of rng_reference.jsonl), rows of weight 0
against the call on the other rows, golden results, and the same bits under every thread
limit and memory budget."""

import itertools

import mpmath
import numpy as np
import pytest
import threadpoolctl
from scipy import integrate, optimize, stats
from sklearn.cross_decomposition import PLSRegression
from sklearn.datasets import load_diabetes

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


def form_cumulant(lam, s, order=0):
    """K(s) = -1/2 Σ log(1 - 2sλ) of e'Ce for the eigenvalues λ of C, or its derivative."""
    if order == 0:
        return -0.5 * np.sum(np.log1p(-2 * s * lam))
    return 2.0 ** (order - 1) * np.prod(range(1, order)) * np.sum((lam / (1 - 2 * s * lam)) ** order)


def exact_upper_tail(lam):
    """P(e'Ce > 0), e ~ N(0, I), by numerical inversion of the moment generating function
    along the vertical line through the saddle point c of e^K(s) / s (K'(c) = 1/c):
    P = (1/π) ∫_0^∞ Re[e^K(c+it) / (c+it)] dt for c > 0, 1 + the same for c < 0. On that
    line the integrand has no cancellation, so the result holds its relative accuracy deep
    in the tail, where Imhof's integral (1/2 minus a nearly equal term) loses it."""
    hi = 0.5 / lam.max() if lam.max() > 0 else np.inf
    lo = 0.5 / lam.min() if lam.min() < 0 else -np.inf
    edge = lambda b: b * (1 - 1e-15)
    upper = np.sum(lam) < 0
    f = lambda c: form_cumulant(lam, c, 1) - 1 / c
    c = optimize.brentq(f, 1e-300, edge(hi)) if upper else optimize.brentq(f, edge(lo), -1e-300)
    k0 = form_cumulant(lam, c)
    # t = σ sinh(v) on a fine even grid: the trapezoid rule converges geometrically for
    # this analytic integrand, and the substitution reaches its slowly decaying tail.
    sigma = 1 / np.sqrt(form_cumulant(lam, c, 2) + 1 / c ** 2)
    v = np.arange(0.0, 40.0, 0.01)
    z = c + 1j * sigma * np.sinh(v)
    values = np.empty(len(v))
    for part in np.array_split(np.arange(len(v)), 40):
        logs = np.log(1 - 2 * np.outer(z[part], lam)).sum(axis=1)
        values[part] = (np.exp(-0.5 * logs - k0) / z[part]).real * sigma * np.cosh(v[part])
    values[0] /= 2
    total = np.exp(k0) * 0.01 * values.sum() / np.pi
    return total if upper else 1 + total


def imhof_upper_tail(lam):
    """P(e'Ce > 0) by Imhof's integral, for the moderate levels where it is exact enough."""
    def integrand(u):
        with np.errstate(over="ignore"):  # far out the integrand is 0
            rho = np.exp(0.25 * np.sum(np.log1p((lam * u) ** 2)))
        return np.sin(0.5 * np.sum(np.arctan(lam * u))) / (u * rho)
    return 0.5 + integrate.quad(integrand, 0, np.inf, limit=1000, epsabs=1e-13)[0] / np.pi


def null_form(X, y, w=None, pre_standardized=False):
    """T and the eigenvalues of C = A - τB (n x n, τ = T / n) of the rows of positive weight
    (all weights 1 when w is None). With unit-mean weights w (D = diag w) every row's
    response has the same variance, and ys is y over its own weighted scale, so
    T = n e'Ae / e'Be for y = μ + σe, with A = G G' (G = D Xs, centred) and B = D - w w' / n:
    p = P(e'Ce > 0)."""
    w = np.ones(len(y)) if w is None else np.asarray(w, dtype=float)
    keep = w > 0
    X, y, w = X[keep], y[keep], w[keep] * keep.sum() / w[keep].sum()
    n = len(y)
    if pre_standardized:
        Xs, ys = X, y
    else:
        mean, scale = moments(X, w)
        Xs = (X - mean) / scale
        my, sy = moments(y[:, None], w)
        ys = (y - my[0]) / sy[0]
    T = np.sum((Xs.T @ (w * ys)) ** 2)
    G = Xs * w[:, None]
    G -= np.outer(w, G.sum(axis=0) / n)  # the centring the standardised y implies
    C = G @ G.T - (T / n) * (np.diag(w) - np.outer(w, w) / n)
    # One BLAS thread: on a shared machine the threaded eigensolver of a 1000 x 1000 form
    # can take a hundred times longer.
    with threadpoolctl.threadpool_limits(1):
        return T, np.linalg.eigvalsh(C)


def exact_pvalue(X, y, w=None, pre_standardized=False):
    T, lam = null_form(X, y, w, pre_standardized)
    return T, exact_upper_tail(lam)


def score(X, y, w=None, **kw):
    result, warnings = call(FN, X=X, y=y, test_method="score", weights=w, seed=1, **kw)
    assert warnings == []
    return result


# (n, p, signal, weighted, pre_standardized): without weights the form's spectrum is that
# of the predictors' cross-product; with weights, at these sizes, the spectrum of the form
# grouped by equal weight.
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
    (30, 30, 0.3, False, False),  # p = n: the constant's own eigenvalue leaves the n of Z Z'
    (30, 30, 1.0, False, False),
    (30, 4, 0.8, False, True),
    (30, 45, 0.3, True, True),
]


def test_score_pvalue_is_the_exact_tail_of_its_form():
    for n, p, signal, weighted, pre in SCORE_CASES:
        X, y, w = dataset(n, p, seed=n + p, signal=signal)
        if pre:  # standardised by the caller; the route takes the data as given
            mean, scale = moments(X, None)
            X = np.asfortranarray((X - mean) / scale)
            y = (y - y.mean()) / y.std()
        weights = w if weighted else None
        result = score(X, y, weights, pre_standardized=pre)
        T, want = exact_pvalue(X, y, weights, pre)
        case = (n, p, signal, weighted, pre)
        assert result.statistic == pytest.approx(T, rel=1e-11), case
        assert result.pvalue == pytest.approx(want, rel=1e-9), case
        assert (result.test_method, result.n_perm, result.n_splits, result.rho_hat) == (
            "score", None, None, None)


def test_score_pvalue_is_exact_where_the_old_rules_failed():
    """The designs where a scaled chi-square or a saddlepoint misses: correlated real
    predictors far into the tail, one or a few dominant weights, n_eff about 2, a
    near-perfect weighted fit, p > n; and closed forms."""
    rng = np.random.default_rng(8)
    cases = []
    # Real, correlated predictors (the diabetes data bundled with scikit-learn), unweighted,
    # with a response of growing signal: p from 0.5 into the 1e-8 tail and beyond.
    X = load_diabetes().data
    for signal in (0.0, 0.05, 0.1, 0.15, 0.2):
        y = signal * X[:, 2] / X[:, 2].std() + rng.standard_normal(len(X))
        cases.append(("diabetes", X, y, None))
    # One weight 50 on 30 x 1 (null data, where the saddle point sat near the lemma's pole),
    # three weights 1e4 on 50 x 4, two weights 1e6 on 80 x 3 (n_eff 2).
    for i in range(6):
        x, y = rng.standard_normal((30, 1)), rng.standard_normal(30)
        w = np.ones(30)
        w[i] = 50.0
        cases.append(("one weight 50", x, y, w))
    for signal in (0.0, 0.3):
        X4 = rng.standard_normal((50, 4))
        w = np.ones(50)
        w[:3] = 1e4
        cases.append(("three weights 1e4", X4, signal * X4[:, 0] + rng.standard_normal(50), w))
    X3 = rng.standard_normal((80, 3))
    w = rng.lognormal(0, 0.3, 80)
    w[:2] = 1e6
    cases.append(("n_eff 2", X3, rng.standard_normal(80), w))
    # A near-perfect fit with lognormal(0, 1.5) weights: once an error, now a tiny p.
    x = rng.standard_normal(60)
    cases.append(("near-perfect", x[:, None], x + 1e-2 * rng.standard_normal(60),
                  rng.lognormal(0, 1.5, 60)))
    # p > n, with and without weights.
    Xw = rng.standard_normal((25, 40))
    cases.append(("p > n", Xw, Xw[:, 0] + rng.standard_normal(25), None))
    cases.append(("p > n weighted", Xw, Xw[:, 0] + rng.standard_normal(25), rng.lognormal(0, 1, 25)))
    levels = []
    for name, X, y, w in cases:
        result = score(X, y, w)
        T, want = exact_pvalue(X, y, w)
        assert result.statistic == pytest.approx(T, rel=1e-10), name
        assert result.pvalue == pytest.approx(want, rel=1e-9), (name, want)
        assert 0.0 < result.pvalue <= 1.0
        levels.append(want)
    assert min(levels) < 1e-8 and max(levels) > 0.5
    # One predictor without weights: the closed Beta tail of a squared correlation.
    for n, signal in ((9, 0.8), (200, 0.5), (2000, 0.12)):
        x = rng.standard_normal(n)
        y = signal * x + rng.standard_normal(n)
        result = score(x[:, None], y)
        r2 = result.statistic / n ** 2
        want = stats.beta.sf(r2, 0.5, (n - 2) / 2)
        assert result.pvalue == pytest.approx(want, rel=1e-9), n
    # The reference itself: the spectrum {2, -1, -1} has the tail 1 - 1/√3, and Imhof's
    # integral agrees where it is exact enough.
    assert exact_upper_tail(np.array([2.0, -1.0, -1.0])) == pytest.approx(1 - 1 / np.sqrt(3), rel=1e-12)
    _, lam = null_form(*lognormal_design(200, 5, 205, 0.3)[:2], lognormal_design(200, 5, 205, 0.3)[2])
    assert exact_upper_tail(lam) == pytest.approx(imhof_upper_tail(lam), rel=1e-6)


def test_score_pvalue_falls_as_the_statistic_rises_with_one_dominant_weight():
    """y = t x + e for fixed x and e: the weighted correlation, and so the statistic, rises
    with t, through the values where the saddle point passes the lemma's pole and the
    quadrature changes side and contour; the p-value falls with it, with no jump."""
    rng = np.random.default_rng(3)
    x, e = rng.standard_normal(30), rng.standard_normal(30)
    w = np.ones(30)
    w[5] = 50.0
    cov = np.cov(x, e, aweights=w)
    t0 = -cov[0, 1] / cov[0, 0]  # zero correlation
    statistics, pvalues = [], []
    for t in t0 + np.geomspace(1e-3, 3.0, 400):
        result = score(x[:, None], t * x + e, w)
        statistics.append(result.statistic)
        pvalues.append(result.pvalue)
    assert np.all(np.diff(statistics) > 0)
    assert np.all(np.diff(pvalues) <= 0)
    assert pvalues[0] > 0.9 and pvalues[-1] < 1e-12


def test_score_null_run_with_one_dominant_weight():
    """Null data with one weight 50 among 30: every p within 1e-9 of the exact tail, never
    0 or 1 (once, 1 in 2000 of these got p = 0 where the exact tail was near 1/2), and its
    distribution uniform."""
    rng = np.random.default_rng(12)
    pvalues = []
    for i in range(300):
        x, y = rng.standard_normal((30, 1)), rng.standard_normal(30)
        w = np.ones(30)
        w[i % 30] = 50.0
        result = score(x, y, w)
        _, want = exact_pvalue(x, y, w)
        assert result.pvalue == pytest.approx(want, rel=1e-9), i
        assert 0.0 < result.pvalue < 1.0
        pvalues.append(result.pvalue)
    assert stats.kstest(pvalues, "uniform").pvalue > 1e-3


def lognormal_design(n, p, seed, signal, kind="plain", zero=0.0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p)
    if kind == "duplicated":  # two columns twice over
        X[:, 2:4] = X[:, 0:2]
    elif kind == "rank one":  # one direction, up to 1e-9
        X = np.outer(rng.normal(size=n), rng.normal(size=p)) + 1e-9 * rng.normal(size=(n, p))
    elif kind == "collinear":  # the last column the first up to 1e-7
        X[:, -1] = X[:, 0] + 1e-7 * rng.normal(size=n)
    y = signal * X[:, 0] / X[:, 0].std() + rng.normal(size=n)
    w = rng.lognormal(0.0, 1.0, size=n)
    w[rng.random(n) < zero] = 0.0
    return X, y, w


# (n, p, kind, share of weights 0, signals): exact p from 0.5 down to below 1e-10, on both
# sides of the switch from the determinant lemma to the n x n form (p + 1 = n / 3), at
# p = n - 1 and p > n, with n = 1000, and near-singular.
WEIGHTED_CASES = [
    (30, 1, "plain", 0.0, (0.1, 0.6, 1.2, 2.0)),
    (200, 5, "plain", 0.0, (0.2, 0.45, 0.6, 1.0)),
    (60, 18, "plain", 0.0, (0.3, 1.2)),
    (60, 19, "plain", 0.0, (0.3, 1.2)),
    (30, 29, "plain", 0.0, (0.5, 2.0)),
    (25, 40, "plain", 0.0, (2.0,)),
    (1000, 100, "plain", 0.0, (0.25, 0.6)),
    (60, 6, "duplicated", 0.0, (0.4, 1.0)),
    (60, 4, "rank one", 0.0, (0.2, 0.8)),
    (40, 16, "collinear", 0.0, (0.5, 1.5)),
    (300, 5, "plain", 0.9, (0.3, 1.0)),
]


def test_weighted_score_pvalue_is_exact_across_designs():
    exact = []
    for n, p, kind, zero, signals in WEIGHTED_CASES:
        for signal in signals:
            X, y, w = lognormal_design(n, p, n + p, signal, kind, zero)
            result = score(X, y, w)
            T, want = exact_pvalue(X, y, w)
            case = (n, p, kind, zero, signal, want)
            assert result.statistic == pytest.approx(T, rel=1e-11), case
            assert result.pvalue == pytest.approx(want, rel=1e-9), case
            exact.append(want)
    assert min(exact) < 1e-10 and max(exact) > 0.4
    # Weights within rounding of 1 give the unweighted tail: within 1e-12 of 1 they count as
    # none (the same bits), 1e-9 apart they take the weighted form, within rounding of it.
    X, y, _ = lognormal_design(60, 20, 80, 0.8)
    plain = score(X, y).pvalue
    assert score(X, y, np.ones(60) + 1e-15 * np.arange(60)).pvalue == plain
    assert score(X, y, np.ones(60) + 1e-9 * np.arange(60)).pvalue == pytest.approx(plain, rel=1e-7)


def weight_patterns(n, rng):
    i = np.arange(n)
    return {
        "uniform": rng.uniform(0.3, 2.0, n),
        "1 + 1e-3 i/n": 1 + 1e-3 * i / n,
        "1 + 1e-9 i/n": 1 + 1e-9 * i / n,
        "two clusters": np.where(i % 2 == 0, 1.0, 5.0) * (1 + 1e-6 * i / n),
        "counts 1 to 5": rng.integers(1, 6, n).astype(float),
        "half at 1e-8": np.where(i % 2 == 0, 1.0, 1e-8 * (1 + i / n)),
        "one weight 50": np.where(i == 3, 50.0, 1.0),
    }


def test_score_pvalue_is_exact_for_every_weight_pattern():
    """Weight patterns on 600 x 20, where distinct weights take the determinant lemma:
    nearly equal weights (whose rows all near their pole together at the end of the lower
    side's domain, once a block of n rows per evaluation), two clusters, integer counts
    (the grouped spectrum), half the rows at 1e-8 (the double-double sums) and one heavy
    row; with y unrelated to X (p near 1: the lower side is integrated) and with signal.
    The smaller side is within 1e-9 of its exact value."""
    for seed, signal in ((5, 0.0), (2, 0.3)):
        X, y, _ = lognormal_design(600, 20, seed, signal)
        for name, w in weight_patterns(600, np.random.default_rng(seed)).items():
            result = score(X, y, w)
            T, want = exact_pvalue(X, y, w)
            case = (seed, signal, name, want)
            assert result.statistic == pytest.approx(T, rel=1e-11), case
            if want > 0.5:
                assert 1.0 - result.pvalue == pytest.approx(1.0 - want, rel=1e-9), case
            else:
                assert result.pvalue == pytest.approx(want, rel=1e-9), case


def test_score_pvalue_falls_to_zero_on_a_strong_signal():
    """y = t x + e with t growing until the fit is all but perfect: p falls with the
    statistic to below 1e-300 and never jumps to 1 (as it did past T = 4e6 with one weight 50
    among 2000, and at 10,000 rows with lognormal weights, where the determinant lemma
    serves)."""
    rng = np.random.default_rng(4)
    for n, kind in ((2000, "one weight 50"), (10000, "lognormal")):
        x, e = rng.standard_normal(n), rng.standard_normal(n)
        if kind == "lognormal":
            w = rng.lognormal(0.0, 1.0, n)
        else:
            w = np.ones(n)
            w[3] = 50.0
        statistics, pvalues = [], []
        for t in (0.03, 0.1, 0.3, 1.0, 3.0, 10.0, 100.0, 1e4, 1e6):
            result = score(x[:, None], t * x + e, w)
            statistics.append(result.statistic)
            pvalues.append(result.pvalue)
        assert np.all(np.diff(statistics) > 0), kind
        assert np.all(np.diff(pvalues) <= 0), (kind, pvalues)
        assert pvalues[0] > 1e-3 and pvalues[-1] <= 1e-300, (kind, pvalues)


def high_precision_parts(X, y, w):
    """The unit-mean weights, G = D Xs and the statistic T of a weighted call in 40-digit
    arithmetic from the float64 data: where weights span 14 orders float64 sums lose the
    light rows' part."""
    mpmath.mp.dps = 40
    n, p = X.shape
    W = [mpmath.mpf(float(v)) for v in w]
    total = sum(W)
    W = [v * n / total for v in W]

    def standardised(column):
        c = [mpmath.mpf(float(v)) for v in column]
        m = sum(a * b for a, b in zip(W, c)) / n
        s = mpmath.sqrt(sum(a * (b - m) ** 2 for a, b in zip(W, c)) / n)
        return [(b - m) / s for b in c]

    cols = [standardised(X[:, j]) for j in range(p)]
    ys = standardised(y)
    T = sum(sum(W[i] * col[i] * ys[i] for i in range(n)) ** 2 for col in cols)
    G = [[W[i] * col[i] for col in cols] for i in range(n)]
    return W, G, T


def high_precision_form(X, y, w, T=None):
    """T and the eigenvalues of the call's n x n form C = G G' - τ (D - w w' / n), τ = T / n
    (at the given T, else its own), in 40 digits rounded to float64."""
    W, G, own = high_precision_parts(X, y, w)
    T = own if T is None else mpmath.mpf(T)
    n = len(W)
    C = mpmath.matrix(n, n)
    for i in range(n):
        for k in range(n):
            a = sum(gi * gk for gi, gk in zip(G[i], G[k]))
            C[i, k] = a - T / n * ((W[i] if i == k else 0) - W[i] * W[k] / n)
    return float(T), np.array([float(v) for v in mpmath.eigsy(C, eigvals_only=True)])


def grouped_high_precision_spectrum(W, G, T, total=None):
    """The same form's eigenvalues, in 40 digits, by its groups of equal weight: with
    U = [G, sqrt(τ/Σw) w], C = U U' - τD, τ = T/Σw (Σw = n unless the weights' total is
    given); a group's directions orthogonal to its rows of U give -τ w_g, and the rest is
    the spectrum of R R' - τ diag(w_g), R stacking for each group an R_g with
    R_g'R_g = U_g'U_g. A few rows' work where the n x n form is n³."""
    n = len(W)
    total = n if total is None else total
    tau = mpmath.mpf(T) / total
    f = mpmath.sqrt(tau / total)
    U = [G[i] + [f * W[i]] for i in range(n)]
    m = len(U[0])
    rows, weights, values = [], [], []
    for g in {v: [i for i in range(n) if W[i] == v] for v in W}.values():
        if len(g) <= m:
            rows += [U[i] for i in g]
        else:
            gram = mpmath.matrix([[sum(U[i][a] * U[i][b] for i in g) for b in range(m)] for a in range(m)])
            mu, V = mpmath.eigsy(gram)
            rows += [[mpmath.sqrt(max(mu[j], 0)) * V[a, j] for a in range(m)] for j in range(m)]
            values += [float(-tau * W[g[0]])] * (len(g) - m)
        weights += [W[g[0]]] * min(len(g), m)
    R = mpmath.matrix(rows)
    dense = R * R.T - tau * mpmath.diag(weights)
    return np.array([float(v) for v in mpmath.eigsy(dense, eigvals_only=True)] + values)


def n_eff_two_design(rng, n, p, light, signal):
    """Two rows of weight 1, the other n - 2 of weight `light`."""
    x = rng.standard_normal((n, p))
    y = signal * x[:, 0] + rng.standard_normal(n)
    w = np.full(n, light)
    w[:2] = 1.0
    return x, y, w


def assert_near_the_tail(result, tail, where):
    """The p-value within 1 % of tail(T) at the call's T where that tail moves by at most 1 %
    when T moves by one part in 1e-15, else within 8 such moves; nothing is asked outside
    [1e-300, 0.999]."""
    want = tail(result.statistic)
    if not 1e-300 <= want <= 0.999:
        return
    move = max(abs(tail(result.statistic * (1.0 + d)) / want - 1.0) for d in (-1e-15, 1e-15))
    rel = 1e-2 if move <= 1e-2 else 8.0 * move
    assert result.pvalue == pytest.approx(want, rel=rel), (where, want, move)


def test_score_pvalue_with_n_eff_near_two():
    """Two rows of weight 1 and the rest 1e-9 to 1e-14 (n_eff just above 2), against the
    tail of the form in 40 digits at the call's own T. Where the tail moves by at most 1 %
    when T moves by 1e-15 the p-value is within 1 % of it; where it moves more, the tail
    is all but undefined at float64's T, and p is within 8 such moves. The statistic is the
    40-digit one to 1e-15: float64 sums of the light rows into the heavy rows' totals once
    put T 2.7e-14 off, and the p-value up to 6 % off the tail."""
    rng = np.random.default_rng(5)
    cases = [(n, p, light, signal) for n in (10, 30, 100) for p in (1, 2)
             for light in (1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14) for signal in (0.0, 1.0)]
    for n, p, light, signal in cases:
        x, y, w = n_eff_two_design(rng, n, p, light, signal)
        result = score(x, y, w)
        W, G, T = high_precision_parts(x, y, w)
        where = (n, p, light, signal)
        assert result.statistic == pytest.approx(float(T), rel=1e-15, abs=0), where
        assert result.pvalue < 1.0, where
        tail = lambda T: exact_upper_tail(grouped_high_precision_spectrum(W, G, T))
        assert_near_the_tail(result, tail, where)
    # Scaled by powers of two the data give the same bits, far from 1 too.
    for scale in (2.0**600, 2.0**-600):
        scaled = score(scale * x, y / scale, w)
        assert (scaled.statistic, scaled.pvalue) == (result.statistic, result.pvalue), scale
    # The grouped reference is the n x n form's spectrum.
    x, y = x[:10], y[:10]
    w = np.r_[1.0, 1.0, np.full(8, 1e-12)]
    W, G, T = high_precision_parts(x, y, w)
    full = high_precision_form(x, y, w)[1]
    grouped = np.sort(grouped_high_precision_spectrum(W, G, T))
    assert grouped == pytest.approx(full, abs=1e-12 * np.abs(full).max())


def test_score_pvalue_with_n_eff_near_two_on_pre_standardised_data():
    """The same designs standardised by the caller (preprocess's X_std and Y_std), passed
    with pre_standardized=True: T = ||X' D y||² on the unit-mean weights as given, against
    that statistic and its form in 40 digits. The plain sums lost the light rows' terms
    here too (T up to 7.8e-16 off, p up to 0.5 %)."""
    rng = np.random.default_rng(6)
    for n, p, light, signal in [(n, p, light, signal) for n in (10, 30, 100) for p in (1, 2)
                                for light in (1e-10, 1e-14) for signal in (0.0, 1.0)]:
        x, y, w = n_eff_two_design(rng, n, p, light, signal)
        pre, _ = call("preprocess", X=x, Y=y, weights=w)
        result = score(pre.X_std, pre.Y_std, w, pre_standardized=True)
        mpmath.mp.dps = 40
        W = [mpmath.mpf(float(v)) for v in pre.weights_normalized]
        total = sum(W)
        X = [[mpmath.mpf(float(v)) for v in row] for row in pre.X_std]
        Y = [mpmath.mpf(float(v)) for v in pre.Y_std]
        T = sum(sum(W[i] * X[i][j] * Y[i] for i in range(n)) ** 2 for j in range(p))
        means = [sum(W[i] * X[i][j] for i in range(n)) / total for j in range(p)]
        G = [[W[i] * (X[i][j] - means[j]) for j in range(p)] for i in range(n)]
        where = (n, p, light, signal)
        # Rounded once: within a unit in its last place (plain sums: up to 3.5 units).
        assert result.statistic == pytest.approx(float(T), rel=2.3e-16, abs=0), where
        tail = lambda T: exact_upper_tail(grouped_high_precision_spectrum(W, G, T, total))
        assert_near_the_tail(result, tail, where)


def test_score_pvalue_with_half_the_weights_near_1e_160():
    """Half the rows 1e-160 times lighter, first or spread: the form's entries then span 320
    orders of magnitude. At order 300 its eigenvalues (from the reduction on the pool) once
    put p 0.7 to 13 % off the exact tail here; at order 200 (the plain solver) it held."""
    rng = np.random.default_rng(160)
    for n, order, signal in itertools.product((200, 300), ("first", "spread"), (0.0, 0.4)):
        X = rng.normal(size=(n, 50))
        y = signal * X[:, 0] + rng.normal(size=n)
        w = rng.lognormal(0.0, 1.0, n)
        w[np.arange(n // 2) if order == "first" else rng.permutation(n)[: n // 2]] *= 1e-160
        result = score(X, y, w)
        T, want = exact_pvalue(X, y, w)
        assert result.statistic == pytest.approx(T, rel=1e-11), (n, order, signal)
        assert result.pvalue == pytest.approx(want, rel=1e-9), (n, order, signal, want)


def test_score_pvalue_on_near_perfect_small_weighted_fits():
    """Near-perfect fits of 7 to 12 rows with lognormal weights (tails 1e-25 to 1e-75)
    against the tail of the form's eigenvalues in 40 digits, at the call's own T: p was once
    12 to 22 times the tail there."""
    rng = np.random.default_rng(21)
    for n in range(7, 13):
        x = rng.standard_normal(n)
        w = rng.lognormal(0.0, 1.0, n)
        y = x + 1e-6 * rng.standard_normal(n)
        result = score(x[:, None], y, w)
        want = exact_upper_tail(high_precision_form(x[:, None], y, w, result.statistic)[1])
        assert 1e-75 < want < 1e-25
        assert result.pvalue == pytest.approx(want, rel=1e-2), n


def closed_beta_tail(x, y):
    """1 - r² and the exact tail I_{1-r²}((n-2)/2, 1/2) of one predictor without weights, in
    60 digits from the float64 data."""
    mpmath.mp.dps = 60
    n = len(x)
    X = [mpmath.mpf(float(v)) for v in x]
    Y = [mpmath.mpf(float(v)) for v in y]
    mx, my = sum(X) / n, sum(Y) / n
    sxy = sum((a - mx) * (b - my) for a, b in zip(X, Y))
    sxx = sum((a - mx) ** 2 for a in X)
    syy = sum((b - my) ** 2 for b in Y)
    rest = (sxx * syy - sxy ** 2) / (sxx * syy)
    return rest, mpmath.betainc(mpmath.mpf(n - 2) / 2, mpmath.mpf(1) / 2, 0, rest, regularized=True)


def assert_tail_or_flagged_bound(got, warnings, want, rest, n, where):
    """Where the residual resolves the gap, the exact tail to the data's own conditioning
    (standardising rounds y at 1e-16, which moves 1 - r² by about 1e-16 / sqrt(1 - r²) and
    the tail (n - 2) / 2 times as much); else a flagged bound at or above it. Never 0 above
    1e-300, never 1."""
    want = float(want)
    assert got < 1.0, where
    if want > 1e-300:
        assert got > 0.0, where
    if warnings:
        assert [w["kind"] for w in warnings] == ["pvalue_bound"], where
        assert got >= want * (1 - 1e-9), (where, got, want)
    else:
        conditioning = (n - 2) * 1e-16 / float(mpmath.sqrt(rest)) if rest > 0 else np.inf
        assert got == pytest.approx(want, rel=1e-9 + 8 * conditioning), (where, got, want)


def test_score_pvalue_on_near_perfect_fits_down_to_exact_ones():
    """y = x + noise, noise from 1e-4 down to 0: once 1 - r² fell below about 1e-16, T and
    the form's top eigenvalue were rounded apart and p was 0 where the exact tail was
    9e-9 (n = 3), 2.6e-26 (n = 5, noise 1e-8), or 1e14 and more times off. Against the
    closed Beta tail in 60 digits without weights, and the n x n form in 40 digits with
    lognormal weights."""
    rng = np.random.default_rng(22)
    noises = (1e-4, 1e-6, 1e-8, 1e-9, 1e-10, 1e-12, 1e-14, 1e-16, 0.0)
    for n in (3, 5, 10, 50):
        for noise in noises:
            x = rng.standard_normal(n)
            y = x + noise * rng.standard_normal(n)
            result, warnings = call(FN, X=x[:, None], y=y, test_method="score")
            rest, want = closed_beta_tail(x, y)
            assert_tail_or_flagged_bound(result.pvalue, warnings, want, rest, n, (n, noise))
            if noise >= 1e-10:  # resolved by the residual: exact, unflagged
                assert warnings == [], (n, noise)
    for n in (5, 8, 12):
        for noise in noises[:-2]:
            x = rng.standard_normal(n)
            w = rng.lognormal(0.0, 1.0, n)
            y = x + noise * rng.standard_normal(n)
            result, warnings = call(FN, X=x[:, None], y=y, weights=w, test_method="score")
            T, lam = high_precision_form(x[:, None], y, w)
            want = exact_upper_tail(lam)
            W, _, _ = high_precision_parts(x[:, None], y, w)
            rest = max(lam.max() / float(T / n), 1e-300)  # the top eigenvalue over τ
            assert_tail_or_flagged_bound(result.pvalue, warnings, want, rest, n, (n, noise, "w"))
            if noise >= 1e-8:
                assert warnings == [], (n, noise)


# (what, X, y, weighted, pre_standardized): designs whose predictors carry no evidence.
def degenerate_designs():
    rng = np.random.default_rng(30)
    n = 40
    y = rng.standard_normal(n)
    z = rng.standard_normal((n, 2))
    constant = np.full((n, 2), [0.1, 1 / 3])  # centring leaves rounding residue
    return [
        ("y orthogonal to x", np.tile([[1.0], [-1.0]], (n // 2, 1)), np.tile([1.0, 1.0, -1.0, -1.0], n // 4)),
        ("constant columns", np.full((n, 3), 7.0), y),
        ("a constant X, rounding residue", constant, y),
        ("a constant X times 1e200", constant * 1e200, y),
        ("pre-standardised, a constant column", np.column_stack([(z - z.mean(0)) / z.std(0), np.ones(n)])[:, 2:], y),
    ]


def test_score_degenerate_designs_give_one():
    """T = 0, or predictors whose centred (weighted) columns vanish to rounding: p = 1
    exactly, weighted or not (a constant X once gave 0.9999999873 unweighted, and
    pre-standardised data with a constant column 0.0 with weights)."""
    w = np.random.default_rng(31).lognormal(0.0, 1.0, 40)
    for what, X, y in degenerate_designs():
        for weights in (None, w):
            for pre in (False, True):
                if pre and what != "pre-standardised, a constant column" and "residue" not in what:
                    continue
                if weights is not None and what == "y orthogonal to x":
                    continue  # orthogonal without weights only
                result = score(X, y, weights, pre_standardized=pre)
                assert result.pvalue == 1.0, (what, weights is not None, pre)
    # A constant column beside real predictors takes no part: the p-value is that of the
    # others (to rounding: its zero column adds a rounding-sized eigenvalue to the form).
    rng = np.random.default_rng(32)
    X = rng.standard_normal((40, 3))
    y = 0.4 * X[:, 0] + rng.standard_normal(40)
    for weights in (None, w):
        with_constant = score(np.column_stack([X, np.full(40, 0.3)]), y, weights).pvalue
        assert with_constant == pytest.approx(score(X, y, weights).pvalue, rel=1e-10)


CONSTANT_RESPONSE = {
    "kind": "constant_response",
    "message": "y is constant to rounding: its centred sum of squares is at most "
               "(2n\u00b72\u207b\u2075\u00b2)\u00b2 times its raw one (a spread within about "
               "2n\u00b72\u207b\u2075\u00b2 of its magnitude), or its standard deviation lies "
               "below the smallest normal number, so standardisation counts it as constant; it "
               "carries no evidence, and the score test gives T = 0 and p = 1"}


def constant_response_designs():
    """(what, X, y, the same response moved off the rule): responses that standardisation
    counts as constant, each beside a shift or scale of it that it does not."""
    rng = np.random.default_rng(42)
    n = 10_000
    x, e = rng.standard_normal(n), rng.standard_normal(n)
    y = 1000 + 1e-9 * (x + e / 2)
    cases = [("1000 + 1e-9 (x + e/2), n = 10,000", x[:, None], y, y - 1000)]
    for span in (17, 40, 100):  # an exact fit whose x and y span that many ulps of 1
        v = 1.0 + np.floor(np.arange(20) * span / 19) * 2.0**-52
        cases.append((f"an exact fit over {span} ulps", v[:, None], v, v - 1.0))
    X = rng.standard_normal((50, 3))
    y = 2.0 * X[:, 0] + rng.standard_normal(50)
    cases.append(("y times 2^-1026 (its sd below the smallest normal)", X, y * 2.0**-1026, y))
    return cases


def test_score_on_a_response_constant_to_rounding():
    """A response that standardisation counts as constant (centred sum of squares at most
    (2n 2^-52)² times the raw one, a bound that grows with n; or an sd below 2^-1022) gets
    the degenerate answer, T = 0 and p = 1 exactly, with a warning, weighted or not (it
    got a p-value from its rounding residue: T = 1e-16, p = 0.99999999992 where y - 1000
    gives p = 0; on the exact fits T about 1e-56). Moved off the rule, the same response
    gives its strong signal and no such warning."""
    w = np.random.default_rng(43).lognormal(0.0, 1.0, 10_000)
    wide = w.copy()
    wide[::7] *= 1e-9  # weights spanning more than 2^24: the double-double sums
    for what, X, y, moved in constant_response_designs():
        for weights in (None, w, wide):
            weights = None if weights is None else weights[: len(y)]
            result, warnings = call(FN, X=X, y=y, test_method="score", weights=weights)
            case = (what, None if weights is None else weights.min())
            assert (result.pvalue, result.statistic) == (1.0, 0.0), case
            assert warnings == [CONSTANT_RESPONSE], case
        result, warnings = call(FN, X=X, y=moved, test_method="score")
        assert result.pvalue < 1e-6 and "constant_response" not in [w["kind"] for w in warnings], what
    # At n = 10, 1 + k 2^-50 counts as constant and 1 + k 2^-48 does not.
    k = np.arange(10.0)
    noise = np.random.default_rng(44).standard_normal(10)
    for step, constant in ((2.0**-50, True), (2.0**-48, False)):
        result, warnings = call(FN, X=noise[:, None], y=1.0 + k * step, test_method="score")
        assert ([w["kind"] for w in warnings] == ["constant_response"]) == constant, step
        assert (result.statistic == 0.0) == constant, step


OVERFLOW = ("invalid input: score test: the statistic \u2016X'Dy\u2016\u00b2 of pre-standardised "
            "data overflows a float64 at the scale of X and y; rescale them, or pass "
            "pre_standardized=false")


def scale_design():
    """50 x 3 with a signal; weights plain and spanning more than 2^24; the data standardised."""
    rng = np.random.default_rng(40)
    n, p = 50, 3
    X = rng.standard_normal((n, p))
    y = 0.6 * X[:, 0] + rng.standard_normal(n)
    plain = rng.uniform(0.3, 2.0, n)
    wide = plain.copy()
    wide[:10] *= 1e-9
    mean, scale = moments(X, None)
    return X, y, plain, wide, (X - mean) / scale, (y - y.mean()) / y.std()


def test_score_pvalue_is_the_same_at_every_scale_of_x():
    """X times 2^k, k from -1000 to 1000, with no, plain and widely spread weights (more
    than 2^24 apart), pre-standardised or not: the p-value of k = 0, or, where the statistic
    of pre-standardised data overflows a float64, the coded refusal (never `internal`, NaN
    or p = 1: at 2^-600 T once underflowed to 0 and gave p = 1, at 2^520 the form overflowed
    into `internal` or a NaN statistic). Standardised data give the statistic of k = 0; the
    pre-standardised statistic is that of k = 0 times 4^k, rounded (0 below the subnormals)."""
    X, y, plain, wide, pre_x, pre_y = scale_design()
    for weights in (None, plain, wide):
        for pre in (False, True):
            data_x, data_y = (pre_x, pre_y) if pre else (X, y)
            base = score(data_x, data_y, weights, pre_standardized=pre)
            assert 1e-9 < base.pvalue < 0.05
            for k in (-1000, -900, -600, -520, -300, -64, -63, 63, 64, 300, 500, 505, 520, 600, 1000):
                case = (k, weights is not None and weights.min() < 1e-6, weights is None, pre)
                arguments = {"X": data_x * 2.0**k, "y": data_y, "test_method": "score",
                             "weights": weights, "pre_standardized": pre}
                want_t = float(mpmath.mpf(base.statistic) * mpmath.mpf(4) ** k) if pre else base.statistic
                if want_t > np.finfo(float).max:
                    raises_vexlor("invalid_input", OVERFLOW, FN, arguments)
                    continue
                result = score(**{"X": data_x * 2.0**k, "y": data_y, "w": weights,
                                  "pre_standardized": pre})
                assert result.pvalue == pytest.approx(base.pvalue, rel=1e-12), case
                assert result.statistic == pytest.approx(want_t, rel=1e-15, abs=5e-324), case
    # y far from its unit scale as well: pre-standardised data are taken as given, so τ
    # moves with y² and not with X², and the p-value goes to 1 (y tiny) or 0 (y huge).
    for k, want in ((-300, 1.0), (300, 0.0)):
        for w in (None, plain, wide):
            result = score(pre_x * 2.0**-700, pre_y * 2.0**k, w, pre_standardized=True)
            assert result.pvalue == want, (k, w is None)


def test_standardised_data_are_scale_free_while_every_spread_is_a_normal_number():
    """Standardisation counts a column (or y) whose standard deviation lies below the
    smallest normal number, 2^-1022, as constant, as it does one whose spread is at the
    rounding level of its magnitude: there scale-freedom ends. X or y times 2^k gives the
    bits of k = 0 while their entries stay normal numbers (a subnormal entry is itself
    rounded); X times 2^-1024 gives T = 0 and p = 1,
    y times 2^-1024 the same with the constant_response warning, and pls1_fit fits no
    component (beta = 0); with no, plain or widely spread weights alike (the latter's own
    sums gave X times 2^-1024 the p-value of scale 1, and X times 2^-1026 p = 1).
    Pre-standardised data are taken as given: subnormal X gives the p-value of the same
    rounded values at scale 1, wide weights included (refused as an overflow before)."""
    X, y, plain, wide, pre_x, pre_y = scale_design()
    fit = call("pls1_fit", X=X, y=y, k=1)[0]
    for weights in (None, plain, wide):
        base = score(X, y, weights)
        assert 1e-9 < base.pvalue < 0.05
        for k in (-1000, 1000):
            for scaled in (score(X * 2.0**k, y, weights), score(X, y * 2.0**k, weights)):
                assert (scaled.pvalue, scaled.statistic) == (base.pvalue, base.statistic), k
        result, warnings = call(FN, X=X * 2.0**-1024, y=y, test_method="score", weights=weights)
        assert (result.pvalue, result.statistic, warnings) == (1.0, 0.0, [])
        result, warnings = call(FN, X=X, y=y * 2.0**-1024, test_method="score", weights=weights)
        assert (result.pvalue, result.statistic, warnings) == (1.0, 0.0, [CONSTANT_RESPONSE])
        pre = score(pre_x, pre_y, weights, pre_standardized=True).pvalue
        for k in (-1030, -1060):
            tiny = pre_x * 2.0**k  # subnormal: rounded to fewer digits
            got = score(tiny, pre_y, weights, pre_standardized=True).pvalue
            back = score(tiny * 2.0**-(k + 1000) * 2.0**1000, pre_y, weights, pre_standardized=True)
            assert got == back.pvalue == pytest.approx(pre, rel=1e-3), (k, weights is None)
    assert np.array_equal(call("pls1_fit", X=X * 2.0**-1000, y=y, k=1)[0].beta, fit.beta * 2.0**1000)
    assert np.array_equal(call("pls1_fit", X=X, y=y * 2.0**-1000, k=1)[0].beta, fit.beta * 2.0**-1000)
    for data in ((X * 2.0**-1024, y), (X, y * 2.0**-1024)):
        small = call("pls1_fit", X=data[0], y=data[1], k=1)[0]
        assert small.k_used == 0 and not small.beta.any()


def test_pre_standardised_statistic_follows_y_at_every_scale_with_wide_weights():
    """Pre-standardised data with weights spanning more than 2^24 take the double-double
    sums, with X and y each brought into range by a power of two: T is that of y at scale
    1 times 4^k when y moves by 2^k, outside [2^-64, 2^64] too (it once lost y's power), and
    where τ then lies beyond every float in X's units the p-value is 0, not a failure."""
    rng = np.random.default_rng(42)
    n = 40
    X = rng.standard_normal((n, 2))
    y = 0.5 * X[:, 0] + rng.standard_normal(n)
    w = rng.uniform(0.3, 2.0, n)
    w[::3] *= 1e-9
    X, y = (X - X.mean(0)) / X.std(0), (y - y.mean()) / y.std()
    base = score(X, y, w, pre_standardized=True)
    for k in (-100, -70, 70, 100):
        got = score(X, y * 2.0**k, w, pre_standardized=True)
        assert got.statistic == pytest.approx(base.statistic * 4.0**k, rel=1e-15, abs=0), k
    got = score(X * 2.0**-600, y * 2.0**520, w, pre_standardized=True)
    assert got.pvalue == 0.0
    assert got.statistic == pytest.approx(base.statistic * 4.0**-80, rel=1e-15, abs=0)


def test_score_gives_one_on_two_rows_of_positive_weight():
    """Two rows of positive weight: every response gives the same T, so the exact p-value
    is 1 (it was 0), for any number of predictors, equal or unequal weights, with a third row
    of weight 0, pre-standardised or not. Judged from the design: the statistic of such a
    design is its largest, where a rounded form can say anything."""
    rng = np.random.default_rng(41)
    for p in (1, 3, 300):
        for w in (None, np.array([1.0, 1.0]), np.array([2.0, 2.0, 0.0])):
            X = rng.standard_normal((2 if w is None else len(w), p))
            y = rng.standard_normal(len(X))
            for pre in (False, True):
                result = score(X, y, w, pre_standardized=pre)
                assert result.pvalue == 1.0, (p, w, pre)
                if not pre:
                    assert result.statistic == pytest.approx(4.0 * p, rel=1e-12)
    # Unequal weights on two rows leave n_eff = (w1 + w2)² / (w1² + w2²) below 2 = k + 1:
    # refused, unless they differ by less than about 2e-8, where n_eff rounds to 2.
    for w, refused in (([1.0, 3.0], True), ([1.0, 1.0 + 1e-6, 0.0], True), ([1.0, 1.0 + 1e-9], False)):
        arguments = {"X": rng.standard_normal((len(w), 2)), "y": rng.standard_normal(len(w)),
                     "test_method": "score", "weights": np.array(w)}
        if refused:
            raises_vexlor("invalid_weights", "invalid weights: insufficient_effective_n", FN, arguments)
        else:
            assert call(FN, **arguments)[0].pvalue == 1.0


def test_score_ignores_seed_and_k_and_reports_its_failures():
    X, y, _ = dataset(30, 6, seed=3, signal=0.5)
    a, _ = call(FN, X=X, y=y, test_method="score", seed=1)
    b, _ = call(FN, X=X, y=y, k=5, test_method="score", seed=2)
    assert (a.pvalue, a.statistic) == (b.pvalue, b.statistic)
    # Pre-standardised data whose statistic overflows a float64 are refused with a code
    # that names the cause (they once left the eigensolver with an overflowing form).
    raises_vexlor("invalid_input", OVERFLOW, FN,
                  {"X": X * 1e160, "y": y, "test_method": "score", "pre_standardized": True})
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
    # The held-out Gaussians count each row once, about the predictions on the rows' own
    # scale and about their plain mean.
    y_b, fit_b = ys_b / f_te, fit_b / f_te
    ss_b = np.sum((y_b - y_b.mean()) ** 2)
    var0 = max(ss_b / q, 1e-30)
    ll1 = -(q / 2) * np.log(2 * np.pi * var1) - np.sum((y_b - fit_b) ** 2) / 2 / var1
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


@pytest.mark.parametrize("method", ["score", "e"])
def test_rows_of_weight_zero_give_the_bits_of_the_other_rows(method):
    # Lognormal weights: prepared over all rows and then per part, they would differ from
    # those of the positive rows in the last bits.
    for seed in range(6):
        X, y, w = lognormal_design(60, 5, seed, 0.5)
        w[np.random.default_rng(seed).random(60) < 0.3] = 0.0
        keep = w > 0
        got, _ = call(FN, X=X, y=y, k=2, weights=w, test_method=method, seed=seed)
        want, _ = call(FN, X=X[keep], y=y[keep], k=2, weights=w[keep], test_method=method,
                       seed=seed)
        assert np.array([got.statistic, got.pvalue]).tobytes() == np.array(
            [want.statistic, want.pvalue]).tobytes(), seed


def test_e_route_split_sizes():
    X, y, _ = dataset(12, 3, seed=4, signal=1.0)
    raises_vexlor("invalid_argument",
                  "invalid argument: n=6 too small for k=2 under split methods (need n ≥ k+5)",
                  FN, {"X": X[:6], "y": y[:6], "k": 2, "test_method": "e"})
    result, _ = call(FN, X=X[:7], y=y[:7], k=2, test_method="e", seed=9)  # m = 4, 3 held out
    assert result.pvalue <= 1.0


# From this implementation at the commit that introduced the test (the weighted score p-value
# since it is the exact tail of its form, 2.1681e-4; the weighted e result since its
# held-out Gaussians count each row once): (statistic, pvalue).
GOLDEN = {
    "score": (915.1470440416574, 0.00021680897098040516),
    "e": (7.051072867376774, 0.0008664788415690187),
}


@pytest.mark.parametrize("method", sorted(GOLDEN))
def test_golden_seeded_results(method):
    X, y, w = dataset(40, 5, seed=4, signal=1.0)
    result, _ = call(FN, X=X, y=y, k=2, weights=w, test_method=method, seed=3)
    assert (result.statistic, result.pvalue) == pytest.approx(GOLDEN[method], rel=1e-9)
    assert result.seed == 3 and result.n_eff == pytest.approx(w.sum() ** 2 / (w ** 2).sum())


def test_same_bits_for_every_thread_limit_and_budget(monkeypatch):
    X, y, w = dataset(90, 120, seed=6, signal=0.4)
    # 600 rows of lognormal weights take the determinant lemma, 90 the grouped spectrum.
    X_long, y_long, w_long = lognormal_design(600, 3, 9, 0.2)

    def run_all():
        out = []
        for method, weights in (("score", w), ("score", None), ("e", w)):
            result, _ = call(FN, X=X, y=y, k=2, test_method=method, weights=weights, seed=77)
            out.append(np.array([result.pvalue, result.statistic]).tobytes())
        result, _ = call(FN, X=X_long, y=y_long, test_method="score", weights=w_long)
        out.append(np.array([result.pvalue, result.statistic]).tobytes())
        return out

    assert_same_under_every_limit(monkeypatch, run_all)
