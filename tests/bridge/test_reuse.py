"""Freed coroutine objects, their `__await__` iterators and their C++ frames are kept for reuse,
as CPython keeps freed tuples: a reused one behaves as a new one, a finalised one is never
reused, and where nothing is kept an allocation that fails ends in MemoryError as before.
A call that binds nothing takes a short way through the function; every other is checked."""

import gc
import json
import os
import random
import sys
import warnings

import pytest

import quenda._bridgetest as bt

try:
    import _testcapi
except ImportError:
    _testcapi = None


def drive(aw):
    """`await aw` for an awaitable that never suspends."""
    try:
        aw.__await__().send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("suspended")


async def return_value(value):
    return value


def outcome(call):
    try:
        result = call()
    except TypeError as exc:
        return "TypeError", str(exc)
    return "value", drive(result)


@pytest.mark.parametrize(
    "args, kwargs",
    [((1,), {}), ((), {"value": 1}), ((), {}), ((1, 2), {}), ((1,), {"value": 2}), ((), {"other": 1})],
)
def test_plain_function_binds_as_python_does(args, kwargs):
    assert outcome(lambda: bt.return_value(*args, **kwargs)) == outcome(lambda: return_value(*args, **kwargs))


@pytest.mark.parametrize(
    "last, message",
    [
        ((1.5, 5), "Argument 'o' has incorrect type (expected str, got int)"),
        (("x", None), "must be real number, not str"),
    ],
)
def test_every_positional_argument_of_a_typed_function_is_checked(last, message):
    # As many positional arguments as parameters: still each checked against its type.
    with pytest.raises(TypeError) as info:
        bt.typed("s", 1, [], {}, *last)
    assert str(info.value) == message


def test_coroutine_finalised_by_the_collector_is_not_reused_unfinalised():
    # Each coroutine is in a cycle (its list argument holds it), so the collector finalises
    # it, then frees it; the next one must be finalised on its own.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(3):
            aws = []
            aws.append(bt.await_all(aws))
            del aws
            gc.collect()
    assert [str(w.message) for w in caught] == ["coroutine 'await_all' was never awaited"] * 3


@pytest.mark.filterwarnings("ignore:coroutine 'return_value' was never awaited")  # inside a closed one
def test_objects_and_frames_reused_in_any_order_keep_their_own_state():
    # Coroutines of bodies with frames of different sizes, made, finished, closed and
    # dropped in a shuffled order: each gives its own result.
    payload = object()
    before = sys.getrefcount(payload)
    rng = random.Random(7)
    makers = [
        (lambda i: bt.return_value((payload, i)), lambda i: (payload, i)),
        (lambda i: bt.await_value(bt.return_value((payload, i))), lambda i: (payload, i)),
        (lambda i: bt.await_all([bt.return_value(payload), bt.return_value(i)]), lambda i: [payload, i]),
        (lambda i: bt.outcome(bt.return_value(i)), lambda i: ("ok", i)),
        (lambda i: bt.Probe((i, payload)).aget(), lambda i: (i, payload)),
    ]
    for _ in range(30):
        live = []
        for i in range(rng.randrange(1, 40)):
            make, expected = rng.choice(makers)
            live.append((make(i), expected(i)))
        rng.shuffle(live)
        for k, (coro, expected) in enumerate(live):
            if k % 5 == 4:
                coro.close()  # never started: destroyed without running
            else:
                assert drive(coro) == expected
        del live, coro, expected
    assert sys.getrefcount(payload) == before


def test_deep_chain_through_frame_objects_of_finished_coroutines(run_child):
    # A finished coroutine that made a frame object is released through the trashcan:
    # here each frame object's f_trace holds the next coroutine.
    child = run_child(
        """
        import quenda._bridgetest as bt
        head = None
        for _ in range(100_000):
            coro = bt.return_value(1)
            frame = coro.cr_frame
            try:
                coro.send(None)
            except StopIteration:
                pass
            frame.f_trace = head
            head = coro
            del frame, coro
        del head
        print("done")
        """
    )
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout == "done\n"


