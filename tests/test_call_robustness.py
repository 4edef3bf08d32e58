"""Whatever arguments `call` receives, it answers in one of a few ways only.

Every registry function is called with generated argument dicts: plausible
arguments under the function's real parameter names (so that calls get past
the name checks into the wrappers and the core), the same with one thing
spoiled, and arbitrary values under arbitrary names: nested lists, tuples,
dicts with str or int keys, mappings, dataclass instances, NumPy arrays of
every dtype, byte order, layout and size, NaN and infinities, integers beyond
64 bits, strings with any code point, and objects that raise from the hooks
the conversion calls. `make_result` may build, return odd objects, raise,
not be callable, or call back into the module. Functions that read a fitted
model record (MODEL_USES) also get a real fitted record with fields
replaced, dropped or added, or carried in the wrong kind of record.

Some calls carry attacks on the conversion itself: a long key at depth, a
long list under a long name, a broadcast giant of another dtype than float64
beside data it cannot fit (which must be refused before any copy, never with
kind internal), and a mapping whose items() changes the arguments dict
without changing its size.

An outcome is accepted only if it is
  - a (result, warnings) tuple, with make_result's object (or, for
    pls1_predict, a float64 array) as the result and a list of dicts;
  - a VexlorException whose code is one of the 17;
  - the very exception that make_result raised;
  - a TypeError for a malformed call of `call` (or a make_result that cannot
    be called with two arguments);
  - an exception that an input itself explains: a str that is not valid
    UTF-8, a mapping with malformed items, a float conversion that
    overflows, or an object whose hook raises `Hostile`.
The reference counts of every argument object are the same after the call
as before it, whatever the outcome.

Inputs are drawn as recipes (plain reprs that evaluate back to the same
recipe) and built into fresh objects for each call, so a failing example
printed by hypothesis can be pasted into an @example below.

tests/fuzz/run.sh runs the same property for minutes under sanitizers.
"""

from __future__ import annotations

import collections
import dataclasses
import gc
import json
import math
import os
import sys
import time
import warnings
from collections.abc import Mapping

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import _vexlor
from conftest import EmptyMapping

nan = float("nan")  # reprs of recipes use these names
inf = float("inf")

CODES = frozenset({
    "dimension_mismatch", "k_exceeds_max", "non_finite_input", "convergence_failure",
    "invalid_argument", "internal", "rotation_method_not_implemented", "invalid_args",
    "invalid_input", "shape_mismatch", "already_rotated", "invalid_weights",
    "resampling_degenerate", "resample_failure_rate_exceeded", "perm_null_degenerate",
    "optimal_no_component", "sequence_no_rejection",
})

REGISTRY = json.loads(_vexlor.registry_json())
FUNCTIONS = {f["name"]: f for f in REGISTRY["functions"]}
NAMES = list(FUNCTIONS)
RESULT_TYPES = {t["name"]: [f["name"] for f in t["fields"]] for t in REGISTRY["result_types"]}
PARAM_NAMES = sorted({p["name"] for f in REGISTRY["functions"] for p in f["params"]})
ARGS_KEYS = ["n_perm", "n_folds", "n_splits", "force", "max_iter", "tol", "kaiser_normalize",
             "selector", "diagnostic", "test_method", "alpha", "args"]


class Hostile(Exception):
    """Raised by the hooks of the generated hostile objects."""


class MakeResultError(Exception):
    """Raised by make_result."""


class Abort(BaseException):
    """Raised by make_result: not an Exception at all."""


# ------------------------------------------------------------------ objects


@dataclasses.dataclass
class Box:
    a: object = None


@dataclasses.dataclass
class Pair:
    a: object = None
    b: object = None


@dataclasses.dataclass
class Explosive:
    """A dataclass whose field cannot be read."""

    a: object = None

    def __getattribute__(self, name):
        if name == "a":
            raise Hostile("field a")
        return object.__getattribute__(self, name)


@dataclasses.dataclass
class NumberedField:
    """A dataclass whose field's name is not a str."""

    a: object = None


NumberedField.__dataclass_fields__["a"].name = 7


@dataclasses.dataclass
class PLS1Result:
    T: object = None
    P: object = None
    W: object = None
    Q: object = None
    coef: object = None
    beta: object = None
    intercept: object = None
    k_used: object = None
    pre_standardized: object = None
    weights: object = None
    n_eff: object = None
    rotation_spec: object = None
    selection_result: object = None
    keep: object = None


class FrozenMap(Mapping):
    """A mapping that is no dict."""

    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class HostileMap(FrozenMap):
    def items(self):
        raise Hostile("items")


class BadItemsMap(FrozenMap):
    """items() gives a list where a pair is expected, or a triple."""

    def __init__(self, triple):
        super().__init__({})
        self._triple = triple

    def items(self):
        return [("a", 1, 2)] if self._triple else [["a", 1]]


class HostileArray(np.ndarray):
    def astype(self, *args, **kwargs):
        raise Hostile("astype")

    def item(self, *args):
        raise Hostile("item")


class HostileInt(np.int64):
    def __index__(self):
        raise Hostile("__index__")


class OddInt(int):
    """An int whose bit_length and repr raise: a too-wide one must still be
    reported as an error of the call."""

    def bit_length(self):
        raise Hostile("bit_length")

    def __repr__(self):
        raise Hostile("repr")


class ClassProbe:
    """Reading __class__ raises, so isinstance tests on it raise."""

    @property
    def __class__(self):
        raise Hostile("__class__")


class BadRepr:
    def __repr__(self):
        raise Hostile("repr")


