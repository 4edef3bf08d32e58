"""Counts that no memory can hold: every count argument of every function of the registry,
its args records' included, at sizes no machine holds, is answered at once with a coded
error, never `internal`, with no large memory; the counts that size tables (n_perm,
n_splits, n_boot) are refused naming themselves, their value and what their tables need.
The cases come from the registry and the args records' own lists of keys, so a count added
later is covered."""

import functools
import json
import os
import re
import subprocess
import sys
import textwrap

import _vexlor
import numpy as np
import pytest

from conftest import BEYOND_MEMORY, GRANTS_EVERY_REQUEST, SANITIZED, MakeResult, raises_vexlor

# 10^12 items fit the address space: only the system's accounting refuses their tables.
COUNTS = (2**62, 2**63 - 1, 2**64 - 1) if GRANTS_EVERY_REQUEST else (10**12, 2**62, 2**63 - 1,
                                                                     2**64 - 1)
TAKEN = [count for count in COUNTS if count < 2**63]
# The counts whose tables grow with them outside the memory budget.
TABLE_COUNTS = {"n_perm", "n_splits", "n_boot"}
METHOD_KEYS = ("test_method", "diagnostic")
METHODS = ("raw_perm", "split_nb", "split_exact", "score", "e", "auto")
UNKNOWN = "zz_unknown"

# The smallest valid call of each function that has a count ("@X" and the like stand for the
# arrays DATA makes). A function added with a count needs its line here.
BASE = {
    "pls1_fit": {"X": "@X", "y": "@y"},
    "pls1_find_k_optimal": {"X": "@X", "y": "@y", "k_max": 2},
    "pls1_find_k_sequence": {"X": "@X", "y": "@y", "k_max": 2},
    "spls1_fit": {"X": "@X", "y": "@y", "k": 1, "keep": 3},
    "spls1_find_keep_optimal": {"X": "@X", "y": "@y", "k": 1},
    "spls1_find_k_optimal": {"X": "@X", "y": "@y", "k_max": 2, "keep": 3},
    "spls1_find_k_sequence": {"X": "@X", "y": "@y", "k_max": 2, "keep": 3},
    "pls3_fit": {"X": "@X", "Y": "@Y"},
    "plssvd_fit": {"X": "@X", "Y": "@Y"},
    "spls3_fit": {"X": "@X", "Y": "@Y", "k": 1, "keep_X": 2, "keep_Y": 2},
    "pls1_confirmatory_test": {"X": "@X", "y": "@y"},
    "pls1_perm_null": {"X": "@X", "y": "@y", "k": 1},
    "pls3_confirmatory_test": {"X": "@X", "Y": "@Y"},
    "pls1_perm_alpha": {"gram": "@gram", "Y": "@Y", "n_features": 5},
    "rotate": {"model_or_W": "@W"},
    "pls1_rotation_stability": {"X": "@X", "y": "@y", "k": 2},
}

# Makes the arrays of DATA and with_data, which puts them in place of their names; the
# child process runs the same text.
DATA_SOURCE = textwrap.dedent("""
    import numpy as np
    rng = np.random.default_rng(11)
    X = rng.standard_normal((30, 5))
    Xs = (X - X.mean(0)) / X.std(0)
    DATA = {"@X": X, "@y": X[:, 0] + rng.standard_normal(30), "@Y": rng.standard_normal((30, 3)),
            "@gram": Xs @ Xs.T, "@W": np.linalg.qr(rng.standard_normal((5, 2)))[0]}

    def with_data(value):
        if isinstance(value, str) and value in DATA:
            return DATA[value]
        if isinstance(value, dict):
            return {k: with_data(v) for k, v in value.items()}
        return value
""")
namespace = {}
exec(DATA_SOURCE, namespace)
DATA, with_data = namespace["DATA"], namespace["with_data"]


def outcome(name, arguments):
    try:
        _vexlor.call(name, with_data(arguments), MakeResult())
        return ("ok", "")
    except _vexlor.VexlorException as e:
        return (e.code, str(e))


def at(arguments, path):
    for key in path:
        arguments = arguments.get(key) or {}
    return arguments


