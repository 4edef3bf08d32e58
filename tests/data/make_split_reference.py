"""Writes split_reference.txt: references of the split tests' statistics.

Run from this folder: python3 make_split_reference.py
Two kinds of case, each written with 17 significant digits:
  ttest NAME N_TRAIN N_TEST, then "r" (the per-split holdout correlations) and "expect"
      (pvalue t rho): the corrected split t-test computed with NumPy, its one-sided p-value
      from SciPy's t.sf(t, df) with df = J - 1;
  holdout NAME N P K, then X (row-major), y, train and test (row indices in order) and
      "expect" (the correlation of the held-out predictions with the held-out responses):
      scikit-learn's PLSRegression(n_components=K, scale=True) fitted on the training rows,
      its predictions of the test rows, correlated with NumPy's corrcoef;
  route NAME N P K J SEED, then X (row-major), y and "sizes" (training and held-out rows
      of every split, min(max(N // 2, K + 2), N - 3) and the rest): data for the whole
      split_nb route with J splits drawn from SEED, at odd N so that the two sizes differ.
      The route's own draws decide its correlations, so a test checks its p-value against
      the corrected t-test rebuilt from its statistic, rho_hat and these sizes.
"""
import numpy as np
import scipy
import sklearn
from scipy import stats
from sklearn.cross_decomposition import PLSRegression


def fisher_z(r):
    c = np.clip(np.asarray(r, dtype=float), -0.9999, 0.9999)
    return 0.5 * np.log1p(2.0 * c / (1.0 - c))


def ttest(r, n_train, n_test):
    z = fisher_z(r)
    j = len(z)
    mean = z.mean()
    var = z.var(ddof=1)
    se = max(np.sqrt(1.0 / j + n_test / n_train) * np.sqrt(var), 1e-15)
    t = mean / se
    return stats.t.sf(t, j - 1), t, np.tanh(mean)


def ttest_cases(rng):
    yield "two_splits", [0.31, 0.12], 50, 50
    yield "positive", rng.uniform(0.05, 0.45, size=50), 100, 100
    yield "negative", rng.uniform(-0.5, 0.1, size=20), 30, 33
    yield "null", rng.normal(0.0, 0.1, size=40), 500, 500
    yield "unbalanced", rng.uniform(-0.2, 0.6, size=7), 13, 4
    yield "near_one", [0.99995, 0.98, 0.999, 0.97], 10, 5


def holdout_cases(rng):
    n, p = 40, 6
    x = rng.normal(size=(n, p)) * np.array([1.0, 4.0, 0.3, 2.0, 1.0, 8.0]) + np.array(
        [3.0, -1.0, 0.0, 10.0, 2.0, -5.0])
    y = x[:, 0] - 0.2 * x[:, 1] + rng.normal(scale=0.8, size=n) + 4.0
    perm = rng.permutation(n)
    for k in (1, 2, 4):
        yield f"mixed_k{k}", x, y, perm[:20], perm[20:], k
    n, p = 24, 50
    base = rng.normal(size=(n, 3))
    x = base @ rng.normal(size=(3, p)) + 0.2 * rng.normal(size=(n, p))
    y = base[:, 0] + 0.5 * rng.normal(size=n)
    perm = rng.permutation(n)
    yield "wide_k1", x, y, perm[:12], perm[12:], 1
    yield "wide_k3", x, y, perm[:14], perm[14:], 3


def route_cases():
    rng = np.random.default_rng(20260428)
    for name, n, p, k, j, seed in (("odd41_k1", 41, 6, 1, 12, 5), ("odd61_k2", 61, 8, 2, 10, 6)):
        x = rng.normal(size=(n, p)) * rng.uniform(0.5, 4.0, size=p) + rng.normal(scale=3.0, size=p)
        y = 0.5 * x[:, 0] / x[:, 0].std() + rng.normal(size=n) + 2.0
        m = min(max(n // 2, k + 2), n - 3)
        yield name, x, y, k, j, seed, m


def fmt(values):
    return " ".join(repr(float(v)) for v in np.ravel(values))


def main():
    rng = np.random.default_rng(20240917)
    lines = [
        "# Split-test references: corrected split t-test (NumPy, SciPy t.sf) and holdout",
        "# correlations of scikit-learn PLSRegression(scale=True) fitted on training rows;",
        "# data and split sizes for the split_nb route at odd n",
        f"# scipy {scipy.__version__}, scikit-learn {sklearn.__version__}, numpy {np.__version__};"
        " made by make_split_reference.py",
    ]
    for name, r, n_train, n_test in ttest_cases(rng):
        pvalue, t, rho = ttest(r, n_train, n_test)
        lines.append(f"ttest {name} {n_train} {n_test}")
        lines.append("r " + fmt(r))
        lines.append("expect " + fmt([pvalue, t, rho]))
    for name, x, y, train, test, k in holdout_cases(rng):
        model = PLSRegression(n_components=k, scale=True).fit(x[train], y[train])
        pred = np.ravel(model.predict(x[test]))
        corr = np.corrcoef(pred, y[test])[0, 1]
        lines.append(f"holdout {name} {x.shape[0]} {x.shape[1]} {k}")
        lines.append("X " + fmt(x))
        lines.append("y " + fmt(y))
        lines.append("train " + " ".join(str(int(i)) for i in train))
        lines.append("test " + " ".join(str(int(i)) for i in test))
        lines.append("expect " + fmt([corr]))
    for name, x, y, k, j, seed, m in route_cases():
        lines.append(f"route {name} {x.shape[0]} {x.shape[1]} {k} {j} {seed}")
        lines.append("X " + fmt(x))
        lines.append("y " + fmt(y))
        lines.append(f"sizes {m} {x.shape[0] - m}")
    with open("split_reference.txt", "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