class LooseKey(str):
    """Equal only to itself: two of them with one text are two dict keys."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


# ------------------------------------------------------------------ recipes
#
# A recipe is a frozen description whose repr evaluates back to it; build()
# makes fresh objects and notes in `ctx` which pass-through exceptions the
# objects can legitimately cause.


class Ctx:
    def __init__(self):
        self.allowed = set()
        self.arrays = []  # the arrays built so far, in order: what a Changer changes
        self.arguments = None  # the dict of the call: what a Rewrite changes


@dataclasses.dataclass(frozen=True)
class Arr:
    """A NumPy array: shape, dtype text, fill, layout."""

    shape: tuple
    dtype: str = "f8"
    values: tuple | None = None  # cycled to fill; None: seeded normal values
    seed: int = 0
    layout: str = "C"

    def build(self, ctx):
        out = self.make(ctx)
        if isinstance(out, np.ndarray):
            ctx.arrays.append(out)
        return out

    def make(self, ctx):
        if self.layout in ("huge", "giant"):
            # No memory behind it: empty, or one value seen through zero strides.
            if math.prod(self.shape) == 0:
                return np.zeros(self.shape)
            return np.broadcast_to(np.array(1.5).astype(self.dtype), self.shape)
        size = math.prod(self.shape)
        if self.values is None:
            data = np.random.default_rng(self.seed).standard_normal(size) * 3.0 + 1.0
        elif self.values:
            data = np.resize(np.array(self.values, dtype=float), size)
        else:
            data = np.zeros(size)
        dtype = np.dtype(self.dtype)
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if dtype.kind in "mM":
                base = np.nan_to_num(data).astype("i8").astype(dtype)
            elif dtype.kind == "V":
                base = np.zeros(size, dtype)
            else:
                base = data.astype(dtype)
        base = base.reshape(self.shape)
        layout, nd = self.layout, len(self.shape)
        if layout == "F":
            return np.asfortranarray(base)
        if layout == "T" and nd >= 2:
            return np.ascontiguousarray(base.T).T  # F-contiguous view of a C array
        if layout == "step" and nd >= 1:
            big = np.repeat(base, 2, axis=nd - 1)
            return big[..., ::2]
        if layout == "step0" and nd >= 1:
            big = np.repeat(base, 3, axis=0)
            return big[::3]
        if layout == "rev" and nd >= 1:
            flip = (slice(None, None, -1),) * nd  # negative strides, same values
            return np.ascontiguousarray(base[flip])[flip]
        if layout == "bcast" and nd >= 1 and self.shape[0] > 0:
            return np.broadcast_to(base[:1], self.shape)
        if layout == "bcast0" and nd >= 1:
            return np.broadcast_to(base.reshape(-1)[:1].reshape(()) if size else np.float64(0), self.shape)
        if layout == "misalign" and dtype.itemsize > 1 and not dtype.hasobject:
            buf = np.zeros(base.nbytes + dtype.itemsize + 1, np.uint8)
            out = np.ndarray(self.shape, dtype, buffer=buf, offset=1)
            out[...] = base
            return out
        if layout == "readonly":
            base.setflags(write=False)
            return base
        if layout == "hostile":
            ctx.allowed.add(Hostile)
            return base.view(HostileArray)
        return base


@dataclasses.dataclass(frozen=True)
class Obj:
    """One of a few odd objects, by name."""

    kind: str

    def build(self, ctx):
        k = self.kind
        if k in ("hostile_map", "explosive", "hostile_int", "class_probe"):
            ctx.allowed.add(Hostile)
        if k in ("bad_items", "bad_items3"):
            ctx.allowed.update({TypeError, ValueError})
        if k == "numbered_field":
            ctx.allowed.add(TypeError)
        return {
            "object": lambda: object(),
            "set": lambda: {1, 2},
            "frozenset": lambda: frozenset(),
            "bytes": lambda: b"X",
            "bytearray": lambda: bytearray(b"ab"),
            "complex": lambda: 1 + 2j,
            "ellipsis": lambda: Ellipsis,
            "class": lambda: Box,
            "function": lambda: len,
            "range": lambda: range(3),
            "bad_repr": lambda: BadRepr(),
            "class_probe": lambda: ClassProbe(),
            "hostile_map": lambda: HostileMap({"a": 1}),
            "bad_items": lambda: BadItemsMap(False),
            "bad_items3": lambda: BadItemsMap(True),
            "explosive": lambda: Explosive(1),
            "numbered_field": lambda: NumberedField(1),
            "hostile_int": lambda: HostileInt(3),
            "odd_int_small": lambda: OddInt(5),
            "odd_int_huge": lambda: OddInt(2**300),
            "odd_int_mid": lambda: OddInt(2**100),
            "np_int32": lambda: np.int32(5),
            "np_uint64_max": lambda: np.uint64(2**64 - 1),
            "np_bool": lambda: np.bool_(True),
            "np_f16": lambda: np.float16(0.1),
            "np_f32_nan": lambda: np.float32("nan"),
            "np_longdouble": lambda: np.longdouble("1e4000"),
            "np_c128": lambda: np.complex128(1j),
            "np_str": lambda: np.str_("x"),
            "np_bytes": lambda: np.bytes_(b"x"),
            "np_datetime": lambda: np.datetime64("2020-01-01"),
            "np_void": lambda: np.zeros((), "V4")[()],
        }[k]()


def change_arrays(arrays, how):
    """Reassigns the dtype or shape of every array built before: what user
    code running during the conversion can do to arguments already read."""
    for a in arrays:
        if not a.flags.writeable:
            continue  # a broadcast view, say: left as it is
        try:
            if how == "dtype":
                a.dtype = np.int8
            elif how == "3-d" and a.ndim >= 1 and a.shape[-1] % 2 == 0:
                a.shape = a.shape[:-1] + (a.shape[-1] // 2, 2)
            elif how == "0-d" and a.size == 1:
                a.shape = ()
            elif how == "flat":
                a.shape = (a.size,)
        except (ValueError, AttributeError, TypeError):
            pass  # NumPy refuses this change for this array


@dataclasses.dataclass
class ChangerArgs:
    n_perm: object = 9


@dataclasses.dataclass(frozen=True)
class Changer:
    """A value whose conversion changes the arrays built before it: a
    float32 array whose astype does it, or a dataclass whose field read does."""

    how: str  # dtype | 3-d | 0-d | flat
    via: str = "astype"  # astype | field

    def build(self, ctx):
        arrays, how = list(ctx.arrays), self.how
        if self.via == "field":
            class ChangingArgs(ChangerArgs):
                def __init__(self):
                    pass

                @property
                def n_perm(self):
                    change_arrays(arrays, how)
                    return 9

            return ChangingArgs()

        class ChangingArray(np.ndarray):
            def astype(self, dtype, *args, **kwargs):
                change_arrays(arrays, how)
                return np.asarray(self).astype(dtype, *args, **kwargs)

        return np.linspace(0.5, 2.0, 5).astype(np.float32).view(ChangingArray)


class Rewriter(EmptyMapping):
    """An empty mapping whose items() changes the call's arguments dict and
    keeps its size: one entry swapped for another, or one value replaced.
    What it takes out of the dict it keeps, so reference counts still hold."""

    def __init__(self, arguments, how):
        self.arguments, self.how, self.kept = arguments, how, []

    def items(self):
        args = self.arguments
        keys = [k for k in args if type(k) is str and args[k] is not self]
        if keys and self.how == "swap":
            key = keys[0]
            self.kept.append(args.pop(key))
            args[key + "_" if key + "_" not in args else "seed"] = 1
        elif keys and self.how == "replace":
            self.kept.append(args[keys[0]])
            args[keys[0]] = np.zeros(3)
        return []


@dataclasses.dataclass(frozen=True)
class Rewrite:
    """A Rewriter of the call's arguments dict."""

    how: str  # swap | replace

    def build(self, ctx):
        return Rewriter(ctx.arguments if ctx.arguments is not None else {}, self.how)


@dataclasses.dataclass(frozen=True)
class Long:
    """A text of `length` copies of one character (a long name or key), or,
    with depth, an integer under `depth` dicts each keyed by that text."""

    length: int
    depth: int = 0

    def build(self, ctx):
        value = "k" * self.length
        if self.depth:
            key, value = value, 1
            for _ in range(self.depth):
                value = {key: value}
        return value


