"""Every public operation of the extension modules under allocation-failure injection.

Each operation runs in a child interpreter with ``_testcapi.set_nomemory`` armed at every
allocation index in turn, from the first allocation up to the first index the operation
no longer reaches. Two kinds of failure are injected: from that index on a long run of
allocations fails ("persistent", so the error paths themselves run out of memory), or only
that one does ("single", so the error paths run and what follows must recover). Whatever happens,
the operation must end as a Python function would: normally, with the error it raises
without injection, or with MemoryError. A crash, a SystemError of the modules (see
INTERPRETER below for the interpreter's own), or any other error (a NameError for a
swallowed MemoryError, a RuntimeError from a failed conversion) fails the test. The child
is restarted after a crash, so one run finds every failing index.

The SDK, the tokenizer and the message schema are replaced by plain Python stand-ins in
the child: their own native code is not under test here (and some of it aborts the
process when an allocation fails).
"""

import functools
import gc
import json
import os
import re
import subprocess
import sys
import sysconfig

import pytest

try:
    import _testcapi
except ImportError:
    _testcapi = None

HAVE_NOMEMORY = _testcapi is not None and hasattr(_testcapi, "set_nomemory")

# No operation here makes anywhere near this many allocations; the cap only bounds a runaway sweep.
MAX_INDEX = 5000
# How many allocations in a row fail in a "persistent" run: far more than any error path makes,
# and finite, because on 3.11 an exception handler that cannot be entered for want of memory
# is retried for as long as allocations fail.
BURST = 2000
# Crashes recorded per operation and kind before the rest of that sweep is given up.
MAX_CRASHES = 3
CHILD_TIMEOUT = 120


# ---------------------------------------------------------------------------
# In the child: the operations
# ---------------------------------------------------------------------------
# Each module's table maps an operation to its setup: called without injection, it makes
# fresh fixtures and returns the call that runs under injection (coroutines and async
# generators are driven to their end inside that call).


def drive(awaitable):
    """`await awaitable` without an event loop: the fakes below never wait for anything."""
    it = awaitable.__await__()
    for _ in range(1000):
        try:
            it.send(None)
        except StopIteration as stop:
            return stop.value
    raise AssertionError("the operation waits for something")


def drain(agen):
    """The chunks of an async generator, driven as `async for` does."""
    chunks = []
    while True:
        try:
            chunks.append(drive(agen.__anext__()))
        except StopAsyncIteration:
            return chunks


def policies_ops():
    from quenda.agents.resource_monitor.policies import ResourcePolicy

    def metrics(cpu=10.0, ram=20.0, gpu=None):
        m = {"cpu": {"usage_percent": cpu, "load_average": {"5min": 0.5}}, "memory": {"ram": {"usage_percent": ram}}}
        if gpu is not None:
            m["gpu"] = gpu
        return m

    policy = ResourcePolicy()
    cases = {
        "critical": metrics(cpu=99.0),
        "constrained": metrics(ram=88.0),
        "local_gpu": metrics(gpu={"available": True, "utilization": 0.25, "name": "Test GPU"}),
        "local_cpu": metrics(),
        "failing": metrics(cpu="high"),  # the comparison fails: the guarded error result
    }
    ops = {"ResourcePolicy()": lambda: ResourcePolicy,
           "ResourcePolicy(thresholds)": lambda: lambda: ResourcePolicy(70, 80.5, load_threshold=3)}
    for name, m in cases.items():
        ops[f"evaluate[{name}]"] = lambda m=m: functools.partial(policy.evaluate, m)
    return ops


def actions_ops():
    from quenda.agents.resource_monitor.actions import ResourceAction
    from quenda.agents.resource_monitor.policies import ExecutionTarget, PolicyResult, ResourceState

    gpu = {"gpu": {"available": True, "name": "Test GPU", "utilization": 0.25, "memory_utilization": 0.5}}
    cases = {
        "critical": PolicyResult(ResourceState.CRITICAL, ExecutionTarget.CLOUD, "low", {}),
        "constrained": PolicyResult(ResourceState.CONSTRAINED, ExecutionTarget.CLOUD, "tight", {}),
        "local_gpu": PolicyResult(ResourceState.AVAILABLE, ExecutionTarget.LOCAL_GPU, "gpu", gpu),
        "local_cpu": PolicyResult(ResourceState.AVAILABLE, ExecutionTarget.LOCAL_CPU, "cpu", {}),
        "failing": object(),  # no state: the guarded error answer
    }
    ops = {"ResourceAction()": lambda: ResourceAction}
    for name, result in cases.items():
        ops[f"execute[{name}]"] = lambda r=result: lambda action=ResourceAction(): drive(action.execute(r))
    return ops


