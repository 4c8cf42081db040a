"""C++ functions bind arguments, check declared types, build classes and enums like Python."""

import enum
import logging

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
