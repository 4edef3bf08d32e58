"""Writes process_yield.csv, the demo's data set (run once; the CSV is kept in
the repository so the demo needs no generator).

300 batches of a simulated process: twelve sensor readings driven by three
hidden operating conditions, and the batch yield, which depends on two of the
conditions plus noise. Sensors are correlated and on different scales, the
situation PLS regression is made for.
"""

import csv
import pathlib

import numpy as np

SENSORS = [
    "feed_rate", "feed_temp", "reactor_temp", "reactor_pressure",
    "jacket_flow", "jacket_temp", "stirrer_power", "ph",
    "conductivity", "viscosity", "off_gas_co2", "off_gas_o2",
]


def main():
    rng = np.random.default_rng(7)
    n = 300
    conditions = rng.normal(size=(n, 3))
    loadings = rng.normal(size=(3, len(SENSORS)))
    scale = np.array([12.0, 4.0, 8.0, 0.5, 30.0, 3.0, 1.5, 0.2, 40.0, 15.0, 2.0, 1.0])
    level = np.array([150.0, 60.0, 85.0, 3.2, 400.0, 25.0, 11.0, 6.8, 900.0, 120.0, 8.0, 19.0])
    X = level + (conditions @ loadings + 0.4 * rng.normal(size=(n, len(SENSORS)))) * scale
    y = 78.0 + 4.0 * conditions[:, 0] - 2.5 * conditions[:, 2] + rng.normal(scale=1.2, size=n)
    path = pathlib.Path(__file__).with_name("process_yield.csv")
    with path.open("w", newline="") as f:
        out = csv.writer(f)
        out.writerow(SENSORS + ["yield"])
        for row, target in zip(X, y):
            out.writerow([f"{v:.4f}" for v in row] + [f"{target:.3f}"])


if __name__ == "__main__":
    main()