def roster_ops():
    from quenda.models import roster

    return {
        "get_roster[claude]": lambda: functools.partial(roster.get_roster, "claude"),
        "get_roster[unknown]": lambda: functools.partial(roster.get_roster, "unknown"),
        "is_model_supported[yes]": lambda: functools.partial(roster.is_model_supported, "OpenAI", "gpt-4"),
        "is_model_supported[no]": lambda: functools.partial(roster.is_model_supported, "claude", "gpt-4"),
        "is_model_supported[ollama]": lambda: functools.partial(roster.is_model_supported, "Ollama", "any"),
    }


def keystone_ops():
    from quenda.agents.connectivity import BaseConnectivityAgent
    from quenda.agents.resource_monitor import ResourceMonitor
    from quenda.client import keystone
    from quenda.models.base import BaseModel, ModelType

    class Client(keystone.QuendaKeystone):
        def _check_for_updates(self):
            pass  # no update thread in the child

    class Factory:
        async def create_model(self, config):
            return BaseModel(config["type"], config["name"])

    keystone.ModelFactory = Factory

    class Probe(BaseConnectivityAgent):
        def __init__(self, result):
            super().__init__("probe")
            self.result = result

        async def measure_connection_metrics(self):
            return self.result

    class Failing(ResourceMonitor):
        async def shutdown(self):
            raise RuntimeError("stuck")

    def client(*agents):
        c = Client(config_path="")
        c.models["ollama:llama2"] = BaseModel(ModelType.OLLAMA, "llama2")
        for agent in agents:
            c.agents[agent.name] = agent
        return c

    return {
        "QuendaKeystone()": lambda: functools.partial(Client, "example.org", 4000, ""),
        "hook_model": lambda: lambda c=client(): drive(
            c.hook_model(ModelType.CLAUDE, "claude-3-haiku-20240307", endpoint="http://x", api_key="k", extra=1)),
        "hook_agent": lambda: functools.partial(client().hook_agent, Probe({})),
        "hook_agent[invalid]": lambda: functools.partial(client().hook_agent, object()),
        "get_connectivity_metrics": lambda: (
            lambda c=client(Probe({"latency": 1.5})): drive(c.get_connectivity_metrics())),
        "get_connectivity_metrics[wrong type]": lambda: (
            lambda c=client(Probe([1])): drive(c.get_connectivity_metrics())),
        "get_connectivity_metrics[none]": lambda: lambda c=client(): drive(c.get_connectivity_metrics()),
        "shutdown": lambda: lambda c=client(Probe({}), Failing("monitor")): drive(c.shutdown()),
        "_validate_requirements": lambda: lambda c=client(): drive(c._validate_requirements()),
    }


class _Messages:
    """The messages resource of a plain client: a reply, or a stream of chunks; `fail` makes both raise."""

    def __init__(self, fail=None):
        self.fail = fail

    def create(self, **params):
        from types import SimpleNamespace

        if self.fail:
            raise self.fail
        return SimpleNamespace(content=[SimpleNamespace(text="Hello from the service")])

    def stream(self, **params):
        import contextlib
        from types import SimpleNamespace

        @contextlib.contextmanager
        def manager():
            if self.fail:
                raise self.fail
            yield SimpleNamespace(text_stream=iter(["Hello", " world"]))

        return manager()


