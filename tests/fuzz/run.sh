#!/usr/bin/env bash
# Builds _vexlor with AddressSanitizer and UndefinedBehaviorSanitizer in
# build/fuzz and runs the call-robustness property on fresh random inputs for
# the given number of minutes (default 5), printing the count of inputs tried.
#   tests/fuzz/run.sh [minutes]
set -euo pipefail
cd "$(dirname "$0")/../.."
minutes=${1:-5}
python=${PYTHON:-python3}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DVEXLOR_SANITIZE=ON -DVEXLOR_BUILD_TESTS=OFF -DVEXLOR_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
cmake --build "$build" -j "$(nproc)" --target _vexlor

# The interpreter is not instrumented, so the runtime is preloaded, with the C++
# runtime beside it so that the first throw finds it. CPython
# keeps memory to the end by design: no leak report. An allocation too big to
# make must reach the code as a failure (std::bad_alloc), not abort the run.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONPATH="$PWD/$build/python"
export VEXLOR_SANITIZED=1
echo "fuzzing for $minutes minutes; the case being run is kept in $build/last_case.txt"
"$python" tests/fuzz/fuzz_call.py --minutes "$minutes" --last-case "$build/last_case.txt"
