"""The score route by design family, against the exact reference of score_reference.py, as
the fit nears perfection (1 - r² from 1e-2 to 1e-30):

- orthogonal designs (balanced 2^k factorials, Plackett-Burman designs, replicated
  designs; X_s'X_s = n I, so several columns share the top singular value), without
  weights, with unit weights and pre-standardised, against the closed Beta tail;
- one predictor, against the Beta tail of r²;
- small weighted designs against the n x n form in 90 digits: weights spanning more than
  2^24, lognormal weights through the band where the weighted path once took the plain
  spectrum (1 - r² between 2^-36 and 2^-20), two weights, graded weights, two columns
  whose top singular values nearly tie, pre-standardised data with weights.

What must hold on every case: no p = 1 (every tail here is below 1e-2) and no p = 0 where
the tail exceeds 1e-300; an unflagged p-value within the stated accuracy, 1e-9 plus the
data's own conditioning (standardising rounds y, which moves the form's top eigenvalue by
about 2e-16 / sqrt(its share of τ) relative, and the tail (n - 1 - p) / 2 times that), and
with weights spanning more than 2^24 the light rows' eigenvalues, known to ε τ w_max; a
flagged one (a `pvalue_bound` warning) at or above the exact tail and no looser than the
tail at T (1 - 1e-12). Before this table a tied top gave p = 1 (0.83 on a 2^5 factorial,
exact 4e-118), widely spread weights p = 0 unflagged where the tail was 1.6e-52, the band
1e-4 relative errors, and pre-standardised fits bounds 1e7 times the tail."""

import numpy as np
import pytest

import score_reference as ref
from conftest import call

FN = "pls1_confirmatory_test"
RESTS = (1e-2, 1e-8, 1e-14, 1e-20, 1e-27, 1e-30)


def score(X, y, w=None, pre=False):
    result, warnings = call(FN, X=X, y=y, test_method="score", weights=w, pre_standardized=pre)
    kinds = [x["kind"] for x in warnings]
    assert kinds in ([], ["pvalue_bound"])
    return result.pvalue, bool(kinds)


def accuracy(n, p, rest, spread=1.0, negatives=None, tied=False):
    """The stated accuracy of an unflagged p-value: `rest` the form's top eigenvalue over τ,
    `negatives` the number of its negative eigenvalues (n - 1 - p where every column shares
    the top, as on orthogonal designs), `tied` whether several columns share the top and
    their standardised entries round, `spread` the weights' largest over smallest where
    they span more than 2^24."""
    m = n - 1 - p if negatives is None else negatives
    conditioning = 2.5 * m * 1e-16 / np.sqrt(rest) if rest > 0 else np.inf
    tie = 3 * m * 1e-16 / rest if tied and rest > 0 else 0.0
    light = n * 2.2e-16 * spread if spread > 2.0**24 else 0.0
    return 1e-9 + conditioning + tie + light


def check(where, got, flagged, want, loose, n, p, rest, spread=1.0, target=None, bound_below=0.0,
          negatives=None, tied=False, flag_from=1e-20):
    """loose: the exact tail at T (1 - 1e-12), a callable (it costs another reference).
    target: the 1 - r² the response was made for: no flag down to `flag_from` (1e-20; a tie
    whose entries round is known to about 1e-13 of τ, a bound below 1e-11), and a bound below `bound_below`
    (without weights 1e-26, where the rounding of y's residual, about 1e-16 of y, exceeds
    1/64 of the residual itself)."""
    assert got < 1.0, where
    if target is not None and want > 1e-300:
        if target >= flag_from:
            assert not flagged, where
        if target < bound_below:
            assert flagged, where
    if want > 1e-300:
        assert got > 0.0, where
    if flagged:
        assert want * (1 - 1e-9) <= got <= loose() * (1 + 1e-9), (where, got, want)
    elif want > 1e-300:
        assert got == pytest.approx(want, rel=accuracy(n, p, rest, spread, negatives, tied), abs=0), (where, got, want)
    else:
        assert got < 1e-290, (where, got, want)


ORTHOGONAL = [
    ("2^4 factorial", ref.factorial(4)),
    ("2^6 factorial, three of its factors", ref.factorial(6)[:, :3]),
    ("Plackett-Burman, 12 runs, 5 factors", ref.plackett_burman(12)[:, :5]),
    ("Plackett-Burman, 20 runs, 7 factors", ref.plackett_burman(20)[:, :7]),
    ("2^3 factorial replicated twice", np.vstack([ref.factorial(3)] * 2)),
    # A top shared by more than 64 columns.
    ("Hadamard, 128 runs, 66 columns", ref.hadamard(128)[:, 1:67]),
]


