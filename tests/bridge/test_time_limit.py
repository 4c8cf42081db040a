"""The bridge's time limit on an await under way: what the await gives passes through it unchanged,
and running out of time is asyncio's TimeoutError from the CancelledError the await got, as
asyncio.wait_for has it."""

import asyncio

import pytest

import quenda._bridgetest as bt


async def later(value):
    await asyncio.sleep(0)
    return value


async def fail(exc):
    await asyncio.sleep(0)
    raise exc


async def stalled():
    await asyncio.get_running_loop().create_future()


async def giving_up_with(value):
    """Waits for ever, and returns `value` when it is cancelled."""
    try:
        await asyncio.get_running_loop().create_future()
    except asyncio.CancelledError:
        return value


VALUES = [(1, 2), (), ValueError("as value"), None, StopIteration(3)]
IDS = ["tuple", "empty-tuple", "exception", "none", "stopiteration"]


@pytest.mark.parametrize("value", VALUES, ids=IDS)
def test_results_arrive_unchanged(value):
    status, result = asyncio.run(bt.limited(later(value), 30))
    assert status == "ok" and result is value


@pytest.mark.parametrize("value", VALUES, ids=IDS)
def test_a_result_given_when_the_time_is_out_arrives_unchanged(value):
    status, result = asyncio.run(bt.limited(giving_up_with(value), 0.01))
    assert status == "ok" and result is value


class Halt(BaseException):
    """An exception that no `except Exception` takes."""


@pytest.mark.parametrize("exc", [ConnectionResetError("reset"), TimeoutError("own"), Halt()])
def test_an_error_of_the_await_arrives_unchanged(exc):
    status, error = asyncio.run(bt.limited(fail(exc), 30))
    assert status == "error" and error is exc


@pytest.mark.parametrize("timeout", [0.01, 0, -1])
def test_running_out_of_time_is_a_timeout_error_from_the_cancellation(timeout):
    status, error = asyncio.run(bt.limited(stalled(), timeout))
    assert status == "error" and isinstance(error, asyncio.TimeoutError)
    assert isinstance(error.__cause__, asyncio.CancelledError)


def test_a_timeout_that_is_no_number_fails_as_in_wait_for():
    async def both():
        sending = later(1)
        try:
            await asyncio.wait_for(sending, "soon")
        except TypeError as exc:
            expected = str(exc)
        finally:
            sending.close()
        return expected, await bt.limited(later(1), "soon")

    expected, (status, error) = asyncio.run(both())
    assert status == "error" and type(error) is TypeError and str(error) == expected


def native_coroutine():
    coro = later(1)
    return coro, coro.close


def bridge_coroutine():
    coro = bt.return_value(1)
    return coro, coro.close


def suspended_limit():
    """The time limit that a limited bridge coroutine awaits once the await under it waits."""
    coro = bt.limited(stalled(), 30)
    coro.send(None)
    limit = coro.cr_await
    assert type(limit).__name__ == "time_limit"
    return limit, coro.close


@pytest.mark.parametrize("make", [native_coroutine, bridge_coroutine, suspended_limit],
                         ids=["native-coroutine", "bridge-coroutine", "time-limit"])
@pytest.mark.parametrize(
    "args, message",
    [((), "throw expected at least 1 argument, got 0"),
     ((ValueError, None, None, None), "throw expected at most 3 arguments, got 4")],
    ids=["no-arguments", "four-arguments"],
)
def test_throw_with_a_wrong_number_of_arguments_fails_as_a_native_coroutine_does(make, args, message):
    async def attempt():
        thrower, close = make()
        try:
            with pytest.raises(TypeError) as info:
                thrower.throw(*args)
        finally:
            close()
        return str(info.value)

    assert asyncio.run(attempt()) == message
