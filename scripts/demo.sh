#!/usr/bin/env bash
# Installs what the build needs, builds and installs the module, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
export PIP_BREAK_SYSTEM_PACKAGES=1
echo "Installing the build dependencies (apt and pip; quiet unless something fails)..."
scripts/deps.sh
echo "Compiling the C++ core and the _vexlor module: about a minute on 2 cores the first time, seconds after that..."
"$python" -m pip install -q --disable-pip-version-check --root-user-action=ignore --progress-bar off \
  --no-build-isolation .
echo
"$python" examples/demo.py
