"""The module object, its exception class, and malformed calls of `call`."""

import importlib.util
import inspect
import json
import subprocess
import sys

import pytest

import _vexlor
from conftest import MakeResult, raises_vexlor


def test_module_attributes():
    assert _vexlor.__all__ == ["VexlorException", "call", "registry_json"]
    assert _vexlor.__doc__ == ""
    public = {n for n in vars(_vexlor) if not n.startswith("__")}
    assert public == {"VexlorException", "call", "registry_json"}
    for fn in (_vexlor.call, _vexlor.registry_json):
        assert fn.__module__ == "_vexlor"


def test_import_does_nothing_else():
    # Run in a fresh interpreter: NumPy must not be loaded, nor any thread started.
    code = (
        "import sys, threading; before = set(sys.modules); threads = threading.active_count()\n"
        "import _vexlor\n"
        "print(sorted(set(sys.modules) - before), threading.active_count() - threads)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "['_vexlor'] 0"


def test_exception_class():
    cls = _vexlor.VexlorException
    assert cls.__module__ == "_vexlor"
    assert cls.__name__ == cls.__qualname__ == "VexlorException"
    assert cls.__bases__ == (Exception,)
    assert cls.__doc__ is None
    assert set(vars(cls)) <= {"__module__", "__weakref__", "__dict__", "__doc__"}


def test_signatures_and_docstrings():
    assert list(inspect.signature(_vexlor.call).parameters) == ["name", "arguments", "make_result"]
    doc = _vexlor.call.__doc__.split("\n")
    assert doc[:7] == [
        "Run the public function `name`. `arguments` is a dict of its parameters",
        "by name; `make_result(type_name, fields)` builds each result object.",
        "Returns `(result, warnings)`, `warnings` a list of dicts that each hold",
        "`kind` and `message`.",
        "",
        "`vexlor_bind::call` turns a panic under it into an `internal` error;",
        "the guard here does the same for a panic in the conversion on either",
    ]
    assert doc[7].startswith("side of it,") and doc[7].endswith(".")
    assert _vexlor.registry_json.__doc__ == "The function registry and the result types as JSON."
    assert str(inspect.signature(_vexlor.registry_json)) == "()"


def test_registry_json():
    text = _vexlor.registry_json()
    parsed = json.loads(text)
    assert list(parsed) == ["functions", "result_types"]
    assert parsed["functions"][0]["name"] == "preprocess"
    assert len(parsed["functions"]) == 21
    assert len(parsed["result_types"]) == 16
    assert _vexlor.registry_json() == text
    with pytest.raises(TypeError):
        _vexlor.registry_json(1)


def test_second_module_object_shares_the_exception_class():
    spec = importlib.util.spec_from_file_location("_vexlor", _vexlor.__file__)
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not _vexlor
    assert other.VexlorException is _vexlor.VexlorException
    assert other.__all__ == ["VexlorException", "call", "registry_json"]
    assert other.__all__ is not _vexlor.__all__


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "call() missing 3 required positional arguments: 'name', 'arguments', and 'make_result'"),
        (("f", {}), {}, "call() missing 1 required positional argument: 'make_result'"),
        (("f",), {}, "call() missing 2 required positional arguments: 'arguments' and 'make_result'"),
        ((), {"arguments": {}}, "call() missing 2 required positional arguments: 'name' and 'make_result'"),
        (("f", {}, None, 4), {}, "call() takes 3 positional arguments but 4 were given"),
        (("f", {}, None), {"args": 1}, "call() got an unexpected keyword argument 'args'"),
        (("f",), {"name": "g", "arguments": {}, "make_result": None},
         "call() got multiple values for argument 'name'"),
        # Positional count first, then keywords in order, then the missing ones.
        (("f", {}, None, 4), {"zz": 1}, "call() takes 3 positional arguments but 4 were given"),
        (("f",), {"zz": 1, "name": 2}, "call() got an unexpected keyword argument 'zz'"),
        (("f",), {"name": 2, "zz": 1}, "call() got multiple values for argument 'name'"),
    ],
)
def test_malformed_calls_raise_type_error(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        _vexlor.call(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_keywords_are_accepted():
    result, warnings = _vexlor.call(make_result=MakeResult(), arguments={}, name="preprocess")
    assert warnings == []
    assert result.X_std is None


@pytest.mark.parametrize(
    "name, arguments, message, note",
    [
        (1, {}, "'int' object is not an instance of 'str'", "while processing 'name'"),
        (None, {}, "'None' is not an instance of 'str'", "while processing 'name'"),
        ("preprocess", [], "'list' object is not an instance of 'dict'", "while processing 'arguments'"),
        ("preprocess", None, "'None' is not an instance of 'dict'", "while processing 'arguments'"),
    ],
)
def test_name_and_arguments_types(name, arguments, message, note):
    make_result = MakeResult()
    with pytest.raises(TypeError) as info:
        _vexlor.call(name, arguments, make_result)
    assert str(info.value) == message
    assert info.value.__notes__ == [note]
    assert make_result.calls == []


def test_a_name_utf8_cannot_hold_is_refused_as_an_unknown_function():
    # Refused like any unknown name, and at its place: after the arguments'
    # own errors, with each lone surrogate written out.
    raises_vexlor("invalid_argument", "unknown function 'pre\\u{dcff}process\\u{d800}'",
                  "pre\udcffprocess\ud800", {})
    raises_vexlor("invalid_argument", "a has unsupported type 'set'", "pre\udcffprocess",
                  {"a": {1}})


def test_subclasses_of_str_and_dict_are_accepted():
    class Name(str):
        pass

    class Args(dict):
        pass

    result, _ = _vexlor.call(Name("preprocess"), Args(), MakeResult())
    assert result.n_eff is None


def test_unknown_function():
    make_result = MakeResult()
    raises_vexlor("invalid_argument", "unknown function 'pls1_fitt'", "pls1_fitt", {}, make_result)
    assert make_result.calls == []


def test_module_uses_only_the_stable_abi():
    stable = pytest.importorskip("test.test_stable_abi_ctypes")
    assert _vexlor.__file__.endswith(".abi3.so")
    try:
        out = subprocess.run(["nm", "-D", "--undefined-only", _vexlor.__file__],
                             capture_output=True, text=True, check=True).stdout
    except FileNotFoundError:
        pytest.skip("nm is not installed")
    python_symbols = [line.split()[-1] for line in out.splitlines()
                      if line.split()[-1].startswith(("Py", "_Py"))]
    assert python_symbols
    assert [s for s in python_symbols if s not in set(stable.SYMBOL_NAMES)] == []


def test_first_calls_from_many_threads():
    # The once-created handles (NumPy's interface, Mapping, the buffer owner
    # type) are first needed by these racing calls in a fresh interpreter.
    code = """
import threading, numpy as np, _vexlor
X = np.arange(40.0).reshape(10, 4) ** 1.5
y = np.arange(10.0) % 3
barrier = threading.Barrier(8)
out = []
def work():
    barrier.wait()
    r, _ = _vexlor.call("pls1_fit", {"X": X, "y": y, "k": 2}, lambda t, f: f)
    out.append(r["beta"].tobytes())
threads = [threading.Thread(target=work) for _ in range(8)]
[t.start() for t in threads]
[t.join() for t in threads]
print(len(out), len(set(out)))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "8 1"
