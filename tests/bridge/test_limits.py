"""Where Python stops or tells a program something, the bridge does the same: deep awaits end
in RecursionError, objects held by a module are finalised at exit, functions and their
coroutines answer introspection as Python's do, and the bridge's types are Python's kind."""

import asyncio
import inspect
import logging
import sys

import pytest

import quenda._bridgetest as bt
from quenda.client.keystone import QuendaKeystone
from quenda.core.websocket import WebSocketManager
from quenda.models.base import ModelType
from quenda.models.claude import ClaudeModel


@pytest.mark.parametrize("depth", [20_000, 100_000])
def test_deep_chain_of_awaits_ends_in_recursion_error(run_child, depth):
    # In a child: a crash there fails this test instead of ending the test run.
    child = run_child(
        f"""
        import asyncio, warnings
        import quenda._bridgetest as bt
        warnings.simplefilter("ignore", RuntimeWarning)  # the coroutines never reached
        coro = bt.return_value(1)
        for _ in range({depth}):
            coro = bt.await_value(coro)
        try:
            asyncio.run(coro)
        except RecursionError as exc:
            print("RecursionError:", exc)
        del coro
        print("done")
        """
    )
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == ["RecursionError: maximum recursion depth exceeded", "done"]


def test_recursion_error_is_an_ordinary_failure_of_hook_model(caplog):
    client = QuendaKeystone()

    class SelfHookingFactory:
        def create_model(self, config):
            return client.hook_model(ModelType.OLLAMA, "loop")

    client.model_factory = SelfHookingFactory()
    with caplog.at_level(logging.ERROR, logger="quenda.client.keystone"):
        assert asyncio.run(client.hook_model(ModelType.OLLAMA, "loop")) is False
    assert any(
        r.getMessage().startswith("Error hooking model loop: maximum recursion depth exceeded") for r in caplog.records
    )


def test_broadcast_that_broadcasts_again_ends_in_recursion_error():
    manager = WebSocketManager()
    manager.broadcast_message = lambda message: manager.broadcast_metrics({"cpu": 1})
    with pytest.raises(RecursionError):
        asyncio.run(manager.broadcast_metrics({"cpu": 1}))


def test_recursion_error_reaches_the_awaiting_body():
    chain = [bt.return_value(1)]
    for _ in range(20_000):
        chain.append(bt.await_value(chain[-1]))
    status, error = asyncio.run(bt.outcome(chain[-1]))
    assert status == "error" and isinstance(error, RecursionError)
    # The error stopped the chain part way down: the coroutines below were never started.
    # Closed, they are not reported as never awaited when they go, as Python's would be.
    unstarted = [coro for coro in chain if inspect.getcoroutinestate(coro) == inspect.CORO_CREATED]
    assert unstarted and unstarted == chain[:len(unstarted)]
    for coro in unstarted:
        coro.close()


def test_objects_in_a_module_namespace_are_finalised_at_exit(run_child):
    child = run_child(
        """
        import quenda._bridgetest as bt

        LABEL = "finalised"

        def suspended():
            try:
                yield
            finally:
                print("finally:", LABEL, flush=True)

        # Held by __main__ and by the module: a generator left suspended in its try block.
        kept = suspended()
        next(kept)
        bt.kept = kept
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == "finally: finalised\n"


def test_functions_hold_their_module_namespace():
    assert bt.await_value.__globals__ is vars(bt)
    assert bt.Probe.get.__globals__ is vars(bt)


def test_super_inside_a_coroutine_body():
    assert asyncio.run(bt.Derived(4).aget_after(asyncio.sleep(0))) == 4


@pytest.mark.parametrize(
    "fn, coroutine, async_gen",
    [
        (bt.await_value, True, False),
        (bt.Probe.aget, True, False),
        (bt.Probe(1).aget, True, False),
        (bt.items_gen, False, True),
        (ClaudeModel.generate_streaming, False, True),
        (ClaudeModel.generate, True, False),
        (bt.Probe.get, False, False),
        (bt.typed, False, False),
    ],
)
def test_function_kind_as_python_reports_it(fn, coroutine, async_gen):
    assert asyncio.iscoroutinefunction(fn) is coroutine
    assert inspect.iscoroutinefunction(fn) is coroutine
    assert inspect.isasyncgenfunction(fn) is async_gen


def test_signature_and_code_describe_the_parameters():
    sig = inspect.signature(bt.typed)
    assert str(sig) == "(s, i, l, d, r=1.5, o=None)"
    assert bt.typed.__defaults__ == (1.5, None) and bt.typed.__kwdefaults__ is None
    code = bt.Probe.aget.__code__
    assert (code.co_name, code.co_qualname if sys.version_info >= (3, 11) else "Probe.aget") == ("aget", "Probe.aget")
    assert code.co_varnames == ("self",) and code.co_filename.endswith("_bridgetest.cpp")
    assert str(inspect.signature(bt.with_kwargs)) == "(a, **kwargs)"


def test_coroutine_and_generator_carry_code_and_frame():
    coro = bt.await_value(None)
    assert coro.cr_code is bt.await_value.__code__
    assert coro.cr_frame.f_code is coro.cr_code and coro.cr_frame.f_globals is vars(bt)
    assert coro.cr_origin is None
    coro.close()
    agen = bt.items_gen([1])
    assert agen.ag_code is bt.items_gen.__code__ and agen.ag_frame is not None


def bridge_types():
    coro = bt.await_value(None)
    agen = bt.items_gen([])
    try:
        return [type(bt.await_value), type(coro), type(coro.__await__()), type(agen), type(agen.__anext__())]
    finally:
        coro.close()


@pytest.mark.parametrize("index", range(5))
def test_bridge_types_are_immutable(index):
    tp = bridge_types()[index]
    with pytest.raises(TypeError):
        tp.extra = 1
    with pytest.raises(TypeError):
        tp()


def test_one_type_serves_every_module():
    from quenda.cli.commands import agents

    client = QuendaKeystone()
    coro = client.get_connectivity_metrics()
    mine = bt.return_value(1)
    try:
        assert type(coro) is type(mine)
        assert type(agents.connectivity_metrics.callback) is type(bt.await_value) is type(QuendaKeystone.hook_model)
        assert type(ClaudeModel("claude-3-haiku-20240307", api_key="k").generate_streaming("p")) is type(
            bt.items_gen([])
        )
    finally:
        coro.close()
        mine.close()