def set_at(arguments, path, value):
    if not path:
        return value
    out = dict(arguments)
    out[path[0]] = set_at(arguments.get(path[0]) or {}, path[1:], value)
    return out


def allowed_keys(name, arguments, path):
    """The keys of the record at path, from the refusal of an unknown key."""
    probe = set_at(arguments, path, dict(at(arguments, path), **{UNKNOWN: 1}))
    found = re.search(rf"does not accept arg '{UNKNOWN}'; allowed: \[(.*)\]", outcome(name, probe)[1])
    return re.findall(r"'([^']+)'", found.group(1)) if found else []


def record_leaves(name, arguments, path):
    keys = allowed_keys(name, arguments, path)
    variants = [arguments] + [set_at(arguments, path + (key,), method)
                              for key in keys if key in METHOD_KEYS for method in METHODS]
    for variant in variants:
        for key in allowed_keys(name, variant, path):
            if key == "args":
                yield from record_leaves(name, variant, path + (key,))
            elif key not in METHOD_KEYS:
                yield variant, path + (key,)


def leaves(name):
    """(arguments, path) of every count the function reads, in every method it runs."""
    params = {p["name"]: p for p in REGISTRY[name]["params"]}
    variants = [BASE[name]]
    for key in METHOD_KEYS:
        if key in params:
            variants = [dict(v, **{key: m}) for v in variants for m in METHODS] + variants
    if params.get("k", {}).get("kind") == "k_or_mode":
        variants += [dict(v, k=mode, k_max=2) for v in variants for mode in ("optimal", "sequence")]
    if "ci" in params:
        variants += [dict(v, ci=True) for v in variants]
    for variant in variants:
        for p in params.values():
            if p["kind"] in ("int", "k_or_mode"):
                yield variant, (p["name"],)
            elif p["kind"] == "args":
                yield from record_leaves(name, variant, (p["name"],))


REGISTRY = {f["name"]: f for f in json.loads(_vexlor.registry_json())["functions"]}


@functools.cache
def cases():
    """Every count of every function at every size, once."""
    seen, out = set(), []
    for name, fn in REGISTRY.items():
        if not any(p["kind"] in ("int", "k_or_mode", "args") for p in fn["params"]):
            continue
        for arguments, path in leaves(name):
            for count in COUNTS:
                call_arguments = set_at(arguments, path, count)
                key = json.dumps([name, call_arguments], sort_keys=True)
                if key not in seen:
                    seen.add(key)
                    out.append({"name": name, "arguments": call_arguments, "path": path,
                                "count": path[-1], "value": count})
    return out


# Runs each call in a fresh process, from the peak resident size reset before it (where
# Linux allows), and prints its answer, CPU time and how far the peak grew.
RUN_SCRIPT = DATA_SOURCE + textwrap.dedent("""
    import json, sys, time
    import _vexlor

    def peak():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) * 1024

    def reset_peak():
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass

    fields = lambda type_name, f: f
    _vexlor.call("pls1_fit", {"X": DATA["@X"], "y": DATA["@y"], "k": 1}, fields)
    big = {"@X": np.repeat(DATA["@X"], 2**16, axis=0).astype(np.float32),
           "@y": np.repeat(DATA["@y"], 2**16), "@Y": np.repeat(DATA["@Y"], 2**16, axis=0)}
    for line in sys.stdin:
        case = json.loads(line)
        arguments = with_data(case["arguments"])
        if case.get("big"):
            arguments.update({k: big[v] for k, v in case["arguments"].items()
                              if isinstance(v, str) and v in big})
        reset_peak()
        start, cpu = peak(), time.process_time()
        try:
            _vexlor.call(case["name"], arguments, fields)
            answer = ["ok", ""]
        except _vexlor.VexlorException as e:
            answer = [e.code, str(e)]
        print(json.dumps(dict(case, answer=answer, cpu=time.process_time() - cpu,
                              growth=peak() - start)), flush=True)
""")


