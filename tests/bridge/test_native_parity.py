"""Every operation of the coroutine and async-generator protocols, on a bridge object
and on the native object of the same `async def`, gives the same outcome."""

import asyncio
import collections.abc
import gc
import inspect
import sys
import types
import warnings

import pytest

import quenda._bridgetest as bt


async def return_value(value):
    return value


async def await_value(aw):
    return await aw


async def items_gen(items, pause=None):
    for item in items:
        if pause is not None:
            await pause()
        yield item


# Several cases leave a coroutine unstarted on purpose, the native one as well.
pytestmark = pytest.mark.filterwarnings("ignore:coroutine '.*' was never awaited:RuntimeWarning")

NATIVE = types.SimpleNamespace(return_value=return_value, await_value=await_value, items_gen=items_gen)
BRIDGE = types.SimpleNamespace(return_value=bt.return_value, await_value=bt.await_value, items_gen=bt.items_gen)


@types.coroutine
def suspend():
    yield "paused"


def text(message):
    """The message without the type names that differ by module."""
    for ours, native in (
        ("quenda.coroutine_wrapper", "coroutine_wrapper"),
        ("quenda.coroutine", "coroutine"),
        ("quenda.async_generator_asend", "async_generator_asend"),
        ("quenda.async_generator", "async_generator"),
    ):
        message = message.replace(ours, native)
    return message


