#!/usr/bin/env bash
# Installs the dependencies, builds and installs the module, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
export PIP_BREAK_SYSTEM_PACKAGES=1
scripts/deps.sh
"$python" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
"$python" examples/demo.py
