"""Conversion of argument values: what each Python object becomes, the
rejections with their value paths, and reference safety."""

import dataclasses
import gc
import sys

import numpy as np
import pytest

import _vexlor
from conftest import EmptyMapping, MakeResult, call, raises_vexlor


@dataclasses.dataclass
class Opts:
    a: object = 1
    b: object = 2


def k_detail(data, k):
    """What pls1_fit's k turned into, read from the binding layer's description
    of it in the "k must be a non-negative whole number" message."""
    X, y, _ = data
    with pytest.raises(_vexlor.VexlorException) as info:
        call("pls1_fit", X=X, y=y, k=k)
    prefixes = ("k must be a non-negative whole number, got ",
                "k is too large for a count: must be below 2^63, got ")
    text = info.value.args[0]
    assert info.value.code == "invalid_argument"
    assert text.startswith(prefixes), text
    return text[len(next(p for p in prefixes if text.startswith(p))):]


@pytest.mark.parametrize(
    "value, described",
    [
        (True, "true"),
        (np.bool_(True), "true"),
        (np.array(False), "false"),
        (2**63, "9223372036854775808"),  # UInt
        (2**64 - 1, "18446744073709551615"),
        (np.uint64(2**64 - 1), "18446744073709551615"),
        (-(2**63), "-9223372036854775808"),  # Int
        (np.int32(-5), "-5"),
        (np.array(-3), "-3"),
        (2.5, "2.5"),
        (np.float32(0.1), "0.10000000149011612"),
        (np.float64(-2.5), "-2.5"),
        (np.array(2.5), "2.5"),
        ([1, 2, 3], "an integer vector"),
        ([], "an integer vector"),
        ((), "an integer vector"),
        ([1, 2.0], "a list"),
        ((1, True), "a list"),
        ([2**63], "a list"),
        ({"tol": 1e-6}, "a record"),
        ({}, "a record"),
        ({3: 1, 5: 2.5}, "an integer-keyed map"),
        (Opts(), "a record"),
        (np.arange(3.0), "a vector"),
        (np.ones((2, 2)), "a matrix"),
    ],
)
def test_values_become_the_right_kind(data, value, described):
    assert k_detail(data, value) == described


def test_integral_scalars_are_accepted_as_counts(data, make_result):
    X, y, _ = data
    for k in (2, np.int64(2), np.uint8(2), 2.0, np.array(2)):
        result, _ = call("pls1_fit", make_result, X=X, y=y, k=k)
        assert result.k_used == 2


def test_whole_floats_up_to_2_63_are_counts(data):
    X, y, _ = data
    # Past 2^53 every float is whole: a count as the integer is.
    raises_vexlor("k_exceeds_max", "k=9007199254740994 exceeds maximum 8",
                  "pls1_find_k_optimal", {"X": X, "y": y, "k_max": float(2**53 + 2)})
    raises_vexlor("invalid_argument", "k_max is too large for a count: must be below 2^63, got "
                  "9223372036854776000", "pls1_find_k_optimal", {"X": X, "y": y, "k_max": float(2**63)})


def test_dataclass_becomes_a_record_typed_with_its_class_name(data):
    X, _, _ = data
    raises_vexlor("invalid_argument", "model must be a PLS1Result, got a Opts",
                  "pls1_predict", {"model": Opts(), "X_new": X})
    # A mapping is untyped, so the model check passes and the reader speaks.
    raises_vexlor("invalid_argument", "model is missing field 'T'",
                  "pls1_predict", {"model": {"a": 1}, "X_new": X})


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