def claude_ops():
    from types import SimpleNamespace

    from quenda.models import claude
    from quenda.models.claude import ClaudeModel

    # Plain stand-ins for the SDK and the tokenizer, whose own code is not under test here.
    claude.anthropic = SimpleNamespace(Anthropic=lambda api_key: SimpleNamespace(messages=_Messages()))
    claude.tiktoken = SimpleNamespace(get_encoding=lambda name: SimpleNamespace(encode=str.split))
    name = "claude-3-haiku-20240307"

    def model(fail=None, ready=True):
        m = ClaudeModel(name, "sk-test")
        m.client.messages.fail = fail
        m.is_ready = ready
        return m

    context = [{"role": "user", "content": "Earlier"}, {"role": "assistant", "content": "Reply"}]
    return {
        "ClaudeModel()": lambda: functools.partial(ClaudeModel, name, "sk-test", 512),
        "ClaudeModel[unsupported]": lambda: functools.partial(ClaudeModel, "claude-2", "sk-test"),
        "count_tokens": lambda: functools.partial(model().count_tokens, "Hello, world"),
        "initialize": lambda: lambda m=model(ready=False): drive(m.initialize()),
        "initialize[failing]": lambda: lambda m=model(ValueError("down"), False): drive(m.initialize()),
        "generate": lambda: lambda m=model(): drive(m.generate("Hi", request_id="r1", temperature=0.5)),
        "generate[failing]": lambda: lambda m=model(ValueError("down")): drive(m.generate("Hi")),
        "generate[not ready]": lambda: lambda m=model(ready=False): drive(m.generate("Hi")),
        "generate_streaming": lambda: lambda m=model(): drain(m.generate_streaming("Hi", "r1", context, top_k=3)),
        "generate_streaming[failing]": lambda: lambda m=model(ValueError("down")): drain(m.generate_streaming("Hi")),
        "shutdown": lambda: lambda m=model(): drive(m.shutdown()),
    }


class _Socket:
    """A connection that answers at once: `requests` are read in turn, then the peer leaves."""

    def __init__(self, requests=(), fail=None):
        self.requests = list(requests)
        self.fail = fail
        self.sent = []

    async def accept(self):
        pass

    async def send_json(self, data):
        if self.fail:
            raise self.fail
        self.sent.append(data)

    async def receive_json(self):
        if self.requests:
            return self.requests.pop(0)
        from fastapi import WebSocketDisconnect

        raise WebSocketDisconnect(1000)


class _Message:
    """A plain stand-in for the hub's message schema, whose validation is not under test here."""

    def __init__(self, type, data):
        from datetime import datetime, timezone

        self.type, self.data, self.timestamp = type, data, datetime.now(timezone.utc)


def websocket_ops():
    from quenda.core import websocket as hub
    from quenda.core.websocket import WebSocketManager, WebSocketMessageType as MT

    hub.WebSocketMessage = _Message

    def manager(fail=None):
        m = WebSocketManager()
        m.active_connections["a"] = _Socket(fail=fail)
        for member in MT:
            m.subscriptions[member.value].add("a")
        return m

    message = _Message(MT.METRICS, {"cpu": 1})
    requests = [{"action": "subscribe", "type": "metrics"}, {"action": "unsubscribe", "type": "metrics"},
                {"action": "other"}]
    return {
        "WebSocketManager()": lambda: WebSocketManager,
        "connect": lambda: lambda m=manager(): drive(m.connect(_Socket(), "b")),
        "disconnect": lambda: functools.partial(manager().disconnect, "a"),
        "subscribe": lambda: lambda m=manager(): drive(m.subscribe("a", MT.ERROR)),
        "unsubscribe": lambda: lambda m=manager(): drive(m.unsubscribe("a", MT.ERROR)),
        "broadcast_message": lambda: lambda m=manager(): drive(m.broadcast_message(message)),
        "broadcast_message[failing send]": lambda: (
            lambda m=manager(ConnectionError("gone")): drive(m.broadcast_message(message))),
        "broadcast_metrics": lambda: lambda m=manager(): drive(m.broadcast_metrics({"cpu": 1})),
        "broadcast_model_status": lambda: lambda m=manager(): drive(m.broadcast_model_status("m1", {"s": "up"})),
        "broadcast_execution_progress": lambda: (
            lambda m=manager(): drive(m.broadcast_execution_progress("e1", {"done": 2}))),
        "broadcast_error": lambda: lambda m=manager(): drive(m.broadcast_error("bad")),
        "handle_websocket_connection": lambda: (
            lambda m=manager(), s=_Socket(requests): drive(hub.handle_websocket_connection(s, "c", m))),
        "handle_websocket_connection[bad request]": lambda: (
            lambda m=manager(), s=_Socket([{"action": "subscribe", "type": "nope"}]): drive(
                hub.handle_websocket_connection(s, "c", m))),
    }


