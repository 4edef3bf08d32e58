#!/usr/bin/env python3
"""Size and power of the confirmatory routes, by simulation.

For each design n x p and each signal level it draws `--reps` data sets and runs
pls1_confirmatory_test (k = 1) on each with every route: raw_perm, split_nb,
split_exact, score, e and auto, each with its default counts unless told otherwise.
X is standard normal; y = a * (X[:, 0] + ... + X[:, 4]) / sqrt(5) + e with e standard
normal, so that the population R^2 of y on X is a^2 / (1 + a^2). R^2 = 0 is the null.
With --weights, every data set also gets observation weights: lognormal(0, 1) ("lognormal"),
the same with a fifth of them 0 ("lognormal0"), or none ("none"). A weight is an importance
weight: under --variance equal every row's noise has variance 1 (the model the routes
assume); under --variance precision row i's noise has variance 1 / w_i (rows of weight 0
keep variance 1; they take no part). Each combination is its own line of the table.
With --x factors, X is correlated as real data are: three latent factors plus noise
(x_ij = f_i . l_j + 0.5 e_ij, loadings l_j standard normal, so the leading factor holds
most of the variance), and the signal sum is rescaled to unit variance.
It prints, per route, the share of data sets with pvalue < alpha (the size under the
null, the power under a signal) at each level of --alpha, the route that actually ran
(split_nb is rerouted to split_exact when its gate blocks, auto picks one of the two), and
the mean time per call. With --tail, also the count of data sets with pvalue <= each of
those thresholds (the far tail: a valid p-value gives about reps x threshold) and, for the
e route, the mean of E = exp(statistic) (at most 1 under the null for an e-value).

All routes see the same data sets. The standard error of a rejection rate r over R data
sets is sqrt(r (1 - r) / R): about 0.022 for r = 0.05 and R = 100, 0.011 for R = 400.

Usage (the module built into build/bench/python, or on PYTHONPATH):
    python3 bench/sim_tests.py                        # modest: about a minute
    python3 bench/sim_tests.py --reps 400 --designs 60x20,40x200,300x60,120x1000
    python3 bench/sim_tests.py --routes score,e --r2 0,0.1 --designs 200x50
    python3 bench/sim_tests.py --r2 0 --weights lognormal,lognormal0 --variance equal,precision \
        --designs 60x20,200x50,40x200 --reps 300
    python3 bench/sim_tests.py --x factors --reps 300 --designs 60x20,40x200,300x60
    python3 bench/sim_tests.py --routes score --r2 0 --weights lognormal --alpha 0.05,0.01,0.001 \
        --designs 200x50,1000x100 --reps 20000
    python3 bench/sim_tests.py --routes e --r2 0 --weights lognormal,none --tail 1e-3,1e-4,1e-5 \
        --designs 200x50 --reps 100000

This is a simulation, not a test: nothing here is run by the test suite.
"""

from __future__ import annotations

import argparse
import math
import os
import time

import numpy as np

from bench_util import call, vx

ROUTES = ("raw_perm", "split_nb", "split_exact", "score", "e", "auto")


def draw_weights(rng, n, scheme):
    if scheme == "none":
        return None
    w = rng.lognormal(0.0, 1.0, n)
    if scheme == "lognormal0":
        w[rng.random(n) < 0.2] = 0.0
    return w


def draw_x(rng, n, p, kind):
    if kind == "normal":
        return rng.standard_normal((n, p))
    loadings = rng.standard_normal((3, p))
    return rng.standard_normal((n, 3)) @ loadings + 0.5 * rng.standard_normal((n, p))


def data_set(rng, n, p, r2, scheme="none", variance="equal", x_kind="normal"):
    X = draw_x(rng, n, p, x_kind)
    signal = X[:, : min(5, p)].sum(axis=1)
    signal = signal / (math.sqrt(min(5, p)) if x_kind == "normal" else signal.std())
    a = math.sqrt(r2 / (1.0 - r2))
    w = draw_weights(rng, n, scheme)
    noise = rng.standard_normal(n)
    if w is not None and variance == "precision":
        noise = noise / np.sqrt(np.where(w > 0, w * n / w.sum(), 1.0))
    return X, a * signal + noise, w


def run(designs, r2_levels, routes, reps, alphas, seed, args_of, cases=(("none", "equal"),),
        x_kind="normal", tails=()):
    rng = np.random.default_rng(seed)
    rows = []
    for (n, p), (scheme, variance) in ((d, c) for d in designs for c in cases):
        for r2 in r2_levels:
            hits = {r: [0] * len(alphas) for r in routes}
            far = {r: [0] * len(tails) for r in routes}
            e_sum = {r: 0.0 for r in routes}
            ran = {r: {} for r in routes}
            secs = {r: 0.0 for r in routes}
            for rep in range(reps):
                X, y, w = data_set(rng, n, p, r2, scheme, variance, x_kind)
                call_seed = int(rng.integers(1 << 63))
                for route in routes:
                    arguments = {"X": X, "y": y, "k": 1, "test_method": route, "seed": call_seed}
                    if w is not None:
                        arguments["weights"] = w
                    if args_of.get(route):
                        arguments["args"] = args_of[route]
                    t0 = time.perf_counter()
                    try:
                        res = call("pls1_confirmatory_test", **arguments)
                    except vx.VexlorException as error:  # counted under its kind, no rejection
                        res = {"pvalue": 1.0, "test_method": f"error {error.code}"}
                    secs[route] += time.perf_counter() - t0
                    for i, alpha in enumerate(alphas):
                        hits[route][i] += res["pvalue"] < alpha
                    for i, t in enumerate(tails):
                        far[route][i] += res["pvalue"] <= t
                    if route == "e" and "statistic" in res:
                        e_sum[route] += math.exp(min(res["statistic"], 700.0))
                    ran[route][res["test_method"]] = ran[route].get(res["test_method"], 0) + 1
            for route in routes:
                rows.append((n, p, scheme, variance, r2, route,
                             [h / reps for h in hits[route]] + far[route]
                             + ([e_sum[route] / reps] if tails and route == "e" else []),
                             ", ".join(sorted(ran[route])), secs[route] / reps))
    return rows


