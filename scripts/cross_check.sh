#!/usr/bin/env bash
# Cross-builds the core and its C++ tests for Linux on aarch64 and for Windows
# on x86-64, runs them under qemu-user and wine at a thread limit of 1, and so
# checks that the table of seeded results (core/tests/seeded_digest_test.cpp)
# comes out as recorded on x86-64, bit for bit.
#
#   scripts/cross_check.sh                 both platforms, every core test
#   scripts/cross_check.sh aarch64         one platform (aarch64 or windows)
#   scripts/cross_check.sh --digests-only aarch64
#                                          the seeded table alone (what CI runs)
#
# Installs what it needs from Debian first (as root; packages already present
# are left alone). Windows builds use GoogleTest from Debian's sources;
# aarch64 builds use Debian's arm64 package of it.
set -euo pipefail
cd "$(dirname "$0")/.."

digests_only=0
platforms=()
for arg in "$@"; do
  case "$arg" in
    --digests-only) digests_only=1 ;;
    aarch64 | windows) platforms+=("$arg") ;;
    *) echo "usage: $0 [--digests-only] [aarch64] [windows]" >&2; exit 2 ;;
  esac
done
((${#platforms[@]})) || platforms=(aarch64 windows)
jobs=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
quietly() {
  "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
}

missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || echo "$pkg"
  done
}

install_deps() {
  local wanted=(cmake ninja-build libeigen3-dev googletest)
  for platform in "${platforms[@]}"; do
    case "$platform" in
      aarch64)
        # The arm64 C and C++ run-time libraries, which the emulated tests load.
        wanted+=(g++-aarch64-linux-gnu qemu-user-static libc6:arm64 libstdc++6:arm64 libgtest-dev:arm64) ;;
      windows) wanted+=(g++-mingw-w64-x86-64-posix wine wine64) ;;
    esac
  done
  local missing
  mapfile -t missing < <(missing_packages "${wanted[@]}")
  ((${#missing[@]})) || return 0
  if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  export DEBIAN_FRONTEND=noninteractive
  quietly apt-get update -q
  quietly apt-get install -y -q --no-install-recommends "${missing[@]}"
}

build() {
  local platform=$1 dir=build/cross-$1 toolchain
  case "$platform" in
    aarch64) toolchain=cmake/toolchains/aarch64-linux-gnu.cmake ;;
    windows) toolchain=cmake/toolchains/x86_64-w64-mingw32.cmake ;;
  esac
  quietly cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVEXLOR_BUILD_PYTHON=OFF
  local targets=(seeded_digest_test)
  if ((!digests_only)); then
    mapfile -t targets < <(cd core/tests && ls ./*_test.cpp | sed 's|^\./||; s|\.cpp$||')
  fi
  quietly cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

run() {
  local platform=$1 dir=build/cross-$1
  if [[ "$platform" == windows ]]; then
    export WINEPREFIX="$PWD/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    [[ -d "$WINEPREFIX" ]] || quietly wineboot --init
  fi
  local filter=(-R "^seeded_digest_test$")
  if ((!digests_only)); then
    local core_tests
    core_tests=$(cd core/tests && ls ./*_test.cpp | sed 's|^\./||; s|\.cpp$||' | paste -sd'|')
    filter=(-R "^(${core_tests})$")
  fi
  # Threads under the emulators are slow; a limit of 1 runs every call on the
  # calling thread, with the same bits. Nor does qemu-user survive a fork from
  # a process whose pool threads exist: the child can wait for ever on the
  # emulator's own locks, so the fork tests, which start pools first, run
  # natively only.
  local skip=()
  [[ "$platform" == aarch64 ]] && skip=(env GTEST_FILTER='-Fork.*')
  "${skip[@]}" env VEXLOR_NUM_THREADS=1 ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 1800 "${filter[@]}" || return 1
  if [[ "$platform" == windows ]] && ((!digests_only)) && (($(nproc) >= 2)); then
    # Held to two processors, the count the module sizes its work by is two.
    echo "== windows: available threads on two processors"
    taskset -c 0,1 wine "$dir/runtime_test.exe" --gtest_filter='AvailableThreads.*'
  fi
}

install_deps
status=0
for platform in "${platforms[@]}"; do
  echo "== $platform: build"
  build "$platform"
  echo "== $platform: run"
  run "$platform" || status=1
done
exit $status
