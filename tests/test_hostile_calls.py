"""Calls whose arguments fight back: user code that changes an array while the
call converts its arguments, arrays whose shapes cannot fit the others,
mappings that change the arguments dict, long names at depth whose refusal must
cost no more than their size, strings UTF-8 cannot hold, counts too large for
their type, and model records edited by hand."""

import dataclasses
import itertools
import resource
import time
from collections.abc import Mapping

import numpy as np
import pytest

import _vexlor
from conftest import SANITIZED, EmptyMapping, MakeResult, bits, call, raises_vexlor


def outcome(name, arguments):
    """The result's bits, or the error's code and message."""
    try:
        result, _ = _vexlor.call(name, arguments, lambda t, f: f)
    except _vexlor.VexlorException as e:
        return ("error", e.code, e.args[0])
    return ("result", bits(result))


# ------------------------------------------------------------ arrays changed


def data(n=40, p=6, seed=0):
    X = np.random.default_rng(seed).normal(size=(n, p))
    return X, X[:, 0] + 0.5 * X[:, -1]


MUTATIONS = {
    "dtype": lambda X: setattr(X, "dtype", np.int8),
    "3-d": lambda X: setattr(X, "shape", X.shape[:1] + (X.shape[1] // 2, 2)),
    "0-d": lambda X: setattr(X, "shape", ()),
}


def astype_route(mutate):
    """A float32 subclass whose astype changes X when the call converts it."""

    def make(X, value):
        class Changing(np.ndarray):
            def astype(self, dtype, *args, **kwargs):
                mutate(X)
                return np.asarray(self).astype(dtype)

        return value.astype(np.float32).view(Changing)

    return make


@dataclasses.dataclass
class SplitArgs:
    n_perm: int = 19


class ChangingArgs(SplitArgs):
    """Reading the field n_perm changes X."""

    def __init__(self, change):
        self.change = change

    @property
    def n_perm(self):
        self.change()
        return 19


# (function, X, the argument whose conversion changes X, mutation)
CHANGED = [
    ("pls1_fit", data(), "y", "dtype"),
    ("pls1_fit", data(), "y", "3-d"),
    ("split_nb_gate", data(1, 1), "weights", "0-d"),
    ("pls1_confirmatory_test", data(), "args", "dtype"),
    ("pls1_confirmatory_test", data(), "args", "3-d"),
    # An X of another dtype is converted after the walk: from the view read.
    ("pls1_confirmatory_test", (data()[0].astype(np.float32), data()[1]), "args", "dtype"),
    ("pls1_confirmatory_test", (data()[0].astype(np.int32), data()[1]), "args", "3-d"),
]


@pytest.mark.parametrize("name, xy, changer, mutation", CHANGED)
def test_an_array_changed_during_conversion_is_read_as_it_was_checked(name, xy, changer, mutation):
    X0, y0 = xy
    base = {"X": X0, "y": y0} if name != "split_nb_gate" else {"X": X0}
    extra = {"test_method": "split_exact", "seed": 5} if changer == "args" else {}
    want = outcome(name, dict(base, **extra, **({"args": SplitArgs()} if changer == "args" else
                                               {changer: np.ones(len(y0)) if changer == "weights"
                                                else y0.astype(np.float32)})))

    X = X0.copy()
    arguments = dict(base, X=X, **extra)
    if changer == "args":
        arguments["args"] = ChangingArgs(lambda: MUTATIONS[mutation](X))
    else:
        value = np.ones(len(y0)) if changer == "weights" else y0
        arguments[changer] = astype_route(MUTATIONS[mutation])(X, value)
    assert outcome(name, arguments) == want
    assert X.shape != X0.shape  # the change did happen, to the caller's array


def test_a_mapping_that_changes_the_arguments_dict_is_refused():
    X, y = data()
    arguments = {"X": X, "y": y, "k": "optimal", "k_max": 2}

    class Growing(Mapping):
        """Its iteration adds an argument to the dict being converted."""

        def __getitem__(self, key):
            raise KeyError(key)

        def __iter__(self):
            arguments["seed"] = 1
            return iter(())

        def __len__(self):
            return 0

    arguments["find_k_args"] = Growing()
    with pytest.raises(_vexlor.VexlorException) as info:
        _vexlor.call("pls1_fit", arguments, MakeResult())
    assert info.value.code == "invalid_argument"
    assert info.value.args[0] == ("arguments changed while call was reading them "
                                  "(the dict must not change during the call)")


class Rewriting(EmptyMapping):
    """An empty mapping whose items() runs `change` first: user code that runs
    while the call walks its arguments."""

    def __init__(self, change):
        self.change = change

    def items(self):
        self.change()
        return []


def test_a_change_that_keeps_the_dicts_size_is_refused_too():
    X, y = data()

    def swap_weights_for_seed(arguments):
        del arguments["weights"]  # negative: the call would refuse them
        arguments["seed"] = 1

    def replace_x(arguments):
        arguments["X"] = X[::-1].copy()

    for change in (swap_weights_for_seed, replace_x):
        arguments = {"X": X, "y": y, "weights": -np.ones(len(y)), "test_method": "split_exact"}
        arguments["args"] = Rewriting(lambda: change(arguments))
        with pytest.raises(_vexlor.VexlorException) as info:
            _vexlor.call("pls1_confirmatory_test", arguments, MakeResult())
        assert info.value.code == "invalid_argument"
        assert info.value.args[0].startswith("arguments changed while call was reading them")


@dataclasses.dataclass
class Two:
    a: object = None
    b: object = None


def test_records_and_lists_are_read_as_they_were_before_the_walk():
    # Converting the first value changes the container; the call reads what
    # the container held before (b = 5), not the set put there.
    record = Two(b=5)
    record.a = Rewriting(lambda: setattr(record, "b", {1}))
    items = [None, 5]
    items[0] = Rewriting(lambda: items.__setitem__(1, {1}))
    for value in (record, items):
        raises_vexlor("invalid_argument", "unknown function 'no_such_function'",
                      "no_such_function", {"x": value})


# ------------------------------------------------------------ cost of a refusal


MiB = 2**20


def deep(key, depth):
    value = 1
    for _ in range(depth):
        value = {key: value}
    return value


def long_key_at_depth():
    key = "k" * (2 * MiB)
    return ("pls1_fit", dict(X=X30, y=Y30[:, 0], k="sequence", k_max=2, find_k_args=deep(key, 31)),
            "invalid_args", f"find_k_args does not accept arg '{key}'; allowed: "
            "['test_method', 'alpha', 'args']")


def too_deep_under_a_long_key():
    key = "k" * MiB
    return ("preprocess", {"a": deep(key, 33)}, "invalid_argument",
            "a" + f"['{key}']" * 33 + " is nested too deeply")


def long_list_under_a_long_name():
    name = "n" * MiB
    return ("pls1_fit", {"X": X30, "y": Y30[:, 0], "k": 1, name: [0.5] * 200_000},
            "invalid_argument", f"pls1_fit() got an unexpected argument '{name}'")


def many_names_beside_a_giant():
    arguments = {f"a{i}": 1 for i in range(100_000)}
    return ("pls1_fit", dict(arguments, X=X30, y=giant((GIANT,))), "invalid_argument",
            "pls1_fit() got an unexpected argument 'a0'")


def many_names():
    arguments = {f"a{i}": 1 for i in range(160_000)}
    return ("pls1_fit", dict(arguments, X=X30, y=Y30[:, 0], k=1), "invalid_argument",
            "pls1_fit() got an unexpected argument 'a0'")


def many_keys_in_a_record():
    return ("pls1_fit", dict(X=X30, y=Y30[:, 0], k="sequence", k_max=2,
                             find_k_args={f"a{i}": 1 for i in range(160_000)}),
            "invalid_args", "find_k_args does not accept arg 'a0'; allowed: "
            "['test_method', 'alpha', 'args']")


def float32_giant():
    return ("pls1_fit", dict(X=X30, y=np.broadcast_to(np.float32(1.5), (GIANT,))),
            "dimension_mismatch", DIM)


def unencodable_function_name():
    return ("pls1_fit\ud800", {"X": X30, "y": Y30[:, 0]}, "invalid_argument",
            "unknown function 'pls1_fit\\u{d800}'")


# (attack, CPU seconds allowed). Each of the first six once took seconds to
# minutes: paths built for every value (quadratic in depth, or in items times
# name length) and names checked for repeats against every name before them;
# the giant's conversion raised NumPy's MemoryError; the name raised
# UnicodeEncodeError.
HOSTILE = [
    (long_key_at_depth, 1.0),
    (too_deep_under_a_long_key, 1.0),
    (long_list_under_a_long_name, 1.0),
    (many_names_beside_a_giant, 1.0),
    (many_names, 3.0),  # 0.2 s here; quadratic, 57 s
    (many_keys_in_a_record, 3.0),  # 0.4 s here; quadratic, 58 s
    (float32_giant, 0.5),
    (unencodable_function_name, 0.5),
]


@pytest.mark.parametrize("attack, seconds", HOSTILE, ids=[a.__name__ for a, _ in HOSTILE])
def test_a_hostile_argument_costs_no_more_than_its_size(attack, seconds):
    name, arguments, code, message = attack()
    # CPU time: the bound holds on a busy machine as on an idle one.
    start = time.process_time()
    with pytest.raises(_vexlor.VexlorException) as info:
        _vexlor.call(name, arguments, MakeResult())
    spent = time.process_time() - start
    assert (info.value.code, info.value.args) == (code, (message,))
    assert spent < seconds


# ------------------------------------------------------------ checks first


GIANT = 2**40  # rows of a broadcast view: no memory behind them


def giant(shape):
    return np.broadcast_to(np.float64(1.5), shape)


X30 = np.random.default_rng(3).normal(size=(30, 5))
Y30 = X30[:, :2] @ np.array([[1.0, 0.5], [0.2, -1.0]])
GRAM = (X30 - X30.mean(0)) / X30.std(0) @ ((X30 - X30.mean(0)) / X30.std(0)).T
DIM = "dimension mismatch: X has shape (30, 5), y has length 1099511627776"
LENGTH = "invalid weights: length_mismatch"

SHAPES = [
    ("preprocess", dict(X=X30, Y=giant((GIANT, 2))), "dimension_mismatch", DIM),
    ("preprocess", dict(X=X30, weights=giant((GIANT,))), "invalid_weights", LENGTH),
    ("preprocess", dict(Y=Y30, weights=giant((GIANT,))), "invalid_weights", LENGTH),
    ("pls1_fit", dict(X=X30, y=giant((GIANT,))), "dimension_mismatch", DIM),
    ("pls1_fit", dict(X=giant((GIANT, 5)), y=Y30[:, 0]), "dimension_mismatch",
     "dimension mismatch: X has shape (1099511627776, 5), y has length 30"),
    ("spls1_fit", dict(X=X30, y=Y30[:, 0], k=1, keep=2, weights=giant((GIANT,))),
     "invalid_weights", LENGTH),
    ("pls1_find_k_optimal", dict(X=X30, y=giant((GIANT,)), k_max=2), "dimension_mismatch", DIM),
    ("pls1_confirmatory_test", dict(X=X30, y=giant((GIANT,))), "dimension_mismatch", DIM),
    ("split_nb_gate", dict(X=X30, weights=giant((GIANT,))), "invalid_weights", LENGTH),
    ("pls1_perm_null", dict(X=X30, y=giant((GIANT,)), k=1), "dimension_mismatch", DIM),
    ("pls3_fit", dict(X=X30, Y=giant((GIANT, 2))), "dimension_mismatch", DIM),
    ("spls3_fit", dict(X=X30, Y=giant((GIANT, 2)), k=1, keep_X=2, keep_Y=1),
     "dimension_mismatch", DIM),
    ("pls3_confirmatory_test", dict(X=X30, Y=giant((GIANT, 2))), "dimension_mismatch", DIM),
    ("pls1_perm_alpha", dict(gram=GRAM, Y=giant((GIANT, 1)), n_features=5), "shape_mismatch",
     "shape mismatch: Y has 1099511627776 rows, gram is 30 x 30"),
    ("pls1_perm_alpha", dict(gram=GRAM[:, :29], Y=giant((GIANT, 1)), n_features=5),
     "shape_mismatch", "shape mismatch: gram must be square, got 30 x 29"),
    ("pls1_perm_alpha", dict(gram=giant((GIANT, 30)), Y=Y30[:, :1], n_features=5),
     "shape_mismatch", "shape mismatch: gram must be square, got 1099511627776 x 30"),
    ("preprocess", dict(X=X30, Y=giant((GIANT,))), "dimension_mismatch", DIM),
    ("rotate", dict(model_or_W=X30[:, :2], L=giant((GIANT, 3))), "shape_mismatch",
     "shape mismatch: L.ncols=3 but W.ncols=2"),
    ("pls1_rotation_stability", dict(X=X30, y=giant((GIANT,)), k=2), "dimension_mismatch", DIM),
    # The errors of the names come first, as always.
    ("pls1_fit", dict(X=giant((GIANT, 5)), y=Y30[:, 0], bogus=1), "invalid_argument",
     "pls1_fit() got an unexpected argument 'bogus'"),
    ("pls1_fit", dict(X=giant((GIANT, 5)), y=None), "invalid_argument",
     "pls1_fit() missing required argument 'y'"),
    ("pls1_fitt", dict(X=giant((GIANT, 5))), "invalid_argument", "unknown function 'pls1_fitt'"),
]


@pytest.mark.parametrize("name, arguments, code, message", SHAPES)
def test_shapes_are_compared_before_anything_is_copied(name, arguments, code, message):
    # Copying any of these views would take terabytes: only a check made
    # before the copy can answer.
    raises_vexlor(code, message, name, arguments)


GIANT_DTYPES = ["f4", "i1", "?", "f2", ">f8", "u8"]


@pytest.mark.parametrize("dtype", GIANT_DTYPES)
def test_shapes_of_other_dtypes_are_compared_before_the_conversion(dtype):
    # Their conversion to float64 would take terabytes too.
    def giant_of(shape):
        return np.broadcast_to(np.ones((), dtype), shape)

    raises_vexlor("dimension_mismatch", DIM, "pls1_fit", dict(X=X30, y=giant_of((GIANT,))))
    raises_vexlor("invalid_weights", LENGTH, "preprocess", dict(X=X30, weights=giant_of((GIANT,))))
    raises_vexlor("dimension_mismatch",
                  "dimension mismatch: X has shape (1099511627776, 5), y has length 30",
                  "pls1_fit", dict(X=giant_of((GIANT, 5)), y=Y30[:, 0].astype(dtype)))


class Watched(np.ndarray):
    """An int32 array whose astype notes that it ran."""

    calls = []

    def astype(self, dtype, *args, **kwargs):
        Watched.calls.append(self.shape)
        return np.asarray(self).astype(dtype, *args, **kwargs)


def test_a_conversion_waits_for_the_shapes_to_agree():
    # Over a mebibyte more than its own bytes: converted only once the shapes agree.
    Watched.calls = []
    y = np.arange(300_001, dtype=np.int32).view(Watched)
    raises_vexlor("dimension_mismatch",
                  "dimension mismatch: X has shape (30, 5), y has length 300001",
                  "pls1_fit", {"X": X30, "y": y})
    assert Watched.calls == []
    # Shapes that agree are converted, once, and read as float64 arrays are.
    y = np.arange(30, dtype=np.int32)
    assert outcome("pls1_fit", {"X": X30, "y": y.view(Watched)}) == \
        outcome("pls1_fit", {"X": X30, "y": y.astype(float)})
    assert Watched.calls == [(30,)]


def test_arrays_that_fit_are_copied_and_read_as_before():
    # A strided y (copied) and a broadcast weight vector that fit the others.
    y = Y30[:, 0]
    weights = np.broadcast_to(np.float64(2.0), (30,))
    assert outcome("pls1_fit", {"X": X30, "y": y, "weights": weights}) == \
        outcome("pls1_fit", {"X": X30, "y": y.copy(), "weights": np.full(30, 2.0)})


# ------------------------------------------------------------ other inputs


def test_preprocess_of_weights_alone_with_a_zero_weight():
    result, _ = call("preprocess", weights=np.array([1.0, 0.0, 2.0]))
    assert result.weights_normalized.tolist() == [2 / 3, 0.0, 4 / 3]
    assert result.n_eff == pytest.approx(1.8)
    assert result.X_std is None and result.Y_std is None


def test_rotate_of_a_matrix_whose_rotation_cannot_be_held():
    raises_vexlor("invalid_input",
                  "invalid input: W has K=1099511627776 columns: the K x K rotation R cannot be held",
                  "rotate", {"model_or_W": np.zeros((0, 2**40))})
    # Zero rows and a k that fits: the identity, W unchanged.
    result, _ = call("rotate", model_or_W=np.zeros((0, 3)))
    assert result.W_rot.shape == (0, 3)
    assert result.spec.R.tolist() == np.eye(3).tolist()


def with_field(name):
    """An instance of a dataclass whose one field is called `name`, which no
    identifier could spell."""

    @dataclasses.dataclass
    class Odd:
        a: int = 1

    field = Odd.__dataclass_fields__.pop("a")
    field.name = name
    Odd.__dataclass_fields__[name] = field
    odd = Odd()
    setattr(odd, name, 1)
    return odd


STRING_ARGS = [
    ("pls1_fit", {"k": "optimal\ud800"}, "k"),
    # A field name is refused as a mapping key is.
    ("pls1_fit", {"k": "optimal", "k_max": 2, "find_k_args": with_field("sel\udc00")},
     "find_k_args key"),
    ("pls1_confirmatory_test", {"test_method": "\udfffe"}, "test_method"),
    ("pls1_perm_null", {"seed": "12\ud83d"}, "seed"),
    ("pls1_fit", {"k": "optimal", "k_max": 2, "find_k_args": {"sel\udc00": "bic"}},
     "find_k_args key"),
]


@pytest.mark.parametrize("name, extra, path", STRING_ARGS)
def test_strings_with_lone_surrogates_are_refused(name, extra, path):
    X, y = data()
    with pytest.raises(_vexlor.VexlorException) as info:
        _vexlor.call(name, dict({"X": X, "y": y}, **extra), MakeResult())
    assert info.value.code == "invalid_argument"
    assert info.value.args[0].startswith(path + " must be valid Unicode text, got the string \"")
    assert "\\u{d" in info.value.args[0]


def test_a_lone_surrogate_is_shown_among_the_other_characters():
    X, y = data()
    raises_vexlor("invalid_argument",
                  'test_method must be valid Unicode text, got the string "a\\"\\u{d800}\\n\u00e9"',
                  "pls1_confirmatory_test", {"X": X, "y": y, "test_method": 'a"\ud800\n\u00e9'})


@pytest.mark.parametrize("value, message", [
    (2**63, "n_perm is too large for a count: must be below 2^63, got 9223372036854775808"),
    (2**64 - 1, "n_perm is too large for a count: must be below 2^63, got 18446744073709551615"),
    (-1, "n_perm must be a non-negative whole number, got -1"),
])
def test_a_count_too_large_for_its_type_says_so(value, message):
    X, y = data()
    raises_vexlor("invalid_argument", message, "pls1_perm_null", {"X": X, "y": y, "k": 1, "n_perm": value})


def fitted(name, **arguments):
    return _vexlor.call(name, arguments, lambda t, f: f)[0]


PLS1 = fitted("pls1_fit", X=data()[0], y=data()[1], k=2)
PLS3 = fitted("pls3_fit", X=X30, Y=Y30, k=2)
NON_FINITE = ("non_finite_input", "non-finite values in input")

EDITED = [
    ("pls1_predict", PLS1, "beta", lambda v: np.where(np.arange(v.size) == 2, np.nan, v)),
    ("pls1_predict", PLS1, "intercept", lambda v: float("nan")),
    ("pls1_predict", PLS1, "intercept", lambda v: float("inf")),
    ("rotate", PLS1, "T", lambda v: np.full_like(v, np.inf)),
    ("rotate", PLS1, "weights", lambda v: np.full(40, np.nan)),
    ("rotate", PLS1, "P", lambda v: np.full_like(v, np.nan)),
    ("pls3_transform", PLS3, "X_scale", lambda v: np.zeros_like(v)),
    ("pls3_transform", PLS3, "X_mean", lambda v: np.full_like(v, np.nan)),
    ("plssvd_transform", PLS3, "V", lambda v: np.full_like(v, -np.inf)),
]


@pytest.mark.parametrize("name, model, field, edit", EDITED)
def test_model_records_with_non_finite_numbers_are_refused_like_data(name, model, field, edit):
    record = dict(model, **{field: edit(model[field])})
    if name == "pls1_predict":
        arguments = {"model": record, "X_new": data()[0][:4]}
    elif name == "rotate":
        arguments = {"model_or_W": record}
    else:
        arguments = {"model": record, "X_new": X30[:4], "Y_new": Y30[:4]}
    assert outcome(name, dict(arguments, **{"model" if name != "rotate" else "model_or_W": model})
                   )[0] == "result"
    raises_vexlor(*NON_FINITE, name, arguments)


# ------------------------------------------------------------ below the top level


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def window(n_values, width):
    """Float64 rows that overlap: row i is values i .. i + width - 1."""
    return np.lib.stride_tricks.sliding_window_view(np.zeros(n_values), width)


PLS3 = fitted("pls3_fit", X=X30, Y=Y30, k=2)
INT8 = (2_000_000, 100)  # 200 MB of int8, 1.6 GB once converted


def int8_x():
    return np.zeros(INT8, dtype=np.int8)  # pages untouched until read


# (name, arguments, code, message): each refused before any copy or
# conversion, at a cost in time and memory far below the copy's.
BELOW = [
    # Overlapping float64 rows: a copy would hold 3.2 GB, and 16 GB.
    lambda: ("pls1_fit", dict(X=window(1_000_000, 400), y=Y30[:, 0]), "dimension_mismatch",
             "dimension mismatch: X has shape (999601, 400), y has length 30"),
    lambda: ("pls1_fit", dict(X=window(2**20 + 2047, 2048), y=Y30[:, 0]), "dimension_mismatch",
             "dimension mismatch: X has shape (1048576, 2048), y has length 30"),
    # Arrays against the model they go with, and fields of the model.
    lambda: ("pls1_predict", dict(model=PLS1, X_new=giant((GIANT, 7))), "dimension_mismatch",
             "dimension mismatch: X_new has shape (1099511627776, 7), model field 'beta' has length 6"),
    lambda: ("pls1_predict", dict(model=PLS1, X_new=giant((3, GIANT))), "dimension_mismatch",
             "dimension mismatch: X_new has shape (3, 1099511627776), model field 'beta' has length 6"),
    lambda: ("pls3_transform", dict(model=PLS3, X_new=X30[:3], Y_new=giant((3, GIANT))),
             "shape_mismatch", "shape mismatch: Y_new has 1099511627776 columns, model was fit on 2"),
    lambda: ("pls1_predict", dict(model=dict(PLS1, beta=giant((GIANT,))), X_new=X30[:3]),
             "invalid_argument", "model field 'beta' has length 1099511627776, W has 6 rows"),
    lambda: ("rotate", dict(model_or_W=dict(PLS1, W=giant((GIANT, 2)))), "invalid_argument",
             "model field 'P' has 6 rows, W has 1099511627776 rows"),
    # Giants under an args key no method takes, float64 and int8.
    lambda: ("rotate", dict(model_or_W=X30[:, :2], args={"bogus": giant((GIANT,))}), "invalid_args",
             "method='varimax' does not accept arg 'bogus'; allowed: ['max_iter', 'tol', "
             "'kaiser_normalize']"),
    lambda: ("pls1_confirmatory_test",
             dict(X=X30, y=Y30[:, 0], args={"n_perm": np.broadcast_to(np.int8(1), (GIANT,))}),
             "invalid_args", "args['n_perm'] for test_method='auto' must be a non-negative whole "
             "number, got a vector"),
    # A 200 MB int8 X beside each kind of name error.
    lambda: ("pls1_fitt", dict(X=int8_x(), y=np.zeros(INT8[0])), "invalid_argument",
             "unknown function 'pls1_fitt'"),
    lambda: ("pls1_fit", dict(X=int8_x(), y=np.zeros(INT8[0]), bogus=1), "invalid_argument",
             "pls1_fit() got an unexpected argument 'bogus'"),
    lambda: ("pls1_fit", dict(X=int8_x()), "invalid_argument",
             "pls1_fit() missing required argument 'y'"),
    lambda: ("pls1_confirmatory_test", dict(X=int8_x(), y=np.zeros(INT8[0]), args={"bogus": 1}),
             "invalid_args", "test_method='auto' does not accept arg 'bogus'; allowed: "
             "['n_perm', 'n_splits']"),
    lambda: ("pls1_fit", dict(X=int8_x(), y=np.zeros(INT8[0]), k="optimal", k_max=2,
                              find_k_args={"bogus": 1}),
             "invalid_args", "find_k_args does not accept arg 'bogus'; allowed: "
             "['selector', 'diagnostic', 'args']"),
    lambda: ("pls1_predict", dict(model={"beta": np.zeros(100)}, X_new=int8_x()),
             "invalid_argument", "model is missing field 'T'"),
]


@pytest.mark.parametrize("case", BELOW, ids=range(len(BELOW)))
def test_arrays_anywhere_are_checked_before_they_are_copied(case):
    name, arguments, code, message = case()
    rss = peak_rss_mib()
    start = time.process_time()
    raises_vexlor(code, message, name, arguments)
    assert time.process_time() - start < 0.5
    assert peak_rss_mib() - rss < 64


@pytest.mark.parametrize("weights", [
    np.ones(1), np.ones(1, np.float32), np.broadcast_to(1.0, (1,)),
    np.lib.stride_tricks.as_strided(np.ones(1), (1,), (0,)), np.ones(2)[::2], np.ones(1, np.int8),
    # A copy of 2 MiB, less than the 4 MiB the caller holds: no cost to check first.
    np.ones(2**19)[::2],
])
def test_one_error_for_weights_of_the_wrong_length_however_laid_out(weights):
    # The core's order: k before the weights' length, whatever their layout or
    # dtype, a view whose copy would cost terabytes included.
    raises_vexlor("invalid_argument", "invalid argument: k must be >= 1",
                  "pls1_fit", {"X": X30, "y": Y30[:, 0], "k": 0, "weights": weights})
    raises_vexlor("invalid_weights", LENGTH, "pls1_fit", {"X": X30, "y": Y30[:, 0], "weights": weights})
    raises_vexlor("invalid_argument", "invalid argument: k must be >= 1", "pls1_fit",
                  {"X": X30, "y": Y30[:, 0], "k": 0, "weights": giant((GIANT,))})


# ------------------------------------------------------------ what the caller holds


def peak_after_reset_mib():
    """The peak RSS from here on: reset where Linux allows it, so that a copy
    is seen whatever earlier tests took."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024
    except (OSError, StopIteration):
        return peak_rss_mib()


def peak_mib():
    try:
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024
    except (OSError, StopIteration):
        return peak_rss_mib()


def wide(rows, cols=4, value=1.5):
    return np.broadcast_to(np.float64(value), (rows, cols))


def nan_in_window():
    """2^20 overlapping rows of 2048 over 2^20 + 2047 values, one of them NaN:
    16 GiB as a copy, 8 MiB held."""
    base = np.zeros(2**20 + 2047)
    base[5000] = np.nan
    return np.lib.stride_tricks.sliding_window_view(base, 2048)


ROT_SPEC = fitted("rotate", model_or_W=PLS1)["rotation_spec"]
SEQ = fitted("pls1_fit", X=data()[0], y=data()[1], k="sequence", k_max=3, seed=0)
N26 = 2**26
Y_NEW = data()[0][:3]
NEG = "model field 'weights' must be \u2265 0, got -1"
WEIGHTS_REFUSED = ("invalid argument: observation weights are not implemented for pls3_fit; pass "
                   "weights=None. The weighted PLS3 path row-scales (X, Y) by \u221aw before "
                   "forming X'Y and is not implemented yet across the PLS2/PLS3 family.")
KIND = "invalid_argument"
FIVE_ROWS = np.broadcast_to(1.5, (5, GIANT))
TOO_FEW_TO_SPLIT = "invalid argument: n=5 too small for k=1 under split methods (need n \u2265 k+5)"
TOO_FEW_FOR_FOLDS = ("invalid argument: cross-validation needs n >= 3 (got n=2): the fold count "
                     "(requested 5, capped at max(2, n - 2) = 2) would make every validation fold "
                     "a single row (leave-one-out)")

# (name, arguments, code, message): refused from what the caller holds, each
# element of a view read once, before anything is copied or converted. A
# copy would take 0.3 to 2 s and 0.5 to 1.4 GiB at 2^26 elements; at 2^40 it
# was refused as internal.
HELD_REFUSALS = [
    # A: an array of the wrong kind for its place.
    lambda: ("pls1_fit", dict(X=giant((N26,)), y=giant((N26,))), KIND, "X must be 2-D, got 1-D"),
    lambda: ("pls1_fit", dict(X=giant((GIANT,)), y=giant((GIANT,))), KIND, "X must be 2-D, got 1-D"),
    lambda: ("pls1_predict", dict(model=PLS1, X_new=giant((GIANT,))), KIND,
             "X_new must be 2-D, got 1-D"),
    lambda: ("pls1_fit", dict(X=wide(GIANT), y=wide(GIANT)), KIND, "y must be 1-D, got 2-D"),
    lambda: ("pls3_fit", dict(X=wide(GIANT), Y=giant((GIANT,))), KIND,
             "Y must be 2-D, got 1-D. A single-column outcome is a PLS1 problem \u2014 use pls1_fit."),
    lambda: ("rotate", dict(model_or_W=giant((GIANT,))), KIND,
             "rotate() first arg must be a PLS1Result or a matrix, got a vector"),
    # B: counts, scalars and values beside data that fit each other.
    lambda: ("pls1_fit", dict(X=wide(N26 // 4), y=giant((N26 // 4,)), k=-1), KIND,
             "k must be a non-negative whole number, got -1"),
    lambda: ("pls1_fit", dict(X=wide(GIANT), y=giant((GIANT,)), k=5), "k_exceeds_max",
             "k=5 exceeds maximum 4"),
    lambda: ("pls1_perm_null", dict(X=wide(GIANT), y=giant((GIANT,)), k=9), "k_exceeds_max",
             "k=9 exceeds maximum 4"),
    lambda: ("pls1_find_k_sequence", dict(X=wide(GIANT), y=giant((GIANT,)), k_max=9),
             "k_exceeds_max", "k=9 exceeds maximum 4"),
    lambda: ("pls3_fit", dict(X=wide(GIANT), Y=wide(GIANT, 2), k=3), "k_exceeds_max",
             "k=3 exceeds maximum 2"),
    lambda: ("spls1_fit", dict(X=wide(GIANT), y=giant((GIANT,)), k=1, keep=0), KIND,
             "invalid argument: keep must be >= 1 (keep=0 would produce an empty component)"),
    lambda: ("pls1_fit", dict(X=wide(GIANT), y=giant((GIANT,)), seed=-1), KIND,
             "seed must be a whole number in [0, 2^64) (a decimal string above 2^53), got -1"),
    lambda: ("pls1_confirmatory_test", dict(X=wide(GIANT), y=giant((GIANT,)),
                                            test_method="split_exact", args={"n_perm": -1}),
             "invalid_args",
             "args['n_perm'] for test_method='split_exact' must be a non-negative whole number, got -1"),
    lambda: ("pls1_fit", dict(X=wide(GIANT, value=np.nan), y=giant((GIANT,))), *NON_FINITE),
    lambda: ("pls1_fit", dict(X=wide(N26 // 4, value=np.inf), y=giant((N26 // 4,))), *NON_FINITE),
    lambda: ("pls1_fit", dict(X=nan_in_window(), y=giant((2**20,))), *NON_FINITE),
    lambda: ("pls3_fit", dict(X=wide(GIANT), Y=wide(GIANT, 2, np.nan)), *NON_FINITE),
    # The two-block fits refuse weights, after spls3's keeps, whatever they hold.
    lambda: ("plssvd_fit", dict(X=wide(GIANT), Y=wide(GIANT, 2), weights=giant((GIANT,))), KIND,
             WEIGHTS_REFUSED),
    lambda: ("spls3_fit", dict(X=wide(GIANT), Y=wide(GIANT, 2), k=1, keep_X=0, keep_Y=1,
                               weights=giant((GIANT,))), KIND,
             "invalid argument: keep_X must be >= 1 (keep_X=0 would produce an empty component)"),
    lambda: ("pls1_fit", dict(X=wide(GIANT), y=giant((GIANT,)), weights=np.broadcast_to(-1.0, (GIANT,))),
             "invalid_weights", "invalid weights: negative"),
    lambda: ("preprocess", dict(X=wide(GIANT), weights=np.broadcast_to(0.0, (GIANT,))),
             "invalid_weights", "invalid weights: all_zero"),
    lambda: ("pls1_fit", dict(X=wide(GIANT), y=giant((GIANT,)),
                              weights=np.broadcast_to(np.int16(-3), (GIANT,))),
             "invalid_weights", "invalid weights: negative"),
    lambda: ("preprocess", dict(X=wide(GIANT), weights=np.broadcast_to(np.uint8(0), (GIANT,))),
             "invalid_weights", "invalid weights: all_zero"),
    lambda: ("pls1_fit", dict(X=np.broadcast_to(np.float32(1), (GIANT, 4)), y=giant((GIANT,)), k=0),
             KIND, "invalid argument: k must be >= 1"),
    # Counts that the cores judge from n, p and their options alone.
    lambda: ("pls1_rotation_stability", dict(X=wide(GIANT, 8), y=giant((GIANT,)), k=8), KIND,
             "invalid argument: k>7 (8): signed-permutation enumeration is not tractable for k > 7 "
             "(2^k * k! candidates per replicate). Use k <= 7, or reduce the subspace dimension "
             "before calling this function."),
    lambda: ("pls1_rotation_stability", dict(X=wide(GIANT), y=giant((GIANT,)), k=2, level=0.999),
             KIND, "invalid argument: level must satisfy 0.5 \u2264 level \u2264 0.99, got 0.999"),
    lambda: ("pls1_confirmatory_test", dict(X=wide(GIANT), y=giant((GIANT,)), test_method="raw_perm",
                                            args={"n_folds": GIANT}), KIND,
             "invalid argument: n_folds must be < n (got n_folds=1099511627776, n=1099511627776): "
             "n_folds >= n is leave-one-out (n_folds > n leaves empty folds plus one-row folds, "
             "which is still leave-one-out), where every validation fold is a single row with zero "
             "spread, so the pooled CV R\u00b2 is undefined"),
    lambda: ("pls1_confirmatory_test", dict(X=wide(GIANT), y=giant((GIANT,)), ci=True,
                                            max_failure_rate=2.0), KIND,
             "invalid argument: max_failure_rate must be in [0.0, 1.0], got 2"),
    lambda: ("pls3_confirmatory_test", dict(X=wide(GIANT), Y=wide(GIANT, 2), k=2), KIND,
             "invalid argument: pls3_confirmatory_test supports k = 1 only (got k=2): above LV1 "
             "neither the component ordering nor the individual directions need survive to the test "
             "half when singular values are close, and whether the statistic is per-component or "
             "subspace-level is undecided"),
    lambda: ("pls1_find_k_sequence", dict(X=wide(GIANT), y=giant((GIANT,)), k_max=2,
                                          test_method="raw_perm", args={"n_perm": 0}), KIND,
             "invalid argument: n_perm must be \u2265 1, got 0"),
    lambda: ("pls1_fit", dict(X=wide(GIANT), y=giant((GIANT,)), k="sequence", k_max=2,
                              find_k_args={"test_method": "split_nb", "args": {"n_splits": 1}}),
             KIND, "invalid argument: n_splits must be \u2265 2, got 1"),
    lambda: ("spls1_find_k_optimal", dict(X=wide(GIANT), y=giant((GIANT,)), k_max=2, keep=2,
                                          diagnostic="score"), KIND,
             "invalid argument: score has no sequential variant"),
    # k and n_features before the Gram's values, as its core judges them; then too few rows.
    lambda: ("pls1_perm_alpha", dict(gram=np.broadcast_to(np.nan, (2**20, 2**20)),
                                     Y=np.broadcast_to(1.0, (2**20, 1)), k=2, n_features=5), KIND,
             "invalid argument: pls1_perm_alpha supports k = 1 only, got k = 2"),
    lambda: ("pls1_perm_alpha", dict(gram=np.broadcast_to(np.nan, (2**20, 2**20)),
                                     Y=np.broadcast_to(1.0, (2**20, 1)), n_features=0), KIND,
             "invalid argument: n_features must be >= 1"),
    lambda: ("pls1_perm_alpha", dict(gram=np.full((1, 1), np.nan), Y=wide(1, GIANT), n_features=5),
             "k_exceeds_max", "k=1 exceeds maximum 0"),
    # Five rows of 2^40 columns: too few to split.
    lambda: ("pls1_confirmatory_test", dict(X=FIVE_ROWS, y=np.arange(5.0)), KIND, TOO_FEW_TO_SPLIT),
    lambda: ("pls3_confirmatory_test", dict(X=FIVE_ROWS, Y=FIVE_ROWS), KIND, TOO_FEW_TO_SPLIT),
    lambda: ("pls1_find_k_sequence", dict(X=FIVE_ROWS, y=np.arange(5.0), k_max=1,
                                          test_method="split_nb"), KIND, TOO_FEW_TO_SPLIT),
    # Two rows of 2^40 columns: too few for any fold count.
    lambda: ("pls1_find_k_optimal", dict(X=np.broadcast_to(1.5, (2, GIANT)), y=np.arange(2.0),
                                         k_max=1), KIND, TOO_FEW_FOR_FOLDS),
    lambda: ("spls1_find_keep_optimal", dict(X=np.broadcast_to(1.5, (2, GIANT)), y=np.arange(2.0),
                                             k=1), KIND, TOO_FEW_FOR_FOLDS),
    # E: rotate reads T only after W, the weights and its options.
    lambda: ("rotate", dict(model_or_W=dict(PLS1, T=wide(GIANT, 2), W=np.full((6, 2), np.nan))),
             *NON_FINITE),
    lambda: ("rotate", dict(model_or_W=dict(PLS1, T=wide(GIANT, 2), weights=np.broadcast_to(-1.0, (GIANT,)))),
             KIND, NEG),
    lambda: ("rotate", dict(model_or_W=dict(PLS1, T=wide(GIANT, 2)), args={"tol": "x"}),
             "invalid_args", "args['tol'] for method='varimax' must be a number, got the string \"x\""),
    lambda: ("rotate", dict(model_or_W=dict(PLS1, T=wide(GIANT, 2, np.nan)),
                            L=np.full((3, 2), np.nan)),
             "invalid_input", "invalid input: L contains non-finite values"),
    lambda: ("rotate", dict(model_or_W=dict(PLS1, T=wide(GIANT, 2, np.nan))), *NON_FINITE),
    # G: a rotation_spec of the wrong kind is a malformed record, not a rotation.
    lambda: ("rotate", dict(model_or_W=dict(PLS1, T=wide(GIANT, 2), rotation_spec="x")), KIND,
             "model field 'rotation_spec' must be a RotationSpec, got the string \"x\""),
]


def bounded(call_it, seconds=0.5):
    """Runs the call; asserts it costs no more than `seconds` of CPU (ten
    times that under the sanitizers) and 64 MiB."""
    base = peak_after_reset_mib()
    start = time.process_time()
    out = call_it()
    assert time.process_time() - start < seconds * (10 if SANITIZED else 1)
    assert peak_mib() - base < 64
    return out


@pytest.mark.parametrize("case", HELD_REFUSALS, ids=range(len(HELD_REFUSALS)))
def test_refusals_cost_what_the_caller_holds(case):
    name, arguments, code, message = case()
    bounded(lambda: raises_vexlor(code, message, name, arguments))


ROWS22 = 2**22
TOO_FEW_E = "invalid argument: n=5 too small for k=1 under split methods (need n \u2265 k+5)"
INSUFFICIENT = ("invalid_weights", "invalid weights: insufficient_effective_n")


def one_weight(rows):
    """Weights of effective size 1: one row of positive weight."""
    w = np.zeros(rows)
    w[rows // 3] = 2.0
    return w


def five_weights(rows):
    w = np.zeros(rows)
    w[-5:] = 1.0
    return w


def fortran_nan(rows=2**21, cols=4):
    """A Fortran-ordered float64 X with one NaN, in its last column."""
    X = np.zeros((rows, cols), order="F")
    X[rows // 2, -1] = np.nan
    return X


def k0_after_x():
    return (KIND, "invalid argument: k must be >= 1")


# (name, arguments, code, message): refusals that once came after a copy of
# X or the core's work on it (seconds and hundreds of MiB on 2^26 elements,
# internal at 2^40), or after a scan of every value of a converted X. Each is
# now made from the weights alone, from the caller's memory read once, or
# before any value is read: at most 0.1 s and 64 MiB.
BEFORE_THE_COPY = [
    # The weights' effective size, and the rows of positive weight the e route splits.
    lambda: ("pls1_fit", dict(X=wide(ROWS22, 16), y=giant((ROWS22,)), weights=one_weight(ROWS22)),
             *INSUFFICIENT),
    lambda: ("pls1_fit", dict(X=wide(ROWS22, 16), y=giant((ROWS22,)), weights=one_weight(ROWS22),
                              k="optimal", k_max=1), *INSUFFICIENT),
    lambda: ("pls1_find_k_optimal", dict(X=wide(ROWS22, 16), y=giant((ROWS22,)), k_max=1,
                                         weights=one_weight(ROWS22)), *INSUFFICIENT),
    lambda: ("pls1_perm_null", dict(X=wide(GIANT), y=giant((GIANT,)), k=1,
                                    weights=np.broadcast_to(1.0, (GIANT,))), "result", None),
    lambda: ("pls1_confirmatory_test", dict(X=wide(ROWS22, 16), y=giant((ROWS22,)), k=1,
                                            test_method="e", weights=five_weights(ROWS22)),
             KIND, TOO_FEW_E),
    lambda: ("pls1_find_k_sequence", dict(X=wide(ROWS22, 16), y=giant((ROWS22,)), k_max=1,
                                          test_method="e", weights=five_weights(ROWS22)),
             KIND, TOO_FEW_E),
    # Long double arrays, read as the other float widths are.
    lambda: ("pls1_fit", dict(X=np.broadcast_to(np.longdouble("nan"), (GIANT, 4)),
                              y=giant((GIANT,))), *NON_FINITE),
    lambda: ("pls1_fit", dict(X=wide(GIANT), y=giant((GIANT,)),
                              weights=np.broadcast_to(np.longdouble(-1), (GIANT,))),
             "invalid_weights", "invalid weights: negative"),
    # A NaN in a Fortran-ordered X, found before the fit's moments or the
    # two-block standardisation copy anything.
    lambda: ("pls1_fit", dict(X=fortran_nan(), y=np.zeros(2**21)), *NON_FINITE),
    lambda: ("pls1_find_k_sequence", dict(X=fortran_nan(), y=np.zeros(2**21), k_max=2),
             *NON_FINITE),
    lambda: ("pls3_fit", dict(X=fortran_nan(), Y=np.zeros((2**21, 2))), *NON_FINITE),
    # Shapes, counts and scalars before any value of a converted X is read.
    lambda: ("pls1_fit", dict(X=np.ones((ROWS22, 16), np.float16), y=np.ones(5)),
             "dimension_mismatch", "dimension mismatch: X has shape (4194304, 16), y has length 5"),
    lambda: ("pls1_fit", dict(X=np.ones((ROWS22, 16), np.int8), y=np.ones(5)),
             "dimension_mismatch", "dimension mismatch: X has shape (4194304, 16), y has length 5"),
    lambda: ("pls1_fit", dict(X=np.ones((ROWS22, 4), ">f8"), y=np.ones(5)),
             "dimension_mismatch", "dimension mismatch: X has shape (4194304, 4), y has length 5"),
    # k = 0 after X's values (a NaN in X outranks it), read where they lie.
    lambda: ("pls1_fit", dict(X=np.ones((ROWS22, 4), ">f8"), y=giant((ROWS22,)), k=0), *k0_after_x()),
    lambda: ("pls1_fit", dict(X=np.ones((ROWS22, 16), np.float16), y=giant((ROWS22,)), k=0),
             *k0_after_x()),
    lambda: ("pls1_fit", dict(X=np.ones((ROWS22, 4), np.int8), y=giant((ROWS22,)), k=0),
             *k0_after_x()),
    # Counts and data values the header checks judge (slips of precheck.cpp).
    lambda: ("pls3_fit", dict(X=wide(GIANT), Y=wide(GIANT, 2), k=0), *k0_after_x()),
    lambda: ("pls3_transform", dict(model=PLS3, X_new=wide(GIANT, 5), Y_new=wide(GIANT, 2, np.nan)),
             *NON_FINITE),
    lambda: ("pls1_predict", dict(model=dict(PLS1, beta=np.full(6, np.nan)), X_new=wide(GIANT, 6)),
             *NON_FINITE),
]


@pytest.mark.parametrize("case", BEFORE_THE_COPY, ids=range(len(BEFORE_THE_COPY)))
def test_refusals_before_the_copy_cost_a_tenth_of_a_second(case):
    name, arguments, code, message = case()
    if code == "result":
        # Not a refusal: the constant weights' effective size is 2^40, whose
        # sums are taken without reading 2^40 terms; only the copy of X fails.
        if SANITIZED:
            pytest.skip("the sanitizer's allocator ends the process instead of failing")
        assert bounded(lambda: outcome(name, arguments), 1.0)[:2] == ("error", "internal")
        return
    bounded(lambda: raises_vexlor(code, message, name, arguments), 0.1)


def predicted(model):
    return outcome("pls1_predict", {"model": model, "X_new": Y_NEW})


# (model, the model it was edited from): fields that pls1_predict does not
# read, neither copied nor converted whatever their dtype or layout; the
# prediction's bits unchanged.
UNREAD = [
    # C: matrices of another dtype, unknown or unread.
    lambda: (dict(PLS1, extra=np.zeros((16384, 16384), np.int8)), PLS1),
    lambda: (dict(PLS1, T=np.broadcast_to(np.int8(1), (GIANT, 2))), PLS1),
    lambda: (dict(PLS1, T=np.zeros((N26, 2), np.float32), P=np.ones((6, 2), np.float16)), PLS1),
    # D: vectors under an unknown field, in the nested records, the weights.
    lambda: (dict(PLS1, extra=giant((GIANT,))), PLS1),
    lambda: (dict(PLS1, T=wide(GIANT, 2), weights=giant((GIANT,))), PLS1),
    lambda: (dict(SEQ, selection_result=dict(SEQ["selection_result"],
                                             pvalues=np.broadcast_to(0.01, (GIANT,)))), SEQ),
    lambda: (dict(PLS1, rotation_spec=dict(ROT_SPEC, args={"x": giant((GIANT,))})), PLS1),
]


@pytest.mark.parametrize("models", UNREAD, ids=range(len(UNREAD)))
def test_fields_predict_does_not_read_are_not_copied(models):
    record, source = models()
    assert bounded(lambda: predicted(record)) == predicted(source)


def test_rotate_returns_only_checked_fields_of_the_selection_record():
    # F: a broadcast matrix added to it is neither copied nor returned.
    selection = dict(SEQ["selection_result"], extra=wide(GIANT, 3))
    rotated = bounded(lambda: fitted("rotate", model_or_W=dict(SEQ, selection_result=selection)))
    assert list(rotated["selection_result"]) == list(SEQ["selection_result"])
    assert bits(rotated["selection_result"]) == bits(SEQ["selection_result"])


class Lying(list):
    def __len__(self):
        return 10**12


class Unconvertible(np.ndarray):
    def astype(self, *args, **kwargs):
        raise MemoryError()


def masked(value):
    return np.ma.masked_array(value, mask=np.zeros(value.shape, bool))


def test_values_that_cannot_be_read_get_coded_errors():
    X, y = data()
    raises_vexlor(KIND, "y could not be read: there is no memory for its items "
                  "(its length says 1000000000000 items)", "pls1_fit", {"X": X, "y": Lying([1.0])})
    raises_vexlor(KIND, "y could not be converted: its astype raised MemoryError",
                  "pls1_fit", {"X": X, "y": y.astype(np.int32).view(Unconvertible)})
    # Masked arrays, wherever they are, even with no entry masked.
    for name, arguments, place in [
        ("pls1_fit", {"X": masked(X), "y": y}, "X"),
        ("pls1_fit", {"X": X, "y": masked(y)}, "y"),
        ("pls1_fit", {"X": X, "y": y, "weights": masked(np.ones(40))}, "weights"),
        ("pls1_predict", {"model": PLS1, "X_new": masked(Y_NEW)}, "X_new"),
        ("pls1_predict", {"model": dict(PLS1, T=masked(PLS1["T"])), "X_new": Y_NEW}, "model['T']"),
        ("pls1_confirmatory_test", {"X": X, "y": y, "args": {"n_perm": np.ma.masked}},
         "args['n_perm']"),
    ]:
        raises_vexlor(KIND, f"{place} is a masked array; fill or drop its masked entries first",
                      name, arguments)


@pytest.mark.parametrize("spec", ["x", 1.5, {"method": "varimax"}, SEQ["selection_result"]])
def test_rotate_refuses_a_malformed_rotation_spec_as_predict_does(spec):
    model = dict(PLS1, rotation_spec=spec)
    refused = outcome("pls1_predict", {"model": model, "X_new": Y_NEW})
    assert refused[:2] == ("error", KIND)
    assert outcome("rotate", {"model_or_W": model}) == refused


def test_a_whole_k_with_mode_arguments_is_refused_before_a_copy():
    raises_vexlor(KIND, "k_max and find_k_args apply only when k is 'optimal' or 'sequence'",
                  "pls1_fit", {"X": wide(GIANT), "y": giant((GIANT,)), "k": 2, "find_k_args": {}})


def test_a_broadcast_model_field_beside_an_argument_of_the_wrong_kind():
    # The argument's taker speaks first, as in a call whose arrays cost nothing.
    raises_vexlor(KIND, 'L must be a numeric matrix, got the string "x"',
                  "rotate", {"model_or_W": dict(PLS1, W=wide(GIANT, 2)), "L": "x"})


STRIDES = [(1, 1), (2, 1), (1, 2), (3, 2), (2, 3), (5, 3), (0, 1), (1, 0), (7, 4), (4, 6), (64, 1)]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16, ">f8"])
@pytest.mark.parametrize("steps", STRIDES, ids=[f"{a}x{b}" for a, b in STRIDES])
def test_a_view_is_read_once_per_element_it_reaches(steps, dtype):
    # Views of 2^21 elements over far fewer held: each is checked from the
    # elements it reaches, a NaN it skips over left alone, whatever the order
    # of its axes and the signs of its strides.
    rows, cols = 2**15, 64
    size = np.dtype(dtype).itemsize
    base = np.zeros((rows - 1) * steps[0] + (cols - 1) * steps[1] + 1, dtype)
    view = np.lib.stride_tricks.as_strided(base, (rows, cols), (steps[0] * size, steps[1] * size))
    for at in {0, 1, (2 * cols + 3) % base.size, base.size // 2 + 1, base.size - 1}:
        base[:] = 0
        base[at] = np.nan
        for X in (view, view[::-1], view[:, ::-1]):
            expected = (NON_FINITE if np.isnan(X).any()
                        else (KIND, "invalid argument: k must be >= 1"))
            raises_vexlor(*expected, "pls1_fit", {"X": X, "y": giant((rows,)), "k": 0})


# (function, its other arguments, the argument k stands for): each pair of
# faults below is named alike by a call on 30 rows and by one on 2^40
# broadcast rows, which is refused before any copy: the checks made first
# keep each core's order.
ORDERED = [
    ("pls1_fit", {"k": 2}, "k"),
    ("pls1_fit", {"k": "sequence", "k_max": 2}, "k_max"),
    ("spls1_fit", {"k": 2, "keep": 2}, "k"),
    ("pls1_find_k_sequence", {"k_max": 2}, "k_max"),
    ("pls1_find_k_optimal", {"k_max": 2}, "k_max"),
    ("spls1_find_k_sequence", {"k_max": 2, "keep": 2}, "k_max"),
    ("spls1_find_k_optimal", {"k_max": 2, "keep": 2}, "k_max"),
    ("spls1_find_keep_optimal", {"k": 2}, "k"),
    ("pls1_perm_null", {"k": 2}, "k"),
    ("pls1_rotation_stability", {"k": 2}, "k"),
    ("pls1_rotation_stability", {"k": 2, "cols": 8}, "k"),
    ("pls1_confirmatory_test", {"k": 2}, "k"),
    ("pls1_confirmatory_test", {"k": 2, "ci": True}, "k"),
    ("pls1_confirmatory_test", {"k": 2, "test_method": "raw_perm"}, "k"),
    ("pls1_fit", {"k": "optimal", "k_max": 2, "find_k_args": {"diagnostic": "split_exact"}}, "k_max"),
    ("pls1_find_k_sequence", {"k_max": 2, "test_method": "split_exact"}, "k_max"),
    ("pls3_confirmatory_test", {"k": 1}, "k"),
    ("pls3_fit", {"k": 1}, "k"),
    ("spls3_fit", {"k": 1, "keep_X": 2, "keep_Y": 1}, "k"),
    ("preprocess", {}, None),
    ("split_nb_gate", {}, None),
]
# What each fault sets: the value of a data array, or an argument.
FAULTS = {
    "X": {"X": np.nan}, "y": {"y": np.inf}, "k big": {"k": 9}, "k 0": {"k": 0}, "k 1": {"k": 1},
    "weights < 0": {"weights": -1.0}, "weights 0": {"weights": 0.0}, "seed": {"seed": -1},
    "n_perm": {"n_perm": 5}, "keep": {"keep": 0}, "alpha": {"alpha": 1.5},
    "k 8": {"k": 8}, "L": {"L": np.ones((3, 3))}, "n_boot": {"n_boot": 5}, "m_rate": {"m_rate": 0.3},
    "n_splits": {"args": {"n_splits": 1}}, "n_folds": {"args": {"n_folds": 1}},
    "diagnostic": {"diagnostic": "auto"},
}


def reads_subsamples(fn, extra, k):
    return fn == "pls1_rotation_stability" or extra.get("ci", False)


def takes_n_splits(fn, extra, k):
    return (fn in ("pls1_confirmatory_test", "pls3_confirmatory_test", "pls1_find_k_sequence")
            and extra.get("test_method") != "raw_perm")
APPLIES = {
    "k big": lambda fn, extra, k: k is not None, "k 0": lambda fn, extra, k: k is not None,
    "k 1": lambda fn, extra, k: k is not None, "n_perm": lambda fn, extra, k: fn == "pls1_perm_null",
    "keep": lambda fn, extra, k: "keep" in extra, "alpha": lambda fn, extra, k: fn.endswith("sequence"),
    "seed": lambda fn, extra, k: fn not in ("preprocess", "split_nb_gate", "pls3_fit", "spls3_fit",
                                             "spls1_fit"),
    "k 8": lambda fn, extra, k: fn == "pls1_rotation_stability",
    "L": lambda fn, extra, k: fn == "pls1_rotation_stability",
    "n_boot": reads_subsamples, "m_rate": reads_subsamples, "n_splits": takes_n_splits,
    "n_folds": lambda fn, extra, k: extra.get("test_method") == "raw_perm",
    "diagnostic": lambda fn, extra, k: fn.endswith("find_k_optimal") or "find_k_args" in extra,
}


def faulted(name, extra, k, faults, rows):
    """The call's arguments on `rows` rows (views of one value each at 2^40),
    with the faults made."""
    made = {}
    for fault in faults:
        made.update(FAULTS[fault])

    def block(shape, value):
        return np.broadcast_to(np.float64(value), shape) if rows == GIANT else np.full(shape, value)

    extra = dict(extra)
    arguments = dict(extra, X=block((rows, extra.pop("cols", 4)), made.pop("X", 1.5)))
    arguments.pop("cols", None)
    if "find_k_args" in extra and "diagnostic" in made:
        arguments["find_k_args"] = dict(extra["find_k_args"], diagnostic=made.pop("diagnostic"))
    y = made.pop("y", 2.5)
    if name in ("pls3_fit", "spls3_fit", "preprocess", "pls3_confirmatory_test"):
        arguments["Y"] = block((rows, 2), y)
    elif name != "split_nb_gate":
        arguments["y"] = block((rows,), y)
    if "weights" in made:
        arguments["weights"] = block((rows,), made.pop("weights"))
    if "k" in made:
        arguments[k] = made.pop("k")
    return dict(arguments, **made)


@pytest.mark.parametrize("name, extra, k", ORDERED, ids=[f"{n}-{e.get('k')}" for n, e, _ in ORDERED])
def test_faults_first_checked_are_named_as_the_call_names_them(name, extra, k):
    for pair in itertools.combinations(FAULTS, 2):
        if not all(APPLIES.get(f, lambda *_: True)(name, extra, k) for f in pair) or \
                {"weights < 0", "weights 0"} <= set(pair) or sum(f.startswith("k ") for f in pair) > 1:
            continue
        small = outcome(name, faulted(name, extra, k, pair, 30))
        assert small[0] == "error", pair
        assert outcome(name, faulted(name, extra, k, pair, GIANT)) == small, pair


# (function, its other arguments, rows): calls on rows too few for k (k_max),
# for the folds or for the splits, named alike on 8 columns and on 2^40
# broadcast ones, which are refused before any copy.
FEW_ROWS = [
    ("pls1_fit", {"k": 2}, 2), ("pls1_fit", {"k": "optimal", "k_max": 2}, 2),
    ("spls1_fit", {"k": 2, "keep": 2}, 2), ("pls1_perm_null", {"k": 2}, 2),
    ("pls1_rotation_stability", {"k": 2}, 2), ("pls1_find_k_sequence", {"k_max": 2}, 2),
    ("pls1_find_k_sequence", {"k_max": 1}, 5), ("pls1_find_k_optimal", {"k_max": 1}, 2),
    ("spls1_find_keep_optimal", {"k": 2}, 2), ("spls1_find_keep_optimal", {"k": 1}, 2),
    ("pls1_confirmatory_test", {"k": 2, "test_method": "score"}, 2),
    ("pls1_confirmatory_test", {"k": 1, "test_method": "split_nb"}, 5),
    ("pls1_confirmatory_test", {"k": 1, "test_method": "e"}, 5),
    ("pls1_confirmatory_test", {"k": 1, "test_method": "e", "weights": np.full(5, 2.0)}, 5),
    ("pls1_find_k_sequence", {"k_max": 1, "test_method": "e"}, 5),
]


@pytest.mark.parametrize("name, extra, rows", FEW_ROWS)
def test_too_few_rows_are_named_as_the_call_names_them(name, extra, rows):
    y = np.arange(float(rows))
    small = outcome(name, dict(extra, X=np.full((rows, 8), 1.5), y=y))
    assert small[0] == "error"
    assert outcome(name, dict(extra, X=np.broadcast_to(1.5, (rows, GIANT)), y=y)) == small


# ------------------------------------------------------------ values read as NumPy reads them


P17 = 2**17  # W and its kin broadcast to 2^17 rows: a copy that puts rotate through its header checks


def rotated_weights(weights):
    """rotate of a model whose weights are `weights`, its p-sized fields
    broadcast so that the call is checked on its headers, which read the
    weights where they lie: the first negative one is named in the message."""
    model = dict(PLS1, T=np.zeros((len(weights), 2)), W=np.broadcast_to(0.5, (P17, 2)),
                 P=np.broadcast_to(0.5, (P17, 2)), coef=np.broadcast_to(0.5, (P17,)),
                 beta=np.broadcast_to(0.5, (P17,)), weights=weights)
    return outcome("rotate", {"model_or_W": model})


def test_float16_is_read_as_numpy_reads_it_over_every_bit_pattern():
    # Each pattern, then -1: the message names the first negative weight read,
    # so each pattern's value is seen as the call read it.
    # Under the sanitizers (ten times slower) every seventh pattern.
    patterns = np.arange(0, 2**16, 7 if SANITIZED else 1, dtype=np.uint32)
    values = patterns.astype(np.uint16).view(np.float16).astype(np.float64)
    prefix = "model field 'weights' must be \u2265 0, got "
    wrong = []
    for bits, value in zip(patterns.tolist(), values.tolist()):
        got = rotated_weights(np.array([bits, 0xBC00], np.uint16).view(np.float16))
        if not np.isfinite(value):
            ok = got == ("error", *NON_FINITE)
        else:
            ok = (got[:2] == ("error", KIND) and got[2].startswith(prefix)
                  and float(got[2][len(prefix):]) == (value if value < 0 else -1.0))
        if not ok:
            wrong.append((hex(bits), value, got))
    assert wrong == []


BOOL_TWO = np.array([2, 0, 255], np.uint8).view(bool)  # NumPy: True, False, True


def test_a_bool_byte_other_than_0_or_1_is_true_everywhere():
    # As p-values of a selection record: read by pls1_predict's header check,
    # converted by rotate; both as NumPy reads them, [1, 0, 1].
    as_read = dict(SEQ, selection_result=dict(SEQ["selection_result"], pvalues=np.array([1.0, 0, 1])))
    odd = dict(SEQ, selection_result=dict(SEQ["selection_result"], pvalues=BOOL_TWO))
    assert outcome("pls1_predict", {"model": odd, "X_new": Y_NEW}) == \
        outcome("pls1_predict", {"model": as_read, "X_new": Y_NEW})
    assert outcome("rotate", {"model_or_W": odd}) == outcome("rotate", {"model_or_W": as_read})
    # As weights read before a copy: their effective size is that of [1, 0, 1, ...].
    weights = np.resize(BOOL_TWO, 2**18)
    X = wide(2**18)
    assert outcome("pls1_fit", {"X": X, "y": giant((2**18,)), "weights": weights, "k": 4}) == \
        outcome("pls1_fit", {"X": X, "y": giant((2**18,)), "k": 4,
                             "weights": weights.astype(np.float64)})


OPTIMAL = fitted("pls1_fit", X=data()[0], y=data()[1], k="optimal", k_max=3, seed=0,
                 find_k_args={"diagnostic": "split_nb"})


@pytest.mark.parametrize("model", [
    dict(PLS1, n_eff=1.0),
    dict(SEQ, selection_result=dict(SEQ["selection_result"], n_eff=1.0)),
    dict(OPTIMAL, selection_result=dict(OPTIMAL["selection_result"], n_eff=1.0)),
    # An optimal search's diagnostic may leave its first component untested.
    dict(OPTIMAL, selection_result=dict(OPTIMAL["selection_result"],
                                        pvalues=np.r_[np.nan, OPTIMAL["selection_result"]["pvalues"][1:]])),
], ids=["model n_eff 1", "sequence n_eff 1", "optimal n_eff 1", "optimal NaN first p-value"])
def test_records_at_the_edges_of_their_checks_are_taken(model):
    assert outcome("pls1_predict", {"model": model, "X_new": Y_NEW})[0] == "result"
    assert outcome("rotate", {"model_or_W": model})[0] == "result"


def test_rotate_refuses_a_rotation_of_2_to_the_30_columns():
    # The first K whose K x K rotation cannot be held: refused, not attempted.
    bounded(lambda: raises_vexlor(
        "invalid_input",
        "invalid input: W has K=1073741824 columns: the K x K rotation R cannot be held",
        "rotate", {"model_or_W": np.zeros((0, 2**30))}))
