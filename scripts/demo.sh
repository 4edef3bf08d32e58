#!/usr/bin/env bash
# Installs what the build needs, builds and installs the module, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
export PIP_BREAK_SYSTEM_PACKAGES=1
echo "Installing the build dependencies (apt and pip; quiet unless something fails)..."
scripts/deps.sh
echo "Compiling the C++ core and the _vexlor module: minutes the first time (README.md gives measured times), seconds after that..."
"$python" -m pip install -q --disable-pip-version-check --root-user-action=ignore --progress-bar off \
  --no-build-isolation .
echo
"$python" examples/demo.py
echo
echo "The module is installed in $("$python" -c 'import sys; print(sys.prefix)'). A virtual environment"
echo "sees it, or takes its own copy from this build without compiling again, when made so:"
echo "  $python -m venv --system-site-packages .venv && . .venv/bin/activate && pip install --no-build-isolation ."
