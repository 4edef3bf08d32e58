#!/usr/bin/env python3
"""The score route by design family against the exact reference of tests/score_reference.py,
a larger sweep than the test suite's table: more designs, responses and levels of
1 - r² (from 1e-2 to 1e-30), each family's worst case.

Families: orthogonal designs (2^3 to 2^6 factorials and parts of them, Plackett-Burman
designs of 12 and 20 runs, replicated factorials) without weights and pre-standardised,
against the closed Beta tail; one predictor (n = 3 to 100); small weighted designs
against the n x n form in 90 digits (lognormal, uniform, two-valued and graded weights,
weights spanning 1e8, near ties, pre-standardised with weights); ties on 256 rows with
weights spanning 1e8 to 1e12 by a factor's levels or by replicate (a 2^8 factorial, a
replicated 2^7, a replicated 128-run Hadamard design of 70 columns) against the form
reduced by groups of equal weight.

For each family it prints the cases, how many were flagged, the largest relative error
of an unflagged p-value over the stated accuracy's conditioning term, (n - 1 - p) 1e-16 /
sqrt(rest) (rest the form's top eigenvalue over tau, 1 - r² on an orthogonal design),
and of the part above 1e-9, and the largest flagged p-value over the exact tail; and the
violations: p = 1, p = 0 above 1e-300, a flagged value below the exact tail or above the
tail at T (1 - 1e-12), an unflagged one beyond 1e-9 + 2 (n - 1 - p) 1e-16 / sqrt(rest)
(plus n eps w_max / w_min where weights span more than 2^24).

Usage (this build's module in build/test/python):
    python3 bench/score_families.py [--reps 3]

This is a benchmark, not a test: nothing here is run by the test suite.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "build", "test", "python"))

import _vexlor  # noqa: E402
import score_reference as ref  # noqa: E402

RESTS = [10.0**-k for k in (2, 4, 6, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 25, 26, 27, 28, 30)]


def score(X, y, w=None, pre=False):
    result, warnings = _vexlor.call(
        "pls1_confirmatory_test",
        {"X": X, "y": y, "test_method": "score", "weights": w, "pre_standardized": pre},
        lambda t, f: dict(f))
    return result["pvalue"], bool(warnings)


class Family:
    def __init__(self, name):
        self.name, self.cases, self.flagged, self.worst, self.worst_abs, self.loosest = name, 0, 0, 0.0, 0.0, 1.0
        self.violations = []

    def add(self, where, got, flagged, want, loose, n, p, rest, spread=1.0):
        self.cases += 1
        bad = got >= 1.0 or (want > 1e-300 and got == 0.0)
        if flagged:
            self.flagged += 1
            bound = loose()
            bad = bad or got < want * (1 - 1e-9) or got > bound * (1 + 1e-9)
            if want > 1e-300:
                self.loosest = max(self.loosest, got / want)
        elif want > 1e-300:
            rel = abs(got / want - 1)
            cond = (n - 1 - p) * 1e-16 / np.sqrt(rest) if rest > 0 else np.inf
            self.worst = max(self.worst, rel / cond)
            self.worst_abs = max(self.worst_abs, max(rel - 1e-9, 0.0) / cond)
            light = n * 2.2e-16 * spread if spread > 2.0**24 else 0.0
            bad = bad or rel > 1e-9 + 2 * cond + light
        if bad:
            self.violations.append((where, got, flagged, want))

    def report(self):
        print(f"| {self.name} | {self.cases} | {self.flagged} | {self.worst:.2f} | {self.worst_abs:.2f} |"
              f" {self.loosest:.3g} | {len(self.violations)} |")
        for v in self.violations[:5]:
            print("   violation:", v)


def orthogonal(reps, rng):
    designs = [("2^3", ref.factorial(3)), ("2^4", ref.factorial(4)), ("2^5", ref.factorial(5)),
               ("2^6, 3 factors", ref.factorial(6)[:, :3]), ("2^5, 2 factors", ref.factorial(5)[:, :2]),
               ("PB 12, 5", ref.plackett_burman(12)[:, :5]), ("PB 12, 9", ref.plackett_burman(12)[:, :9]),
               ("PB 20, 7", ref.plackett_burman(20)[:, :7]), ("PB 20, 15", ref.plackett_burman(20)[:, :15]),
               ("2^3 x 2", np.vstack([ref.factorial(3)] * 2)), ("2^2 x 3", np.vstack([ref.factorial(2)] * 3))]
    plain, pre = Family("orthogonal designs"), Family("orthogonal designs, pre-standardised")
    for name, X in designs:
        n, p = X.shape
        for rest in RESTS:
            for _ in range(reps):
                y = ref.near_top_response(X, None, rest, rng, b=rng.uniform(-1, 1, p))
                got, fl = score(X, y)
                want, r = ref.orthogonal_tail(X, y)
                plain.add((name, rest), got, fl, want, lambda: ref.orthogonal_tail(X, y, lower=1e-12)[0], n, p, r)
                ys = (y - y.mean()) / y.std()
                got, fl = score(X, ys, pre=True)
                want, r = ref.orthogonal_tail(X, ys, pre=True)
                pre.add((name, rest), got, fl, want,
                        lambda: ref.orthogonal_tail(X, ys, pre=True, lower=1e-12)[0], n, p, abs(r))
    return [plain, pre]


def one_predictor(reps, rng):
    f = Family("one predictor")
    for n in (3, 4, 5, 8, 12, 20, 50, 100):
        for rest in RESTS:
            for _ in range(reps):
                x = rng.standard_normal((n, 1)) * rng.uniform(0.1, 10) + rng.uniform(-5, 5)
                y = ref.near_top_response(x, None, rest, rng)
                got, fl = score(x, y)
                want, r = ref.orthogonal_tail(x, y)
                f.add((n, rest), got, fl, want, lambda: ref.orthogonal_tail(x, y, lower=1e-12)[0], n, 1, r)
    return [f]


def weighted(reps, rng):
    kinds = {
        "lognormal weights": lambda n: rng.lognormal(0.0, 1.0, n),
        "uniform weights": lambda n: rng.uniform(0.3, 2.0, n),
        "weights 4 and 1": lambda n: np.where(np.arange(n) % 2, 4.0, 1.0),
        "graded weights": lambda n: 10.0 ** -np.linspace(0.0, 3.0, n),
        "weights spanning 1e8": lambda n: np.where(np.arange(n) % 2, 1e-8, 1.0),
        "weights spanning 1e12": lambda n: np.where(np.arange(n) % 3 == 0, 1e-12, 1.0),
    }
    out = []
    for name, weights in kinds.items():
        f = Family(name)
        for n, p in ((10, 1), (16, 2), (24, 3)):
            for rest in RESTS[::2]:
                for _ in range(reps):
                    X = rng.standard_normal((n, p))
                    w = weights(n)
                    y = ref.near_top_response(X, w, rest, rng)
                    got, fl = score(X, y, w)
                    want, top = ref.form_tail(X, y, w)
                    f.add((n, p, rest), got, fl, want, lambda: ref.form_tail(X, y, w, lower=1e-12)[0],
                          n, p, top, w.max() / w.min())
        out.append(f)
    f = Family("near ties, weighted")
    for gap in (1e-6, 1e-10, 1e-14):
        for rest in RESTS[::2]:
            for _ in range(reps):
                X = ref.factorial(4)[:, :2] + gap * rng.standard_normal((16, 2))
                w = rng.uniform(0.5, 2.0, 16)
                y = ref.near_top_response(X, w, rest, rng)
                got, fl = score(X, y, w)
                want, top = ref.form_tail(X, y, w)
                f.add((gap, rest), got, fl, want, lambda: ref.form_tail(X, y, w, lower=1e-12)[0], 16, 2, top)
    out.append(f)
    f = Family("pre-standardised, weighted")
    for rest in RESTS[::2]:
        for _ in range(reps):
            X = rng.standard_normal((14, 2))
            w = rng.lognormal(0.0, 1.0, 14)
            y = ref.near_top_response(X, w, rest, rng)
            pre = _vexlor.call("preprocess", {"X": X, "Y": y, "weights": w}, lambda t, f: dict(f))[0]
            Xp, yp, wp = pre["X_std"], pre["Y_std"].ravel(), pre["weights_normalized"]
            got, fl = score(Xp, yp, wp, pre=True)
            total = -0.0
            for v in wp:
                total = total + v
            wr = wp * 14.0 / total
            want, top = ref.form_tail(Xp, yp, wr, pre=True)
            f.add((rest,), got, fl, want, lambda: ref.form_tail(Xp, yp, wr, pre=True, lower=1e-12)[0], 14, 2, top)
    out.append(f)
    return out


def many_rows(reps, rng):
    """Ties on more than 128 rows of few distinct weights spanning widely (by a factor's
    levels or by replicate), against the form reduced by groups of equal weight; the
    tails pass 1e-300 near 1 - r² = 1e-6, so the levels run from 1e-2 to 1e-7."""
    h = ref.hadamard(128)[:, 1:71]
    designs = [("2^8, weights 1e-8 by a factor", ref.factorial(8), "factor", 1e-8),
               ("2^7 x 2, replicate 1e-12", np.vstack([ref.factorial(7)] * 2), "replicate", 1e-12),
               ("Hadamard 128 x 70 x 2, replicate 1e-8", np.vstack([h, h]), "replicate", 1e-8)]
    f = Family("ties on 256 rows, weights spanning 1e8 to 1e12")
    for name, X, how, light in designs:
        n, p = X.shape
        w = np.where(X[:, 0] < 0, light, 1.0) if how == "factor" else np.repeat([1.0, light], n // 2)
        for rest in (1e-2, 1e-4, 1e-5, 1e-6, 1e-7):
            for _ in range(reps):
                y = ref.near_top_response(X, w, rest, rng, b=rng.uniform(0.2, 1, p))
                got, fl = score(X, y, w)
                want, top = ref.grouped_tail(X, y, w)
                f.add((name, rest), got, fl, want, lambda: ref.grouped_tail(X, y, w, lower=1e-12)[0],
                      n, p, top, 1.0 / light)
    return [f]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seed", type=int, default=2024)
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    print("| family | cases | flagged | max error / conditioning | the same beyond 1e-9 |"
          " max flagged / exact | violations |")
    print("|---|---|---|---|---|---|---|")
    for f in orthogonal(a.reps, rng) + one_predictor(a.reps, rng) + weighted(a.reps, rng) + many_rows(1, rng):
        f.report()


if __name__ == "__main__":
    main()
