"""Writes raw_perm_reference.txt: per-fold held-out sums, pooled cross-validated R² and
permutation p-values of the raw_perm statistic, on given folds and given response columns.

Run from this folder: python3 make_raw_perm_reference.py

Each case draws X, y (and weights) with NumPy, a row order cut into V consecutive folds
(the first n mod V folds one row longer), and C response columns: column 0 is y, column
b >= 1 is y under a NumPy permutation. For every fold and column a PLS1 fit of k components
on the training rows (every other fold) predicts the held-out rows. Unweighted dense fits
come from scikit-learn's PLSRegression(scale=True); weighted and sparse fits from the
NumPy NIPALS of make_cv_reference.py (checked there against scikit-learn), with the
training rows scaled by sqrt(w) and the held-out rows unweighted. Both sums are on the
scale of the fold's training response (its weighted mean and population sd):
    sse = sum ((pred - y_te) / sd)^2,   sst = sum ((y_te - mean y_te) / sd)^2.
The statistic of column b is 1 - SE/ST over the sums pooled across the folds, and the
p-value (1 + #{b >= 1: stat_b >= stat_0}) / C. Numbers are written with 17 significant
digits.

Lines of a case:
  case NAME N P K KEEP V C WEIGHTED   KEEP 0 means none
  X (row-major), w (only when weighted)
  fold_sizes, fold_rows       the V folds' sizes, then their rows back to back
  columns                     the C response columns, one after another
  sums                        fold by fold, column by column: sse then sst
  stat, pvalue
"""
import numpy as np
import sklearn
from sklearn.cross_decomposition import PLSRegression

from make_cv_reference import pls1_numpy


def folds_of(order, v):
    base, extra = divmod(len(order), v)
    sizes = [base + 1 if i < extra else base for i in range(v)]
    bounds = np.cumsum([0] + sizes)
    return [order[bounds[i]:bounds[i + 1]] for i in range(v)]


def fold_sums(x, col, w, train, test, k, keep):
    if w is None and keep is None:
        pls = PLSRegression(n_components=k, scale=True).fit(x[train], col[train])
        my, sy = col[train].mean(), col[train].std()
        pred = (pls.predict(x[test]).ravel() - my) / sy
    else:
        coef, (mx, sx, my, sy), _, _ = pls1_numpy(
            x[train], col[train], k, keep, None if w is None else w[train])
        pred = ((x[test] - mx) / sx) @ coef
    yt = (col[test] - my) / sy
    return ((pred - yt) ** 2).sum(), ((yt - yt.mean()) ** 2).sum()


def fmt(values):
    return " ".join(repr(float(v)) for v in np.ravel(values))


def case(lines, name, seed, n, p, k, v, n_perm, keep=None, weighted=False, offset=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p)) * rng.uniform(0.5, 3.0, size=p) + rng.normal(size=p) * 2.0
    if offset:
        x[:, 0] += 1e4  # a column whose mean is far above its spread
    y = (x[:, :2] / x[:, :2].std(axis=0)) @ np.array([0.8, -0.5]) + rng.normal(size=n) + 3.0
    w = rng.uniform(0.2, 2.0, size=n) if weighted else None
    folds = folds_of(rng.permutation(n), v)
    cols = [y] + [y[rng.permutation(n)] for _ in range(n_perm)]

    sums = np.zeros((v, len(cols), 2))
    for f, test in enumerate(folds):
        train = np.concatenate([folds[g] for g in range(v) if g != f])
        for b, col in enumerate(cols):
            sums[f, b] = fold_sums(x, col, w, train, test, k, keep)
    pooled = sums.sum(axis=0)
    stat = 1.0 - pooled[:, 0] / pooled[:, 1]
    pvalue = (1 + np.sum(stat[1:] >= stat[0])) / len(cols)

    lines.append(f"case {name} {n} {p} {k} {keep or 0} {v} {len(cols)} {int(weighted)}")
    lines.append("X " + fmt(x))
    if w is not None:
        lines.append("w " + fmt(w))
    lines.append("fold_sizes " + " ".join(str(len(f)) for f in folds))
    lines.append("fold_rows " + " ".join(str(i) for f in folds for i in f))
    lines.append("columns " + fmt(np.array(cols)))
    lines.append("sums " + fmt(sums))
    lines.append("stat " + fmt(stat))
    lines.append("pvalue " + fmt([pvalue]))


def main():
    lines = [
        "# raw_perm: per-fold held-out sums, pooled R² and p-values on given folds and columns",
        f"# scikit-learn {sklearn.__version__}, numpy {np.__version__}; "
        "made by make_raw_perm_reference.py",
        "# (the docstring of the script describes the lines)",
    ]
    case(lines, "wide_k1", 1, 40, 60, 1, 5, 7)
    case(lines, "uneven_k1", 2, 23, 9, 1, 4, 5)
    case(lines, "wide_k2", 3, 36, 50, 2, 4, 6)
    case(lines, "tall_k3", 4, 50, 8, 3, 5, 5)
    case(lines, "offset_k2", 5, 40, 6, 2, 5, 5, offset=True)
    case(lines, "weighted_k2", 6, 45, 7, 2, 3, 6, weighted=True)
    case(lines, "weighted_k1", 7, 30, 20, 1, 5, 4, weighted=True)
    case(lines, "sparse_k2", 8, 40, 10, 2, 5, 5, keep=3)
    with open("raw_perm_reference.txt", "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
