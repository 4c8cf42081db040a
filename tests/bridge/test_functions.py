"""C++ functions bind arguments, check declared types, build classes and enums like Python."""

import builtins
import copy
import enum
import functools
import inspect
import logging
import pickle
import sys

import pytest

import quenda._bridgetest as bt


class StrSub(str):
    pass


class DictSub(dict):
    pass


class Floaty:
    def __float__(self):
        return 2.5


class OwnFloat(float):
    def __float__(self):
        return 9.0


class Indexy:
    def __index__(self):
        return 7


ARGS = ("s", 1, [], {})


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None, 1, [], {}), {}, "Argument 's' has incorrect type (expected str, got NoneType)"),
        ((StrSub("x"), 1, [], {}), {}, "Argument 's' has incorrect type (expected str, got StrSub)"),
        (("s", True, [], {}), {}, "Argument 'i' has incorrect type (expected int, got bool)"),
        (("s", 1.0, [], {}), {}, "Argument 'i' has incorrect type (expected int, got float)"),
        (("s", 1, (), {}), {}, "Argument 'l' has incorrect type (expected list, got tuple)"),
        (("s", 1, [], DictSub()), {}, "Argument 'd' has incorrect type (expected dict, got DictSub)"),
        (ARGS, {"r": "1.0"}, "must be real number, not str"),
        (ARGS, {"r": None}, "must be real number, not NoneType"),
        (ARGS, {"r": b"1.0"}, "must be real number, not bytes"),
        (ARGS, {"o": 5}, "Argument 'o' has incorrect type (expected str, got int)"),
        (("s",), {}, "typed() missing 3 required positional arguments: 'i', 'l', and 'd'"),
        (("s", 1, []), {}, "typed() missing 1 required positional argument: 'd'"),
        (ARGS + (1.0, None, 3), {}, "typed() takes from 4 to 6 positional arguments but 7 were given"),
        (ARGS, {"s": "again"}, "typed() got multiple values for argument 's'"),
        (ARGS, {"nope": 1}, "typed() got an unexpected keyword argument 'nope'"),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        bt.typed(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "r, expected",
    [(2, 2.0), (True, 1.0), (Floaty(), 2.5), (Indexy(), 7.0), (float("inf"), float("inf")), (OwnFloat(1.0), 9.0)],
)
def test_real_arguments_go_through_float(r, expected):
    assert bt.typed("s", 1, [], {}, r)[4] == expected
    assert type(bt.typed("s", 1, [], {}, r)[4]) is float


def test_defaults_keywords_and_none_default():
    assert bt.typed(d={}, l=[], i=2, s="x") == ("x", 2, [], {}, 1.5, None)
    assert bt.typed("s", 1, [], {}, o=None)[5] is None
    assert bt.with_kwargs(1, z=1, b=2) == (1, {"z": 1, "b": 2})
    assert list(bt.with_kwargs(a=0, z=1, b=2)[1]) == ["z", "b"]


def test_class_is_plain_python():
    probe = bt.Probe(3)
    assert type(bt.Probe) is type and bt.Probe.__bases__ == (object,)
    assert bt.Probe.__module__ == "quenda._bridgetest" and bt.Probe.__qualname__ == "Probe"
    assert bt.Probe.__doc__ == "A plain class with C++ methods."
    assert vars(probe) == {"value": 3}
    assert bt.Probe.get(probe) == 3
    with pytest.raises(TypeError, match=r"Probe.get\(\) missing 1 required positional argument: 'self'"):
        bt.Probe.get()

    class Sub(bt.Probe):
        def get(self):
            return super().get() * 2

    assert Sub(4).get() == 8
    assert "function Probe.get" in repr(bt.Probe.get)


def test_enum_is_real():
    assert issubclass(bt.Color, enum.Enum)
    assert bt.Color("red") is bt.Color.RED and bt.Color["BLUE"] is bt.Color.BLUE
    assert bt.Color.RED != "red" and bt.Color.__doc__ == "Colours."
    assert bt.Color.__module__ == "quenda._bridgetest"
    with pytest.raises(ValueError):
        bt.Color("green")


def test_log_messages_are_never_formatted(caplog):
    caplog.set_level(logging.INFO, logger="quenda._bridgetest")
    bt.log_line("error", "100% of %s")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("quenda._bridgetest", logging.ERROR, "100% of %s")
    ]