@pytest.mark.parametrize("name,X", ORTHOGONAL, ids=[d[0] for d in ORTHOGONAL])
def test_orthogonal_designs_against_the_closed_tail(name, X):
    rng = np.random.default_rng(len(name))
    n, p = X.shape
    b = np.linspace(1.0, -0.4, p)
    for rest in RESTS:
        y = ref.near_top_response(X, None, rest, rng, b=b)
        got, flagged = score(X, y)
        # Unit weights are no weights: the same bits.
        assert score(X, y, np.ones(n)) == (got, flagged), (name, rest)
        want, r2_rest = ref.orthogonal_tail(X, y)
        check((name, rest), got, flagged, want, lambda: ref.orthogonal_tail(X, y, lower=1e-12)[0],
              n, p, r2_rest, target=rest, bound_below=1e-26)
        # Standardised by the caller (X is already): the statistic of y as given.
        ys = (y - y.mean()) / y.std()
        got, flagged = score(X, ys, pre=True)
        want, r2_rest = ref.orthogonal_tail(X, ys, pre=True)
        check((name, rest, "pre"), got, flagged, want,
              lambda: ref.orthogonal_tail(X, ys, pre=True, lower=1e-12)[0], n, p, abs(r2_rest))


def test_one_predictor_against_the_beta_tail():
    rng = np.random.default_rng(3)
    for n in (3, 5, 12, 50):
        for rest in RESTS:
            x = rng.standard_normal((n, 1))
            y = ref.near_top_response(x, None, rest, rng)
            got, flagged = score(x, y)
            want, r2_rest = ref.orthogonal_tail(x, y)
            check((n, rest), got, flagged, want, lambda: ref.orthogonal_tail(x, y, lower=1e-12)[0],
                  n, 1, r2_rest, target=rest, bound_below=1e-26)


def weighted_designs(rng):
    """(name, X, w, tied): small weighted designs of each kind; tied where several columns
    share the top (weights constant within a factor's levels or a replicate keep a
    factorial's tie)."""
    tie = ref.factorial(4)[:, :2] + 1e-10 * rng.standard_normal((16, 2))
    f4, f3 = ref.factorial(4), ref.factorial(3)
    return [
        ("weights spanning 1e8", rng.standard_normal((10, 1)), np.where(np.arange(10) % 2, 1e-8, 1.0), False),
        ("lognormal weights", rng.standard_normal((20, 1)), rng.lognormal(0.0, 1.0, 20), False),
        ("weights 4 and 1", rng.standard_normal((24, 2)), np.where(np.arange(24) % 2, 4.0, 1.0), False),
        ("graded weights", rng.standard_normal((16, 2)), 10.0 ** -np.linspace(0.0, 3.0, 16), False),
        ("a near tie, weighted", tie, rng.uniform(0.5, 2.0, 16), False),
        ("2^4 factorial, weights 1/2 by a factor", f4, np.where(f4[:, 0] < 0, 0.5, 1.0), True),
        ("2^3 replicated, the replicate's weights 1e-9", np.vstack([f3, f3]), np.repeat([1.0, 1e-9], 8), True),
    ]


def test_weighted_designs_against_the_form_in_90_digits():
    rng = np.random.default_rng(11)
    for name, X, w, tied in weighted_designs(rng):
        n, p = X.shape
        for rest in RESTS + (2.0**-28,):
            y = ref.near_top_response(X, w, rest, rng)
            got, flagged = score(X, y, w)
            want, top = ref.form_tail(X, y, w)
            # Every column shares the top of a tied design; otherwise one direction holds it.
            check((name, rest), got, flagged, want, lambda: ref.form_tail(X, y, w, lower=1e-12)[0],
                  n, p, top, w.max() / w.min(), target=rest,
                  bound_below=1e-29 if w.max() > 2.0**24 * w.min() else 1e-26,
                  negatives=n - 1 - p if tied else n - 2, tied=tied, flag_from=1e-12 if tied else 1e-20)


# More than 128 rows of few distinct weights spanning widely, whose top stays tied (the
# weights constant on a factor's levels or on a replicate), against the form reduced by
# groups of equal weight: where the pencil was solved only up to 128 rows, these took the
# plain spectrum unflagged. Their tails pass 1e-300 near 1 - r² = 1e-6.
MANY_ROWS = [
    ("2^8 factorial, weights 1e-8 by a factor", ref.factorial(8), 1e-8),
    ("2^7 factorial replicated, the replicate's weights 1e-12", np.vstack([ref.factorial(7)] * 2), 1e-12),
]