@dataclasses.dataclass(frozen=True)
class Items:
    """A list of `count` copies of one value."""

    count: int
    leaf: object = 0.5

    def build(self, ctx):
        return [build(self.leaf, ctx)] * self.count


@dataclasses.dataclass(frozen=True)
class Map:
    """A Mapping that is no dict, over a recipe dict."""

    data: dict

    def build(self, ctx):
        return FrozenMap(build(self.data, ctx))


@dataclasses.dataclass(frozen=True)
class DC:
    """A dataclass instance (Box, Pair) over recipe fields."""

    cls: str
    fields: tuple

    def build(self, ctx):
        return {"Box": Box, "Pair": Pair}[self.cls](*(build(f, ctx) for f in self.fields))


@dataclasses.dataclass(frozen=True)
class Loose:
    """Two or more keys that are equal as text but distinct as dict keys."""

    text: str
    index: int

    def build(self, ctx):
        note_text(self.text, ctx)
        return LooseKey(self.text)


@dataclasses.dataclass(frozen=True)
class Nest:
    """A leaf inside `depth` containers of one kind (list, tuple, dict, box)."""

    depth: int
    kind: str
    leaf: object = 1

    def build(self, ctx):
        value = build(self.leaf, ctx)
        for _ in range(self.depth):
            if self.kind == "list":
                value = [value]
            elif self.kind == "tuple":
                value = (value,)
            elif self.kind == "dict":
                value = {"v": value}
            else:
                value = Box(value)
        return value


@dataclasses.dataclass(frozen=True)
class Model:
    """A PLS1Result as a dict or as a dataclass: from a real fit, or made up."""

    n: int
    p: int
    k: int
    how: str = "fit"  # fit | made | made_bad
    container: str = "dict"
    seed: int = 0

    def build(self, ctx):
        fields = None
        if self.how == "fit":
            fields = real_fit(self.n, self.p, self.k, self.seed)
        if fields is None:
            rng = np.random.default_rng(self.seed)
            p, k, n = self.p, self.k, self.n
            fields = {
                "T": rng.standard_normal((n, k)), "P": rng.standard_normal((p, k)),
                "W": rng.standard_normal((p, k)), "Q": rng.standard_normal(k),
                "coef": rng.standard_normal(p), "beta": rng.standard_normal(p),
                "intercept": 0.5, "k_used": k, "pre_standardized": False, "weights": None,
                "n_eff": float(n), "rotation_spec": None, "selection_result": None,
                "keep": None,
            }
            if self.how == "made_bad":
                fields["beta"] = fields["beta"][:-1] if p else np.zeros(3)
                fields["intercept"] = "x"
                fields["k_used"] = -1
        if self.container == "dataclass":
            return PLS1Result(**fields)
        return dict(fields)


@dataclasses.dataclass(frozen=True)
class GramOf:
    """X X' of n rows of p centred, standardised columns: a gram that
    pls1_perm_alpha accepts, so that its calls reach the fits."""

    n: int
    p: int
    seed: int = 0

    def build(self, ctx):
        if self.n == 0:
            return np.zeros((0, 0))
        x = np.random.default_rng(self.seed).standard_normal((self.n, self.p))
        scale = x.std(axis=0)
        scale[scale == 0] = 1.0
        x = (x - x.mean(axis=0)) / scale
        return x @ x.T


_FITS: dict = {}


def real_fit(n, p, k, seed):
    """Fields of a pls1_fit result, or None when the fit is not possible."""
    key = (n, p, k, seed)
    if key not in _FITS:
        rng = np.random.default_rng(seed)
        X = rng.standard_normal((n, p))
        y = X.sum(axis=1) + rng.standard_normal(n)
        try:
            _FITS[key] = _vexlor.call("pls1_fit", {"X": X, "y": y, "k": k}, lambda t, f: f)[0]
        except Exception:
            _FITS[key] = None
    fields = _FITS[key]
    return None if fields is None else {k_: (v.copy() if isinstance(v, np.ndarray) else v)
                                         for k_, v in fields.items()}


class EditedRecord:
    """Base of the dataclasses that carry edited model records."""


_RECORD_CLASSES: dict = {}


def record_class(type_name, names):
    """A dataclass named `type_name` with these fields, made once."""
    key = (type_name, tuple(names))
    if key not in _RECORD_CLASSES:
        _RECORD_CLASSES[key] = dataclasses.make_dataclass(type_name, list(names), bases=(EditedRecord,))
    return _RECORD_CLASSES[key]


@dataclasses.dataclass(frozen=True)
class ModelUse:
    """How a function takes a fitted record: the argument that holds it, the
    record's type, a maker of a fitted record's fields from a seed, and
    recipes of the other arguments of a call that succeeds with the record
    unedited."""

    param: str
    type_name: str
    fitted: object
    others: dict


def fitted_pls1(seed):
    return real_fit(20, 3, 2, seed)


def fitted_pls3(seed):
    """Fields of a pls3_fit result on 20 x 3 and 20 x 2 blocks, k = 2."""
    key = ("pls3", seed)
    if key not in _FITS:
        rng = np.random.default_rng(seed)
        X, Y = rng.standard_normal((20, 3)), rng.standard_normal((20, 2))
        _FITS[key] = _vexlor.call("pls3_fit", {"X": X, "Y": Y, "k": 2}, lambda t, f: f)[0]
    return {k_: (v.copy() if isinstance(v, np.ndarray) else v) for k_, v in _FITS[key].items()}


# Every function that reads a model record, by name.
MODEL_USES = {
    "pls1_predict": ModelUse("model", "PLS1Result", fitted_pls1, {"X_new": Arr((4, 3))}),
    "rotate": ModelUse("model_or_W", "PLS1Result", fitted_pls1, {}),
    "pls3_transform": ModelUse("model", "PLS3Result", fitted_pls3,
                               {"X_new": Arr((4, 3)), "Y_new": Arr((4, 2))}),
    "plssvd_transform": ModelUse("model", "PLS3Result", fitted_pls3,
                                 {"X_new": Arr((4, 3)), "Y_new": Arr((4, 2))}),
}


@dataclasses.dataclass(frozen=True)
class Edited:
    """The fitted record of MODEL_USES[fname], edited in order: ("set",
    field, recipe) replaces or adds a field, ("drop", field) removes one.
    It travels as `container`: dict, typed (a dataclass named after the
    record's type), other_type (a dataclass of another result type), map (a
    Mapping that is no dict) or list (its values alone)."""

    fname: str
    edits: tuple = ()
    container: str = "dict"
    seed: int = 0

    def build(self, ctx):
        use = MODEL_USES[self.fname]
        fields = use.fitted(self.seed)
        for edit in self.edits:
            if edit[0] == "drop":
                fields.pop(edit[1], None)
            else:
                fields[edit[1]] = build(edit[2], ctx)
        if self.container == "typed":
            return record_class(use.type_name, fields)(**fields)
        if self.container == "other_type":
            other = "RotateResult" if use.type_name != "RotateResult" else "PLS1Result"
            return record_class(other, fields)(**fields)
        if self.container == "map":
            return FrozenMap(fields)
        if self.container == "list":
            return list(fields.values())
        return fields