class Items(EmptyMapping):
    """A mapping whose items() hands back whatever it was given."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


def converting_to(result, shape=(2, 3)):
    """An integer array of a subclass whose astype hands back `result`."""
    cls = type("Converting", (np.ndarray,), {"astype": lambda self, *args, **kwargs: result})
    return np.zeros(shape, dtype=np.int32).view(cls)


def nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({1: 2}, "argument names must be strings, got 1"),
        ({"a\udcff": 2}, "argument names must be strings, got 'a\\udcff'"),
        ({"n": 2**64}, "n is outside the 64-bit integer range [-2^63, 2^64), got 18446744073709551616"),
        ({"n": 2**200}, "n is outside the 64-bit integer range [-2^63, 2^64), got an integer of 201 bits"),
        ({"n": -(2**127)},
         "n is outside the 64-bit integer range [-2^63, 2^64), got -170141183460469231731687303715884105728"),
        ({"n": -(2**63) - 1},
         "n is outside the 64-bit integer range [-2^63, 2^64), got -9223372036854775809"),
        ({"a": nested(33)}, "a" + "[0]" * 33 + " is nested too deeply"),
        ({"a": {"b": [nested(31)]}}, "a['b'][0]" + "[0]" * 31 + " is nested too deeply"),
        ({"b": np.zeros((2, 2, 2))}, "b must be an array of at most 2 dimensions, got 3-D"),
        ({"c": np.zeros(3, dtype=complex)}, "c has unsupported array dtype complex128"),
        ({"c": np.array(["abc"])}, "c has unsupported array dtype <U3"),
        ({"c": np.array([None, 1])}, "c has unsupported array dtype object"),
        ({"c": np.zeros((1, 1), dtype="M8[s]")}, "c has unsupported array dtype datetime64[s]"),
        ({"m": np.frombuffer(bytearray(41), dtype=np.float64, count=5, offset=1)},
         "m must be an aligned array, got a misaligned one"),
        ({"z": np.array({1}, dtype=object)}, "z has unsupported type 'set'"),
        ({"w": {1: "a"}}, 'w[1] must be a number, got the string "a"'),
        ({"w": {1: True}}, "w[1] must be a number, got True"),
        ({"w": {1: [1.0]}}, "w[1] must be a number, got [1.0]"),
        ({"w": {1: 1.0, "a": 2.0}}, 'w must have all string keys or all integer keys, got the key the string "a"'),
        ({"w": {"a": 1.0, 2: 2.0}}, "w must have all string keys or all integer keys, got the key 2"),
        ({"w": {1.5: 1.0}}, "w must have all string keys or all integer keys, got the key 1.5"),
        ({"w": {True: 1.0}}, "w must have all string keys or all integer keys, got the key True"),
        ({"w": {2**63: 1.0}}, "w key is too large for an integer key: must be below 2^63, got 9223372036854775808"),
        ({"w": {2**64: 1.0}}, "w key is outside the 64-bit integer range [-2^63, 2^64), got 18446744073709551616"),
        ({"w": {(1, 2): 1.0}}, "w must have all string keys or all integer keys, got the key (1, 2)"),
        ({"w": {BadRepr(): 1.0}},
         "w must have all string keys or all integer keys, got the key a value of type BadRepr"),
        ({"w": {-2: {}}}, "w[-2] must be a number, got {}"),
        ({"w": {"a": {"b": {1}}}}, "w['a']['b'] has unsupported type 'set'"),
        ({"w": Items([("x", {1})])}, "w['x'] has unsupported type 'set'"),
        ({"args": Opts(b={1})}, "args.b has unsupported type 'set'"),
        ({"args": [Opts(a=[1, {2}])]}, "args[0].a[1] has unsupported type 'set'"),
        ({"s": {1, 2}}, "s has unsupported type 'set'"),
        ({"o": Opts}, "o has unsupported type 'type'"),
        ({"o": object()}, "o has unsupported type 'object'"),
        ({"o": b"bytes"}, "o has unsupported type 'bytes'"),
        ({"o": 1j}, "o has unsupported type 'complex'"),
    ],
)
def test_rejected_values(arguments, message):
    # Conversion comes before the function lookup, so any name will do.
    raises_vexlor("invalid_argument", message, "no_such_function", arguments)


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"X": converting_to([[1.0]])}, "X must convert by astype to a 2-D float64 array, got type 'list'"),
        ({"X": converting_to(np.zeros((2, 3, 1)))},
         "X must convert by astype to a 2-D float64 array, got a 3-D array"),
        ({"model": {"beta": converting_to(np.zeros(3, dtype=np.int64), shape=3)}},
         "model['beta'] must convert by astype to a 1-D float64 array, got an array of dtype int64"),
        ({"X": converting_to(np.zeros((3, 2)))},
         "X must convert by astype to a float64 array of its shape (2, 3), got one of shape (3, 2)"),
        ({"y": converting_to(np.zeros(4), shape=3)},
         "y must convert by astype to a float64 array of its shape (3,), got one of shape (4,)"),
    ],
)
def test_what_astype_gives_is_checked(arguments, message):
    # Only an array the call reads is converted: an argument of the function,
    # a field of its model record. The conversion comes before the binding
    # layer's checks (here: the arguments missing).
    raises_vexlor("invalid_argument", message, "pls1_predict" if "model" in arguments else "pls1_fit",
                  arguments)


def test_arrays_the_call_never_reads_are_not_converted():
    # In an option, an args record, under a name the function does not have:
    # the call's answer names their kind alone, and astype never runs.
    raises_vexlor("invalid_argument", "pls1_fit() got an unexpected argument 'a'",
                  "pls1_fit", {"a": converting_to([[1.0]])})
    raises_vexlor("invalid_args", "method='varimax' does not accept arg 'v'; allowed: "
                  "['max_iter', 'tol', 'kaiser_normalize']",
                  "rotate", {"model_or_W": np.eye(3), "args": {"v": converting_to([1.0], shape=3)}})
    raises_vexlor("invalid_argument", "k must be a non-negative whole number, got a matrix",
                  "pls1_fit", {"X": np.eye(3), "y": np.ones(3), "k": converting_to([1.0])})


def test_nesting_limit_is_inclusive():
    # 32 levels below the argument still convert; the registry then refuses
    # the argument by name, which proves the conversion succeeded.
    raises_vexlor("invalid_argument", "preprocess() got an unexpected argument 'a'",
                  "preprocess", {"a": nested(32)})
    raises_vexlor("invalid_argument", "preprocess() got an unexpected argument 'a'",
                  "preprocess", {"a": {"b": nested(31)}})
    # Values under integer keys add no level; under string keys they do.
    def wrap(value, depth):
        for _ in range(depth):
            value = [value]
        return value

    raises_vexlor("invalid_argument", "preprocess() got an unexpected argument 'a'",
                  "preprocess", {"a": wrap({1: 2.0}, 32)})
    raises_vexlor("invalid_argument", "a" + "[0]" * 32 + "['b'] is nested too deeply",
                  "preprocess", {"a": wrap({"b": 2.0}, 32)})


def test_first_failure_wins_in_dict_order():
    raises_vexlor("invalid_argument", "b has unsupported type 'set'", "f", {"a": 1, "b": {1}, "c": {2}})


class Boom(Exception):
    pass


@dataclasses.dataclass
class Raising:
    x: int = 0

    def __getattribute__(self, name):
        if name == "x":
            raise Boom("field read failed")
        return object.__getattribute__(self, name)


@pytest.mark.parametrize(
    "value, exc_type, text",
    [
        (Raising(), Boom, "field read failed"),
        (Items([["x", 1]]), TypeError, "'list' object is not an instance of 'tuple'"),
        (Items([("x", 1, 2)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ],
)
def test_exceptions_of_the_objects_pass_through(value, exc_type, text):
    with pytest.raises(exc_type) as info:
        _vexlor.call("preprocess", {"v": value}, MakeResult())
    assert type(info.value) is exc_type
    if text is not None:
        assert str(info.value) == text


def test_field_name_that_is_not_a_str():
    @dataclasses.dataclass
    class Weird:
        a: int = 1

    weird = Weird()
    dataclasses.fields(weird)[0].name = 5
    try:
        with pytest.raises(TypeError) as info:
            _vexlor.call("preprocess", {"v": weird}, MakeResult())
        assert str(info.value) == "'int' object is not an instance of 'str'"
    finally:
        dataclasses.fields(weird)[0].name = "a"


def test_repeated_name_is_a_duplicate_key():
    class Same(str):
        __hash__ = object.__hash__

        def __eq__(self, other):
            return self is other

    raises_vexlor("invalid_argument", "duplicate key 'X'", "preprocess", {Same("X"): 1, Same("X"): 2})
    raises_vexlor("invalid_argument", "duplicate key 'a'", "preprocess",
                  {"o": {Same("a"): 1, Same("a"): 2}})


def test_arguments_dict_changed_during_the_walk_is_refused(data):
    X, y, _ = data
    arguments = {}

    @dataclasses.dataclass
    class Base:
        x: int = 0

    class Deleting(Base):
        @property
        def x(self):
            arguments.pop("y", None)
            return 1

    arguments.update(X=X, e=object.__new__(Deleting), y=y)
    raises_vexlor("invalid_argument",
                  "arguments changed while call was reading them (the dict must not change "
                  "during the call)", "pls1_fit", arguments)


def test_nested_mapping_is_read_from_a_snapshot_of_its_items():
    inner = {}

    @dataclasses.dataclass
    class Adds:
        x: object = None

        def __getattribute__(self, name):
            if name == "x":
                inner["later"] = {1}  # added after the items were taken: never read
            return object.__getattribute__(self, name)

    inner["a"] = Adds()
    raises_vexlor("invalid_argument", "preprocess() got an unexpected argument 'o'",
                  "preprocess", {"o": inner})


class StoredRepr:
    """An object whose repr is one stored string: that string's reference
    count shows whether a message quoting it kept a reference."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


