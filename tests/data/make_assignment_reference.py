"""Writes assignment_reference.txt and lap_reference.txt: best assignments by SciPy.

Run from this folder: python3 make_assignment_reference.py
assignment_reference.txt: each case holds two p x k matrices a and reference
(row-major) and the largest total absolute inner product over the ways of
matching a's columns to the reference columns:
scipy.optimize.linear_sum_assignment(|a' reference|, maximize=True). The cases
are random matrices, a reference that is a signed permutation of a plus noise,
small integer matrices full of ties, and rows of very different scales, for
k = 2 to 7.
lap_reference.txt: square cost matrices of 8 to 40 rows (normal values, a few
integer levels full of ties, minus absolute inner products as the matcher forms
them, and costs of rank one with and without noise) and their least total by
scipy.optimize.linear_sum_assignment.
Numbers are written with 17 significant digits so that they read back exactly.
"""
import numpy as np
import scipy
from scipy.optimize import linear_sum_assignment


def cases():
    rng = np.random.default_rng(20240611)
    for k in range(2, 8):
        p = k + 4
        yield f"random_k{k}", rng.normal(size=(p, k)), rng.normal(size=(p, k))
        a = rng.normal(size=(p, k))
        perm = rng.permutation(k)
        signs = rng.choice([-1.0, 1.0], size=k)
        yield f"near_k{k}", a, a[:, perm] * signs + 0.05 * rng.normal(size=(p, k))
        yield f"ties_k{k}", rng.integers(-1, 2, size=(p, k)).astype(float), rng.integers(
            -1, 2, size=(p, k)).astype(float)
        wide = rng.normal(size=(3, k)) * np.array([1e-3, 1.0, 1e3])[:, None]
        yield f"scales_k{k}", wide, rng.normal(size=(3, k))


def lap_cases():
    rng = np.random.default_rng(20240612)
    for n in (8, 9, 12, 16, 25, 40):
        yield f"normal_n{n}", rng.normal(size=(n, n))
        yield f"levels_n{n}", rng.integers(0, 3, size=(n, n)).astype(float)
        a, b = rng.normal(size=(n + 2, n)), rng.normal(size=(n + 2, n))
        yield f"products_n{n}", -np.abs(a.T @ b)
        # Costs of rank one leave many rows free after the reductions, so the
        # shortest augmenting paths do most of the work.
        u, v = rng.normal(size=n), rng.normal(size=n)
        yield f"rank_one_n{n}", np.outer(u, v)
        yield f"near_rank_one_n{n}", -np.abs(np.outer(u, v) + 0.01 * rng.normal(size=(n, n)))


def line(tag, values):
    return tag + " " + " ".join(f"{v:.17g}" for v in np.ravel(values)) + "\n"


def main():
    with open("assignment_reference.txt", "w") as out:
        out.write("# best signed matches from scipy.optimize.linear_sum_assignment(maximize=True)\n")
        out.write(f"# scipy {scipy.__version__}, numpy {np.__version__}; "
                  "made by make_assignment_reference.py\n")
        out.write("# case NAME P K, then a and reference (row-major), then the best total of |a' ref|\n")
        for name, a, ref in cases():
            m = np.abs(a.T @ ref)
            rows, cols = linear_sum_assignment(m, maximize=True)
            out.write(f"case {name} {a.shape[0]} {a.shape[1]}\n")
            out.write(line("a", a))
            out.write(line("reference", ref))
            out.write(line("total", [m[rows, cols].sum()]))

    with open("lap_reference.txt", "w") as out:
        out.write("# least-cost assignments from scipy.optimize.linear_sum_assignment\n")
        out.write(f"# scipy {scipy.__version__}, numpy {np.__version__}; "
                  "made by make_assignment_reference.py\n")
        out.write("# case NAME N, then the cost matrix (row-major), then the least total\n")
        for name, cost in lap_cases():
            rows, cols = linear_sum_assignment(cost)
            out.write(f"case {name} {cost.shape[0]}\n")
            out.write(line("cost", cost))
            out.write(line("total", [cost[rows, cols].sum()]))


if __name__ == "__main__":
    main()