RECIPES = (Arr, Obj, Changer, Map, DC, Loose, Nest, Model, Edited, GramOf, Rewrite, Long, Items)


def note_text(text, ctx):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        ctx.allowed.add(UnicodeEncodeError)


def build(recipe, ctx):
    """Fresh objects for a recipe tree."""
    if isinstance(recipe, RECIPES):
        return recipe.build(ctx)
    if isinstance(recipe, str):
        note_text(recipe, ctx)
        return recipe
    if isinstance(recipe, list):
        return [build(v, ctx) for v in recipe]
    if isinstance(recipe, tuple):
        return tuple(build(v, ctx) for v in recipe)
    if isinstance(recipe, dict):
        out = {}
        for key, value in recipe.items():
            value = build(value, ctx)
            # type(), not isinstance: a built value may raise from __class__.
            if type(key) is int and issubclass(type(value), int):
                try:
                    float(value)
                except OverflowError:
                    ctx.allowed.add(OverflowError)
            out[build(key, ctx)] = value
        return out
    return recipe


@dataclasses.dataclass(frozen=True)
class MakeResult:
    """What make_result does: build | none | const | array | raise_at |
    abort | not_callable | no_args | reenter."""

    kind: str = "build"
    at: int = 1  # the call at which raise_at raises


class Recorder:
    """make_result: records every call and what it gave back."""

    def __init__(self, spec):
        self.spec = spec
        self.calls = 0
        self.returned = None
        self.raised = None
        self.bad_fields = []

    def __call__(self, type_name, fields):
        self.calls += 1
        if not isinstance(type_name, str) or type_name not in RESULT_TYPES:
            self.bad_fields.append(f"type name {type_name!r}")
        elif not isinstance(fields, dict) or list(fields) != RESULT_TYPES[type_name]:
            self.bad_fields.append(f"{type_name} fields {list(fields)!r}")
        else:
            for field, value in fields.items():
                if isinstance(value, np.ndarray) and not (
                        value.dtype == np.float64 and value.flags.c_contiguous
                        and value.flags.writeable and value.ndim in (1, 2)):
                    self.bad_fields.append(f"{type_name}.{field} array {value.dtype} {value.flags}")
        kind = self.spec.kind
        if kind == "raise_at" and self.calls == self.spec.at:
            self.raised = MakeResultError(type_name)
            raise self.raised
        if kind == "abort":
            self.raised = Abort(type_name)
            raise self.raised
        if kind == "reenter":
            json.loads(_vexlor.registry_json())
            try:
                _vexlor.call("no_such_function", {"X": np.zeros((2, 2))}, self)
            except _vexlor.VexlorException as e:
                assert e.code == "invalid_argument"
            gc.collect()
        result = {"none": None, "const": object(), "array": np.zeros(2)}.get(kind, fields)
        self.returned = result
        return result


def make_result_object(spec):
    if spec.kind == "not_callable":
        return 42, None
    if spec.kind == "no_args":
        return (lambda: None), None
    recorder = Recorder(spec)
    return recorder, recorder


# ------------------------------------------------------------------ cases


@dataclasses.dataclass(frozen=True)
class Case:
    """One call: name, argument recipe dict, make_result, and the shape of
    the call of `call` itself (normal, or one of the malformed shapes)."""

    name: object
    arguments: object
    make_result: MakeResult = MakeResult()
    shape: str = "normal"


MALFORMED = ("keywords_missing", "extra_positional", "bad_keyword", "twice", "missing",
             "none_given", "name_none", "name_bytes", "arguments_not_dict")


def invoke(shape, name, arguments, make_result):
    call = _vexlor.call
    if shape == "normal":
        return call(name, arguments, make_result)
    if shape == "keywords":
        return call(make_result=make_result, arguments=arguments, name=name)
    if shape == "arguments_subclass":
        return call(name, collections.OrderedDict(arguments), make_result)
    if shape == "keywords_missing":
        return call(name=name, arguments=arguments)
    if shape == "extra_positional":
        return call(name, arguments, make_result, None)
    if shape == "bad_keyword":
        return call(name, arguments, make_result, args=arguments)
    if shape == "twice":
        return call(name, arguments, name=name)
    if shape == "missing":
        return call(name)
    if shape == "none_given":
        return call()
    if shape == "name_none":
        return call(None, arguments, make_result)
    if shape == "name_bytes":
        return call(b"pls1_fit", arguments, make_result)
    if shape == "name_subclass":
        return call(LooseKey(name), arguments, make_result)
    if shape == "arguments_not_dict":
        return call(name, list(arguments.items()), make_result)
    raise AssertionError(shape)


TRACKED_TYPES = (list, dict, collections.OrderedDict, set, bytearray, Box, Pair,
                 PLS1Result, Explosive, NumberedField, FrozenMap, HostileMap, BadItemsMap, OddInt,
                 HostileInt, ClassProbe, BadRepr, LooseKey, Recorder, Rewriter)


def is_tracked(obj):
    """Objects that each case builds afresh and nothing else refers to: not
    strings, numbers and the like, which the recipes, the interpreter
    (interning, small ints, singletons) and garbage of earlier cases share."""
    t = type(obj)
    if t in TRACKED_TYPES or issubclass(t, (np.ndarray, EditedRecord)):
        return True
    if t is tuple:
        return len(obj) > 0
    return issubclass(t, np.generic) and not issubclass(t, np.bool_)


def tracked_objects(root):
    """Argument objects whose reference counts must not change, found
    without recursion: containers, arrays (and their bases), dataclass
    instances and the other objects `is_tracked` accepts."""
    seen, out, stack = set(), [], [root]
    while stack:
        obj = stack.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        if not is_tracked(obj):
            continue
        out.append(obj)
        if type(obj) in (list, tuple):
            stack.extend(obj)
        elif type(obj) is dict:
            stack.extend(obj.keys())
            stack.extend(obj.values())
        elif issubclass(type(obj), np.ndarray):
            if obj.base is not None:
                stack.append(obj.base)
        elif type(obj) in (Box, Pair, PLS1Result) or issubclass(type(obj), EditedRecord):
            stack.extend(vars(obj).values())
        elif type(obj) is FrozenMap:
            stack.append(obj._data)
    return out


CALL_SECONDS = 10.0


class SlowCall(AssertionError):
    """A call that took longer than CALL_SECONDS."""


def has_giant(arguments):
    return any(isinstance(v, Arr) and v.layout == "giant" for v in arguments.values())


