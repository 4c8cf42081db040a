"""The C++ coroutine type behaves like a native coroutine under asyncio and the await protocol."""

import asyncio
import gc
import os
import sys
import traceback
import types
import warnings
import weakref

import pytest

import quenda._bridgetest as bt


async def later(value, delay=0):
    await asyncio.sleep(delay)
    return value


async def fail(exc):
    await asyncio.sleep(0)
    raise exc


def run(coro):
    return asyncio.run(coro)


def drive(coro):
    """Runs a coroutine that never suspends, as the interpreter would."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


class TestAwaiting:
    def test_await_inside_asyncio_run(self):
        assert run(bt.await_value(later(3))) == 3

    def test_generator_based_coroutine_and_future(self):
        async def main():
            fut = asyncio.get_running_loop().create_future()
            asyncio.get_running_loop().call_soon(fut.set_result, "done")
            return await bt.await_all([asyncio.sleep(0), fut, bt.return_value(5)])

        assert run(main()) == [None, "done", 5]

    def test_create_task_and_gather(self):
        async def main():
            task = asyncio.create_task(bt.await_value(later("t", 0.01)))
            results = await asyncio.gather(*(bt.await_value(later(i)) for i in range(5)))
            return await task, results

        assert run(main()) == ("t", [0, 1, 2, 3, 4])

    def test_wait_for(self):
        async def main():
            assert await asyncio.wait_for(bt.await_value(later(1)), 5) == 1
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(bt.await_value(asyncio.sleep(10)), 0.01)

        run(main())

    def test_nested_bridge_coroutines(self):
        assert run(bt.await_value(bt.await_value(bt.await_value(later("deep"))))) == "deep"

    def test_python_awaits_bridge_coroutine_that_suspends_many_times(self):
        async def main():
            return await bt.await_all([later(i) for i in range(50)])

        assert run(main()) == list(range(50))

    @pytest.mark.parametrize(
        "value",
        [(1, 2), (), ValueError("as value"), None, [1], StopIteration(3)],
        ids=["tuple", "empty-tuple", "exception", "none", "list", "stopiteration"],
    )
    def test_results_arrive_unchanged(self, value):
        assert drive(bt.return_value(value)) is value
        assert run(bt.await_value(later(value))) is value

    def test_not_awaitable(self):
        with pytest.raises(TypeError, match="can't be used in 'await' expression"):
            run(bt.await_value(42))


class TestErrors:
    def test_exception_propagates_with_traceback(self):
        async def inner():
            await asyncio.sleep(0)
            raise KeyError("lost?")

        with pytest.raises(KeyError) as info:
            run(bt.await_value(inner()))
        frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
        assert "inner" in frames

    def test_cause_and_context_kept(self):
        async def inner():
            try:
                raise ValueError("first")
            except ValueError as exc:
                raise RuntimeError("second") from exc

        with pytest.raises(RuntimeError) as info:
            run(bt.await_value(inner()))
        assert isinstance(info.value.__cause__, ValueError)
        assert isinstance(info.value.__context__, ValueError)

    def test_ordinary_exception_caught_in_cpp(self):
        log = []
        assert run(bt.guarded(fail(ValueError("bad")), log.append)) == ("caught", "bad")
        assert log == ["caught"]

    @pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
    def test_non_ordinary_exception_left_to_propagate(self, exc):
        log = []
        with pytest.raises(type(exc)):
            run(bt.guarded(fail(exc), log.append))
        assert log == ["passed"]

    def test_outcome_form(self):
        assert run(bt.outcome(later(1))) == ("ok", 1)
        kind, exc = run(bt.outcome(fail(ValueError("v"))))
        assert kind == "error" and isinstance(exc, ValueError) and str(exc) == "v"

    def test_stopiteration_from_body_becomes_runtimeerror(self):
        async def inner():
            raise StopIteration("x")

        with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
            run(bt.await_value(inner()))


class TestCancellation:
    def test_cancel_while_awaiting_future(self):
        log = []

        async def main():
            task = asyncio.create_task(bt.guarded(asyncio.sleep(10), log.append))
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return task

        task = run(main())
        assert task.cancelled()
        assert log == ["passed"]

    def test_cancel_propagates_to_inner_coroutine(self):
        seen = []

        async def inner():
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                seen.append("inner cancelled")
                raise

        async def main():
            task = asyncio.create_task(bt.await_value(inner()))
            await asyncio.sleep(0.01)
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
            return task

        assert run(main()).cancelled()
        assert seen == ["inner cancelled"]


class TestProtocol:
    def test_is_a_coroutine(self):
        coro = bt.return_value(1)
        try:
            assert asyncio.iscoroutine(coro)
            assert isinstance(coro, __import__("collections").abc.Coroutine)
            assert coro.__name__ == "return_value" and coro.__qualname__ == "return_value"
            assert "coroutine object return_value" in repr(coro)
            assert weakref.ref(coro)() is coro
        finally:
            assert drive(coro) == 1

    def test_coroutine_functions_are_recognised(self):
        assert asyncio.iscoroutinefunction(bt.await_value)
        assert asyncio.iscoroutinefunction(bt.Probe.aget)
        assert asyncio.iscoroutinefunction(bt.Probe(1).aget)
        assert not asyncio.iscoroutinefunction(bt.Probe(1).get)
        if sys.version_info >= (3, 12):
            import inspect

            assert inspect.iscoroutinefunction(bt.await_value)

    def test_send_non_none_to_unstarted(self):
        coro = bt.return_value(1)
        with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
            coro.send(1)
        coro.close()

    def test_reuse_after_finish(self):
        coro = bt.return_value(1)
        assert drive(coro) == 1
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)

    def test_reentrant_send(self):
        holder = {}

        class Reenter:
            def __await__(self):
                holder["coro"].send(None)
                yield

        coro = bt.await_value(Reenter())
        holder["coro"] = coro
        with pytest.raises(ValueError, match="coroutine already executing"):
            coro.send(None)

    def test_throw_into_delegation_goes_inner_first(self):
        seen = []

        @types.coroutine
        def inner():
            try:
                yield "suspended"
            except ValueError as exc:
                seen.append(str(exc))
                return "recovered"

        coro = bt.await_value(inner())
        assert coro.send(None) == "suspended"
        with pytest.raises(StopIteration) as stop:
            coro.throw(ValueError("in"))
        assert stop.value.value == "recovered" and seen == ["in"]

    def test_three_argument_throw(self):
        coro = bt.await_value(asyncio.sleep(0))
        coro.send(None)
        with pytest.warns(DeprecationWarning) if sys.version_info >= (3, 12) else warnings.catch_warnings():
            with pytest.raises(KeyError):
                coro.throw(KeyError, "k", None)

    def test_close_closes_inner_and_runs_cleanup(self):
        log = []
        closed = []

        @types.coroutine
        def inner():
            try:
                yield
            except GeneratorExit:
                closed.append(True)
                raise

        coro = bt.guarded(inner(), log.append)
        coro.send(None)
        coro.close()
        assert closed == [True] and log == ["passed"]
        coro.close()  # closing twice is fine

    def test_close_ignored_is_runtimeerror(self):
        @types.coroutine
        def suspend_once():
            yield

        # The body takes GeneratorExit as an outcome and goes on to await again.
        coro = bt.outcomes([suspend_once(), suspend_once()])
        coro.send(None)
        with pytest.raises(RuntimeError, match="^coroutine ignored GeneratorExit$"):
            coro.close()

    def test_never_awaited_warns(self):
        with pytest.warns(RuntimeWarning, match="coroutine 'return_value' was never awaited"):
            bt.return_value(1)
            gc.collect()

    def test_every_coroutine_never_awaited_warns(self):
        # Freed coroutine objects are reused: each new one is finalised on its own.
        with pytest.warns(RuntimeWarning) as caught:
            for _ in range(3):
                bt.return_value(1)
                gc.collect()
        assert sum("never awaited" in str(w.message) for w in caught) == 3

    def test_destroyed_while_suspended_releases_references(self):
        class Marker:
            pass

        marker = Marker()
        ref = weakref.ref(marker)
        coro = bt.await_value(later(marker, 10))
        fut = asyncio.new_event_loop()
        try:
            task = fut.create_task(coro)
            fut.run_until_complete(asyncio.sleep(0))
            task.cancel()
            fut.run_until_complete(asyncio.gather(task, return_exceptions=True))
        finally:
            fut.close()
        del coro, task, marker
        gc.collect()
        assert ref() is None

    def test_pending_task_cycle_is_collected(self):
        class Marker:
            pass

        async def main():
            loop = asyncio.get_running_loop()
            fut = loop.create_future()
            marker = Marker()
            fut.marker = marker
            task = loop.create_task(bt.await_value(fut))
            await asyncio.sleep(0)
            return weakref.ref(marker), weakref.ref(task)

        loop = asyncio.new_event_loop()
        try:
            marker_ref, task_ref = loop.run_until_complete(main())
        finally:
            loop.close()
        gc.collect()
        assert marker_ref() is None


class TestLeaks:
    def test_refcounts_and_objects_flat(self):
        import psutil
        payload = object()

        async def body():
            for _ in range(20000):
                await bt.await_value(bt.return_value(payload))
                await bt.outcome(fail(ValueError("x")))
                await bt.guarded(bt.return_value((payload,)), lambda how: None)
                agen = bt.items_gen([payload, payload])
                async for _item in agen:
                    break
                await agen.aclose()

        run(body())  # warm-up
        gc.collect()
        before_refs = sys.getrefcount(payload)
        before_objects = len(gc.get_objects())
        rss_before = psutil.Process().memory_info().rss
        run(body())
        gc.collect()
        assert sys.getrefcount(payload) == before_refs
        assert len(gc.get_objects()) - before_objects < 100
        # Under AddressSanitizer freed memory waits in quarantine (256 MiB by default, plus the
        # shadow memory that maps it) before it is reused, so the process grows without a leak.
        allowance = 384 * 1024 * 1024 if os.environ.get("QUENDA_SANITIZED") else 0
        assert psutil.Process().memory_info().rss - rss_before < 8 * 1024 * 1024 + allowance