class StoredReprInt(int):
    """An integer too wide for 64 bits whose repr is a stored string."""

    def __repr__(self):
        return self.text


def stored_text(label):
    return "".join(["stored repr of ", label])  # made at run time: never interned


def test_reference_counts_are_unchanged(data):
    X, y, w = data
    Xi = (X * 10).astype(np.int64)
    Xf = np.asfortranarray(X)
    Xs = np.repeat(X, 2, axis=0)[::2]
    # Classes named at run time: the names of the module's own classes are
    # interned strings that the interpreter's type caches also refer to, and
    # drop again, as the order of tests and the hash seed have it.
    Named = dataclasses.make_dataclass(stored_text("Opts"), [("a", object, 1), ("b", object, 2)])
    Unsupported = type(stored_text("class"), (StoredRepr,), {})
    opts = Named(a=[X, {"w": w}], b=(1, 2.5))
    key, value, name = (StoredRepr(stored_text(label)) for label in ("key", "value", "name"))
    odd = Unsupported(stored_text("odd"))
    wide = StoredReprInt(2**70)
    wide.text = stored_text("int")
    # Failed calls whose messages describe an object by its repr or its type's name.
    described = [
        ({"w": {key: 1.0}}, f"w must have all string keys or all integer keys, got the key {key.text}"),
        ({"w": {1: value}}, f"w[1] must be a number, got {value.text}"),
        ({"n": wide}, f"n is outside the 64-bit integer range [-2^63, 2^64), got {wide.text}"),
        ({"o": odd}, f"o has unsupported type '{Unsupported.__name__}'"),
        ({name: 1}, f"argument names must be strings, got {name.text}"),
    ]
    objects = [X, y, w, Xi, Xf, Xs, opts, opts.a, key.text, value.text, name.text, wide.text,
               Unsupported.__name__, Named.__name__]

    def calls():
        call("pls1_fit", X=X, y=y, k=2, weights=w)
        call("pls1_fit", X=Xi, y=y, k=1)
        call("preprocess", X=Xf, Y=y)
        call("preprocess", X=Xs)
        with pytest.raises(_vexlor.VexlorException):
            call("preprocess", X=X, opts=opts)
        with pytest.raises(_vexlor.VexlorException):
            call("preprocess", X=X, Y=y[:-1])
        with pytest.raises(_vexlor.VexlorException):
            call("preprocess", X=Xi, bad=[w, {1}])
        with pytest.raises(ValueError):
            _vexlor.call("pls1_fit", {"X": X, "y": y}, _raise_value_error)
        for arguments, message in described:
            raises_vexlor("invalid_argument", message, "preprocess", arguments)
        raises_vexlor("invalid_argument", f"model must be a PLS1Result, got a {Named.__name__}",
                      "pls1_predict", {"model": opts, "X_new": X})

    # Once before counting: what the interpreter caches on a first use (the
    # type caches a first call fills or evicts) is no reference of ours, and
    # must not depend on which tests ran before this one.
    calls()
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(50):
        calls()
    gc.collect()  # the tracebacks kept by raises_vexlor form cycles with their frames
    assert [sys.getrefcount(o) for o in objects] == before