def attempt(fn, *args):
    """What one protocol call gives: a value, a StopIteration value, or an exception."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            result = fn(*args)
    except StopIteration as stop:
        return ("stop", stop.value)
    except StopAsyncIteration:
        return ("stop-async",)
    except BaseException as exc:  # noqa: BLE001 - every outcome is compared
        return ("raise", type(exc).__name__, text(str(exc)))
    return ("value", result if isinstance(result, (int, str, type(None), tuple)) else type(result).__name__)


def step_all(aw, limit=5):
    """Sends None into an awaitable until it finishes; the list of outcomes."""
    outcomes = []
    for _ in range(limit):
        outcome = attempt(aw.send, None)
        outcomes.append(outcome)
        if outcome[0] != "value":
            break
    return outcomes


def finished(make):
    coro = make.return_value(1)
    attempt(coro.send, None)
    return coro


def suspended(make):
    coro = make.await_value(suspend())
    attempt(coro.send, None)
    return coro


async def await_it(aw):
    return await aw


def second_awaiter(make, via):
    coro = suspended(make)
    other = await_it(coro) if via == "await" else make.await_value(coro)
    refused = attempt(other.send, None)
    return [refused, attempt(coro.send, None)]


COROUTINE_CASES = {
    "send None to a fresh one": lambda m: [attempt(m.return_value(1).send, None)],
    "send a value to a fresh one": lambda m: [attempt(m.return_value(1).send, 2)],
    "send after it finished": lambda m: [attempt(finished(m).send, None)],
    "throw into a fresh one, then send": lambda m: (lambda c: [attempt(c.throw, ValueError("x")), attempt(c.send, None)])(
        m.return_value(1)
    ),
    "throw into a finished one": lambda m: [attempt(finished(m).throw, ValueError("x"))],
    "three-argument throw into a finished one": lambda m: [attempt(finished(m).throw, ValueError, "x", None)],
    "throw a non-exception": lambda m: (lambda c: [attempt(c.throw, 5), attempt(c.close)])(suspended(m)),
    "throw into a suspended one": lambda m: (lambda c: [attempt(c.throw, KeyError("k")), attempt(c.send, None)])(
        suspended(m)
    ),
    "close a fresh one, then send": lambda m: (lambda c: [attempt(c.close), attempt(c.send, None)])(m.return_value(1)),
    "close a finished one twice": lambda m: (lambda c: [attempt(c.close), attempt(c.close)])(finished(m)),
    "close a suspended one, then send": lambda m: (lambda c: [attempt(c.close), attempt(c.send, None)])(suspended(m)),
    "next() on the coroutine": lambda m: (lambda c: [attempt(next, c), attempt(c.close)])(m.return_value(1)),
    "iter() on the coroutine": lambda m: (lambda c: [attempt(iter, c), attempt(c.close)])(m.return_value(1)),
    "__await__ iterator, next": lambda m: (lambda c: [attempt(lambda: type(c.__await__()) is type(c)), attempt(next, c.__await__())])(
        m.return_value(3)
    ),
    "__await__ iterator, send and throw": lambda m: (
        lambda w: [attempt(w.send, None), attempt(w.throw, KeyError("k")), attempt(w.send, None), attempt(w.close)]
    )(m.await_value(suspend()).__await__()),
    "a second awaiter by await": lambda m: second_awaiter(m, "await"),
    "a second awaiter by a bridge await": lambda m: second_awaiter(m, "bridge"),
    "awaited by a native coroutine": lambda m: (
        lambda inner: (lambda outer: [attempt(outer.send, None), outer.cr_await is inner, attempt(outer.send, None)])(
            await_it(inner)
        )
    )(m.await_value(suspend())),
    "no iterator to Python code": lambda m: (
        lambda c: [hasattr(c, "__next__"), isinstance(c, collections.abc.Iterator), attempt(c.close)]
    )(m.return_value(1)),
    "next() after an await of it finished": lambda m: (lambda c: [attempt(await_it(c).send, None), attempt(next, c)])(
        m.return_value(1)
    ),
    "next() while an await of it is suspended": lambda m: (
        lambda c: (lambda outer: [attempt(outer.send, None), attempt(outer.send, None), attempt(next, c)])(await_it(c))
    )(m.await_value(suspend())),
    "an await resumed after its coroutine was closed": lambda m: (
        lambda c: (lambda outer: [attempt(outer.send, None), attempt(c.close), attempt(outer.send, None)])(await_it(c))
    )(m.await_value(suspend())),
    "state attributes": lambda m: (
        lambda c: [c.cr_running, c.cr_await is None, c.cr_frame is not None, getattr(c, "cr_suspended", None)]
        + [attempt(c.send, None), c.cr_await is not None, getattr(c, "cr_suspended", None), c.cr_frame is not None]
        + [attempt(c.send, None), c.cr_frame is None, c.cr_await, getattr(c, "cr_suspended", None)]
    )(m.await_value(suspend())),
}


@pytest.mark.parametrize("case", list(COROUTINE_CASES))
def test_coroutine_protocol_matches_native(case):
    scenario = COROUTINE_CASES[case]
    assert scenario(BRIDGE) == scenario(NATIVE)


RESULTS = {
    "None": None,
    "small int": 1,
    "True": True,
    "big int": 10**30,
    "text": "text",
    "list": [1],
    "tuple": (1, 2),
    "empty tuple": (),
    "exception": ValueError("as value"),
    "StopIteration": StopIteration(3),
}

FINISHING_STEPS = {
    "send": lambda c: c.send(None),
    "__await__ iterator, next": lambda c: next(c.__await__()),
    "__await__ iterator, send": lambda c: c.__await__().send(None),
    "throw into an await": lambda c: c.throw(KeyError("k")),
}


@types.coroutine
def caught(result):
    try:
        yield "paused"
    except KeyError:
        return result


def stop_iteration_of(make, result, step, handling):
    """What the StopIteration that ends the coroutine holds, raised while `handling` is handled."""
    if step == "throw into an await":
        coro = make.await_value(caught(result))
        attempt(coro.send, None)
    else:
        coro = make.return_value(result)
    try:
        if handling is None:
            FINISHING_STEPS[step](coro)
        else:
            try:
                raise handling
            except type(handling):
                FINISHING_STEPS[step](coro)
    except StopIteration as stop:
        return (
            stop.value is result,
            stop.args == ((result,) if result is not None else ()),
            stop.__context__ is handling,
            stop.__cause__,
            stop.__suppress_context__,
            getattr(stop, "__notes__", None),
            vars(stop),
            stop.__traceback__ is not None,
            type(stop),
        )
    raise AssertionError("the coroutine did not finish")


@pytest.mark.parametrize("handling", [None, LookupError("handled")], ids=["plain", "while handling"])
@pytest.mark.parametrize("step", list(FINISHING_STEPS))
@pytest.mark.parametrize("result", list(RESULTS))
def test_the_stop_iteration_that_ends_a_coroutine(result, step, handling):
    assert stop_iteration_of(BRIDGE, RESULTS[result], step, handling) == stop_iteration_of(
        NATIVE, RESULTS[result], step, handling
    )


@pytest.mark.parametrize("result", list(RESULTS))
def test_a_python_await_gives_the_result_itself(result):
    value = RESULTS[result]
    outer = await_it(bt.return_value(value))
    with pytest.raises(StopIteration) as stop:
        outer.send(None)
    assert stop.value.value is value


def test_a_coroutine_keeps_the_names_its_function_had(monkeypatch):
    def names(make):
        made = make.return_value(1)
        monkeypatch.setattr(make.return_value, "__name__", "renamed")
        monkeypatch.setattr(make.return_value, "__qualname__", "Owner.renamed")
        coros = [made, make.return_value(1)]
        monkeypatch.undo()
        for coro in coros:
            coro.close()
        return [(coro.__name__, coro.__qualname__, repr(coro).split(" at ")[0]) for coro in coros]

    assert names(BRIDGE) == names(NATIVE) == [
        ("return_value", "return_value", "<coroutine object return_value"),
        ("renamed", "Owner.renamed", "<coroutine object Owner.renamed"),
    ]


@types.coroutine
def suspend_noting(log):
    try:
        yield "paused"
    finally:
        log.append("closed")


def clear_suspended(make):
    log = []
    coro = make.await_value(suspend_noting(log))
    first = attempt(coro.send, None)
    frame = coro.cr_frame
    cleared = attempt(frame.clear)
    return [first, cleared, list(log), coro.cr_frame is None, attempt(coro.send, None), attempt(coro.close), log]


def clear_running(make):
    seen = []
    holder = []

    class Clears:
        def __await__(self):
            seen.append(attempt(holder[0].cr_frame.clear))
            yield
            seen.append(attempt(holder[0].cr_frame.clear))

    coro = make.await_value(Clears())
    holder.append(coro)
    return [attempt(coro.send, None), attempt(coro.send, None), seen]


def clear_after_the_coroutine_is_gone(make):
    log = []
    coro = make.await_value(suspend_noting(log))
    attempt(coro.send, None)
    frame = coro.cr_frame
    del coro  # closed as it goes
    return [list(log), attempt(frame.clear), attempt(frame.clear), frame.f_code.co_name]


def never_awaited_warnings(action):
    """The never-awaited warnings that `action` gives, the coroutines it makes dropped."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outcome = action()
        gc.collect()
    return [outcome, [str(w.message) for w in caught if w.category is RuntimeWarning]]