def agents_ops():
    import io

    from quenda.cli.commands import agents

    metrics = {"connection_type": "wifi", "latency": 45.2, "packet_loss": 0.5, "bandwidth": 25.8}

    class Client:
        def __init__(self, result):
            self.result = result

        async def get_connectivity_metrics(self):
            if isinstance(self.result, BaseException):
                raise self.result
            return self.result

    def command(callback, result):
        """The click callback, its coroutine function run at once by the patched runner. A run
        that printed its error line ends with SystemExit(1), the command's status for a failure
        it reported: that is its normal end here."""

        async def setup_client():
            return Client(result)

        agents.setup_client = setup_client
        agents.handle_async_command = lambda fn: drive(fn())

        def run():
            try:
                callback()
            except SystemExit as exit:
                if exit.code != 1:
                    raise

        return run

    def quiet(op):
        # print() writes to the sys.stdout of the moment; a fresh one per run keeps it small.
        sys.stdout = io.StringIO()
        return op

    ops = {}
    for name in ("print_header", "print_success", "print_warning", "print_error", "print_info"):
        ops[name] = lambda name=name: quiet(functools.partial(getattr(agents, name), "Some text"))
    ops["print_table"] = lambda: quiet(functools.partial(
        agents.print_table, "Title", ["Metric", "Value"], [["latency", 45.2], ["type", "wifi"]]))
    ops["print_panel"] = lambda: quiet(functools.partial(agents.print_panel, "Title", "line one\nline two"))
    for label, result in (("", metrics), ("[empty]", {}), ("[failing]", RuntimeError("down"))):
        ops[f"connectivity_metrics{label}"] = lambda r=result: quiet(command(agents.connectivity_metrics.callback, r))
        ops[f"resource_check{label}"] = lambda r=result: quiet(command(agents.resource_check.callback, r))
    return ops


MODULES = {
    "policies": policies_ops,
    "actions": actions_ops,
    "roster": roster_ops,
    "keystone": keystone_ops,
    "claude": claude_ops,
    "websocket": websocket_ops,
    "agents": agents_ops,
}

# The operations of each module, for the test table (kept in step with the functions above).
OPERATIONS = {
    "policies": ["ResourcePolicy()", "ResourcePolicy(thresholds)", "evaluate[critical]", "evaluate[constrained]",
                 "evaluate[local_gpu]", "evaluate[local_cpu]", "evaluate[failing]"],
    "actions": ["ResourceAction()", "execute[critical]", "execute[constrained]", "execute[local_gpu]",
                "execute[local_cpu]", "execute[failing]"],
    "roster": ["get_roster[claude]", "get_roster[unknown]", "is_model_supported[yes]", "is_model_supported[no]",
               "is_model_supported[ollama]"],
    "keystone": ["QuendaKeystone()", "hook_model", "hook_agent", "hook_agent[invalid]", "get_connectivity_metrics",
                 "get_connectivity_metrics[wrong type]", "get_connectivity_metrics[none]", "shutdown",
                 "_validate_requirements"],
    "claude": ["ClaudeModel()", "ClaudeModel[unsupported]", "count_tokens", "initialize", "initialize[failing]",
               "generate", "generate[failing]", "generate[not ready]", "generate_streaming",
               "generate_streaming[failing]", "shutdown"],
    "websocket": ["WebSocketManager()", "connect", "disconnect", "subscribe", "unsubscribe", "broadcast_message",
                  "broadcast_message[failing send]", "broadcast_metrics", "broadcast_model_status",
                  "broadcast_execution_progress", "broadcast_error", "handle_websocket_connection",
                  "handle_websocket_connection[bad request]"],
    "agents": ["print_header", "print_success", "print_warning", "print_error", "print_info", "print_table",
               "print_panel", "connectivity_metrics", "resource_check", "connectivity_metrics[empty]",
               "resource_check[empty]", "connectivity_metrics[failing]", "resource_check[failing]"],
}


# ---------------------------------------------------------------------------
# In the child: the sweep
# ---------------------------------------------------------------------------


def _emit(*fields):
    os.write(1, (json.dumps(fields) + "\n").encode())


def _outcome(op):
    try:
        op()
    except BaseException as exc:  # noqa: BLE001 - every outcome is reported
        return exc
    return None


# The interpreter itself loses or leaves behind an exception when memory runs out at some points:
# from 3.11 on a pure-Python `try: f() except Exception: log(...)` can end in "error return without
# exception set" or "<class 'logging.LogRecord'> returned a result with an exception set", and on
# 3.10 a Python frame (of the standard library, or this file's own drivers) can return NULL
# without an exception. A SystemError counts against the modules when it names one of their
# callables; otherwise from 3.11 on it is taken for the interpreter's, and on 3.10 only when a
# Python frame of the standard library or of this file's drivers ended so.
INTERPRETER = "SystemError of the interpreter"
STDLIB = sysconfig.get_paths()["stdlib"]