def table(rows, designs, r2_levels, routes, cases=(("none", "equal"),), alphas=(0.05,),
          tails=()):
    """One line per route, design and weighting: the rejection rates at every R^2 and level,
    the tail counts, the route run, time."""
    weighted = cases != (("none", "equal"),)
    head = ["route", "n x p"] + (["weights", "variance"] if weighted else [])
    level = (lambda a: "") if len(alphas) == 1 else (lambda a: f" at {a:g}")
    for r2 in r2_levels:
        head += [("size" if r2 == 0 else f"R²={r2:g}") + level(a) for a in alphas]
        head += [f"p ≤ {t:g}" + ("" if len(r2_levels) == 1 else f", R²={r2:g}") for t in tails]
        if tails and "e" in routes:
            head += ["mean E (e)"]
    head += ["ran as", "s/call"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    index = {(n, p, sc, va, r2, route): (rate, ran, sec)
             for n, p, sc, va, r2, route, rate, ran, sec in rows}
    for route in routes:
        for (n, p), (scheme, variance) in ((d, c) for d in designs for c in cases):
            cells = [route, f"{n} x {p}"] + ([scheme, variance] if weighted else [])
            seen, total = set(), 0.0
            for r2 in r2_levels:
                rate, ran, sec = index[(n, p, scheme, variance, r2, route)]
                cells += [f"{r:.4f}" for r in rate[:len(alphas)]]
                cells += [str(c) for c in rate[len(alphas):len(alphas) + len(tails)]]
                if tails and "e" in routes:
                    cells.append(f"{rate[-1]:.3g}" if route == "e" else "")
                seen.update(ran.split(", "))
                total += sec
            cells.append(", ".join(sorted(seen)))
            cells.append(f"{total / len(r2_levels):.3g}")
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--designs", default="60x20,40x200",
                    help="comma-separated n x p designs (default 60x20,40x200)")
    ap.add_argument("--r2", default="0,0.1,0.2,0.4",
                    help="population R^2 levels, 0 = null (default 0,0.1,0.2,0.4)")
    ap.add_argument("--routes", default=",".join(ROUTES))
    ap.add_argument("--reps", type=int, default=60, help="data sets per cell (default 60)")
    ap.add_argument("--alpha", default="0.05", help="comma-separated levels (default 0.05)")
    ap.add_argument("--tail", default="",
                    help="comma-separated thresholds t: count the data sets with pvalue <= t")
    ap.add_argument("--seed", type=int, default=20261214)
    ap.add_argument("--n-perm", type=int, default=None,
                    help="n_perm of raw_perm, split_exact and auto (default: the function's, 1000)")
    ap.add_argument("--n-splits", type=int, default=None,
                    help="n_splits of split_nb, split_exact and auto (default: the function's, 50)")
    ap.add_argument("--weights", default="none",
                    help="comma-separated weightings: none, lognormal, lognormal0 (default none)")
    ap.add_argument("--variance", default="equal",
                    help="comma-separated noise models of weighted rows: equal, precision")
    ap.add_argument("--x", default="normal", choices=("normal", "factors"),
                    help="X independent normal, or three latent factors plus noise")
    opts = ap.parse_args()

    designs = [tuple(int(v) for v in d.split("x")) for d in opts.designs.split(",")]
    r2_levels = [float(v) for v in opts.r2.split(",")]
    routes = [r for r in opts.routes.split(",") if r]
    alphas = [float(v) for v in opts.alpha.split(",") if v]
    tails = [float(v) for v in opts.tail.split(",") if v]
    args_of = {}
    for route in routes:
        a = {}
        if opts.n_perm is not None and route in ("raw_perm", "split_exact", "auto"):
            a["n_perm"] = opts.n_perm
        if opts.n_splits is not None and route in ("split_nb", "split_exact", "auto"):
            a["n_splits"] = opts.n_splits
        args_of[route] = a

    schemes = [v for v in opts.weights.split(",") if v]
    variances = [v for v in opts.variance.split(",") if v]
    cases = tuple((sc, va) for sc in schemes for va in (variances if sc != "none" else ["equal"]))
    print(f"designs {opts.designs}; X {opts.x}; weights {opts.weights}; variance {opts.variance}; "
          f"R² {opts.r2}; {opts.reps} data sets per cell; "
          f"alpha {opts.alpha}; seed {opts.seed}; VEXLOR_NUM_THREADS="
          f"{os.environ.get('VEXLOR_NUM_THREADS', 'unset')}; load {os.getloadavg()[0]:.1f}")
    t0 = time.perf_counter()
    rows = run(designs, r2_levels, routes, opts.reps, alphas, opts.seed, args_of, cases,
               opts.x, tails)
    print(table(rows, designs, r2_levels, routes, cases, alphas, tails))
    print(f"{time.perf_counter() - t0:.0f} s in all; load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
