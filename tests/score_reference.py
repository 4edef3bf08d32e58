"""An exact reference for the score route's p-value, by design family, independent of the
module: the statistic and its null form from the float64 data in arbitrary precision
(mpmath), and the tail of that form.

- Orthogonal designs (centred columns with X_s'X_s = n I: balanced two-level factorials,
  Plackett-Burman designs, replicated designs), unweighted: p = P(B > T/n²) for
  B ~ Beta(p/2, (n - 1 - p)/2), a closed form; one predictor is its p = 1 case, the Beta
  tail of r².
- Any small design, weighted or not: the n x n form C = G G' - τ (D - w w'/n) (G = D Xs
  centred, τ = T/n) from the data in DPS digits, its eigenvalues in those digits (each then
  exact to its own size as a float64, however small), and the tail P(e'Ce > 0) by numerical
  inversion along the vertical line through the saddle point. `check_against_closed_forms`
  validates this path on the closed forms.

Pre-standardised data are taken as given, with the unit-mean weights as the route
normalises them (preprocess's weights_normalized)."""

import itertools
import math

import mpmath
import numpy as np
from scipy import optimize

DPS = 90


def _mp(v):
    return mpmath.mpf(float(v))


def _standardised(col, W, n):
    m = sum(a * b for a, b in zip(W, col)) / n
    s = mpmath.sqrt(sum(a * (b - m) ** 2 for a, b in zip(W, col)) / n)
    return [(b - m) / s for b in col]


def exact_parts(X, y, w=None, pre=False):
    """Unit-mean weights W, the columns Xs, ys and T = ||Xs' W ys||² in DPS digits."""
    mpmath.mp.dps = DPS
    n, p = X.shape
    W = [mpmath.mpf(1)] * n if w is None else [_mp(v) for v in w]
    total = sum(W)
    W = [v * n / total for v in W]
    if pre:
        cols = [[_mp(v) for v in X[:, j]] for j in range(p)]
        ys = [_mp(v) for v in y]
    else:
        cols = [_standardised([_mp(v) for v in X[:, j]], W, n) for j in range(p)]
        ys = _standardised([_mp(v) for v in y], W, n)
    T = sum(sum(W[i] * c[i] * ys[i] for i in range(n)) ** 2 for c in cols)
    return W, cols, ys, T


def orthogonal_tail(X, y, pre=False, lower=0.0):
    """The closed tail P(Beta(p/2, (n-1-p)/2) > T (1 - lower) / n²) of an orthogonal design
    without weights, and 1 - T/n²."""
    n, p = X.shape
    _, _, _, T = exact_parts(X, y, None, pre)
    r2 = T * (1 - mpmath.mpf(lower)) / n**2
    if r2 >= 1:
        return 0.0, float(1 - T / n**2)
    tail = mpmath.betainc(mpmath.mpf(n - 1 - p) / 2, mpmath.mpf(p) / 2, 0, 1 - r2, regularized=True)
    return float(tail), float(1 - T / n**2)


def form_spectrum(X, y, w=None, pre=False, lower=0.0):
    """The eigenvalues of the n x n form at τ = T (1 - lower) / n but the constant's 0, in
    DPS digits rounded to float64 each, and τ."""
    W, cols, _, T = exact_parts(X, y, w, pre)
    n, p = X.shape
    tau = T * (1 - mpmath.mpf(lower)) / n
    G = [[W[i] * c[i] for c in cols] for i in range(n)]
    for j in range(p):
        m = sum(G[i][j] for i in range(n)) / n
        for i in range(n):
            G[i][j] -= W[i] * m
    C = mpmath.matrix(n, n)
    for i in range(n):
        for k in range(i, n):
            C[i, k] = C[k, i] = (sum(G[i][j] * G[k][j] for j in range(p))
                                 - tau * ((W[i] if i == k else 0) - W[i] * W[k] / n))
    # The constant is a null vector of C: its eigenvalue, 0 in exact arithmetic, comes out
    # at the digits' rounding and would pass for a tiny top where every other eigenvalue is
    # negative (a tail of 0). Moved below every other eigenvalue (C + κ 11'/n) and dropped.
    kappa = -1 - 2 * max(sum(abs(C[i, k]) for k in range(n)) for i in range(n))
    for i in range(n):
        for k in range(n):
            C[i, k] += kappa / n
    values = sorted(mpmath.eigsy(C, eigvals_only=True))[1:]
    return np.array([float(v) for v in values]), float(tau)


def _cumulant(lam, s, order=0):
    if order == 0:
        return -0.5 * np.sum(np.log1p(-2 * s * lam))
    return 2.0 ** (order - 1) * math.factorial(order - 1) * np.sum((lam / (1 - 2 * s * lam)) ** order)


