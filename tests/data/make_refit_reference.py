"""Writes refit_reference.txt: PLS1 fits by scikit-learn's PLSRegression(scale=True) on
row subsets (rows listed in order, duplicates counted), for the row-subset refit tests.

Run from this folder: python3 make_refit_reference.py
Each case holds X (row-major) and y of the full data, the row list, and the reference of
the fit on X[rows], y[rows]: the weight vectors W (p x k, column by column), the
coefficients in the units of X and y, and the subset's column means and population
standard deviations of X and y. Numbers are written with 17 significant digits.
"""
import numpy as np
import sklearn
from sklearn.cross_decomposition import PLSRegression


def cases():
    rng = np.random.default_rng(73)
    n, p = 40, 6
    x = rng.normal(size=(n, p)) * np.array([1.0, 2.5, 0.3, 8.0, 1.2, 0.6]) + np.array(
        [1.0, -4.0, 2.0, 30.0, 0.0, 5.0])
    y = x @ rng.normal(size=p) + rng.normal(scale=0.4, size=n) - 3.0
    # Rows drawn with replacement: duplicates weigh as often as they occur.
    yield "boot_k2", x, y, rng.integers(0, n, size=n), 2
    # A subsample without replacement, in permuted order.
    yield "sub_k3", x, y, rng.permutation(n)[:26], 3


def fmt(values):
    return " ".join(repr(float(v)) for v in np.ravel(values))


def main():
    lines = [
        "# PLS1 reference fits on row subsets from scikit-learn PLSRegression(n_components=k, scale=True)",
        f"# scikit-learn {sklearn.__version__}, numpy {np.__version__}; made by make_refit_reference.py",
        "# case NAME N P K M, then lines X (row-major), y, rows, W (column by column), coef,",
        "# x_mean, x_sd, y_sd (sd with divisor m)",
    ]
    for name, x, y, rows, k in cases():
        xs, ys = x[rows], y[rows]
        pls = PLSRegression(n_components=k, scale=True).fit(xs, ys)
        lines.append(f"case {name} {x.shape[0]} {x.shape[1]} {k} {len(rows)}")
        lines.append("X " + fmt(x))
        lines.append("y " + fmt(y))
        lines.append("rows " + " ".join(str(int(r)) for r in rows))
        lines.append("W " + fmt(pls.x_weights_.T))
        lines.append("coef " + fmt(pls.coef_))
        lines.append("x_mean " + fmt(xs.mean(axis=0)))
        lines.append("x_sd " + fmt(xs.std(axis=0)))
        lines.append("y_sd " + fmt([ys.std()]))
    with open("refit_reference.txt", "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
