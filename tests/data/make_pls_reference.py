"""Writes pls_reference.txt: PLS1 fits by scikit-learn's PLSRegression(scale=True).

Run from this folder: python3 make_pls_reference.py
Each case holds X (row-major), y, and the reference coefficients in the units
of X and y, the intercept and the in-sample predictions. Numbers are written
with 17 significant digits so that they read back exactly.
"""
import numpy as np
import sklearn
from sklearn.cross_decomposition import PLSRegression


def cases():
    rng = np.random.default_rng(20240611)
    # Well-conditioned, mixed scales and offsets.
    n, p = 30, 6
    x = rng.normal(size=(n, p)) * np.array([1.0, 3.0, 0.2, 10.0, 1.5, 0.7]) + np.array(
        [0.0, 5.0, -2.0, 40.0, 1.0, 3.0])
    y = x @ rng.normal(size=p) + rng.normal(scale=0.5, size=n) + 7.0
    for k in (1, 3, 6):
        yield f"mixed_k{k}", x, y, k
    # Correlated columns, more features than rows.
    n, p = 15, 40
    base = rng.normal(size=(n, 4))
    x = base @ rng.normal(size=(4, p)) + 0.1 * rng.normal(size=(n, p)) + 2.0
    y = base[:, 0] - 2.0 * base[:, 1] + 0.05 * rng.normal(size=n)
    yield "wide_k3", x, y, 3
    # A column whose mean is far above its spread: the materialised path.
    n, p = 40, 5
    x = rng.normal(size=(n, p))
    x[:, 2] = 1.0e5 + 0.5 * x[:, 2]
    y = x[:, 0] + 4.0 * (x[:, 2] - 1.0e5) + rng.normal(scale=0.1, size=n)
    yield "offset_k2", x, y, 2

def fmt(values):
    return " ".join(repr(float(v)) for v in np.ravel(values))


def main():
    lines = [
        "# PLS1 reference fits from scikit-learn PLSRegression(n_components=k, scale=True)",
        f"# scikit-learn {sklearn.__version__}, numpy {np.__version__}; made by make_pls_reference.py",
        "# case NAME N P K, then lines X (row-major), y, coef, intercept, pred",
    ]
    for name, x, y, k in cases():
        m = PLSRegression(n_components=k, scale=True).fit(x, y)
        coef = np.ravel(m.coef_)
        # The intercept in the units of X: the prediction at X = 0.
        intercept = float(np.ravel(m.predict(np.zeros((1, x.shape[1]))))[0])
        pred = np.ravel(m.predict(x))
        lines.append(f"case {name} {x.shape[0]} {x.shape[1]} {k}")
        lines.append("X " + fmt(x))
        lines.append("y " + fmt(y))
        lines.append("coef " + fmt(coef))
        lines.append(f"intercept {intercept!r}")
        lines.append("pred " + fmt(pred))
    with open("pls_reference.txt", "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