def _raise_value_error(type_name, fields):
    raise ValueError("no")


class DataFrame:
    """Stands for pandas' DataFrame, known by its type's name and module."""


DataFrame.__module__ = "pandas.core.frame"


def notes_of(name, arguments):
    with pytest.raises(_vexlor.VexlorException) as info:
        _vexlor.call(name, arguments, MakeResult())
    return info.value.code, info.value.args[0], getattr(info.value, "__notes__", None)


def with_nan(X, *places, value=np.nan):
    X = X.copy()
    for place in places:
        X[place] = value
    return X


def note_cases():
    rng = np.random.default_rng(7)
    X, y = rng.normal(size=(30, 5)), rng.normal(size=30)
    fit = lambda name, **a: _vexlor.call(name, a, lambda t, f: f)[0]  # noqa: E731
    model = fit("pls1_fit", X=X, y=y, k=2)
    nan = ("non_finite_input", "non-finite values in input")
    both = with_nan(X, (12, 3), (2, 1))
    window = np.zeros(2**20 + 2047)
    window[5000] = np.inf
    return [
        # The first place the scan meets: row by row in C order, column by column in F order.
        ("pls1_fit", dict(X=with_nan(X, (12, 3)), y=y), *nan,
         ["X has a NaN at row 12, column 3 (counting from 0)"]),
        ("pls1_fit", dict(X=both, y=y), *nan, ["X has a NaN at row 2, column 1 (counting from 0)"]),
        ("pls1_fit", dict(X=np.asfortranarray(with_nan(both, (0, 4))), y=y), *nan,
         ["X has a NaN at row 2, column 1 (counting from 0)"]),
        ("pls1_fit", dict(X=with_nan(X, (6, 0), value=-np.inf).astype(np.float32), y=y), *nan,
         ["X has an infinity at row 6, column 0 (counting from 0)"]),
        # A view's element at its smallest row, read once whatever the view's size.
        ("pls1_fit", dict(X=np.lib.stride_tricks.sliding_window_view(window, 2048),
                          y=np.broadcast_to(1.0, (2**20,))), *nan,
         ["X has an infinity at row 2953, column 2047 (counting from 0)"]),
        ("pls1_fit", dict(X=X, y=with_nan(y, 7)), *nan, ["y has a NaN at index 7 (counting from 0)"]),
        # X is read before y, and a model record before the data it is applied to.
        ("pls1_fit", dict(X=with_nan(X, (29, 4)), y=with_nan(y, 0)), *nan,
         ["X has a NaN at row 29, column 4 (counting from 0)"]),
        ("pls1_predict", dict(model=dict(model, beta=with_nan(model["beta"], 4)),
                              X_new=with_nan(X, (0, 0))), *nan,
         ["model['beta'] has a NaN at index 4 (counting from 0)"]),
        ("pls1_fit", dict(X=X, y=y, weights=with_nan(np.ones(30), 4, value=np.inf)), *nan,
         ["weights has an infinity at index 4 (counting from 0)"]),
        ("pls1_predict", dict(model=dict(model, intercept=np.nan), X_new=X), *nan,
         ["model['intercept'] is NaN"]),
        ("pls1_predict", dict(model=dict(model, beta=with_nan(model["beta"], 2)), X_new=X), *nan,
         ["model['beta'] has a NaN at index 2 (counting from 0)"]),
        # A non-finite standardised block: no value of an argument to name.
        ("pls3_transform", dict(model=dict(fit("pls3_fit", X=X, Y=X[:, :2], k=1),
                                           X_scale=np.zeros(5)), X_new=X, Y_new=X[:, :2]), *nan, None),
        # A k of digits.
        ("pls1_fit", dict(X=X, y=y, k="2"), "invalid_argument", "k='2' requires k_max",
         ["k is the string '2'; pass the integer 2"]),
        ("pls1_fit", dict(X=X, y=y, k="2", k_max=3), "invalid_argument",
         "unknown k mode '2'; use int, 'optimal', or 'sequence'",
         ["k is the string '2'; pass the integer 2"]),
        ("pls1_perm_null", dict(X=X, y=y, k="12"), "invalid_argument",
         'k must be a non-negative whole number, got the string "12"',
         ["k is the string '12'; pass the integer 12"]),
        ("pls1_fit", dict(X=X, y=y, k="best"), "invalid_argument", "k='best' requires k_max", None),
        ("pls1_fit", dict(X=X, y=y, k="2", seed=-1), "invalid_argument",
         "seed must be a whole number in [0, 2^64) (a decimal string above 2^53), got -1", None),
        # A pandas object, by its type's module.
        ("pls1_fit", dict(X=DataFrame(), y=y), "invalid_argument",
         "X has unsupported type 'DataFrame'", ["a pandas DataFrame: pass df.to_numpy()"]),
        ("pls1_fit", dict(X=X, y={1, 2}), "invalid_argument", "y has unsupported type 'set'", None),
    ]


