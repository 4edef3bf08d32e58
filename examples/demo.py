"""PLS1 regression and inference through the compiled core.

Reads process_yield.csv (simulated process data made by make_data.py: twelve
sensor readings and the yield of 300 batches) and holds out the last 60
batches. On the other 240 it chooses the number of components by
cross-validation, tests whether the first component carries signal, and
compares each coefficient with its permutation null; then it fits the chosen
model and reports how well it predicts the held-out batches.

Run from the repository root: python3 examples/demo.py
"""

import csv
import pathlib
import time
from types import SimpleNamespace

import numpy as np

import _vexlor

SEED = 2024  # every randomised step is reproduced exactly from its seed


def make_result(type_name, fields):
    """Result objects for the core: plain namespaces of the record's fields."""
    return SimpleNamespace(type_name=type_name, **fields)


def run(name, **arguments):
    result, warnings = _vexlor.call(name, arguments, make_result)
    for warning in warnings:
        print(f"warning ({warning['kind']}): {warning['message']}")
    return result


def predict(model, X):
    fields = {key: value for key, value in vars(model).items() if key != "type_name"}
    return run("pls1_predict", model=fields, X_new=X)


def r_squared(y, yhat):
    return 1.0 - np.sum((y - yhat) ** 2) / np.sum((y - y.mean()) ** 2)


def load(path):
    with path.open(newline="") as f:
        rows = list(csv.reader(f))
    header, body = rows[0], np.array(rows[1:], dtype=np.float64)
    return header[:-1], body[:, :-1], body[:, -1]


def choose_k(X, y):
    """Five-fold cross-validated R² for k = 1..6; the smallest k within one
    standard error of the best."""
    choice = run("pls1_find_k_optimal", X=X, y=y, k_max=6, seed=SEED)
    print(f"choice of k by {choice.selector} (5-fold cross-validation):")
    print(f"  {'k':>2} {'mean R²':>8} {'std err':>8}")
    for k, r2 in choice.cv_scores.items():
        mark = "  <- chosen" if k == choice.k_star else ""
        print(f"  {k:>2} {r2:>8.3f} {choice.cv_scores_se[k]:>8.3f}{mark}")
    return choice.k_star


def test_first_component(X, y):
    test = run("pls1_confirmatory_test", X=X, y=y, k=1, seed=SEED)
    counts = ", ".join(f"{name}={getattr(test, name)}" for name in ("n_splits", "n_perm")
                       if getattr(test, name) is not None)
    print(f"confirmatory test of the first component ({test.test_method}, {counts}):")
    print(f"  holdout correlation {test.statistic:.3f}, p-value {test.pvalue:.3g}")


def permutation_null(names, X, y, k):
    null = run("pls1_perm_null", X=X, y=y, k=k, n_perm=999, seed=SEED)
    print(f"permutation null of the coefficients (k={null.k}, {null.n_perm} permutations), "
          "largest |z| first:")
    print(f"  {'sensor':<17} {'coefficient':>11} {'null sd':>8} {'z':>7}")
    for j in np.argsort(-np.abs(null.beta_perm_z))[:6]:
        print(f"  {names[j]:<17} {null.beta_ref[j]:>+11.3f} {null.beta_perm_sd[j]:>8.3f} "
              f"{null.beta_perm_z[j]:>+7.1f}")


def main():
    start = time.perf_counter()
    names, X, y = load(pathlib.Path(__file__).with_name("process_yield.csv"))
    n, p = X.shape
    X_train, y_train, X_test, y_test = X[:240], y[:240], X[240:], y[240:]
    print(f"data: simulated process data, {n} batches of {p} sensor readings and the yield")
    print(f"training on {len(y_train)} batches, holding out {len(y_test)}")
    print()

    k = choose_k(X_train, y_train)
    test_first_component(X_train, y_train)
    permutation_null(names, X_train, y_train, k)
    print()

    model = run("pls1_fit", X=X_train, y=y_train, k=k)
    yhat = predict(model, X_test)
    print(f"model with {model.k_used} components, on the held-out batches:")
    print(f"  R² {r_squared(y_test, yhat):.3f}, RMSE {np.sqrt(np.mean((y_test - yhat) ** 2)):.2f}")
    # coef is on the standardised scale, so sizes compare across sensors;
    # beta is the same model in the sensors' own units.
    order = np.argsort(-np.abs(model.coef))
    print("largest coefficients, on the standardised scale and as yield per unit of the sensor:")
    print(f"  {'sensor':<17} {'standardised':>12} {'per unit':>10}")
    for j in order[:5]:
        print(f"  {names[j]:<17} {model.coef[j]:>+12.3f} {model.beta[j]:>+10.5f}")
    print(f"  intercept: {model.intercept:.3f}")
    print(f"done in {1000 * (time.perf_counter() - start):.0f} ms")


if __name__ == "__main__":
    main()
