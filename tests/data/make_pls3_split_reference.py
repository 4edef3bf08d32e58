"""Writes pls3_split_reference.txt: references of the two-block split statistics.

Run from this folder: python3 make_pls3_split_reference.py
Each case is written with 17 significant digits as
  case NAME N P Q J
  X (row-major), Y (row-major),
  then per split a "train" and a "test" line (row indices in order),
  "corr" (the J holdout correlations) and "ttest" (pvalue t rho).
The holdout correlation of a split, computed with NumPy: both blocks standardised with the
means and population standard deviations of the training rows, the leading singular pair
(u, v) of Xs'Ys from numpy.linalg.svd, and the Pearson correlation (numpy.corrcoef) of the
held-out scores Xt u and Yt v. The t-test: Fisher z of every correlation, mean and sample
variance, se = sqrt(1/J + n_test/n_train) sd, t = mean / se, and the one-sided p-value
SciPy's t.sf(t, J - 1).

After the cases, data for the whole split_nb route at odd N, where the training and the
held-out sizes differ, each written as
  route NAME N P Q J SEED, X (row-major), Y (row-major),
  "sizes" (training and held-out rows of every split: N // 2 and the rest).
The route draws its own J splits from SEED, so a test checks its p-value against the
corrected t-test rebuilt from its statistic, rho_hat and these sizes.
"""
import numpy as np
import scipy
from scipy import stats


def fisher_z(r):
    c = np.clip(np.asarray(r, dtype=float), -0.9999, 0.9999)
    return 0.5 * np.log1p(2.0 * c / (1.0 - c))


def holdout_corr(x, y, train, test):
    mx, sx = x[train].mean(axis=0), x[train].std(axis=0)
    my, sy = y[train].mean(axis=0), y[train].std(axis=0)
    xs, xt = (x[train] - mx) / sx, (x[test] - mx) / sx
    ys, yt = (y[train] - my) / sy, (y[test] - my) / sy
    u, _, vt = np.linalg.svd(xs.T @ ys)
    return np.corrcoef(xt @ u[:, 0], yt @ vt[0])[0, 1]


def ttest(r, n_train, n_test):
    z = fisher_z(r)
    j = len(z)
    mean = z.mean()
    se = max(np.sqrt(1.0 / j + n_test / n_train) * z.std(ddof=1), 1e-15)
    t = mean / se
    return stats.t.sf(t, j - 1), t, np.tanh(mean)


def blocks(rng, n, p, q, signal):
    """X with columns of mixed scales and offsets; Y sharing one latent with X."""
    latent = rng.normal(size=n)
    x = rng.normal(size=(n, p)) * rng.uniform(0.3, 5.0, size=p) + rng.normal(scale=4.0, size=p)
    x[:, 0] += 3.0 * latent
    y = rng.normal(size=(n, q)) * rng.uniform(0.5, 2.0, size=q) + rng.uniform(-3, 3, size=q)
    y += signal * np.outer(latent, np.linspace(1.0, 0.3, q))
    return x, y


def cases(rng):
    yield "tall", 40, 6, 3, 1.5, 8
    yield "wide", 30, 80, 2, 1.2, 6
    yield "one_response", 25, 5, 1, 1.0, 5
    yield "weak", 60, 10, 4, 0.3, 10


def routes():
    rng = np.random.default_rng(20260429)
    for name, n, p, q, signal, j, seed in (("odd41", 41, 7, 3, 0.8, 12, 5),
                                           ("odd61", 61, 9, 2, 0.6, 10, 6)):
        x, y = blocks(rng, n, p, q, signal)
        yield name, x, y, j, seed, n // 2


def fmt(values):
    return " ".join(repr(float(v)) for v in np.ravel(values))


def main():
    rng = np.random.default_rng(20250301)
    lines = [
        "# Two-block split references: NumPy holdout correlations (training-row standardisation,",
        "# leading singular pair of X'Y, Pearson correlation of held-out scores) and the",
        "# corrected split t-test with SciPy t.sf; data and split sizes for the split_nb route",
        f"# at odd n; numpy {np.__version__}, scipy {scipy.__version__};",
        "# made by make_pls3_split_reference.py",
    ]
    for name, n, p, q, signal, j in cases(rng):
        x, y = blocks(rng, n, p, q, signal)
        m = max(n // 2, 3)
        lines.append(f"case {name} {n} {p} {q} {j}")
        lines.append("X " + fmt(x))
        lines.append("Y " + fmt(y))
        corr = []
        for _ in range(j):
            perm = rng.permutation(n)
            train, test = perm[:m], perm[m:]
            lines.append("train " + " ".join(str(int(i)) for i in train))
            lines.append("test " + " ".join(str(int(i)) for i in test))
            corr.append(holdout_corr(x, y, train, test))
        lines.append("corr " + fmt(corr))
        lines.append("ttest " + fmt(ttest(corr, m, n - m)))
    for name, x, y, j, seed, m in routes():
        n, p, q = x.shape[0], x.shape[1], y.shape[1]
        lines.append(f"route {name} {n} {p} {q} {j} {seed}")
        lines.append("X " + fmt(x))
        lines.append("Y " + fmt(y))
        lines.append(f"sizes {m} {n - m}")
    with open("pls3_split_reference.txt", "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