def clear_created(make):
    def action():
        coro = make.return_value(1)
        return [attempt(coro.cr_frame.clear), attempt(coro.send, None)]

    return never_awaited_warnings(action)


def made_here(make):
    return make.return_value(1)


def tracked_origin(make, depth):
    kept = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(depth)
    try:
        coro = made_here(make)
    finally:
        sys.set_coroutine_origin_tracking_depth(kept)
    origin = coro.cr_origin
    coro.close()
    return origin


def never_awaited_while_tracked(make):
    def action():
        kept = sys.get_coroutine_origin_tracking_depth()
        sys.set_coroutine_origin_tracking_depth(3)
        try:
            made_here(make)
        finally:
            sys.set_coroutine_origin_tracking_depth(kept)

    return never_awaited_warnings(action)


FRAME_AND_ORIGIN_CASES = {
    "cr_frame.clear() of a suspended one": clear_suspended,
    "cr_frame.clear() while it runs": clear_running,
    "cr_frame.clear() of one never started": clear_created,
    "cr_frame.clear() once the coroutine is gone": clear_after_the_coroutine_is_gone,
    "cr_origin while origins are tracked": lambda m: tracked_origin(m, 2),
    "cr_origin deeper than the stack": lambda m: len(tracked_origin(m, 1000)) - len(inspect.stack()),
    "cr_origin while origins are not tracked": lambda m: tracked_origin(m, 0),
    "never awaited, while origins are tracked": never_awaited_while_tracked,
}


