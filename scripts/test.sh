#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test: the C++ suites and the
# pytest suite of the module, the seeded results cross-built for aarch64, then
# the C++ and pytest suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
# Compile jobs: CMAKE_BUILD_PARALLEL_LEVEL caps them (the tests still run on every core).
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
jobs=$(nproc)

scripts/deps.sh --test

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$(command -v "$python")"
cmake --build build/test -j "$build_jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

PYTHONPATH="$PWD/build/test/python" "$python" -m pytest -q -p no:cacheprovider tests

# Every kernel level on an emulated processor that has only that level, and a
# level above the processor's asked for: about two and a half minutes.
PYTHON="$python" scripts/emulated_levels.sh build/test

# The table of seeded results, cross-built for aarch64 and run under qemu-user,
# against the table recorded here. The full check (both platforms, every core
# test) is bash scripts/cross_check.sh, run before landing.
JOBS="$build_jobs" bash scripts/cross_check.sh --digests-only aarch64

# Line tables only and shared libraries keep this build near 1 GB on disk; full
# debug information in every statically linked test took over 9 GB.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DBUILD_SHARED_LIBS=ON -DVEXLOR_SANITIZE=ON -DVEXLOR_BUILD_PYTHON=ON -DPython_EXECUTABLE="$(command -v "$python")"
cmake --build build/asan -j "$build_jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

# The interpreter is not instrumented, so the sanitizer runtime is preloaded,
# with the C++ runtime beside it so that the first throw finds it. CPython keeps
# memory to the end by design: no leak report. VEXLOR_SANITIZED keeps the
# robustness property off arrays too large for the sanitizer's allocator.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 VEXLOR_SANITIZED=1 \
  PYTHONPATH="$PWD/build/asan/python" "$python" -m pytest -q -p no:cacheprovider tests

# Two minutes of fresh random calls (and forks) on the same sanitized module;
# the case being run is kept so that an abort names its input.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 VEXLOR_SANITIZED=1 \
  PYTHONPATH="$PWD/build/asan/python" "$python" tests/fuzz/fuzz_call.py --minutes 2 \
  --last-case build/asan/last_fuzz_case.txt