def upper_tail(lam):
    """P(e'Ce > 0), e ~ N(0, I), for C with eigenvalues lam: (1/π) ∫ Re[M(c+it)/(c+it)] dt
    on the vertical line through the saddle point c of M(s)/s, with t = σ sinh(v) on a fine
    grid (the trapezoid rule converges geometrically there, and reaches the slow tail); the
    saddle point is sought in log(s / (end - s)), so that it is found however near the end
    of the domain a tiny top eigenvalue puts it."""
    lam = np.asarray(lam, dtype=float)
    lam = lam[lam != 0]
    if lam.size == 0 or lam.max() <= 0:
        return 0.0
    if lam.min() >= 0:
        return 1.0
    upper = np.sum(lam) < 0
    with np.errstate(divide="ignore", over="ignore"):
        if upper:
            end = 0.5 / lam.max()
            at = lambda x: end / (1 + np.exp(-x))
            c = at(optimize.brentq(lambda x: at(x) * _cumulant(lam, at(x), 1) - 1, -700, 700, xtol=1e-14))
        else:
            c = optimize.brentq(lambda s: _cumulant(lam, s, 1) - 1 / s, 0.5 / lam.min() * (1 - 1e-15), -1e-300)
    k0 = _cumulant(lam, c)
    sigma = 1 / np.sqrt(_cumulant(lam, c, 2) + 1 / c**2)
    v = np.arange(0.0, 40.0, 0.005)
    z = c + 1j * sigma * np.sinh(v)
    values = np.empty(len(v))
    for part in np.array_split(np.arange(len(v)), 40):
        logs = np.log(1 - 2 * np.outer(z[part], lam)).sum(axis=1)
        values[part] = (np.exp(-0.5 * logs - k0) / z[part]).real * sigma * np.cosh(v[part])
    values[0] /= 2
    total = 0.005 * values.sum() / np.pi
    if not upper:
        return 1 + math.exp(k0) * total
    return float(mpmath.exp(k0) * total)


def grouped_spectrum(X, y, w, pre=False, lower=0.0):
    """The form's eigenvalues (the constant's 0 dropped) by groups of equal weight, for
    designs of many rows and few distinct weights: within a group of weight w_g the form is
    -τ w_g on every direction orthogonal to the group's rows of [1, Xs]; on the span Q of
    those rows (an orthonormal basis of each group's, in DPS digits) it is
    F F' - τ (diag(w_g) - u u'/n) with F = Q'G and u = Q'w, whose blocks that share no
    entry (on orthogonal designs, one per column and group pattern) are taken apart before
    their eigenvalues in DPS digits. Validated on the n x n form (`check_grouped`)."""
    W, cols, _, T = exact_parts(X, y, w, pre)
    n, p = X.shape
    tau = T * (1 - mpmath.mpf(lower)) / n
    if pre:  # the route centres pre-standardised columns on the weighted means
        cols = [[c[i] - sum(W[k] * c[k] for k in range(n)) / n for i in range(n)] for c in cols]
    groups = {}
    for i, v in enumerate(np.asarray(w, dtype=float)):
        groups.setdefault(v, []).append(i)
    basis, weight, values = [], [], []
    for rows in groups.values():
        wg = W[rows[0]]
        found = []
        for vec in [[mpmath.mpf(1)] * len(rows)] + [[c[i] for i in rows] for c in cols]:
            size = mpmath.fsum(a * a for a in vec)
            for _ in range(2):
                for q in found:
                    d = mpmath.fsum(a * b for a, b in zip(q, vec))
                    vec = [a - d * b for a, b in zip(vec, q)]
            norm2 = mpmath.fsum(a * a for a in vec)
            if size > 0 and norm2 > size * mpmath.mpf(10) ** -60:
                found.append([a / mpmath.sqrt(norm2) for a in vec])
        values += [-tau * wg] * (len(rows) - len(found))
        for q in found:
            basis.append((rows, q))
            weight.append(wg)
    N = len(basis)
    F = [[weight[a] * mpmath.fsum(q[k] * cols[j][i] for k, i in enumerate(rows)) for j in range(p)]
         for a, (rows, q) in enumerate(basis)]
    u = [weight[a] * mpmath.fsum(q) for a, (rows, q) in enumerate(basis)]
    C = [[mpmath.fsum(F[a][j] * F[b][j] for j in range(p)) + tau * u[a] * u[b] / n
          - (tau * weight[a] if a == b else 0) for b in range(N)] for a in range(N)]
    # The constant (coordinates Q'1) is a null vector: moved below every other eigenvalue.
    one = [mpmath.fsum(q) for rows, q in basis]
    size = mpmath.fsum(a * a for a in one)
    kappa = -1 - 2 * max(mpmath.fsum(abs(v) for v in row) for row in C)
    for a in range(N):
        for b in range(N):
            C[a][b] += kappa * one[a] * one[b] / size
    scale = max(abs(v) for row in C for v in row)
    link = list(range(N))

    def root(a):
        while link[a] != a:
            a = link[a]
        return a

    for a in range(N):
        for b in range(a + 1, N):
            if abs(C[a][b]) > scale * mpmath.mpf(10) ** -70:
                link[root(a)] = root(b)
    blocks = {}
    for a in range(N):
        blocks.setdefault(root(a), []).append(a)
    found = []
    for idx in blocks.values():
        M = mpmath.matrix([[C[a][b] for b in idx] for a in idx])
        found += list(mpmath.eigsy(M, eigvals_only=True))
    found = sorted(found)[1:]
    return np.array([float(v) for v in found] + [float(v) for v in values]), float(tau)