def check(case: Case):
    """Runs one case and asserts the property; returns a label of the outcome."""
    ctx = Ctx()
    # Names are never converted as text: one that is not UTF-8 is an error
    # of the call (an unknown function, an argument name refused), so it
    # allows no encoding error.
    name = build(case.name, Ctx())
    arguments = ctx.arguments = {}
    for k, v in case.arguments.items():
        key = build(k, Ctx())
        arguments[key] = build(v, ctx)
    make_result, recorder = make_result_object(case.make_result)
    tracked = tracked_objects((arguments, make_result)) + [arguments, make_result]
    gc_was_on = gc.isenabled()
    gc.disable()  # a collection of unrelated garbage must not move the counts
    before = [sys.getrefcount(o) for o in tracked]
    unraisable = []
    old_hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    outcome = None
    start, cpu_start = time.perf_counter(), time.process_time()
    try:
        out = invoke(case.shape, name, arguments, make_result)
    except (Exception, Abort) as e:
        sys.unraisablehook = old_hook
        outcome = judge_exception(e, case, ctx, recorder)
        e.__traceback__ = None  # its frames hold make_result and hostile objects
    else:
        sys.unraisablehook = old_hook
        outcome = judge_result(out, case, recorder)
        del out
    finally:
        sys.unraisablehook = old_hook
    # Other processes stretch the wall time on a busy machine, and the pool's
    # waiting workers add CPU time on an idle one; work that really takes long
    # takes long by both.
    elapsed = min(time.perf_counter() - start, time.process_time() - cpu_start)
    del unraisable
    after = [sys.getrefcount(o) for o in tracked]
    if gc_was_on:
        gc.enable()
    changed = [(type(o).__name__, b, a) for o, b, a in zip(tracked, before, after) if a != b]
    assert not changed, f"reference counts changed (type, before, after): {changed}"
    # A giant beside data it cannot fit is refused before anything is copied
    # or converted, whatever its dtype: never by running out of memory.
    assert not (has_giant(case.arguments) and outcome.startswith("internal")), outcome
    # The inputs hold a few hundred values at most, or long texts and lists
    # whose reading is linear in their size; seconds mean work that grows with
    # a size that holds no data, which can hang a call.
    if elapsed >= CALL_SECONDS:
        raise SlowCall(f"the call took {elapsed:.1f}s ({outcome})")
    return outcome


def judge_result(out, case, recorder):
    assert case.shape not in MALFORMED, f"malformed call {case.shape} returned {out!r}"
    assert recorder is None or recorder.raised is None, "make_result raised but call returned"
    assert type(out) is tuple and len(out) == 2, f"not a 2-tuple: {type(out)}"
    result, warns = out
    assert type(warns) is list and all(type(w) is dict for w in warns), repr(warns)
    if case.name == "pls1_predict":
        assert type(result) is np.ndarray and result.dtype == np.float64 and result.ndim == 1
        assert result.flags.c_contiguous and result.flags.writeable
        assert recorder is None or recorder.calls == 0
    elif recorder is not None:
        assert recorder.calls >= 1, "a typed result without a make_result call"
        assert not recorder.bad_fields, recorder.bad_fields
        assert result is recorder.returned, "the result is not make_result's last object"
    return "result"


def judge_exception(e, case, ctx, recorder):
    if isinstance(e, _vexlor.VexlorException):
        assert case.shape not in MALFORMED, f"malformed call {case.shape} raised {e!r}"
        assert type(e) is _vexlor.VexlorException
        assert e.code in CODES, f"unknown code {e.code!r}: {e}"
        assert len(e.args) == 1 and type(e.args[0]) is str, repr(e.args)
        assert recorder is None or recorder.raised is None, "make_result's exception was replaced"
        return f"{e.code}: {e.args[0][:120]}" if e.code == "internal" else e.code
    if recorder is not None and recorder.raised is not None:
        assert e is recorder.raised, f"make_result raised {recorder.raised!r}, call raised {e!r}"
        return "make_result"
    if case.shape in MALFORMED:
        if isinstance(e, UnicodeEncodeError) and UnicodeEncodeError in ctx.allowed:
            return "encoding"
        assert type(e) is TypeError, f"malformed call {case.shape} raised {e!r}"
        text = str(e)
        assert text.startswith("call()") or " is not an instance of " in text, text
        return "TypeError"
    if isinstance(e, TypeError) and case.make_result.kind in ("not_callable", "no_args"):
        return "TypeError"
    for allowed in ctx.allowed:
        if isinstance(e, allowed):
            return allowed.__name__
    raise AssertionError(f"{type(e).__name__} escaped: {e!r}") from e


# ------------------------------------------------------------------ strategies

FLOAT_EDGES = [0.0, -0.0, 1.0, -1.0, nan, inf, -inf, 1e308, 5e-324, 2.0**53, 2.0**53 + 2, 0.5, 1e-300]
INT_EDGES = [0, 1, -1, 2, 3, 2**31, 2**53, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1,
             2**64 - 1, 2**64, 2**200, -(2**127), -(2**128), 10**400]
# Counts above these would make a correct call run for minutes.
COUNT_CAPS = {"n_perm": 60, "n_boot": 30, "max_iter": 200, "n_splits": 20, "n_folds": 10,
              "k_max": 12, "n_features": 40, "k": 12, "keep": 40}

texts = st.text(st.characters(exclude_categories=()), max_size=8)
names_like = st.one_of(st.sampled_from(PARAM_NAMES + ARGS_KEYS), texts)

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-300, 300),
    st.sampled_from(INT_EDGES),
    st.integers(),
    st.floats(),
    st.sampled_from(FLOAT_EDGES),
    texts,
    st.sampled_from(["auto", "raw_perm", "split_nb", "split_exact", "score", "e", "optimal",
                     "sequence", "varimax", "both", "x_scores", "r2_se", "18446744073709551615",
                     "18446744073709551616", "007", ""]),
    st.sampled_from(["object", "set", "frozenset", "bytes", "bytearray", "complex", "ellipsis",
                     "class", "function", "range", "bad_repr", "class_probe", "hostile_map",
                     "bad_items", "bad_items3", "explosive", "numbered_field", "hostile_int",
                     "odd_int_small", "odd_int_huge", "odd_int_mid", "np_int32", "np_uint64_max",
                     "np_bool", "np_f16", "np_f32_nan", "np_longdouble", "np_c128", "np_str",
                     "np_bytes", "np_datetime", "np_void"]).map(Obj),
)

DTYPES = ["f8", "f8", "f8", ">f8", "f4", ">f4", "f2", "g", "i1", "i2", "i4", ">i4", "i8",
          "u1", "u2", "u4", "u8", "?", "c8", "c16", "O", "U3", "S2", "M8[s]", "m8[s]", "V8"]
LAYOUTS = ["C", "C", "F", "T", "step", "step0", "rev", "bcast", "bcast0", "misalign",
           "readonly", "hostile"]
SPECIAL_VALUES = st.lists(st.sampled_from(FLOAT_EDGES + [2.0, -3.5, 1e10, 7.0]), min_size=1,
                          max_size=6).map(tuple)