def _interpreter_system_error(exc, text):
    if _names_bridge_object(text):
        return False
    if sys.version_info >= (3, 11):
        return True
    tb = exc.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    where = tb.tb_frame.f_code.co_filename if tb is not None else ""
    if where.startswith(STDLIB) and "site-packages" not in where:
        return True
    # A Python frame of this file's own drivers (drive, drain) that the 3.10 interpreter ended
    # without its exception: plain Python code, none of ours in between.
    return where == __file__ and text.startswith("_PyEval_EvalFrameDefault returned NULL")


@functools.cache
def _bridge_qualnames():
    """The qualified names of the extension modules' functions and methods."""
    names = set()
    for name, module in list(sys.modules.items()):
        if name.startswith("quenda.") and module is not None:
            for value in list(vars(module).values()):
                for v in (value, *(vars(value).values() if isinstance(value, type) else ())):
                    if (type(v).__module__, type(v).__name__) == ("quenda", "function"):
                        names.add(v.__qualname__)
    return frozenset(names)


def _names_bridge_object(text):
    if "quenda." in text:  # the bridge's coroutine, async-generator and function types
        return True
    for named in re.findall(r"<function (\S+) at 0x", text):
        if named in _bridge_qualnames() or named.split(".<locals>.")[0] in _bridge_qualnames():
            return True
    return False


def _describe(exc):
    if exc is None:
        return "ok", ""
    try:
        text = str(exc)[:300]
    except BaseException:  # noqa: BLE001
        text = "<no text>"
    kind = type(exc).__name__
    if kind == "SystemError" and _interpreter_system_error(exc, text):
        kind = INTERPRETER
    return kind, text


def _reached():
    """True when the armed failure point has been passed: the next allocation fails."""
    try:
        [None] * 4
    except MemoryError:
        return True
    return False


def _empty_free_lists():
    """Empties the interpreter's free lists of dicts, lists and floats, so that making one
    is an allocation that the injection can fail, as it is in a busy program."""
    return [{} for _ in range(100)], [[] for _ in range(100)], [i + 0.5 for i in range(100)]


async def _child(module, resume):
    """Sweeps the module's operations; `resume` is [operation, kind, index, length] to go on from, or None."""
    import asyncio
    import logging

    logging.getLogger().addHandler(logging.NullHandler())
    logging.getLogger().setLevel(logging.INFO)
    arm, disarm = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    setups = MODULES[module]()
    names = list(setups)
    assert names == OPERATIONS[module], "the table of operations is out of step with the module's"
    for name in names[names.index(resume[0]) if resume else 0:]:
        setup = setups[name]
        # Twice without injection: caches are filled, and the second run is the reference.
        _outcome(setup())
        _emit("ref", name, *_describe(_outcome(setup())))
        # persistent: a long run of allocations from the index on fails, up to the first index not reached;
        # single: only the one at the index fails, for each index the persistent sweep reached.
        kinds, start, length = ["persistent", "single"], 0, None
        if resume:
            kinds = kinds[kinds.index(resume[1]):]
            start, length, resume = resume[2], resume[3], None
        for kind in kinds:
            if kind == "single" and length is None:
                continue  # the persistent sweep was given up: its length is unknown
            index = start
            while index < (MAX_INDEX if kind == "persistent" else length):
                op = setup()
                _emit("try", kind, index)
                held = _empty_free_lists()
                # No collection during the run: it is no part of the operation, and on 3.10 one that
                # starts while a MemoryError is being cleared (its traceback holding the last reference
                # to an unawaited coroutine, whose warning allocates) frees that MemoryError twice.
                gc.disable()
                arm(index, index + (BURST if kind == "persistent" else 1))
                try:
                    op()
                except BaseException as exc:  # noqa: BLE001 - every outcome is reported
                    error = exc
                else:
                    error = None
                try:
                    reached = _reached() or isinstance(error, MemoryError)
                except MemoryError:
                    reached = True
                disarm()
                gc.enable()
                del op, held
                _emit("got", kind, index, *_describe(error))
                error = None
                await asyncio.sleep(0)  # what an operation scheduled runs outside the injection
                if kind == "persistent" and not reached:
                    break
                index += 1
            if kind == "persistent":
                length = index
            _emit("end", name, kind, index)
            start = 0
    _emit("done")


