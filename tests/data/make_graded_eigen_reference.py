"""Writes graded_eigen_reference.txt: LAPACK's eigenvalues (numpy.linalg.eigvalsh) of
symmetric matrices whose entries span hundreds of orders of magnitude, for the tests of
the symmetric eigenvalue solvers (core/tests/tridiagonal_test.cpp).

Run from this folder: python3 make_graded_eigen_reference.py
Each matrix is made by exact arithmetic alone, so the test rebuilds it bit for bit:
s(i, j) = (((i + j) * 7 + (i * j) % 23) % 31) / 16 - 15/16, times 2^(g_i + g_j) for the
graded ones, g_i = -332 + (664 i) // (n - 1) (entries from about 1e-200 to 1e200, the
small ones first) or the same reversed (the large ones first), times 2^-1000 or 2^1000
for the uniformly scaled ones (about 1e-301 and 1e301: the norm's square overflows).
At order 40 the values are mpmath's in 60 digits (LAPACK's checked against them: within
n eps ||A||, ||A|| the largest |eigenvalue|); at order 300 LAPACK's. Numbers are written
with 17 significant digits.
"""
import mpmath
import numpy as np

ORDERS = (40, 300)
KINDS = ("graded", "graded_reversed", "tiny", "huge")


def matrix(kind, n):
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    s = (((i + j) * 7 + (i * j) % 23) % 31) / 16.0 - 15.0 / 16.0
    if kind in ("graded", "graded_reversed"):
        g = -332 + (664 * np.arange(n)) // (n - 1)
        if kind == "graded_reversed":
            g = g[::-1]
        return np.ldexp(s, g[:, None] + g[None, :])
    return np.ldexp(s, -1000 if kind == "tiny" else 1000)


def high_precision(a):
    mpmath.mp.dps = 60
    m = mpmath.matrix([[mpmath.mpf(float(v)) for v in row] for row in a])
    return np.array(sorted(float(v) for v in mpmath.eigsy(m, eigvals_only=True)))


def main():
    lines = [
        "# eigenvalues, ascending, of the symmetric matrices of make_graded_eigen_reference.py",
        f"# order 40: mpmath {mpmath.__version__} in 60 digits; order 300: LAPACK's,",
        f"# numpy {np.__version__} numpy.linalg.eigvalsh; made by make_graded_eigen_reference.py",
        "# case KIND N, then a line of N eigenvalues",
    ]
    for n in ORDERS:
        for kind in KINDS:
            a = matrix(kind, n)
            assert np.all(np.isfinite(a)) and np.array_equal(a, a.T)
            values = np.linalg.eigvalsh(a)
            if n <= 40:
                exact = high_precision(a)
                norm = np.max(np.abs(exact))
                assert np.max(np.abs(values - exact)) <= n * np.finfo(float).eps * norm, kind
                values = exact
            lines.append(f"case {kind} {n}")
            lines.append(" ".join(repr(float(v)) for v in values))
    with open("graded_eigen_reference.txt", "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