def test_signatures_are_inspectable():
    import inspect

    assert str(inspect.signature(bt.typed)) == "(s, i, l, d, r=1.5, o=None)"
    assert str(inspect.signature(bt.with_kwargs)) == "(a, **kwargs)"
    assert str(inspect.signature(bt.Probe(1).get)) == "()"
    assert str(inspect.signature(bt.Probe)) == "(value)"


def test_annotations_behave_as_on_a_python_function():
    import typing

    def native(a, **kwargs):
        pass

    for fn in (native, bt.with_kwargs):
        try:
            first = fn.__annotations__
            assert first == {} and fn.__annotations__ is first
            assert typing.get_type_hints(fn) == {}
            fn.__annotations__ = {"a": int, "return": None}
            assert typing.get_type_hints(fn) == {"a": int, "return": type(None)}
            with pytest.raises(TypeError, match="^__annotations__ must be set to a dict object$"):
                fn.__annotations__ = "a: int"
            del fn.__annotations__
            assert fn.__annotations__ == {}
            fn.__annotations__ = {"a": str}
            fn.__annotations__ = None
            assert fn.__annotations__ == {}
        finally:
            del fn.__annotations__


class Plain(enum.Enum):
    A = "a"


class OwnValue(enum.Enum):
    A = "a"

    @property
    def value(self):
        return "own " + self._value_


class Meta(enum.EnumMeta):
    def __getattribute__(cls, name):
        if name == "A":
            return "from the metaclass"
        return super().__getattribute__(name)


class Hooked(enum.Enum, metaclass=Meta):
    A = "a"
    B = "b"


class Duck:
    class A:
        value = "duck"


@pytest.mark.parametrize(
    "cls, name", [(Plain, "A"), (OwnValue, "A"), (Hooked, "B"), (Duck, "A"), (bt.Color, "RED")],
    ids=["plain", "own-value", "metaclass-hook", "not-an-enum", "bridge-enum"],
)
def test_fast_member_and_value_lookups_agree_with_getattr(cls, name):
    expected = getattr(cls, name)
    member, value = bt.member_and_value(cls, name)
    assert member is expected
    assert value == expected.value


def test_fast_member_lookup_respects_a_metaclass_hook():
    with pytest.raises(AttributeError):
        bt.member_and_value(Hooked, "A")  # the hook's text has no value


def test_super_uses_the_defining_class(monkeypatch):
    class Sub(bt.Derived):
        def __init__(self, value):
            super().__init__(value)

    # A subclass bound under the module's name must not make super() loop back into itself.
    monkeypatch.setattr(bt, "Derived", Sub)
    obj = Sub(5)
    assert (obj.value, obj.calls) == (5, 1)


# ---------------------------------------------------------------------------
# A function's attributes, written as on a Python function
# ---------------------------------------------------------------------------


def python_probe():
    def probe(a, b=2, c=None):
        "Gives its arguments."
        return (a, b, c)

    probe.__qualname__ = "probe"
    return probe


PROBES = {"python": python_probe, "bridge": bt.new_probe}

DELETE = object()  # the write is `del fn.<attribute>`

ATTRIBUTE_WRITES = [
    # attribute, value written, what the attribute reads then (or the error the write raises)
    ("__name__", "renamed", "renamed"),
    ("__name__", StrSub("sub"), "sub"),
    ("__name__", 5, TypeError("__name__ must be set to a string object")),
    ("__name__", DELETE, TypeError("__name__ must be set to a string object")),
    ("__qualname__", "Owner.probe", "Owner.probe"),
    ("__qualname__", None, TypeError("__qualname__ must be set to a string object")),
    ("__qualname__", DELETE, TypeError("__qualname__ must be set to a string object")),
    ("__doc__", "Other text.", "Other text."),
    ("__doc__", 5, 5),
    ("__doc__", DELETE, None),
    ("__module__", "elsewhere", "elsewhere"),
    ("__module__", DELETE, None),
    ("__defaults__", (5, 6), (5, 6)),
    ("__defaults__", None, None),
    ("__defaults__", DELETE, None),
    ("__defaults__", [5, 6], TypeError("__defaults__ must be set to a tuple object")),
    ("__kwdefaults__", {"b": 1}, {"b": 1}),
    ("__kwdefaults__", None, None),
    ("__kwdefaults__", DELETE, None),
    ("__kwdefaults__", [("b", 1)], TypeError("__kwdefaults__ must be set to a dict object")),
    ("__annotations__", {"a": int}, {"a": int}),
    ("__annotations__", DELETE, {}),
    ("__annotations__", "a: int", TypeError("__annotations__ must be set to a dict object")),
    ("__dict__", {"tag": 1}, {"tag": 1}),
    ("__dict__", 5, TypeError("__dict__ must be set to a dictionary, not a 'int'")),
    ("__dict__", DELETE, TypeError("cannot delete __dict__")),
    ("tag", "set by a decorator", "set by a decorator"),
    ("__wrapped__", len, len),
    ("__type_params__", (), ()),
    # Checked from 3.12 on; before, a plain attribute like any other.
    ("__type_params__", [], TypeError("__type_params__ must be set to a tuple") if sys.version_info >= (3, 12) else []),
    ("__closure__", None, AttributeError("readonly attribute")),
    ("__closure__", DELETE, AttributeError("readonly attribute")),
    ("__builtins__", {}, AttributeError("readonly attribute")),
    ("__globals__", {}, AttributeError("readonly attribute")),
]


