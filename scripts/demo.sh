#!/usr/bin/env bash
# Installs what the build needs, builds and installs the module, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
export PIP_BREAK_SYSTEM_PACKAGES=1
echo "Installing the build dependencies (apt and pip; quiet unless something fails)..."
scripts/deps.sh

# The build's own steps, one line each as a file finishes compiling:
# "[26/127] 0:41 compiled core/src/fit/nipals.cpp" (steps done of all, minutes:seconds).
# Everything else pip and CMake print goes to the log, shown whole if the build fails.
build_progress() {
  local line start=$SECONDS
  while IFS= read -r line; do
    if [[ $line =~ \[([0-9]+/[0-9]+)\]\ (Building|Linking)\ [A-Z]+\ [a-z\ ]+\ (.*)$ ]]; then
      local what=${BASH_REMATCH[3]} verb=compiled
      if [[ ${BASH_REMATCH[2]} == Linking ]]; then
        verb=linked
      else
        what=${what/CMakeFiles\/*.dir\//}
        what=${what%.o}
      fi
      printf '  [%s] %d:%02d %s %s\n' "${BASH_REMATCH[1]}" $(((SECONDS - start) / 60)) \
        $(((SECONDS - start) % 60)) "$verb" "$what"
    elif [[ $line == *"ninja: no work to do."* ]]; then
      echo "  nothing to recompile"
    fi
  done
}

echo "Compiling the C++ core and the _vexlor module: every file the first time (minutes;"
echo "README.md gives measured times), only what changed after that..."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
start=$SECONDS
# A wheel first, kept in build/wheel: any virtual environment can install it later
# without compiling. The demo's tree is its own: a pip install elsewhere builds in
# build/pip/ (pyproject.toml) and never reconfigures this one.
rm -rf build/wheel
if ! "$python" -m pip wheel -v --no-deps --no-build-isolation --disable-pip-version-check \
    --progress-bar off -C "build-dir=build/{wheel_tag}" -w build/wheel . 2>&1 | tee "$log" \
    | build_progress; then
  cat "$log" >&2
  exit 1
fi
wheel=$PWD/$(ls build/wheel/vexlor_core-*.whl)
"$python" -m pip install -q --force-reinstall --no-deps --disable-pip-version-check \
  --root-user-action=ignore "$wheel"
echo "Built and installed in $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s."
echo
"$python" examples/demo.py
echo

prefix=$("$python" -c 'import sys; print(sys.prefix)')
echo "The module is installed in $prefix, the environment of $python."
echo "A new virtual environment takes its own copy from the wheel of this build, without compiling:"
echo "  $python -m venv .venv && . .venv/bin/activate && pip install $wheel"
# A virtual environment made from one has the base interpreter as its system, not the
# environment that holds the module: only a system interpreter's module is seen so.
if "$python" -c 'import sys; sys.exit(sys.prefix != sys.base_prefix)'; then
  echo "One made with --system-site-packages sees this installation instead:"
  echo "  $python -m venv --system-site-packages .venv && . .venv/bin/activate"
else
  echo "Or use that virtual environment itself: . $prefix/bin/activate"
fi
