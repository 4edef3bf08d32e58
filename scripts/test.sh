#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test: the C++ suites and the
# pytest suite of the module, then the C++ suites again under AddressSanitizer
# and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
jobs=$(nproc)

scripts/deps.sh --test

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$(command -v "$python")"
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

if [[ -f build/test/python/_vexlor.abi3.so ]]; then
  PYTHONPATH="$PWD/build/test/python" "$python" -m pytest -q -p no:cacheprovider tests
fi

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DVEXLOR_SANITIZE=ON -DVEXLOR_BUILD_PYTHON=OFF
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"
