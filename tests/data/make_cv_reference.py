"""Writes cv_reference.txt: cross-validated R² of PLS1 and sparse PLS1 fits over the
number of components k and over the sparse keep, and the BIC of full-data fits, for the
cross-validation tests.

Run from this folder: python3 make_cv_reference.py

The rows are shuffled by the permutation of 0..n-1 that rng_reference.jsonl (made with
the published ChaCha8 generator) holds for the case's seed, and cut into folds by
scikit-learn's KFold(V) (no shuffle) on that order. Unweighted dense fits come from
scikit-learn's PLSRegression(scale=True) and each fold's score is r2_score of the
held-out rows. Weighted and sparse fits come from the NumPy NIPALS below, checked here
against scikit-learn where both apply: columns centred on the weighted mean and divided
by the weighted population sd, rows scaled by sqrt(w), and for a sparse fit the weight
vector X_a'y of each deflated X_a keeps only its `keep` largest entries. A weighted fold
score is 1 - SSE/SST with the held-out weights rescaled to mean 1 and SST about the
weighted held-out mean. Numbers are written with 17 significant digits.

Lines of a case:
  case NAME SEARCH N P SEED N_FOLDS V K KEEP   SEARCH is k, keep or bic; K is k_max for
                                                k and bic, the fixed k for keep; KEEP 0
                                                means none
  X (row-major), y, w (only when weighted)
  keys                      k = 1..K, or the keep grid
  fold_r2                   V rows of one score per key, row after row (k and keep)
  mean, se                  per key: mean of the fold scores and its standard error
  choice_se, choice_max     the key chosen by the one-SE rule and by the best mean
  bic, choice, n_eff        (bic) BIC(k) for k = 1..K, the chosen k, the effective n
"""
import json

import numpy as np
import sklearn
from sklearn.cross_decomposition import PLSRegression
from sklearn.metrics import r2_score
from sklearn.model_selection import KFold

PERMUTATIONS = {}
with open("rng_reference.jsonl") as f:
    for line in f:
        rec = json.loads(line)
        if rec["kind"] == "permutation":
            PERMUTATIONS[(rec["seed"], rec["n"])] = np.array(rec["values"], dtype=np.int64)


def folds_of(seed, n, v):
    """(train rows, held-out rows) of each fold: KFold(v) on the shuffled order."""
    order = PERMUTATIONS[(seed, n)]
    return [(order[tr], order[te]) for tr, te in KFold(v).split(order)]


def unit_mean(w):
    return w * len(w) / w.sum()


def standardize(a, w):
    m = (w * a.T).T.sum(axis=0) / w.sum() if a.ndim == 2 else (w * a).sum() / w.sum()
    d = a - m
    s = np.sqrt((w * (d.T ** 2)).T.sum(axis=0) / w.sum()) if a.ndim == 2 else np.sqrt(
        (w * d ** 2).sum() / w.sum())
    return m, s


def pls1_numpy(x, y, k, keep=None, w=None):
    """Coefficients on the standardised scale, the moments, and the scores and
    y-loadings of the row-scaled standardised data."""
    n, p = x.shape
    w = np.ones(n) if w is None else unit_mean(w)
    mx, sx = standardize(x, w)
    my, sy = standardize(y, w)
    r = np.sqrt(w)
    xa = ((x - mx) / sx) * r[:, None]
    ys = ((y - my) / sy) * r
    ws, ps, qs, ts = [], [], [], []
    for _ in range(k):
        c = xa.T @ ys
        if keep is not None and keep < p:
            drop = np.argsort(-np.abs(c), kind="stable")[keep:]
            c[drop] = 0.0
        wa = c / np.linalg.norm(c)
        t = xa @ wa
        tt = t @ t
        pa = xa.T @ t / tt
        ws.append(wa)
        ps.append(pa)
        qs.append(ys @ t / tt)
        ts.append(t)
        xa = xa - np.outer(t, pa)
    W, P, Q = np.array(ws).T, np.array(ps).T, np.array(qs)
    coef = W @ np.linalg.solve(P.T @ W, Q)
    return coef, (mx, sx, my, sy), np.array(ts).T, Q


def fold_score(x, y, w, train, test, k, keep):
    """R² of the held-out rows for a fit of k components on the training rows."""
    if w is None and keep is None:
        pls = PLSRegression(n_components=k, scale=True).fit(x[train], y[train])
        return r2_score(y[test], pls.predict(x[test]).ravel())
    coef, (mx, sx, my, sy), _, _ = pls1_numpy(
        x[train], y[train], k, keep, None if w is None else w[train])
    pred = ((x[test] - mx) / sx) @ coef
    yt = (y[test] - my) / sy
    wt = np.ones(len(test)) if w is None else unit_mean(w[test])
    ybar = (wt * yt).sum() / len(test)
    sst = (wt * (yt - ybar) ** 2).sum()
    return 1.0 - (wt * (pred - yt) ** 2).sum() / sst


def summarize(table, keys, one_se):
    means = table.mean(axis=0)
    ses = table.std(axis=0, ddof=1) / np.sqrt(table.shape[0])
    best = max(range(len(keys)), key=lambda c: (means[c], c))
    if not one_se:
        return means, ses, keys[best]
    threshold = means[best] - ses[best]
    margin = np.min(np.abs(means - threshold))
    assert margin > 1e-6, f"a mean within {margin} of the one-SE threshold"
    return means, ses, keys[min(c for c in range(len(keys)) if means[c] >= threshold)]


def grid_of(p):
    grid, c = [], 1
    while c < p:
        grid.append(c)
        c *= 2
    return grid + [p]


