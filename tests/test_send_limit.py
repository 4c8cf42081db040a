"""The time limit of a hub send (send_timeout): a send that runs over it is a failed send with the
hub's error line, and a cancellation of the broadcasting task is never taken for a time-out nor
lost, whatever step it arrives in, on asyncio's own event loop and on uvloop.
"""

import asyncio
import gc
import logging
import sys
import time
import weakref

import pytest

from quenda.core.websocket import WebSocketManager, WebSocketMessageType as MT
from ws_server import eventually

LOGGER = "quenda.core.websocket"
INFO, ERROR = logging.INFO, logging.ERROR


@pytest.fixture(autouse=True)
def hub_log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


def lines(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture(params=["asyncio", "uvloop"])
def run(request):
    """Runs a coroutine to its end on a new event loop of the kind named."""
    if request.param == "uvloop":
        new_loop = pytest.importorskip("uvloop").new_event_loop
    else:
        new_loop = asyncio.new_event_loop

    def run(coro):
        loop = new_loop()
        try:
            return loop.run_until_complete(coro)
        finally:
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

    return run


# What a send waits on, in the ways a send can wait: one bare step of the loop, a future that
# the loop resolves, another task.
async def one_step():
    await asyncio.sleep(0)


async def a_future():
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_soon(future.set_result, None)
    await future


async def a_task():
    await asyncio.ensure_future(asyncio.sleep(0))


async def never():
    await asyncio.get_running_loop().create_future()


async def never_a_task():
    await asyncio.ensure_future(never())


class Connection:
    """A dashboard connection whose sends wait as `wait` does; counts sends, ends and cancellations."""

    def __init__(self, wait=None):
        self.wait = wait
        self.sends = self.sent = self.cancelled = 0
        self.started_at = []

    async def accept(self):
        pass

    async def send_json(self, data):
        self.sends += 1
        self.started_at.append(asyncio.get_running_loop().time())
        try:
            if self.wait is not None:
                await self.wait()
        except asyncio.CancelledError:
            self.cancelled += 1
            raise
        self.sent += 1


async def hub_with(*connections, **options):
    manager = WebSocketManager(**options)
    for i, connection in enumerate(connections):
        await manager.connect(connection, f"c{i}")
        await manager.subscribe(f"c{i}", MT.METRICS)
    return manager


@pytest.mark.parametrize("k", range(12))
@pytest.mark.parametrize("wait", [one_step, a_future, a_task])
def test_a_cancelled_broadcast_always_ends_cancelled(run, wait, k, hub_log):
    # The broadcast is cancelled after k steps of the loop: before its send, while it waits,
    # in the step in which it ends, or after the broadcast has returned.
    async def scenario():
        connection = Connection(wait)
        manager = await hub_with(connection)
        hub_log.clear()
        broadcast = asyncio.create_task(manager.broadcast_metrics({}))
        for _ in range(k):
            await asyncio.sleep(0)
        if broadcast.cancel():
            with pytest.raises(asyncio.CancelledError):
                await broadcast
            assert broadcast.cancelled()
        else:
            assert broadcast.done() and broadcast.result() is None
            assert connection.sent == 1
        assert set(manager.active_connections) == {"c0"}

    run(scenario())
    assert lines(hub_log) == []


@pytest.mark.parametrize("wait", [never, never_a_task])
@pytest.mark.parametrize("offset", [-0.15, 0.15], ids=["just-before-the-limit", "just-after-the-limit"])
def test_a_cancel_in_the_step_where_the_limit_runs_out_is_a_cancel(run, wait, offset, hub_log):
    # The loop is held until the limit and the cancellation are both due, so that both reach the
    # broadcasting task in one step, in the order of their times.
    async def scenario():
        loop = asyncio.get_running_loop()
        connection = Connection(wait)
        manager = await hub_with(connection, send_timeout=0.3)
        hub_log.clear()
        broadcast = asyncio.create_task(manager.broadcast_metrics({}))
        await eventually(lambda: connection.sends, "the send")
        loop.call_at(connection.started_at[0] + 0.3 + offset, broadcast.cancel)
        time.sleep(0.6)
        with pytest.raises(asyncio.CancelledError):
            await broadcast
        assert connection.cancelled == 1 and set(manager.active_connections) == {"c0"}

    run(scenario())
    assert lines(hub_log) == []


async def sleep_long():
    await asyncio.sleep(30)


@pytest.mark.parametrize("wait", [sleep_long, never, never_a_task])
def test_a_send_over_the_limit_is_a_failed_send_and_the_broadcast_goes_on(run, wait, hub_log):
    async def scenario():
        fast, slow, other = Connection(), Connection(wait), Connection()
        manager = await hub_with(fast, slow, other, send_timeout=0.05)
        hub_log.clear()
        for _ in range(2):
            await manager.broadcast_metrics({})
        # The slow send was cancelled, and its end waited for, before the broadcast went on.
        assert (fast.sent, other.sent, slow.sends, slow.cancelled) == (2, 2, 1, 1)
        assert set(manager.active_connections) == {"c0", "c2"}
        if sys.version_info >= (3, 11):
            # The limit took back its request to cancel the task.
            assert asyncio.current_task().cancelling() == 0
        await asyncio.sleep(0.01)  # no cancellation is left pending for the task

    run(scenario())
    assert lines(hub_log) == [
        (ERROR, "Error sending message to client c1: send timed out after 0.05 seconds"),
        (INFO, "Client c1 disconnected"),
    ]


def test_a_send_that_finishes_despite_the_limit_is_a_send(run, hub_log):
    class Stubborn(Connection):
        async def send_json(self, data):
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                self.cancelled += 1
            self.sent += 1

    async def scenario():
        stubborn = Stubborn()
        manager = await hub_with(stubborn, send_timeout=0.05)
        hub_log.clear()
        await manager.broadcast_metrics({})
        assert (stubborn.cancelled, stubborn.sent) == (1, 1) and "c0" in manager.active_connections
        if sys.version_info >= (3, 11):
            assert asyncio.current_task().cancelling() == 0

    run(scenario())
    assert lines(hub_log) == []


@pytest.mark.parametrize("outer", ["asyncio.timeout", "asyncio.wait_for"])
def test_a_limit_around_the_broadcast_is_not_the_sends(run, outer, hub_log):
    # A time limit of the caller's that runs out while a send waits under its own, longer, one.
    if outer == "asyncio.timeout" and sys.version_info < (3, 11):
        pytest.skip("asyncio.timeout is new in 3.11")

    async def scenario():
        slow = Connection(never)
        manager = await hub_with(slow, send_timeout=30)
        hub_log.clear()
        with pytest.raises((TimeoutError, asyncio.TimeoutError)):
            if outer == "asyncio.timeout":
                async with asyncio.timeout(0.05):
                    await manager.broadcast_metrics({})
            else:
                await asyncio.wait_for(manager.broadcast_metrics({}), 0.05)
        assert slow.cancelled == 1 and "c0" in manager.active_connections
        # And one that does not run out is left alone by a send that runs over its limit.
        manager.send_timeout = 0.05
        if outer == "asyncio.timeout":
            async with asyncio.timeout(30):
                await manager.broadcast_metrics({})
        else:
            await asyncio.wait_for(manager.broadcast_metrics({}), 30)
        assert slow.cancelled == 2 and "c0" not in manager.active_connections

    run(scenario())
    assert lines(hub_log) == [
        (ERROR, "Error sending message to client c0: send timed out after 0.05 seconds"),
        (INFO, "Client c0 disconnected"),
    ]


def limits_alive():
    return sum(type(o).__module__ == "quenda" and type(o).__qualname__ == "time_limit" for o in gc.get_objects())


@pytest.mark.parametrize("in_a_task", [False, True], ids=["future", "task"])
@pytest.mark.parametrize("ending", ["finished", "over-the-limit"])
def test_the_loop_lets_go_of_the_broadcast_once_its_send_has_ended(run, ending, in_a_task):
    # The limit's timer is taken off the loop when the send ends, either way: nothing the loop
    # holds keeps the limit or the broadcasting task alive.
    async def scenario():
        gate = asyncio.Event()

        async def wait():
            await (asyncio.ensure_future(gate.wait()) if in_a_task else gate.wait())

        connection = Connection(wait)
        manager = await hub_with(connection, send_timeout=0.2 if ending == "over-the-limit" else 30)
        broadcast = asyncio.create_task(manager.broadcast_metrics({}))
        await eventually(lambda: connection.sends, "the send")
        assert limits_alive() == 1
        if ending == "finished":
            gate.set()
        await broadcast
        assert (connection.sent, connection.cancelled) == ((1, 0) if ending == "finished" else (0, 1))
        kept = weakref.ref(broadcast)
        del broadcast
        await asyncio.sleep(0)  # out of the loop's callback that handed the finished task over
        gc.collect()
        return kept() is None, limits_alive()

    assert run(scenario()) == (True, 0)