# ---------------------------------------------------------------------------
# In the test process
# ---------------------------------------------------------------------------


def _run_child(module, resume):
    env = dict(os.environ, PYTHONFAULTHANDLER="1", PYTHONDONTWRITEBYTECODE="1")
    args = [sys.executable, os.path.abspath(__file__), module, json.dumps(resume)]
    try:
        proc = subprocess.run(args, capture_output=True, timeout=CHILD_TIMEOUT, env=env,
                              cwd=os.path.dirname(os.path.abspath(__file__)))
        return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired as exc:
        out = (exc.stdout or b"").decode(errors="replace")
        return "timeout", out, (exc.stderr or b"").decode(errors="replace")


@functools.cache
def sweep(module):
    """{operation: {"expected": outcome, "swept": {kind: n}, "bad": [...]}} for the module."""
    names = OPERATIONS[module]
    results = {name: {"expected": None, "swept": {}, "bad": []} for name in names}
    crashes = {}
    resume = None
    while True:
        code, out, err = _run_child(module, resume)
        current = kind = index = None
        for line in out.splitlines():
            record = json.loads(line)
            tag = record[0]
            if tag == "ref":
                current = record[1]
                results[current]["expected"] = record[2:]
            elif tag == "try":
                kind, index = record[1], record[2]
            elif tag == "got":
                outcome = record[3:]
                if outcome[0] not in ("ok", "MemoryError", INTERPRETER) and outcome != results[current]["expected"]:
                    results[current]["bad"].append(f"{kind} #{index}: {outcome[0]}: {outcome[1]}")
                index = None
            elif tag == "end":
                results[current]["swept"][record[2]] = record[3]
            elif tag == "done":
                return results
        if index is None:
            raise AssertionError(f"the child for {module} failed outside an operation ({code}):\n{err[-3000:]}")
        # faulthandler's report: the fatal error, then the innermost frames.
        report = [line.strip() for line in err.splitlines() if line.startswith(("Fatal", "  File"))]
        results[current]["bad"].append(f"{kind} #{index}: crashed ({code}): " + " | ".join(report[:3]))
        crashes[current, kind] = crashes.get((current, kind), 0) + 1
        if crashes[current, kind] < MAX_CRASHES:
            resume = [current, kind, index + 1, results[current]["swept"].get("persistent")]
        elif kind == "persistent":
            resume = [current, "single", 0, None]  # its length unknown, the single sweep is left out
        elif names.index(current) + 1 < len(names):
            resume = [names[names.index(current) + 1], "persistent", 0, None]
        else:
            return results


# Plain Python that some interpreters cannot run when an allocation fails (3.12.1 and 3.13.0
# crash making a function object or a generator then): where it crashes, so would any
# operation that runs Python code, and the sweep could tell nothing about the modules.
INTERPRETER_PROBE = """
import _testcapi
def make():
    def inner():
        pass
    return inner, (x for x in ())
def main():
    make()
    for i in range(40):
        _testcapi.set_nomemory(i, i + 1)
        try:
            make()
        except MemoryError:
            pass
        _testcapi.remove_mem_hooks()
main()
"""


@functools.cache
def interpreter_survives_injection():
    return subprocess.run([sys.executable, "-c", INTERPRETER_PROBE], capture_output=True).returncode == 0


CASES = [(module, name) for module, names in OPERATIONS.items() for name in names]


@pytest.mark.skipif(not HAVE_NOMEMORY, reason="needs _testcapi.set_nomemory")
@pytest.mark.parametrize("module, operation", CASES, ids=[f"{m}.{n}" for m, n in CASES])
def test_failed_allocation_ends_in_memory_error_or_completion(module, operation):
    if not interpreter_survives_injection():
        pytest.skip("this interpreter crashes in plain Python code when an allocation fails")
    result = sweep(module)[operation]
    assert result["expected"] is not None, "operation never ran"
    assert not result["bad"], "\n".join(result["bad"][:20])
    assert result["swept"].get("persistent"), "the sweep found no allocation to fail"


if __name__ == "__main__":
    import asyncio

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    asyncio.run(_child(sys.argv[1], json.loads(sys.argv[2])))