# Shapes whose element counts overflow or exceed any memory: a copy of one
# can never be made (at least 2^40 elements), and an empty one is borrowed.
HUGE_SHAPES = [(0, 2**59), (2**59, 0), (2**59,), (0,), (2**31, 2**28), (1, 2**41), (2**41, 1)]
if os.environ.get("VEXLOR_SANITIZED") == "1":
    # AddressSanitizer's operator new cannot throw: an allocation that cannot
    # be made ends the process instead of reaching the code as bad_alloc. The
    # empty shapes, whose sizes still reach every size computation, stay.
    HUGE_SHAPES = [s for s in HUGE_SHAPES if math.prod(s) == 0]


@st.composite
def arrays(draw, shape=None):
    if draw(st.integers(0, 9)) == 0:
        return Arr(draw(st.sampled_from(HUGE_SHAPES)), layout="huge")
    if shape is None:
        ndim = draw(st.sampled_from([0, 1, 1, 2, 2, 3]))
        shape = tuple(draw(st.lists(st.sampled_from([0, 1, 2, 3, 5]), min_size=ndim,
                                    max_size=ndim)))
    values = draw(st.one_of(st.none(), SPECIAL_VALUES))
    return Arr(shape, draw(st.sampled_from(DTYPES)), values, draw(st.integers(0, 3)),
               draw(st.sampled_from(LAYOUTS)))


changers = st.builds(Changer, st.sampled_from(["dtype", "3-d", "0-d", "flat"]),
                     st.sampled_from(["astype", "field"]))
leaves = st.one_of(scalars, arrays(), changers)


def extend(children):
    str_keys = st.one_of(st.sampled_from(ARGS_KEYS), texts)
    int_keys = st.one_of(st.integers(-5, 5), st.sampled_from(INT_EDGES))
    return st.one_of(
        st.lists(children, max_size=4),
        st.lists(children, max_size=4).map(tuple),
        st.lists(st.integers(-3, 2**63 - 1), max_size=4),
        st.dictionaries(str_keys, children, max_size=4).map(capped_dict),
        st.dictionaries(int_keys, st.one_of(st.floats(), st.integers(), children), max_size=3),
        st.dictionaries(st.one_of(int_keys, str_keys, st.floats(), st.booleans()), children,
                        max_size=3).map(capped_dict),
        st.dictionaries(str_keys, children, max_size=3).map(capped_dict).map(Map),
        st.tuples(st.sampled_from(["Box", "Pair"]), st.lists(children, min_size=1, max_size=2))
        .map(lambda t: DC(t[0], tuple(t[1][: 1 if t[0] == "Box" else 2]))),
        st.tuples(st.sampled_from([31, 32, 33, 40, 5000]), st.sampled_from(["list", "tuple", "dict", "box"]),
                  children).map(lambda t: Nest(*t)),
    )


NUMERIC_OBJECTS = {"np_uint64_max", "np_longdouble", "odd_int_small", "odd_int_huge",
                   "odd_int_mid", "np_int32", "hostile_int", "np_f16"}


def capped(key, value):
    """A number under the name of a count that would make a correct call run
    for minutes (n_perm = 2^63, say) is replaced by the cap."""
    cap = COUNT_CAPS.get(key)
    if cap is None:
        return value
    if type(value) is int and value > cap:
        return cap
    if type(value) is float and math.isfinite(value) and value > cap:
        return cap
    if isinstance(value, Obj) and value.kind in NUMERIC_OBJECTS:
        return cap
    if isinstance(value, Arr) and value.shape == ():
        return cap
    return value


def capped_dict(d):
    return {k: capped(k, v) for k, v in d.items()}


anything = st.recursive(leaves, extend, max_leaves=10)


@st.composite
def arbitrary_arguments(draw, fname):
    params = [p["name"] for p in FUNCTIONS[fname]["params"]] if fname in FUNCTIONS else PARAM_NAMES
    keys = st.one_of(st.sampled_from(params), names_like)
    items = draw(st.lists(st.tuples(keys, anything), max_size=5))
    return {k: capped(k, v) for k, v in items}


def matrix(draw, shape, clean):
    if clean:
        layout = draw(st.sampled_from(["C", "C", "F", "T", "step", "rev", "readonly"]))
        return Arr(shape, draw(st.sampled_from(["f8", "f8", "f8", "f4", "i4"])), None,
                   draw(st.integers(0, 5)), layout)
    layout = draw(st.sampled_from(["C", "F", "T", "step", "rev", "readonly", "bcast", "misalign"]))
    dtype = draw(st.sampled_from(["f8", "f4", "i4", "?", ">f8", "u8", "f2"]))
    values = draw(st.one_of(st.none(), SPECIAL_VALUES))
    return Arr(shape, dtype, values, draw(st.integers(0, 5)), layout)


STRING_CHOICES = {
    "test_method": ["auto", "raw_perm", "split_nb", "split_exact", "score", "e"],
    "diagnostic": ["raw_perm", "split_nb", "split_exact", "score", "e"],
    "selector": ["r2_se", "r2", "bic"],
    "which": ["x_scores", "y_scores", "both"],
    "method": ["varimax"],
    "rotation_method": ["varimax"],
}
ARGS_CHOICES = {"n_perm": st.integers(1, 40), "n_folds": st.integers(2, 5),
                "n_splits": st.integers(1, 10), "force": st.booleans(),
                "max_iter": st.integers(1, 60), "tol": st.sampled_from([1e-8, 1e-4]),
                "kaiser_normalize": st.booleans()}
FIND_K_ARGS = [{}, {"selector": "bic"}, {"selector": "r2_max", "args": {"n_folds": 3}},
               {"diagnostic": "split_nb", "args": {"n_splits": 3}},
               {"test_method": "split_exact", "alpha": 0.1, "args": {"n_perm": 9, "n_splits": 3}},
               {"test_method": "split_nb", "args": {"force": True, "n_splits": 4}}]
FLOAT_CHOICES = {"alpha": [0.05, 0.1], "m_rate": [0.5, 0.8], "level": [0.9, 0.95],
                 "max_failure_rate": [0.5, 0.2], "tol": [1e-6, 1e-9], "max_skip_rate": [0.5]}