def run(cases):
    lines = "".join(json.dumps(c) + "\n" for c in cases)
    # One thread: the CPU time is then the call's own work, without workers' idle waiting.
    env = dict(os.environ, VEXLOR_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", RUN_SCRIPT], input=lines, capture_output=True,
                          text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


UNITS = {"bytes": 1, "KiB": 2**10, "MiB": 2**20, "GiB": 2**30, "TiB": 2**40, "PiB": 2**50,
         "EiB": 2**60}


def refusal_size(result):
    """The bytes the refusal names, when it is the memory refusal of the count set."""
    code, message = result["answer"]
    name, value = result["count"], result["value"]
    if message == f"invalid argument: {name}={value} {BEYOND_MEMORY}":
        return 2**64
    found = re.fullmatch(rf"invalid argument: {name}={value} needs ([0-9.]+) (\w+) of memory "
                         "for its tables, which cannot be had", message)
    return float(found.group(1)) * UNITS[found.group(2)] if found and code == "invalid_argument" \
        else None


@pytest.fixture(scope="module")
def answers():
    return run(cases())


def test_every_count_is_answered_at_once_without_memory_never_internal(answers):
    assert len(answers) == len(cases())
    for result in answers:
        assert result["answer"][0] != "internal", result
        # A refusal comes before any work; a count that is taken runs the small call itself
        # (spls1_find_k_optimal's split_nb diagnostic: 0.1 s, 1.2 s under the sanitizers).
        bound = 0.5 if result["answer"][0] != "ok" else 5.0
        assert result["cpu"] < (4 * bound if SANITIZED else bound), result
        if not SANITIZED:
            assert result["growth"] < 64 * 2**20, result
        if result["value"] >= 2**63:
            # No count is read from 2^63 on: its taker refuses it, if nothing before it does
            # (a key of an args record may be a number, such as tol).
            assert refusal_size(result) is None, result
            assert result["answer"][0] != "ok" or len(result["path"]) > 1, result


def test_counts_that_size_tables_are_refused_naming_themselves_and_their_tables(answers):
    refused = {}
    for result in answers:
        size = refusal_size(result)
        if size is not None:
            # A sub-seed of 8 bytes for each item at least; saturated at 2^64.
            assert size >= min(8 * result["value"], 2**64) * 0.95, result
            refused.setdefault((result["name"], result["count"]), set()).add(result["value"])
        else:
            # Another count's refusal never names this one's tables.
            assert "of memory for its tables" not in result["answer"][1], result
    read = {(r["name"], r["count"]) for r in answers if r["count"] in TABLE_COUNTS}
    # Every count that sizes tables, wherever a function reads it, at every size its taker
    # takes, in one method at least.
    assert {key: refused.get(key) for key in read} == {key: set(TAKEN) for key in read}
    # The registry's reading reaches every function whose counts size tables.
    assert {name for name, _ in read} == {
        "pls1_fit", "pls1_find_k_optimal", "pls1_find_k_sequence", "spls1_find_k_optimal",
        "spls1_find_k_sequence", "pls1_confirmatory_test", "pls1_perm_null",
        "pls3_confirmatory_test", "pls1_rotation_stability"}


def test_refused_before_any_copy_of_the_data(answers):
    # The same refusals beside a 37.5 MiB float32 X (and a 15 MiB y or 45 MiB Y), whose
    # float64 copy would add 75 MiB: the refusal reads X once where it lies. (Their tables
    # grow with the rows too.)
    refused = [dict(r, big=True) for r in answers if r["value"] == TAKEN[0]
               and refusal_size(r) is not None and "@X" in r["arguments"].values()]
    assert refused
    for big in run(refused):
        assert refusal_size(big) is not None, big
        if not SANITIZED:
            assert big["growth"] < 16 * 2**20, big


@pytest.mark.skipif(GRANTS_EVERY_REQUEST, reason="the system grants 7.3 TiB")
def test_the_guides_example():
    # The default test at k = 1 keeps a Fisher-z sum of 8 bytes for each of the 10^12 + 1
    # columns, whatever the rows.
    raises_vexlor("invalid_argument",
                  "invalid argument: n_perm=1000000000000 needs 7.3 TiB of memory for its tables, "
                  "which cannot be had",
                  "pls1_confirmatory_test",
                  with_data({"X": "@X", "y": "@y", "args": {"n_perm": 10**12}}))
