"""Prints the reference numbers of the subsample-interval summary test (pasted as literals
into core/tests/subsample_test.cpp, SummaryMatchesNumpyReference).

Run: python3 make_subsample_summary_reference.py
The replicate values are the same closed forms the test builds; quantiles are
numpy.percentile's default (linear, type 7), the normal quantile is scipy.special.ndtri.
"""
import math

import numpy as np
from scipy.special import ndtri

N, M, LEVEL, N_BOOT = 100, 26, 0.9, 100
BETA_OBS = np.array([0.6, -1.0, 0.0])
LEV_OBS = np.array([0.4, 0.5, 0.3])


def outcome(i):
    if i % 25 == 7:
        return "failed"
    if i % 50 == 11:
        return "skipped"
    beta = [0.2 + ((i * 37) % 101) / 200, -1.2 + ((i * 53) % 97) / 150, -0.15 + ((i * 17) % 89) / 300]
    lev = [((i * 29) % 83) / 100, ((i * 31) % 79) / 90, math.nan if i % 10 == 3 else ((i * 7) % 61) / 70]
    if i % 20 == 5:
        r = math.nan
    elif i % 33 == 4:
        r = 1.0
    else:
        r = -0.2 + ((i * 41) % 103) / 120
    return beta, lev, r


def main():
    succ = [o for o in map(outcome, range(N_BOOT)) if not isinstance(o, str)]
    q = ndtri(1 - (1 - LEVEL) / 2)
    o = (1 - LEVEL) / 2
    print("q", repr(float(q)))
    betas = np.array([s[0] for s in succ])
    levs = np.array([s[1] for s in succ])
    rs = np.array([s[2] for s in succ])
    for j in range(3):
        d = levs[:, j]
        d = d[~np.isnan(d)]
        sd = d.std(ddof=1)
        lo, hi = LEV_OBS[j] - q * sd, LEV_OBS[j] + q * sd
        print("lev", j, repr(float(np.clip(lo, 0, 1))), repr(float(np.clip(hi, 0, 1))), repr(float(sd)))
    s = np.array([(betas[:, j] - BETA_OBS[j]).std(ddof=1) for j in range(3)])
    mu = betas.mean(axis=0)
    ok = np.isfinite(BETA_OBS) & np.isfinite(mu) & (s > 0) & np.isfinite(s)
    a = float(np.clip(np.sum(BETA_OBS[ok] * mu[ok] / s[ok] ** 2) / np.sum(BETA_OBS[ok] ** 2 / s[ok] ** 2), 0, 1))
    print("a", repr(a))
    f = math.sqrt(M / (N - M))
    for j in range(3):
        e = betas[:, j] / a - BETA_OBS[j]
        lo = BETA_OBS[j] - f * np.percentile(e, 100 * (1 - o))
        hi = BETA_OBS[j] - f * np.percentile(e, 100 * o)
        se = f * e.std(ddof=1)
        z = 0.0 if BETA_OBS[j] == 0 else BETA_OBS[j] / se
        print("beta", j, repr(float(lo)), repr(float(hi)), repr(float(se)), repr(float(z)))
    elig = rs[np.isfinite(rs) & (np.abs(rs) < 1)]
    zs = np.arctanh(elig)
    se = math.sqrt((1 / len(elig) + (N - M) / M) * zs.var(ddof=1))
    c = np.arctanh(elig.mean())
    print("holdout", repr(float(elig.mean())), repr(float(np.tanh(c - q * se))), repr(float(np.tanh(c + q * se))),
          repr(se))
    print("counts", len(succ), len(succ) - int(np.isnan(rs).sum()))


if __name__ == "__main__":
    main()