@st.composite
def plausible_arguments(draw, fname):
    """Arguments under the function's parameter names. Clean cases have
    values of the right kind and size; the others have each value spoiled
    with some chance (wrong sizes, dtypes, layouts, NaN, out-of-range
    numbers, kinds of value the parameter does not take)."""
    spec = FUNCTIONS[fname]
    clean = draw(st.booleans())
    n = draw(st.sampled_from([5, 8, 12, 20] if clean else [0, 1, 2, 3, 5, 12]))
    p = draw(st.sampled_from([2, 3, 5] if clean else [0, 1, 2, 6]))
    q = draw(st.sampled_from([1, 2, 3]))
    m = draw(st.sampled_from([0, 1, 4]))
    k = draw(st.sampled_from([1, 1, 2]))
    k_mode = None
    args = {}
    for param in spec["params"]:
        pname, kind = param["name"], param["kind"]
        if not param["required"] and draw(st.integers(0, 3 if param["default"] is None else 1)) != 0:
            continue
        good = clean or draw(st.integers(0, 2)) != 0
        if pname == "X":
            v = matrix(draw, (n, p), good)
        elif pname == "y":
            v = matrix(draw, (n,), good)
        elif pname == "Y":
            shapes = [(n, q), (n,)] if kind == "vec_or_mat" else [(n, q)]
            v = matrix(draw, draw(st.sampled_from(shapes if good else shapes + [(n + 1, q)])), good)
        elif pname == "weights":
            v = Arr((n,), "f8", (1.0, 2.0, 0.5)) if good else Arr(
                (draw(st.sampled_from([n, n + 1])),), "f8",
                draw(st.one_of(st.just((1.0,)), st.just((0.0,)), st.just((0.0, 1.0)), SPECIAL_VALUES)))
        elif pname in ("X_new", "Y_new"):
            v = matrix(draw, (m, p if pname == "X_new" else q), good)
        elif pname == "gram":
            v = GramOf(n, p) if good else Arr((p, p), "f8", draw(SPECIAL_VALUES))
        elif pname == "L":
            v = matrix(draw, (p, k), good)
        elif kind == "model":
            how = "fit" if good else draw(st.sampled_from(["fit", "made", "made_bad"]))
            v = Model(n, max(p, 1), k, how, draw(st.sampled_from(["dict", "dataclass"])))
        elif kind == "model_or_mat":
            v = draw(st.sampled_from([Model(n, max(p, 1), k), Model(n, max(p, 1), k, "fit", "dataclass"),
                                      matrix(draw, (p, max(k, 2)), good)]))
        elif kind == "k_or_mode":
            v = draw(st.one_of(st.sampled_from([1, 2]), st.sampled_from(["optimal", "sequence"])))
            if not good:
                v = draw(st.sampled_from([0, -1, p + 1, "bogus", 2.0, True]))
            k_mode = v
        elif kind == "int":
            if pname in ("k", "keep", "k_max", "keep_X", "keep_Y"):
                v = draw(st.integers(1, max(1, min(p, 3))))
            elif pname == "n_features":
                v = p
            else:
                v = draw(st.integers(1, 20))
            if not good:
                v = draw(st.sampled_from([0, -1, p + 1, 2**63, 1.0, 2.5, "3", True]))
        elif kind == "seed":
            v = draw(st.one_of(st.integers(0, 2**64 - 1), st.sampled_from(["42", "007", 3.0])))
            if not good:
                v = draw(st.sampled_from([-1, 2**64, 2.0**53 + 2, 0.5, nan, "", "+5", "1_0", True]))
        elif kind == "float":
            v = draw(st.sampled_from(FLOAT_CHOICES.get(pname, [0.5])))
            if not good:
                v = draw(st.sampled_from(FLOAT_EDGES + [-0.5, 1.5, "0.5", True]))
        elif kind == "bool":
            v = draw(st.booleans()) if good else draw(st.sampled_from([0, 1, "true", np.bool_(True)]))
        elif kind == "str":
            v = draw(st.sampled_from(STRING_CHOICES.get(pname, ["auto"])))
            if not good:
                v = draw(st.sampled_from(["bogus", "", "Auto", " e", "quartimax", "X_scores", 3]))
        elif pname == "find_k_args":
            # Records of both k modes, so that some reach the searches themselves.
            v = draw(st.sampled_from(FIND_K_ARGS))
            if not good:
                v = dict(v, **{draw(st.sampled_from(ARGS_KEYS)): draw(st.sampled_from([None, -1, "x", 3]))})
        elif kind == "args":
            keys = draw(st.lists(st.sampled_from(list(ARGS_CHOICES)), max_size=2, unique=True))
            v = {key: draw(ARGS_CHOICES[key]) for key in keys}
            if not good:
                v[draw(st.sampled_from(ARGS_KEYS))] = draw(st.sampled_from([None, -1, 2.0, "x", 1e300]))
        else:
            v = draw(anything)
        args[pname] = capped(pname, v)
    if fname == "pls1_fit" and not isinstance(k_mode, str) and clean:
        args.pop("k_max", None)  # they apply only to the k modes
        args.pop("find_k_args", None)
    return args



@st.composite
def spoiled(draw, fname):
    args = dict(draw(plausible_arguments(fname)))
    for _ in range(draw(st.integers(1, 2))):
        how = draw(st.sampled_from(["replace", "replace", "drop", "add", "none", "loose"]))
        keys = list(args)
        if how == "replace" and keys:
            key = draw(st.sampled_from(keys))
            args[key] = capped(key, draw(anything))
        elif how == "drop" and keys:
            del args[draw(st.sampled_from(keys))]
        elif how == "add":
            key = draw(names_like)
            args[key] = capped(key, draw(anything))
        elif how == "none" and keys:
            args[draw(st.sampled_from(keys))] = None
        elif how == "loose" and any(type(k) is str for k in keys):
            key = draw(st.sampled_from([k for k in keys if type(k) is str]))
            args[Loose(key, 1)] = args[key]
    return args


GIANT_ROWS = 2**40  # a broadcast view of these rows holds one value; no copy could


def with_giant(draw, fname, arguments):
    """X, y or Y replaced by a broadcast view of GIANT_ROWS rows beside the
    others' few: the shapes disagree, and the call must say so before it
    copies anything. Only where X and y or Y are arrays, so that the view
    never stands alone (alone, it is data to copy like any other)."""
    present = [k for k in ("X", "y", "Y") if isinstance(arguments.get(k), Arr)]
    ndims = {"X": (2,), "y": (1,), "Y": (1, 2) if fname == "preprocess" else (2,)}
    if "X" not in present or len(present) < 2 or any(
            len(arguments[k].shape) not in ndims[k] or arguments[k].layout == "huge"
            for k in present):
        return arguments
    key = draw(st.sampled_from(present))
    shape = arguments[key].shape
    if not shape:
        return arguments
    dtype = draw(st.sampled_from(["f8", "f8", "f4", "i1", "?", "f2", ">f8", "u8"]))
    return dict(arguments, **{key: Arr((GIANT_ROWS,) + tuple(shape[1:]), dtype, layout="giant")})


def with_attack(draw, arguments):
    """One attack on the conversion added to the arguments: a long key at
    depth (under one of the arguments that take records, or any name), a
    long list under a long name, or a mapping that rewrites the dict."""
    how = draw(st.sampled_from(["deep", "list", "rewrite"]))
    if how == "deep":
        name = draw(st.sampled_from(["find_k_args", "args", "rotation_args", "x"]))
        value = Long(draw(st.sampled_from([1, 1000, 2**16, 2**20])),
                     draw(st.sampled_from([1, 16, 31, 32, 33])))
        return dict(arguments, **{name: value})
    if how == "list":
        name = Long(draw(st.sampled_from([1000, 2**20])))
        return {**arguments, name: Items(draw(st.sampled_from([10, 1000, 50_000])))}
    name = draw(st.sampled_from(["find_k_args", "args", "x"]))
    return dict(arguments, **{name: Rewrite(draw(st.sampled_from(["swap", "replace"])))})