def outcome_of(action):
    try:
        return ("value", action())
    except Exception as exc:  # noqa: BLE001 - the error is the outcome
        return ("raise", type(exc), str(exc))


def expected_outcome(expected):
    if isinstance(expected, Exception):
        return ("raise", type(expected), str(expected))
    return ("value", expected)


def write_attribute(fn, attribute, value):
    if value is DELETE:
        delattr(fn, attribute)
    else:
        setattr(fn, attribute, value)
    return getattr(fn, attribute)


@pytest.mark.parametrize("kind", list(PROBES))
@pytest.mark.parametrize(
    "attribute, value, expected", ATTRIBUTE_WRITES, ids=[f"{a}={'del' if v is DELETE else v!r}" for a, v, _ in ATTRIBUTE_WRITES]
)
def test_attribute_writes_as_on_a_python_function(kind, attribute, value, expected):
    fn = PROBES[kind]()
    assert outcome_of(lambda: write_attribute(fn, attribute, value)) == expected_outcome(expected)


@pytest.mark.parametrize("kind", list(PROBES))
def test_attributes_of_a_fresh_function(kind):
    fn = PROBES[kind]()
    assert (fn.__name__, fn.__qualname__, fn.__doc__) == ("probe", "probe", "Gives its arguments.")
    assert (fn.__defaults__, fn.__kwdefaults__, fn.__closure__, fn.__dict__, fn.__annotations__) == (
        (2, None), None, None, {}, {}
    )
    assert fn.__builtins__ is vars(builtins)
    if sys.version_info >= (3, 12):
        assert fn.__type_params__ == ()


DEFAULT_CALLS = [
    # __defaults__ written, call arguments, what the call gives
    ((5, 6), (1,), {}, (1, 5, 6)),
    ((5, 6), (1,), {"c": 9}, (1, 5, 9)),
    ((7,), (1, 2), {}, (1, 2, 7)),
    ((7,), (1,), {}, TypeError("probe() missing 1 required positional argument: 'b'")),
    (None, (1,), {}, TypeError("probe() missing 2 required positional arguments: 'b' and 'c'")),
    (None, (1,), {"b": 1, "c": 2}, (1, 1, 2)),
    ((1, 2, 3, 4), (), {}, (2, 3, 4)),
    ((1, 2, 3, 4), (1, 2, 3, 4), {}, TypeError("probe() takes from -1 to 3 positional arguments but 4 were given")),
    ((7,), (1, 2, 3, 4), {}, TypeError("probe() takes from 2 to 3 positional arguments but 4 were given")),
    (None, (1, 2, 3, 4), {}, TypeError("probe() takes 3 positional arguments but 4 were given")),
]


@pytest.mark.parametrize("kind", list(PROBES))
@pytest.mark.parametrize("defaults, args, kwargs, expected", DEFAULT_CALLS)
def test_calls_take_the_defaults_the_function_has_now(kind, defaults, args, kwargs, expected):
    fn = PROBES[kind]()
    fn.__defaults__ = defaults
    assert outcome_of(lambda: fn(*args, **kwargs)) == expected_outcome(expected)


@pytest.mark.parametrize("kind", list(PROBES))
def test_keyword_defaults_and_names_as_calls_see_them(kind):
    fn = PROBES[kind]()
    fn.__kwdefaults__ = {"a": 0}  # no parameter is keyword-only: no call reads them
    fn.__qualname__ = "Owner.probe"
    assert outcome_of(fn) == expected_outcome(TypeError("Owner.probe() missing 1 required positional argument: 'a'"))
    assert repr(fn).startswith("<function Owner.probe at ")
    fn.__defaults__ = (0, 1, 2)
    assert str(inspect.signature(fn)) == "(a=0, b=1, c=2)" and fn() == (0, 1, 2)