SWEEP = """
import json, sys, _testcapi
import quenda._bridgetest as bt

payload = object()
before = sys.getrefcount(payload)

def drain():
    # Holding many live coroutines and iterators takes every kept one out of the free lists.
    held = [bt.return_value(payload) for _ in range(40)] + [bt.await_value(None) for _ in range(40)]
    return held, [c.__await__() for c in held]

def release(held):
    for c in held[0]:
        c.close()

def op(nested):
    coro = bt.await_value(bt.return_value(payload)) if nested else bt.return_value(payload)
    try:
        coro.__await__().send(None)
    except StopIteration as stop:
        return stop.value

def reached():
    try:
        [None] * 4
    except MemoryError:
        return True
    return False

results = {}
for nested in (False, True):
    for kind in ("persistent", "single"):
        outcomes = []
        index = 0
        while index < 200 and (kind == "persistent" or index < len(results[nested, "persistent"])):
            held = drain()
            _testcapi.set_nomemory(index, index + (2000 if kind == "persistent" else 1))
            try:
                got = op(nested)
            except MemoryError:
                got = MemoryError
            except BaseException as exc:
                got = exc
            try:
                was_reached = got is MemoryError or reached()
            except MemoryError:  # on 3.10 the call of reached() itself can fail
                was_reached = True
            _testcapi.remove_mem_hooks()
            release(held)
            del held
            outcomes.append("MemoryError" if got is MemoryError else "value" if got is payload else repr(got))
            if kind == "persistent" and not was_reached:
                break
            index += 1
        results[nested, kind] = outcomes
del got
assert op(True) is payload and op(False) is payload
print(json.dumps({"refs": sys.getrefcount(payload) - before,
                  "results": {f"{n}-{k}": v for (n, k), v in results.items()}}))
"""


@pytest.mark.skipif(_testcapi is None or not hasattr(_testcapi, "set_nomemory"), reason="needs _testcapi.set_nomemory")
def test_allocation_failures_where_nothing_is_kept_end_in_memory_error(run_child):
    child = run_child(SWEEP)
    assert child.returncode == 0, child.stderr[-2000:]
    report = json.loads(child.stdout)
    assert report["refs"] == 0
    for name, outcomes in report["results"].items():
        assert set(outcomes) <= {"MemoryError", "value"}, (name, outcomes)
        assert outcomes[-1] == "value", name  # the sweep ran past the last allocation
        # With the free lists empty, the call's first allocation is its frame's, and fails.
        assert outcomes[0] == "MemoryError", name


# Frames of every coroutine function here, each size taken from the store and handed back to the
# allocator (the store already full), then objects of every small size made by the type allocator,
# which zeroes them. With Python's own allocator a hidden tail left on such a block is found there.
BLOCKS_BACK_TO_THE_ALLOCATOR = """
import quenda._bridgetest as bt

def drive(aw):
    try:
        aw.send(None)
    except StopIteration:
        pass

for make in (lambda: bt.return_value(1), lambda: bt.await_all([]), lambda: bt.outcomes([])):
    for _ in range(2):
        made = [make() for _ in range(9)]
        for coro in [made[8]] + made[:8]:
            drive(coro)
        del made, coro
    for n in range(64):
        cls = type("S", (), {"__slots__": tuple("a%d" % i for i in range(n))})
        kept = [cls() for _ in range(20)]
print("done")
"""


@pytest.mark.skipif(not os.environ.get("QUENDA_SANITIZED"), reason="needs the sanitized build")
def test_frame_blocks_handed_back_to_pythons_allocator_are_addressable(run_child):
    env = dict(os.environ, PYTHONMALLOC="pymalloc")
    child = run_child(BLOCKS_BACK_TO_THE_ALLOCATOR, env=env)
    assert (child.returncode, child.stdout) == (0, "done\n"), child.stderr[-3000:]