def grouped_tail(X, y, w, pre=False, lower=0.0):
    """The exact tail of a design of few distinct weights (at T (1 - lower)), and its top
    eigenvalue over τ."""
    lam, tau = grouped_spectrum(X, y, w, pre, lower)
    return upper_tail(lam), lam.max() / tau


def form_tail(X, y, w=None, pre=False, lower=0.0):
    """The exact tail of the form (at T (1 - lower)), and its top eigenvalue over τ."""
    lam, tau = form_spectrum(X, y, w, pre, lower)
    return upper_tail(lam), lam.max() / tau


# ---------------------------------------------------------------------------- designs


def factorial(k):
    return np.array(list(itertools.product([-1.0, 1.0], repeat=k)))


def hadamard(n):
    """Sylvester's Hadamard matrix of order n (a power of two): its columns but the first
    are a balanced two-level design of n - 1 orthogonal columns."""
    h = np.ones((1, 1))
    while h.shape[0] < n:
        h = np.block([[h, h], [h, -h]])
    return h


def plackett_burman(n):
    """The cyclic Plackett-Burman designs of 12 and 20 runs."""
    generator = {12: "++-+++---+-", 20: "++--++++-+-+----++-"}[n]
    g = np.array([1.0 if c == "+" else -1.0 for c in generator])
    return np.array([np.roll(g, i) for i in range(n - 1)] + [-np.ones(n - 1)])


def near_top_response(X, w, rest, rng, b=None, shift=2.5):
    """y = Xs b (b the top right singular vector of the weighted standardised X unless
    given: on an orthogonal design every b is a top direction) plus noise orthogonal to X
    and the constant in the weighted metric, sized so that the part of y off Xs b is about
    `rest` of it (1 - r² about `rest` on an orthogonal design)."""
    n, _ = X.shape
    u = np.ones(n) if w is None else w * n / np.sum(w)
    m = u @ X / n
    Xs = (X - m) / np.sqrt(u @ (X - m) ** 2 / n)
    r = np.sqrt(u)
    if b is None:
        b = np.linalg.svd(Xs * r[:, None], full_matrices=False)[2][0]
    f = Xs @ b
    e = rng.standard_normal(n) * r
    A = np.column_stack([np.ones(n), Xs]) * r[:, None]
    e -= A @ np.linalg.lstsq(A, e, rcond=None)[0]
    fw = f * r
    return shift + f + math.sqrt(rest * (fw @ fw) / (e @ e)) * e / r


def check_against_closed_forms():
    """The n x n form's tail against the closed Beta tails (the path that serves weighted
    designs, validated where a closed form exists): relative differences."""
    rng = np.random.default_rng(7)
    out = []
    for X, rest in [(factorial(3), 1e-3), (factorial(4), 1e-12), (plackett_burman(12)[:, :4], 1e-20),
                    (factorial(3)[:, :1], 1e-30)]:
        y = near_top_response(X, None, rest, rng, b=np.linspace(1.0, 0.4, X.shape[1]))
        closed, _ = orthogonal_tail(X, y)
        tail, _ = form_tail(X, y)
        out.append(abs(tail / closed - 1))
    return out


def check_grouped():
    """The form reduced by groups of equal weight against the n x n form, on small designs
    of two weights (a factor's levels, a replicate, rows in turn): relative differences."""
    rng = np.random.default_rng(9)
    f4, f3 = factorial(4), factorial(3)
    out = []
    for X, w, rest in [(f4, np.where(f4[:, 0] < 0, 0.5, 1.0), 1e-12),
                       (np.vstack([f3, f3]), np.repeat([1.0, 1e-9], 8), 1e-27),
                       (rng.standard_normal((12, 2)), np.where(np.arange(12) % 3, 4.0, 1.0), 1e-3)]:
        y = near_top_response(X, w, rest, rng)
        out.append(abs(grouped_tail(X, y, w)[0] / form_tail(X, y, w)[0] - 1))
    return out
