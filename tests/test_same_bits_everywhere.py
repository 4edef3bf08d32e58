"""Seeded results have the same bits on every x86-64 processor. The calls of
bits_calls.py, which cover every function, run in child processes: once as
this processor allows, then with glibc told that it lacks FMA and AVX2 (so
its math functions take their other variants) and with the kernels held to
each lower vector level by their test-only switch. The native bits must also
be those stored in data/bits_calls_digest.json: a change that moves them on
purpose reruns scripts/regenerate_bits_digest.sh and says in its commit which
results move and why."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import bits_calls

SCRIPT = pathlib.Path(__file__).with_name("bits_calls.py")
STORED = pathlib.Path(__file__).parent / "data" / "bits_calls_digest.json"
MASKED_GLIBC = "glibc.cpu.hwcaps=-AVX2,-FMA"


def run_calls(**env_extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VEXLOR_NUM_THREADS", "VEXLOR_MEMORY_BUDGET", "GLIBC_TUNABLES",
                        "VEXLOR_TEST_KERNEL_LEVEL")}
    env.update(env_extra)
    done = subprocess.run([sys.executable, str(SCRIPT)], env=env, capture_output=True, text=True,
                          timeout=900)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def differing_fields(a, b):
    """label -> the result fields (or 'warnings', 'error') whose bits differ."""
    out = {}
    for label in a.keys() | b.keys():
        x, y = a.get(label, {}), b.get(label, {})
        if x == y:
            continue
        rx, ry = x.get("result"), y.get("result")
        fields = ([f for f in rx.keys() | ry.keys() if rx.get(f) != ry.get(f)]
                  if isinstance(rx, dict) and isinstance(ry, dict) else ["result"])
        out[label] = sorted(fields + [k for k in ("warnings", "error") if x.get(k) != y.get(k)])
    return out


@pytest.fixture(scope="module")
def native():
    return run_calls()


def test_calls_cover_every_function(native):
    import _vexlor
    names = {f["name"] for f in json.loads(_vexlor.registry_json())["functions"]}
    called = {name for _, name, _ in bits_calls.calls(bits_calls.data())}
    assert called == names
    assert not [label for label, out in native.items() if "error" in out]


@pytest.mark.parametrize("level", ["sse2", "avx2"])
def test_same_bits_with_features_hidden(native, level):
    masked = run_calls(GLIBC_TUNABLES=MASKED_GLIBC, VEXLOR_TEST_KERNEL_LEVEL=level)
    assert differing_fields(native, masked) == {}


def test_same_bits_as_stored(native):
    stored = json.loads(STORED.read_text())["calls"]
    moved = differing_fields(stored, native)
    assert moved == {}, ("result bits moved (rerun scripts/regenerate_bits_digest.sh only if "
                         f"that is meant): {moved}")