@pytest.mark.parametrize("case", list(FRAME_AND_ORIGIN_CASES))
def test_frame_and_origin_match_native(case):
    scenario = FRAME_AND_ORIGIN_CASES[case]
    assert scenario(BRIDGE) == scenario(NATIVE)


@pytest.mark.parametrize("make", [NATIVE, BRIDGE], ids=["native", "bridge"])
def test_asyncio_debug_mode_tells_where_a_never_awaited_coroutine_was_made(make):
    async def main():
        make.return_value(1)

    def action():
        asyncio.run(main(), debug=True)

    _, messages = never_awaited_warnings(action)
    assert len(messages) == 1
    assert messages[0].startswith("coroutine 'return_value' was never awaited\nCoroutine created at (most recent call last)\n")
    assert ", in main\n    make.return_value(1)" in messages[0]


def coroutine_states(make):
    states = []
    holder = []

    class Look:
        def __await__(self):
            states.append(inspect.getcoroutinestate(holder[0]))
            yield
            return None

    coro = make.await_value(Look())
    holder.append(coro)
    states.append(inspect.getcoroutinestate(coro))
    coro.send(None)
    states.append(inspect.getcoroutinestate(coro))
    attempt(coro.send, None)
    states.append(inspect.getcoroutinestate(coro))
    return states


def test_coroutine_state_in_every_phase():
    assert coroutine_states(BRIDGE) == coroutine_states(NATIVE) == [
        "CORO_CREATED",
        "CORO_RUNNING",
        "CORO_SUSPENDED",
        "CORO_CLOSED",
    ]


def fresh_gen(m):
    return m.items_gen([1, 2])


def exhausted_gen(m):
    g = m.items_gen([])
    step_all(g.__anext__())
    return g


def at_yield_gen(m):
    g = m.items_gen([1, 2])
    step_all(g.__anext__())
    return g