@pytest.mark.parametrize("name,X,light", MANY_ROWS, ids=[d[0] for d in MANY_ROWS])
def test_many_rows_of_wide_weights_with_a_tied_top(name, X, light):
    rng = np.random.default_rng(len(name))
    n, p = X.shape
    w = np.where(X[:, 0] < 0, light, 1.0) if "factor" in name else np.repeat([1.0, light], n // 2)
    for rest in (1e-2, 1e-4, 1e-5, 3e-6):
        y = ref.near_top_response(X, w, rest, rng, b=np.linspace(1.0, 0.4, p))
        got, flagged = score(X, y, w)
        want, top = ref.grouped_tail(X, y, w)
        check((name, rest), got, flagged, want, lambda: ref.grouped_tail(X, y, w, lower=1e-12)[0],
              n, p, top, 1.0 / light, negatives=n - 1 - p, tied=True)


# Ties that standardisation rounds (entries 1/sqrt(share)), with a top shared by every column
# (centre points: closed form) or by all but one (a run dropped: the form in 90 digits): the
# tie is taken as exact, where the computed eigenvalues once split it (1.9e-6 off at
# 1 - r² = 1e-9).
ROUNDED_TIES = [
    ("2^4 factorial and two centre points", np.vstack([ref.factorial(4), np.zeros((2, 4))]), True),
    ("2^4 factorial, one run dropped", np.delete(ref.factorial(4), 5, axis=0), False),
]


@pytest.mark.parametrize("name,X,closed", ROUNDED_TIES, ids=[d[0] for d in ROUNDED_TIES])
def test_ties_that_standardisation_rounds(name, X, closed):
    rng = np.random.default_rng(len(name))
    n, p = X.shape
    for rest in (1e-5, 1e-9, 1e-12, 1e-20, 1e-30):
        y = ref.near_top_response(X, None, rest, rng, b=np.linspace(1.0, 0.4, p) if closed else None)
        got, flagged = score(X, y)
        if closed:
            want, top = ref.orthogonal_tail(X, y)
            loose = lambda: ref.orthogonal_tail(X, y, lower=1e-12)[0]
        else:
            want, top = ref.form_tail(X, y)
            loose = lambda: ref.form_tail(X, y, lower=1e-12)[0]
        check((name, rest), got, flagged, want, loose, n, p, abs(top), target=rest, flag_from=1e-9,
              negatives=n - 1 - p if closed else n - p, tied=True)
        assert flagged or abs(got / want - 1) < 1e-7, (name, rest, got, want)


def test_pre_standardised_weighted_designs_against_the_form_in_90_digits():
    rng = np.random.default_rng(12)
    for rest in RESTS:
        X = rng.standard_normal((14, 2))
        w = rng.lognormal(0.0, 1.0, 14)
        y = ref.near_top_response(X, w, rest, rng)
        pre, _ = call("preprocess", X=X, Y=y, weights=w)
        Xp, yp, wp = pre.X_std, pre.Y_std.ravel(), pre.weights_normalized
        got, flagged = score(Xp, yp, wp, pre=True)
        # The reference takes the weights the route takes, normalised once more to unit
        # mean as the route does, (w n) / Σw, the sum in row order: pre-standardised data
        # carry y's scale into τ, and there a weight moved by one unit in its last place
        # moves the tail of a near-perfect fit.
        total = -0.0
        for v in wp:
            total = total + v
        wr = wp * 14.0 / total
        want, top = ref.form_tail(Xp, yp, wr, pre=True)
        check((rest,), got, flagged, want, lambda: ref.form_tail(Xp, yp, wr, pre=True, lower=1e-12)[0],
              14, 2, top)


def test_the_reference_agrees_with_the_closed_forms():
    assert max(ref.check_against_closed_forms()) < 1e-12
    assert max(ref.check_grouped()) < 1e-12
    # Pre-standardised data whose y carries more than the unit scale put τ above every
    # eigenvalue: the tail is 0, not the constant's eigenvalue at the digits' rounding.
    X = ref.factorial(3)[:, :1]
    y = ref.near_top_response(X, None, 1e-30, np.random.default_rng(1))
    ys = (y - y.mean()) / y.std() * (1 + 2.0**-40)
    assert ref.form_tail(X, ys, pre=True)[0] == 0.0


def test_a_tied_top_whose_plain_values_come_out_0():
    # The plain spectrum gives this tie's values exactly 0 (and drops them): the tie's own
    # values take their place, not a negative eigenvalue's (p was 4.5e-60 where the tail at
    # T (1 - 1e-12) is 8.5e-66).
    X = ref.factorial(4)
    w = np.where(X[:, 0] < 0, 0.5, 1.0)
    y = ref.near_top_response(X, w, 1e-27, np.random.default_rng(0))
    got, flagged = score(X, y, w)
    want, top = ref.form_tail(X, y, w)
    check("2^4, weights by a factor, 1e-27", got, flagged, want,
          lambda: ref.form_tail(X, y, w, lower=1e-12)[0], 16, 4, top, tied=True)
    assert flagged
