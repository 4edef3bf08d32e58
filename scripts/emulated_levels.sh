#!/usr/bin/env bash
# Runs the kernel, level-detection and math tests, and one seeded call of each
# function, on emulated processors that have only one kernel level each, and
# requires the calls' result bits to equal this machine's. The kernel tests
# compare every level the processor allows with a scalar reference, and the
# math tests compare with the stored digest, so their passing is the same
# check. A level chosen above what the processor has stops the run with an
# illegal instruction: so each processor also runs the level test and the
# calls with the test-only switch asking for AVX-512, above every processor
# here, which the dispatcher must hold to the level detected.
#
#   scripts/emulated_levels.sh [BUILD_DIR]     (default build/test)
#
# The processors, as Debian's qemu-user emulates them:
# - Haswell (without the system features user mode cannot offer, which qemu
#   would warn about): AVX2 and FMA, no AVX-512, so the AVX2 level. It is a
#   fixed model: qemu's "max" would gain AVX-512 once qemu emulates it.
# - qemu64 without SSE3: SSE2 only, the x86-64 baseline, so the SSE2 level,
#   with nothing beyond the baseline for any unit to use by mistake. NumPy
#   needs SSE4.2 and POPCNT to import, so the Python calls run instead on
#   Nehalem, which has those but no AVX: the SSE2 level there too.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
python=$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')
qemu=qemu-x86_64-static
haswell="Haswell-noTSX,-invpcid,-x2apic,-tsc-deadline,-pcid"

# model, level it must detect, model for the Python calls
runs=(
  "$haswell avx2 $haswell"
  "qemu64,-sse3 sse2 Nehalem"
)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The test-only switches and the glibc tunables would hide what the
# emulated processor offers (the switch is set below only where asked).
unset VEXLOR_TEST_KERNEL_LEVEL GLIBC_TUNABLES

PYTHONPATH="$PWD/$build/python" "$python" tests/bits_calls.py --one-per-function \
  > "$scratch/native.json"

# The seeded calls on an emulated processor, the switch's value (if any) in
# their environment, must give this machine's bits.
same_bits() {
  local py_model=$1 asked=$2
  env PYTHONPATH="$PWD/$build/python" ${asked:+VEXLOR_TEST_KERNEL_LEVEL=$asked} \
    $qemu -cpu "$py_model" "$python" tests/bits_calls.py --one-per-function \
    > "$scratch/emulated.json" || { echo "the calls failed on $py_model ${asked:+asking $asked}"; exit 1; }
  if ! cmp -s "$scratch/native.json" "$scratch/emulated.json"; then
    echo "result bits on $py_model ${asked:+asking $asked }differ from this machine's:"
    diff "$scratch/native.json" "$scratch/emulated.json" | head -40
    exit 1
  fi
}

for run in "${runs[@]}"; do
  read -r model level py_model <<< "$run"
  echo "== $model: the $level level"
  for asked in "" avx512; do
    env ${asked:+VEXLOR_TEST_KERNEL_LEVEL=$asked} $qemu -cpu "$model" "$build/cpu_level_test" \
      > "$scratch/level.txt" || { cat "$scratch/level.txt"; exit 1; }
    grep -q "kernel level detected: $level\$" "$scratch/level.txt" \
      && grep -q "kernel level in use: $level\$" "$scratch/level.txt" \
      || { echo "expected the $level level${asked:+ asking $asked}:"; grep "kernel level" "$scratch/level.txt"; exit 1; }
  done
  for t in kernels_test fixed_math_test; do
    $qemu -cpu "$model" "$build/$t" --gtest_brief=1 > "$scratch/$t.txt" 2>&1 \
      || { cat "$scratch/$t.txt"; echo "$t failed on $model"; exit 1; }
  done
  same_bits "$py_model" ""
  same_bits "$py_model" avx512
done
echo "emulated levels: same bits"