def data(seed, n, p, offset_col=None, weighted=False):
    rng = np.random.default_rng(seed)
    scales = rng.uniform(0.5, 3.0, size=p)
    x = rng.normal(size=(n, p)) * scales + rng.normal(size=p) * 2.0
    if offset_col is not None:
        x[:, offset_col] += 1e5  # mean/scale far above 1000
    beta = np.zeros(p)
    beta[: min(3, p)] = [1.0, -0.7, 0.4][: min(3, p)]
    y = (x - x.mean(axis=0)) / x.std(axis=0) @ beta + rng.normal(scale=0.6, size=n) + 3.0
    w = rng.uniform(0.2, 2.0, size=n) if weighted else None
    return x, y, w


def fmt(values):
    return " ".join(repr(float(v)) for v in np.ravel(values))


def write_case(lines, name, search, seed, n_folds, v, k, keep, x, y, w):
    n, p = x.shape
    lines.append(f"case {name} {search} {n} {p} {seed} {n_folds} {v} {k} {keep or 0}")
    lines.append("X " + fmt(x))
    lines.append("y " + fmt(y))
    if w is not None:
        lines.append("w " + fmt(w))


def cv_case(lines, name, search, seed, n, p, n_folds, k, keep=None, **kw):
    """Search k: k is k_max and the keys are 1..K, each fold fitting k = key
    components with the optional keep. Search keep: k is fixed and the keys
    are the keep grid."""
    x, y, w = data(seed % 1000 + (7 if search == "k" else 11), n, p, **kw)
    v = max(2, min(n_folds, n - 2))
    if search == "k":
        keys = list(range(1, max(1, min(k, n - v - 2)) + 1))
        fits = [(b, keep) for b in keys]
    else:
        keys = grid_of(p)
        fits = [(k, b) for b in keys]
    table = np.array([[fold_score(x, y, w, tr, te, kb, keepb) for kb, keepb in fits]
                      for tr, te in folds_of(seed, n, v)])
    write_case(lines, name, search, seed, n_folds, v, k, keep, x, y, w)
    lines.append("keys " + " ".join(map(str, keys)))
    lines.append("fold_r2 " + fmt(table))
    means, ses, choice_se = summarize(table, keys, True)
    lines.append("mean " + fmt(means))
    lines.append("se " + fmt(ses))
    lines.append(f"choice_se {choice_se}")
    if search == "k":
        lines.append(f"choice_max {summarize(table, keys, False)[2]}")


def bic_case(lines, name, seed, n, p, k_max, keep=None, **kw):
    x, y, w = data(seed + 13, n, p, **kw)
    if w is None and keep is None:
        # Prefix b of the k_max components is the fit with b components.
        rss = []
        for b in range(1, k_max + 1):
            pred = PLSRegression(n_components=b, scale=True).fit(x, y).predict(x).ravel()
            rss.append(((y - pred) ** 2).sum() / y.var())
        n_eff = float(n)
    else:
        _, _, t, q = pls1_numpy(x, y, k_max, keep, w)
        wu = np.ones(n) if w is None else unit_mean(w)
        my, sy = standardize(y, wu)
        r = np.sqrt(wu) * (y - my) / sy
        rss = [((r - t[:, :b] @ q[:b]) ** 2).sum() for b in range(1, k_max + 1)]
        n_eff = float(n) if w is None else w.sum() ** 2 / (w ** 2).sum()
    bic = np.array([b * np.log(n_eff) + n_eff * np.log(s / n_eff)
                    for b, s in zip(range(1, k_max + 1), rss)])
    write_case(lines, name, "bic", seed, 0, 0, k_max, keep, x, y, w)
    lines.append("bic " + fmt(bic))
    lines.append(f"choice {int(np.argmin(bic)) + 1}")
    lines.append(f"n_eff {float(n_eff)!r}")


def check_numpy_against_sklearn():
    x, y, _ = data(5, 40, 6)
    coef, (mx, sx, my, sy), _, _ = pls1_numpy(x, y, 3)
    pls = PLSRegression(n_components=3, scale=True).fit(x, y)
    theirs = pls.predict(x).ravel()
    ours = ((x - mx) / sx) @ coef * sy + my
    assert np.max(np.abs(ours - theirs)) < 1e-10 * np.max(np.abs(theirs))
    # A keep of p is the dense fit.
    coef_keep, *_ = pls1_numpy(x, y, 3, keep=6)
    assert np.max(np.abs(coef_keep - coef)) < 1e-13


def main():
    check_numpy_against_sklearn()
    top = 2**64 - 1
    lines = [
        "# Cross-validated R² of PLS1 / sparse PLS1 over k and keep, and BIC of full-data fits",
        f"# scikit-learn {sklearn.__version__}, numpy {np.__version__}; made by make_cv_reference.py",
        "# (the docstring of the script describes the lines)",
    ]
    cv_case(lines, "k_plain", "k", 42, 50, 8, 5, 6)
    cv_case(lines, "k_offset_column", "k", 1, 50, 6, 5, 4, offset_col=2)
    cv_case(lines, "k_weighted", "k", 0, 100, 7, 4, 5, weighted=True)
    cv_case(lines, "k_ten_folds", "k", top, 20, 5, 10, 4)
    cv_case(lines, "k_sparse", "k", 0, 50, 8, 5, 4, keep=3)
    cv_case(lines, "keep_plain", "keep", 42, 100, 10, 5, 2)
    cv_case(lines, "keep_weighted", "keep", 1, 50, 9, 3, 2, weighted=True)
    cv_case(lines, "keep_offset_column", "keep", 0, 50, 5, 5, 1, offset_col=4)
    bic_case(lines, "bic_plain", 0, 40, 6, 5)
    bic_case(lines, "bic_weighted", 1, 40, 6, 4, weighted=True)
    bic_case(lines, "bic_sparse", 2, 40, 6, 3, keep=2)
    with open("cv_reference.txt", "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
