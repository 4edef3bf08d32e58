"""A PLS1 fit and prediction through the compiled core.

Reads process_yield.csv (simulated process data made by make_data.py: twelve
sensor readings and the yield of 300 batches), holds out the last 60 batches, picks the number of components on a validation
split of the rest, refits, and reports how well the model predicts the
held-out batches and which sensors carry the most weight.

Run from the repository root: python3 examples/demo.py
"""

import csv
import pathlib
import time
from types import SimpleNamespace

import numpy as np

import _vexlor


def make_result(type_name, fields):
    """Result objects for the core: plain namespaces of the record's fields."""
    return SimpleNamespace(type_name=type_name, **fields)


def run(name, **arguments):
    result, warnings = _vexlor.call(name, arguments, make_result)
    for warning in warnings:
        print(f"warning ({warning['kind']}): {warning['message']}")
    return result


def fit(X, y, k):
    return run("pls1_fit", X=X, y=y, k=k)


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


def main():
    start = time.perf_counter()
    names, X, y = load(pathlib.Path(__file__).with_name("process_yield.csv"))
    n, p = X.shape
    X_train, y_train, X_test, y_test = X[:240], y[:240], X[240:], y[240:]
    print(f"data: simulated process data, {n} batches of {p} sensor readings and the yield")
    print(f"training on {len(y_train)} batches, holding out {len(y_test)}")

    # Choose k on a validation split of the training batches.
    X_fit, y_fit, X_val, y_val = X_train[:180], y_train[:180], X_train[180:], y_train[180:]
    scores = {}
    for k in range(1, 7):
        scores[k] = r_squared(y_val, predict(fit(X_fit, y_fit, k), X_val))
    best_k = max(scores, key=scores.get)
    print("validation R² by components: " + ", ".join(f"k={k}: {r2:.3f}" for k, r2 in scores.items()))

    model = fit(X_train, y_train, best_k)
    yhat = predict(model, X_test)
    print(f"components used: {model.k_used}")
    print(f"held-out R²: {r_squared(y_test, yhat):.3f}  (RMSE {np.sqrt(np.mean((y_test - yhat) ** 2)):.2f})")

    # coef is on the standardised scale, so sizes compare across sensors;
    # beta is the same model in the sensors' own units.
    order = np.argsort(-np.abs(model.coef))
    print("largest coefficients, on the standardised scale and as yield per unit of the sensor:")
    print(f"  {'sensor':<17} {'standardised':>12} {'per unit':>10}")
    for j in order[:5]:
        print(f"  {names[j]:<17} {model.coef[j]:>+12.3f} {model.beta[j]:>+10.5f}")
    print(f"intercept: {model.intercept:.3f}")
    print(f"done in {1000 * (time.perf_counter() - start):.0f} ms")


if __name__ == "__main__":
    main()