@st.composite
def cases(draw):
    pick = draw(st.integers(0, 11))
    if pick < 10:
        fname = draw(st.sampled_from(NAMES))
    elif pick == 10:
        fname = draw(st.sampled_from(["pls1_fitt", "PLS1_FIT", "pls1_fit\x00", ""]))
    else:
        fname = draw(texts)
    if fname in FUNCTIONS:
        how = draw(st.sampled_from(["plausible", "plausible", "spoiled", "spoiled", "arbitrary"]))
        if how == "plausible":
            arguments = draw(plausible_arguments(fname))
        elif how == "spoiled":
            arguments = draw(spoiled(fname))
        else:
            arguments = draw(arbitrary_arguments(fname))
    else:
        arguments = draw(arbitrary_arguments(fname))
    if fname in FUNCTIONS and draw(st.integers(0, 9)) == 0:
        arguments = with_giant(draw, fname, arguments)
    if draw(st.integers(0, 11)) == 0:
        arguments = with_attack(draw, arguments)
    if draw(st.integers(0, 15)) == 0:
        arguments = dict(arguments)
        arguments[draw(st.sampled_from([1, b"X", None, 2.5, ("X",)]))] = 1
    make_result = draw(st.one_of(
        st.just(MakeResult()), st.just(MakeResult()),
        st.builds(MakeResult, st.sampled_from(["none", "const", "array", "abort", "not_callable",
                                               "no_args", "reenter"])),
        st.builds(MakeResult, st.just("raise_at"), st.integers(1, 3))))
    pick = draw(st.integers(0, 9))
    if pick < 8:
        shape = "normal"
    elif pick == 8:
        shape = draw(st.sampled_from(["keywords", "arguments_subclass", "name_subclass"]))
    else:
        shape = draw(st.sampled_from(MALFORMED))
    return Case(fname, arguments, make_result, shape)


# Shapes that hold no memory however large; empty ones pass the sanitizer too.
EMPTY_SHAPES = [(0, 2**59), (2**59, 0), (0, 2**33), (2**33, 0), (0, 0), (0,)]
EXTRA_FIELDS = ["extra", "rotation_spec", "selection_result", "keep", "weights", "X_new"]
CONTAINERS = ["dict", "dict", "typed", "typed", "other_type", "map", "list"]


@st.composite
def edited_cases(draw):
    """A call of a function of MODEL_USES whose record has one to three
    fields replaced (the same shape with other dtypes, layouts, NaN and
    infinities; empty or huge arrays of no memory; anything), dropped or
    added, carried in one of the CONTAINERS."""
    fname = draw(st.sampled_from(sorted(MODEL_USES)))
    use = MODEL_USES[fname]
    fitted = use.fitted(0)
    edits = []
    for _ in range(draw(st.integers(1, 3))):
        how = draw(st.sampled_from(["same_shape", "same_shape", "empty", "huge", "any", "drop", "add"]))
        field = draw(st.sampled_from(list(fitted)))
        if how == "same_shape":
            value = Arr(np.shape(fitted[field]), draw(st.sampled_from(DTYPES)),
                        draw(st.one_of(st.none(), SPECIAL_VALUES)), draw(st.integers(0, 3)),
                        draw(st.sampled_from(LAYOUTS)))
        elif how == "empty":
            value = Arr(draw(st.sampled_from(EMPTY_SHAPES)), layout="huge")
        elif how == "huge":
            value = Arr(draw(st.sampled_from(HUGE_SHAPES)), layout="huge")
        else:
            value = draw(anything)
        if how == "drop":
            edits.append(("drop", field))
        elif how == "add":
            edits.append(("set", draw(st.sampled_from(EXTRA_FIELDS)), value))
        else:
            edits.append(("set", field, value))
    record = Edited(fname, tuple(edits), draw(st.sampled_from(CONTAINERS)), draw(st.integers(0, 2)))
    return Case(fname, dict(use.others, **{use.param: record}))


# ------------------------------------------------------------------ tests


def test_registry_lists_21_functions():
    assert len(NAMES) == 21 and len(set(NAMES)) == 21


@settings(derandomize=True, database=None, deadline=None, max_examples=1000,
          suppress_health_check=list(HealthCheck))
@given(case=cases())
# An empty result matrix of 2^59 rows and no column took a loop over its rows
# (a hang); 2^35 rows show the same in half a minute.
@example(case=Case("preprocess", {"Y": Arr((2**35, 0), layout="huge")}))
# The finiteness scan of an empty column-major matrix walked its 2^59 empty
# columns (a hang where the optimiser keeps the loop, as at -O1).
@example(case=Case("preprocess", {"Y": Arr((0, 2**59), layout="huge")}))
def test_call_answers_only_in_the_allowed_ways(case):
    check(case)


@settings(derandomize=True, database=None, deadline=None, max_examples=300,
          suppress_health_check=list(HealthCheck), report_multiple_bugs=False)
@given(case=edited_cases())
# The model reader walked every column of an empty T of 2^59 columns (a hang).
# 2^35 columns show the same in half a minute; listed first, that example runs
# first, and the first failure ends the test before the hang.
@example(case=Case("pls1_predict", {"model": Edited("pls1_predict", (("set", "T", Arr((0, 2**35), layout="huge")),)),
                                    "X_new": Arr((4, 3))}))
@example(case=Case("pls1_predict", {"model": Edited("pls1_predict", (("set", "T", Arr((0, 2**59), layout="huge")),)),
                                    "X_new": Arr((4, 3))}))
def test_edited_model_records_answer_only_in_the_allowed_ways(case):
    check(case)


@pytest.mark.parametrize("name", NAMES)
def test_every_function_survives_plain_edge_inputs(name):
    """Each name with a few fixed inputs that reach its wrapper: shapes of
    zero, NaN, a 3-D array, misaligned data, and a raising make_result."""
    params = {p["name"]: p for p in FUNCTIONS[name]["params"]}
    base = {pname: None for pname in params}
    for args in (
        {},
        {k: Arr((0, 0)) for k in params},
        {k: Arr((3, 2), values=(nan,)) for k in params},
        {k: Arr((2, 2, 2)) for k in params},
        {k: Arr((4, 3), layout="misalign") for k in params},
        {k: Arr((5,), layout="bcast") for k in params},
        {k: 2**64 for k in params},
        dict(base, **{k: Nest(33, "list") for k in list(params)[:1]}),
    ):
        check(Case(name, args))
        check(Case(name, args, MakeResult("raise_at", 1)))
