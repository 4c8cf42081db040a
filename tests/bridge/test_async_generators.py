"""The C++ async-generator type behaves like a native async generator."""

import asyncio
import collections.abc
import gc

import pytest

import quenda._bridgetest as bt


def run(coro):
    return asyncio.run(coro)


class Manager:
    """A context manager that records how it was left."""

    def __init__(self, swallow=False):
        self.log = []
        self.exits = []
        self.swallow = swallow

    def __enter__(self):
        return self.log

    def __exit__(self, exc_type, exc, tb):
        self.exits.append(exc_type)
        return self.swallow


async def collect(agen):
    return [item async for item in agen]


def test_is_an_async_generator():
    agen = bt.items_gen([1])
    assert isinstance(agen, collections.abc.AsyncGenerator)
    assert agen.__aiter__() is agen
    assert "async_generator object items_gen" in repr(agen)


@pytest.mark.parametrize("pause", [None, lambda: asyncio.sleep(0)], ids=["no-await", "awaits"])
def test_async_for_yields_every_item(pause):
    assert run(collect(bt.items_gen([1, "two", (3,)], pause))) == [1, "two", (3,)]


def test_exhausted_raises_stopasynciteration():
    async def main():
        agen = bt.items_gen([1])
        assert await agen.__anext__() == 1
        with pytest.raises(StopAsyncIteration):
            await agen.__anext__()
        with pytest.raises(StopAsyncIteration):
            await agen.__anext__()

    run(main())


def test_break_then_aclose_exits_with_block_with_generatorexit():
    manager = Manager()

    async def main():
        agen = bt.with_gen(manager, [1, 2, 3])
        async for item in agen:
            if item == 2:
                break
        await agen.aclose()

    run(main())
    assert manager.log == [1, 2]
    assert manager.exits == [GeneratorExit]


def test_completed_with_block_exits_cleanly():
    manager = Manager()
    assert run(collect(bt.with_gen(manager, [1, 2]))) == [1, 2]
    assert manager.exits == [None]


def test_athrow_reaches_with_block():
    manager = Manager()

    async def main():
        agen = bt.with_gen(manager, [1, 2])
        assert await agen.__anext__() == 1
        with pytest.raises(ValueError, match="thrown"):
            await agen.athrow(ValueError("thrown"))

    run(main())
    assert manager.exits == [ValueError]


def test_athrow_handled_by_with_block_ends_generator():
    manager = Manager(swallow=True)

    async def main():
        agen = bt.with_gen(manager, [1, 2])
        assert await agen.__anext__() == 1
        with pytest.raises(StopAsyncIteration):
            await agen.athrow(ValueError("thrown"))

    run(main())
    assert manager.exits == [ValueError]


def test_asend_and_aclose_before_start():
    async def main():
        agen = bt.items_gen([5, 6])
        assert await agen.asend(None) == 5
        fresh = bt.items_gen([1])
        await fresh.aclose()
        with pytest.raises(StopAsyncIteration):
            await fresh.__anext__()

    run(main())


def test_concurrent_anext_is_refused():
    async def main():
        agen = bt.items_gen([1, 2], lambda: asyncio.sleep(0.01))
        first = asyncio.ensure_future(agen.__anext__())
        await asyncio.sleep(0)
        with pytest.raises(RuntimeError, match="already running"):
            await agen.__anext__()
        assert await first == 1
        await agen.aclose()

    run(main())


def test_reusing_an_anext_awaitable_is_refused():
    async def main():
        agen = bt.items_gen([1, 2])
        step = agen.__anext__()
        assert await step == 1
        with pytest.raises(RuntimeError, match="cannot reuse already awaited"):
            await step

    run(main())


def test_loop_shutdown_closes_suspended_generator():
    manager = Manager()

    async def main():
        agen = bt.with_gen(manager, [1, 2])
        assert await agen.__anext__() == 1
        main.agen = agen  # keep it alive until asyncio.run shuts the generators down

    run(main())
    assert manager.exits == [GeneratorExit]


def test_collected_suspended_generator_is_finalised_by_loop():
    manager = Manager()

    async def main():
        agen = bt.with_gen(manager, [1, 2])
        assert await agen.__anext__() == 1
        del agen
        gc.collect()
        await asyncio.sleep(0.01)  # the loop's finalizer schedules aclose()

    run(main())
    assert manager.exits == [GeneratorExit]


def test_cancel_while_generator_awaits():
    async def main():
        agen = bt.items_gen([1, 2], lambda: asyncio.sleep(10))
        task = asyncio.ensure_future(agen.__anext__())
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(StopAsyncIteration):
            await agen.__anext__()

    run(main())