NOTE_CASES = note_cases()


@pytest.mark.parametrize("name, arguments, code, message, notes", NOTE_CASES,
                         ids=range(len(NOTE_CASES)))
def test_refusals_carry_notes_that_say_what_to_do(name, arguments, code, message, notes):
    # The message is the fixed text; the note says where or what to pass.
    assert notes_of(name, arguments) == (code, message, notes)


# Large enough (8 MiB as float64) that the call is checked before the
# conversion, reading each value in the caller's dtype and byte order: every
# value here is finite, and the fit is the fit of the float64 values.
@pytest.mark.parametrize("dtype", [">f2", "<f2", ">f4", ">f8", ">i2", "u1", "?"])
def test_values_of_every_dtype_and_byte_order_are_read_as_numpy_reads_them(dtype):
    rng = np.random.default_rng(17)
    X = (rng.normal(size=(2**17, 8)) * 100).astype(dtype)
    y = rng.normal(size=2**17)
    want = _vexlor.call("pls1_fit", {"X": X.astype(np.float64), "y": y, "k": 2},
                        lambda t, f: f)[0]
    got = _vexlor.call("pls1_fit", {"X": X, "y": y, "k": 2}, lambda t, f: f)[0]
    assert got["beta"].tobytes() == want["beta"].tobytes()