ASYNC_GEN_CASES = {
    "anext until exhausted": lambda m: (lambda g: [step_all(g.__anext__()) for _ in range(4)])(fresh_gen(m)),
    "asend a value to a fresh one": lambda m: (lambda g: [step_all(g.asend(5)), step_all(g.__anext__())])(fresh_gen(m)),
    "athrow into a fresh one, then anext": lambda m: (
        lambda g: [step_all(g.athrow(ValueError("x"))), step_all(g.__anext__())]
    )(fresh_gen(m)),
    "athrow a non-exception: fails when awaited": lambda m: (
        lambda g: (lambda a: [type(a).__name__ != "", step_all(a), step_all(g.__anext__())])(g.athrow(5))
    )(at_yield_gen(m)),
    "athrow into an exhausted one": lambda m: [step_all(exhausted_gen(m).athrow(ValueError("x")))],
    "aclose an exhausted one, twice": lambda m: (lambda g: [step_all(g.aclose()), step_all(g.aclose())])(exhausted_gen(m)),
    "aclose a fresh one, then anext": lambda m: (lambda g: [step_all(g.aclose()), step_all(g.__anext__())])(fresh_gen(m)),
    "aclose at a yield, then anext and athrow": lambda m: (
        lambda g: [step_all(g.aclose()), step_all(g.__anext__()), step_all(g.athrow(ValueError("x")))]
    )(at_yield_gen(m)),
    "athrow at a yield, then anext": lambda m: (
        lambda g: [step_all(g.athrow(KeyError("k"))), step_all(g.__anext__())]
    )(at_yield_gen(m)),
    "reuse a finished anext awaitable": lambda m: (lambda a: [step_all(a), step_all(a)])(fresh_gen(m).__anext__()),
    "reuse a finished aclose awaitable": lambda m: (lambda a: [step_all(a), step_all(a)])(at_yield_gen(m).aclose()),
    "anext while another anext is suspended": lambda m: (
        lambda g: (lambda first: [attempt(first.send, None), step_all(g.__anext__()), step_all(first)])(g.__anext__())
    )(m.items_gen([1], suspend)),
    "throw into an anext awaitable before it starts": lambda m: (
        lambda g: [attempt(g.__anext__().throw, KeyError("k")), step_all(g.__anext__())]
    )(at_yield_gen(m)),
    "close a fresh anext awaitable": lambda m: (lambda g: [attempt(g.__anext__().close), step_all(g.__anext__())])(
        at_yield_gen(m)
    ),
    "close a fresh athrow awaitable": lambda m: (
        lambda g: [attempt(g.athrow(ValueError("x")).close), step_all(g.__anext__())]
    )(at_yield_gen(m)),
    "running and awaiting flags": lambda m: (
        lambda g: (lambda a: [g.ag_running, attempt(a.send, None), g.ag_running, g.ag_await is not None])(g.__anext__())
    )(m.items_gen([1], suspend)),
    "frame through the phases": lambda m: (
        lambda g: [g.ag_frame is not None, step_all(g.__anext__()), g.ag_frame is not None, step_all(g.__anext__()), g.ag_frame]
    )(m.items_gen([1])),
}


@pytest.mark.parametrize("case", list(ASYNC_GEN_CASES))
def test_async_generator_protocol_matches_native(case):
    scenario = ASYNC_GEN_CASES[case]
    assert scenario(BRIDGE) == scenario(NATIVE)


def close_mid_way(make):
    g = make.items_gen([1, 2], suspend)
    first = g.__anext__()
    return [attempt(first.send, None), attempt(first.close), attempt(first.close), step_all(g.__anext__())]


def test_closing_an_anext_awaitable_mid_way():
    if sys.version_info >= (3, 13):
        # Closing the awaitable closes the generator.
        assert close_mid_way(BRIDGE) == close_mid_way(NATIVE)
    else:
        # CPython before 3.13 leaves that generator marked as running for good; the
        # bridge leaves it usable, as it is after any other awaitable has finished.
        assert close_mid_way(BRIDGE) == [("value", "paused"), ("value", None), ("value", None), [("stop", 1)]]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="inspect.getasyncgenstate is new in 3.12")
def test_async_generator_state_in_every_phase():
    def states(make):
        seen = []
        holder = []

        async def look():
            seen.append(inspect.getasyncgenstate(holder[0]))

        g = make.items_gen([1], look)
        holder.append(g)
        seen.append(inspect.getasyncgenstate(g))
        step_all(g.__anext__())
        seen.append(inspect.getasyncgenstate(g))
        step_all(g.__anext__())
        seen.append(inspect.getasyncgenstate(g))
        return seen

    assert states(BRIDGE) == states(NATIVE) == ["AGEN_CREATED", "AGEN_RUNNING", "AGEN_SUSPENDED", "AGEN_CLOSED"]


def test_asyncio_debug_mode_and_task_stacks():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(bt.await_value(fut))
        await asyncio.sleep(0)
        stack = task.get_stack()
        assert len(stack) == 1 and stack[0].f_code.co_name == "await_value"
        assert "await_value" in repr(task)
        import io

        out = io.StringIO()
        task.print_stack(file=out)
        fut.set_result(7)
        return await task, await bt.await_value(bt.return_value(8))

    assert asyncio.run(main(), debug=True) == (7, 8)