def test_declared_types_still_hold_for_new_defaults(monkeypatch):
    monkeypatch.setattr(bt.typed, "__defaults__", (2, "x"))
    assert bt.typed("s", 1, [], {}) == ("s", 1, [], {}, 2.0, "x")
    bt.typed.__defaults__ = (2.5, 5)
    with pytest.raises(TypeError, match=r"^Argument 'o' has incorrect type \(expected str, got int\)$"):
        bt.typed("s", 1, [], {})
    bt.typed.__defaults__ = (2.5, None)  # None still passes where the declared default is None
    assert bt.typed("s", 1, [], {})[4:] == (2.5, None)


def test_a_call_keeps_the_defaults_it_took_while_they_are_replaced(monkeypatch):
    class Replacing:
        def __float__(self):
            bt.typed.__defaults__ = (1.5, None)  # the tuple the call took goes away meanwhile
            return 2.5

    text = "".join(["de", "fault"])  # held by the tuple alone
    monkeypatch.setattr(bt.typed, "__defaults__", (Replacing(), text))
    del text
    assert bt.typed("s", 1, [], {}) == ("s", 1, [], {}, 2.5, "default")
    assert bt.typed.__defaults__ == (1.5, None)


@pytest.mark.parametrize("kind", list(PROBES))
def test_decorators_keep_what_they_set(kind):
    import functools
    fn = PROBES[kind]()

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    assert (wrapper.__name__, wrapper.__doc__, wrapper.__wrapped__) == ("probe", "Gives its arguments.", fn)
    assert inspect.signature(wrapper) == inspect.signature(fn)

    def marked():
        "Marked."

    marked.marker = 1
    functools.update_wrapper(fn, marked)
    assert (fn.__name__, fn.__doc__, fn.marker, fn.__wrapped__) == ("marked", "Marked.", 1, marked)
    assert vars(fn) == {"marker": 1, "__wrapped__": marked}


# ---------------------------------------------------------------------------
# Pickling and copying: by reference, as a Python function
# ---------------------------------------------------------------------------


def module_level(x):
    return x


class Holder:
    def method(self):
        return self


def reference_functions():
    from quenda.agents.resource_monitor.policies import ResourcePolicy
    from quenda.models import roster

    return {
        "python function": module_level,
        "python method": Holder.method,
        "get_roster": roster.get_roster,
        "ResourcePolicy.evaluate": ResourcePolicy.evaluate,
        "Probe.get": bt.Probe.get,
        "coroutine function": bt.return_value,
    }


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", list(reference_functions()))
def test_functions_pickle_by_reference(name, protocol):
    fn = reference_functions()[name]
    assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert pickle.loads(pickle.dumps([fn, {"again": fn}], protocol)) == [fn, {"again": fn}]


@pytest.mark.parametrize("name", list(reference_functions()))
def test_functions_copy_as_themselves(name):
    fn = reference_functions()[name]
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
    held = copy.deepcopy({"fn": fn, "list": [1, 2]})
    assert held["fn"] is fn


@pytest.mark.parametrize("kind", list(PROBES))
def test_a_function_its_module_does_not_name_does_not_pickle(kind):
    fn = PROBES[kind]()
    with pytest.raises(pickle.PicklingError, match="probe"):
        pickle.dumps(fn)
    fn.__qualname__ = "module_level" if kind == "python" else "typed"  # a name bound to another object
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(fn)


def test_deepcopy_of_the_click_group():
    from click.testing import CliRunner

    from quenda.cli.commands import agents

    group = copy.deepcopy(agents.agents_group)
    assert group is not agents.agents_group and group.callback is agents.agents_group.callback
    assert {name: command.callback for name, command in group.commands.items()} == {
        "connectivity": agents.connectivity_metrics.callback,
        "resource": agents.resource_check.callback,
    }
    result = CliRunner().invoke(group, ["--help"])
    assert result.exit_code == 0 and "Manage and interact with Quenda agents" in result.output


def test_a_spawned_worker_runs_a_bridge_function():
    import multiprocessing

    from quenda.agents.resource_monitor.policies import ResourcePolicy
    from quenda.models import roster

    with multiprocessing.get_context("spawn").Pool(1) as pool:
        assert pool.apply(roster.get_roster, ("claude",)) == roster.get_roster("claude")
        assert pool.apply(ResourcePolicy.evaluate, (ResourcePolicy(), {})) == ResourcePolicy().evaluate({})
